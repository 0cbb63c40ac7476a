// Literals of a plain read taken out as parameters, so that statements differing only in the
// values they look up or compare with share one prepared plan.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cypher/ast.h"
#include "cypher/token.h"
#include "ir/expr_arena.h"

namespace kw::api {

// Whether the tokens of a statement are worth parsing for lifting: a plain read (no write, call,
// union or second statement) with a literal or a list after a MATCH or a WHERE.
bool may_lift_literals(std::span<const cypher::Token> tokens);

struct LiftedLiterals {
  // The statement's shape: its text with each lifted literal marked, and where the marks stand.
  // Two statements of one shape differ only in the values lifted.
  std::string shape;
  // The caller's parameters and the lifted values, under names no statement text can spell.
  ir::ParameterMap params;
};

// Replaces in `query` (parsed from `text`) these literals by parameters of the same value, each
// with the literal's own span, and gives their values; none when nothing is lifted:
// - the integer of each `{key: 123}` of its MATCH patterns;
// - in a WHERE, an integer, float, string or boolean compared with a property (`n.id = 123`,
//   `'b' <= n.name`, with =, <>, <, <=, > or >=), and a list of such literals and nulls a
//   property is tested for (`n.id IN [1, 2]`, lifted as one list).
// What the statement means, the kind each value is checked as, the names of its columns and its
// LIMIT, SKIP, labels, keys, indexes and projections stay as written; a null literal, which a
// bind treats apart, stays too, and so does a value compared with a node's or relationship's
// identity, which the bind checks as written.
std::optional<LiftedLiterals> lift_literals(cypher::AstQuery& query, std::string_view text,
                                            const ir::ParameterMap& params);

}  // namespace kw::api
