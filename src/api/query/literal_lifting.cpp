#include "api/query/literal_lifting.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "cypher/lexer.h"

namespace kw::api {

namespace {

using cypher::Token;
using cypher::TokenKind;
using ir::LiteralValue;

// Anything that writes, calls out or reads its own parameters in ways a lifted name could meet.
bool plain_read(const std::vector<Token>& tokens) {
  for (const Token& token : tokens) {
    switch (token.kind) {
      case TokenKind::kCreate: case TokenKind::kMerge: case TokenKind::kSet:
      case TokenKind::kRemove: case TokenKind::kDelete: case TokenKind::kDetach:
      case TokenKind::kCall: case TokenKind::kYield: case TokenKind::kUnion:
      case TokenKind::kSemi:
        return false;
      default: break;
    }
  }
  return true;
}

// What the clause a token stands in reads its literals as. Only a pattern's property maps and a
// WHERE give up theirs; a projection's text names its columns, and the rest decide the plan.
enum class Region : uint8_t { kOther, kPattern, kWhere };

bool opens(TokenKind kind) {
  return kind == TokenKind::kLParen || kind == TokenKind::kLBracket ||
         kind == TokenKind::kLBrace || kind == TokenKind::kRelOpen;
}

bool closes(TokenKind kind) {
  return kind == TokenKind::kRParen || kind == TokenKind::kRBracket || kind == TokenKind::kRBrace;
}

std::optional<Region> region_after(TokenKind kind) {
  switch (kind) {
    case TokenKind::kMatch: return Region::kPattern;
    case TokenKind::kWhere: return Region::kWhere;
    case TokenKind::kReturn: case TokenKind::kWith: case TokenKind::kUnwind:
    case TokenKind::kOrder: case TokenKind::kSkip: case TokenKind::kLimit:
      return Region::kOther;
    default: return std::nullopt;
  }
}

bool is_comparison(TokenKind kind) {
  return kind == TokenKind::kEq || kind == TokenKind::kNeq || kind == TokenKind::kLt ||
         kind == TokenKind::kLte || kind == TokenKind::kGt || kind == TokenKind::kGte;
}

// Words that no operand reaches past on its left, or on its right: a literal between one of
// them and a comparison is that comparison's whole operand.
bool ends_operand_before(TokenKind kind) {
  return kind == TokenKind::kWhere || kind == TokenKind::kAnd || kind == TokenKind::kOr ||
         kind == TokenKind::kXor || kind == TokenKind::kNot || kind == TokenKind::kLParen;
}

bool ends_operand_after(const std::vector<Token>& t, size_t i) {
  if (i >= t.size()) return true;
  switch (t[i].kind) {
    case TokenKind::kAnd: case TokenKind::kOr: case TokenKind::kXor:
    case TokenKind::kRParen: case TokenKind::kRBrace: case TokenKind::kReturn:
    case TokenKind::kWith: case TokenKind::kMatch: case TokenKind::kOptional:
    case TokenKind::kUnwind: case TokenKind::kOrder: case TokenKind::kSkip:
    case TokenKind::kLimit:
      return true;
    default: return false;
  }
}

// A literal that reads exactly as a parameter of its value: tokens [first, last].
struct Scalar {
  size_t first = 0;
  size_t last = 0;
  LiteralValue value;
};

// The literal starting at `i`: a number (with a sign before it), a string or a boolean, and a
// null where `null_allowed`. A float the bind refuses, or an integer past the signed range,
// stays in the text to be refused or read there.
std::optional<Scalar> scalar_at(const std::vector<Token>& t, size_t i, bool null_allowed) {
  if (i >= t.size()) return std::nullopt;
  const bool negative = t[i].kind == TokenKind::kMinus;
  const size_t at = negative ? i + 1 : i;
  if (at >= t.size()) return std::nullopt;
  const Token& token = t[at];
  switch (token.kind) {
    case TokenKind::kIntLit: {
      if (token.int_value > std::numeric_limits<int64_t>::max()) return std::nullopt;
      const auto v = static_cast<int64_t>(token.int_value);
      return Scalar{i, at, LiteralValue{LiteralValue::Int{negative ? -v : v}}};
    }
    case TokenKind::kFloatLit:
      if (!std::isfinite(token.float_value)) return std::nullopt;
      return Scalar{i, at,
                    LiteralValue{LiteralValue::Float{negative ? -token.float_value
                                                              : token.float_value}}};
    default: break;
  }
  if (negative) return std::nullopt;
  switch (token.kind) {
    case TokenKind::kStrLit:
      return Scalar{i, at, LiteralValue{LiteralValue::Str{token.text}}};
    case TokenKind::kTrue: case TokenKind::kFalse:
      return Scalar{i, at, LiteralValue{LiteralValue::Bool{token.kind == TokenKind::kTrue}}};
    case TokenKind::kNull:
      if (null_allowed) return Scalar{i, at, LiteralValue{LiteralValue::Null{}}};
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The literal ending at `last`, read back to its sign.
std::optional<Scalar> scalar_ending_at(const std::vector<Token>& t, size_t last) {
  if (last >= 1 && t[last - 1].kind == TokenKind::kMinus) {
    if (auto signed_literal = scalar_at(t, last - 1, false)) return signed_literal;
    return std::nullopt;
  }
  auto plain = scalar_at(t, last, false);
  if (plain && plain->last != last) return std::nullopt;
  return plain;
}

bool is_name(const Token& token) { return token.kind == TokenKind::kIdent; }

// `n.key` (or `n.a.b`) ending at `last`: the index of its variable.
std::optional<size_t> property_ending_at(const std::vector<Token>& t, size_t last) {
  if (last >= t.size() || !is_name(t[last])) return std::nullopt;
  size_t first = last;
  while (first >= 2 && t[first - 1].kind == TokenKind::kDot && is_name(t[first - 2])) first -= 2;
  if (first == last) return std::nullopt;
  return first;
}

// `n.key` (or `n.a.b`) starting at `first`: the index of its last key.
std::optional<size_t> property_starting_at(const std::vector<Token>& t, size_t first) {
  if (first >= t.size() || !is_name(t[first])) return std::nullopt;
  size_t last = first;
  while (last + 2 < t.size() && t[last + 1].kind == TokenKind::kDot && is_name(t[last + 2])) {
    last += 2;
  }
  if (last == first) return std::nullopt;
  return last;
}

bool property_stands_alone_before(const std::vector<Token>& t, size_t last) {
  const auto first = property_ending_at(t, last);
  return first && *first >= 1 && ends_operand_before(t[*first - 1].kind);
}

struct Lift {
  size_t first = 0;  // tokens [first, last] give way to one parameter
  size_t last = 0;
  LiteralValue value;
};

// `n.key <op> literal` or `literal <op> n.key`, the comparison at `op`.
std::optional<Lift> compared_literal(const std::vector<Token>& t, size_t op) {
  if (op == 0) return std::nullopt;
  if (property_stands_alone_before(t, op - 1)) {
    auto literal = scalar_at(t, op + 1, false);
    if (literal && ends_operand_after(t, literal->last + 1)) {
      return Lift{literal->first, literal->last, std::move(literal->value)};
    }
    return std::nullopt;
  }
  auto literal = scalar_ending_at(t, op - 1);
  if (!literal || literal->first == 0 || !ends_operand_before(t[literal->first - 1].kind)) {
    return std::nullopt;
  }
  const auto key = property_starting_at(t, op + 1);
  if (!key || !ends_operand_after(t, *key + 1)) return std::nullopt;
  return Lift{literal->first, literal->last, std::move(literal->value)};
}

// `n.key IN [literal, ...]`, the membership at `in`: the list whole, nulls and all.
std::optional<Lift> listed_literals(const std::vector<Token>& t, size_t in) {
  if (in == 0 || !property_stands_alone_before(t, in - 1)) return std::nullopt;
  const size_t open = in + 1;
  if (open >= t.size() || t[open].kind != TokenKind::kLBracket) return std::nullopt;
  LiteralValue::List list;
  size_t at = open + 1;
  if (at < t.size() && t[at].kind != TokenKind::kRBracket) {
    while (true) {
      auto item = scalar_at(t, at, true);
      if (!item) return std::nullopt;
      list.items.push_back(std::move(item->value));
      at = item->last + 1;
      if (at < t.size() && t[at].kind == TokenKind::kComma) {
        ++at;
        continue;
      }
      break;
    }
  }
  if (at >= t.size() || t[at].kind != TokenKind::kRBracket || !ends_operand_after(t, at + 1)) {
    return std::nullopt;
  }
  return Lift{open, at, LiteralValue{std::move(list)}};
}

// `{key: 123}` of a pattern, the integer at `i`.
std::optional<Lift> keyed_integer(const std::vector<Token>& t, size_t i) {
  if (t[i].kind != TokenKind::kIntLit || i < 3 || i + 1 >= t.size()) return std::nullopt;
  const bool keyed = t[i - 1].kind == TokenKind::kColon && t[i - 2].kind == TokenKind::kIdent &&
                     (t[i - 3].kind == TokenKind::kLBrace || t[i - 3].kind == TokenKind::kComma);
  const bool closed = t[i + 1].kind == TokenKind::kComma || t[i + 1].kind == TokenKind::kRBrace;
  if (!keyed || !closed || t[i].int_value > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return Lift{i, i, LiteralValue{LiteralValue::Int{static_cast<int64_t>(t[i].int_value)}}};
}

constexpr std::string_view kLiftedPrefix = "kw_lifted_";

}  // namespace

std::optional<LiftedStatement> lift_statement_literals(std::string_view text,
                                                       const ir::ParameterMap& params) {
  auto tokens = cypher::tokenize(text);
  if (!tokens || !plain_read(*tokens)) return std::nullopt;
  for (const auto& [name, value] : params) {
    if (name.starts_with(kLiftedPrefix)) return std::nullopt;
  }
  const std::vector<Token>& t = *tokens;
  // The region of each open bracket. One opened in a projection stays there whatever clauses
  // it holds: a subquery's text names the column it stands in.
  struct Level {
    Region region;
    bool fixed;
  };
  std::vector<Level> levels{{Region::kOther, false}};
  std::vector<Lift> lifted;
  const auto keep = [&](std::optional<Lift> lift) {
    if (!lift) return false;
    if (!lifted.empty() && lift->first <= lifted.back().last) return false;
    lifted.push_back(std::move(*lift));
    return true;
  };
  for (size_t i = 0; i < t.size(); ++i) {
    const TokenKind kind = t[i].kind;
    if (opens(kind)) {
      const Region region = levels.back().region;
      levels.push_back({region, levels.back().fixed || region == Region::kOther});
      continue;
    }
    if (closes(kind)) {
      if (levels.size() > 1) levels.pop_back();
      continue;
    }
    if (const auto next = region_after(kind)) {
      if (!levels.back().fixed) levels.back().region = *next;
      continue;
    }
    switch (levels.back().region) {
      case Region::kPattern:
        keep(keyed_integer(t, i));
        break;
      case Region::kWhere:
        if (is_comparison(kind)) {
          keep(compared_literal(t, i));
        } else if (kind == TokenKind::kIn || kind == TokenKind::kNotIn) {
          // The list's brackets hold only literals: its tokens are passed over whole.
          if (keep(listed_literals(t, i))) i = lifted.back().last;
        }
        break;
      case Region::kOther:
        break;
    }
  }
  if (lifted.empty()) return std::nullopt;
  LiftedStatement out{std::string(), params};
  size_t copied = 0;
  for (size_t n = 0; n < lifted.size(); ++n) {
    const Span span{t[lifted[n].first].span.start, t[lifted[n].last].span.end};
    const std::string name = std::string(kLiftedPrefix) + std::to_string(n);
    out.text.append(text.substr(copied, span.start - copied));
    out.text.append("$").append(name);
    copied = span.end;
    out.params.emplace(name, std::move(lifted[n].value));
  }
  out.text.append(text.substr(copied));
  return out;
}

}  // namespace kw::api
