// The checkpoint registry: checkpoints/registry.json and its companion registry.json.sha256.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "contract/json/json_reader.h"

namespace kw::storage {

inline constexpr std::string_view kRegistryFormat = "knotwright-checkpoints";
inline constexpr size_t kMaxActiveCheckpoints = 1024;
inline constexpr size_t kMaxCheckpointTombstones = 4096;
inline constexpr uint64_t kRegistryReadLimit = 8'388'608;
inline constexpr uint64_t kRegistryChecksumReadLimit = 128;

struct CheckpointRecord {
  Uuid checkpoint_uuid;
  std::string name;
  Uuid generation_uuid;
  std::string generation_manifest_sha256;
  std::optional<std::string> description;
  int64_t created_at = 0;
  std::optional<Uuid> created_by;
  Uuid create_operation_uuid;
  std::string create_request_sha256;
  uint64_t created_revision = 0;

  bool operator==(const CheckpointRecord&) const = default;
};

// A deleted checkpoint: its creation fields unchanged, then the deletion fields.
struct CheckpointTombstone {
  CheckpointRecord checkpoint;
  int64_t deleted_at = 0;
  std::optional<Uuid> deleted_by;
  Uuid delete_operation_uuid;
  std::string delete_request_sha256;
  uint64_t deleted_revision = 0;

  bool operator==(const CheckpointTombstone&) const = default;
};

struct Registry {
  std::string format{kRegistryFormat};
  uint32_t format_version = 1;
  uint64_t revision = 0;
  std::vector<CheckpointRecord> active;
  std::vector<CheckpointTombstone> tombstones;

  bool operator==(const Registry&) const = default;
};

// Validates and encodes; the bytes end in one line feed.
// The error of a registry whose bytes are not a valid registry.
KwError registry_corrupt(std::string message);

Result<std::string> encode_checkpoint_registry(const Registry& registry);
JsonResult<Registry> decode_checkpoint_registry(std::string_view bytes);
// The checks of the loader over bytes already read.
Result<Registry> parse_checkpoint_registry(std::string_view registry_bytes,
                                           std::string_view checksum_bytes);
// Returns the empty registry when neither file exists.
Result<Registry> read_checkpoint_registry(const std::filesystem::path& checkpoints_dir);
// The 65 bytes of registry.json.sha256 for the given registry file bytes.
std::string registry_checksum_file_bytes(std::string_view registry_bytes);

// The bounded, no-follow read of the registry's files with the registry's messages.
Result<std::string> read_registry_file(const std::filesystem::path& path, uint64_t bound);

Result<std::string> validate_checkpoint_name(std::string_view name);
Status validate_checkpoint_description(const std::optional<std::string>& description);

Sha256Digest checkpoint_create_request_digest(const Uuid& create_operation, std::string_view name,
                                              const std::optional<std::string>& description,
                                              const std::optional<Uuid>& actor);
Sha256Digest checkpoint_delete_request_digest(const Uuid& delete_operation, std::string_view name,
                                              const std::optional<Uuid>& actor);
Uuid derive_checkpoint_uuid(const Uuid& create_operation, const Sha256Digest& create_request);

// The registry changes of a committed create and delete: revision + 1 stamped into the new record
// or tombstone, lists kept in their orders, the oldest tombstones dropped past 4096. Finding
// the checkpoint, idempotent replay and name conflicts are the caller's.
struct CheckpointCreate {
  Uuid create_operation_uuid;
  std::string name;
  std::optional<std::string> description;
  std::optional<Uuid> actor_uuid;
  Uuid generation_uuid;
  std::string generation_manifest_sha256;
  int64_t created_at = 0;
};
Result<CheckpointRecord> registry_create_checkpoint(Registry& registry, const CheckpointCreate& create);
// Deletes the active record at `active_index`.
Result<CheckpointTombstone> registry_delete_checkpoint(Registry& registry, size_t active_index,
                                                       const Uuid& delete_operation_uuid,
                                                       const std::optional<Uuid>& actor_uuid,
                                                       int64_t deleted_at);

// Active order: by name bytes, then by checkpoint UUID bytes.
bool active_checkpoint_less(const CheckpointRecord& a, const CheckpointRecord& b);
// Tombstone order: by deleted revision, then by checkpoint UUID bytes.
bool checkpoint_tombstone_less(const CheckpointTombstone& a, const CheckpointTombstone& b);

}  // namespace kw::storage
