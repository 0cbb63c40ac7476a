// cypher_labels, cypher_relationship_type, cypher_relationship_disjoint, cypher_path_nodes and
// cypher_row_marker.

#include "rel/functions/graph_functions.h"

#include <arrow/api.h>

#include <cstring>

#include "contract/type_name.h"
#include "rel/functions/cypher_function.h"
#include "rel/functions/function_families.h"
#include "rel/functions/function_types.h"
#include "rel/functions/row_kernels.h"
#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"
#include "rel/values/map_values.h"
#include "rel/values/scalar_values.h"
#include "rel/values/value_kind.h"
#include "rel/functions/debug_text.h"
#include "rel/functions/node_reading_function.h"
#include "relational/functions/function_util.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;
using relational::Signature;

// A value given to labels() or type() that is no node or relationship, named as the query
// knows it.
EngineError metadata_refusal(const std::string& shown, const arrow::DataType& type) {
  return EngineError::execution("invalid argument type: " + shown + "() cannot be called with (" +
                                value_kind_text(type) + ")");
}

// Makes the body that reads one field out of a graph element. The marker is only looked up to
// establish what the struct is, node_uuid for labels() and edge_uuid for type(); its value is
// never read. `field` is what gets copied to the output. `name` appears in the internal
// argument-count error and `shown` in the message about a wrong value.
CypherBody metadata_body(std::string name, std::string shown, std::string marker,
                         std::string field, TypePtr type) {
  // Captures by value, because the closure is stored in the function object and runs after this
  // factory has returned.
  return [=](const std::vector<ArrayPtr>& a, int64_t n) -> RelResult<ArrayPtr> {
    KW_TRY(expect_args(name, a, 1));
    std::unique_ptr<arrow::ArrayBuilder> b;
    // The element type is known only at run time, hence the generic builder. It is created for
    // each call, so calls share no state.
    REL_ARROW_TRY(arrow::MakeBuilder(arrow::default_memory_pool(), type, &b));
    for (int64_t i = 0; i < n; ++i) {
      KW_ASSIGN_OR_RETURN(auto v, read_scalar(*a[0], i));
      // Unwrapping comes before the tests below, so that they judge the value inside a
      // heterogeneous one, including a null inside. If the decoder yields nothing, the scalar is
      // used as read.
      if (auto d = decode_het_scalar(*v)) v = *d;
      if (scalar_is_null(*v)) {
        REL_ARROW_TRY(b->AppendNull());
        continue;
      }
      // A user's map is no graph element, whatever its keys.
      if (v->type->id() != arrow::Type::STRUCT || is_user_map_type(*v->type)) {
        return rel_fail(metadata_refusal(shown, *v->type));
      }
      const int m = struct_field_index(*v->type, marker);
      const int f = struct_field_index(*v->type, field);
      // A struct without the marker is refused even if it has the wanted field: labels() does not
      // accept just any struct with a "labels" entry.
      if (m < 0 || f < 0) return rel_fail(metadata_refusal(shown, *v->type));
      const auto& x = static_cast<const arrow::StructScalar&>(*v).value[static_cast<size_t>(f)];
      // A genuine element whose field is null gives a null row, not an error.
      if (scalar_is_null(*x)) {
        REL_ARROW_TRY(b->AppendNull());
      } else {
        REL_ARROW_TRY(b->AppendScalar(*x));
      }
    }
    std::shared_ptr<arrow::Array> out;
    REL_ARROW_TRY(b->Finish(&out));
    return out;
  };
}

RelResult<ArrayPtr> disjoint_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_relationship_disjoint", a, 2));
  arrow::BooleanBuilder b;
  // relationship_disjoint_row appends without a capacity check, so room for all n rows has to be
  // reserved before it runs.
  REL_ARROW_TRY(b.Reserve(n));
  KW_TRY(relationship_disjoint_row(a, {0, n}, b));
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

// Gives true for each row and never looks at the argument; only the row count matters.
RelResult<ArrayPtr> row_marker_body(const std::vector<ArrayPtr>&, int64_t n) {
  arrow::BooleanBuilder b;
  REL_ARROW_TRY(b.Reserve(n));
  for (int64_t i = 0; i < n; ++i) b.UnsafeAppend(true);
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

const arrow::FieldVector& plain_node_fields() {
  static const arrow::FieldVector kFields{arrow::field("node_uuid", arrow::fixed_size_binary(16), false)};
  return kFields;
}

EngineError uuid_type_error(const std::string& what, const arrow::DataType& type) {
  return EngineError::execution("a path's nodes: expected FixedSizeBinary(16) " + what + ", got " + type_name(type));
}

bool is_uuid_array(const arrow::Array& a) {
  // The type id is tested first, since the cast to read byte_width() is valid only for this type.
  return a.type_id() == arrow::Type::FIXED_SIZE_BINARY &&
         static_cast<const arrow::FixedSizeBinaryType&>(*a.type()).byte_width() == 16;
}

}  // namespace

relational::RelResult<arrow::ArrayVector> node_columns(
    const std::optional<PathNodeHydration>& settings, const PathNodeHydrator& hydrator,
    const std::shared_ptr<arrow::Array>& node_uuids) {
  // The uuid column comes first and the hydrator's columns follow in their own order. That order
  // matters because a struct array pairs columns with fields by position. Without settings or
  // without a hydrator, the uuids are the only column.
  arrow::ArrayVector columns{node_uuids};
  if (settings && hydrator) {
    KW_ASSIGN_OR_RETURN(auto more, hydrator(*settings, node_uuids));
    columns.insert(columns.end(), more.begin(), more.end());
  }
  return columns;
}

bool same_hydration(const PathNodeHydration& x, const PathNodeHydration& y) {
  // Paths are compared after lexical normalisation, so "a/./b" equals "a/b"; the file system is
  // not consulted. Comparing the field counts here is what lets the loop below index both vectors
  // with one counter.
  if (x.dir.lexically_normal() != y.dir.lexically_normal() ||
      x.labels_by_type != y.labels_by_type || x.prop_stems != y.prop_stems ||
      x.fields.size() != y.fields.size()) {
    return false;
  }
  for (size_t i = 0; i < x.fields.size(); ++i) {
    // Compares the fields themselves and not the pointers, so separately built but equal settings
    // match.
    if (!x.fields[i]->Equals(*y.fields[i])) return false;
  }
  return true;
}

namespace {

// Walks each row's relationships from its start node and returns the nodes in visiting order. The
// uuids of all rows go into one flat column, which is completed with further columns once per
// batch; offsets and a validity bitmap then cut it into one list per row. A row with k
// relationships yields k + 1 nodes, so an empty list yields just the start node.
class CypherPathNodes final : public NodeReadingFunction {
 public:
  CypherPathNodes(std::optional<PathNodeHydration> hydrate, PathNodeHydrator hydrator)
      : NodeReadingFunction("cypher_path_nodes", "CypherPathNodes", 2, std::move(hydrate),
                            std::move(hydrator)) {}

  RelResult<TypePtr> return_type(const relational::DataTypes&) const override {
    // The result type follows from the hydration settings through the node fields, not from the
    // argument types.
    return arrow::list(arrow::field("item", arrow::struct_(path_node_fields()), true));
  }

  RelResult<arrow::Datum> invoke(const relational::ScalarFunctionArgs& args) const override {
    if (args.args.size() != 2) return rel_fail(EngineError::internal("cypher_path_nodes expects 2 arguments"));
    KW_ASSIGN_OR_RETURN(auto start, relational::to_array(args.args[0], args.num_rows));
    KW_ASSIGN_OR_RETURN(auto rels, relational::to_array(args.args[1], args.num_rows));
    if (!is_uuid_array(*start)) return rel_fail(uuid_type_error("start-node uuid", *start->type()));
    if (rels->type_id() != arrow::Type::LIST) {
      return rel_fail(EngineError::execution("a path's nodes: relationships are not a list, got " +
                                             type_name(*rels->type())));
    }
    const auto& starts = static_cast<const arrow::FixedSizeBinaryArray&>(*start);
    const auto& lists = static_cast<const arrow::ListArray&>(*rels);
    std::shared_ptr<arrow::FixedSizeBinaryArray> src;
    std::shared_ptr<arrow::FixedSizeBinaryArray> dst;
    // The list's child array is checked once for the batch, before the cast, so a wrong item type
    // is an error even when the lists are empty.
    if (lists.values()->type_id() != arrow::Type::STRUCT) {
      return rel_fail(EngineError::execution("a path's nodes: relationship-list items must be structs"));
    }
    // values() is the child array without regard to slicing of the list array, and value_offset()
    // gives positions in that same array. The index j below can therefore address both uuid
    // columns directly.
    const auto& items = static_cast<const arrow::StructArray&>(*lists.values());
    const auto s = items.GetFieldByName("src_uuid");
    if (!s) return rel_fail(EngineError::execution("a path's nodes: relationship struct has no src_uuid"));
    const auto d = items.GetFieldByName("dst_uuid");
    if (!d) return rel_fail(EngineError::execution("a path's nodes: relationship struct has no dst_uuid"));
    if (!is_uuid_array(*s)) return rel_fail(uuid_type_error("src_uuid", *s->type()));
    if (!is_uuid_array(*d)) return rel_fail(uuid_type_error("dst_uuid", *d->type()));
    const auto& sa = static_cast<const arrow::FixedSizeBinaryArray&>(*s);
    const auto& da = static_cast<const arrow::FixedSizeBinaryArray&>(*d);
    arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
    // Starts with 0 and gains one entry per row, null rows included, which gives the num_rows + 1
    // offsets a list array needs.
    std::vector<int32_t> offsets{0};
    arrow::TypedBufferBuilder<bool> valid;
    int64_t total = 0;
    for (int64_t i = 0; i < args.num_rows; ++i) {
      // A null list or null start node makes the row null. Its offset repeats the previous one, so
      // it takes up no nodes.
      if (lists.IsNull(i) || starts.IsNull(i)) {
        REL_ARROW_TRY(valid.Append(false));
        offsets.push_back(static_cast<int32_t>(total));
        continue;
      }
      REL_ARROW_TRY(valid.Append(true));
      // A view into the input's buffer, later moved along to views into the uuid columns. The
      // arrays stay alive for the whole call, so no copy is needed to remember the current node.
      std::string_view current = starts.GetView(i);
      REL_ARROW_TRY(uuids.Append(current));
      ++total;
      for (int32_t j = lists.value_offset(i); j < lists.value_offset(i + 1); ++j) {
        const std::string_view from = sa.GetView(j);
        const std::string_view to = da.GetView(j);
        std::string_view next;
        // A relationship may be walked in either direction, so the next node is whichever end is
        // not the current one. From A, the relationships A→B and C→B give A, B, C: the first
        // matches at its source, the second at its destination. A self-loop matches at its source
        // and repeats the node.
        if (from == current) {
          next = to;
        } else if (to == current) {
          next = from;
        } else {
          // The number in the message counts from 0 within this row's own list.
          return rel_fail(EngineError::execution("a path's nodes: relationship " + std::to_string(j - lists.value_offset(i)) +
                                                 " does not meet the node before it"));
        }
        REL_ARROW_TRY(uuids.Append(next));
        current = next;
        ++total;
      }
      // The count is 64-bit, so it can pass the limit without wrapping and be caught here, before
      // it is narrowed to a 32-bit offset. Null rows reuse a total that has already passed this
      // test.
      if (total > std::numeric_limits<int32_t>::max()) {
        return rel_fail(EngineError::execution("a path's nodes: too many path nodes in one batch"));
      }
      offsets.push_back(static_cast<int32_t>(total));
    }
    std::shared_ptr<arrow::Array> node_uuids;
    REL_ARROW_TRY(uuids.Finish(&node_uuids));
    KW_ASSIGN_OR_RETURN(auto columns, columns_of(node_uuids));
    // Make fails if the columns and fields differ in number or the columns differ in length, so a
    // hydrator whose columns do not fit is reported here as an execution error.
    auto nodes = arrow::StructArray::Make(columns, path_node_fields());
    if (!nodes.ok()) return rel_fail(EngineError::execution(nodes.status().message()));
    std::shared_ptr<arrow::Buffer> bitmap;
    REL_ARROW_TRY(valid.Finish(&bitmap));
    // return_type ignores its parameter, so an empty list will do. Using it here keeps the array's
    // type identical to the declared one.
    KW_ASSIGN_OR_RETURN(auto type, return_type({}));
    auto out = std::make_shared<arrow::ListArray>(type, args.num_rows, arrow::Buffer::FromVector(offsets), *nodes,
                                                  bitmap);
    return arrow::Datum(std::static_pointer_cast<arrow::Array>(out));
  }

 private:
  const arrow::FieldVector& path_node_fields() const { return node_fields(plain_node_fields()); }
};

}  // namespace

// Appends one non-null boolean per row of the half-open range: true when the two arguments share
// no relationship id. Ids {r1, r2} against {r2, r3} give false; a side that yields no ids gives
// true. The caller must have reserved room in `out` for the whole range.
relational::RelStatus relationship_disjoint_row(const RowArgs& args, RowRange rows,
                                                arrow::BooleanBuilder& out) {
  for (int64_t i = rows.begin; i < rows.end; ++i) {
    KW_ASSIGN_OR_RETURN(auto x, read_scalar(*args[0], i));
    KW_ASSIGN_OR_RETURN(auto y, read_scalar(*args[1], i));
    std::vector<std::string> xs;
    std::vector<std::string> ys;
    collect_relationship_ids(x, xs);
    collect_relationship_ids(y, ys);
    bool disjoint = true;
    // The break below leaves only the inner loop; testing `disjoint` here ends the outer one after
    // the first shared id.
    for (size_t p = 0; p < xs.size() && disjoint; ++p) {
      for (size_t q = 0; q < ys.size(); ++q) {
        if (xs[p] == ys[q]) {
          disjoint = false;
          break;
        }
      }
    }
    out.UnsafeAppend(disjoint);
  }
  return {};
}

// Makes a function with the same name as the library's cypher_path_nodes, but with hydration
// settings that give its nodes further columns.
std::shared_ptr<const relational::ScalarFunction> path_nodes_function(PathNodeHydration settings,
                                                                      PathNodeHydrator hydrator) {
  return std::make_shared<CypherPathNodes>(std::move(settings), std::move(hydrator));
}

ScalarFunctions graph_functions() {
  // Used both as the declared result type of cypher_labels and as its builder's type, so the two
  // cannot drift apart.
  const auto labels = arrow::list(arrow::field("item", arrow::utf8(), true));
  // The cypher_path_nodes listed here has neither settings nor hydrator; path_nodes_function()
  // supplies the variant that has both.
  return {
      std::make_shared<CypherGraphMetadata>(GraphMetadataKind::kLabels, "cypher_labels", Signature::exact(1), fixed_type(labels),
                                       metadata_body("cypher_labels", "labels", "node_uuid", "labels", labels)),
      std::make_shared<CypherGraphMetadata>(GraphMetadataKind::kRelationshipType,
                                            "cypher_relationship_type", Signature::exact(1), fixed_type(arrow::utf8()),
                                       metadata_body("cypher_relationship_type", "type", "edge_uuid", "rel_type", arrow::utf8())),
      std::make_shared<CypherFunction>("cypher_relationship_disjoint", Signature::exact(2),
                                       fixed_type(arrow::boolean()), disjoint_body),
      std::make_shared<CypherFunction>("cypher_row_marker", Signature::exact(1), fixed_type(arrow::boolean()),
                                       row_marker_body),
      std::make_shared<CypherPathNodes>(std::nullopt, nullptr),
  };
}

}  // namespace kw::rel
