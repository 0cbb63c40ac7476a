/*
 * Turns the operand of UNWIND, of a looping construct or of a list function into a plain Arrow
 * list column. Typing and execution share loop_shape: loop_list_type declares the item type with
 * it, and invoke converts each row's items to it before joining them. row_items finds the list in
 * a row, descending through tagged mixed values. Null rows stay null, and a row holding anything
 * else fails the call. The factories at the end differ in the construct's name and in how that
 * failure is worded.
 */
#include "rel/functions/loop_list_function.h"

#include <arrow/api.h>

#include <algorithm>
#include <limits>

#include "rel/functions/debug_text.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/mixed_values.h"
#include "rel/values/scalar_values.h"
#include "rel/values/value_kind.h"
#include "relational/functions/function_util.h"
#include "relational/plan_schema.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;
using relational::Signature;
using TypePtr = std::shared_ptr<arrow::DataType>;
using ArrayPtr = std::shared_ptr<arrow::Array>;

// An untyped null adds nothing, since a null fits whatever type the items get. A column whose
// lists hold only such nulls leaves the collection empty.
void add_item_type(std::vector<TypePtr>& types, const TypePtr& t) {
  if (t->id() == arrow::Type::NA) return;
  for (const auto& x : types) {
    if (x->Equals(*t)) return;
  }
  types.push_back(t);
}

// The item types of every list a value of `type` can hold, through the variants of a value of
// mixed kinds; a map's entries are no list.
void gather_item_types(const TypePtr& type, std::vector<TypePtr>& out) {
  if (is_list_like_type(*type)) {
    // Stops at the outer list: for a list of lists of integers the item type is the inner list,
    // not the integer.
    add_item_type(out, static_cast<const arrow::BaseListType&>(*type).value_type());
    return;
  }
  if (!is_het_value_type(type.get())) return;
  for (const auto& f : type->fields()) {
    // Other fields, such as the tag and the scalars, are passed over. A value whose variants are a
    // list of int64, a utf8 and a list of utf8 gives int64 and utf8, both taken from the lists.
    if (f->name() == "__het_list" || f->name().starts_with("__het_value_")) {
      gather_item_types(f->type(), out);
    }
  }
}

// The shape the items of every list a value of `type` can hold are brought to.
MixedShape loop_shape(const TypePtr& type) {
  std::vector<TypePtr> items;
  gather_item_types(type, items);
  return mixed_shape(items);
}

// A row's list items; neither items nor a kind for a null row, the value's kind for a row that
// holds no list.
struct RowItems {
  ArrayPtr items;
  std::string non_list;
  // The type of the value a non-list row holds, where it has one of its own.
  TypePtr non_list_type;
};

// Recursive: a tagged value hands over to the child its tag names, at the same row, until a null,
// a list or a plain value is reached. A null at any level gives the empty RowItems.
RelResult<RowItems> row_items(const arrow::Array& c, int64_t r) {
  if (c.type_id() == arrow::Type::NA || c.IsNull(r)) return RowItems{};
  switch (c.type_id()) {
    case arrow::Type::LIST:
      // The slice shares the column's buffers, so no items are copied here.
      return RowItems{static_cast<const arrow::ListArray&>(c).value_slice(r), {}, nullptr};
    case arrow::Type::LARGE_LIST:
      return RowItems{static_cast<const arrow::LargeListArray&>(c).value_slice(r), {}, nullptr};
    case arrow::Type::FIXED_SIZE_LIST:
      return RowItems{static_cast<const arrow::FixedSizeListArray&>(c).value_slice(r), {}, nullptr};
    default:
      break;
  }
  if (!is_het_value_type(c.type().get())) {
    return RowItems{nullptr, value_kind_text(*c.type()), c.type()};
  }
  const auto& s = static_cast<const arrow::StructArray&>(c);
  const auto tags = s.GetFieldByName("__het_tag");
  // Has to come before the static_cast below, which would not notice a column of another type.
  if (!tags || tags->type_id() != arrow::Type::INT8) {
    return rel_fail(EngineError::plan("tagged value is missing __het_tag"));
  }
  const int8_t tag = static_cast<const arrow::Int8Array&>(*tags).Value(r);
  // The tag selects a variant field before the fixed ones, as when a value is decoded.
  if (const auto variant = s.GetFieldByName("__het_value_" + std::to_string(tag))) {
    return row_items(*variant, r);
  }
  const char* field = nullptr;
  switch (tag) {
    case kHetTagInt:
      field = "__het_int";
      break;
    case kHetTagFloat:
      field = "__het_float";
      break;
    case kHetTagStr:
      field = "__het_str";
      break;
    case kHetTagBool:
      field = "__het_bool";
      break;
    case kHetTagList:
      field = "__het_list";
      break;
    case kHetTagMap:
      // No type is given for a map, so the UNWIND error falls back to this text.
      return RowItems{nullptr, "Map", nullptr};
    default:
      return rel_fail(EngineError::execution("unsupported heterogeneous value tag " +
                                             std::to_string(tag)));
  }
  const auto child = s.GetFieldByName(field);
  if (!child) {
    return rel_fail(EngineError::plan(std::string("tagged value is missing ") + field));
  }
  // A string-tagged row thus comes back with the kind and type of its __het_str child, and a
  // list-tagged one with its items.
  return row_items(*child, r);
}

class CypherLoopList final : public relational::ScalarFunction, public DebugTextSource {
 public:
  CypherLoopList(std::string construct, bool unwind, bool operand = false)
      : construct_(std::move(construct)), unwind_(unwind), operand_(operand) {}

  std::string name() const override { return "cypher_loop_list"; }
  std::string debug_text() const override {
    // unwind is left out of this text; list_operand_function, which sets operand, passes it as
    // false.
    if (operand_) {
      return record_debug_text("CypherLoopList", {{"construct", quoted_debug_text(construct_)},
                                                  {"operand", "true"},
                                                  {"signature", signature_debug_text(sig_)}});
    }
    return record_debug_text("CypherLoopList", {{"construct", quoted_debug_text(construct_)},
                                                {"unwind", unwind_ ? "true" : "false"},
                                                {"signature", signature_debug_text(sig_)}});
  }
  const Signature& signature() const override { return sig_; }

  RelResult<TypePtr> return_type(const relational::DataTypes& types) const override {
    if (types.size() != 1) {
      return rel_fail(EngineError::plan("cypher_loop_list takes one argument"));
    }
    return loop_list_type(types[0]);
  }

  RelResult<arrow::Datum> invoke(const relational::ScalarFunctionArgs& a) const override {
    if (a.args.size() != 1) {
      return rel_fail(EngineError::plan("cypher_loop_list takes one argument"));
    }
    KW_ASSIGN_OR_RETURN(auto c, relational::to_array(a.args[0], a.num_rows));
    // loop_list_type returns a LIST type unchanged, so such a column can go through as it is.
    if (c->type_id() == arrow::Type::LIST) return arrow::Datum(c);
    const MixedShape shape = loop_shape(c->type());
    std::vector<int32_t> offsets{0};
    offsets.reserve(static_cast<size_t>(a.num_rows) + 1);
    arrow::TypedBufferBuilder<bool> valid;
    arrow::ArrayVector parts;
    int64_t total = 0;
    for (int64_t r = 0; r < a.num_rows; ++r) {
      KW_ASSIGN_OR_RETURN(RowItems row, row_items(*c, r));
      // One row with a non-list value fails the whole call, whereas a null row carries on with
      // items unset.
      if (!row.non_list.empty()) return rel_fail(non_list_error(row));
      REL_ARROW_TRY(valid.Append(row.items != nullptr));
      if (row.items) {
        // Rows can hold lists of different item types, so each is brought to the shared shape
        // before all are joined as shape.type.
        KW_ASSIGN_OR_RETURN(auto items, to_mixed_type(shape, row.items));
        total += items->length();
        // Tested in 64 bits before the cast below, since list offsets are int32.
        if (total > std::numeric_limits<int32_t>::max()) {
          return rel_fail(EngineError::execution(construct_ + ": list too long"));
        }
        parts.push_back(std::move(items));
      }
      // Rows [1, 2], null and [3] give the offsets 0, 2, 2, 3, with only two entries in parts.
      offsets.push_back(static_cast<int32_t>(total));
    }
    // The type is passed along because parts is empty when every row is null, and could not supply
    // it.
    KW_ASSIGN_OR_RETURN(auto values, relational::concat_arrays(parts, shape.type));
    std::shared_ptr<arrow::Buffer> bitmap;
    REL_ARROW_TRY(valid.Finish(&bitmap));
    auto out = std::make_shared<arrow::ListArray>(
        arrow::list(arrow::field("item", shape.type, true)), a.num_rows,
        arrow::Buffer::FromVector(offsets), values, bitmap);
    return arrow::Datum(std::static_pointer_cast<arrow::Array>(out));
  }

  // All instances share one name, so the three settings are what tells them apart.
  bool equals(const relational::ScalarFunction& other) const override {
    const auto* o = dynamic_cast<const CypherLoopList*>(&other);
    return o != nullptr && o->construct_ == construct_ && o->unwind_ == unwind_ &&
           o->operand_ == operand_;
  }
  // Built from the same settings that equals compares, so equal functions hash alike.
  size_t hash_value() const override {
    return std::hash<std::string>()("cypher_loop_list:" + construct_ + (unwind_ ? ":u" : "") +
                                    (operand_ ? ":o" : ""));
  }

 private:
  // UNWIND words it as it does for an operand typed as no list, naming the value's type.
  EngineError non_list_error(const RowItems& row) const {
    // Tested ahead of operand_, so unwind_ decides the wording if both are set.
    if (unwind_) {
      return EngineError::execution(
          "UNWIND expression must evaluate to a list, got " +
          (row.non_list_type ? relational::type_display(*row.non_list_type) : row.non_list));
    }
    // A list function's operand: refused as the list operation under it refuses a value of
    // that kind written out.
    if (operand_) return EngineError::execution(construct_ + " requires a list, got " + row.non_list);
    return EngineError::execution("invalid argument type: " + construct_ +
                                  " requires a list or null, got " + row.non_list);
  }

  std::string construct_;
  bool unwind_ = false;
  bool operand_ = false;
  Signature sig_ = Signature::exact(1);
};

}  // namespace

// Has to agree with invoke: a LIST keeps its type, and everything else, large and fixed-size lists
// included, becomes a LIST of the loop shape.
RelResult<TypePtr> loop_list_type(const TypePtr& type) {
  if (type->id() == arrow::Type::LIST) return type;
  return arrow::list(arrow::field("item", loop_shape(type).type, true));
}

std::shared_ptr<const relational::ScalarFunction> loop_list_function(std::string construct) {
  return std::make_shared<CypherLoopList>(std::move(construct), false);
}

// Takes the operation's name, which opens the error text for a value that is no list.
std::shared_ptr<const relational::ScalarFunction> list_operand_function(std::string operation) {
  return std::make_shared<CypherLoopList>(std::move(operation), false, true);
}

std::shared_ptr<const relational::ScalarFunction> unwind_list_function() {
  return std::make_shared<CypherLoopList>("UNWIND", true);
}

}  // namespace kw::rel
