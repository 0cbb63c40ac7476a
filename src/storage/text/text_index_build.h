// The text side of the index verb: makes sure a current, verified text index version exists for
// a label and a selection (explicit, or every property the label holds as strings).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/records/search_storage_error.h"
#include "storage/search/search_publication.h"
#include "storage/text/text_generation_room.h"
#include "storage/text/text_index_dir.h"
#include "storage/text/text_limits.h"

namespace kw::storage {

class DecodedFileCache;

struct TextIndexRequest {
  std::filesystem::path graph_dir;
  std::filesystem::path search_root;
  std::string label;
  uint32_t label_id = 0;
  std::optional<std::vector<std::string>> properties;  // none: every observed string property
  bool rebuild = false;
  TextLimits limits;
  DecodedFileCache* cache = nullptr;
  std::optional<GenerationRoom> generation_room;  // see TextPublicationRequest
};

struct ReadyTextIndex {
  TextArtifactForm form = TextArtifactForm::kEmpty;
  PublishedSearch version;
  bool published = false;  // false: the current version was reused
};

// None: no explicit selection and the label holds no string property; nothing was written.
SearchResult<std::optional<ReadyTextIndex>> ensure_text_index(const TextIndexRequest& request);

}  // namespace kw::storage
