// Checks of the repository snapshot participant that repository sync writes into a generation.
#pragma once

#include <span>
#include <string_view>

#include "contract/error.h"
#include "storage/records/generation_manifest.h"

namespace kw::config {

// A participant descriptor whose encoding has been checked against the closed set.
struct CommittedParticipant final {
  storage::ParticipantDescriptor descriptor;
  storage::ParticipantEncoding encoding = storage::ParticipantEncoding::kJson;
};

// Exactly one "workspace"/"repository_snapshot" participant, with the descriptor sync writes.
Status check_repository_snapshot_participant(
    std::span<const storage::ParticipantDescriptor> participants,
    std::string_view expected_content_sha256);

Result<CommittedParticipant> parse_committed_participant_encoding(
    storage::ParticipantDescriptor descriptor);

KwError sync_generation_not_authoritative();

}  // namespace kw::config
