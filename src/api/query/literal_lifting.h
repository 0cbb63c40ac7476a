// Literals of a plain read taken out as parameters, so that statements differing only in the
// values they look up or compare with share one prepared plan.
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

// `text` with these literals read from parameters of the same value, or none when the statement
// is not a plain read or has nothing to lift:
// - the integer of each `{key: 123}` of its MATCH patterns;
// - in a WHERE (or a pattern's own WHERE), an integer, float, string or boolean compared with a
//   property (`n.id = 123`, `'b' <= n.name`, with =, <>, <, <=, > or >=), and a list of such
//   literals and nulls a property is tested for (`n.id IN [1, 2]`, lifted as one list).
// Each stands directly beside its operator and between the words that end an operand (AND, OR,
// a closing bracket, the next clause), so that what the statement means, the kind each value
// is checked as, the names of its columns and its LIMIT, SKIP, labels, keys, indexes and
// projections stay as written; a null literal, which a bind treats apart, stays too.
std::optional<LiftedStatement> lift_statement_literals(std::string_view text,
                                                       const ir::ParameterMap& params);

}  // namespace kw::api
