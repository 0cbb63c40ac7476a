/*
 * Renders syntax trees as one-line text by recursive descent, with no shared state: every helper
 * returns a new string that its caller appends. The debug_string overloads at the end enter at the
 * expression, pattern, clause or query level. Expressions go through render, which picks a
 * render_record overload by the record's type. Patterns lead back into expressions through their
 * property maps, and an EXISTS body that is a whole query leads back to render_query.
 */
#include "cypher/ast_debug.h"

#include "cypher/token.h"

namespace kw::cypher {

namespace {

// Concatenation by appending, which also keeps g++ 12 from false overflow warnings on
// `"literal" + string`.
template <typename... Parts>
std::string cat(const Parts&... parts) {
  // Each part must convert to std::string_view, so numbers go through std::to_string first.
  // Temporaries passed as parts live until the call has copied them.
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// Borrows the token dump's quoting, so string literals look the same in both. The cut drops the 7
// characters of `StrLit(` and the closing parenthesis: `StrLit("abc")` has 13 characters, and
// substr(7, 5) leaves `"abc"` with its quotes. A change to that dump format must be matched here.
std::string quoted(const std::string& text) {
  Token token;
  token.kind = TokenKind::kStrLit;
  token.text = text;
  const std::string debug = debug_text(token);  // StrLit("…")
  return debug.substr(7, debug.size() - 8);
}

std::string_view binary_symbol(BinaryOperator op) {
  // With no default label, compilers that check enum switches can report an operator added without
  // a symbol. The "?" after the switch is reached only by a value outside the listed enumerators.
  switch (op) {
    case BinaryOperator::kEq: return "=";
    case BinaryOperator::kNeq: return "<>";
    case BinaryOperator::kLt: return "<";
    case BinaryOperator::kLte: return "<=";
    case BinaryOperator::kGt: return ">";
    case BinaryOperator::kGte: return ">=";
    case BinaryOperator::kAnd: return "AND";
    case BinaryOperator::kOr: return "OR";
    case BinaryOperator::kXor: return "XOR";
    case BinaryOperator::kAdd: return "+";
    case BinaryOperator::kSub: return "-";
    case BinaryOperator::kMul: return "*";
    case BinaryOperator::kDiv: return "/";
    case BinaryOperator::kMod: return "%";
    case BinaryOperator::kPow: return "^";
  }
  return "?";
}

std::string_view quantifier_name(QuantifierKind kind) {
  switch (kind) {
    case QuantifierKind::kAll: return "all";
    case QuantifierKind::kAny: return "any";
    case QuantifierKind::kNone: return "none";
    case QuantifierKind::kSingle: return "single";
  }
  return "?";
}

std::string_view string_operator_name(StringOperator op) {
  switch (op) {
    case StringOperator::kStartsWith: return "starts-with";
    case StringOperator::kEndsWith: return "ends-with";
    case StringOperator::kContains: return "contains";
  }
  return "?";
}

// Items rendered by `render` and separated by `separator`.
template <typename List, typename Render>
std::string join(const List& items, std::string_view separator, Render render) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    // The separator goes before every item but the first, so an empty list gives an empty string
    // and one item gives no separator.
    if (!first) out.append(separator);
    out.append(render(item));
    first = false;
  }
  return out;
}

std::string join_dotted(const std::vector<std::string>& parts) {
  return join(parts, ".", [](const std::string& s) { return s; });
}

// Declared early because records, patterns and nested queries render each other recursively.
std::string render(const AstExpr& e);
std::string render_query(const AstQuery& q);

// The "-" holds the place of an absent part so that later parts keep their position: `[x IN xs |
// y]` gives `(listcomp x xs - y)`, while `[x IN xs WHERE y]` gives `(listcomp x xs y -)`.
std::string render_opt(const std::optional<ExprBox>& e) { return e ? render(**e) : "-"; }

// Brings its own leading space, so a pattern without properties gets no stray blank.
std::string render_props(const std::optional<ExprBox>& props) {
  return props ? cat(" ", render(**props)) : "";
}

std::string render_node(const NodePattern& n) {
  std::string out = cat("(", n.var.value_or(""));
  for (const auto& l : n.labels) out += cat(":", l);
  return cat(out, render_props(n.properties), ")");
}

std::string render_rel(const RelPattern& r) {
  std::string detail = r.var.value_or("");
  // The first type follows a colon and later ones a bar: A and B give `:A|B`.
  for (size_t i = 0; i < r.types.size(); ++i) detail += cat(i ? "|" : ":", r.types[i]);
  // Either bound alone brings out the star: 1 and 3 give `*1..3`, only a minimum of 2 gives
  // `*2..`, only a maximum of 3 gives `*..3`. An exact count of 2 held as equal bounds prints as
  // `*2..2`. With neither bound, a single hop, nothing is added.
  if (r.min_hops || r.max_hops) {
    detail += "*";
    if (r.min_hops) detail += std::to_string(*r.min_hops);
    detail += "..";
    if (r.max_hops) detail += std::to_string(*r.max_hops);
  }
  detail += render_props(r.properties);
  // Brackets are written even when empty, so a bare arrow shows as `-[]->`.
  switch (r.direction) {
    case Direction::kOut: return cat("-[", detail, "]->");
    case Direction::kIn: return cat("<-[", detail, "]-");
    case Direction::kUndirected: return cat("-[", detail, "]-");
  }
  return detail;
}

// Elements follow each other without spaces, as in `p=(a)-[:R]->(b)`.
std::string render_pattern(const PathPattern& p) {
  std::string out = p.var ? cat(*p.var, "=") : "";
  for (const PatternElement& el : p.elements) {
    if (const auto* n = std::get_if<NodePattern>(&el)) {
      out += render_node(*n);
    } else {
      out += render_rel(std::get<RelPattern>(el));
    }
  }
  return out;
}

// kind() is the index of the held alternative, so each std::get matches its case. Quoting keeps
// the string "1" apart from the integer 1.
std::string render_literal(const AstLiteral& r) {
  switch (r.kind()) {
    case AstLiteral::Kind::kInt: return std::to_string(std::get<int64_t>(r.value));
    case AstLiteral::Kind::kFloat: return float_debug_text(std::get<double>(r.value));
    case AstLiteral::Kind::kStr: return quoted(std::get<std::string>(r.value));
    case AstLiteral::Kind::kBool: return std::get<bool>(r.value) ? "true" : "false";
    case AstLiteral::Kind::kNull: return "null";
  }
  return "?";
}

// One overload is needed for each alternative of AstExpr::Node; a new record without one stops
// render from compiling.
std::string render_record(const AstLiteral& r) { return render_literal(r); }
std::string render_record(const VarRef& r) { return r.name; }
std::string render_record(const ParamRef& r) { return cat("$", r.name); }
// Nests from the left: `a.b.c` gives `(. (. a b) c)`.
std::string render_record(const PropertyAccess& r) {
  return cat("(. ", render(*r.object), " ", r.key, ")");
}
std::string render_record(const BinaryOp& r) {
  return cat("(", binary_symbol(r.op), " ", render(*r.left), " ", render(*r.right), ")");
}
// Negation prints as `neg`, which keeps it distinct from the binary `-`.
std::string render_record(const UnaryOp& r) {
  return cat(r.op == UnaryOperator::kNot ? "(NOT " : "(neg ", render(*r.expr), ")");
}
// `f(DISTINCT x)` gives `(call f DISTINCT x)` and `f(*)` gives `(call f *)`. A subscript is also a
// call: `xs[0]` gives `(call _subscript xs 0)`.
std::string render_record(const FunctionCall& r) {
  std::string out = cat("(call ", join_dotted(r.name));
  if (r.distinct) out += " DISTINCT";
  if (r.star) out += " *";
  for (const auto& a : r.args) out += cat(" ", render(*a));
  return cat(out, ")");
}
std::string render_record(const ListLiteral& r) {
  return cat("[", join(r.elements, " ", [](const ExprBox& e) { return render(*e); }), "]");
}
// Entries come in key order, not as written: `{b: 1, a: 2}` gives `{a: 2, b: 1}`.
std::string render_record(const MapLiteral& r) {
  const auto entry = [](const auto& kv) { return cat(kv.first, ": ", render(*kv.second)); };
  return cat("{", join(r.entries, ", ", entry), "}");
}
// An expression right after `case` marks the simple form: `CASE x WHEN 1 THEN 2 ELSE 3 END` gives
// `(case x (when 1 2) (else 3))`. The searched form goes straight to its first `(when`.
std::string render_record(const CaseExpr& r) {
  std::string out = "(case";
  if (r.subject) out += cat(" ", render(**r.subject));
  for (const auto& w : r.when_clauses) {
    out += cat(" (when ", render(*w.condition), " ", render(*w.result), ")");
  }
  if (r.else_expr) out += cat(" (else ", render(**r.else_expr), ")");
  return cat(out, ")");
}
std::string render_record(const ListComprehension& r) {
  return cat("(listcomp ", r.var, " ", render(*r.list), " ", render_opt(r.filter), " ",
             render_opt(r.projection), ")");
}
std::string render_record(const Quantifier& r) {
  return cat("(", quantifier_name(r.kind), " ", r.var, " ", render(*r.list), " ",
             render(*r.predicate), ")");
}
// The path variable has its own slot because the comprehension holds it, not the pattern, so no
// `p=` prefix appears. The projection is mandatory and needs no placeholder.
std::string render_record(const PatternComprehension& r) {
  return cat("(patcomp ", r.var.value_or("-"), " ", render_pattern(r.pattern), " ",
             render_opt(r.filter), " ", render(*r.projection), ")");
}
std::string render_record(const PatternPredicate& r) {
  return cat("(pattern ", render_pattern(r.pattern), ")");
}
std::string render_record(const ExistentialSubquery& r) {
  // The simple form shows a pattern and a filter slot; the full form puts the nested query in
  // braces.
  if (const auto* simple = std::get_if<SimpleSubqueryBody>(&r.body)) {
    return cat("(exists ", render_pattern(simple->pattern), " ", render_opt(simple->filter), ")");
  }
  return cat("(exists {", render_query(*std::get<Box<AstQuery>>(r.body)), "})");
}
std::string render_record(const LabelPredicate& r) {
  std::string out = cat("(labels ", r.var);
  for (const auto& l : r.labels) out += cat(" ", l);
  return cat(out, ")");
}
// Negation is part of the head word, so `x IS NOT NULL` gives `(is-not-null x)`, while `NOT x IS
// NULL` as a separate operator shows a `(NOT …)` around `(is-null x)`.
std::string render_record(const IsNullExpr& r) {
  return cat(r.negated ? "(is-not-null " : "(is-null ", render(*r.expr), ")");
}
std::string render_record(const InListExpr& r) {
  return cat(r.negated ? "(not-in " : "(in ", render(*r.expr), " ", render(*r.list), ")");
}
std::string render_record(const StringOpExpr& r) {
  return cat("(", string_operator_name(r.op), " ", render(*r.expr), " ", render(*r.pattern), ")");
}
std::string render_record(const RegexMatchExpr& r) {
  return cat("(=~ ", render(*r.expr), " ", render(*r.pattern), ")");
}
// Written parentheses stay visible: `(a + b)` gives `(paren (+ a b))`, so trees that differ only
// in them render differently.
std::string render_record(const ParenthesizedExpr& r) {
  return cat("(paren ", render(*r.inner), ")");
}

std::string render(const AstExpr& e) {
  return std::visit([](const auto& r) { return render_record(r); }, e.node);
}

// The stored display text is not shown; only the expression and its alias are.
std::string render_items(const std::vector<ReturnItem>& items) {
  return join(items, ", ", [](const ReturnItem& item) {
    return item.alias ? cat(render(item.expr), " AS ", *item.alias) : render(item.expr);
  });
}

// Shared by WITH and RETURN. Each part brings its leading space, so absent parts leave no trace.
// Ascending order prints no keyword, whether it was written out or defaulted.
std::string render_projection_tail(const std::optional<OrderByClause>& order_by,
                                   const std::optional<AstExpr>& skip,
                                   const std::optional<AstExpr>& limit) {
  std::string out;
  if (order_by) {
    out += cat(" ORDER BY ", join(order_by->items, ", ", [](const SortItem& s) {
                 return cat(render(s.expr), s.order == SortOrder::kDescending ? " DESC" : "");
               }));
  }
  if (skip) out += cat(" SKIP ", render(*skip));
  if (limit) out += cat(" LIMIT ", render(*limit));
  return out;
}

std::string render_labels(const LabelsItem& item) {
  std::string out = item.var;
  for (const auto& l : item.labels) out += cat(":", l);
  return out;
}

std::string render_set_item(const SetItem& item) {
  return std::visit(
      [](const auto& i) -> std::string {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, SetPropertyItem>) {
          // Targets print as `n.key`, not in the `(. n key)` form that the same access takes
          // inside an expression.
          return cat(render(*i.target.object), ".", i.target.key, " = ", render(i.value));
        } else if constexpr (std::is_same_v<T, SetPropertyMergeItem>) {
          return cat(i.var, " += ", render(i.map));
        } else if constexpr (std::is_same_v<T, SetPropertyReplaceItem>) {
          return cat(i.var, " = ", render(i.map));
        } else {
          return render_labels(i);
        }
      },
      item);
}

std::string render_remove_item(const RemoveItem& item) {
  if (const auto* prop = std::get_if<RemovePropertyItem>(&item)) {
    return cat(render(*prop->target.object), ".", prop->target.key);
  }
  return render_labels(std::get<LabelsItem>(item));
}

std::string render_patterns(const std::vector<PathPattern>& patterns) {
  return join(patterns, ", ", render_pattern);
}

std::string render_expr_list(const std::vector<AstExpr>& exprs) {
  return join(exprs, ", ", [](const AstExpr& e) { return render(e); });
}

// `kind` must agree with the alternative held in `record`, because the results of as<T>() are
// dereferenced unchecked. The kind cannot be read off the variant index: MATCH and OPTIONAL MATCH
// share MatchClause, giving 12 kinds for 11 records.
std::string render_clause(const Clause& c) {
  switch (c.kind) {
    case Clause::Kind::kMatch:
    case Clause::Kind::kOptionalMatch: {
      const auto& m = *c.as<MatchClause>();
      std::string out = cat(c.kind == Clause::Kind::kMatch ? "MATCH " : "OPTIONAL MATCH ",
                            render_patterns(m.patterns));
      if (m.where_clause) out += cat(" WHERE ", render(m.where_clause->predicate));
      return out;
    }
    case Clause::Kind::kWith: {
      const auto& w = *c.as<WithClause>();
      std::string out = cat("WITH ", w.distinct ? "DISTINCT " : "", render_items(w.items),
                            render_projection_tail(w.order_by, w.skip, w.limit));
      // WHERE comes after ORDER BY, SKIP and LIMIT, as in Cypher, where it filters the rows that
      // WITH passes on.
      if (w.where_clause) out += cat(" WHERE ", render(w.where_clause->predicate));
      return out;
    }
    case Clause::Kind::kReturn: {
      const auto& r = *c.as<ReturnClause>();
      return cat("RETURN ", r.distinct ? "DISTINCT " : "", render_items(r.items),
                 render_projection_tail(r.order_by, r.skip, r.limit));
    }
    case Clause::Kind::kCreate:
      return cat("CREATE ", render_patterns(c.as<CreateClause>()->patterns));
    case Clause::Kind::kMerge: {
      const auto& m = *c.as<MergeClause>();
      std::string out = cat("MERGE ", render_pattern(m.pattern));
      // Several ON CREATE SET groups print as one list, and always before the ON MATCH items, so
      // how the groups were interleaved in the source is not visible.
      if (!m.on_create.empty()) {
        out += cat(" ON CREATE SET ", join(m.on_create, ", ", render_set_item));
      }
      if (!m.on_match.empty()) {
        out += cat(" ON MATCH SET ", join(m.on_match, ", ", render_set_item));
      }
      return out;
    }
    case Clause::Kind::kSet:
      return cat("SET ", join(c.as<SetClause>()->items, ", ", render_set_item));
    case Clause::Kind::kRemove:
      return cat("REMOVE ", join(c.as<RemoveClause>()->items, ", ", render_remove_item));
    case Clause::Kind::kDelete: {
      const auto& d = *c.as<DeleteClause>();
      return cat(d.detach ? "DETACH DELETE " : "DELETE ", render_expr_list(d.exprs));
    }
    case Clause::Kind::kUnwind: {
      const auto& u = *c.as<UnwindClause>();
      return cat("UNWIND ", render(u.expr), " AS ", u.alias);
    }
    case Clause::Kind::kCall: {
      const auto& call = *c.as<CallClause>();
      std::string out = "CALL ";
      // An empty procedure name marks the subquery form, whose body the tree does not keep.
      if (call.procedure.empty()) {
        out += "{}";
      } else {
        out += join_dotted(call.procedure);
        // Keeps `CALL a.b` apart from `CALL a.b()`, which both have an empty argument list.
        if (call.args_explicit) out += cat("(", render_expr_list(call.args), ")");
      }
      if (!call.yield_items.empty()) out += cat(" YIELD ", render_items(call.yield_items));
      return out;
    }
    case Clause::Kind::kUnion:
      return c.as<UnionClause>()->all ? "UNION ALL" : "UNION";
  }
  return "?";
}

// UNION is a clause like the others here, so a union reads `RETURN 1 ; UNION ALL ; RETURN 2`.
std::string render_query(const AstQuery& q) { return join(q.clauses, " ; ", render_clause); }

}  // namespace

std::string debug_string(const AstExpr& expr) { return render(expr); }
std::string debug_string(const PathPattern& pattern) { return render_pattern(pattern); }
std::string debug_string(const Clause& clause) { return render_clause(clause); }
std::string debug_string(const AstQuery& query) { return render_query(query); }

}  // namespace kw::cypher
