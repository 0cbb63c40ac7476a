#include "rel/functions/node_of_identity.h"

#include <arrow/api.h>

#include "rel/functions/debug_text.h"
#include "relational/functions/function_util.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;
using relational::Signature;

const arrow::FieldVector& identity_only_fields() {
  static const arrow::FieldVector kFields{
      arrow::field("node_uuid", arrow::fixed_size_binary(16), false)};
  return kFields;
}

bool same_hydration(const PathNodeHydration& x, const PathNodeHydration& y) {
  if (x.dir.lexically_normal() != y.dir.lexically_normal() ||
      x.labels_by_type != y.labels_by_type || x.prop_stems != y.prop_stems ||
      x.fields.size() != y.fields.size()) {
    return false;
  }
  for (size_t i = 0; i < x.fields.size(); ++i) {
    if (!x.fields[i]->Equals(*y.fields[i])) return false;
  }
  return true;
}

class NodeOfIdentity final : public relational::ScalarFunction, public DebugTextSource {
 public:
  NodeOfIdentity(std::optional<PathNodeHydration> hydrate, PathNodeHydrator hydrator)
      : hydrate_(std::move(hydrate)), hydrator_(std::move(hydrator)) {}

  std::string name() const override { return "cypher_node_of_identity"; }
  std::string debug_text() const override {
    const std::string hydrate =
        hydrate_ ? some_debug_text(hydration_debug_text(*hydrate_)) : std::string("None");
    return record_debug_text("NodeOfIdentity",
                             {{"signature", signature_debug_text(sig_)}, {"hydrate", hydrate}});
  }
  const Signature& signature() const override { return sig_; }
  RelResult<std::shared_ptr<arrow::DataType>> return_type(
      const relational::DataTypes&) const override {
    return arrow::struct_(fields());
  }

  RelResult<arrow::Datum> invoke(const relational::ScalarFunctionArgs& args) const override {
    if (args.args.size() != 1) {
      return rel_fail(EngineError::internal("a relationship's end is read from one identity"));
    }
    KW_ASSIGN_OR_RETURN(auto column, relational::to_array(args.args[0], args.num_rows));
    KW_ASSIGN_OR_RETURN(auto type, return_type({}));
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
    auto uuids = std::make_shared<arrow::FixedSizeBinaryArray>(
        column->type(), column->length(), data->buffers[1], nullptr, 0, data->offset);
    arrow::ArrayVector columns{uuids};
    if (hydrate_ && hydrator_) {
      KW_ASSIGN_OR_RETURN(auto more, hydrator_(*hydrate_, uuids));
      columns.insert(columns.end(), more.begin(), more.end());
    }
    std::shared_ptr<arrow::Buffer> validity;
    if (column->null_count() > 0) {
      auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(),
                                                data->buffers[0]->data(), data->offset,
                                                column->length());
      if (!copied.ok()) return rel_fail(EngineError::execution(copied.status().message()));
      validity = *copied;
    }
    auto nodes = arrow::StructArray::Make(columns, fields(), validity);
    if (!nodes.ok()) return rel_fail(EngineError::execution(nodes.status().message()));
    return arrow::Datum(std::static_pointer_cast<arrow::Array>(*nodes));
  }

  bool equals(const relational::ScalarFunction& other) const override {
    const auto* o = dynamic_cast<const NodeOfIdentity*>(&other);
    if (o == nullptr || o->hydrate_.has_value() != hydrate_.has_value()) return false;
    return !hydrate_ || same_hydration(*hydrate_, *o->hydrate_);
  }
  size_t hash_value() const override {
    return std::hash<std::string>()(name()) + (hydrate_ ? hydrate_->fields.size() + 1 : 0);
  }

 private:
  const arrow::FieldVector& fields() const {
    return hydrate_ ? hydrate_->fields : identity_only_fields();
  }

  std::optional<PathNodeHydration> hydrate_;
  PathNodeHydrator hydrator_;
  Signature sig_ = Signature::exact(1);
};

}  // namespace

std::shared_ptr<const relational::ScalarFunction> node_of_identity_function(
    std::optional<PathNodeHydration> settings, PathNodeHydrator hydrator) {
  return std::make_shared<NodeOfIdentity>(std::move(settings), std::move(hydrator));
}

}  // namespace kw::rel
