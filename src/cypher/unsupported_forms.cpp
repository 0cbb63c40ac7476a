/*
 * Maps words and names known from other Cypher engines to advice meant to follow a refusal's own
 * text, hence the leading "; ". The look-ups share one comparison that ignores letter case, and
 * return nullopt for a name they do not list. Every text is a string literal, so the returned
 * views stay valid for the whole run; a text put together at run time would need an owner.
 */
#include "cypher/unsupported_forms.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace kw::cypher {

// The size test must come first, because std::equal reads as many characters from b as a holds.
// The casts matter too: tolower is undefined for most negative values, and a byte of 0x80 or above
// is negative where char is signed.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view shortest_path_remedy() {
  // A pattern written without a direction is what users try first, and the verb's default is
  // directed: the example gives the form that finds it.
  return "; shortestPath and allShortestPaths are not supported: find shortest paths "
         "with the paths verb, e.g. paths(source, target, by=\"bfs\", directed=False) for "
         "(a)-[*]-(b), or by=\"bfs\" alone for (a)-[*]->(b)";
}

std::optional<std::string_view> clause_word_remedy(std::string_view word) {
  if (equals_ignoring_case(word, "explain") || equals_ignoring_case(word, "profile")) {
    return "; EXPLAIN and PROFILE are not clauses: call explain(query) for the plan of a "
           "statement";
  }
  if (equals_ignoring_case(word, "foreach")) {
    return "; FOREACH is not supported: UNWIND the list and write once a row, e.g. "
           "UNWIND $names AS name CREATE (:Person {name: name})";
  }
  // Only the word LOAD is tested, so this advice is given whatever follows it.
  if (equals_ignoring_case(word, "load")) {
    return "; LOAD CSV is not supported: read the file with pyarrow (pyarrow.csv.read_csv) and "
           "load the table with add_nodes, or pass its rows as a parameter to "
           "UNWIND $rows AS row \u2026";
  }
  return std::nullopt;
}

// Expects just the word after CREATE: "INDEX" finds the advice, "CREATE INDEX" as one string does
// not.
std::optional<std::string_view> create_word_remedy(std::string_view word) {
  if (equals_ignoring_case(word, "index")) {
    // A subset index is not the one find() reads, so the remedy names the one it does.
    return "; CREATE INDEX is not supported: a look-up by a property's value uses the "
           "property table's own index, with nothing to create, and the full-text index "
           "find() reads is built with index(label, rebuild=False)";
  }
  return std::nullopt;
}

// The whole dotted name must match: "DB.LABELS" does, "labels" or "db.labels()" does not.
std::optional<std::string_view> procedure_remedy(std::string_view name) {
  if (equals_ignoring_case(name, "db.labels")) {
    return "; read labels with labels(n): MATCH (n) UNWIND labels(n) AS label "
           "RETURN DISTINCT label";
  }
  if (equals_ignoring_case(name, "db.relationshipTypes")) {
    return "; read relationship types with type(r): MATCH ()-[r]->() RETURN DISTINCT type(r)";
  }
  if (equals_ignoring_case(name, "db.propertyKeys")) {
    return "; read property names with keys(n): MATCH (n) UNWIND keys(n) AS key "
           "RETURN DISTINCT key";
  }
  return std::nullopt;
}

std::optional<std::string_view> function_remedy(std::string_view name) {
  if (equals_ignoring_case(name, "id") || equals_ignoring_case(name, "elementId")) {
    return "; a node's identity is its node_uuid (n.node_uuid), a relationship's its edge_uuid "
           "(r.edge_uuid)";
  }
  // Reuses the text of shortest_path_remedy, so a change to that advice is made in one place.
  if (equals_ignoring_case(name, "shortestPath") ||
      equals_ignoring_case(name, "allShortestPaths")) {
    return shortest_path_remedy();
  }
  if (equals_ignoring_case(name, "exists")) {
    return "; a property's presence is tested with IS NOT NULL (n.name IS NOT NULL), a "
           "pattern's with EXISTS { (n)-->() }";
  }
  return std::nullopt;
}

}  // namespace kw::cypher
