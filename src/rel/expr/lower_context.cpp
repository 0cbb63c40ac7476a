/*
 * Answers from the context's maps and lists what lowering asks about names, parameter types and
 * struct-valued variables, with null for a failed lookup so that the caller picks the error or
 * fallback, and fixes the statement's instant on first use.
 */
#include "rel/expr/lower_context.h"

#include <algorithm>
#include <chrono>

namespace kw::rel {

int64_t StatementClock::instant_micros() const {
  // The clock is read at the first call, not at construction; concurrent first callers wait here,
  // so each returns the one stored value.
  std::call_once(once_, [this] {
    const auto now = std::chrono::system_clock::now();
    micros_ =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  });
  return micros_;
}

LowerContext::LowerContext(const ir::ExprArena& arena_ref, const VarNames& var_names_ref)
    : arena(arena_ref), var_names(var_names_ref) {}

LowerContext::LowerContext(const ir::ExprArena& arena_ref, const VarNames& var_names_ref,
                           PropNames prop_names_in)
    : arena(arena_ref), var_names(var_names_ref), prop_names(std::move(prop_names_in)) {}

LowerContext& LowerContext::with_shared(relational::SchemaPtr schema) {
  input_schema = std::move(schema);
  return *this;
}

const std::string* LowerContext::var_name(ir::VarId var) const {
  const auto it = var_names.find(var);
  // Points into the borrowed map, so the result lasts only as long as that entry does.
  return it == var_names.end() ? nullptr : &it->second;
}

const std::string* LowerContext::prop_name(ir::PropId prop) const {
  const auto it = prop_names.find(prop);
  return it == prop_names.end() ? nullptr : &it->second;
}

std::shared_ptr<arrow::DataType> LowerContext::parameter_type(std::string_view name) const {
  // Null means either that no types were given or, below, that this name is not among them.
  if (!parameter_types) return nullptr;
  const auto it = parameter_types->find(name);
  return it == parameter_types->end() ? nullptr : it->second;
}

bool LowerContext::is_struct_variable(std::string_view name) const {
  return std::ranges::find(struct_variables, name) != struct_variables.end() ||
         std::ranges::find(element_scopes, name) != element_scopes.end();
}

}  // namespace kw::rel
