/*
 * Implements the list functions of the query engine over Arrow arrays and hands them out as scalar
 * function objects. Each registered entry pairs a function that derives the result type from the
 * argument types with a body that evaluates a whole batch. Bodies first bring their list arguments
 * to 32-bit-offset list arrays. Those that return lists then gather positions into one flat child
 * array and let a shared assembler take the values and build the offsets and validity. The bodies
 * read the target item type from the return field, so type function and body must agree on the
 * list type.
 */
#include <arrow/api.h>
#include "relational/value_kind_name.h"
#include <arrow/compute/api.h>

#include <functional>

#include "relational/functions/builtin_functions.h"
#include "relational/expr_typing.h"
#include "relational/functions/function_util.h"

namespace kw::relational {

namespace {

// These are the three layouts that as_list can normalise. Map and list-view types are not
// accepted, so require_list turns them down while the query is being typed.
bool is_list(const arrow::DataType& t) {
  return t.id() == arrow::Type::LIST || t.id() == arrow::Type::LARGE_LIST ||
         t.id() == arrow::Type::FIXED_SIZE_LIST;
}

// Valid only for a type that has a child, so callers must deal with the Null type first. The field
// carries the item's name and nullability as well as its type.
std::shared_ptr<arrow::Field> item_field(const arrow::DataType& t) { return t.field(0); }

// The operation of a query that a list function carries out, as the query wrote it.
std::string list_operation_text(const std::string& fn) {
  // Used only to word type errors, so that a user sees "tail() requires a list" rather than the
  // internal name. A new function that calls require_list needs an entry here, or its errors fall
  // back to the generic text.
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"array_element", "a list index"}, {"array_slice", "a list slice"},
      {"array_length", "size()"},        {"array_has", "IN"},
      {"array_pop_front", "tail()"},     {"array_reverse", "reverse()"},
      {"array_concat", "list concatenation"}, {"array_append", "list concatenation"}};
  for (const auto& [own, text] : kTexts) {
    if (fn == own) return std::string(text);
  }
  return "a list operation";
}

// Accepts the Null type as well as real lists, because an untyped null may stand where a list is
// expected. Passing this check therefore does not mean item_field can be called; callers test for
// NA in between.
RelStatus require_list(const std::string& fn, const arrow::DataType& t) {
  if (is_list(t) || t.id() == arrow::Type::NA) return {};
  return rel_fail(EngineError::plan(list_operation_text(fn) + " requires a list, got " +
                                    value_kind_name(t)));
}

// Any list array as a ListArray with 32-bit offsets.
RelResult<std::shared_ptr<arrow::ListArray>> as_list(const arrow::Datum& d, int64_t n) {
  // Must not be given a Null-typed datum, since item_field would look for a child that is not
  // there. ListFunction::invoke answers such a first argument before the body runs, and
  // array_concat skips such arguments itself.
  KW_ASSIGN_OR_RETURN(auto arr, to_array(d, n));
  if (arr->type_id() != arrow::Type::LIST) {
    // Large and fixed-size lists are cast with their item field kept, so only the offset layout
    // changes and the bodies need a single code path.
    KW_ASSIGN_OR_RETURN(auto c, cast_datum(arrow::Datum(arr), arrow::list(item_field(*arr->type())), false));
    arr = c.make_array();
  }
  return std::static_pointer_cast<arrow::ListArray>(arr);
}

// Brings positions of other types to int64, so the index arithmetic in the bodies is signed and
// negative positions work.
RelResult<std::shared_ptr<arrow::Int64Array>> as_i64(const arrow::Datum& d, int64_t n) {
  KW_ASSIGN_OR_RETURN(auto c, cast_datum(d, arrow::int64(), false));
  KW_ASSIGN_OR_RETURN(auto arr, to_array(c, n));
  return std::static_pointer_cast<arrow::Int64Array>(arr);
}

// Builds a list array from per-row element positions into `values`.
class ListAssembler {
 public:
  // Remembers where the row's indices begin, so that end_row can drop them again if the row turns
  // out null. Call order is begin_row, any number of add calls, end_row, and finish once after the
  // last row.
  void begin_row() { row_start_ = static_cast<int32_t>(indices_.size()); }
  void add(int64_t value_index) { indices_.push_back(value_index); }
  void end_row(bool valid) {
    offsets_.push_back(static_cast<int32_t>(indices_.size()));
    validity_.push_back(valid);
    // A null row must own no elements: its indices are removed and its end offset is pulled back
    // to its start. For rows [a, b], null, [c] the offsets become 0, 2, 2, 3 with three indices.
    if (!valid) {
      indices_.resize(static_cast<size_t>(row_start_));
      offsets_.back() = row_start_;
    }
  }
  // `values` must be the array that the added indices count into, and `list_type` must be a 32-bit
  // list type because it is downcast unchecked. One take gathers the elements of all rows at once,
  // and elements that are null in `values` stay null.
  RelResult<arrow::Datum> finish(const std::shared_ptr<arrow::Array>& values,
                                 const std::shared_ptr<arrow::DataType>& list_type) {
    arrow::Int64Builder ib;
    REL_ARROW_TRY(ib.AppendValues(indices_));
    std::shared_ptr<arrow::Array> idx;
    REL_ARROW_TRY(ib.Finish(&idx));
    KW_ASSIGN_OR_RETURN(auto taken, take(values, idx));
    const auto& want = static_cast<const arrow::ListType&>(*list_type).value_type();
    // The list array is built directly on the child's buffers, so the child must have exactly the
    // declared item type; a differing type is cast after the take, when only the selected elements
    // remain.
    if (!taken->type()->Equals(*want)) {
      KW_ASSIGN_OR_RETURN(auto c, cast_datum(arrow::Datum(taken), want, false));
      taken = c.make_array();
    }
    arrow::Int32Builder ob;
    REL_ARROW_TRY(ob.AppendValues(offsets_));
    std::shared_ptr<arrow::Array> off;
    REL_ARROW_TRY(ob.Finish(&off));
    int64_t nulls = 0;
    arrow::TypedBufferBuilder<bool> vb;
    for (bool v : validity_) {
      REL_ARROW_TRY(vb.Append(v));
      nulls += !v;
    }
    std::shared_ptr<arrow::Buffer> bitmap;
    REL_ARROW_TRY(vb.Finish(&bitmap));
    const int64_t rows = static_cast<int64_t>(validity_.size());
    // Buffer 1 of an Int32Array holds its data, which serves here as the offsets buffer with rows
    // + 1 entries. Without null rows the bitmap is left out, which Arrow reads as all rows valid.
    return arrow::Datum(std::make_shared<arrow::ListArray>(list_type, rows, off->data()->buffers[1], taken,
                                                           nulls ? bitmap : nullptr, nulls));
  }

 private:
  std::vector<int64_t> indices_;
  // Starts with 0 because a list array needs one more offset than it has rows; this also makes a
  // batch of no rows well formed.
  std::vector<int32_t> offsets_{0};
  std::vector<bool> validity_;
  int32_t row_start_ = 0;
};

using TypeFn = std::function<RelResult<std::shared_ptr<arrow::DataType>>(const DataTypes&)>;
using InvokeFn = std::function<RelResult<arrow::Datum>(const ScalarFunctionArgs&)>;

// Adapts a type function and a body to the ScalarFunction interface, so each list function is a
// pair of callables and not a class of its own.
class ListFunction final : public ScalarFunction {
 public:
  ListFunction(std::string name, Signature sig, TypeFn type, InvokeFn body, bool null_list_is_null)
      : name_(std::move(name)),
        sig_(sig),
        type_(std::move(type)),
        body_(std::move(body)),
        null_list_is_null_(null_list_is_null) {}
  std::string name() const override { return name_; }
  const Signature& signature() const override { return sig_; }
  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes& t) const override {
    return type_(t);
  }
  RelResult<arrow::Datum> invoke(const ScalarFunctionArgs& a) const override {
    // A Null-typed list argument gives a null result row everywhere.
    if (null_list_is_null_ && !a.args.empty() && a.args[0].type()->id() == arrow::Type::NA) {
      // This shortcut also shields the bodies, whose as_list call needs a type with a child field.
      // It tests the argument's type, not its values: a typed list column with null rows still
      // reaches the body.
      return null_datum(a.return_field->type(), a.num_rows);
    }
    return body_(a);
  }

 private:
  std::string name_;
  Signature sig_;
  TypeFn type_;
  InvokeFn body_;
  // False for functions in which a null first argument does not make the result null; their bodies
  // handle Null-typed arguments themselves.
  bool null_list_is_null_;
};

// Result type for functions that return some of the first list's elements. Large and fixed-size
// lists become plain lists with the same item field, matching what as_list produces.
RelResult<std::shared_ptr<arrow::DataType>> first_list_type(const std::string& fn, const DataTypes& t) {
  KW_TRY(require_list(fn, *t[0]));
  if (t[0]->id() == arrow::Type::NA) return arrow::list(arrow::field("item", arrow::null(), true));
  return arrow::list(item_field(*t[0]));
}

// Result type for picking one element: the item type itself, or Null when the list is an untyped
// null.
RelResult<std::shared_ptr<arrow::DataType>> item_type(const std::string& fn, const DataTypes& t) {
  KW_TRY(require_list(fn, *t[0]));
  if (t[0]->id() == arrow::Type::NA) return arrow::null();
  return item_field(*t[0])->type();
}

// Resolves a one-based position (negative from the end) to a zero-based index, or -1.
int64_t position(int64_t p, int64_t len) {
  // With len 3, -1 becomes 3 and then index 2, while -4 becomes 0 and is rejected below. Position
  // 0 is out of range too, as counting starts at one.
  if (p < 0) p = len + p + 1;
  if (p < 1 || p > len) return -1;
  return p - 1;
}

RelResult<arrow::Datum> array_element(const ScalarFunctionArgs& a) {
  const int64_t n = a.num_rows;
  KW_ASSIGN_OR_RETURN(auto list, as_list(a.args[0], n));
  KW_ASSIGN_OR_RETURN(auto idx, as_i64(a.args[1], n));
  arrow::Int64Builder ib;
  // The loop appends exactly one entry per row, which is what makes the unchecked appends below
  // legal.
  REL_ARROW_TRY(ib.Reserve(n));
  for (int64_t i = 0; i < n; ++i) {
    if (list->IsNull(i) || idx->IsNull(i)) {
      ib.UnsafeAppendNull();
      continue;
    }
    const int64_t k = position(idx->Value(i), list->value_length(i));
    if (k < 0) {
      ib.UnsafeAppendNull();
    } else {
      // value_offset gives an absolute position in the child returned by values(), even when the
      // list array is a slice, so the two can be combined without further adjustment.
      ib.UnsafeAppend(list->value_offset(i) + k);
    }
  }
  std::shared_ptr<arrow::Array> take_idx;
  REL_ARROW_TRY(ib.Finish(&take_idx));
  // A null index yields a null result, so null lists, null positions and out-of-range positions
  // come out as null without a separate mask.
  auto r = arrow::compute::Take(list->values(), take_idx);
  if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
  return *r;
}

RelResult<arrow::Datum> array_slice(const ScalarFunctionArgs& a) {
  const int64_t n = a.num_rows;
  KW_ASSIGN_OR_RETURN(auto list, as_list(a.args[0], n));
  KW_ASSIGN_OR_RETURN(auto from, as_i64(a.args[1], n));
  KW_ASSIGN_OR_RETURN(auto to, as_i64(a.args[2], n));
  ListAssembler out;
  for (int64_t i = 0; i < n; ++i) {
    out.begin_row();
    if (list->IsNull(i) || from->IsNull(i) || to->IsNull(i)) {
      out.end_row(false);
      continue;
    }
    const int64_t len = list->value_length(i);
    int64_t s = from->Value(i);
    int64_t e = to->Value(i);
    if (s < 0) s = len + s + 1;
    if (e < 0) e = len + e + 1;
    // Bounds are clamped rather than rejected, and both ends are inclusive. With len 5, -2 to -1
    // becomes 4 to 5 and selects the last two elements; 0 to 2 selects the first two; 4 to 2
    // selects nothing and gives an empty list, not null.
    s = std::max<int64_t>(s, 1);
    e = std::min<int64_t>(e, len);
    // `k` is a one-based position, hence the - 1 when it is turned into a child index.
    for (int64_t k = s; k <= e; ++k) out.add(list->value_offset(i) + k - 1);
    out.end_row(true);
  }
  return out.finish(list->values(), a.return_field->type());
}

RelResult<arrow::Datum> array_pop_front(const ScalarFunctionArgs& a) {
  const int64_t n = a.num_rows;
  KW_ASSIGN_OR_RETURN(auto list, as_list(a.args[0], n));
  ListAssembler out;
  for (int64_t i = 0; i < n; ++i) {
    out.begin_row();
    if (list->IsNull(i)) {
      out.end_row(false);
      continue;
    }
    // Starts at the second element. Lists of length zero or one give an empty list, while a null
    // list stays null.
    for (int64_t k = 1; k < list->value_length(i); ++k) out.add(list->value_offset(i) + k);
    out.end_row(true);
  }
  return out.finish(list->values(), a.return_field->type());
}

RelResult<arrow::Datum> array_reverse(const ScalarFunctionArgs& a) {
  const int64_t n = a.num_rows;
  KW_ASSIGN_OR_RETURN(auto list, as_list(a.args[0], n));
  ListAssembler out;
  for (int64_t i = 0; i < n; ++i) {
    out.begin_row();
    if (list->IsNull(i)) {
      out.end_row(false);
      continue;
    }
    // The decrement happens inside the test, so `k` runs from length - 1 down to 0 and an empty
    // list adds nothing.
    for (int64_t k = list->value_length(i); k-- > 0;) out.add(list->value_offset(i) + k);
    out.end_row(true);
  }
  return out.finish(list->values(), a.return_field->type());
}

// Concatenation of lists; null lists are skipped, a row is null only when all are null.
RelResult<arrow::Datum> array_concat(const ScalarFunctionArgs& a) {
  const int64_t n = a.num_rows;
  const auto& item = static_cast<const arrow::ListType&>(*a.return_field->type()).value_type();
  std::vector<std::shared_ptr<arrow::ListArray>> lists;
  std::vector<std::shared_ptr<arrow::Array>> values;
  int64_t base = 0;
  std::vector<int64_t> bases;
  for (const auto& d : a.args) {
    // Null-typed arguments contribute nothing. If all arguments are of that type, `lists` stays
    // empty and each row below ends as null.
    if (d.type()->id() == arrow::Type::NA) continue;
    KW_ASSIGN_OR_RETURN(auto l, as_list(d, n));
    auto v = l->values();
    // Children are brought to the common item type before they are joined. The cast keeps their
    // length, so the offsets of the original lists still apply.
    if (!v->type()->Equals(*item)) {
      KW_ASSIGN_OR_RETURN(auto c, cast_datum(arrow::Datum(v), item, false));
      v = c.make_array();
    }
    // Records where this child begins in the joined array. The whole child counts, including
    // elements no row refers to: if the first child has 4 values, offset 2 of the second list is
    // index 6.
    bases.push_back(base);
    base += v->length();
    values.push_back(v);
    lists.push_back(std::move(l));
  }
  KW_ASSIGN_OR_RETURN(auto all, concat_arrays(values, item));
  ListAssembler out;
  for (int64_t i = 0; i < n; ++i) {
    out.begin_row();
    bool any = false;
    for (size_t j = 0; j < lists.size(); ++j) {
      if (lists[j]->IsNull(i)) continue;
      any = true;
      for (int64_t k = 0; k < lists[j]->value_length(i); ++k) {
        out.add(bases[j] + lists[j]->value_offset(i) + k);
      }
    }
    // `any` is set by a present list even if it is empty, so null combined with [] gives [] and
    // not null.
    out.end_row(any);
  }
  return out.finish(all, a.return_field->type());
}

RelResult<arrow::Datum> make_array(const ScalarFunctionArgs& a) {
  const int64_t n = a.num_rows;
  const auto& item = static_cast<const arrow::ListType&>(*a.return_field->type()).value_type();
  std::vector<std::shared_ptr<arrow::Array>> cols;
  for (const auto& d : a.args) {
    KW_ASSIGN_OR_RETURN(auto c, cast_datum(d, item, false));
    KW_ASSIGN_OR_RETURN(auto arr, to_array(c, n));
    cols.push_back(std::move(arr));
  }
  // The argument columns are laid end to end, n values apiece, so argument k of row i sits at k *
  // n + i. With n = 3 and two arguments, row 1 takes indices 1 and 4.
  KW_ASSIGN_OR_RETURN(auto all, concat_arrays(cols, item));
  ListAssembler out;
  for (int64_t i = 0; i < n; ++i) {
    out.begin_row();
    for (size_t k = 0; k < cols.size(); ++k) out.add(static_cast<int64_t>(k) * n + i);
    // Rows are never null here: null arguments become null elements, and a call without arguments
    // gives an empty list in each row.
    out.end_row(true);
  }
  return out.finish(all, a.return_field->type());
}

RelResult<arrow::Datum> array_append(const ScalarFunctionArgs& a) {
  const int64_t n = a.num_rows;
  const auto& item = static_cast<const arrow::ListType&>(*a.return_field->type()).value_type();
  KW_ASSIGN_OR_RETURN(auto list, as_list(a.args[0], n));
  auto v = list->values();
  if (!v->type()->Equals(*item)) {
    KW_ASSIGN_OR_RETURN(auto c, cast_datum(arrow::Datum(v), item, false));
    v = c.make_array();
  }
  KW_ASSIGN_OR_RETURN(auto e, cast_datum(a.args[1], item, false));
  KW_ASSIGN_OR_RETURN(auto ea, to_array(e, n));
  // The appended values follow the list's whole child, so row i's new element is at v->length() +
  // i, while the list's own offsets stay valid for the front part.
  KW_ASSIGN_OR_RETURN(auto all, concat_arrays({v, ea}, item));
  ListAssembler out;
  for (int64_t i = 0; i < n; ++i) {
    out.begin_row();
    // A null row in a typed list column counts as empty, so the result is a list holding just the
    // appended element.
    if (!list->IsNull(i)) {
      for (int64_t k = 0; k < list->value_length(i); ++k) out.add(list->value_offset(i) + k);
    }
    out.add(v->length() + i);
    out.end_row(true);
  }
  return out.finish(all, a.return_field->type());
}

// Whether the list holds the value (null when the list or the value is null).
// array_has of integer lists against one present integer: a scan of the offsets and values, as
// a label test over a whole node table is.
template <typename ArrowType>
RelResult<arrow::Datum> array_has_integer(const arrow::ListArray& list, const arrow::Scalar& needle) {
  using CType = typename ArrowType::c_type;
  // The casts here are unchecked: the needle must be a valid scalar of ArrowType and the list's
  // child must have that same type. array_has ensures this by casting the needle to the child's
  // type and switching on that type.
  const CType wanted = static_cast<const arrow::NumericScalar<ArrowType>&>(needle).value;
  const auto& values = static_cast<const arrow::NumericArray<ArrowType>&>(*list.values());
  // raw_values and raw_value_offsets already account for slicing of their arrays, so raw[k] and
  // values.IsNull(k) refer to the same element.
  const CType* raw = values.raw_values();
  const bool value_nulls = values.null_count() > 0;
  const bool list_nulls = list.null_count() > 0;
  const int64_t n = list.length();
  const int32_t* offsets = list.raw_value_offsets();
  // The answer's bits are written in place: no byte-per-row vectors to pack afterwards.
  auto found = arrow::AllocateEmptyBitmap(n);
  if (!found.ok()) return rel_fail(from_arrow_status(found.status()));
  std::shared_ptr<arrow::Buffer> valid;
  // The validity bitmap is allocated only if some list is null; otherwise a null buffer marks all
  // rows valid.
  if (list_nulls) {
    auto bitmap = arrow::AllocateEmptyBitmap(n);
    if (!bitmap.ok()) return rel_fail(from_arrow_status(bitmap.status()));
    valid = std::move(*bitmap);
  }
  uint8_t* found_bits = (*found)->mutable_data();
  uint8_t* valid_bits = valid != nullptr ? valid->mutable_data() : nullptr;
  for (int64_t i = 0; i < n; ++i) {
    if (list_nulls) {
      // Both bitmaps start zeroed, so skipping a null row leaves it marked null with a clear
      // answer bit.
      if (list.IsNull(i)) continue;
      arrow::bit_util::SetBit(valid_bits, i);
    }
    for (int64_t k = offsets[i]; k < offsets[i + 1]; ++k) {
      // The slot under a null element can hold any bits, so a raw match counts only if the element
      // is valid. Comparing first keeps the validity lookup to the rare matching slots.
      if (raw[k] == wanted && !(value_nulls && values.IsNull(k))) {
        arrow::bit_util::SetBit(found_bits, i);
        break;
      }
    }
  }
  // The null count is left unknown when lists may be null, and Arrow counts it from the bitmap on
  // demand.
  return arrow::Datum(std::make_shared<arrow::BooleanArray>(n, std::move(*found), std::move(valid),
                                                            list_nulls ? arrow::kUnknownNullCount : 0));
}

RelResult<arrow::Datum> array_has(const ScalarFunctionArgs& a) {
  const int64_t n = a.num_rows;
  KW_ASSIGN_OR_RETURN(auto list, as_list(a.args[0], n));
  auto values = list->values();
  KW_ASSIGN_OR_RETURN(auto needle_d, cast_datum(a.args[1], values->type(), false));
  // A constant needle on a common integer item type takes the direct scan. A null constant must
  // not, as it has no value to compare; it goes on to the general path, which answers null.
  if (needle_d.is_scalar() && needle_d.scalar()->is_valid) {
    const auto& l = *list;
    switch (values->type_id()) {
      case arrow::Type::UINT32: return array_has_integer<arrow::UInt32Type>(l, *needle_d.scalar());
      case arrow::Type::INT32: return array_has_integer<arrow::Int32Type>(l, *needle_d.scalar());
      case arrow::Type::UINT64: return array_has_integer<arrow::UInt64Type>(l, *needle_d.scalar());
      case arrow::Type::INT64: return array_has_integer<arrow::Int64Type>(l, *needle_d.scalar());
      default: break;
    }
  }
  KW_ASSIGN_OR_RETURN(auto needle, to_array(needle_d, n));
  // Compare every element with its row's needle in one kernel call.
  arrow::Int64Builder pb;
  // Builds, for each element of a present list, the number of its row; the next loop builds the
  // matching child index in the same order. Lists [7, 8], null, [9] give parents 0, 0, 2, so the
  // two takes below line up element by element.
  for (int64_t i = 0; i < n; ++i) {
    const int64_t len = list->IsNull(i) ? 0 : list->value_length(i);
    for (int64_t k = 0; k < len; ++k) REL_ARROW_TRY(pb.Append(i));
  }
  std::shared_ptr<arrow::Array> parent;
  REL_ARROW_TRY(pb.Finish(&parent));
  arrow::Int64Builder eb;
  for (int64_t i = 0; i < n; ++i) {
    if (list->IsNull(i)) continue;
    for (int64_t k = 0; k < list->value_length(i); ++k) REL_ARROW_TRY(eb.Append(list->value_offset(i) + k));
  }
  std::shared_ptr<arrow::Array> elems;
  REL_ARROW_TRY(eb.Finish(&elems));
  KW_ASSIGN_OR_RETURN(auto lhs, take(values, elems));
  KW_ASSIGN_OR_RETURN(auto rhs, take(needle, parent));
  KW_ASSIGN_OR_RETURN(auto eq, apply_binary(Operator::kEq, arrow::Datum(lhs), arrow::Datum(rhs)));
  KW_ASSIGN_OR_RETURN(auto eqa, to_array(eq, lhs->length()));
  const auto& e = static_cast<const arrow::BooleanArray&>(*eqa);
  arrow::BooleanBuilder out;
  int64_t pos = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (list->IsNull(i) || needle->IsNull(i)) {
      const int64_t len = list->IsNull(i) ? 0 : list->value_length(i);
      // Elements of a row with a null needle were still compared, so their results must be stepped
      // over or later rows would read the wrong ones. Null lists added no elements and advance by
      // zero.
      pos += len;
      REL_ARROW_TRY(out.AppendNull());
      continue;
    }
    bool found = false;
    // The loop does not stop at the first match because `pos` has to pass all of the row's
    // elements. A null comparison, from a null element, counts as no match, so the answer is false
    // and not null.
    for (int64_t k = 0; k < list->value_length(i); ++k, ++pos) {
      if (e.IsValid(pos) && e.Value(pos)) found = true;
    }
    REL_ARROW_TRY(out.Append(found));
  }
  std::shared_ptr<arrow::Array> res;
  REL_ARROW_TRY(out.Finish(&res));
  return arrow::Datum(res);
}

RelResult<arrow::Datum> array_length(const ScalarFunctionArgs& a) {
  KW_ASSIGN_OR_RETURN(auto list, as_list(a.args[0], a.num_rows));
  KW_ASSIGN_OR_RETURN(auto len, call_arrow("list_value_length", {arrow::Datum(list)}));
  // The kernel yields a signed length for a list, so it is cast to the uint64 that the type
  // function declares. Null lists keep a null length.
  return cast_datum(len, arrow::uint64(), false);
}

// Two nested types that differ only in which of their fields may hold nulls (the same entity
// read on both sides of an outer join) meet in the type that allows nulls wherever one does.
std::shared_ptr<arrow::DataType> nullable_union(const std::shared_ptr<arrow::DataType>& a,
                                                const std::shared_ptr<arrow::DataType>& b) {
  // Type equality includes the nullability of nested fields, so types differing only in that
  // respect go on to the recursive merge. For example, a struct with a non-null int64 `id` and one
  // with a nullable `id` meet in the struct with the nullable `id`.
  if (a->Equals(*b)) return a;
  if (a->id() != b->id() || a->num_fields() != b->num_fields()) return nullptr;
  if (a->id() != arrow::Type::STRUCT && a->id() != arrow::Type::LIST) return nullptr;
  arrow::FieldVector fields;
  for (int i = 0; i < a->num_fields(); ++i) {
    const auto& fa = a->field(i);
    const auto& fb = b->field(i);
    // Fields are matched by position and must also agree by name, so structs with the same fields
    // in another order have no union. A null pointer means no union and is passed up through the
    // recursion.
    if (fa->name() != fb->name()) return nullptr;
    auto t = nullable_union(fa->type(), fb->type());
    if (!t) return nullptr;
    fields.push_back(arrow::field(fa->name(), t, fa->nullable() || fb->nullable()));
  }
  if (a->id() == arrow::Type::LIST) return arrow::list(fields[0]);
  return arrow::struct_(fields);
}

// Folds the item types of the arguments into one, starting from Null. With `all_lists` each
// argument must be a list; without it only the first must be, and later ones count as elements
// themselves.
RelResult<std::shared_ptr<arrow::DataType>> common_item_list(const std::string& fn, const DataTypes& t,
                                                             bool all_lists) {
  std::shared_ptr<arrow::DataType> item = arrow::null();
  for (size_t i = 0; i < t.size(); ++i) {
    std::shared_ptr<arrow::DataType> it;
    if (all_lists || i == 0) {
      KW_TRY(require_list(fn, *t[i]));
      // An untyped null list says nothing about the item type, so it leaves the common type as it
      // is.
      if (t[i]->id() == arrow::Type::NA) continue;
      it = item_field(*t[i])->type();
    } else {
      it = t[i];
    }
    auto ct = common_type(item, it);
    if (!ct) {
      return rel_fail(EngineError::plan(fn + " cannot combine " + value_kind_name(*item) + " and " +
                                        value_kind_name(*it)));
    }
    item = ct;
  }
  // The item is always declared nullable, since elements may come from sources that hold nulls.
  return arrow::list(arrow::field("item", item, true));
}

}  // namespace

std::vector<std::shared_ptr<const ScalarFunction>> builtin_list_functions() {
  std::vector<std::shared_ptr<const ScalarFunction>> out;
  auto add = [&](std::string name, Signature sig, TypeFn type, InvokeFn body) {
    // Computed before `name` is moved into the function object. In make_array a null first
    // argument is an element, and in array_concat it is skipped, so neither may return null just
    // because that argument is Null-typed.
    const bool null_is_null = name != "make_array" && name != "array_concat";
    out.push_back(std::make_shared<ListFunction>(std::move(name), sig, std::move(type), std::move(body),
                                                 null_is_null));
  };
  add("array_length", Signature::exact(1),
      [](const DataTypes& t) -> RelResult<std::shared_ptr<arrow::DataType>> {
        KW_TRY(require_list("array_length", *t[0]));
        return arrow::uint64();
      },
      array_length);
  add("array_element", Signature::exact(2),
      [](const DataTypes& t) { return item_type("array_element", t); }, array_element);
  add("array_slice", Signature::exact(3),
      [](const DataTypes& t) { return first_list_type("array_slice", t); }, array_slice);
  add("array_pop_front", Signature::exact(1),
      [](const DataTypes& t) { return first_list_type("array_pop_front", t); }, array_pop_front);
  add("array_reverse", Signature::exact(1),
      [](const DataTypes& t) { return first_list_type("array_reverse", t); }, array_reverse);
  // Takes all arguments as lists, in contrast to array_append below, where the second argument is
  // an element even if it is itself a list.
  add("array_concat", Signature::any(1),
      [](const DataTypes& t) { return common_item_list("array_concat", t, true); }, array_concat);
  add("array_append", Signature::exact(2),
      [](const DataTypes& t) { return common_item_list("array_append", t, false); }, array_append);
  add("make_array", Signature::any(0),
      [](const DataTypes& t) -> RelResult<std::shared_ptr<arrow::DataType>> {
        std::shared_ptr<arrow::DataType> item = arrow::null();
        for (const auto& x : t) {
          auto ct = common_type(item, x);
          // Tried only after common_type finds nothing, so that nested values differing just in
          // nullability can share one list.
          if (!ct) ct = nullable_union(item, x);
          if (!ct) {
            return rel_fail(EngineError::plan("make_array cannot combine " + value_kind_name(*item) +
                                              " and " + value_kind_name(*x)));
          }
          item = ct;
        }
        if (item->id() == arrow::Type::NA && !t.empty()) item = arrow::null();
        return arrow::list(arrow::field("item", item, true));
      },
      make_array);
  add("array_has", Signature::exact(2),
      [](const DataTypes& t) -> RelResult<std::shared_ptr<arrow::DataType>> {
        KW_TRY(require_list("array_has", *t[0]));
        return arrow::boolean();
      },
      array_has);
  return out;
}

}  // namespace kw::relational
