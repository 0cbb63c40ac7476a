// The `analyze` verb of `KnotWright`.
#include "bindings/engine_object.h"

namespace kw::bindings {

std::span<const PyMethodDef> engine_analyze_methods() { return {}; }

}  // namespace kw::bindings
