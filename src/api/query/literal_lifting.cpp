#include "api/query/literal_lifting.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "cypher/lexer.h"

namespace kw::api {

namespace {

using cypher::Token;
using cypher::TokenKind;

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

bool ends_pattern(TokenKind kind) {
  return kind == TokenKind::kWhere || kind == TokenKind::kReturn || kind == TokenKind::kWith ||
         kind == TokenKind::kUnwind || kind == TokenKind::kOrder || kind == TokenKind::kSkip ||
         kind == TokenKind::kLimit;
}

constexpr std::string_view kLiftedPrefix = "kw_lifted_";

}  // namespace

std::optional<LiftedStatement> lift_pattern_literals(std::string_view text,
                                                     const ir::ParameterMap& params) {
  auto tokens = cypher::tokenize(text);
  if (!tokens || !plain_read(*tokens)) return std::nullopt;
  for (const auto& [name, value] : params) {
    if (name.starts_with(kLiftedPrefix)) return std::nullopt;
  }
  const std::vector<Token>& t = *tokens;
  std::vector<size_t> lifted;
  bool in_pattern = false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind == TokenKind::kMatch) in_pattern = true;
    if (ends_pattern(t[i].kind)) in_pattern = false;
    if (!in_pattern || t[i].kind != TokenKind::kIntLit || i < 3 || i + 1 >= t.size()) continue;
    const bool keyed = t[i - 1].kind == TokenKind::kColon && t[i - 2].kind == TokenKind::kIdent &&
                       (t[i - 3].kind == TokenKind::kLBrace || t[i - 3].kind == TokenKind::kComma);
    const bool closed = t[i + 1].kind == TokenKind::kComma || t[i + 1].kind == TokenKind::kRBrace;
    if (keyed && closed && t[i].int_value <= std::numeric_limits<int64_t>::max()) {
      lifted.push_back(i);
    }
  }
  if (lifted.empty()) return std::nullopt;
  LiftedStatement out{std::string(), params};
  size_t copied = 0;
  for (size_t n = 0; n < lifted.size(); ++n) {
    const Token& token = t[lifted[n]];
    const std::string name = std::string(kLiftedPrefix) + std::to_string(n);
    out.text.append(text.substr(copied, token.span.start - copied));
    out.text.append("$").append(name);
    copied = token.span.end;
    out.params.emplace(name, ir::LiteralValue{ir::LiteralValue::Int{
                                 static_cast<int64_t>(token.int_value)}});
  }
  out.text.append(text.substr(copied));
  return out;
}

}  // namespace kw::api
