#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contract/error.h"
#include "cypher/box.h"

namespace kw::cypher {

struct AstExpr;
// An exclusively owned child expression.
using ExprBox = Box<AstExpr>;

// Spans throughout the tree are byte offsets into the statement text, end exclusive.
using kw::Span;

enum class Direction : uint8_t { kOut, kIn, kUndirected };

// `( var :Label1:Label2 {…} )`.
struct NodePattern {
  std::optional<std::string> var;
  std::vector<std::string> labels;
  // The expression starting at `{` after the labels, normally a map literal.
  std::optional<ExprBox> properties;
  Span span;
};

// `-[ var :T1|T2 *min..max {…} ]->` and the bracket-less arrows. Both hop bounds are absent for
// a single-hop relationship.
struct RelPattern {
  std::optional<std::string> var;
  std::vector<std::string> types;
  Direction direction = Direction::kOut;
  std::optional<uint32_t> min_hops;
  std::optional<uint32_t> max_hops;
  std::optional<ExprBox> properties;
  Span span;
};

// Index 0 `Node`, 1 `Rel`.
using PatternElement = std::variant<NodePattern, RelPattern>;

// A node, then alternately a relationship and a node.
struct PathPattern {
  std::optional<std::string> var;
  std::vector<PatternElement> elements;
  Span span;
};

}  // namespace kw::cypher
