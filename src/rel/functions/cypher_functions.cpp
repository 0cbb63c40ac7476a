/*
 * Builds one process-wide table of function objects and serves lookups, calls and registration
 * from it. The first access to the table runs the family factories and files each object under the
 * name it reports; afterwards the two maps are only read. The call builders look up the name,
 * check the argument count and only then build the expression, so a bad name or count comes back
 * as a plan error.
 */
#include "rel/functions/cypher_functions.h"

#include <map>

#include "rel/functions/function_families.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::rel_fail;

// The transparent std::less<> lets find() take a string_view without building a std::string.
struct Library {
  std::map<std::string, std::shared_ptr<const relational::ScalarFunction>, std::less<>> scalars;
  std::map<std::string, std::shared_ptr<const relational::AggregateFunction>, std::less<>>
      aggregates;
};

// Initialisation of a local static is thread-safe: concurrent first callers wait for one build and
// then share it.
const Library& library() {
  // Never destroyed: a statement still running at process exit may still look functions up.
  static const Library* const kLibrary = [] {
    // The unique_ptr frees a half-filled table if a factory throws; ownership is given up only
    // once both maps are complete.
    auto lib = std::make_unique<Library>();
    for (auto family : {comparison_functions, boolean_functions, conversion_functions,
                        list_functions, list_plus_functions, value_access_functions,
                        graph_functions, temporal_functions, arithmetic_functions}) {
      // emplace takes its arguments by reference, so name() is read before the pointer is moved
      // from. If two functions report the same name, the first stays and the later one is dropped.
      for (auto& f : family()) lib->scalars.emplace(f->name(), std::move(f));
    }
    for (auto& f : aggregate_functions()) lib->aggregates.emplace(f->name(), std::move(f));
    return lib.release();
  }();
  return *kLibrary;
}

EngineError arity_error(std::string_view name, size_t n) {
  return EngineError::plan("Function '" + std::string(name) + "' does not accept " +
                           std::to_string(n) + " arguments");
}

}  // namespace

std::shared_ptr<const relational::ScalarFunction> cypher_scalar_function(std::string_view name) {
  const auto& lib = library();
  const auto it = lib.scalars.find(name);
  return it == lib.scalars.end() ? nullptr : it->second;
}

std::shared_ptr<const relational::AggregateFunction> cypher_aggregate_function(
    std::string_view name) {
  const auto& lib = library();
  const auto it = lib.aggregates.find(name);
  return it == lib.aggregates.end() ? nullptr : it->second;
}

relational::RelResult<relational::Expr> cypher_call(std::string_view name,
                                                    std::vector<relational::Expr> args) {
  auto f = cypher_scalar_function(name);
  if (!f) return rel_fail(EngineError::plan("Invalid function '" + std::string(name) + "'"));
  // This check needs the function found above, so an unknown name is reported before a wrong
  // count.
  if (!f->signature().accepts(args.size())) return rel_fail(arity_error(name, args.size()));
  return relational::call(std::move(f), std::move(args));
}

relational::RelResult<relational::Expr> cypher_aggregate_call(std::string_view name,
                                                              std::vector<relational::Expr> args,
                                                              bool distinct) {
  auto f = cypher_aggregate_function(name);
  if (!f) return rel_fail(EngineError::plan("Invalid function '" + std::string(name) + "'"));
  if (!f->signature().accepts(args.size())) return rel_fail(arity_error(name, args.size()));
  return relational::aggregate(std::move(f), std::move(args), distinct);
}

void register_cypher_functions(relational::FunctionRegistry& registry) {
  const auto& lib = library();
  // The registry receives the same shared objects that lookups return.
  for (const auto& [name, f] : lib.scalars) registry.register_scalar(f);
  for (const auto& [name, f] : lib.aggregates) registry.register_aggregate(f);
}

std::shared_ptr<const relational::FunctionRegistry> cypher_function_registry() {
  return relational::FunctionRegistry::default_registry();
}

std::vector<std::string> cypher_scalar_function_names() {
  std::vector<std::string> out;
  // std::map iterates in key order, which is what makes the list sorted.
  for (const auto& [name, f] : library().scalars) out.push_back(name);
  return out;
}

std::vector<std::string> cypher_aggregate_function_names() {
  std::vector<std::string> out;
  for (const auto& [name, f] : library().aggregates) out.push_back(name);
  return out;
}

}  // namespace kw::rel

namespace kw::relational {

void register_library_functions(FunctionRegistry& registry) {
  kw::rel::register_cypher_functions(registry);
}

}  // namespace kw::relational
