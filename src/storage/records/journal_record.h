// The transaction journal: transactions/<transaction UUID>.json, rewritten whole at each phase
// of a publication.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "contract/json/json_reader.h"

namespace kw::storage {

inline constexpr std::string_view kTransactionFormat = "knotwright-transaction";
inline constexpr uint64_t kJournalReadLimit = 1'048'576;

enum class JournalPhase : uint8_t { kPreparing, kStaged, kValidated, kDurable, kPublished, kAborted };

std::string_view journal_phase_name(JournalPhase phase);
std::optional<JournalPhase> parse_journal_phase(std::string_view name);

struct RevertJournalExtension {
  std::string operation_uuid;
  std::string request_sha256;
  std::string checkpoint_uuid;
  std::string checkpoint_name;
  std::string source_generation_uuid;
  std::string source_manifest_sha256;
  std::string prior_current_generation_uuid;
  int64_t restored_at = 0;
  std::string reason;
  std::optional<std::string> actor_uuid;
  std::string restoration_uuid;
  uint64_t registry_revision = 0;

  bool operator==(const RevertJournalExtension&) const = default;
};

struct JournalRecord {
  std::string format{kTransactionFormat};
  uint32_t format_version = 1;
  std::string transaction_uuid;
  std::string generation_uuid;
  std::optional<std::string> parent_generation_uuid;
  JournalPhase phase = JournalPhase::kPreparing;
  std::string request_fingerprint;
  std::optional<std::string> operation_fingerprint;
  std::vector<std::string> participant_paths;
  std::optional<std::string> generation_manifest_sha256;
  std::optional<RevertJournalExtension> revert;

  bool operator==(const JournalRecord&) const = default;
};

// Canonical bytes, final line feed included.
Result<std::string> encode_project_record(const JournalRecord& record);
JsonResult<JournalRecord> decode_journal_record(std::string_view bytes);
// Decodes and checks the bytes of a journal file as the loader does after reading them.
Result<JournalRecord> parse_journal_bytes(std::string_view bytes);
Result<JournalRecord> read_journal_record(const std::filesystem::path& path);
// Atomic replacement through ".atomicwrite" + six random characters in the same directory,
// which is flushed after the rename.
Status write_journal_record(const std::filesystem::path& path, const JournalRecord& record);

}  // namespace kw::storage
