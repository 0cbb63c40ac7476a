#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ir/ids.h"
#include "rel/expr/lower_context.h"
#include "relational/expr.h"

// What lowering can tell about an operand from its lowered expression: a literal's own type,
// or its type against the input schema. Every probe answers no when the type is unknown, so
// an operand of unknown type is left to the per-row functions and never rejected.
namespace kw::rel {

std::shared_ptr<arrow::DataType> lowered_expr_type(const LowerContext& ctx,
                                                   const relational::Expr& e);

bool is_struct_constructor_call(const relational::Expr& e);
bool is_list_literal(const relational::Expr& e);

bool is_string_type(const arrow::DataType& type);
bool is_numeric_type(const arrow::DataType& type);
bool is_list_type(const arrow::DataType& type);
bool is_integer_type(const arrow::DataType& type);
// The engine's value of mixed kinds: a `__het_tag` field, in no user's map.
bool is_het_value_type(const arrow::DataType& type);

bool is_string_typed(const LowerContext& ctx, const relational::Expr& e);
bool is_duration_typed(const LowerContext& ctx, const relational::Expr& e);
bool is_temporal_typed(const LowerContext& ctx, const relational::Expr& e);
bool is_known_non_boolean(const LowerContext& ctx, const relational::Expr& e);
bool is_known_non_string(const LowerContext& ctx, const relational::Expr& e);
bool is_known_non_numeric(const LowerContext& ctx, const relational::Expr& e);
bool is_known_non_list(const LowerContext& ctx, const relational::Expr& e);
bool is_list_typed(const LowerContext& ctx, const relational::Expr& e);
// A constant list holding only nulls, or nothing: its element type is known only from null or
// absent items, which is no type to refuse a property read on.
bool is_constant_list_of_nulls(const relational::Expr& e);
// The same for a list expression of the arena: a constant list of nulls, or a variable that
// holds one (WITH [] AS l).
bool is_list_of_nulls(const LowerContext& ctx, ir::ExprId list, const relational::Expr& lowered);
// The element type when the expression is a list; typed against an empty schema when the
// context has none.
std::shared_ptr<arrow::DataType> list_element_type(const LowerContext& ctx,
                                                   const relational::Expr& e);
bool type_matches_or_null(const arrow::DataType& element, const arrow::DataType& type);

enum class EntityKind : uint8_t { kNode, kRelationship };
struct EntityIdentity {
  EntityKind kind;
  relational::Expr column;
};
// The identity column of an entity variable reference, before lowering.
std::optional<EntityIdentity> entity_identity_column(const LowerContext& ctx, ir::ExprId arg);
// The kind of node or relationship an expression lowered to its identity stands for: a variable
// bound to one, or a coalesce or CASE whose every result is one of the same kind. None for any
// other expression, a user's 16 bytes among them.
std::optional<EntityKind> identity_entity_kind(const LowerContext& ctx, ir::ExprId id,
                                               const relational::Expr& lowered);
// A variable lowered to the identity of the node or relationship it names.
bool is_identity_ref(const LowerContext& ctx, ir::ExprId id, const relational::Expr& lowered);
// A value of the smallest value type of that kind, for an operand that is refused by its kind
// alone; it carries no entity's identity.
relational::Expr entity_kind_stand_in(EntityKind kind);

// The value of the first entry keyed exactly "timezone" of an IR map literal's entries.
std::optional<ir::ExprId> find_timezone_entry(
    const std::vector<std::pair<std::string, ir::ExprId>>& entries);

}  // namespace kw::rel
