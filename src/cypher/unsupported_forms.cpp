#include "cypher/unsupported_forms.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace kw::cypher {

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
  return std::nullopt;
}

std::optional<std::string_view> function_remedy(std::string_view name) {
  if (equals_ignoring_case(name, "id") || equals_ignoring_case(name, "elementId")) {
    return "; a node's identity is its node_uuid (n.node_uuid), a relationship's its edge_uuid "
           "(r.edge_uuid)";
  }
  if (equals_ignoring_case(name, "shortestPath") ||
      equals_ignoring_case(name, "allShortestPaths")) {
    return shortest_path_remedy();
  }
  return std::nullopt;
}

}  // namespace kw::cypher
