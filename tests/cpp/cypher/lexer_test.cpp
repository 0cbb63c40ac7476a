/*
 * Feeds short texts to tokenize and compares the outcome with expected tokens, messages and byte
 * spans, then checks the keyword table and token equality directly. The lex helper flattens a
 * token list or an error into one string, so that a table row can state a whole result. Because
 * the rows hold debug texts, a change to how tokens are printed breaks them just as a change to
 * the splitting does. The error and span tests call tokenize themselves, since the flattened
 * string carries neither spans nor error kinds.
 */
#include <gtest/gtest.h>

#include <string>

#include "cypher/keyword.h"
#include "cypher/lexer.h"

namespace kw::cypher::lexer_test {
namespace {

// The tokens of a text as their debug texts joined by spaces, or "error: " and the message.
std::string lex(std::string_view text) {
  // Not const, because the error branch edits the message in place: insert puts the prefix at
  // index 0 and returns the string itself.
  auto tokens = tokenize(text);
  if (!tokens) return tokens.error().message.insert(0, "error: ");
  std::string out;
  for (const Token& t : *tokens) {
    // The space goes in before a token, and not before the first, so a text of blanks and comments
    // gives "" with nothing to trim.
    if (!out.empty()) out += ' ';
    out += debug_text(t);
  }
  return out;
}

TEST(CypherLexer, TokensOfText) {
  struct Case {
    std::string_view text;
    std::string_view tokens;
  };
  // Operators take the longest match, so "x<-1" holds a LeftArrow and a space is needed to compare
  // with minus one. A dot after digits starts a fraction if a digit follows: "1..5" is a range,
  // "1.x" a property access. In "0x1e5" the e is a hex digit, giving 256 + 224 + 5 = 485. Floats
  // beyond the range of a double become inf or 0.0 instead of errors, and an unknown escape such
  // as \q keeps its backslash. The last row splits its literal after \xbf because the following e
  // would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"", ""},
      {"  // note\n /* block */ \t", ""},
      {"RETURN 1 // trailing", "Return IntLit(1)"},
      {"/* a /* b */ c */", "Ident(\"c\") Star Slash"},
      {"x<-1", "Ident(\"x\") LeftArrow IntLit(1)"},
      {"x < -1", "Ident(\"x\") Lt Minus IntLit(1)"},
      {"5-[1][0]", "IntLit(5) RelOpen IntLit(1) RBracket LBracket IntLit(0) RBracket"},
      {"<-> --> <--", "LeftArrow Gt Minus RightArrow LeftArrow Minus"},
      {"!= <> <= >= =~ += ..", "Neq Neq Lte Gte RegexMatch PlusEq DotDot"},
      {"( ) [ ] { } , : ; | * / % ^ + - = < > .",
       "LParen RParen LBracket RBracket LBrace RBrace Comma Colon Semi Pipe Star Slash Percent "
       "Caret Plus Minus Eq Lt Gt Dot"},
      {"1..5", "IntLit(1) DotDot IntLit(5)"},
      {".5", "FloatLit(0.5)"},
      {"1.2.3", "FloatLit(1.2) FloatLit(0.3)"},
      {"0x1.5", "IntLit(1) FloatLit(0.5)"},
      {"1.x", "IntLit(1) Dot Ident(\"x\")"},
      {"0x1F 0X1f 0o17 007", "IntLit(31) IntLit(31) IntLit(15) IntLit(7)"},
      {"0x1e5", "IntLit(485)"},
      {"0b1", "IntLit(0) Ident(\"b1\")"},
      {"1e3 1E+3 2.0 1e20 1e16 1.5e-5 0.0001", "FloatLit(1000.0) FloatLit(1000.0) FloatLit(2.0) "
                                                "FloatLit(1e20) FloatLit(1e16) FloatLit(1.5e-5) "
                                                "FloatLit(0.0001)"},
      {"1e400 1e-400", "FloatLit(inf) FloatLit(0.0)"},
      {"170141183460469231731687303715884105727",
       "IntLit(170141183460469231731687303715884105727)"},
      {"'it\\'s' \"a\\qb\" '\\u0041' '\\u+041' 'tab\\t'",
       "StrLit(\"it's\") StrLit(\"a\\\\qb\") StrLit(\"A\") StrLit(\"A\") StrLit(\"tab\\t\")"},
      {"'a\"b' \"x'y\"", "StrLit(\"a\\\"b\") StrLit(\"x'y\")"},
      {"'line\nbreak'", "StrLit(\"line\\nbreak\")"},
      {"'\\u0007'", "StrLit(\"\\u{7}\")"},
      {"`MATCH` `` ``", "Ident(\"MATCH\") Ident(\"\") Ident(\"\")"},
      {"`a b`", "Ident(\"a b\")"},
      {"$1 $007 $name $_x", "Param(\"1\") Param(\"007\") Param(\"name\") Param(\"_x\")"},
      {"match MATCH MaTcH shortestpath SHORTESTPATH",
       "Match Match Match ShortestPath ShortestPath"},
      {"matches Nothing order_id", "Ident(\"matches\") Ident(\"Nothing\") Ident(\"order_id\")"},
      {"notin isnull startswith", "Ident(\"notin\") Ident(\"isnull\") Ident(\"startswith\")"},
      {"NOT IN", "NotIn"},
      {"NOT /* c */ IN", "Not In"},
      {"NOT INTO", "Not Ident(\"INTO\")"},
      {"IS NOT NULL", "IsNotNull"},
      {"IS NOT TRUE", "Is Not True"},
      {"is\tnull", "IsNull"},
      {"STARTS WITH ENDS WITH STARTS", "StartsWith EndsWith Starts"},
      {"x CONTAINS y", "Ident(\"x\") Contains Ident(\"y\")"},
      {"caf\xc3\xa9 a\xc2\xb2 \xe5\x90\x8d\xe5\x89\x8d",
       "Ident(\"caf\xc3\xa9\") Ident(\"a\xc2\xb2\") Ident(\"\xe5\x90\x8d\xe5\x89\x8d\")"},
      // U+017F LONG S + "et" upper-cases to SET; dotless i + "n" to IN.
      {"\xc5\xbf" "et \xc4\xb1n", "Set In"},
  };
  // EXPECT lets the loop go on after a mismatch, and the source text is printed to tell which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(lex(c.text), c.tokens) << c.text;
}

TEST(CypherLexer, Errors) {
  struct Case {
    std::string_view text;
    std::string_view message;
    SyntaxErrorKind kind;
    // Byte offsets into the text, with the end exclusive: the '!' of "a ! b" is 2 to 3, and a
    // two-byte character covers two.
    uint64_t start;
    uint64_t end;
  };
  using K = SyntaxErrorKind;
  const Case cases[] = {
      {"a /* open", "unterminated block comment", K::kUnterminatedBlockComment, 2, 9},
      {"/*/", "unterminated block comment", K::kUnterminatedBlockComment, 0, 3},
      {"a ! b", "unexpected '!'", K::kUnexpectedCharacter, 2, 3},
      {"a # b", "unexpected character: #", K::kUnexpectedCharacter, 2, 3},
      {"&", "unexpected character: &", K::kUnexpectedCharacter, 0, 1},
      {"?", "unexpected character: ?", K::kUnexpectedCharacter, 0, 1},
      {"@", "unexpected character: @", K::kUnexpectedCharacter, 0, 1},
      {"~", "unexpected character: ~", K::kUnexpectedCharacter, 0, 1},
      {"\\", "unexpected character: \\", K::kUnexpectedCharacter, 0, 1},
      {"\v", "unexpected character: \v", K::kUnexpectedCharacter, 0, 1},
      {"x\xc2\xa0y", "unexpected character: \xc2\xa0", K::kUnexpectedCharacter, 1, 3},
      {"\xef\xbb\xbfRETURN 1", "unexpected character: \xef\xbb\xbf", K::kUnexpectedCharacter, 0, 3},
      {"RETURN 'abc", "unterminated string literal", K::kUnterminatedString, 7, 11},
      {"'ab\\", "unterminated string literal", K::kUnterminatedString, 0, 4},
      {"'\\uD800'", "invalid unicode escape: \\uD800", K::kInvalidLiteral, 1, 7},
      {"'\\u41' ", "invalid unicode escape: \\u41' ", K::kInvalidLiteral, 1, 7},
      {"'\\u+'", "invalid unicode escape: \\u+'", K::kInvalidLiteral, 1, 5},
      {"`abc", "unterminated backtick identifier", K::kUnterminatedString, 0, 4},
      {"`ab\ncd`", "unterminated backtick identifier", K::kUnterminatedString, 0, 4},
      {"$", "empty parameter name after '$'", K::kInvalidParameter, 0, 1},
      {"x $ y", "empty parameter name after '$'", K::kInvalidParameter, 2, 3},
      {"$1a", "parameter name must be an identifier or decimal integer, got '1a'",
       K::kInvalidParameter, 0, 3},
      {"0x", "invalid hex literal: 0x", K::kInvalidLiteral, 0, 2},
      {"0x80000000000000000000000000000000",
       "invalid hex literal: 0x80000000000000000000000000000000",
       K::kInvalidLiteral, 0, 34},
      {"0o8", "invalid octal literal: 0o", K::kInvalidLiteral, 0, 2},
      {"1e", "invalid float literal: 1e", K::kInvalidLiteral, 0, 2},
      {"2.5E+", "invalid float literal: 2.5E+", K::kInvalidLiteral, 0, 5},
      {"1ELSE", "invalid float literal: 1E", K::kInvalidLiteral, 0, 2},
      {".5e", "invalid float literal: .5e", K::kInvalidLiteral, 0, 3},
      {"170141183460469231731687303715884105728",
       "invalid integer literal: 170141183460469231731687303715884105728", K::kInvalidLiteral, 0,
       39},
      {"RETURN \xff", "invalid UTF-8 in query text", K::kUnexpectedCharacter, 7, 8},
      {"'a' \xe0", "invalid UTF-8 in query text", K::kUnexpectedCharacter, 4, 5},
      {"RETURN '\xed\xa0\x80'", "invalid UTF-8 in query text", K::kUnexpectedCharacter, 8, 9},
  };
  for (const Case& c : cases) {
    const auto tokens = tokenize(c.text);
    // ASSERT, since error() may not be called on a result that holds tokens; it ends the whole
    // test, so later rows are not tried.
    ASSERT_FALSE(tokens.has_value()) << c.text;
    EXPECT_EQ(tokens.error().message, c.message) << c.text;
    EXPECT_EQ(tokens.error().kind, c.kind) << c.text;
    // The outer parentheses keep the macro from taking the comma inside the braces as an argument
    // separator.
    EXPECT_EQ(tokens.error().span, (Span{c.start, c.end})) << c.text;
  }
}

TEST(CypherLexer, SpansCountBytesAndCoverMergedWords) {
  const auto tokens = tokenize("RETURN 'é', x IS  NOT NULL");
  ASSERT_TRUE(tokens.has_value());
  ASSERT_EQ(tokens->size(), 5u);
  // The accented letter takes two bytes in UTF-8, so with its quotes the literal fills bytes 7 to
  // 11 although it shows three characters.
  EXPECT_EQ((*tokens)[1].span, (Span{7, 11}));
  EXPECT_EQ((*tokens)[3].span, (Span{13, 14}));
  EXPECT_EQ((*tokens)[4].span, (Span{15, 27}));
}

TEST(CypherLexer, KeywordTableRules) {
  EXPECT_EQ(lookup_keyword("Descending"), TokenKind::kDescending);
  EXPECT_EQ(lookup_keyword("allShortestPaths"), TokenKind::kAllShortestPaths);
  // Merged kinds such as NotIn come from two words in the text, so the run-together spelling is no
  // keyword and lexes as an identifier.
  EXPECT_FALSE(lookup_keyword("NOTIN").has_value());
  EXPECT_EQ(keyword_name_text(TokenKind::kOrder), "Order");
  EXPECT_EQ(keyword_name_text(TokenKind::kShortestPath), "ShortestPath");
  EXPECT_EQ(keyword_name_text(TokenKind::kIsNull), "");
  // The spelling differs from the name text above: count against Count. Kinds that are not single
  // keywords have no spelling, hence the empty optionals below.
  EXPECT_EQ(keyword_text(TokenKind::kCount), "count");
  EXPECT_EQ(keyword_text(TokenKind::kAllShortestPaths), "allShortestPaths");
  EXPECT_FALSE(keyword_text(TokenKind::kStartsWith).has_value());
  EXPECT_FALSE(keyword_text(TokenKind::kIdent).has_value());
}

TEST(CypherLexer, KindEqualityComparesPayloads) {
  Token a;
  Token b;
  a.kind = b.kind = TokenKind::kIntLit;
  a.int_value = 1;
  b.int_value = 2;
  EXPECT_FALSE(same_kind(a, b));
  // The integer payloads stay 1 and 2 from here on, so the equal results below also show that a
  // payload of another kind is ignored.
  a.kind = b.kind = TokenKind::kFloatLit;
  a.float_value = 0.0;
  b.float_value = -0.0;
  EXPECT_TRUE(same_kind(a, b));
  // NaN is unequal to itself, so payloads are compared by value, not by bit pattern; the two zeros
  // above are equal for the same reason.
  a.float_value = b.float_value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(same_kind(a, b));
  a.kind = b.kind = TokenKind::kComma;
  EXPECT_TRUE(same_kind(a, b));
}

}  // namespace
}  // namespace kw::cypher::lexer_test
