// How deep a statement may nest for the thread that runs it.
#pragma once

#include <cstddef>
#include <optional>

#include "cypher/parser/parser.h"

namespace kw::cypher {

// Stack a level of nesting or of expression height may take in the walks of a statement's tree
// after parsing (lowering, planning, evaluation, and Arrow's own recursion over nested types),
// with room to spare; and what the rest of a statement's run takes besides.
inline constexpr size_t kStackPerNestingLevel = 1024;
inline constexpr size_t kStackReserve = size_t{64} << 10;

// The bytes of stack left below the caller's frame on this thread, when the thread tells.
std::optional<size_t> remaining_stack();

// The bounds a thread with `remaining` bytes of stack runs statements under: the parser's own
// limits, lowered to what the stack holds.
NestingBounds nesting_bounds_for_stack(size_t remaining);

// The bounds for the calling thread; the parser's limits when its stack cannot be measured.
NestingBounds nesting_bounds_of_this_thread();

}  // namespace kw::cypher
