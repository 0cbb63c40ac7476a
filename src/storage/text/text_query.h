// The text channel of find: the nodes of a label ranked against a query from a current,
// verified index version, built or rebuilt first when needed. A graph write noticed anywhere
// costs one new attempt; a second one fails as a concurrent mutation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/records/search_storage_error.h"
#include "storage/text/search_orderings.h"
#include "storage/text/text_generation_room.h"
#include "storage/text/text_limits.h"
#include "storage/text/text_rows.h"
#include "storage/text/text_source_snapshot.h"

namespace kw::storage {

class DecodedFileCache;

struct TextFindRequest {
  std::filesystem::path graph_dir;    // the node and property tables
  std::filesystem::path search_root;  // the tree the text artifacts lie under
  std::string label;
  uint32_t label_id = 0;
  std::string query;
  uint64_t limit = 0;
  TextLimits limits;
  DecodedFileCache* cache = nullptr;
  // Called at the step points of reading the label's rows; its error ends the call.
  TextCancelCheck check;
  // When set, a version built here must fit the generation this workspace publishes as.
  std::optional<GenerationRoom> generation_room;
  // When given: the source files as the snapshot closing the search that gave the hits inspected
  // them, or nothing when no such snapshot was taken.
  std::vector<InspectedSourceFile>* inspected = nullptr;
};

SearchResult<std::vector<SearchHit>> find_text_hits(const TextFindRequest& request);

}  // namespace kw::storage
