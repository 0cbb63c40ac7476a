#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kw::ir::binder {

// The name parts joined with ".".
std::string full_function_name(const std::vector<std::string>& parts);

// ASCII-only lower-casing: bytes A..Z become a..z, every other byte is kept.
std::string ascii_lower(std::string_view text);

inline constexpr size_t kVariadic = std::numeric_limits<size_t>::max();

// The argument counts a function takes: from `min` to `max` (kVariadic: no upper bound).
struct FunctionArity {
  size_t min;
  size_t max;
};

struct KnownFunction {
  std::string_view name;  // ASCII lower case
  // Absent for a name that has no call form of its own.
  std::optional<FunctionArity> arity;
};

// Every function the binder lets through, sorted by name.
std::span<const KnownFunction> known_functions();

std::optional<FunctionArity> function_arity(std::string_view normalised_name);

// "2 or 3 arguments", "1 argument", "no arguments", "at least 1 argument".
std::string arity_text(const FunctionArity& arity);

// The refusal of a call of `full_name` (as written) with `given` arguments, or with `*`; none
// when the function takes that many, or its count is not declared.
std::optional<std::string> arity_refusal(std::string_view full_name, size_t given, bool star);

// True when the ASCII-lower-cased name is one of the functions the binder lets through.
bool is_known_function(std::string_view normalised_name);

}  // namespace kw::ir::binder
