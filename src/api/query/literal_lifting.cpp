/*
 * Turns the literals a plain read looks up or compares with into parameters and builds a shape
 * text that is equal for statements differing only in those values. `may_lift_literals` is a cheap
 * filter over the tokens; `lift_literals` then works on the parsed tree. It collects candidates
 * without changing the tree, sorts them by position, and only then overwrites their slots while
 * copying the text around them into the shape. Spans must index the very text passed in, since the
 * shape is cut from it.
 */
#include "api/query/literal_lifting.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace kw::api {

namespace {

using cypher::AstExpr;
using cypher::AstLiteral;
using cypher::TokenKind;
using ir::LiteralValue;
using K = AstExpr::Kind;

// The names lifted values go by hold a space, which no parameter of a statement's text can.
constexpr std::string_view kLiftedPrefix = "lifted ";

// A literal of the tree about to give way to a parameter.
struct Candidate {
  // Points into the tree, so no node may move between collecting and overwriting. A list is taken
  // whole, never together with its items, so overwriting one slot leaves the others valid.
  AstExpr* slot = nullptr;
  Span span;
  LiteralValue value;
};

bool is_identity_key(const std::string& key) { return key == "node_uuid" || key == "edge_uuid"; }

// `n.key` or `n.a.b`, but no identity field.
bool is_property(const AstExpr& e) {
  // Only the last key is checked against the identity fields. For `n.a.b` the walk goes from `b`
  // through `a` to `n` and accepts; a chain starting from anything but a variable is rejected.
  const auto* access = e.as<cypher::PropertyAccess>();
  if (access == nullptr || is_identity_key(access->key)) return false;
  const AstExpr* object = access->object.get();
  while (const auto* inner = object->as<cypher::PropertyAccess>()) object = inner->object.get();
  return object->kind() == K::kVar;
}

// The value of a literal that reads as a parameter of that value: a number (a negative float is
// a negation of its literal), a text or a boolean, and a null where `null_allowed`. A float the
// bind refuses stays, to be refused there.
std::optional<LiteralValue> scalar_of(const AstExpr& e, bool null_allowed) {
  // `-1.5` becomes the single value -1.5, and the whole negation is replaced, not just its
  // operand. A negation over an integer literal is left in place.
  if (const auto* negated = e.as<cypher::UnaryOp>()) {
    if (negated->op != cypher::UnaryOperator::kNeg) return std::nullopt;
    const auto* lit = negated->expr->as<AstLiteral>();
    if (lit == nullptr || lit->kind() != AstLiteral::Kind::kFloat) return std::nullopt;
    const double v = std::get<double>(lit->value);
    if (!std::isfinite(v)) return std::nullopt;
    return LiteralValue{LiteralValue::Float{-v}};
  }
  const auto* lit = e.as<AstLiteral>();
  if (lit == nullptr) return std::nullopt;
  switch (lit->kind()) {
    case AstLiteral::Kind::kInt:
      return LiteralValue{LiteralValue::Int{std::get<int64_t>(lit->value)}};
    case AstLiteral::Kind::kFloat: {
      const double v = std::get<double>(lit->value);
      if (!std::isfinite(v)) return std::nullopt;
      return LiteralValue{LiteralValue::Float{v}};
    }
    case AstLiteral::Kind::kStr:
      return LiteralValue{LiteralValue::Str{std::get<std::string>(lit->value)}};
    case AstLiteral::Kind::kBool:
      return LiteralValue{LiteralValue::Bool{std::get<bool>(lit->value)}};
    case AstLiteral::Kind::kNull:
      if (null_allowed) return LiteralValue{LiteralValue::Null{}};
      return std::nullopt;
  }
  return std::nullopt;
}

bool is_comparison(cypher::BinaryOperator op) {
  using Op = cypher::BinaryOperator;
  return op == Op::kEq || op == Op::kNeq || op == Op::kLt || op == Op::kLte || op == Op::kGt ||
         op == Op::kGte;
}

class Collector final {
 public:
  std::vector<Candidate> found;

  // Clauses other than MATCH and WITH are passed over, and of a WITH only its WHERE is searched,
  // so projections keep their literals.
  void query(cypher::AstQuery& q) {
    for (auto& clause : q.clauses) {
      if (auto* match = clause.as<cypher::MatchClause>()) {
        for (auto& pattern : match->patterns) this->pattern(pattern);
        if (match->where_clause) where(match->where_clause->predicate);
      } else if (auto* with = clause.as<cypher::WithClause>()) {
        if (with->where_clause) where(with->where_clause->predicate);
      }
    }
  }

 private:
  void take(AstExpr& slot, LiteralValue value) {
    const Span span = slot.span();
    found.push_back(Candidate{&slot, span, std::move(value)});
  }

  void properties(std::optional<cypher::ExprBox>& map) {
    if (!map) return;
    auto* entries = (*map)->as<cypher::MapLiteral>();
    if (entries == nullptr) return;
    for (auto& [key, value] : entries->entries) {
      const auto* lit = value->as<AstLiteral>();
      if (lit == nullptr || lit->kind() != AstLiteral::Kind::kInt || is_identity_key(key)) continue;
      take(*value, LiteralValue{LiteralValue::Int{std::get<int64_t>(lit->value)}});
    }
  }

  void pattern(cypher::PathPattern& path) {
    for (auto& element : path.elements) {
      if (auto* node = std::get_if<cypher::NodePattern>(&element)) {
        properties(node->properties);
      } else {
        properties(std::get<cypher::RelPattern>(element).properties);
      }
    }
  }

  // Only where a value is compared or tested as a whole; operands of anything else decide the
  // plan or name a column.
  void where(AstExpr& e) {
    switch (e.kind()) {
      case K::kBinaryOp: {
        auto* b = e.as<cypher::BinaryOp>();
        if (is_comparison(b->op)) {
          // The property may stand on either side, `n.id = 5` or `5 < n.id`. Nulls are not allowed
          // here, so `n.id = null` keeps its literal. Operands are not searched further: in `n.a =
          // n.b + 1` the 1 stays.
          if (is_property(*b->left)) {
            if (auto value = scalar_of(*b->right, false)) take(*b->right, std::move(*value));
          } else if (is_property(*b->right)) {
            if (auto value = scalar_of(*b->left, false)) take(*b->left, std::move(*value));
          }
          return;
        }
        using Op = cypher::BinaryOperator;
        if (b->op == Op::kAnd || b->op == Op::kOr || b->op == Op::kXor) {
          where(*b->left);
          where(*b->right);
        }
        return;
      }
      case K::kUnaryOp: {
        auto* u = e.as<cypher::UnaryOp>();
        if (u->op == cypher::UnaryOperator::kNot) where(*u->expr);
        return;
      }
      case K::kParenthesized:
        where(*e.as<cypher::ParenthesizedExpr>()->inner);
        return;
      case K::kInList: {
        auto* in = e.as<cypher::InListExpr>();
        if (!is_property(*in->expr)) return;
        const auto* list = in->list->as<cypher::ListLiteral>();
        if (list == nullptr) return;
        LiteralValue::List items;
        for (const auto& item : list->elements) {
          // All or nothing: one item that is no literal, as in `[1, n.x]`, leaves the whole list
          // in place. An empty list is lifted too. The length is not part of the shape, so `[1,
          // 2]` and `[1, 2, 3]` share one.
          auto value = scalar_of(*item, true);
          if (!value) return;
          items.items.push_back(std::move(*value));
        }
        take(*in->list, LiteralValue{std::move(items)});
        return;
      }
      case K::kExistentialSubquery: {
        auto& body = e.as<cypher::ExistentialSubquery>()->body;
        // Of a simple body only the filter is searched; literals in its pattern stay. A full query
        // body is walked like the outer query.
        if (auto* simple = std::get_if<cypher::SimpleSubqueryBody>(&body)) {
          if (simple->filter) where(**simple->filter);
        } else {
          query(*std::get<cypher::Box<cypher::AstQuery>>(body));
        }
        return;
      }
      default:
        return;
    }
  }
};

}  // namespace

// A yes is only a hint: `MATCH (n) RETURN 5` passes, and `lift_literals` then finds nothing.
// Literals before the first MATCH or WHERE do not count, and a refused token wins wherever it
// stands, even a closing semicolon.
bool may_lift_literals(std::span<const cypher::Token> tokens) {
  // Every literal lifted stands after a MATCH or a WHERE.
  bool matched = false;
  bool literal = false;
  for (const cypher::Token& token : tokens) {
    switch (token.kind) {
      case TokenKind::kMatch: case TokenKind::kWhere:
        matched = true;
        break;
      case TokenKind::kCreate: case TokenKind::kMerge: case TokenKind::kSet:
      case TokenKind::kRemove: case TokenKind::kDelete: case TokenKind::kDetach:
      case TokenKind::kCall: case TokenKind::kYield: case TokenKind::kUnion:
      case TokenKind::kSemi:
        return false;
      // The bracket counts because a list such as `[null]` or `[]` holds none of the literal
      // tokens listed here; a relationship's bracket passes as well.
      case TokenKind::kIntLit: case TokenKind::kFloatLit: case TokenKind::kStrLit:
      case TokenKind::kTrue: case TokenKind::kFalse: case TokenKind::kLBracket:
        literal = literal || matched;
        break;
      default: break;
    }
  }
  return literal;
}

// On none the tree is untouched, since each such return comes before the first slot is
// overwritten; the caller can go on with `query` as parsed.
std::optional<LiftedLiterals> lift_literals(cypher::AstQuery& query, std::string_view text,
                                            const ir::ParameterMap& params) {
  for (const auto& [name, value] : params) {
    if (name.starts_with(kLiftedPrefix)) return std::nullopt;
  }
  Collector collector;
  collector.query(query);
  auto& found = collector.found;
  if (found.empty()) return std::nullopt;
  // Named in the order of the text, so that one shape always names one position alike.
  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return a.span.start < b.span.start; });
  // A literal both halves of a chained comparison hold is one literal of the text.
  for (size_t n = 1; n < found.size(); ++n) {
    const Span before = found[n - 1].span;
    if (found[n].span != before && found[n].span.start < before.end) return std::nullopt;
  }
  LiftedLiterals out{std::string(), params};
  std::string body;
  std::string marks;
  size_t copied = 0;
  size_t lifted = 0;
  for (size_t n = 0; n < found.size(); ++n) {
    Candidate& c = found[n];
    const bool again = n > 0 && c.span == found[n - 1].span;
    if (!again) ++lifted;
    const std::string name = std::string(kLiftedPrefix) + std::to_string(lifted - 1);
    *c.slot = AstExpr(cypher::ParamRef{name, c.span});
    if (again) continue;
    body.append(text.substr(copied, c.span.start - copied));
    if (lifted > 1) marks.push_back(',');
    // Marks are offsets in the new body, not in `text`. In `MATCH (n) WHERE n.a = 1 AND n.b = 2`
    // the first stands at 22; `$lifted 0` takes nine bytes, so the second stands at 42. The shape
    // becomes `2:22,42;MATCH (n) WHERE n.a = $lifted 0 AND n.b = $lifted 1`.
    marks.append(std::to_string(body.size()));
    body.append("$").append(name);
    // A span reaches the next token; what lies between marks no value.
    copied = c.span.end;
    while (copied > c.span.start && (text[copied - 1] == ' ' || text[copied - 1] == '\n' ||
                                     text[copied - 1] == '\t' || text[copied - 1] == '\r')) {
      --copied;
    }
    out.params.emplace(name, std::move(c.value));
  }
  body.append(text.substr(copied));
  // The offsets tell a real mark from a string in the text that happens to spell `$lifted 0`. The
  // kind of a value is not recorded: `n.a = 1` and `n.a = 'x'` give the same shape.
  out.shape = std::to_string(lifted) + ":" + marks + ";" + body;
  return out;
}

}  // namespace kw::api
