// Parquet files of one row group each, written with the same settings and schema, joined into
// the file one writer would have written given all their rows: the row groups end to end, then
// every column index, then every offset index, then one footer listing them all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kw::storage {

// Where a column's page index lies in its file.
struct IndexSpan {
  int64_t offset = 0;
  int64_t length = 0;
};

// The page-index spans of each column of a part's single row group (none where absent).
struct PartIndexes {
  std::vector<std::optional<IndexSpan>> column_index;
  std::vector<std::optional<IndexSpan>> offset_index;
};

// The spans a part's metadata (the footer without its length and magic) names; none when it
// does not read as one row group without bloom filters.
std::optional<PartIndexes> read_part_indexes(std::string_view metadata);

// A serialized offset index with every page position moved by `shift`; none when it does not
// read as one.
std::optional<std::string> shifted_offset_index(std::string_view bytes, int64_t shift);

// One part: its metadata, how far its row group moves (its place in the joined file less its
// place in its own file), and where its page indexes lie in the joined file.
struct FooterPart {
  std::string_view metadata;
  int64_t shift = 0;
  PartIndexes indexes;
};

// The joined file's serialized metadata: the first part's, with `total_rows` rows and every
// part's single row group in order, its positions moved and its ordinal its place. None when a
// part's metadata does not read as expected (the caller then writes the file whole instead).
std::optional<std::string> merged_parquet_footer(std::span<const FooterPart> parts,
                                                 int64_t total_rows);

}  // namespace kw::storage
