/*
 * Maps words to keyword token kinds and kinds back to their spellings. lookup_keyword upper-cases
 * a word, by a plain byte loop for ASCII and through ICU otherwise, and both paths end in
 * match_upper, which searches a table indexed by length at compile time. keyword_text and
 * keyword_function_name return views of static storage, so their results can be kept.
 */
#include "cypher/keyword.h"

#include <array>
#include <string>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kw::cypher {

namespace {

struct Keyword {
  std::string_view upper;
  TokenKind kind;
};

// Spellings must be upper-case ASCII, because match_upper compares them byte for byte with
// upper-cased input. Merged operators such as NOT IN are absent, since the lexer builds them from
// single words.
constexpr std::array<Keyword, 54> kKeywords = {{
    {"MATCH", TokenKind::kMatch},       {"OPTIONAL", TokenKind::kOptional},
    {"WHERE", TokenKind::kWhere},       {"RETURN", TokenKind::kReturn},
    {"WITH", TokenKind::kWith},         {"AS", TokenKind::kAs},
    {"DISTINCT", TokenKind::kDistinct}, {"UNION", TokenKind::kUnion},
    {"ALL", TokenKind::kAll},           {"CREATE", TokenKind::kCreate},
    {"MERGE", TokenKind::kMerge},       {"ON", TokenKind::kOn},
    {"SET", TokenKind::kSet},           {"REMOVE", TokenKind::kRemove},
    {"DELETE", TokenKind::kDelete},     {"DETACH", TokenKind::kDetach},
    {"CALL", TokenKind::kCall},         {"YIELD", TokenKind::kYield},
    {"UNWIND", TokenKind::kUnwind},     {"ORDER", TokenKind::kOrder},
    {"BY", TokenKind::kBy},             {"SKIP", TokenKind::kSkip},
    {"LIMIT", TokenKind::kLimit},       {"NOT", TokenKind::kNot},
    {"AND", TokenKind::kAnd},           {"OR", TokenKind::kOr},
    {"XOR", TokenKind::kXor},           {"IN", TokenKind::kIn},
    {"IS", TokenKind::kIs},             {"NULL", TokenKind::kNull},
    {"STARTS", TokenKind::kStarts},     {"ENDS", TokenKind::kEnds},
    {"CONTAINS", TokenKind::kContains}, {"CASE", TokenKind::kCase},
    {"WHEN", TokenKind::kWhen},         {"THEN", TokenKind::kThen},
    {"ELSE", TokenKind::kElse},         {"END", TokenKind::kEnd},
    {"TRUE", TokenKind::kTrue},         {"FALSE", TokenKind::kFalse},
    {"SHORTESTPATH", TokenKind::kShortestPath},
    {"ALLSHORTESTPATHS", TokenKind::kAllShortestPaths},
    {"COUNT", TokenKind::kCount},       {"EXISTS", TokenKind::kExists},
    {"REDUCE", TokenKind::kReduce},     {"FILTER", TokenKind::kFilter},
    {"EXTRACT", TokenKind::kExtract},   {"ANY", TokenKind::kAny},
    {"NONE", TokenKind::kNone},         {"SINGLE", TokenKind::kSingle},
    {"ASC", TokenKind::kAsc},           {"DESC", TokenKind::kDesc},
    {"ASCENDING", TokenKind::kAscending}, {"DESCENDING", TokenKind::kDescending},
}};

// Length of ALLSHORTESTPATHS. It sizes both the index and the stack buffer in lookup_keyword, so a
// longer keyword needs it raised.
constexpr size_t kLongestKeyword = 16;

// Keywords grouped by byte length, so a word is compared only with candidates of its length.
struct LengthIndex {
  // Each row holds positions in kKeywords, filled from the left up to the matching count. A length
  // has room for 16 keywords; four letters is the fullest with 12.
  std::array<std::array<uint8_t, 16>, kLongestKeyword + 1> slots{};
  std::array<uint8_t, kLongestKeyword + 1> counts{};
};

constexpr LengthIndex build_index() {
  LengthIndex index;
  for (size_t i = 0; i < kKeywords.size(); ++i) {
    const size_t len = kKeywords[i].upper.size();
    // AS, at position 5 and the first word of two letters, becomes slots[2][0] = 5. This runs at
    // compile time, so overrunning a row stops the build.
    index.slots[len][index.counts[len]++] = static_cast<uint8_t>(i);
  }
  return index;
}

constexpr LengthIndex kIndex = build_index();

std::optional<TokenKind> match_upper(std::string_view upper) {
  // Guards the indexing of counts, since the text that comes back from ICU may be longer than a
  // keyword. An empty word finds a count of zero and gives nothing.
  if (upper.size() > kLongestKeyword) return std::nullopt;
  const size_t len = upper.size();
  for (size_t i = 0; i < kIndex.counts[len]; ++i) {
    const Keyword& kw = kKeywords[kIndex.slots[len][i]];
    if (kw.upper == upper) return kw.kind;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TokenKind> lookup_keyword(std::string_view word) {
  bool ascii = true;
  for (const char c : word) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    // Must come before the copy, as buf has exactly this many bytes.
    if (word.size() > kLongestKeyword) return std::nullopt;
    char buf[kLongestKeyword];
    for (size_t i = 0; i < word.size(); ++i) {
      const char c = word[i];
      buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return match_upper(std::string_view(buf, word.size()));
  }
  // Every letter of a keyword comes from a source character of at most four bytes.
  if (word.size() > 4 * kLongestKeyword) return std::nullopt;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  // The root locale keeps the result independent of the process locale; under Turkish rules the i
  // in "ſkip" would become a dotted capital and miss SKIP.
  text.toUpper(icu::Locale::getRoot());
  std::string upper;
  text.toUTF8String(upper);
  return match_upper(upper);
}

std::string_view keyword_name_text(TokenKind kind) {
  if (!is_keyword(kind)) return {};
  return kind_name(kind);
}

std::optional<std::string_view> keyword_text(TokenKind kind) {
  // These two keep an inner capital, which the lower-casing below would lose.
  switch (kind) {
    case TokenKind::kShortestPath: return "shortestPath";
    case TokenKind::kAllShortestPaths: return "allShortestPaths";
    default: break;
  }
  if (!is_keyword(kind)) return std::nullopt;
  // Built once, on the first call, with one entry for each kind at its numeric value, so returned
  // views stay valid and later calls only index the array.
  static const std::array<std::string, kTokenKindCount> kLower = [] {
    std::array<std::string, kTokenKindCount> out;
    for (int i = 0; i < kTokenKindCount; ++i) {
      std::string s(kind_name(static_cast<TokenKind>(i)));
      for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      out[i] = std::move(s);
    }
    return out;
  }();
  return kLower[static_cast<size_t>(kind)];
}

// A new keyword that also names a function needs its own case here, or it gets nothing.
std::optional<std::string_view> keyword_function_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::kAll: return "all";
    case TokenKind::kAny: return "any";
    case TokenKind::kNone: return "none";
    case TokenKind::kSingle: return "single";
    case TokenKind::kCount: return "count";
    case TokenKind::kExists: return "exists";
    case TokenKind::kReduce: return "reduce";
    case TokenKind::kFilter: return "filter";
    case TokenKind::kExtract: return "extract";
    case TokenKind::kShortestPath: return "shortestPath";
    case TokenKind::kAllShortestPaths: return "allShortestPaths";
    default: return std::nullopt;
  }
}

}  // namespace kw::cypher
