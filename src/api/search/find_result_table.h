// The one record batch `find` returns: the ranked hits with their UUID, the properties the
// label's members carry, the score and the channel that matched, labelled with the verb and the
// version of this layout. Reads the current workspace and writes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/search/hybrid_fusion.h"

namespace kw::storage {
struct FileIdentity;
struct InspectedSourceFile;
}  // namespace kw::storage

namespace kw::api {

// A ranked hit as the fusion of the two channels leaves it.
using MatchedOn = storage::MatchChannel;
using FindHit = storage::FusedSearchHit;

inline constexpr std::string_view kFindVerbKey = "knotwright.verb";
inline constexpr std::string_view kFindSchemaVersionKey = "knotwright.search_schema_version";

// What the rows of a label's hits are projected from, read ahead of the hits so that reading it
// overlaps the retrieval. It stands only for the files it was read from.
struct SearchProjection;

// Reads what `build_search_result_batch` would read for the label, for it to take when the
// files are still the ones read; none when the read failed (the batch meets the error itself).
std::shared_ptr<const SearchProjection> prepare_search_projection(
    const std::filesystem::path& workspace_root, uint32_t label_id);
// The identities of the files it was read from, as one key.
const storage::FileIdentity& search_projection_key(const SearchProjection& projection);

// Rows in hit order, nothing re-sorted. Every hit must still be a member of the label.
// `inspected`: the workspace's node and property tables as a source snapshot just found them (a
// read of them now is a read of those files), or nothing, and they are inspected here.
Result<std::shared_ptr<arrow::RecordBatch>> build_search_result_batch(
    const std::filesystem::path& workspace_root, uint32_t label_id, std::span<const FindHit> hits,
    const SearchProjection* prepared = nullptr,
    std::span<const storage::InspectedSourceFile> inspected = {});

// The 16 bytes as two lower-case hex digits each, "[0a, ff, ...]", as find's messages show a
// node.
std::string find_uuid_byte_list(const std::array<uint8_t, 16>& uuid);

}  // namespace kw::api
