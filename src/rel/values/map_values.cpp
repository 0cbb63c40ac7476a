/*
 * Builds map values from entries and takes them apart again for comparison. Equality rests on
 * `sorted_map_entries`, which puts both maps in key order and leaves out absent keys, so insertion
 * order and struct layout have no say in the result. The relationship walk is separate: it
 * descends through lists and one struct field, appending to the caller's vector.
 */
#include "rel/values/map_values.h"

#include <arrow/api.h>

#include <algorithm>

#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"
#include "rel/values/value_compare.h"

namespace kw::rel {

ScalarPtr struct_scalar_from_entries(const std::vector<MapEntry>& entries, bool user_map) {
  if (entries.empty()) {
    return std::make_shared<arrow::StructScalar>(arrow::ScalarVector{}, arrow::struct_({}));
  }
  arrow::ScalarVector values;
  arrow::FieldVector fields;
  values.reserve(entries.size());
  fields.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    // A missing pointer fails the whole map, while a null scalar is an entry like the others.
    if (!value) return nullptr;
    fields.push_back(user_map ? map_key_field(key, value->type)
                              : arrow::field(key, value->type));
    values.push_back(value);
  }
  return std::make_shared<arrow::StructScalar>(std::move(values),
                                               arrow::struct_(std::move(fields)));
}

std::vector<MapEntry> sorted_map_entries(const arrow::StructScalar& map) {
  std::vector<MapEntry> out;
  for (int i = 0; i < map.type->num_fields(); ++i) {
    ScalarPtr v = static_cast<size_t>(i) < map.value.size() ? map.value[static_cast<size_t>(i)]
                                                            : nullptr;
    // The empty slot gets a null scalar first, since the absent-key test below dereferences it.
    if (!v) v = std::make_shared<arrow::NullScalar>();
    // A key the map lacks, beside maps of a list that hold it, is no entry of this one.
    if (!v->is_valid && is_absent_when_null_field(*map.type->field(i))) continue;
    out.emplace_back(map.type->field(i)->name(), std::move(v));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MapEntry& x, const MapEntry& y) { return x.first < y.first; });
  return out;
}

std::optional<bool> map_values_equal(const arrow::StructScalar& a, const arrow::StructScalar& b) {
  const auto fa = sorted_map_entries(a);
  const auto fb = sorted_map_entries(b);
  if (fa.size() != fb.size()) return false;
  // Keys are settled before any value is compared, so differing keys give false even where a value
  // comparison would be unknown.
  for (size_t i = 0; i < fa.size(); ++i) {
    if (fa[i].first != fb[i].first) return false;
  }
  bool unknown = false;
  // An unknown result does not end the loop: with the first pair unknown and the second unequal,
  // the answer is false, not null.
  for (size_t i = 0; i < fa.size(); ++i) {
    const auto eq = cypher_values_equal(fa[i].second, fb[i].second);
    if (!eq) {
      unknown = true;
    } else if (!*eq) {
      return false;
    }
  }
  if (unknown) return std::nullopt;
  return true;
}

// Identities are appended in the order met, duplicates included, and what `ids` already held
// stays.
void collect_relationship_ids(const ScalarPtr& value, std::vector<std::string>& ids) {
  if (!value || scalar_is_null(*value)) return;
  const auto id = value->type->id();
  if (id == arrow::Type::FIXED_SIZE_BINARY) {
    ids.emplace_back(static_cast<const arrow::FixedSizeBinaryScalar&>(*value).value->ToString());
  } else if (id == arrow::Type::LIST) {
    const auto items = scalar_list_values(*value);
    for (int64_t k = 0; items && k < items->length(); ++k) {
      if (items->IsNull(k)) continue;
      auto s = items->GetScalar(k);
      if (s.ok()) collect_relationship_ids(*s, ids);
    }
  } else if (id == arrow::Type::STRUCT) {
    const int f = struct_field_index(*value->type, "edge_uuid");
    const auto& s = static_cast<const arrow::StructScalar&>(*value);
    if (f >= 0 && static_cast<size_t>(f) < s.value.size()) {
      // The field goes through the same walk, so a null there adds nothing.
      collect_relationship_ids(s.value[static_cast<size_t>(f)], ids);
    }
  }
}

}  // namespace kw::rel
