// The `cluster` verb of `KnotWright`.
#include "bindings/engine_object.h"

namespace kw::bindings {

std::span<const PyMethodDef> engine_cluster_methods() { return {}; }

}  // namespace kw::bindings
