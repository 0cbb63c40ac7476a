#pragma once

// The semantic binder: one `Binder` per statement (and per nested scope) walks the syntax tree,
// checks scopes, kinds and the clause rules, and builds the `GraphPlan`. Every problem becomes
// a `BindDiagnostic` and binding goes on, so one bind reports all it finds.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/error.h"
#include "cypher/ast.h"
#include "ir/binder/bind_context.h"
#include "ir/binder/strict_property.h"
#include "ir/graph_plan.h"

namespace kw::ir::binder {

using cypher::AstExpr;
using cypher::AstQuery;
using cypher::Clause;
using cypher::PathPattern;
using cypher::ReturnItem;
using cypher::SortItem;

enum class BindingKind : uint8_t { kValue = 0, kNode = 1, kRelationship = 2 };

// "a runtime value", "a node", "a relationship".
std::string_view binding_kind_text(BindingKind kind);

enum class DiagnosticKind : uint8_t {
  kUnknownLabel = 0,
  kUnknownRelationType = 1,
  kUnknownProperty = 2,
  kUnboundVariable = 3,
  kVariableAlreadyBound = 4,
  kAmbiguousProperty = 5,
  kUnsupportedForm = 6,
  kInvalidWriteTarget = 7,
  kVariableKindConflict = 8,
  kVariableRedeclared = 9,
  kSemanticError = 10,
};

// An aggregating projection's item, or its ORDER BY key, that uses a grouping key's parts.
inline constexpr std::string_view kAmbiguousAggregation =
    "ambiguous aggregation expression: every variable or property outside an aggregate must be "
    "projected as its own WITH grouping key";

// The lead of the refusal of a label or relationship type no write may store; it reads as the
// refusal of `add_node` and `add_edge`, and is raised as the same validation error.
inline constexpr std::string_view kInvalidWrittenName = "invalid node ";

struct BindDiagnostic {
  std::string message;
  Span span;
  uint8_t kind = 0;
  bool operator==(const BindDiagnostic&) const = default;
};

// The binder's diagnostics as one engine error: a Validation error for a typed UUID parameter
// misuse, otherwise one Bind error with all messages.
KwError bind_diagnostics_to_error(const std::vector<BindDiagnostic>& diagnostics);

class Binder;

struct PathSegment {
  std::optional<std::string> rel_type;
  VarId rel_var;
  bool var_length = false;
};

// A named path: its node variables in order and one segment per relationship between them.
struct PathBinding {
  std::vector<VarId> nodes;
  std::vector<PathSegment> segments;
  // Bound by an OPTIONAL MATCH, so absent from the rows where it found nothing.
  bool optional = false;

  ExprId path_value_expr(Binder& binder) const;
  ExprId nodes_expr(Binder& binder) const;
  ExprId relationships_expr(Binder& binder) const;
  ExprId length_expr(Binder& binder) const;
  // The component that is null exactly when the path is: its first relationship (a longer path
  // is null through its relationships), or its only node.
  VarId presence_var() const;
  // Node ids, then relationship ids.
  std::vector<VarId> component_ids() const;
};

// One projected name of a WITH or RETURN with the expression it came from.
struct ProjectionBinding {
  std::string name;
  AstExpr expr;
  VarId variable;
};

// The property a SET or REMOVE item writes.
struct WriteTarget {
  VarId var;
  PropId prop;
  std::string name;
  EntityType owner;  // what the variable is known to be where the statement writes it
};

using BindOutcome = std::variant<GraphPlan, std::vector<BindDiagnostic>>;

// Binds one parsed statement. Holds the runtime-catalog lock for the whole bind, interns into
// a staged copy and writes it back only when the statement bound without errors. Fails only
// on an internal fault (an exhausted catalog id sequence).
Result<BindOutcome> bind_query(const BindContext& ctx, const AstQuery& query);

// A bind whose interned names stay in `staged.catalog`, the copy it bound against, until the
// caller commits them: the engine does so once the statement has run. `staged.base` is where
// the shared catalog stood when it was copied.
struct StagedCatalog {
  std::shared_ptr<SharedRuntimeCatalog> catalog;
  CatalogPosition base;
};
Result<BindOutcome> bind_query_staged(const BindContext& ctx, const AstQuery& query,
                                      StagedCatalog& staged);

// `bind_query` with the diagnostics turned into the engine error.
Result<GraphPlan> bind_query_to_plan(const BindContext& ctx, const AstQuery& query);

class Binder final {
 public:
  explicit Binder(const BindContext& ctx);
  // The binder keeps the context by address: a temporary would be gone before the first bind.
  explicit Binder(const BindContext&& ctx) = delete;

  // Binds a statement (splitting UNION branches) on a fresh state.
  static Result<BindOutcome> bind_statement(const BindContext& ctx, const AstQuery& query);

  // ---- scopes ----
  VarId fresh_var();
  VarId variable_id(std::string_view name);
  void check_binding_kind(VarId id, BindingKind kind, std::string_view name, Span span);
  VarId bind_entity_variable(const std::optional<std::string>& name, BindingKind kind, Span span);
  EntityType entity_type_of(VarId id) const;
  // Records the labels a pattern gives node `id`, the first as its label.
  void note_node_labels(VarId id, const std::vector<std::string>& labels);
  // After REMOVE of `labels`: later writes to node `id` no longer lean on them.
  void forget_node_labels(VarId id, const std::vector<std::string>& labels);
  bool is_node_var(std::string_view name) const;
  bool is_single_rel_var(std::string_view name) const;
  // Whether `id` names one relationship: a list of relationships a WITH made has a type entry
  // too, but is read as the list.
  bool is_relationship_id(VarId id) const;
  std::optional<VarId> name_id(std::string_view name) const;

  // A nested scope: copies of the tables, the same counter, an empty plan.
  Binder make_child(uint64_t child_depth) const;
  void clear_scope();

  // "variable `x` used before it was introduced", with the way to carry `x` when a WITH or
  // RETURN left it behind.
  void unbound_variable_error(const std::string& name, Span span);
  void error(std::string message, Span span, DiagnosticKind kind);
  void advisory(std::string message, Span span, DiagnosticKind kind);
  void internal_failure(KwError err);
  ExprId push(IrExpr expr);
  ExprId null_literal();
  void push_op(GraphOp op);

  // ---- clauses ----
  void bind_clause(const Clause& clause);
  void bind_return(const cypher::ReturnClause& clause);
  void bind_with(const cypher::WithClause& clause);
  void bind_unwind(const cypher::UnwindClause& clause);
  void bind_match(const cypher::MatchClause& clause, bool optional);
  void bind_where(const cypher::WhereClause& where);
  void bind_create(const cypher::CreateClause& clause);
  void bind_merge(const cypher::MergeClause& clause);
  void bind_set(const cypher::SetClause& clause);
  void bind_remove(const cypher::RemoveClause& clause);
  void bind_delete(const cypher::DeleteClause& clause);
  ExprId bind_delete_value(const AstExpr& expr);
  void bind_call(const cypher::CallClause& clause);

  // ---- expressions ----
  ExprId bind_expr(const AstExpr& expr);
  ExprId bind_expr_node(const AstExpr& expr);
  ExprId bind_function_call(const cypher::FunctionCall& call);
  std::optional<ExprId> bind_structured_value(const AstExpr& expr, Span span, bool include_nodes);
  std::optional<ExprId> entity_argument(const cypher::FunctionCall& call);
  ExprId bind_property_value(const AstExpr& expr);
  std::optional<ExprId> bind_structured_case(const cypher::CaseExpr& c, Span span);
  // The entity a CASE or coalesce gives when all its results, nulls aside, are one kind of
  // entity: the kind, and the label or relation type they all share (none when they differ).
  struct ChosenEntity {
    BindingKind kind = BindingKind::kNode;
    std::optional<std::string> name;
    // A relationship written with explicit hop bounds is among the results: it holds a list.
    bool lists = false;
  };
  std::optional<ChosenEntity> chosen_entity(std::span<const AstExpr* const> results) const;
  std::optional<ChosenEntity> case_entity(const cypher::CaseExpr& c) const;
  // The single entity a CASE or a call of coalesce gives (none when it may hold a list of
  // relationships); none for any other expression.
  std::optional<ChosenEntity> built_entity(const AstExpr& expr) const;
  // A null literal, or a parameter the statement is given as null.
  bool is_null_argument(const AstExpr& expr) const;
  ExprId bind_case(const cypher::CaseExpr& c,
                   const std::function<ExprId(const AstExpr&)>& bind_result);
  ExprId node_struct_expr(VarId node);
  ExprId rel_struct_expr(VarId rel);
  // A relationship's start and end node. One matched either way round has its ends among two
  // nodes, told apart row by row by the direction it is stored in.
  struct RelEnds {
    VarId first;
    VarId second;
    bool either_way = false;
  };
  std::optional<VarId> endpoint_of_call(const cypher::FunctionCall& call) const;
  std::optional<std::pair<VarId, RelEnds>> either_way_ends(const cypher::FunctionCall& call) const;
  // The relationship and the ends kept for it, for `startNode(r)` or `endNode(r)` of a variable.
  std::optional<std::pair<VarId, RelEnds>> ends_of_call(const cypher::FunctionCall& call) const;
  std::optional<ExprId> row_wise_endpoint(const cypher::FunctionCall& call, bool as_struct);
  // The stored start (or end) of a relationship matched either way round, as its node's value
  // (`as_struct`) or identity, or as what `of_node` makes of each of the two nodes.
  ExprId stored_end_expr(VarId rel, const RelEnds& ends, bool start, bool as_struct);
  ExprId stored_end_expr(VarId rel, const RelEnds& ends, bool start,
                         const std::function<ExprId(VarId)>& of_node);
  // The label both of a relationship's two possible ends are written with, if any.
  std::optional<std::string> common_label(const RelEnds& ends) const;
  bool is_size_of_path(const cypher::FunctionCall& call) const;
  bool is_misapplied_graph_function(const cypher::FunctionCall& call) const;
  std::optional<std::string> typed_uuid_identity_param(const AstExpr& left,
                                                       const AstExpr& right) const;
  std::optional<std::string> find_typed_uuid_param(const AstExpr& expr) const;
  bool sort_keys_within_projection(const std::vector<ProjectionBinding>& bindings,
                                   const std::set<std::string, std::less<>>& names,
                                   const std::vector<SortItem>& items) const;

  // ---- names ----
  TypeId resolve_label(std::string_view label, Span span);
  // A label a write stores: checked as `resolve_label`, always the runtime id.
  TypeId resolve_written_label(std::string_view label, Span span);
  TypeId resolve_relation_type(std::string_view type, Span span);
  // A relation type a write stores: checked as `resolve_relation_type`, also made known to the
  // runtime catalog.
  TypeId resolve_written_relation_type(std::string_view type, Span span);
  PropId resolve_property(std::string_view name, Span span, const EntityType& owner);
  // Records `name` in the runtime catalog under `owner_label` (none: no owner) and gives its id.
  PropId intern_property(std::string_view name, std::optional<std::string_view> owner_label);

  // ---- patterns ----
  // `clause_edges` holds the relationships bound so far in the same MATCH clause; each new one
  // must differ from all of them.
  void bind_path_pattern(const PathPattern& pattern, std::vector<VarId>& clause_edges);
  void declare_path_variable(const std::string& name, Span span, std::vector<VarId> nodes,
                             std::vector<PathSegment> segments);
  ExprId extra_label_predicate(VarId node, const std::vector<std::string>& labels, Span span);
  ExprId rel_type_predicate(VarId rel, const std::vector<std::string>& types, Span span);
  void property_map_predicate(VarId var, const std::optional<cypher::ExprBox>& properties,
                              Span span);
  void var_length_property_predicate(VarId rel, const std::optional<cypher::ExprBox>& properties,
                                     const std::optional<std::string>& single_type, Span span);

  // ---- WHERE and nested scopes ----
  struct PatternBranch {
    std::vector<const AstExpr*> residuals;
    const cypher::PatternPredicate* predicate = nullptr;
  };
  void bind_where_predicate(const AstExpr& predicate, Span span);
  void check_predicate_not_graph_variable(const AstExpr& predicate, Span span);
  void bind_pattern_predicates(const std::vector<const cypher::PatternPredicate*>& alternatives,
                               bool negated);
  void bind_pattern_predicate_branches(const std::vector<PatternBranch>& branches);
  std::optional<GraphPlan> bind_pattern_predicate_scope(
      const PathPattern& pattern, Span span, const std::vector<const AstExpr*>& residuals);
  void bind_existential_subquery(const cypher::ExistentialSubquery& subquery);
  ExprId bind_pattern_comprehension(const cypher::PatternComprehension& comprehension);

  // ---- projections and aggregation ----
  AggExpr build_agg_expr(const cypher::FunctionCall& call, AggFunc base, std::string alias,
                         VarId out_var);
  AstExpr extract_aggregates(const AstExpr& expr, std::vector<AggExpr>& aggs);
  void bind_computed_aggregation(const cypher::WithClause& clause,
                                 const std::vector<ReturnItem>& items);
  void bind_aggregating_with(const cypher::WithClause& clause,
                             const std::vector<ReturnItem>& items);
  std::vector<ProjectionBinding> bind_aggregating_return(const std::vector<ReturnItem>& items);
  void bind_order_by(const std::vector<SortItem>& items,
                     const std::vector<ProjectionBinding>& bindings);
  // The same after an aggregation, where a sort key that holds an aggregate may use a grouping
  // key only as a whole column, a variable or a property.
  void bind_order_by_after_aggregation(const std::vector<SortItem>& items,
                                       const std::vector<ProjectionBinding>& bindings);
  void bind_order_by_before_projection(const std::vector<SortItem>& items,
                                       const std::vector<ReturnItem>& projection);
  void bind_skip_limit(const std::optional<AstExpr>& skip, const std::optional<AstExpr>& limit);
  void bind_skip_or_limit(bool is_limit, const AstExpr& expr);

  // ---- writes ----
  CreatePattern bind_write_pattern(const std::vector<PathPattern>& patterns, bool merge);
  std::vector<MergeAction> bind_set_items(const std::vector<cypher::SetItem>& items);
  // Strict mode: each key of a written map literal is resolved for the entity it is written to,
  // as a read of that property would be.
  void check_written_keys(const AstExpr& map, EntityType::Kind kind,
                          std::span<const std::string> names, Span span);
  // The same for a SET map written to a bound variable.
  void check_written_keys(const AstExpr& map, VarId target, Span span);
  void check_written_keys(const AstExpr& map, const EntityType& owner, Span span);
  // Outside strict mode: a property a statement writes is recorded in the runtime catalog under
  // each label (or the relation type) it is written to, as a bulk load records its columns, so
  // that the catalog knows whose property it is. Strict mode records the declaring owner.
  void observe_written_property(std::string_view name, const EntityType& owner);
  // Strict mode: the owner a map's keys are checked against when they are known only as the
  // statement runs; none when the keys were checked here or need no check.
  std::optional<MapKeyOwner> run_time_key_owner(const AstExpr& map, VarId target) const;
  std::optional<WriteTarget> bind_property_write_target(const cypher::PropertyAccess& target);
  ExprId bind_set_map_source(const AstExpr& expr, Span span);

  // ---- state ----
  const BindContext* ctx;
  GraphPlan plan;
  std::vector<BindDiagnostic> diagnostics;
  std::vector<BindDiagnostic> advisories;
  std::map<std::string, VarId, std::less<>> names;
  std::map<std::string, PathBinding, std::less<>> path_variables;
  // UNWIND aliases over a list of constants (numbers, texts, …), which never hold an entity.
  std::set<VarId> constant_values;
  // Names a WITH or RETURN left behind, so that a later use says how to carry them.
  std::set<std::string, std::less<>> dropped_names;
  std::map<VarId, std::optional<std::string>> node_labels;
  // The labels after the first of a node known to hold several (a pattern's or a SET's), which
  // strict mode lets declare its properties as the first label does.
  std::map<VarId, std::vector<std::string>> node_more_labels;
  std::map<VarId, std::optional<std::string>> relationship_types;
  std::map<VarId, BindingKind> kinds;
  // Relationship variable -> its start and end node.
  std::map<VarId, RelEnds> endpoints;
  // Relationships written with explicit hop bounds of exactly one: they hold a one-element list.
  std::set<VarId> list_rels;
  // Names a WITH gave a list of relationships ([r1, r2] AS rs): a later pattern may follow the
  // list as a bound variable-length relationship, but an expression reads the list itself.
  std::set<VarId> held_relationship_lists;
  uint32_t next_variable_id = 0;
  uint64_t depth = 0;
  std::optional<std::vector<std::pair<GraphPlan, VarId>>> pending_comprehensions;
  bool standalone_call = false;
  std::optional<KwError> internal;

 private:
  void extract_aggregates_in_place(AstExpr& expr, std::vector<AggExpr>& aggs);
  ExprId bind_list_comprehension(const cypher::ListComprehension& comp);
  ExprId bind_label_predicate(const cypher::LabelPredicate& pred);
  ExprId bind_type_of_relationship(VarId rel);
  std::optional<ExprId> bind_path_function(const cypher::FunctionCall& call);
  void bind_plain_with(const cypher::WithClause& clause, const std::vector<ReturnItem>& items);
  void bind_plain_return(const cypher::ReturnClause& clause, const std::vector<ReturnItem>& items);
};

// Plain operations over finished plans.
std::vector<VarId> op_introduced_variables(const GraphOp& op);
bool plan_references_variables(const GraphPlan& plan, const std::set<VarId>& vars);

// A fresh plan of the binder's dialect for the context's mode.
GraphPlan new_plan(OntologyMode mode);
// The plan's direction for a pattern's arrow.
Direction ir_direction(cypher::Direction dir);

}  // namespace kw::ir::binder
