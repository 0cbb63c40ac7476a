// `CancellationToken`: one shared flag that Python sets from any thread while engine operations
// given the token read it.
#pragma once

#include <optional>
#include <string_view>

#include "api/write/write_coordinator.h"
#include "bindings/module/py_class.h"

namespace kw::bindings {

PyTypeObject* cancellation_token_type();

// The `cancellation=` argument of a method: None or absent gives no token; a token gives a copy
// sharing its flag; anything else sets the argument error naming `name`.
std::optional<std::optional<kw::CancellationToken>> cancellation_argument(PyObject* obj,
                                                                           std::string_view name);

}  // namespace kw::bindings
