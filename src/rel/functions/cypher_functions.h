#pragma once

// The Cypher function library as the relational engine sees it: every function object by its
// name ("cypher_eq", "cypher_and", "cypher_collect", …), created once per process on first use.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relational/expr.h"
#include "relational/functions/function.h"

namespace kw::rel {

// The shared object of a scalar or aggregate function; null for a name the library does not
// have.
std::shared_ptr<const relational::ScalarFunction> cypher_scalar_function(std::string_view name);
std::shared_ptr<const relational::AggregateFunction> cypher_aggregate_function(
    std::string_view name);

// A call of a library function by name. An unknown name is the plan error
// "Invalid function '{}'", a wrong number of arguments "Function '{}' does not accept {}
// arguments".
relational::RelResult<relational::Expr> cypher_call(std::string_view name,
                                                    std::vector<relational::Expr> args);
relational::RelResult<relational::Expr> cypher_aggregate_call(std::string_view name,
                                                              std::vector<relational::Expr> args,
                                                              bool distinct = false);

// Adds every library function to `registry`.
void register_cypher_functions(relational::FunctionRegistry& registry);
// The engine's default registry, which holds the built-ins and the library.
std::shared_ptr<const relational::FunctionRegistry> cypher_function_registry();

// The names, sorted.
std::vector<std::string> cypher_scalar_function_names();
std::vector<std::string> cypher_aggregate_function_names();

}  // namespace kw::rel
