// The `paths` verb of `KnotWright`.
#include "bindings/engine_object.h"

namespace kw::bindings {

std::span<const PyMethodDef> engine_paths_methods() { return {}; }

}  // namespace kw::bindings
