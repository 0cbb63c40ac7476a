/*
 * Checks an ontology document against itself and collects each inconsistency as a finding with a
 * kind, a path into the document and a message. Entity and relation names are first gathered into
 * sets, so a reference may point to a type declared further down. The checks then run one after
 * another and append to one shared list, none stopping at a finding of another. Names are held as
 * string views into the document, which must therefore stay alive and unchanged during the call;
 * the findings own their text.
 */
#include "ontology/validate.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace kw::ontology {

namespace {

using Kind = OntologyValidationKind;
using NameSet = std::unordered_set<std::string_view>;

std::string quoted_name(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  out.append(s);
  out.push_back('\'');
  return out;
}

// Builds the path of a finding: at("entity_types", 3, "parent") gives "entity_types[3].parent",
// and an empty field leaves just "migrations[2]" for a finding about the whole element. Indexes
// are zero-based.
std::string at(std::string_view list, size_t index, std::string_view field) {
  std::string out(list);
  out.push_back('[');
  out.append(std::to_string(index));
  out.push_back(']');
  if (!field.empty()) {
    out.push_back('.');
    out.append(field);
  }
  return out;
}

// Reports each inheritance cycle once, as the chain of names from the name where it closes
// back to that name. Walks start in declaration order so the output repeats exactly.
void find_cycles(const OntologyDoc& doc, const NameSet& entities,
                 std::vector<OntologyValidationError>& out) {
  std::unordered_map<std::string_view, std::string_view> parent_of;
  for (const auto& e : doc.entity_types) {
    // Undeclared parents are left out here because the reference check reports them, so the walk
    // below follows only declared names. Where a name is declared twice, the last declaration with
    // a declared parent decides.
    if (e.parent && entities.contains(*e.parent)) parent_of[e.name] = *e.parent;
  }
  if (parent_of.empty()) return;
  // Names walked from any start so far. A walk that reaches one of them can stop, since whatever
  // lies beyond was already followed; this keeps the total work linear in the number of types.
  NameSet visited;
  NameSet reported;
  NameSet started;
  for (const auto& start : doc.entity_types) {
    if (!started.insert(start.name).second || visited.contains(start.name)) continue;
    // A type without a declared parent closes no cycle: its walk would end at once.
    if (!parent_of.contains(start.name)) {
      visited.insert(start.name);
      continue;
    }
    std::vector<std::string_view> trail;
    // Names of the current walk alone. Only meeting one of these again closes a cycle; meeting a
    // name from an earlier walk merely joins a path already examined.
    NameSet on_trail;
    std::string_view cur = start.name;
    while (true) {
      // This test has to come before the one on visited: names on the trail are in both sets, so
      // the other order would end the walk without reporting the cycle.
      if (on_trail.contains(cur)) {
        if (reported.insert(cur).second) {
          std::string chain;
          bool in_cycle = false;
          // The trail may begin with names that lead into the cycle without belonging to it, so
          // copying starts at the closing name. With A under B, B under C and C under B, the walk
          // from A has the trail A, B, C, meets B again, and reports B → C → B without A.
          for (const auto name : trail) {
            in_cycle = in_cycle || name == cur;
            if (in_cycle) chain += std::string(name) + " \xE2\x86\x92 ";
          }
          chain += cur;
          out.push_back({Kind::kInheritanceCycle,
                         "entity_types[name=" + quoted_name(cur) + "].parent",
                         "inheritance cycle detected: " + chain});
        }
        break;
      }
      if (visited.contains(cur)) break;
      trail.push_back(cur);
      on_trail.insert(cur);
      visited.insert(cur);
      const auto parent = parent_of.find(cur);
      if (parent == parent_of.end()) break;
      cur = parent->second;
    }
  }
}

// The positions of the properties whose owner and name an earlier one already has, ascending.
// Found over positions ordered by owner and name (already so in a canonical document), not over
// a set per owner: a large document would allocate for every property.
std::vector<uint32_t> repeated_properties(const std::vector<PropertyDef>& properties) {
  std::vector<uint32_t> order(properties.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto key = [&](uint32_t i) {
    // The tuple holds references, so comparing two positions copies no strings.
    return std::tie(properties[i].owner, properties[i].name);
  };
  const auto less = [&](uint32_t a, uint32_t b) { return key(a) < key(b); };
  if (!std::is_sorted(order.begin(), order.end(), less)) {
    // Stability keeps equal keys in document order, so the first of each run is the earliest
    // declaration and the later ones are the repeats. The sorted case above has the same property,
    // because the positions start out ascending.
    std::stable_sort(order.begin(), order.end(), less);
  }
  std::vector<uint32_t> repeats;
  // Starts at 1 to compare with the predecessor, so an empty or single-element list yields
  // nothing. A property declared three times gives two repeats.
  for (size_t k = 1; k < order.size(); ++k) {
    if (key(order[k - 1]) == key(order[k])) repeats.push_back(order[k]);
  }
  // Runs come out by owner and name, so positions need sorting again. For (B,x), (A,y), (B,x),
  // (A,y) the order is 1, 3, 0, 2 and the repeats are found as 3, 2, then returned as 2, 3.
  std::sort(repeats.begin(), repeats.end());
  return repeats;
}

}  // namespace

std::vector<OntologyValidationError> validate_ontology_document(const OntologyDoc& doc) {
  NameSet entities;
  NameSet relations;
  entities.reserve(doc.entity_types.size());
  relations.reserve(doc.relation_types.size());
  for (const auto& e : doc.entity_types) entities.insert(e.name);
  for (const auto& r : doc.relation_types) relations.insert(r.name);
  const auto is_owner = [&](std::string_view n) {
    return entities.contains(n) || relations.contains(n);
  };

  std::vector<OntologyValidationError> out;

  NameSet seen;
  seen.reserve(doc.entity_types.size());
  for (size_t i = 0; i < doc.entity_types.size(); ++i) {
    const auto& name = doc.entity_types[i].name;
    if (!seen.insert(name).second) {
      out.push_back({Kind::kDuplicateName, at("entity_types", i, "name"),
                     "entity type name " + quoted_name(name) + " is declared more than once"});
    }
  }
  // Entity and relation names are checked for duplicates separately; without the clear, a relation
  // sharing its name with an entity would be reported.
  seen.clear();
  for (size_t i = 0; i < doc.relation_types.size(); ++i) {
    const auto& name = doc.relation_types[i].name;
    if (!seen.insert(name).second) {
      out.push_back({Kind::kDuplicateName, at("relation_types", i, "name"),
                     "relation type name " + quoted_name(name) + " is declared more than once"});
    }
  }
  for (const uint32_t i : repeated_properties(doc.properties)) {
    const auto& p = doc.properties[i];
    out.push_back({Kind::kDuplicateName, at("properties", i, "name"),
                   "property " + quoted_name(p.name) + " is declared more than once for owner " +
                       quoted_name(p.owner)});
  }

  for (size_t i = 0; i < doc.entity_types.size(); ++i) {
    const auto& e = doc.entity_types[i];
    if (e.parent && !entities.contains(*e.parent)) {
      out.push_back({Kind::kUnresolvedReference, at("entity_types", i, "parent"),
                     "parent type " + quoted_name(*e.parent) + " of " + quoted_name(e.name) +
                         " is not declared in entity_types"});
    }
  }

  find_cycles(doc, entities, out);

  for (size_t i = 0; i < doc.relation_types.size(); ++i) {
    const auto& r = doc.relation_types[i];
    if (r.inverse && !relations.contains(*r.inverse)) {
      out.push_back({Kind::kUnresolvedReference, at("relation_types", i, "inverse"),
                     "inverse relation " + quoted_name(*r.inverse) + " of " + quoted_name(r.name) +
                         " is not declared in relation_types"});
    }
  }

  // Maps a relation name to its declared inverse, whether or not that inverse exists. For a
  // repeated name the last declaration with an inverse wins.
  std::unordered_map<std::string_view, std::string_view> inverse_of;
  for (const auto& r : doc.relation_types) {
    if (r.inverse) inverse_of[r.name] = *r.inverse;
  }
  for (size_t i = 0; i < doc.relation_types.size(); ++i) {
    const auto& r = doc.relation_types[i];
    if (!r.inverse) continue;
    const std::string_view b = *r.inverse;
    const auto back = inverse_of.find(b);
    // Also true when the inverse is not declared at all, so such a relation gets two findings: the
    // unresolved reference above and this one.
    if (back == inverse_of.end()) {
      out.push_back({Kind::kInverseInconsistency, at("relation_types", i, "inverse"),
                     quoted_name(r.name) + " declares inverse " + quoted_name(b) + ", but " +
                         quoted_name(b) + " does not declare any inverse"});
    } else if (back->second != r.name) {
      out.push_back({Kind::kInverseInconsistency, at("relation_types", i, "inverse"),
                     quoted_name(r.name) + " declares inverse " + quoted_name(b) + ", but " +
                         quoted_name(b) + " declares inverse " + quoted_name(back->second) +
                         " (expected " + quoted_name(r.name) + ")"});
    }
  }

  for (size_t i = 0; i < doc.relation_types.size(); ++i) {
    const auto& r = doc.relation_types[i];
    if (!entities.contains(r.src)) {
      out.push_back({Kind::kUnresolvedReference, at("relation_types", i, "src"),
                     "src type " + quoted_name(r.src) + " of relation " + quoted_name(r.name) +
                         " is not declared in entity_types"});
    }
    if (!entities.contains(r.dst)) {
      out.push_back({Kind::kUnresolvedReference, at("relation_types", i, "dst"),
                     "dst type " + quoted_name(r.dst) + " of relation " + quoted_name(r.name) +
                         " is not declared in entity_types"});
    }
  }

  for (size_t i = 0; i < doc.properties.size(); ++i) {
    const auto& p = doc.properties[i];
    // A property may belong to an entity or a relation, so both sets count, unlike src and dst
    // above, which must be entities.
    if (!is_owner(p.owner)) {
      out.push_back({Kind::kUnresolvedReference, at("properties", i, "owner"),
                     "owner " + quoted_name(p.owner) + " of property " + quoted_name(p.name) +
                         " is not declared as an entity or relation type"});
    }
  }

  for (size_t i = 0; i < doc.migrations.size(); ++i) {
    const auto& m = doc.migrations[i];
    // std::string compares its chars as unsigned bytes, which is the order wanted here.
    if (!(m.from_version < m.to_version)) {
      out.push_back({Kind::kMigrationVersionOrder, at("migrations", i, ""),
                     "from_version " + quoted_name(m.from_version) +
                         " must be strictly less than to_version " + quoted_name(m.to_version) +
                         " (lexicographic comparison)"});
    }
  }
  return out;
}

}  // namespace kw::ontology
