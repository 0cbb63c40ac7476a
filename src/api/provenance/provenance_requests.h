// The requests of the provenance, validity and valid-time verbs of `KnotWright`, as the Python
// methods hand them over.
#pragma once

#include <cstdint>
#include <optional>

#include "contract/uuid/uuid.h"
#include "invocation/page_tokens.h"

namespace kw::api {

struct ProvenanceHistoryRequest {
  std::optional<Uuid> subject_uuid;
  std::optional<Uuid> operation_uuid;
  invocation::PageRequest page;
};

struct RecordAssertionValidityRequest {
  Uuid operation_uuid;
  Uuid validity_event_uuid;
  Uuid assertion_uuid;
  Uuid provenance_uuid;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
  std::optional<Uuid> reasoning_uuid;
  std::optional<Uuid> actor_uuid;
};

}  // namespace kw::api
