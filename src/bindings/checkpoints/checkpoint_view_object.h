// The Python class `CheckpointView`: a read-only engine pinned to one checkpoint's generation.
#pragma once

#include "api/checkpoints/checkpoint_views.h"
#include "bindings/module/py_class.h"

namespace kw::bindings {

PyTypeObject* checkpoint_view_type();

// A new `CheckpointView` owning `view`; nullptr with a Python error set.
PyObject* checkpoint_view_to_py(api::CheckpointView view);

}  // namespace kw::bindings
