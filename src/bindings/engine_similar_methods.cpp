// The `similar` verb of `KnotWright`.
#include "bindings/engine_object.h"

namespace kw::bindings {

std::span<const PyMethodDef> engine_similar_methods() { return {}; }

}  // namespace kw::bindings
