#pragma once

#include "storage/records/compatibility_descriptor.h"

namespace kw::storage::testing {

// A caller-supplied space of two dimensions, the one the lineage tests publish into.
inline EmbeddingCompatibilityDescriptor descriptor() {
  EmbeddingCompatibilityDescriptor d;
  d.producer = CallerSuppliedProducer{};
  d.dimensions = 2;
  d.input_recipe = JsonValue{{"kind", "test"}};
  d.source_projection_recipe = JsonValue{{"by", "test"}};
  return d;
}

}  // namespace kw::storage::testing
