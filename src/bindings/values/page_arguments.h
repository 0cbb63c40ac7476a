// The paging arguments of the list methods: `limit`, `after` and `cancellation`, in three
// consecutive parameter slots.
#pragma once

#include <cstddef>
#include <optional>

#include "api/write/write_coordinator.h"
#include "bindings/module/args.h"
#include "invocation/page_tokens.h"

namespace kw::bindings {

inline constexpr uint32_t kDefaultPageLimit = 100;

// `request.cancellation` points into `token`: hand both over together.
struct PageArguments {
  invocation::PageRequest request;
  std::optional<kw::CancellationToken> token;
};

// The arguments in slots `first` (limit, default 100), `first + 1` (after) and `first + 2`
// (cancellation), type-checked only; false with the Python error set.
bool page_arguments(const BoundArguments& bound, size_t first, PageArguments& out);

}  // namespace kw::bindings
