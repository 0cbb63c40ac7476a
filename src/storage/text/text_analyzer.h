// The one text analyser: index values and queries are cut into terms by the same rules, so a
// query finds exactly what the index holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/search_storage_error.h"
#include "storage/text/text_limits.h"

namespace kw::storage {

inline constexpr std::string_view kTextAnalyzerName = "knotwright_text_v1";

struct TextToken {
  std::string text;   // lower-cased
  size_t start = 0;   // byte offsets of the run in the input
  size_t end = 0;
  uint64_t position = 0;
};

// Maximal runs of alphanumeric characters (Alphabetic, Nd, Nl, No), lower-cased: ASCII runs in
// place, any other run code point by code point through its full lower-case mapping, without
// context (no final sigma) and without locale. No stemming, stop words or length limit.
class TextAnalyzer final {
 public:
  void reset(std::string_view text);
  // Advances to the next token; false at the end of the text.
  bool next();
  const TextToken& token() const { return token_; }

 private:
  std::string_view text_;
  size_t offset_ = 0;
  uint64_t next_position_ = 0;
  TextToken token_;
  std::string buffer_;  // lower-casing of non-ASCII runs, swapped with the token text
};

// Every token of `text`, in order.
std::vector<TextToken> analyze_text(std::string_view text);

// The distinct terms of a query in ascending byte order, within the query bounds.
SearchResult<std::vector<std::string>> analyze_text_query(std::string_view query,
                                                          const TextLimits& limits);

// Failures of the full-text engine, as corruption of the index at `dir`.
SearchStorageError text_index_reader_error(const std::filesystem::path& dir,
                                           std::string_view engine_error);
SearchStorageError text_index_validation_error(const std::filesystem::path& dir,
                                               std::string_view engine_error);
SearchStorageError text_index_document_error(const std::filesystem::path& dir,
                                             std::string_view engine_error);

}  // namespace kw::storage
