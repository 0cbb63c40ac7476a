// The retrieval of `find` against one search generation: the text channel, the vector channel
// or both fused, and the result rows built from them, read again when a write moved the
// generation meanwhile, once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <arrow/type_fwd.h>

#include "api/engine/engine.h"
#include "contract/error.h"
#include "storage/text/text_generation_room.h"

namespace kw::api {

// None, the caller's vector, or the node whose stored vector is the query.
using FindVectorForm =
    std::variant<std::monostate, std::span<const float>, std::array<uint8_t, 16>>;

struct FindChannelRequest {
  std::string label;
  uint32_t label_id = 0;
  std::optional<std::string> query;
  FindVectorForm form;
  std::optional<std::string> space;
  uint64_t limit = 0;
  bool force_stale = false;
  // The room a text index version built here must fit; none: the generation's own bounds.
  std::optional<storage::GenerationRoom> room;
};

// Called after the rows of an attempt (counted from 1) are built, before the generation is read
// again.
using FindAttemptHook = std::function<void(int attempt)>;

struct FindRetrieval {
  std::shared_ptr<arrow::RecordBatch> batch;
  // The evidence of a substantially stale space served because the caller forced it.
  std::optional<std::string> forced_stale_evidence;
};

Result<FindRetrieval> stable_find_retrieval(const KnotWright& engine,
                                            const FindChannelRequest& request,
                                            const FindAttemptHook& after_rows = {});

}  // namespace kw::api
