/*
 * Turns a Cypher syntax tree into JSON by walking it depth first and passing keys and values to a
 * `PrettyJsonWriter`. The free functions at the end create a short-lived `AstWriter` for one
 * query, expression, path or span. From there `query` goes to the clauses, clauses go to paths and
 * expressions, and expressions lead back to paths and, through subqueries, to `query`. A variant
 * value becomes an object with a single key, the tag, whose value is the payload. Output follows
 * the order of the calls, so moving a call changes the JSON.
 */
#include "ir/json/ast_json.h"

#include <array>
#include <cmath>
#include <string_view>
#include <variant>

#include "contract/overloaded.h"

// The writer lives beside the syntax tree, whose record names repeat those of the IR.
namespace kw::cypher {

namespace {

using ir::json::PrettyJsonWriter;

// Indexed by the numeric value of the syntax tree's operator, so the order must follow that enum:
// value 9 gives "Add". `IN`, the string tests and `=~` are absent because here they are nodes of
// their own.
constexpr std::array<std::string_view, 15> kBinaryNames = {
    "Eq", "Neq", "Lt", "Lte", "Gt", "Gte", "And", "Or", "Xor", "Add", "Sub", "Mul", "Div", "Mod",
    "Pow"};
// Entry i names alternative i of `AstExpr::Node`; for example, 17 is "InList". The assertion below
// compares only the counts, so reordering the variant needs the same reordering here.
constexpr std::array<std::string_view, 21> kExprTags = {
    "Literal",  "Var",      "Property",      "BinaryOp",        "UnaryOp",
    "FunctionCall", "List", "Map",           "Param",           "Case",
    "ListComprehension",    "Quantifier",    "PatternComprehension",
    "PatternPredicate",     "ExistentialSubquery", "LabelPredicate", "IsNull",
    "InList",   "StringOp", "RegexMatch",    "Parenthesized"};
static_assert(kExprTags.size() == std::variant_size_v<AstExpr::Node>);

std::string_view clause_tag(Clause::Kind kind) {
  static constexpr std::array<std::string_view, 12> kTags = {
      "Match", "OptionalMatch", "With",   "Return", "Create", "Merge",
      "Set",   "Remove",        "Delete", "Unwind", "Call",   "Union"};
  // The remainder keeps the index inside the table: a kind of 12, one past the last entry, would
  // be written as "Match".
  return kTags[static_cast<size_t>(kind) % kTags.size()];
}

std::string_view direction_tag(Direction direction) {
  switch (direction) {
    case Direction::kOut:
      return "Out";
    case Direction::kIn:
      return "In";
    case Direction::kUndirected:
      return "Undirected";
  }
  return "Out";
}

std::string_view quantifier_tag(QuantifierKind kind) {
  static constexpr std::array<std::string_view, 4> kNames = {"All", "Any", "None", "Single"};
  return kNames[static_cast<size_t>(kind) % kNames.size()];
}

std::string_view string_operator_tag(StringOperator op) {
  static constexpr std::array<std::string_view, 3> kNames = {"StartsWith", "EndsWith",
                                                             "Contains"};
  return kNames[static_cast<size_t>(op) % kNames.size()];
}

// Helpers that take a `name` write a key and its value and so need an open object.
// `clause_members` fills an object its caller has opened, while `path`, `expr`, `query` and
// `expr_payload` open and close their own. The class has no state beyond the writer, so an
// unpaired begin or end call in one method would upset the nesting of everything written after it.
class AstWriter final {
 public:
  explicit AstWriter(PrettyJsonWriter& w) : w_(w) {}

  void query(const AstQuery& q) {
    w_.begin_object();
    text("dialect", "OpenCypher9");
    w_.key("clauses");
    w_.begin_array();
    // `this->` is needed because the loop variable hides the method of the same name.
    for (const auto& clause : q.clauses) this->clause(clause);
    w_.end_array();
    span(q.span);
    w_.end_object();
  }

  void expr(const AstExpr& e) {
    w_.begin_object();
    // The tag comes from the variant's index and the payload from overload resolution on the held
    // type, so a new alternative needs both an entry in `kExprTags` and an `expr_payload`
    // overload.
    w_.key(kExprTags[e.node.index()]);
    std::visit([this](const auto& node) { expr_payload(node); }, e.node);
    w_.end_object();
  }

  void path(const PathPattern& p) {
    w_.begin_object();
    opt_text("var", p.var);
    w_.key("elements");
    w_.begin_array();
    // Elements keep their order in the pattern: a node, a relationship and a node give three
    // objects with the keys "Node", "Rel" and "Node".
    for (const auto& element : p.elements) {
      w_.begin_object();
      std::visit(Overloaded{[&](const NodePattern& n) {
                              w_.key("Node");
                              w_.begin_object();
                              opt_text("var", n.var);
                              texts("labels", n.labels);
                              opt_expr("properties", n.properties);
                              span(n.span);
                              w_.end_object();
                            },
                            [&](const RelPattern& r) {
                              w_.key("Rel");
                              w_.begin_object();
                              opt_text("var", r.var);
                              texts("types", r.types);
                              text("direction", direction_tag(r.direction));
                              // An absent bound is written as null and not replaced by a default:
                              // a minimum of 2 with no maximum gives 2 and null.
                              opt_u64("min_hops", r.min_hops);
                              opt_u64("max_hops", r.max_hops);
                              opt_expr("properties", r.properties);
                              span(r.span);
                              w_.end_object();
                            }},
                 element);
      w_.end_object();
    }
    w_.end_array();
    span(p.span);
    w_.end_object();
  }

  // Writes the bare object without a key, for places that supply their own key or put the span in
  // an array.
  void span_value(const Span& s) {
    w_.begin_object();
    w_.key("start");
    w_.u64(s.start);
    w_.key("end");
    w_.u64(s.end);
    w_.end_object();
  }

 private:
  // --- members ---------------------------------------------------------------------------------
  void span(const Span& s) {
    w_.key("span");
    span_value(s);
  }
  void text(std::string_view name, std::string_view value) {
    w_.key(name);
    w_.string(value);
  }
  void flag(std::string_view name, bool value) {
    w_.key(name);
    w_.boolean(value);
  }
  // Writes null for an absent value instead of leaving the key out, so a record has the same keys
  // whatever is set. An empty string stays an empty string and so differs from null.
  void opt_text(std::string_view name, const std::optional<std::string>& value) {
    w_.key(name);
    if (value) {
      w_.string(*value);
    } else {
      w_.null();
    }
  }
  void opt_u64(std::string_view name, const std::optional<uint32_t>& value) {
    w_.key(name);
    if (value) {
      w_.u64(*value);
    } else {
      w_.null();
    }
  }
  void texts(std::string_view name, const std::vector<std::string>& values) {
    w_.key(name);
    w_.begin_array();
    for (const auto& v : values) w_.string(v);
    w_.end_array();
  }
  void member_expr(std::string_view name, const AstExpr& e) {
    w_.key(name);
    expr(e);
  }
  void opt_expr(std::string_view name, const std::optional<ExprBox>& e) {
    w_.key(name);
    if (e) {
      // The first star opens the optional, the second the box.
      expr(**e);
    } else {
      w_.null();
    }
  }
  void opt_expr(std::string_view name, const std::optional<AstExpr>& e) {
    w_.key(name);
    if (e) {
      expr(*e);
    } else {
      w_.null();
    }
  }
  template <typename T>
  void exprs(std::string_view name, const std::vector<T>& values) {
    w_.key(name);
    w_.begin_array();
    for (const auto& v : values) {
      // Lists hold either boxes or plain expressions; the branch is chosen at compile time, so
      // only the form that fits `T` is instantiated.
      if constexpr (std::is_same_v<T, ExprBox>) {
        expr(*v);
      } else {
        expr(v);
      }
    }
    w_.end_array();
  }
  void paths(std::string_view name, const std::vector<PathPattern>& values) {
    w_.key(name);
    w_.begin_array();
    for (const auto& p : values) path(p);
    w_.end_array();
  }

  // --- records ---------------------------------------------------------------------------------
  void property_access(const PropertyAccess& p) {
    w_.begin_object();
    member_expr("object", *p.object);
    text("key", p.key);
    span(p.span);
    w_.end_object();
  }
  void where(std::string_view name, const std::optional<WhereClause>& clause) {
    w_.key(name);
    if (!clause) {
      w_.null();
      return;
    }
    w_.begin_object();
    member_expr("predicate", clause->predicate);
    span(clause->span);
    w_.end_object();
  }
  // Serves WITH and RETURN, and also the YIELD items of CALL, which therefore have the same shape.
  void return_items(std::string_view name, const std::vector<ReturnItem>& items) {
    w_.key(name);
    w_.begin_array();
    for (const auto& item : items) {
      w_.begin_object();
      member_expr("expr", item.expr);
      opt_text("alias", item.alias);
      opt_text("display", item.display);
      span(item.span);
      w_.end_object();
    }
    w_.end_array();
  }
  void order_by(const std::optional<OrderByClause>& clause) {
    w_.key("order_by");
    if (!clause) {
      w_.null();
      return;
    }
    w_.begin_object();
    w_.key("items");
    w_.begin_array();
    for (const auto& item : clause->items) {
      w_.begin_object();
      member_expr("expr", item.expr);
      text("order", item.order == SortOrder::kDescending ? "Descending" : "Ascending");
      span(item.span);
      w_.end_object();
    }
    w_.end_array();
    span(clause->span);
    w_.end_object();
  }
  void labels_item(const LabelsItem& item) {
    w_.begin_object();
    text("var", item.var);
    texts("labels", item.labels);
    span(item.span);
    w_.end_object();
  }
  // Shared by SET and by the two action lists of MERGE. Items keep their order, and an empty list
  // gives an empty array.
  void set_items(std::string_view name, const std::vector<SetItem>& items) {
    w_.key(name);
    w_.begin_array();
    for (const auto& item : items) {
      w_.begin_object();
      std::visit(Overloaded{[&](const SetPropertyItem& i) {
                              w_.key("Property");
                              w_.begin_object();
                              w_.key("target");
                              property_access(i.target);
                              member_expr("value", i.value);
                              span(i.span);
                              w_.end_object();
                            },
                            [&](const SetPropertyMergeItem& i) {
                              w_.key("PropertyMerge");
                              var_map(i.var, i.map, i.span);
                            },
                            [&](const SetPropertyReplaceItem& i) {
                              w_.key("PropertyReplace");
                              // Same payload as a merge item, so the tag alone tells `n = map`
                              // from `n += map`.
                              var_map(i.var, i.map, i.span);
                            },
                            [&](const LabelsItem& i) {
                              w_.key("Label");
                              labels_item(i);
                            }},
                 item);
      w_.end_object();
    }
    w_.end_array();
  }
  void var_map(const std::string& var, const AstExpr& map, const Span& s) {
    w_.begin_object();
    text("var", var);
    member_expr("map", map);
    span(s);
    w_.end_object();
  }

  // --- clauses ---------------------------------------------------------------------------------
  void clause(const Clause& c) {
    w_.begin_object();
    w_.key(clause_tag(c.kind));
    w_.begin_object();
    std::visit([this](const auto& record) { clause_members(record); }, c.record);
    w_.end_object();
    w_.end_object();
  }
  void clause_members(const MatchClause& c) {
    paths("patterns", c.patterns);
    where("where_clause", c.where_clause);
    span(c.span);
  }
  void clause_members(const WithClause& c) {
    flag("distinct", c.distinct);
    return_items("items", c.items);
    order_by(c.order_by);
    opt_expr("skip", c.skip);
    opt_expr("limit", c.limit);
    where("where_clause", c.where_clause);
    span(c.span);
  }
  void clause_members(const ReturnClause& c) {
    flag("distinct", c.distinct);
    return_items("items", c.items);
    order_by(c.order_by);
    opt_expr("skip", c.skip);
    opt_expr("limit", c.limit);
    span(c.span);
  }
  void clause_members(const CreateClause& c) {
    paths("patterns", c.patterns);
    span(c.span);
  }
  void clause_members(const MergeClause& c) {
    w_.key("pattern");
    path(c.pattern);
    set_items("on_create", c.on_create);
    set_items("on_match", c.on_match);
    span(c.span);
  }
  void clause_members(const SetClause& c) {
    set_items("items", c.items);
    span(c.span);
  }
  void clause_members(const RemoveClause& c) {
    w_.key("items");
    w_.begin_array();
    for (const auto& item : c.items) {
      w_.begin_object();
      std::visit(Overloaded{[&](const RemovePropertyItem& i) {
                              w_.key("Property");
                              // A removed property is a pair, the access and then the item's span,
                              // where SET uses an object with named members. The access object has
                              // its own span as well.
                              w_.begin_array();
                              property_access(i.target);
                              span_value(i.span);
                              w_.end_array();
                            },
                            [&](const LabelsItem& i) {
                              w_.key("Label");
                              labels_item(i);
                            }},
                 item);
      w_.end_object();
    }
    w_.end_array();
    span(c.span);
  }
  void clause_members(const DeleteClause& c) {
    flag("detach", c.detach);
    exprs("exprs", c.exprs);
    span(c.span);
  }
  void clause_members(const UnwindClause& c) {
    member_expr("expr", c.expr);
    text("alias", c.alias);
    span(c.span);
  }
  void clause_members(const CallClause& c) {
    texts("procedure", c.procedure);
    exprs("args", c.args);
    flag("args_explicit", c.args_explicit);
    return_items("yield_items", c.yield_items);
    span(c.span);
  }
  // No query is nested here: a union writes just its flag and span, unlike `GraphOp::Union`, which
  // owns its input plans.
  void clause_members(const UnionClause& c) {
    flag("all", c.all);
    span(c.span);
  }

  // --- expressions -----------------------------------------------------------------------------
  void expr_payload(const AstLiteral& e) {
    w_.begin_object();
    // Null has no value to pair with a span, so its payload is the span object itself: {"Null":
    // {"start": 3, "end": 7}}. It returns here because the code after the visit closes an array
    // that this case does not open.
    if (std::holds_alternative<std::monostate>(e.value)) {
      w_.key("Null");
      span_value(e.span);
      w_.end_object();
      return;
    }
    // Each branch with a value opens an array and writes that value; the span and the closing
    // calls are shared after the visit. The integer 7 at 3 to 4 gives {"Int": [7, {"start": 3,
    // "end": 4}]}. The empty branch for `std::monostate` is there because a visit must accept
    // every alternative.
    std::visit(Overloaded{[&](int64_t v) {
                            w_.key("Int");
                            w_.begin_array();
                            w_.i64(v);
                          },
                          [&](double v) {
                            w_.key("Float");
                            w_.begin_array();
                            w_.float_number(v);
                          },
                          [&](const std::string& v) {
                            w_.key("Str");
                            w_.begin_array();
                            w_.string(v);
                          },
                          [&](bool v) {
                            w_.key("Bool");
                            w_.begin_array();
                            w_.boolean(v);
                          },
                          [&](std::monostate) {}},
               e.value);
    span_value(e.span);
    w_.end_array();
    w_.end_object();
  }
  void expr_payload(const VarRef& e) {
    w_.begin_object();
    text("name", e.name);
    span(e.span);
    w_.end_object();
  }
  void expr_payload(const PropertyAccess& e) { property_access(e); }
  void expr_payload(const BinaryOp& e) {
    w_.begin_object();
    text("op", kBinaryNames[static_cast<size_t>(e.op) % kBinaryNames.size()]);
    member_expr("left", *e.left);
    member_expr("right", *e.right);
    span(e.span);
    w_.end_object();
  }
  void expr_payload(const UnaryOp& e) {
    w_.begin_object();
    // An operator other than `kNeg` is written as "Not". IS NULL tests have their own node here,
    // while the IR counts them among the unary operators.
    text("op", e.op == UnaryOperator::kNeg ? "Neg" : "Not");
    member_expr("expr", *e.expr);
    span(e.span);
    w_.end_object();
  }
  void expr_payload(const FunctionCall& e) {
    w_.begin_object();
    texts("name", e.name);
    flag("distinct", e.distinct);
    flag("star", e.star);
    exprs("args", e.args);
    span(e.span);
    w_.end_object();
  }
  void expr_payload(const ListLiteral& e) {
    w_.begin_object();
    exprs("elements", e.elements);
    span(e.span);
    w_.end_object();
  }
  void expr_payload(const MapLiteral& e) {
    w_.begin_object();
    // The map's own keys become JSON keys inside a nested object, so a key called "span" does not
    // collide with the record's own `span`.
    w_.key("entries");
    w_.begin_object();
    for (const auto& [key, value] : e.entries) member_expr(key, *value);
    w_.end_object();
    w_.key("key_spans");
    w_.begin_object();
    for (const auto& [key, key_span] : e.key_spans) {
      w_.key(key);
      span_value(key_span);
    }
    w_.end_object();
    span(e.span);
    w_.end_object();
  }
  void expr_payload(const ParamRef& e) {
    w_.begin_object();
    text("name", e.name);
    span(e.span);
    w_.end_object();
  }
  void expr_payload(const CaseExpr& e) {
    w_.begin_object();
    opt_expr("subject", e.subject);
    w_.key("when_clauses");
    w_.begin_array();
    for (const auto& arm : e.when_clauses) {
      w_.begin_object();
      member_expr("condition", *arm.condition);
      member_expr("result", *arm.result);
      span(arm.span);
      w_.end_object();
    }
    w_.end_array();
    // Without ELSE this is null, whereas `ELSE null` gives a "Literal" object with a "Null"
    // payload.
    opt_expr("else_expr", e.else_expr);
    span(e.span);
    w_.end_object();
  }
  void expr_payload(const ListComprehension& e) {
    w_.begin_object();
    text("var", e.var);
    // The list is required and its box is dereferenced without a test; the filter and the
    // projection may be absent and are then null.
    member_expr("list", *e.list);
    opt_expr("filter", e.filter);
    opt_expr("projection", e.projection);
    span(e.span);
    w_.end_object();
  }
  void expr_payload(const Quantifier& e) {
    w_.begin_object();
    text("kind", quantifier_tag(e.kind));
    text("var", e.var);
    member_expr("list", *e.list);
    member_expr("predicate", *e.predicate);
    span(e.span);
    w_.end_object();
  }
  void expr_payload(const PatternComprehension& e) {
    w_.begin_object();
    opt_text("var", e.var);
    w_.key("pattern");
    path(e.pattern);
    opt_expr("filter", e.filter);
    member_expr("projection", *e.projection);
    span(e.span);
    w_.end_object();
  }
  void expr_payload(const PatternPredicate& e) {
    w_.begin_object();
    w_.key("pattern");
    path(e.pattern);
    span(e.span);
    w_.end_object();
  }
  // The body is tagged once more inside the payload. "Simple" has just a pattern and an optional
  // filter; "Full" goes back into `query`, so the nested query is written in the same form as a
  // top-level one, dialect included.
  void expr_payload(const ExistentialSubquery& e) {
    w_.begin_object();
    w_.key("body");
    w_.begin_object();
    std::visit(Overloaded{[&](const SimpleSubqueryBody& body) {
                            w_.key("Simple");
                            w_.begin_object();
                            w_.key("pattern");
                            path(body.pattern);
                            opt_expr("filter", body.filter);
                            w_.end_object();
                          },
                          [&](const Box<AstQuery>& body) {
                            w_.key("Full");
                            query(*body);
                          }},
               e.body);
    w_.end_object();
    span(e.span);
    w_.end_object();
  }
  void expr_payload(const LabelPredicate& e) {
    w_.begin_object();
    text("var", e.var);
    texts("labels", e.labels);
    span(e.span);
    w_.end_object();
  }
  void expr_payload(const IsNullExpr& e) {
    w_.begin_object();
    member_expr("expr", *e.expr);
    // `x IS NOT NULL` has the tag "IsNull" with true here; the IR has a separate operator for it.
    flag("negated", e.negated);
    span(e.span);
    w_.end_object();
  }
  void expr_payload(const InListExpr& e) {
    w_.begin_object();
    member_expr("expr", *e.expr);
    member_expr("list", *e.list);
    flag("negated", e.negated);
    span(e.span);
    w_.end_object();
  }
  void expr_payload(const StringOpExpr& e) {
    w_.begin_object();
    member_expr("expr", *e.expr);
    text("op", string_operator_tag(e.op));
    member_expr("pattern", *e.pattern);
    span(e.span);
    w_.end_object();
  }
  void expr_payload(const RegexMatchExpr& e) {
    w_.begin_object();
    member_expr("expr", *e.expr);
    member_expr("pattern", *e.pattern);
    span(e.span);
    w_.end_object();
  }
  // Parentheses stay visible as a level of their own: `(1)` gives "Parenthesized" around
  // "Literal", so it differs from `1`.
  void expr_payload(const ParenthesizedExpr& e) {
    w_.begin_object();
    member_expr("inner", *e.inner);
    span(e.span);
    w_.end_object();
  }

  PrettyJsonWriter& w_;
};

}  // namespace

}  // namespace kw::cypher

namespace kw::ir::json {

using cypher::AstWriter;

// Adds one value at the writer's current position and leaves the writer with the caller, who can
// place the query inside a larger structure.
void serialize_ast_query_json(const cypher::AstQuery& query, PrettyJsonWriter& writer) {
  AstWriter(writer).query(query);
}

void serialize_ast_expr_json(const cypher::AstExpr& expr, PrettyJsonWriter& writer) {
  AstWriter(writer).expr(expr);
}

void serialize_path_pattern_json(const cypher::PathPattern& pattern, PrettyJsonWriter& writer) {
  AstWriter(writer).path(pattern);
}

void serialize_span_json(const Span& span, PrettyJsonWriter& writer) {
  AstWriter(writer).span_value(span);
}

std::string ast_query_json(const cypher::AstQuery& query) {
  PrettyJsonWriter writer;
  serialize_ast_query_json(query, writer);
  // The writer gives up its text here, hence the cast to an rvalue; it is local and not used
  // again.
  return std::move(writer).take();
}

}  // namespace kw::ir::json
