// Integer literals of a plain read's pattern property maps taken out as parameters, so that
// statements differing only in the key they look up share one prepared plan.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ir/expr_arena.h"

namespace kw::api {

struct LiftedStatement {
  std::string text;
  ir::ParameterMap params;
};

// `text` with each `{key: 123}` of its MATCH patterns read from a parameter of the same value;
// none when the statement is not a plain read or has nothing to lift. A property map's integer
// binds exactly as the same integer given as a parameter, so the answer cannot change.
std::optional<LiftedStatement> lift_pattern_literals(std::string_view text,
                                                     const ir::ParameterMap& params);

}  // namespace kw::api
