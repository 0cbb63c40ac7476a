#include "relational/functions/function_util.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/compute/initialize.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "relational/expr_typing.h"
#include "relational/map_key_mark.h"
#include "relational/value_kind_name.h"

namespace kw::relational {

namespace cp = arrow::compute;

// The compute kernels live in a library of their own that registers them on request.
const bool kComputeReady = [] {
  (void)cp::Initialize();
  return true;
}();

void ensure_compute() {
  static const bool kDone = [] {
    (void)cp::Initialize();
    return true;
  }();
  (void)kDone;
  (void)kComputeReady;
}

RelResult<arrow::Datum> call_arrow(const std::string& name, const std::vector<arrow::Datum>& args,
                                   const cp::FunctionOptions* options) {
  ensure_compute();
  auto r = cp::CallFunction(name, args, options);
  if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
  return std::move(r).ValueUnsafe();
}

RelResult<arrow::Datum> call_arithmetic(const std::string& kernel,
                                        const std::vector<arrow::Datum>& args,
                                        std::string_view op) {
  ensure_compute();
  auto r = cp::CallFunction(kernel, args);
  if (!r.ok()) return rel_fail(arithmetic_error(r.status(), op));
  return std::move(r).ValueUnsafe();
}

namespace {

// One row of a text or bytes value over the value's own buffer: a long text (a parameter of
// hundreds of megabytes) is not copied to stand as a column of one row.
std::shared_ptr<arrow::Array> one_row_sharing_value(const arrow::Scalar& scalar) {
  const auto id = scalar.type->id();
  if (!scalar.is_valid || (id != arrow::Type::STRING && id != arrow::Type::BINARY)) return nullptr;
  const auto& value = static_cast<const arrow::BaseBinaryScalar&>(scalar).value;
  // A slice of a larger buffer would keep all of that buffer alive: only a whole one is shared.
  if (!value || value->parent() || value->size() > std::numeric_limits<int32_t>::max()) {
    return nullptr;
  }
  auto offsets = arrow::AllocateBuffer(2 * sizeof(int32_t));
  if (!offsets.ok()) return nullptr;
  auto* out = reinterpret_cast<int32_t*>((*offsets)->mutable_data());
  out[0] = 0;
  out[1] = static_cast<int32_t>(value->size());
  return arrow::MakeArray(arrow::ArrayData::Make(
      scalar.type, 1, {nullptr, std::shared_ptr<arrow::Buffer>(std::move(*offsets)), value}, 0));
}

// One row of a list value over the value's own items: `UNWIND $rows` over a parameter of a
// hundred thousand maps reads them where the parameter holds them instead of a copy of each
// column.
std::shared_ptr<arrow::Array> one_row_sharing_list(const arrow::Scalar& scalar) {
  if (!scalar.is_valid || scalar.type->id() != arrow::Type::LIST) return nullptr;
  const auto& items = static_cast<const arrow::BaseListScalar&>(scalar).value;
  if (items == nullptr || items->length() > std::numeric_limits<int32_t>::max() ||
      !items->type()->Equals(
                              *static_cast<const arrow::ListType&>(*scalar.type).value_type())) {
    return nullptr;
  }
  auto offsets = arrow::AllocateBuffer(2 * sizeof(int32_t));
  if (!offsets.ok()) return nullptr;
  auto* out = reinterpret_cast<int32_t*>((*offsets)->mutable_data());
  out[0] = 0;
  out[1] = static_cast<int32_t>(items->length());
  return arrow::MakeArray(arrow::ArrayData::Make(
      scalar.type, 1, {nullptr, std::shared_ptr<arrow::Buffer>(std::move(*offsets))},
      {items->data()}, 0));
}

}  // namespace

RelResult<std::shared_ptr<arrow::Array>> to_array(const arrow::Datum& d, int64_t n) {
  if (d.is_array()) return d.make_array();
  if (d.is_chunked_array()) {
    auto r = arrow::Concatenate(d.chunked_array()->chunks());
    if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
    return *r;
  }
  if (d.is_scalar()) {
    // Arrow repeats a list scalar by concatenating copies, and zero copies is an error there.
    if (n == 0) {
      auto r = arrow::MakeEmptyArray(d.scalar()->type);
      if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
      return *r;
    }
    if (n == 1) {
      if (auto shared = one_row_sharing_value(*d.scalar())) return shared;
      if (auto shared = one_row_sharing_list(*d.scalar())) return shared;
    }
    auto r = arrow::MakeArrayFromScalar(*d.scalar(), n);
    if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
    return *r;
  }
  return rel_fail(EngineError::internal("value is neither array nor scalar"));
}

RelResult<arrow::Datum> expand_scalar(const std::shared_ptr<arrow::Scalar>& s, int64_t n) {
  KW_ASSIGN_OR_RETURN(auto a, to_array(arrow::Datum(s), n));
  return arrow::Datum(a);
}

bool is_mixed_value_type(const arrow::DataType& type) {
  if (type.id() != arrow::Type::STRUCT) return false;
  const auto& st = static_cast<const arrow::StructType&>(type);
  const int tag = st.GetFieldIndex("__het_tag");
  // A user's map with a key of that name carries the map-key mark and is no such value; nor is
  // a node or relationship, whose properties may bear any name.
  return tag >= 0 && st.field(tag)->type()->id() == arrow::Type::INT8 &&
         !is_map_key_field(*st.field(tag)) && st.GetFieldIndex("node_uuid") < 0 &&
         st.GetFieldIndex("edge_uuid") < 0;
}

RelResult<arrow::Datum> narrow_mixed_values(const arrow::Datum& values, int64_t n) {
  if (!is_mixed_value_type(*values.type())) return values;
  const auto& st = static_cast<const arrow::StructType&>(*values.type());
  const bool scalar = values.is_scalar();
  KW_ASSIGN_OR_RETURN(auto rows, to_array(values, scalar ? 1 : n));
  const auto& structs = static_cast<const arrow::StructArray&>(*rows);
  const auto& tags = static_cast<const arrow::Int8Array&>(*structs.field(st.GetFieldIndex("__het_tag")));
  static constexpr const char* kPlain[] = {"__het_int", "__het_float", "__het_str", "__het_bool"};
  const auto holder = [&](int8_t tag) -> std::shared_ptr<arrow::Array> {
    int at = st.GetFieldIndex("__het_value_" + std::to_string(tag));
    if (at < 0 && tag >= 0 && tag < 4) at = st.GetFieldIndex(kPlain[tag]);
    return at < 0 ? nullptr : structs.field(at);
  };
  std::optional<int8_t> kind;
  std::shared_ptr<arrow::Array> field;
  arrow::BooleanBuilder present;
  REL_ARROW_TRY(present.Reserve(structs.length()));
  for (int64_t i = 0; i < structs.length(); ++i) {
    if (structs.IsNull(i) || tags.IsNull(i)) {
      present.UnsafeAppend(false);
      continue;
    }
    const int8_t tag = tags.Value(i);
    if (!kind) {
      field = holder(tag);
      // Lists, maps and temporal values stay in the mixed form.
      if (!field || tag < 0 || tag >= 4) return values;
      kind = tag;
    } else if (tag != *kind) {
      return values;
    }
    present.UnsafeAppend(field->IsValid(i));
  }
  if (!kind) return null_datum(arrow::null(), scalar ? -1 : n);
  std::shared_ptr<arrow::Array> mask;
  REL_ARROW_TRY(present.Finish(&mask));
  KW_ASSIGN_OR_RETURN(auto narrowed, call_arrow("if_else", {arrow::Datum(mask), arrow::Datum(field),
                                                            arrow::Datum(arrow::MakeNullScalar(field->type()))}));
  if (!scalar) return narrowed;
  auto one = narrowed.make_array()->GetScalar(0);
  if (!one.ok()) return rel_fail(from_arrow_status(one.status()));
  return arrow::Datum(*one);
}

RelResult<std::vector<MixedValuesOfKind>> mixed_values_by_kind(const arrow::Datum& values, int64_t n) {
  const auto& st = static_cast<const arrow::StructType&>(*values.type());
  const bool scalar = values.is_scalar();
  KW_ASSIGN_OR_RETURN(auto rows, to_array(values, scalar ? 1 : n));
  const auto& structs = static_cast<const arrow::StructArray&>(*rows);
  const auto& tags = static_cast<const arrow::Int8Array&>(*structs.field(st.GetFieldIndex("__het_tag")));
  static constexpr const char* kPlain[] = {"__het_int", "__het_float", "__het_str", "__het_bool",
                                           "__het_list", "__het_map"};
  std::map<int8_t, std::vector<bool>> masks;
  for (int64_t i = 0; i < structs.length(); ++i) {
    if (structs.IsNull(i) || tags.IsNull(i)) continue;
    auto& mask = masks[tags.Value(i)];
    if (mask.empty()) mask.assign(static_cast<size_t>(structs.length()), false);
    mask[static_cast<size_t>(i)] = true;
  }
  std::vector<MixedValuesOfKind> out;
  for (const auto& [tag, mask] : masks) {
    int at = st.GetFieldIndex("__het_value_" + std::to_string(tag));
    if (at < 0 && tag >= 0 && tag < 6) at = st.GetFieldIndex(kPlain[tag]);
    if (at < 0) return rel_fail(EngineError::internal("a value of mixed kinds names no field of its kind"));
    arrow::BooleanBuilder mb;
    REL_ARROW_TRY(mb.AppendValues(mask));
    std::shared_ptr<arrow::Array> mask_array;
    REL_ARROW_TRY(mb.Finish(&mask_array));
    const auto& field = structs.field(at);
    KW_ASSIGN_OR_RETURN(auto kind, call_arrow("if_else", {arrow::Datum(mask_array), arrow::Datum(field),
                                                          arrow::Datum(arrow::MakeNullScalar(field->type()))}));
    const bool map = st.field(at)->name() == "__het_map";
    MixedValuesOfKind part{map ? arrow::struct_(arrow::FieldVector{}) : field->type(), kind,
                           arrow::Datum(mask_array)};
    if (scalar) {
      auto one = kind.make_array()->GetScalar(0);
      if (!one.ok()) return rel_fail(from_arrow_status(one.status()));
      part.values = arrow::Datum(*one);
      part.rows = arrow::Datum(std::make_shared<arrow::BooleanScalar>(true));
    }
    out.push_back(std::move(part));
  }
  return out;
}

namespace {

// Maps of other keys are still maps, as `[{a: 1}, {b: 1}]` is a list of maps: written out, they
// are typed as the list literal types them.
bool is_written_map(const arrow::DataType& t) {
  return t.id() == arrow::Type::STRUCT && !is_mixed_value_type(t) && value_kind_name(t) == "Map";
}

// Written out, a null under a key is typed Null.
bool written_null_under(const std::shared_ptr<arrow::DataType>& map, const std::string& key) {
  const auto field = static_cast<const arrow::StructType&>(*map).GetFieldByName(key);
  return field && field->type()->id() == arrow::Type::NA;
}

// The one type two items written out share, nullptr when they share none. A list of nulls
// alone (an empty one too) fits a list of any type, as `[[], [1]]` is a list of integer lists.
std::shared_ptr<arrow::DataType> shared_written_type(const std::shared_ptr<arrow::DataType>& a,
                                                     const std::shared_ptr<arrow::DataType>& b) {
  if (a->id() == arrow::Type::NA) return b;
  if (b->id() == arrow::Type::NA) return a;
  if (a->id() == arrow::Type::LIST && b->id() == arrow::Type::LIST) {
    auto item = shared_written_type(a->field(0)->type(), b->field(0)->type());
    if (!item) return nullptr;
    return arrow::list(arrow::field("item", std::move(item), true));
  }
  if (a->Equals(*b)) return a;
  if (!is_written_map(*a) || !is_written_map(*b)) return nullptr;
  const std::vector<std::shared_ptr<arrow::DataType>> maps{a, b};
  return joined_map_type(
      maps, [&](size_t k, const std::string& key) { return written_null_under(maps[k], key); });
}

// The items [from, to) of a list as one type: the one they all have written out (nulls aside),
// else `several`.
std::shared_ptr<arrow::DataType> items_written_type(
    const arrow::Array& items, int64_t from, int64_t to,
    const std::shared_ptr<arrow::DataType>& several) {
  std::vector<std::shared_ptr<arrow::DataType>> types;
  for (int64_t i = from; i < to; ++i) types.push_back(written_value_type(items, i));
  // Maps all at once: whether a key one lacks is null in another is a question over them all.
  if (std::ranges::all_of(types, [](const auto& t) {
        return t->id() == arrow::Type::NA || is_written_map(*t);
      }) && std::ranges::any_of(types, [](const auto& t) { return t->id() != arrow::Type::NA; })) {
    auto joined = joined_map_type(
        types, [&](size_t k, const std::string& key) { return written_null_under(types[k], key); });
    return joined ? joined : several;
  }
  std::shared_ptr<arrow::DataType> out = arrow::null();
  for (const auto& t : types) {
    out = shared_written_type(out, t);
    if (!out) return several;
  }
  return out;
}

// The type of a value of mixed kinds whose member the layout lacks: its kind by the tag where
// the tag names one, else the layout itself, which is named as a value of any kind.
std::shared_ptr<arrow::DataType> kind_of_tag(int8_t tag,
                                             const std::shared_ptr<arrow::DataType>& layout) {
  switch (tag) {
    case 0: return arrow::int64();
    case 1: return arrow::float64();
    case 2: return arrow::utf8();
    case 3: return arrow::boolean();
    case 4: return arrow::list(arrow::field("item", arrow::null(), true));
    case 5: return arrow::struct_(arrow::FieldVector{});
    default: return layout;
  }
}

}  // namespace

std::shared_ptr<arrow::DataType> written_value_type(const arrow::Array& values, int64_t row) {
  const auto& type = values.type();
  if (values.IsNull(row)) return arrow::null();
  if (type->id() == arrow::Type::LIST) {
    const auto& list = static_cast<const arrow::ListArray&>(values);
    const auto& items = *list.values();
    // Items of several kinds are of any kind, whatever column carries them: a stored list of
    // lists carries each inner list as a list of values of mixed kinds.
    static const auto kAnyKind =
        arrow::struct_({arrow::field("__het_tag", arrow::int8(), true)});
    auto item = items_written_type(items, list.value_offset(row), list.value_offset(row + 1),
                                   is_mixed_value_type(*items.type()) ? items.type() : kAnyKind);
    return arrow::list(arrow::field("item", std::move(item), true));
  }
  if (type->id() != arrow::Type::STRUCT) return type;
  const auto& st = static_cast<const arrow::StructType&>(*type);
  const auto& structs = static_cast<const arrow::StructArray&>(values);
  if (is_mixed_value_type(*type)) {
    const auto& tags = *structs.field(st.GetFieldIndex("__het_tag"));
    if (tags.IsNull(row)) return arrow::null();
    const int8_t tag = static_cast<const arrow::Int8Array&>(tags).Value(row);
    static constexpr const char* kPlain[] = {"__het_int", "__het_float", "__het_str", "__het_bool",
                                             "__het_list", "__het_map"};
    int at = st.GetFieldIndex("__het_value_" + std::to_string(tag));
    if (at < 0 && tag >= 0 && tag < 6) at = st.GetFieldIndex(kPlain[tag]);
    if (at < 0) return kind_of_tag(tag, type);
    const auto& held = *structs.field(at);
    if (st.field(at)->name() != "__het_map" || held.type_id() != arrow::Type::LIST) {
      return written_value_type(held, row);
    }
    // A map's entries: each key with the type of its value.
    const auto& entries = static_cast<const arrow::ListArray&>(held);
    const auto a_map = arrow::struct_(arrow::FieldVector{});
    if (entries.IsNull(row) || entries.values()->type_id() != arrow::Type::STRUCT) return a_map;
    const auto& pairs = static_cast<const arrow::StructArray&>(*entries.values());
    const int key = pairs.struct_type()->GetFieldIndex("__het_mkey");
    const int value = pairs.struct_type()->GetFieldIndex("__het_mval");
    if (key < 0 || value < 0 || pairs.field(key)->type_id() != arrow::Type::STRING) return a_map;
    const auto& keys = static_cast<const arrow::StringArray&>(*pairs.field(key));
    arrow::FieldVector fields;
    for (int64_t k = entries.value_offset(row); k < entries.value_offset(row + 1); ++k) {
      fields.push_back(
          map_key_field(std::string(keys.GetView(k)), written_value_type(*pairs.field(value), k)));
    }
    return arrow::struct_(std::move(fields));
  }
  // A map or an entity: its fields as written, the type itself when none differs.
  arrow::FieldVector fields;
  bool changed = false;
  for (int i = 0; i < st.num_fields(); ++i) {
    auto t = written_value_type(*structs.field(i), row);
    if (t->id() == arrow::Type::NA || t->Equals(*st.field(i)->type())) {
      fields.push_back(st.field(i));
      continue;
    }
    changed = true;
    fields.push_back(st.field(i)->WithType(std::move(t)));
  }
  return changed ? arrow::struct_(std::move(fields)) : type;
}

std::shared_ptr<arrow::DataType> written_value_type(const arrow::Scalar& value) {
  auto one = arrow::MakeArrayFromScalar(value, 1);
  if (!one.ok()) return value.type;
  return written_value_type(**one, 0);
}

RelResult<arrow::Datum> null_datum(const std::shared_ptr<arrow::DataType>& type, int64_t n) {
  if (n < 0) return arrow::Datum(arrow::MakeNullScalar(type));
  auto r = arrow::MakeArrayOfNull(type, n);
  if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
  return arrow::Datum(*r);
}

namespace {

// Below this many rows a take copies the rows one by one: the compute call's fixed cost (kernel
// dispatch, options) is many times that of the copy itself, and point reads take a row or two
// from every column of every table they touch.
constexpr int64_t kRowByRowTake = 16;

std::optional<int64_t> index_at(const arrow::Array& indices, int64_t i) {
  switch (indices.type_id()) {
    case arrow::Type::INT32:
      return static_cast<const arrow::Int32Array&>(indices).Value(i);
    case arrow::Type::INT64:
      return static_cast<const arrow::Int64Array&>(indices).Value(i);
    case arrow::Type::UINT32:
      return static_cast<const arrow::UInt32Array&>(indices).Value(i);
    case arrow::Type::UINT64: {
      const uint64_t v = static_cast<const arrow::UInt64Array&>(indices).Value(i);
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(v);
    }
    default:
      return std::nullopt;
  }
}

// The rows one by one through a builder of the values' type; none when the type's builder
// cannot copy slices or builds another type (extension and dictionary columns), or an index is
// out of range: the compute call then decides.
std::shared_ptr<arrow::Array> take_row_by_row(const std::shared_ptr<arrow::Array>& values,
                                              const arrow::Array& indices) {
  const auto id = values->type_id();
  if (id == arrow::Type::EXTENSION || id == arrow::Type::DICTIONARY) return nullptr;
  if (indices.null_count() != 0) return nullptr;
  std::unique_ptr<arrow::ArrayBuilder> builder;
  if (!arrow::MakeBuilder(arrow::default_memory_pool(), values->type(), &builder).ok()) {
    return nullptr;
  }
  if (!builder->Reserve(indices.length()).ok()) return nullptr;
  const arrow::ArraySpan span(*values->data());
  for (int64_t i = 0; i < indices.length(); ++i) {
    const auto row = index_at(indices, i);
    if (!row || *row < 0 || *row >= values->length()) return nullptr;
    if (!builder->AppendArraySlice(span, *row, 1).ok()) return nullptr;
  }
  std::shared_ptr<arrow::Array> out;
  if (!builder->Finish(&out).ok() || !out->type()->Equals(*values->type())) return nullptr;
  return out;
}

}  // namespace

RelResult<std::shared_ptr<arrow::Array>> take(const std::shared_ptr<arrow::Array>& values,
                                              const std::shared_ptr<arrow::Array>& indices) {
  if (indices->length() <= kRowByRowTake) {
    if (auto taken = take_row_by_row(values, *indices)) return taken;
  }
  auto r = cp::Take(arrow::Datum(values), arrow::Datum(indices), cp::TakeOptions::NoBoundsCheck());
  if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
  return r->make_array();
}

RelResult<std::shared_ptr<arrow::RecordBatch>> take_batch(const arrow::RecordBatch& batch,
                                                          const std::shared_ptr<arrow::Array>& indices) {
  std::vector<std::shared_ptr<arrow::Array>> cols;
  cols.reserve(batch.num_columns());
  for (int i = 0; i < batch.num_columns(); ++i) {
    KW_ASSIGN_OR_RETURN(auto c, take(batch.column(i), indices));
    cols.push_back(std::move(c));
  }
  return arrow::RecordBatch::Make(batch.schema(), indices->length(), std::move(cols));
}

RelResult<std::shared_ptr<arrow::RecordBatch>> filter_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch, const arrow::Datum& mask) {
  // A mask that keeps every row keeps the batch as it is.
  if (mask.is_array() && mask.type()->id() == arrow::Type::BOOL && mask.null_count() == 0 &&
      mask.length() == batch->num_rows()) {
    const arrow::BooleanArray kept(mask.array());
    if (kept.true_count() == kept.length()) return batch;
  }
  auto r = cp::Filter(arrow::Datum(batch), mask,
                      cp::FilterOptions(cp::FilterOptions::DROP));
  if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
  return r->record_batch();
}

RelResult<std::shared_ptr<arrow::Array>> concat_arrays(
    const std::vector<std::shared_ptr<arrow::Array>>& arrays,
    const std::shared_ptr<arrow::DataType>& type) {
  if (arrays.empty()) {
    auto r = arrow::MakeEmptyArray(type);
    if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
    return *r;
  }
  if (arrays.size() == 1) return arrays[0];
  auto r = arrow::Concatenate(arrays);
  if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
  return *r;
}

namespace {

// Consecutive slices of one array (as a scan cut into batches yields them) joined back into one
// slice of it, without copying; null when the parts are not such slices.
std::shared_ptr<arrow::Array> rejoined_slices(const std::vector<std::shared_ptr<arrow::Array>>& parts) {
  const auto& first = *parts.front()->data();
  if (first.type->id() == arrow::Type::NA) return nullptr;
  int64_t next = first.offset + first.length;
  for (size_t k = 1; k < parts.size(); ++k) {
    const auto& d = *parts[k]->data();
    if (d.offset != next || d.buffers != first.buffers || d.child_data != first.child_data ||
        d.dictionary != first.dictionary || !d.type->Equals(*first.type)) {
      return nullptr;
    }
    next += d.length;
  }
  auto joined = first.Copy();
  joined->length = next - first.offset;
  joined->null_count = first.buffers.empty() || first.buffers[0] ? arrow::kUnknownNullCount : 0;
  return arrow::MakeArray(joined);
}

}  // namespace

RelResult<std::shared_ptr<arrow::RecordBatch>> concat_batches(
    const std::shared_ptr<arrow::Schema>& schema,
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  if (batches.size() == 1) return batches[0];
  std::vector<std::shared_ptr<arrow::Array>> cols;
  int64_t rows = 0;
  for (const auto& b : batches) rows += b->num_rows();
  for (int i = 0; i < schema->num_fields(); ++i) {
    std::vector<std::shared_ptr<arrow::Array>> parts;
    for (const auto& b : batches) parts.push_back(b->column(i));
    if (!parts.empty()) {
      if (auto whole = rejoined_slices(parts);
          whole && whole->type()->Equals(*schema->field(i)->type())) {
        cols.push_back(std::move(whole));
        continue;
      }
    }
    KW_ASSIGN_OR_RETURN(auto c, concat_arrays(parts, schema->field(i)->type()));
    cols.push_back(std::move(c));
  }
  return arrow::RecordBatch::Make(schema, rows, std::move(cols));
}

}  // namespace kw::relational

