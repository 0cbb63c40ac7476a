#pragma once

#include <optional>
#include <string>

#include "ir/ids.h"
#include "rel/expr/lower_context.h"
#include "rel/expr/lower_error.h"
#include "relational/expr.h"

// Property reads whose key is known at planning time: a column of the input, a field of a
// struct value, a null literal, or a per-site access function for heterogeneous values.
// Nothing means the caller lowers the access generically.
namespace kw::rel {

std::optional<LowerResult<relational::Expr>> lower_static_key_access(const LowerContext& ctx,
                                                                     ir::ExprId base,
                                                                     const std::string& key,
                                                                     bool subscript = false);
// `subscript`: the key was written as `x['key']`, whose refusal of a row holding no map names
// the subscript, not a property.
std::optional<relational::Expr> lower_property_on_value(const LowerContext& ctx,
                                                        relational::Expr value,
                                                        const std::string& key,
                                                        bool subscript = false);
// The property map of an entity variable: a struct (`as_function` clear) or a call of
// `cypher_entity_properties`. Nothing when the variable is no entity.
std::optional<LowerResult<relational::Expr>> lower_entity_properties(const LowerContext& ctx,
                                                                    ir::VarId var,
                                                                    const std::string& name,
                                                                    bool as_function);

}  // namespace kw::rel
