// The shape the functions that read nodes by their UUIDs share: each is built for one call site
// with its hydration settings (none: the nodes carry their identities alone), which name it in
// its debug text, and make two of one kind equal.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "rel/functions/debug_text.h"
#include "rel/functions/graph_functions.h"
#include "relational/functions/function.h"

namespace kw::rel {

class NodeReadingFunction : public relational::ScalarFunction, public DebugTextSource {
 public:
  std::string name() const override { return name_; }
  std::string debug_text() const override;
  const relational::Signature& signature() const override { return sig_; }
  bool equals(const relational::ScalarFunction& other) const override;
  size_t hash_value() const override;

 protected:
  NodeReadingFunction(std::string name, std::string record, size_t arity,
                      std::optional<PathNodeHydration> hydrate, PathNodeHydrator hydrator);

  // The node struct's fields: the settings' when there are any, else `plain`.
  const arrow::FieldVector& node_fields(const arrow::FieldVector& plain) const {
    return hydrate_ ? hydrate_->fields : plain;
  }
  relational::RelResult<arrow::ArrayVector> columns_of(
      const std::shared_ptr<arrow::Array>& node_uuids) const {
    return node_columns(hydrate_, hydrator_, node_uuids);
  }

 private:
  std::string name_;
  std::string record_;  // the name the debug text gives the function object
  relational::Signature sig_;
  std::optional<PathNodeHydration> hydrate_;
  PathNodeHydrator hydrator_;
};

}  // namespace kw::rel
