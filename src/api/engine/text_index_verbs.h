// The full-text index of a label: built or reused by `index`, inspected without building, and
// the label resolution every search verb shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/engine/engine.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "storage/text/text_index_inspection.h"

namespace kw::api {

struct TextIndexInspection {
  storage::TextIndexReport artifact;
  Uuid project_generation_uuid;
};

// The text form of an index request: an explicit selection or none (every property the label's
// nodes hold as strings), and whether a current version is replaced anyway.
struct TextIndexOrder {
  std::optional<std::vector<std::string>> properties;
  bool rebuild = false;
};

// Non-empty, no surrounding white space, no control character: else "invalid search label"
// with the label quoted.
Status check_search_label_text(std::string_view label);

// The label's type id: the ontology's entity type first, then the runtime catalog's label.
Result<uint32_t> resolve_search_label(const KnotWright& engine, std::string_view label);

// Builds or reuses the label's text index and publishes the workspace as a new generation under
// the write slot; a failure before the generation is published puts the workspace back.
Result<TextIndexInspection> index_text_label(const KnotWright& engine, std::string_view label,
                                             const TextIndexOrder& order);

// Reads only: the state of the index the label would have for the selection.
Result<TextIndexInspection> inspect_text_index(
    const KnotWright& engine, std::string_view label,
    const std::optional<std::vector<std::string>>& properties);

}  // namespace kw::api
