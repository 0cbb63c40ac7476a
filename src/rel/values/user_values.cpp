/*
 * Turns heterogeneous values, at whatever depth of lists, structs and maps they sit, into dense
 * unions with readable member names. The work has two halves that must agree: `user_value_type`
 * computes the target type, and `convert` walks the array data along that type. Both take the
 * union's members from `het_members`, so member j of that list is child j of the union in type and
 * data alike. A type with nothing to change is returned as the same pointer, and pointer equality
 * is how the data half knows that it can pass an array through untouched.
 */
#include "rel/values/user_values.h"

#include <arrow/api.h>
#include <arrow/compute/api_vector.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"
#include "rel/values/value_kind.h"

namespace kw::rel {

namespace {

// In a field name this prefix is followed by the tag in decimal digits.
constexpr std::string_view kVariantPrefix = "__het_value_";

// One member of the union a heterogeneous struct becomes: the struct field that holds it and the
// tag that selects it.
struct Member {
  int source = -1;
  int8_t code = 0;
  std::string name;
};

// The fixed kinds in tag order, with the names the union gives them.
constexpr std::pair<std::string_view, std::string_view> kFixedKinds[] = {
    {"__het_int", "int"},   {"__het_float", "float"}, {"__het_str", "string"},
    {"__het_bool", "bool"}, {"__het_list", "list"},   {"__het_map", "map"}};
// The temporal kinds a fixed struct may carry besides, in tag order from `kHetTagDate`.
constexpr std::string_view kTemporalKinds[] = {"date",     "time",          "localtime",
                                               "datetime", "localdatetime", "duration"};

// A member of the tagged-variant form named by its kind, as the fixed kinds are named: "int",
// "list", "date", ...; a second member of one kind (lists of two item kinds) takes its tag after
// the name.
std::string variant_member_name(const arrow::DataType& member, int code,
                                const std::vector<Member>& named) {
  const std::string kind = value_kind_text(member);
  std::string name;
  // "Integer" and "Boolean" are mapped by hand, as lower-casing them would not give the names
  // `int` and `bool` that the fixed kinds use.
  if (kind == "Integer") {
    name = "int";
  } else if (kind == "Boolean") {
    name = "bool";
  } else if (kind.starts_with("List<")) {
    // A kind that is a single word is lower-cased, "Date" to "date". One with brackets or spaces
    // makes no usable name and becomes "value".
    name = "list";
  } else if (kind.find_first_of("(< ") == std::string::npos) {
    std::ranges::transform(kind, std::back_inserter(name), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
  } else {
    name = "value";
  }
  const bool taken = std::ranges::any_of(named, [&](const Member& m) { return m.name == name; });
  // A second list with tag 3 becomes "list_3". The catch-all "value" takes its tag even when it is
  // the first, as in "value_2".
  return taken || name == "value" ? name + "_" + std::to_string(code) : name;
}

std::vector<Member> het_members(const arrow::DataType& type) {
  std::vector<Member> members;
  // The tagged-variant form has its members in field order, with the tag read from the field name.
  // The fixed form below has them in tag order, looked up by name.
  if (has_het_value_fields(type)) {
    for (int i = 0; i < type.num_fields(); ++i) {
      const auto& name = type.field(i)->name();
      // Fields without the prefix, such as the tag itself, are no members.
      if (!name.starts_with(kVariantPrefix)) continue;
      // `std::stoi` throws when no number follows the prefix, so names in this form must have one.
      const int code = std::stoi(name.substr(kVariantPrefix.size()));
      // Arrow's union type codes run from 0 to 127, so a field numbered beyond that gets no
      // member.
      if (code < 0 || code > 127) continue;
      members.push_back({i, static_cast<int8_t>(code),
                         variant_member_name(*type.field(i)->type(), code, members)});
    }
    return members;
  }
  // The position in `kFixedKinds` is the tag, so its entries must not be reordered: `__het_float`
  // is second and therefore has tag 1. A kind the struct has no field for is left out of the
  // union.
  for (int8_t code = 0; code < static_cast<int8_t>(std::size(kFixedKinds)); ++code) {
    const int i = struct_field_index(type, kFixedKinds[code].first);
    if (i >= 0) members.push_back({i, code, std::string(kFixedKinds[code].second)});
  }
  // The name is found by distance from `kHetTagDate`, so the tags up to `kHetTagDuration` must
  // stay consecutive and in step with `kTemporalKinds`.
  for (int8_t code = kHetTagDate; code <= kHetTagDuration; ++code) {
    const int i = struct_field_index(type, std::string(kVariantPrefix) + std::to_string(code));
    if (i >= 0) members.push_back({i, code, std::string(kTemporalKinds[code - kHetTagDate])});
  }
  return members;
}

// A stored map's entries list becomes an Arrow map keyed by text.
std::shared_ptr<arrow::DataType> map_member_type(const arrow::DataType& entries_list) {
  // Field 0 of a list type is its item, here the entry struct. That struct must have a
  // `__het_mval` field, since the index is used as found.
  const auto& entry = *entries_list.field(0)->type();
  const int v = struct_field_index(entry, "__het_mval");
  return arrow::map(arrow::utf8(), user_value_type(entry.field(v)->type()));
}

bool is_map_member(const arrow::DataType& type, const Member& m) {
  // In the tagged-variant form the same number is just the number of a variant and says nothing
  // about its kind, so only the fixed form has a map member.
  return !has_het_value_fields(type) && m.code == kHetTagMap;
}

// Made as the library loads, like the engine's other shared constants: no first use waits on a
// guard a fork could leave taken.
const std::shared_ptr<const arrow::KeyValueMetadata> g_map_member_metadata =
    arrow::key_value_metadata({"ARROW:extension:name", "ARROW:extension:metadata"},
                              {std::string(kUserMapExtension), ""});

// A map's keys differ from row to row, so it leaves as Arrow map entries; the field names the
// Python package's extension type, which reads those entries back as a dict.
std::shared_ptr<arrow::Field> map_member_field(const std::string& name,
                                               const arrow::DataType& entries_list) {
  return arrow::field(name, map_member_type(entries_list), true, g_map_member_metadata);
}

// Fields and codes are pushed in the order of `het_members`, which `convert_het` counts on when it
// looks up a child's type by index.
std::shared_ptr<arrow::DataType> union_type(const arrow::DataType& type) {
  arrow::FieldVector fields;
  std::vector<int8_t> codes;
  for (const auto& m : het_members(type)) {
    const auto& source = type.field(m.source)->type();
    fields.push_back(is_map_member(type, m) ? map_member_field(m.name, *source)
                                            : arrow::field(m.name, user_value_type(source)));
    codes.push_back(m.code);
  }
  return arrow::dense_union(std::move(fields), std::move(codes));
}

// Declared ahead because the recursion is mutual: `convert` calls `convert_het`, which comes back
// here through `convert_array` for its members.
arrow::Result<std::shared_ptr<arrow::ArrayData>> convert(
    const std::shared_ptr<arrow::ArrayData>& data, const std::shared_ptr<arrow::DataType>& target);

arrow::Result<std::shared_ptr<arrow::Array>> convert_array(const std::shared_ptr<arrow::Array>& a) {
  const auto target = user_value_type(a->type());
  // Comparing pointers is enough, as `user_value_type` hands back its argument when nothing inside
  // it changes.
  if (target == a->type()) return a;
  ARROW_ASSIGN_OR_RAISE(auto data, convert(a->data(), target));
  return arrow::MakeArray(data);
}

arrow::Result<std::shared_ptr<arrow::Array>> convert_map_member(const arrow::Array& list_array,
                                                                const arrow::DataType& target) {
  const auto& list = static_cast<const arrow::ListArray&>(list_array);
  // These are all the entries of the child array, not just those of the visible rows, so the
  // list's offsets still point at the right ones.
  const auto& entries = static_cast<const arrow::StructArray&>(*list.values());
  const auto keys = entries.GetFieldByName("__het_mkey");
  ARROW_ASSIGN_OR_RAISE(auto values, convert_array(entries.GetFieldByName("__het_mval")));
  const auto& map_type = static_cast<const arrow::MapType&>(target);
  // Fields fetched through the struct array already take its slicing into account, so the entries
  // start at offset 0. Map entries cannot be null, hence no validity buffer.
  auto entry_data = arrow::ArrayData::Make(map_type.value_type(), entries.length(), {nullptr},
                                           {keys->data(), values->data()}, 0, 0);
  const auto& d = *list.data();
  // A list and a map share one layout, validity and 32-bit offsets over a single child. The list's
  // buffers, null count and offset are therefore reused as they are, and only the child is
  // replaced.
  return arrow::MakeArray(arrow::ArrayData::Make(target.GetSharedPtr(), d.length, d.buffers,
                                                 {entry_data}, d.null_count, d.offset));
}

arrow::Result<std::shared_ptr<arrow::ArrayData>> convert_het(
    const std::shared_ptr<arrow::ArrayData>& data, const std::shared_ptr<arrow::DataType>& target) {
  const arrow::StructArray s(data);
  const auto& type = *data->type;
  const auto members = het_members(type);
  // The tags are fetched relative to the array's own offset, so `row` counts from 0 in a sliced
  // array too. Without a tag field every row becomes null.
  const auto tags = std::static_pointer_cast<arrow::Int8Array>(s.GetFieldByName("__het_tag"));
  const int64_t n = s.length();
  // A null row points at a null of the first member: unions carry no validity of their own.
  std::vector<arrow::Int64Builder> picks(members.size());
  ARROW_ASSIGN_OR_RAISE(auto type_ids, arrow::AllocateBuffer(n));
  ARROW_ASSIGN_OR_RAISE(auto offsets, arrow::AllocateBuffer(n * sizeof(int32_t)));
  auto* ids = type_ids->mutable_data_as<int8_t>();
  auto* offs = offsets->mutable_data_as<int32_t>();
  // Take members with codes 0, 1 and 2, and rows tagged 0, 2, null, 2. The type ids become 0, 2,
  // 0, 2 and the offsets 0, 0, 1, 1; the picks are row 0 and a null for the first member, and rows
  // 1 and 3 for the third.
  for (int64_t row = 0; row < n; ++row) {
    size_t chosen = 0;
    bool found = false;
    if (s.IsValid(row) && tags) {
      const int8_t tag = tags->Value(row);
      for (size_t j = 0; j < members.size(); ++j) {
        if (members[j].code == tag) {
          chosen = j;
          found = true;
          break;
        }
      }
    }
    // A tag that matches no member ends up here as a null of the first member. There must be at
    // least one member as soon as there is a row.
    ids[row] = members[chosen].code;
    // The offset is the length before the append, so this line has to precede the next one.
    offs[row] = static_cast<int32_t>(picks[chosen].length());
    ARROW_RETURN_NOT_OK(found ? picks[chosen].Append(row) : picks[chosen].AppendNull());
  }
  std::vector<std::shared_ptr<arrow::ArrayData>> children;
  for (size_t j = 0; j < members.size(); ++j) {
    const auto& child_type = target->field(static_cast<int>(j))->type();
    const auto source = s.field(members[j].source);
    std::shared_ptr<arrow::Array> readable;
    if (is_map_member(type, members[j])) {
      ARROW_ASSIGN_OR_RAISE(readable, convert_map_member(*source, *child_type));
    } else {
      ARROW_ASSIGN_OR_RAISE(readable, convert_array(source));
    }
    ARROW_ASSIGN_OR_RAISE(auto indices, picks[j].Finish());
    // The picks are row numbers in the source column, so the whole column is converted first and
    // keeps its length. Taking then drops the rows of other members and turns a null pick into a
    // null value.
    ARROW_ASSIGN_OR_RAISE(auto taken, arrow::compute::Take(readable, indices));
    children.push_back(taken.make_array()->data());
  }
  // Type ids and offsets were written from row 0, so the result has offset 0 even when the input
  // was a slice.
  return arrow::ArrayData::Make(target, n, {nullptr, std::move(type_ids), std::move(offsets)},
                                std::move(children), 0, 0);
}

arrow::Result<std::shared_ptr<arrow::ArrayData>> convert(
    const std::shared_ptr<arrow::ArrayData>& data, const std::shared_ptr<arrow::DataType>& target) {
  if (target == data->type) return data;
  // A heterogeneous value is itself a struct, so it must be caught before the child-by-child walk,
  // which would keep it a struct.
  if (is_het_value_type(data->type.get())) return convert_het(data, target);
  std::vector<std::shared_ptr<arrow::ArrayData>> children;
  // Other nested types keep their shape, so child i of the data matches field i of the target.
  for (size_t i = 0; i < data->child_data.size(); ++i) {
    const auto& child_target = target->field(static_cast<int>(i))->type();
    ARROW_ASSIGN_OR_RAISE(auto child, convert(data->child_data[i], child_target));
    children.push_back(std::move(child));
  }
  // Converted children keep their logical length, so the parent's buffers and offset still address
  // the right rows. Where only a mark was removed, nothing but the type differs.
  return arrow::ArrayData::Make(target, data->length, data->buffers, std::move(children),
                                data->null_count, data->offset);
}

}  // namespace

std::shared_ptr<arrow::DataType> user_value_type(const std::shared_ptr<arrow::DataType>& type) {
  if (!type) return type;
  if (is_het_value_type(type.get())) return union_type(*type);
  switch (type->id()) {
    case arrow::Type::STRUCT: {
      arrow::FieldVector fields;
      bool changed = false;
      for (const auto& f : type->fields()) {
        const auto t = user_value_type(f->type());
        // The mark of a user's map serves the engine alone; a reader sees plain fields.
        const auto plain = without_map_key_mark(f);
        // `without_map_key_mark` returns the same pointer for an unmarked field, so the comparison
        // detects a removed mark even when the field's type stays the same.
        changed = changed || t != f->type() || plain != f;
        fields.push_back(plain->WithType(t));
      }
      // Rebuilding an equal struct would give a new pointer and make `convert` copy its way
      // through unchanged data.
      return changed ? arrow::struct_(std::move(fields)) : type;
    }
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& item = type->field(0);
      const auto t = user_value_type(item->type());
      if (t == item->type()) return type;
      // `WithType` keeps the item field's name, nullability and metadata.
      if (type->id() == arrow::Type::LIST) return arrow::list(item->WithType(t));
      if (type->id() == arrow::Type::LARGE_LIST) return arrow::large_list(item->WithType(t));
      const auto size = static_cast<const arrow::FixedSizeListType&>(*type).list_size();
      return arrow::fixed_size_list(item->WithType(t), size);
    }
    case arrow::Type::MAP: {
      const auto& map = static_cast<const arrow::MapType&>(*type);
      // Only the items are converted; the key field and the sorted flag carry over.
      const auto t = user_value_type(map.item_type());
      if (t == map.item_type()) return type;
      return std::make_shared<arrow::MapType>(map.key_field(), map.item_field()->WithType(t),
                                              map.keys_sorted());
    }
    default:
      return type;
  }
}

arrow::Result<std::shared_ptr<arrow::Array>> to_user_values(
    const std::shared_ptr<arrow::Array>& array) {
  return convert_array(array);
}

}  // namespace kw::rel
