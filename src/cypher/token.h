#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "contract/error.h"

namespace kw::cypher {

using Span = kw::Span;
using Int128 = __int128;

// The 93 token kinds, in their fixed order. Keywords 0..32 and 38..58, merged operators 33..37,
// payload kinds 59..63, punctuation 64..92.
enum class TokenKind : uint8_t {
  kMatch, kOptional, kWhere, kReturn, kWith, kAs, kDistinct, kUnion, kAll, kCreate, kMerge, kOn,
  kSet, kRemove, kDelete, kDetach, kCall, kYield, kUnwind, kOrder, kBy, kSkip, kLimit, kNot, kAnd,
  kOr, kXor, kIn, kIs, kNull, kStarts, kEnds, kContains,
  kNotIn, kIsNull, kIsNotNull, kStartsWith, kEndsWith,
  kCase, kWhen, kThen, kElse, kEnd, kTrue, kFalse, kShortestPath, kAllShortestPaths, kCount,
  kExists, kReduce, kFilter, kExtract, kAny, kNone, kSingle, kAsc, kDesc, kAscending,
  kDescending,
  kIntLit, kFloatLit, kStrLit, kIdent, kParam,
  kLParen, kRParen, kLBracket, kRBracket, kLBrace, kRBrace, kDot, kComma, kColon, kSemi, kPipe,
  kDotDot, kEq, kRelOpen, kNeq, kLt, kLte, kGt, kGte, kPlus, kMinus, kStar, kSlash, kPercent,
  kCaret, kRegexMatch, kPlusEq, kLeftArrow, kRightArrow,
};

inline constexpr int kTokenKindCount = 93;

// One lexed token. Only the payload field that belongs to `kind` is meaningful: `int_value` for
// IntLit (never negative), `float_value` for FloatLit, `text` for StrLit, Ident and Param.
struct Token {
  TokenKind kind = TokenKind::kSemi;
  Span span;
  Int128 int_value = 0;
  double float_value = 0.0;
  std::string text;
};

// The kind's name as declared ("RParen", "IsNotNull").
std::string_view kind_name(TokenKind kind);

// Name plus payload, as error messages show it: IntLit(42), FloatLit(1.0), Ident("n").
std::string debug_text(const Token& token);

// Kind equality including payloads (floats by IEEE equality, texts byte for byte).
bool same_kind(const Token& a, const Token& b);

bool is_keyword(TokenKind kind);
bool is_merged_operator(TokenKind kind);

// Decimal text of a 128-bit integer.
std::string int128_to_string(Int128 value);

// Shortest round-trip text of a double, with ".0" on integral values and exponent form for
// magnitudes of 1e16 and above or below 1e-4.
std::string float_debug_text(double value);

}  // namespace kw::cypher
