/*
 * Reads statement text into tokens in one forward pass. tokenize calls next_token until it yields
 * no token or an error; next_token skips white space and comments, settles punctuation on one or
 * two bytes and hands literals, parameters and names to helpers. They share pos_: a helper that
 * succeeds leaves it just past its token, where the next call starts. The constructor checks the
 * whole text for UTF-8 first, since decoding does no bounds checks of its own. Spans are byte
 * offsets into the borrowed text, with the end exclusive.
 */
#include "cypher/lexer.h"

#include <charconv>
#include <limits>

#include "cypher/char_class.h"
#include "cypher/keyword.h"

namespace kw::cypher {

namespace {

using U128 = unsigned __int128;

// Largest value of a signed 128-bit integer, so whatever read_integer accepts can be cast to
// Int128 unchanged.
constexpr U128 kInt128Max = (static_cast<U128>(1) << 127) - 1;

Span token_span(size_t start, size_t end) { return Span{start, end}; }

SyntaxError lex_error(std::string message, SyntaxErrorKind kind, size_t start, size_t end) {
  return make_syntax_error(std::move(message), kind, token_span(start, end));
}

Token make_token(TokenKind kind, size_t start, size_t end) {
  Token token;
  token.kind = kind;
  token.span = token_span(start, end);
  return token;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Picks the length by range: U+00E9 takes two bytes, 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
// Surrogates are not checked here; lex_string refuses them before the call.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads digits in `base` as a non-negative 128-bit integer; nothing on overflow past 2^127 - 1.
std::optional<U128> read_integer(std::string_view digits, unsigned base) {
  U128 value = 0;
  for (const char c : digits) {
    const auto d = static_cast<unsigned>(hex_value(static_cast<unsigned char>(c)));
    // Tests before multiplying, so value * base + d never passes the limit. In base 10 the limit
    // ends in 7: with 7 as the last digit it is accepted, while an 8 lowers the quotient by one
    // and the number is refused.
    if (value > (kInt128Max - d) / base) return std::nullopt;
    value = value * base + d;
  }
  return value;
}

// A decimal float text of the lexer's grammar read as the nearest double; values past the
// double range become infinity, values below it zero.
std::optional<double> read_float(std::string_view text) {
  double value = 0.0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value,
                                   std::chars_format::general);
  // from_chars stops after the last character that forms a number, so a bare exponent leaves text
  // over: 1e parses as 1 with the e unread and is refused.
  if (res.ptr != text.data() + text.size()) return std::nullopt;
  if (res.ec == std::errc{}) return value;
  if (res.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: decide the direction from the decimal exponent of the first significant digit.
  const size_t e_pos = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e_pos);
  int64_t exponent = 0;
  if (e_pos != std::string_view::npos) {
    size_t i = e_pos + 1;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Capped so that a long run of exponent digits cannot overflow; 2^40 * 10 + 9 still fits in
      // 64 bits.
      exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  const size_t point = mantissa.find('.');
  const size_t first = mantissa.find_first_of("123456789");
  const size_t int_end = point == std::string_view::npos ? mantissa.size() : point;
  // Decimal place of the first non-zero digit: 123.4 gives 3, 0.5 gives 0 and 0.001 gives -2.
  // Added to the exponent, its sign tells huge from tiny, so 1e400 (400 + 1) becomes infinity and
  // 0.001e-400 (-400 - 2) becomes zero.
  const int64_t position = first < int_end ? static_cast<int64_t>(int_end - first)
                                           : -static_cast<int64_t>(first - int_end - 1);
  return exponent + position > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

// Tries each character on a copy of the position, so the one that ends the name stays unread.
// Returns the starting offset when no identifier character is there, which lex_parameter takes as
// an empty name.
size_t Lexer::skip_identifier_chars(size_t from) const {
  size_t pos = from;
  while (pos < text_.size()) {
    size_t next = pos;
    if (!is_identifier_char(decode_utf8(text_, next))) break;
    pos = next;
  }
  return pos;
}

// The argument must be lower-case ASCII, as only the text is folded. The whole following word is
// measured first, so "in" does not match "inside", and the length test keeps the comparison within
// the text. White space is skipped but comments are not, so a comment between two words prevents a
// merge.
std::optional<size_t> Lexer::next_word_is(size_t from, std::string_view word) const {
  size_t pos = from;
  while (pos < text_.size() && is_query_space(text_[pos])) ++pos;
  const size_t end = skip_identifier_chars(pos);
  if (end - pos != word.size()) return std::nullopt;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = text_[pos + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return std::nullopt;
  }
  return end;
}

Lexer::Lexer(std::string_view text) : text_(text), invalid_utf8_at_(find_invalid_utf8(text)) {}

ParseResult<std::optional<Token>> Lexer::next_token() {
  if (invalid_utf8_at_) {
    const size_t at = *invalid_utf8_at_;
    return std::unexpected(make_syntax_error("invalid UTF-8 in query text",
                                             SyntaxErrorKind::kUnexpectedCharacter,
                                             Span{at, at + 1}));
  }
  const size_t n = text_.size();
  for (;;) {
    if (pos_ >= n) return std::nullopt;
    const char c = text_[pos_];
    if (is_query_space(c)) {
      ++pos_;
      continue;
    }
    if (c == '/' && pos_ + 1 < n && text_[pos_ + 1] == '/') {
      const size_t nl = text_.find('\n', pos_ + 2);
      pos_ = nl == std::string_view::npos ? n : nl;
      continue;
    }
    if (c == '/' && pos_ + 1 < n && text_[pos_ + 1] == '*') {
      // The search starts after the opening pair, so its own star cannot also close the comment.
      // Comments do not nest: the first closing pair ends them.
      const size_t close = text_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) {
        return std::unexpected(lex_error("unterminated block comment",
                                         SyntaxErrorKind::kUnterminatedBlockComment, pos_, n));
      }
      pos_ = close + 2;
      continue;
    }
    break;
  }

  const size_t start = pos_;
  const char c = text_[pos_];
  // At the end of the text this is a zero byte, which equals none of the characters it is tested
  // against below, so a final + or < becomes a single token.
  const char next = pos_ + 1 < n ? text_[pos_ + 1] : '\0';
  const auto single = [&](TokenKind kind) {
    pos_ += 1;
    return make_token(kind, start, pos_);
  };
  const auto pair = [&](TokenKind kind) {
    pos_ += 2;
    return make_token(kind, start, pos_);
  };
  switch (c) {
    case '(': return single(TokenKind::kLParen);
    case ')': return single(TokenKind::kRParen);
    case '[': return single(TokenKind::kLBracket);
    case ']': return single(TokenKind::kRBracket);
    case '{': return single(TokenKind::kLBrace);
    case '}': return single(TokenKind::kRBrace);
    case ',': return single(TokenKind::kComma);
    case ':': return single(TokenKind::kColon);
    case ';': return single(TokenKind::kSemi);
    case '|': return single(TokenKind::kPipe);
    case '*': return single(TokenKind::kStar);
    case '/': return single(TokenKind::kSlash);
    case '%': return single(TokenKind::kPercent);
    case '^': return single(TokenKind::kCaret);
    case '+': return next == '=' ? pair(TokenKind::kPlusEq) : single(TokenKind::kPlus);
    // Two dashes have no token of their own, so --> reads as a minus and then a right arrow.
    case '-':
      if (next == '>') return pair(TokenKind::kRightArrow);
      if (next == '[') return pair(TokenKind::kRelOpen);
      return single(TokenKind::kMinus);
    case '<':
      if (next == '-') return pair(TokenKind::kLeftArrow);
      if (next == '=') return pair(TokenKind::kLte);
      if (next == '>') return pair(TokenKind::kNeq);
      return single(TokenKind::kLt);
    case '>': return next == '=' ? pair(TokenKind::kGte) : single(TokenKind::kGt);
    case '=': return next == '~' ? pair(TokenKind::kRegexMatch) : single(TokenKind::kEq);
    case '!':
      if (next == '=') return pair(TokenKind::kNeq);
      return std::unexpected(lex_error("unexpected '!'", SyntaxErrorKind::kUnexpectedCharacter,
                                       start, start + 1));
    case '.':
      if (next == '.') return pair(TokenKind::kDotDot);
      // Only a digit after the point makes a float, so .5 is a number while n.name yields a dot.
      if (is_digit(next)) return lex_leading_point_float(start);
      return single(TokenKind::kDot);
    case '\'':
    case '"': return lex_string(start, c);
    case '$': return lex_parameter(start);
    case '`': return lex_backtick_identifier(start);
    default: break;
  }
  if (is_digit(c)) return lex_number(start);
  size_t after = pos_;
  const char32_t ch = decode_utf8(text_, after);
  if (is_identifier_start(ch)) return lex_word(start);
  return std::unexpected(
      lex_error("unexpected character: " + std::string(text_.substr(start, after - start)),
                SyntaxErrorKind::kUnexpectedCharacter, start, after));
}

// Alternates between copying a run of plain bytes and handling the quote or backslash that stopped
// it. Byte tests suffice because no byte of a multi-byte UTF-8 character is below 0x80. The token
// text holds the decoded value, while the span includes both quotes; line breaks inside the string
// are kept.
ParseResult<Token> Lexer::lex_string(size_t start, char quote) {
  const size_t n = text_.size();
  std::string value;
  pos_ = start + 1;
  const auto unterminated = [&] {
    return std::unexpected(lex_error("unterminated string literal",
                                     SyntaxErrorKind::kUnterminatedString, start, n));
  };
  for (;;) {
    // Copy the run of plain bytes in one step.
    size_t run = pos_;
    while (run < n && text_[run] != quote && text_[run] != '\\') ++run;
    value.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= n) return unterminated();
    if (text_[pos_] == quote) {
      ++pos_;
      Token token = make_token(TokenKind::kStrLit, start, pos_);
      token.text = std::move(value);
      return token;
    }
    const size_t backslash = pos_++;
    if (pos_ >= n) return unterminated();
    const size_t escape_start = pos_;
    const char32_t e = decode_utf8(text_, pos_);
    switch (e) {
      case '"': value += '"'; break;
      case '\'': value += '\''; break;
      case '\\': value += '\\'; break;
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      case 'u': {
        const size_t digits_start = pos_;
        // Takes up to four characters, not bytes, whatever they are, so that a bad escape is
        // reported in full. With only two digits before the closing quote, the quote is read as a
        // third character and makes the escape invalid.
        std::vector<char32_t> read;
        while (read.size() < 4 && pos_ < n) read.push_back(decode_utf8(text_, pos_));
        size_t i = 0;
        // A leading plus counts as one of the four characters: +041 gives 0x41, the letter A.
        if (!read.empty() && read[0] == '+') i = 1;
        bool valid = i < read.size();
        uint32_t code = 0;
        for (; valid && i < read.size(); ++i) {
          const int d = hex_value(read[i]);
          if (d < 0) valid = false;
          code = code * 16 + static_cast<uint32_t>(d < 0 ? 0 : d);
        }
        // Surrogates have no UTF-8 form, so two escapes in a row cannot spell a character beyond
        // U+FFFF.
        if (valid && code >= 0xD800 && code <= 0xDFFF) valid = false;
        if (!valid) {
          const std::string read_text(text_.substr(digits_start, pos_ - digits_start));
          return std::unexpected(lex_error("invalid unicode escape: \\u" + read_text,
                                           SyntaxErrorKind::kInvalidLiteral, backslash, pos_));
        }
        append_utf8(value, code);
        break;
      }
      default:
        // An unknown escape is not an error: the backslash stays, and a following d or multi-byte
        // character is copied whole behind it.
        value += '\\';
        value.append(text_.substr(escape_start, pos_ - escape_start));
        break;
    }
  }
}

ParseResult<Token> Lexer::lex_parameter(size_t start) {
  const size_t name_start = start + 1;
  const size_t end = skip_identifier_chars(name_start);
  if (end == name_start) {
    return std::unexpected(lex_error("empty parameter name after '$'",
                                     SyntaxErrorKind::kInvalidParameter, start, start + 1));
  }
  const std::string_view name = text_.substr(name_start, end - name_start);
  size_t probe = name_start;
  bool accepted = is_identifier_start(decode_utf8(text_, probe));
  // A name that does not begin like an identifier must be ASCII digits throughout: $1 passes and
  // $1a does not. Keywords are not looked up, so $match is an ordinary parameter.
  if (!accepted) {
    accepted = true;
    for (const char c : name) accepted = accepted && is_digit(c);
  }
  if (!accepted) {
    return std::unexpected(lex_error(
        "parameter name must be an identifier or decimal integer, got '" + std::string(name) + "'",
        SyntaxErrorKind::kInvalidParameter, start, end));
  }
  pos_ = end;
  Token token = make_token(TokenKind::kParam, start, end);
  token.text = std::string(name);
  return token;
}

// Everything between the backticks is copied verbatim, with no escapes and no keyword lookup, so a
// quoted match is an identifier and an empty pair gives one with empty text. A line break ends the
// search as an error, so a missing backtick does not swallow the lines that follow.
ParseResult<Token> Lexer::lex_backtick_identifier(size_t start) {
  const size_t n = text_.size();
  size_t pos = start + 1;
  while (pos < n && text_[pos] != '`' && text_[pos] != '\n') ++pos;
  if (pos >= n || text_[pos] == '\n') {
    const size_t end = pos < n ? pos + 1 : n;
    return std::unexpected(lex_error("unterminated backtick identifier",
                                     SyntaxErrorKind::kUnterminatedString, start, end));
  }
  pos_ = pos + 1;
  Token token = make_token(TokenKind::kIdent, start, pos_);
  token.text = std::string(text_.substr(start + 1, pos - start - 1));
  return token;
}

// Digits are not required here. An e right after the mantissa commits the literal to being a
// float, and read_float then refuses 1e or 1e+ for lack of digits.
bool Lexer::consume_exponent() {
  const size_t n = text_.size();
  if (pos_ >= n || (text_[pos_] != 'e' && text_[pos_] != 'E')) return false;
  ++pos_;
  if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
  while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  return true;
}

ParseResult<Token> Lexer::lex_number(size_t start) {
  const size_t n = text_.size();
  pos_ = start + 1;
  const char c = text_[start];
  const char marker = pos_ < n ? text_[pos_] : '\0';
  if (c == '0' && (marker == 'x' || marker == 'X' || marker == 'o' || marker == 'O')) {
    const bool hex = marker == 'x' || marker == 'X';
    ++pos_;
    const size_t digits_start = pos_;
    // Stops at the first character outside the base: 0o17 gives 15, while 0o18 gives 1 and leaves
    // the 8 for the next token.
    while (pos_ < n && (hex ? hex_value(static_cast<unsigned char>(text_[pos_])) >= 0
                            : (text_[pos_] >= '0' && text_[pos_] <= '7'))) {
      ++pos_;
    }
    const std::string_view digits = text_.substr(digits_start, pos_ - digits_start);
    // A prefix without digits, such as 0x, would otherwise read as zero.
    const auto value = digits.empty() ? std::nullopt : read_integer(digits, hex ? 16 : 8);
    if (!value) {
      return std::unexpected(lex_error(
          std::string(hex ? "invalid hex literal: " : "invalid octal literal: ") +
              std::string(text_.substr(start, pos_ - start)),
          SyntaxErrorKind::kInvalidLiteral, start, pos_));
    }
    Token token = make_token(TokenKind::kIntLit, start, pos_);
    token.int_value = static_cast<Int128>(*value);
    return token;
  }
  while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  bool is_float = false;
  // The point belongs to the number only when a digit follows, so 1..3 reads as 1, a double point
  // and 3.
  if (pos_ + 1 < n && text_[pos_] == '.' && is_digit(text_[pos_ + 1])) {
    is_float = true;
    pos_ += 2;
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (consume_exponent()) is_float = true;
  const std::string_view literal = text_.substr(start, pos_ - start);
  if (is_float) {
    const auto value = read_float(literal);
    if (!value) {
      return std::unexpected(lex_error("invalid float literal: " + std::string(literal),
                                       SyntaxErrorKind::kInvalidLiteral, start, pos_));
    }
    Token token = make_token(TokenKind::kFloatLit, start, pos_);
    token.float_value = *value;
    return token;
  }
  const auto value = read_integer(literal, 10);
  if (!value) {
    return std::unexpected(lex_error("invalid integer literal: " + std::string(literal),
                                     SyntaxErrorKind::kInvalidLiteral, start, pos_));
  }
  Token token = make_token(TokenKind::kIntLit, start, pos_);
  token.int_value = static_cast<Int128>(*value);
  return token;
}

// next_token calls this only after seeing a digit behind the point. The result of consume_exponent
// is not needed, because the literal is a float either way.
ParseResult<Token> Lexer::lex_leading_point_float(size_t start) {
  const size_t n = text_.size();
  pos_ = start + 1;
  while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  consume_exponent();
  const std::string_view literal = text_.substr(start, pos_ - start);
  const auto value = read_float(literal);
  if (!value) {
    return std::unexpected(lex_error("invalid float literal: " + std::string(literal),
                                     SyntaxErrorKind::kInvalidLiteral, start, pos_));
  }
  Token token = make_token(TokenKind::kFloatLit, start, pos_);
  token.float_value = *value;
  return token;
}

// Looks the word up as a keyword, then joins certain keywords with the words after them into one
// operator token. pos_ is set past the first word before the switch and moves on only when a join
// succeeds, so a failed look-ahead consumes nothing. Keyword tokens get no text; merged ones span
// from the first word to the last.
Token Lexer::lex_word(size_t start) {
  const size_t end = skip_identifier_chars(start);
  const std::string_view word = text_.substr(start, end - start);
  const auto keyword = lookup_keyword(word);
  pos_ = end;
  if (!keyword) {
    Token token = make_token(TokenKind::kIdent, start, end);
    token.text = std::string(word);
    return token;
  }
  TokenKind kind = *keyword;
  switch (kind) {
    case TokenKind::kNot:
      if (const auto after = next_word_is(end, "in")) {
        pos_ = *after;
        kind = TokenKind::kNotIn;
      }
      break;
    case TokenKind::kIs:
      if (const auto after_not = next_word_is(end, "not")) {
        // IS NOT merges only when NULL follows; otherwise NOT is lexed again on its own.
        if (const auto after_null = next_word_is(*after_not, "null")) {
          pos_ = *after_null;
          kind = TokenKind::kIsNotNull;
        }
      } else if (const auto after_null = next_word_is(end, "null")) {
        pos_ = *after_null;
        kind = TokenKind::kIsNull;
      }
      break;
    case TokenKind::kStarts:
    case TokenKind::kEnds:
      if (const auto after = next_word_is(end, "with")) {
        pos_ = *after;
        kind = kind == TokenKind::kStarts ? TokenKind::kStartsWith : TokenKind::kEndsWith;
      }
      break;
    default:
      break;
  }
  return make_token(kind, start, pos_);
}

ParseResult<std::vector<Token>> tokenize(std::string_view text) {
  Lexer lexer(text);
  std::vector<Token> tokens;
  // Statements average three to four bytes a token; the cap keeps one long literal from
  // reserving far more than it needs.
  tokens.reserve(std::min<size_t>(text.size() / 4 + 1, 1 << 16));
  for (;;) {
    auto next = lexer.next_token();
    // The result has two layers: the outer one is an error, the inner one is empty at the end of
    // the text. Tokens read before an error are dropped.
    if (!next) return std::unexpected(std::move(next).error());
    if (!*next) break;
    tokens.push_back(std::move(**next));
  }
  return tokens;
}

}  // namespace kw::cypher
