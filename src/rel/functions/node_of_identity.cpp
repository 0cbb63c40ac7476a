/*
 * Reads the ends of relationships in two separate steps. The function from
 * relationship_end_identity_function goes row by row through relationship values and gives the
 * UUID of the chosen end; NodeOfIdentity takes a column of such 16-byte UUIDs and builds node
 * structs, working on the whole column at once. The node's fields and columns come from the base
 * class, which uses the hydration settings when there are some. In both steps a null row stays
 * null, and input of another kind is an error.
 */
#include "rel/functions/node_of_identity.h"

#include <arrow/api.h>

#include "rel/functions/cypher_function.h"
#include "rel/functions/node_reading_function.h"
#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"
#include "rel/values/scalar_values.h"
#include "rel/values/value_kind.h"
#include "relational/functions/function_util.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;
using relational::Signature;

// Used when there are no hydration settings. Being static, the vector outlives the call, as the
// returned reference requires.
const arrow::FieldVector& identity_only_fields() {
  static const arrow::FieldVector kFields{
      arrow::field("node_uuid", arrow::fixed_size_binary(16), false)};
  return kFields;
}

class NodeOfIdentity final : public NodeReadingFunction {
 public:
  NodeOfIdentity(std::optional<PathNodeHydration> hydrate, PathNodeHydrator hydrator)
      : NodeReadingFunction("cypher_node_of_identity", "NodeOfIdentity", 1, std::move(hydrate),
                            std::move(hydrator)) {}

  RelResult<std::shared_ptr<arrow::DataType>> return_type(
      const relational::DataTypes&) const override {
    return arrow::struct_(node_fields(identity_only_fields()));
  }

  RelResult<arrow::Datum> invoke(const relational::ScalarFunctionArgs& args) const override {
    if (args.args.size() != 1) {
      return rel_fail(EngineError::internal("a relationship's end is read from one identity"));
    }
    KW_ASSIGN_OR_RETURN(auto column, relational::to_array(args.args[0], args.num_rows));
    KW_ASSIGN_OR_RETURN(auto type, return_type({}));
    // An untyped null column has no UUID bytes to read, so the answer is built directly as null
    // structs of the declared type.
    if (column->type_id() == arrow::Type::NA) {
      auto nulls = arrow::MakeArrayOfNull(type, args.num_rows);
      if (!nulls.ok()) return rel_fail(EngineError::execution(nulls.status().message()));
      return arrow::Datum(*nulls);
    }
    if (column->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
        static_cast<const arrow::FixedSizeBinaryType&>(*column->type()).byte_width() != 16) {
      return rel_fail(EngineError::internal("a relationship's end is read from a node UUID"));
    }
    // The node's own field holds every row's bytes; whether a row is a node at all is the
    // struct's validity, taken from the relationship's.
    const auto& data = column->data();
    // Shares the value buffer without copying it, and passes no validity bitmap and a null count
    // of 0, since node_uuid is declared non-nullable. The offset goes along so that a sliced
    // column still starts at its own first row.
    auto uuids = std::make_shared<arrow::FixedSizeBinaryArray>(
        column->type(), column->length(), data->buffers[1], nullptr, 0, data->offset);
    KW_ASSIGN_OR_RETURN(auto columns, columns_of(uuids));
    std::shared_ptr<arrow::Buffer> validity;
    // The struct made below starts at offset 0, so the bitmap is copied with the column's offset
    // taken out: for a slice at offset 3, bit 3 becomes bit 0. Without nulls `validity` stays
    // unset, which Arrow reads as every row valid, and buffers[0], which may then be absent, is
    // not touched.
    if (column->null_count() > 0) {
      auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(),
                                                data->buffers[0]->data(), data->offset,
                                                column->length());
      if (!copied.ok()) return rel_fail(EngineError::execution(copied.status().message()));
      validity = *copied;
    }
    auto nodes = arrow::StructArray::Make(columns, node_fields(identity_only_fields()), validity);
    if (!nodes.ok()) return rel_fail(EngineError::execution(nodes.status().message()));
    return arrow::Datum(std::static_pointer_cast<arrow::Array>(*nodes));
  }
};

CypherBody end_identity_body(bool start) {
  return [start](const std::vector<ArrayPtr>& a, int64_t n) -> RelResult<ArrayPtr> {
    const std::string function = start ? "startNode" : "endNode";
    KW_TRY(expect_args(function, a, 1));
    const std::string end = start ? "src_uuid" : "dst_uuid";
    arrow::FixedSizeBinaryBuilder out(arrow::fixed_size_binary(16));
    for (int64_t i = 0; i < n; ++i) {
      KW_ASSIGN_OR_RETURN(auto v, read_scalar(*a[0], i));
      // Decoding comes before the null test, so that a heterogeneous value holding null counts as
      // null and one holding a relationship is seen as its struct.
      if (auto d = decode_het_scalar(*v)) v = *d;
      if (scalar_is_null(*v)) {
        REL_ARROW_TRY(out.AppendNull());
        continue;
      }
      // -1 stands both for a value that is no relationship and for one without the wanted field;
      // both end in the error below.
      const int f = is_relationship_value_type(*v->type) ? struct_field_index(*v->type, end) : -1;
      const auto& fields = static_cast<const arrow::StructScalar&>(*v).value;
      const auto* id = f < 0 ? nullptr : fields[static_cast<size_t>(f)].get();
      if (id == nullptr || id->type->id() != arrow::Type::FIXED_SIZE_BINARY) {
        return rel_fail(EngineError::execution("invalid argument type: " + function +
                                               "() cannot be called with (" +
                                               value_kind_text(*v->type) + ")"));
      }
      // A relationship whose end UUID is null gives null, not an error.
      if (id->is_valid) {
        const auto& bytes = *static_cast<const arrow::FixedSizeBinaryScalar&>(*id).value;
        REL_ARROW_TRY(out.Append(bytes.data()));
      } else {
        REL_ARROW_TRY(out.AppendNull());
      }
    }
    std::shared_ptr<arrow::Array> done;
    REL_ARROW_TRY(out.Finish(&done));
    return done;
  };
}

}  // namespace

std::shared_ptr<const relational::ScalarFunction> relationship_end_identity_function(bool start) {
  return std::make_shared<CypherFunction>(
      start ? "cypher_relationship_start" : "cypher_relationship_end", Signature::exact(1),
      fixed_type(arrow::fixed_size_binary(16)), end_identity_body(start));
}

std::shared_ptr<const relational::ScalarFunction> node_of_identity_function(
    std::optional<PathNodeHydration> settings, PathNodeHydrator hydrator) {
  return std::make_shared<NodeOfIdentity>(std::move(settings), std::move(hydrator));
}

}  // namespace kw::rel
