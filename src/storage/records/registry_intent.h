// checkpoints/registry.txn.json: the durable intent of a registry transaction, and the settling
// of a transaction left behind by a crash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "storage/project/file_io.h"
#include "storage/records/checkpoint_registry.h"
#include "contract/json/json_reader.h"

namespace kw::storage {

inline constexpr uint64_t kRegistryIntentReadLimit = 16'384;

struct RegistryIntent {
  Uuid transaction_uuid;
  std::optional<uint64_t> previous_revision;
  std::optional<std::string> previous_sha256;
  uint64_t next_revision = 0;
  std::string next_sha256;
  std::string registry_temp;  // ".registry.<uuid>.json.next"
  std::string checksum_temp;  // ".registry.<uuid>.sha256.next"

  bool operator==(const RegistryIntent&) const = default;
};

std::string registry_temp_name(const Uuid& transaction);
std::string checksum_temp_name(const Uuid& transaction);
std::string intent_temp_name(const Uuid& transaction);

// Compact JSON without the final line feed.
Result<std::string> encode_registry_intent(const RegistryIntent& intent);
JsonResult<RegistryIntent> decode_registry_intent(std::string_view bytes);
// The checks of a read intent file's bytes: typed read, exact bytes and the temporary names.
Result<RegistryIntent> parse_registry_intent(std::string_view bytes);

// "checkpoint registry I/O failed: " and the system's text.
KwError registry_io_error(const IoError& error);

Status write_registry_intent(const std::filesystem::path& checkpoints_dir,
                             const RegistryIntent& intent);

// Settles a pending registry transaction (forward, back, or refused) and verifies the registry.
Status resolve_registry_intent(const std::filesystem::path& checkpoints_dir);

// The registry in force with its revision and the digest of its bytes; nothing when neither
// registry file exists.
struct RegistryState {
  Registry registry;
  uint64_t revision = 0;
  std::string sha256;
};
Result<std::optional<RegistryState>> read_registry_state(const std::filesystem::path& checkpoints_dir);
// Checks the staged pair named by the intent against it; changes nothing.
Status verify_staged_registry_pair(const std::filesystem::path& checkpoints_dir,
                                   const RegistryIntent& intent);
// Removes the staged files that remain and the intent, then flushes the directory.
Status finish_registry_transaction(const std::filesystem::path& checkpoints_dir,
                                   const RegistryIntent& intent);

}  // namespace kw::storage
