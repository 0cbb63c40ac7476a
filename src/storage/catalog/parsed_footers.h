// Parsed Parquet footers kept by their exact bytes. Decoding a footer's Thrift costs more than
// reading the small file it ends, and one write opens the same few tables several times (the
// catalog, the id counters, the append itself): a footer met again byte for byte is the same
// metadata, whichever file or path it came from, so nothing about the file has to be trusted.
#pragma once

#include <memory>
#include <string_view>

namespace parquet {
class FileMetaData;
}  // namespace parquet

namespace kw::storage {

// The footer of a Parquet file held whole in memory: the bytes between its data and its trailer
// (length and magic); empty when the bytes do not end like a Parquet file.
std::string_view parquet_footer_bytes(std::string_view file);

// The metadata parsed from exactly these footer bytes before, shared read-only; null when none
// is kept.
std::shared_ptr<parquet::FileMetaData> find_parsed_footer(std::string_view footer);
// The same, taken out of the keeping for a caller that changes it; only when nothing else holds
// it, so that no reader sees it change.
std::shared_ptr<parquet::FileMetaData> take_parsed_footer(std::string_view footer);
// Keeps `metadata` as the parse of `footer`; the caller must not change it afterwards.
void keep_parsed_footer(std::string_view footer, std::shared_ptr<parquet::FileMetaData> metadata);

}  // namespace kw::storage
