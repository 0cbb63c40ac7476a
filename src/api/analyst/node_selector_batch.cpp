/*
 * Resolves node selectors to UUIDs, loading what they need on first use and keeping it for the
 * life of one `SelectorBatch`. The batch first gathers the property values its selectors ask for,
 * then resolves the selectors one by one. A UUID or handle is looked up among all stored nodes; a
 * property selector goes from its label to an index of the property column and then to the label's
 * live nodes. Cached labels, indexes and node sets live in `std::map`s, whose elements do not
 * move, so the pointers handed between the methods stay valid as the maps grow.
 */
#include "api/analyst/node_selector_batch.h"

#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "api/analyst/analyst_verbs.h"
#include "api/analyst/node_selector_checks.h"
#include "api/engine/verb_helpers.h"
#include "storage/properties/property_files.h"
#include "storage/properties/property_reads.h"

namespace kw::api {

namespace {

using storage::PropertyValue;

// Depends on order: mixing the same two hashes the other way round generally gives another result.
// The arithmetic is unsigned, so overflow wraps.
size_t mix(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

// A hash that agrees with `PropertyValue::operator==`: the kind is part of it, and 0.0 and -0.0
// (equal doubles) hash alike. NaN never reaches it as a wanted value.
struct PropertyValueHash {
  size_t operator()(const PropertyValue& v) const {
    // Starting from the variant index keeps kinds apart: `true` and the integer 1 both mix in 1
    // below, but onto different seeds.
    size_t h = std::hash<size_t>{}(v.value.index());
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, storage::NullValue>) {
          } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t>) {
            h = mix(h, std::hash<int64_t>{}(static_cast<int64_t>(x)));
          } else if constexpr (std::is_same_v<T, double>) {
            // Hashing the bits is enough for other numbers, since two equal nonzero doubles have
            // the same bit pattern; the two zeros do not, so they get a fixed hash.
            h = mix(h, x == 0.0 ? 0 : std::hash<uint64_t>{}(std::bit_cast<uint64_t>(x)));
          } else if constexpr (std::is_same_v<T, std::string>) {
            h = mix(h, std::hash<std::string>{}(x));
          } else if constexpr (std::is_same_v<T, storage::UuidValue>) {
            h = mix(h, storage::UuidHasher{}(x.bytes));
          } else if constexpr (std::is_same_v<T, storage::DurationValue>) {
            for (int64_t p : {x.months, x.days, x.seconds, x.nanos}) h = mix(h, std::hash<int64_t>{}(p));
          } else if constexpr (std::is_same_v<T, storage::TimestampValue>) {
            h = mix(h, std::hash<int64_t>{}(x.micros));
          } else if constexpr (std::is_same_v<T, storage::DateValue>) {
            h = mix(h, std::hash<int64_t>{}(x.days));
          } else if constexpr (std::is_same_v<T, storage::LocalDateTimeValue>) {
            h = mix(mix(h, std::hash<int64_t>{}(x.date)), std::hash<int64_t>{}(x.time));
          } else if constexpr (std::is_same_v<T, storage::LocalTimeValue>) {
            h = mix(h, std::hash<int64_t>{}(x.nanos));
          } else if constexpr (std::is_same_v<T, storage::TimeValue>) {
            h = mix(mix(h, std::hash<int64_t>{}(x.time)), std::hash<int64_t>{}(x.offset));
          } else if constexpr (std::is_same_v<T, storage::DateTimeValue>) {
            h = mix(mix(h, std::hash<int64_t>{}(x.date)), std::hash<int64_t>{}(x.time));
            h = mix(h, std::hash<int64_t>{}(x.offset));
            // An unset zone adds nothing, so such a value is hashed by date, time and offset
            // alone.
            if (x.zone) h = mix(h, std::hash<std::string>{}(*x.zone));
          } else if constexpr (std::is_same_v<T, storage::ListValue>) {
            // Items are hashed in order by this same functor, to any depth. An empty list keeps
            // the hash of its kind.
            for (const auto& item : x.items) h = mix(h, (*this)(item));
          } else {
            // Entries are mixed in stored order, so this agrees with equality only as long as
            // equal values hold their entries in the same order.
            for (const auto& e : x.entries) {
              h = mix(mix(h, std::hash<std::string>{}(e.name)), (*this)(e.value));
            }
          }
        },
        v.value);
    return h;
  }
};

// One label/property column keyed by value: the nodes holding each value.
struct PropertyIndex {
  // When set, `nodes` was left empty, so it must be checked before a missing value is taken to
  // mean no match.
  bool over_limit = false;
  // Nodes with a value on more than one row: which value stands is unknown, so a selector over
  // a label holding one of them answers nothing.
  std::vector<Uuid> repeated;
  // Holds only requested values when the batch was built from a list of selectors, so a missing
  // key does not prove that no node has the value.
  std::unordered_map<PropertyValue, std::vector<Uuid>, PropertyValueHash> nodes;
};

using WantedValues = std::unordered_set<PropertyValue, PropertyValueHash>;

class SelectorBatch final {
 public:
  // With `selectors`, a label/property column keeps only the values they ask for of that
  // property, instead of every node's.
  SelectorBatch(const KnotWright& engine, std::span<const NodeSelector* const> selectors)
      : engine_(engine) {
    // All selectors are scanned before the first is resolved, because an index is built once and
    // must already hold the values that later selectors will look up.
    for (const NodeSelector* selector : selectors) {
      const auto* property = std::get_if<NodePropertySelector>(selector);
      if (!property) continue;
      // A value that cannot be converted fails when its selector is resolved.
      auto wanted = node_selector_value_to_property(property->value);
      // Values are grouped by property name alone. Selectors for `name` = "x" on one label and
      // `name` = "y" on another make both indexes keep "x" and "y"; the extra entry does no harm,
      // as the lookup is by exact value.
      if (wanted && *wanted == *wanted) wanted_[property->property].insert(std::move(*wanted));
    }
  }
  // With no wanted values gathered, `index_of` keeps the whole column.
  explicit SelectorBatch(const KnotWright& engine) : engine_(engine) {}

  Result<Uuid> resolve(const NodeSelector& selector) {
    if (const auto* property = std::get_if<NodePropertySelector>(&selector)) {
      return resolve_property(*property);
    }
    // Null for a handle selector; the next block then points it at the UUID inside the handle.
    const Uuid* uuid = std::get_if<Uuid>(&selector);
    if (const auto* handle = std::get_if<NodeHandleSelector>(&selector)) {
      // Compared before the UUID is used, so a handle from another instance fails even when a node
      // with the same UUID is stored here.
      if (handle->token != engine_.instance_token) {
        return fail(KwError::validation("node handle belongs to another graph instance"));
      }
      uuid = &handle->uuid;
    }
    // Loaded by the first UUID or handle selector; a batch of property selectors alone never reads
    // it.
    if (!stored_) {
      KW_ASSIGN_OR_RETURN(stored_, collect_sorted_node_uuids(engine_, false, 0));
    }
    if (!stored_->contains(*uuid)) return none();
    return *uuid;
  }

  // The steps and their order are those of one selector alone, so the first error is the same.
  Result<Uuid> resolve_property(const NodePropertySelector& selector) {
    KW_TRY(check_node_selector_text("label", selector.label));
    KW_TRY(check_node_selector_text("property", selector.property));
    // Converted again although the constructor did so, because the constructor drops the error and
    // this is where it has to surface.
    KW_ASSIGN_OR_RETURN(const PropertyValue wanted,
                        node_selector_value_to_property(selector.value));
    KW_ASSIGN_OR_RETURN(const ResolvedLabel* label, label_of(selector.label));
    const auto id = label->known_id();
    // A label without an id ends here, before a column is read.
    if (!id) return none();
    KW_ASSIGN_OR_RETURN(const PropertyIndex* index, index_of(*label, selector.property));
    if (index->over_limit) {
      return fail(KwError::validation("node selector property scan exceeds row limit"));
    }
    // A property row may outlive its node or belong to a node of another label in a shared
    // partition: only the label's live nodes count.
    if (!index->repeated.empty()) {
      // Repeated rows of nodes that are not live under this label are passed over. One live node
      // among them fails the selector, even if its value is not the wanted one.
      KW_ASSIGN_OR_RETURN(const SortedNodeUuids* live, live_of(*id));
      for (const Uuid& u : index->repeated) {
        if (live->contains(u)) {
          return fail(KwError::validation("node selector found duplicate property rows"));
        }
      }
    }
    // Looked up before the live nodes are needed, so a value nobody holds does not cause them to
    // be loaded on its account.
    const auto found = index->nodes.find(wanted);
    if (found == index->nodes.end()) return none();
    KW_ASSIGN_OR_RETURN(const SortedNodeUuids* live, live_of(*id));
    const Uuid* match = nullptr;
    size_t count = 0;
    // The loop goes on after a second match so that the message can give the full count: of three
    // holders with one not live, it reports 2.
    for (const Uuid& u : found->second) {
      if (!live->contains(u)) continue;
      match = &u;
      ++count;
    }
    if (count == 0) return none();
    if (count > 1) {
      return fail(KwError::validation("node selector matched " + std::to_string(count) +
                                      " nodes and is ambiguous"));
    }
    return *match;
  }

 private:
  static Result<Uuid> none() { return fail(KwError::validation("node selector matched no nodes")); }

  // A name that fails to resolve returns before the insertion, so only successful lookups are
  // cached.
  Result<const ResolvedLabel*> label_of(const std::string& name) {
    auto at = labels_.find(name);
    if (at == labels_.end()) {
      KW_ASSIGN_OR_RETURN(auto label, resolve_algorithm_label(engine_, name, "node selector"));
      at = labels_.emplace(name, std::move(label)).first;
    }
    return &at->second;
  }

  Result<const PropertyIndex*> index_of(const ResolvedLabel& label, const std::string& property) {
    std::string tables_key;
    // The terminator after each name keeps different lists apart: "ab", "c" and "a", "bc" would
    // otherwise join to the same key. Labels with the same tables in the same order share one
    // index.
    for (const auto& table : label.property_tables()) tables_key.append(table).push_back('\0');
    auto key = std::pair{std::move(tables_key), property};
    auto at = indexes_.find(key);
    if (at != indexes_.end()) return &at->second;
    // Only the node UUID and this property's column are read, from each table the label's nodes
    // hold properties in: a node's value in an earlier table stands, as Cypher reads it.
    PropertyIndex index;
    std::vector<std::pair<storage::EntityUuid, PropertyValue>> values;
    std::vector<storage::EntityUuid> repeated;
    // Nodes that already have a value from an earlier table.
    std::unordered_set<storage::EntityUuid, storage::UuidHasher> held;
    const auto& tables = label.property_tables();
    for (size_t t = 0; t < tables.size(); ++t) {
      std::vector<storage::EntityUuid> table_repeated;
      KW_ASSIGN_OR_RETURN(auto found, storage::load_node_property_column(
                                          engine_.graph_workspace_path, tables[t], property,
                                          &table_repeated));
      if (t == 0) {
        values = std::move(found);
        repeated = std::move(table_repeated);
        // With a single table nothing consults `held`, so filling it is skipped.
        if (tables.size() > 1) {
          held.reserve(values.size());
          for (const auto& [uuid, value] : values) held.insert(uuid);
        }
        continue;
      }
      // Must run before this table's nodes join `held`; afterwards they would look as if an
      // earlier table held them and their repeated rows could be lost. A repeat counts only where
      // no earlier table settles the value.
      for (const auto& uuid : table_repeated) {
        if (!held.contains(uuid)) repeated.push_back(uuid);
      }
      for (auto& [uuid, value] : found) {
        // The insertion succeeds only for a node not seen before: one with 1 in the first table
        // and 2 in the second keeps 1.
        if (held.insert(uuid).second) values.emplace_back(uuid, std::move(value));
      }
    }
    for (const auto& uuid : repeated) index.repeated.emplace_back(Uuid(uuid));
    // Counted after the tables are merged but before unwanted values are dropped, so a column
    // fails in a batch just as it does for one selector. A count equal to the limit passes.
    if (values.size() > kNodeSelectorPropertyRowLimit) {
      index.over_limit = true;
    } else {
      const auto wanted = wanted_.find(property);
      // Null means no filter, so every value is kept; only then is the column's size a fair guess
      // for the reserve.
      const WantedValues* only = wanted == wanted_.end() ? nullptr : &wanted->second;
      if (!only) index.nodes.reserve(values.size());
      for (auto& [uuid, value] : values) {
        if (only && !only->contains(value)) continue;
        // A value unequal to itself (NaN somewhere in it) matches no selector.
        if (!(value == value)) continue;
        index.nodes[std::move(value)].emplace_back(Uuid(uuid));
      }
    }
    return &indexes_.emplace(std::move(key), std::move(index)).first->second;
  }

  // Passes `true` with the label id, where the set of all stored nodes is collected with `false`
  // and 0.
  Result<const SortedNodeUuids*> live_of(uint32_t id) {
    auto at = live_.find(id);
    if (at == live_.end()) {
      KW_ASSIGN_OR_RETURN(auto live, collect_sorted_node_uuids(engine_, true, id));
      at = live_.emplace(id, std::move(live)).first;
    }
    return &at->second;
  }

  // Held by reference, so the engine must outlive the batch.
  const KnotWright& engine_;
  // Empty until first needed, which is distinct from a loaded set with no nodes.
  std::optional<SortedNodeUuids> stored_;
  std::map<std::string, ResolvedLabel, std::less<>> labels_;
  // Keyed by the joined table names and the property, not by label.
  std::map<std::pair<std::string, std::string>, PropertyIndex> indexes_;
  std::map<uint32_t, SortedNodeUuids> live_;
  std::map<std::string, WantedValues, std::less<>> wanted_;
};

}  // namespace

Result<std::vector<Uuid>> resolve_node_selectors(const KnotWright& engine,
                                                 std::span<const NodeSelector* const> selectors) {
  SelectorBatch batch(engine, selectors);
  std::vector<Uuid> out;
  out.reserve(selectors.size());
  // Stops at the first failure and discards the UUIDs found so far, so a caller gets either one
  // UUID per selector or an error.
  for (const NodeSelector* selector : selectors) {
    KW_ASSIGN_OR_RETURN(const Uuid found, batch.resolve(*selector));
    out.push_back(found);
  }
  return out;
}

Status check_node_keys_among(const SortedNodeUuids& stored,
                             std::span<const SortedNodeUuids::Key> sorted) {
  // The keys must already be ascending, as the check relies on it. The error does not say which
  // key was missing.
  if (!stored.contains_all_sorted(sorted)) {
    return fail(KwError::validation("node selector matched no nodes"));
  }
  return ok();
}

Result<Uuid> resolve_property_selector(const KnotWright& engine,
                                       const NodePropertySelector& selector) {
  // Built without a selector list, so the index keeps every comparable value of the column, not
  // just the one asked for.
  SelectorBatch batch(engine);
  return batch.resolve_property(selector);
}

}  // namespace kw::api
