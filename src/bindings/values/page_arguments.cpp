/*
 * Reads a list method's limit, after and cancellation slots into one struct, stopping at the first
 * that fails to convert, so `out` may be partly filled on false.
 */
#include "bindings/values/page_arguments.h"

#include <string>

#include "bindings/engine/cancellation.h"

namespace kw::bindings {

bool page_arguments(const BoundArguments& bound, size_t first, PageArguments& out) {
  out.request.limit = kDefaultPageLimit;
  if (PyObject* limit = bound.get(first); limit != nullptr) {
    static const std::string kBounds = "1 to " + std::to_string(invocation::kMaxPageLimit);
    auto value = extract_u32_argument(limit, "limit", kBounds);
    if (!value) return false;
    out.request.limit = *value;
  }
  if (PyObject* after = bound.get_optional(first + 1)) {
    auto text = extract_string_argument(after, "after");
    if (!text) return false;
    out.request.after = std::string(*text);
  }
  // The outer optional is empty on error, the inner one when no token was given.
  auto token = cancellation_argument(bound.get_optional(first + 2), "cancellation");
  if (!token) return false;
  out.token = std::move(*token);
  // Taken only after the move, so it points at the token's final place inside `out`.
  out.request.cancellation = out.token ? &*out.token : nullptr;
  return true;
}

}  // namespace kw::bindings
