// The restoration transition record: one row, stored as the participant workspace /
// restoration_transition of the generation a revert publishes, saying what was restored, from
// where, by whom, why and when.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "storage/project/publication_request.h"

namespace kw::storage {

inline constexpr std::string_view kRestorationTransitionFamily = "restoration_transition";
inline constexpr std::string_view kRestorationTransitionDescriptor =
    "restoration_transition/1|restoration_uuid:fixed[16]:required|checkpoint_uuid:fixed[16]:"
    "required|source_generation_uuid:fixed[16]:required|source_manifest_sha256:fixed[32]:required|"
    "prior_current_generation_uuid:fixed[16]:required|restored_generation_uuid:fixed[16]:required|"
    "operation_uuid:fixed[16]:required|actor_uuid:fixed[16]:optional|reason:utf8:required|"
    "restored_at:timestamp_us_utc:required|contract_version:u32:required";

struct RestorationTransition {
  Uuid restoration_uuid;
  Uuid checkpoint_uuid;
  Uuid source_generation_uuid;
  Sha256Digest source_manifest_sha256{};
  Uuid prior_current_generation_uuid;
  Uuid restored_generation_uuid;
  Uuid operation_uuid;
  std::optional<Uuid> actor_uuid;
  std::string reason;
  int64_t restored_at = 0;
};

std::shared_ptr<arrow::Schema> restoration_transition_schema();
Sha256Digest restoration_transition_schema_fingerprint();

// The one-row Parquet participant. The same values give the same bytes: a resumed revert stages
// exactly what its interrupted attempt staged.
Result<StagedParticipant> encode_restoration_transition(const RestorationTransition& record);

}  // namespace kw::storage
