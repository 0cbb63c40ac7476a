#include "cypher/ast_debug.h"

#include "cypher/token.h"

namespace kw::cypher {

namespace {

std::string quoted(const std::string& text) {
  Token token;
  token.kind = TokenKind::kStrLit;
  token.text = text;
  const std::string debug = debug_text(token);  // StrLit("…")
  return debug.substr(7, debug.size() - 8);
}

std::string_view binary_symbol(BinaryOperator op) {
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

std::string join_dotted(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    out += i ? "." : "";
    out += parts[i];
  }
  return out;
}

std::string render(const AstExpr& e);

std::string render_opt(const std::optional<ExprBox>& e) { return e ? render(**e) : "-"; }

std::string render_props(const std::optional<ExprBox>& props) {
  return props ? std::string(" ") + render(**props) : "";
}

std::string render_node(const NodePattern& n) {
  std::string out = std::string("(") + n.var.value_or("");
  for (const auto& l : n.labels) {
    out += ":";
    out += l;
  }
  return out + render_props(n.properties) + ")";
}

std::string render_rel(const RelPattern& r) {
  std::string detail = r.var.value_or("");
  for (size_t i = 0; i < r.types.size(); ++i) detail += std::string(i ? "|" : ":") + r.types[i];
  if (r.min_hops || r.max_hops) {
    detail += "*";
    if (r.min_hops) detail += std::to_string(*r.min_hops);
    detail += "..";
    if (r.max_hops) detail += std::to_string(*r.max_hops);
  }
  detail += render_props(r.properties);
  const std::string body = std::string("[") + detail + "]";
  switch (r.direction) {
    case Direction::kOut: return std::string("-") + body + "->";
    case Direction::kIn: return std::string("<-") + body + "-";
    case Direction::kUndirected: return std::string("-") + body + "-";
  }
  return body;
}

std::string render_pattern(const PathPattern& p) {
  std::string out = p.var ? *p.var + "=" : "";
  for (const PatternElement& el : p.elements) {
    if (const auto* n = std::get_if<NodePattern>(&el)) {
      out += render_node(*n);
    } else {
      out += render_rel(std::get<RelPattern>(el));
    }
  }
  return out;
}

std::string render_query(const AstQuery& q);

std::string render(const AstExpr& e) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, AstLiteral>) {
          switch (r.kind()) {
            case AstLiteral::Kind::kInt: return std::to_string(std::get<int64_t>(r.value));
            case AstLiteral::Kind::kFloat: return float_debug_text(std::get<double>(r.value));
            case AstLiteral::Kind::kStr: return quoted(std::get<std::string>(r.value));
            case AstLiteral::Kind::kBool: return std::get<bool>(r.value) ? "true" : "false";
            case AstLiteral::Kind::kNull: return "null";
          }
          return "?";
        } else if constexpr (std::is_same_v<T, VarRef>) {
          return r.name;
        } else if constexpr (std::is_same_v<T, PropertyAccess>) {
          return std::string("(. ") + render(*r.object) + std::string(" ") + r.key + ")";
        } else if constexpr (std::is_same_v<T, BinaryOp>) {
          return std::string("(") + std::string(binary_symbol(r.op)) + std::string(" ") + render(*r.left) + " " +
                 render(*r.right) + ")";
        } else if constexpr (std::is_same_v<T, UnaryOp>) {
          return std::string(r.op == UnaryOperator::kNot ? "(NOT " : "(neg ") + render(*r.expr) +
                 ")";
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          std::string out = std::string("(call ") + join_dotted(r.name);
          if (r.distinct) out += " DISTINCT";
          if (r.star) out += " *";
          for (const auto& a : r.args) {
            out += " ";
            out += render(*a);
          }
          return out + ")";
        } else if constexpr (std::is_same_v<T, ListLiteral>) {
          std::string out = "[";
          for (size_t i = 0; i < r.elements.size(); ++i) {
            out += i ? " " : "";
            out += render(*r.elements[i]);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, MapLiteral>) {
          std::string out = "{";
          bool first = true;
          for (const auto& [k, v] : r.entries) {
            out += first ? "" : ", ";
            out += k + std::string(": ") + render(*v);
            first = false;
          }
          return out + "}";
        } else if constexpr (std::is_same_v<T, ParamRef>) {
          return std::string("$") + r.name;
        } else if constexpr (std::is_same_v<T, CaseExpr>) {
          std::string out = "(case";
          if (r.subject) out += std::string(" ") + render(**r.subject);
          for (const auto& w : r.when_clauses) {
            out += " (when ";
            out += render(*w.condition) + std::string(" ") + render(*w.result) + ")";
          }
          if (r.else_expr) out += std::string(" (else ") + render(**r.else_expr) + ")";
          return out + ")";
        } else if constexpr (std::is_same_v<T, ListComprehension>) {
          return std::string("(listcomp ") + r.var + std::string(" ") + render(*r.list) + std::string(" ") + render_opt(r.filter) + " " +
                 render_opt(r.projection) + ")";
        } else if constexpr (std::is_same_v<T, Quantifier>) {
          return std::string("(") + std::string(quantifier_name(r.kind)) + std::string(" ") + r.var + std::string(" ") + render(*r.list) +
                 std::string(" ") + render(*r.predicate) + ")";
        } else if constexpr (std::is_same_v<T, PatternComprehension>) {
          return std::string("(patcomp ") + r.var.value_or("-") + std::string(" ") + render_pattern(r.pattern) + " " +
                 render_opt(r.filter) + std::string(" ") + render(*r.projection) + ")";
        } else if constexpr (std::is_same_v<T, PatternPredicate>) {
          return std::string("(pattern ") + render_pattern(r.pattern) + ")";
        } else if constexpr (std::is_same_v<T, ExistentialSubquery>) {
          if (const auto* simple = std::get_if<SimpleSubqueryBody>(&r.body)) {
            return std::string("(exists ") + render_pattern(simple->pattern) + std::string(" ") + render_opt(simple->filter) +
                   ")";
          }
          return std::string("(exists {") + render_query(*std::get<Box<AstQuery>>(r.body)) + "})";
        } else if constexpr (std::is_same_v<T, LabelPredicate>) {
          std::string out = std::string("(labels ") + r.var;
          for (const auto& l : r.labels) {
            out += " ";
            out += l;
          }
          return out + ")";
        } else if constexpr (std::is_same_v<T, IsNullExpr>) {
          return std::string(r.negated ? "(is-not-null " : "(is-null ") + render(*r.expr) + ")";
        } else if constexpr (std::is_same_v<T, InListExpr>) {
          return std::string(r.negated ? "(not-in " : "(in ") + render(*r.expr) + " " +
                 render(*r.list) + ")";
        } else if constexpr (std::is_same_v<T, StringOpExpr>) {
          const char* name = r.op == StringOperator::kStartsWith ? "starts-with"
                             : r.op == StringOperator::kEndsWith ? "ends-with"
                                                                 : "contains";
          return std::string("(") + std::string(name) + std::string(" ") + render(*r.expr) + std::string(" ") + render(*r.pattern) + ")";
        } else if constexpr (std::is_same_v<T, RegexMatchExpr>) {
          return std::string("(=~ ") + render(*r.expr) + std::string(" ") + render(*r.pattern) + ")";
        } else {
          return std::string("(paren ") + render(*r.inner) + ")";
        }
      },
      e.node);
}

std::string render_items(const std::vector<ReturnItem>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    out += i ? ", " : "";
    out += render(items[i].expr);
    if (items[i].alias) out += std::string(" AS ") + *items[i].alias;
  }
  return out;
}

std::string render_projection_tail(const std::optional<OrderByClause>& order_by,
                                   const std::optional<AstExpr>& skip,
                                   const std::optional<AstExpr>& limit) {
  std::string out;
  if (order_by) {
    out += " ORDER BY";
    for (size_t i = 0; i < order_by->items.size(); ++i) {
      const SortItem& s = order_by->items[i];
      out += std::string(i ? ", " : " ") + render(s.expr) +
             (s.order == SortOrder::kDescending ? " DESC" : "");
    }
  }
  if (skip) out += std::string(" SKIP ") + render(*skip);
  if (limit) out += std::string(" LIMIT ") + render(*limit);
  return out;
}

std::string render_set_items(const std::vector<SetItem>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    out += i ? ", " : "";
    out += std::visit(
        [](const auto& item) -> std::string {
          using T = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<T, SetPropertyItem>) {
            return render(*item.target.object) + std::string(".") + item.target.key + std::string(" = ") + render(item.value);
          } else if constexpr (std::is_same_v<T, SetPropertyMergeItem>) {
            return item.var + std::string(" += ") + render(item.map);
          } else if constexpr (std::is_same_v<T, SetPropertyReplaceItem>) {
            return item.var + std::string(" = ") + render(item.map);
          } else {
            std::string labels = item.var;
            for (const auto& l : item.labels) labels += std::string(":") + l;
            return labels;
          }
        },
        items[i]);
  }
  return out;
}

std::string render_patterns(const std::vector<PathPattern>& patterns) {
  std::string out;
  for (size_t i = 0; i < patterns.size(); ++i) {
    out += i ? ", " : "";
    out += render_pattern(patterns[i]);
  }
  return out;
}

std::string render_clause(const Clause& c) {
  switch (c.kind) {
    case Clause::Kind::kMatch:
    case Clause::Kind::kOptionalMatch: {
      const auto& m = *c.as<MatchClause>();
      std::string out = c.kind == Clause::Kind::kMatch ? "MATCH " : "OPTIONAL MATCH ";
      out += render_patterns(m.patterns);
      if (m.where_clause) out += std::string(" WHERE ") + render(m.where_clause->predicate);
      return out;
    }
    case Clause::Kind::kWith: {
      const auto& w = *c.as<WithClause>();
      std::string out = std::string("WITH ") + (w.distinct ? "DISTINCT " : "") + render_items(w.items) +
                        render_projection_tail(w.order_by, w.skip, w.limit);
      if (w.where_clause) out += std::string(" WHERE ") + render(w.where_clause->predicate);
      return out;
    }
    case Clause::Kind::kReturn: {
      const auto& r = *c.as<ReturnClause>();
      return std::string("RETURN ") + (r.distinct ? "DISTINCT " : "") + render_items(r.items) +
             render_projection_tail(r.order_by, r.skip, r.limit);
    }
    case Clause::Kind::kCreate:
      return std::string("CREATE ") + render_patterns(c.as<CreateClause>()->patterns);
    case Clause::Kind::kMerge: {
      const auto& m = *c.as<MergeClause>();
      std::string out = std::string("MERGE ") + render_pattern(m.pattern);
      if (!m.on_create.empty()) out += std::string(" ON CREATE SET ") + render_set_items(m.on_create);
      if (!m.on_match.empty()) out += std::string(" ON MATCH SET ") + render_set_items(m.on_match);
      return out;
    }
    case Clause::Kind::kSet:
      return std::string("SET ") + render_set_items(c.as<SetClause>()->items);
    case Clause::Kind::kRemove: {
      std::string out = "REMOVE ";
      const auto& items = c.as<RemoveClause>()->items;
      for (size_t i = 0; i < items.size(); ++i) {
        out += i ? ", " : "";
        if (const auto* prop = std::get_if<RemovePropertyItem>(&items[i])) {
          out += render(*prop->target.object) + std::string(".") + prop->target.key;
        } else {
          const auto& l = std::get<LabelsItem>(items[i]);
          out += l.var;
          for (const auto& label : l.labels) {
            out += ":";
            out += label;
          }
        }
      }
      return out;
    }
    case Clause::Kind::kDelete: {
      const auto& d = *c.as<DeleteClause>();
      std::string out = d.detach ? "DETACH DELETE " : "DELETE ";
      for (size_t i = 0; i < d.exprs.size(); ++i) {
        out += i ? ", " : "";
        out += render(d.exprs[i]);
      }
      return out;
    }
    case Clause::Kind::kUnwind: {
      const auto& u = *c.as<UnwindClause>();
      return std::string("UNWIND ") + render(u.expr) + std::string(" AS ") + u.alias;
    }
    case Clause::Kind::kCall: {
      const auto& call = *c.as<CallClause>();
      std::string out = "CALL ";
      if (call.procedure.empty()) {
        out += "{}";
      } else {
        out += join_dotted(call.procedure);
        if (call.args_explicit) {
          out += "(";
          for (size_t i = 0; i < call.args.size(); ++i) {
            out += i ? ", " : "";
            out += render(call.args[i]);
          }
          out += ")";
        }
      }
      if (!call.yield_items.empty()) out += std::string(" YIELD ") + render_items(call.yield_items);
      return out;
    }
    case Clause::Kind::kUnion:
      return c.as<UnionClause>()->all ? "UNION ALL" : "UNION";
  }
  return "?";
}

std::string render_query(const AstQuery& q) {
  std::string out;
  for (size_t i = 0; i < q.clauses.size(); ++i) out += std::string(i ? " ; " : "") + render_clause(q.clauses[i]);
  return out;
}

}  // namespace

std::string debug_string(const AstExpr& expr) { return render(expr); }
std::string debug_string(const PathPattern& pattern) { return render_pattern(pattern); }
std::string debug_string(const Clause& clause) { return render_clause(clause); }
std::string debug_string(const AstQuery& query) { return render_query(query); }

}  // namespace kw::cypher
