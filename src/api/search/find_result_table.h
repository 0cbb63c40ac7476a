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

namespace kw::api {

enum class MatchedOn : uint8_t { kText = 0, kVector = 1, kTextVector = 2 };

// "text", "vector" or "text+vector".
std::string_view matched_on_text(MatchedOn matched_on);

struct FindHit {
  std::array<uint8_t, 16> node_uuid{};
  double score = 0;
  MatchedOn matched_on = MatchedOn::kText;
};

inline constexpr std::string_view kFindVerbKey = "knotwright.verb";
inline constexpr std::string_view kFindSchemaVersionKey = "knotwright.search_schema_version";

// Rows in hit order, nothing re-sorted. Every hit must still be a member of the label.
Result<std::shared_ptr<arrow::RecordBatch>> build_search_result_batch(
    const std::filesystem::path& workspace_root, uint32_t label_id, std::span<const FindHit> hits);

// The 16 bytes as two lower-case hex digits each, "[0a, ff, ...]", as find's messages show a
// node.
std::string find_uuid_byte_list(const std::array<uint8_t, 16>& uuid);

}  // namespace kw::api
