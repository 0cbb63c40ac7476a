/*
 * Joins stored node properties to the nodes a projection selects, as feature rows, exact doubles
 * or partition labels. The two readers walk the property tables of the workspace, ignore nodes
 * outside the selection, demand that tables naming the same node agree, and finish by checking
 * that no selected node is left without a value. The numeric reader keys its result by the entries
 * of projection.nodes, the partition reader by UUID. attach_features takes rows already resolved
 * and stores them in projection order.
 */
#include "algorithms/node_property_projection.h"

#include <bit>
#include <cmath>
#include <optional>
#include <variant>

#include "algorithms/message_format.h"
#include "algorithms/projection_order.h"
#include "contract/uuid.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/property_reads.h"

namespace kw::algorithms {

namespace {

// Doubles hold every integer exactly up to this magnitude; 2^53 + 1 would round to 2^53, making
// two different integers one value.
constexpr int64_t kExactInteger = int64_t{1} << 53;

std::string uuid_text(const UuidBytes& uuid) { return Uuid(uuid).to_string(); }

KwError invalid(std::string message) { return KwError::validation(std::move(message)); }

// One property of every node of the table; only that column is decoded.
Result<std::map<storage::EntityUuid, storage::PropertyValue>> read_values(
    const std::filesystem::path& workspace, std::string_view table, std::string_view property) {
  auto values = storage::load_node_property_values(workspace, table, property);
  // A storage failure is passed on as an execution error with its message kept, apart from the
  // validation errors that bad property values give.
  if (!values) return fail(KwError::execution(values.error().message()));
  return values;
}

// A finite float, or an integer of magnitude at most 2^53.
std::optional<double> exact_number(const storage::PropertyValue& value) {
  if (const auto* d = std::get_if<double>(&value.value)) {
    return std::isfinite(*d) ? std::optional(*d) : std::nullopt;
  }
  if (const auto* i = std::get_if<int64_t>(&value.value)) {
    if (*i > kExactInteger || *i < -kExactInteger) return std::nullopt;
    return static_cast<double>(*i);
  }
  return std::nullopt;
}

bool is_null(const storage::PropertyValue& value) {
  return std::holds_alternative<storage::NullValue>(value.value);
}

}  // namespace

KwError feature_value_error(const UuidBytes& node, std::string_view property) {
  return invalid(format_message(
      "node {} feature property {} must be a finite numeric scalar or non-empty fixed-length "
      "numeric list",
      uuid_text(node), property));
}

Status attach_features(AlgorithmProjection& projection,
                       const std::unordered_map<uint64_t, std::vector<double>>& rows) {
  // With equal sizes, finding every node in the loop below also rules out rows for unselected
  // nodes, as long as the projection lists no node twice.
  if (rows.size() != projection.nodes.size()) {
    return fail(KwError::execution("resolved feature matrix does not match the selected node projection"));
  }
  std::vector<std::vector<double>> features;
  features.reserve(projection.nodes.size());
  for (uint64_t node : projection.nodes) {
    const auto it = rows.find(node);
    if (it == rows.end()) {
      return fail(KwError::execution("resolved feature matrix does not match the selected node projection"));
    }
    features.push_back(it->second);
  }
  // Assigned only once every row is found, so a failure leaves the projection's earlier features
  // in place.
  projection.features = std::move(features);
  return ok();
}

Result<std::unordered_map<uint64_t, double>> read_numeric_node_property(
    const AlgorithmProjection& projection, const std::filesystem::path& workspace,
    std::string_view property) {
  std::unordered_map<uint64_t, double> numbers;
  KW_ASSIGN_OR_RETURN(const auto tables, storage::list_property_tables(workspace));
  for (const auto& table : tables) {
    KW_ASSIGN_OR_RETURN(const auto values, read_values(workspace, table, property));
    for (const auto& [uuid, value] : values) {
      const auto position = projection.position_of_uuid(uuid);
      // A null is skipped like an absent value: another table may still supply the number, and if
      // none does the final loop reports the node as missing.
      if (!position || is_null(value)) continue;
      const auto number = exact_number(value);
      if (!number) {
        return fail(invalid(format_message("node {} property {} must be finite and numeric",
                                           uuid_text(uuid), property)));
      }
      const uint64_t node = projection.nodes[*position];
      const auto [known, inserted] = numbers.try_emplace(node, *number);
      // Compared as bits after conversion to double: integer 3 and float 3.0 agree, while 0.0 and
      // −0.0 conflict although == calls them equal.
      if (!inserted &&
          std::bit_cast<uint64_t>(known->second) != std::bit_cast<uint64_t>(*number)) {
        return fail(invalid(format_message("node {} has conflicting property {}",
                                           uuid_text(uuid), property)));
      }
    }
  }
  for (size_t p = 0; p < projection.nodes.size(); ++p) {
    if (!numbers.contains(projection.nodes[p])) {
      return fail(invalid(format_message("node {} is missing property {}",
                                         uuid_text(projection.node_uuids[p]), property)));
    }
  }
  return numbers;
}

Result<std::map<UuidBytes, std::string>> read_partition_node_property(
    const AlgorithmProjection& projection, const std::filesystem::path& workspace,
    std::string_view property) {
  // Every list below is in UUID byte order, so selection tests and inserts are merge steps
  // and end-of-map hints instead of searches.
  const auto order = projection_order(projection);
  const auto selected_at = [&](size_t rank) -> const UuidBytes& {
    return projection.node_uuids[order->by_rank[rank]];
  };
  std::map<UuidBytes, storage::PropertyValue> values;
  KW_ASSIGN_OR_RETURN(const auto tables, storage::list_property_tables(workspace));
  for (const auto& table : tables) {
    KW_ASSIGN_OR_RETURN(const auto read, read_values(workspace, table, property));
    // rank only moves forward within a table and starts over for the next. With B and D selected
    // and A, B, C, D read, A and C are passed over while rank rests on B and then D.
    size_t rank = 0;
    for (const auto& [uuid, value] : read) {
      while (rank < order->by_rank.size() && selected_at(rank) < uuid) ++rank;
      if (rank == order->by_rank.size() || selected_at(rank) != uuid) continue;
      // The hinted try_emplace returns just an iterator, so an unchanged size is what tells that
      // the UUID was already there. Nulls are stored and compared too, unlike in
      // read_numeric_node_property, which skips them.
      const size_t before = values.size();
      const auto known = values.try_emplace(values.end(), uuid, value);
      if (values.size() == before && !(known->second == value)) {
        return fail(invalid(format_message("node {} has conflicting partition property {}",
                                           uuid_text(uuid), property)));
      }
    }
  }
  std::map<UuidBytes, std::string> labels;
  for (const auto& [uuid, value] : values) {
    if (is_null(value)) {
      return fail(invalid("selected node " + uuid_text(uuid) + " has a NULL partition value"));
    }
    if (const auto* i = std::get_if<int64_t>(&value.value)) {
      // Integers become decimal text, so integer 7 on one node and string "7" on another name the
      // same partition.
      labels.emplace_hint(labels.end(), uuid, std::to_string(*i));
    } else if (const auto* s = std::get_if<std::string>(&value.value)) {
      labels.emplace_hint(labels.end(), uuid, *s);
    } else {
      return fail(invalid("selected node " + uuid_text(uuid) +
                          " has unsupported partition type non-string/non-integer"));
    }
  }
  // labels holds selected nodes only, so one walk over both in UUID order finds the first selected
  // node without an entry.
  auto label = labels.begin();
  for (size_t rank = 0; rank < order->by_rank.size(); ++rank) {
    const UuidBytes& uuid = selected_at(rank);
    while (label != labels.end() && label->first < uuid) ++label;
    if (label == labels.end() || label->first != uuid) {
      return fail(invalid("selected node " + uuid_text(uuid) + " is missing a partition value"));
    }
  }
  return labels;
}

}  // namespace kw::algorithms
