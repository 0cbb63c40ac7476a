#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "ir/ids.h"

namespace kw::ir {
class ExprArena;
}

// The constant map argument of a temporal constructor, read once so that the call can be
// folded at lowering time.
namespace kw::rel {

struct ComponentDate {
  int64_t epoch_day = 0;
  bool operator==(const ComponentDate&) const = default;
};

// Integer, Float, Text or Date (from date('…') of a constant text).
using ComponentValue = std::variant<int64_t, double, std::string, ComponentDate>;

// Keys compare byte for byte; only looked up, never iterated into an output.
using ComponentMap = std::unordered_map<std::string, ComponentValue>;

// The entries of one map literal as constants, or none when some value is not a constant
// integer, float or text (one unary minus allowed on numbers), nor date() of a date text.
std::optional<ComponentMap> collect_constant_component_map(
    const ir::ExprArena& arena, std::span<const std::pair<std::string, ir::ExprId>> entries);

}  // namespace kw::rel
