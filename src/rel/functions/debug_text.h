#pragma once

// Debug texts of the library's function objects and accumulators, for diagnostics only: the
// type's name, then each field by name with its value, in declaration order.

#include <string>
#include <string_view>
#include <vector>

#include "rel/functions/graph_functions.h"
#include "relational/functions/function.h"

namespace kw::rel {

// Implemented by the function and accumulator objects whose fields go beyond their name.
class DebugTextSource {
 public:
  virtual ~DebugTextSource() = default;
  virtual std::string debug_text() const = 0;
};

// "Signature { arity: 2, volatility: Immutable }"; a variadic one shows "min_args" instead.
std::string signature_debug_text(const relational::Signature& signature);
// "Name { a: x, b: y }" from (field, text) pairs in order.
std::string record_debug_text(std::string_view type,
                              const std::vector<std::pair<std::string, std::string>>& fields);
std::string texts_debug_text(const std::vector<std::string>& texts);
// "Some(text)".
std::string some_debug_text(std::string_view text);
// The text in double quotes.
std::string quoted_debug_text(std::string_view text);
std::string hydration_debug_text(const PathNodeHydration& hydration);

std::string function_debug_text(const relational::ScalarFunction& function);
std::string aggregate_debug_text(const relational::AggregateFunction& function);
std::string accumulator_debug_text(const relational::Accumulator& accumulator);

}  // namespace kw::rel
