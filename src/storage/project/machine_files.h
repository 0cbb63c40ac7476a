// The file-system steps publication is built from: store-owned directories created without
// following links, directory flushes, atomic replacement, lock files, staged participant files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "storage/project/file_io.h"
#include "storage/project/ids.h"
#include "storage/records/generation_manifest.h"
#include "storage/records/journal_record.h"

namespace kw::storage {

// One participant's bytes as a caller hands them in.
struct ParticipantSource {
  std::string capability_id;
  std::string record_family_id;
  std::string bytes;
};

// When a directory that is created here must be durable: at once (its parent is flushed), or
// later, by a caller that flushes every parent itself before anything depends on the entries.
enum class EntryFlush : uint8_t { kNow, kDeferred };

Result<std::filesystem::path> ensure_machine_directory(const std::filesystem::path& base,
                                                       const std::filesystem::path& relative,
                                                       EntryFlush flush = EntryFlush::kNow);
// Flushes a directory so that entries created, moved or removed in it are durable.
Status sync_machine_directory(const std::filesystem::path& path);
Status replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);
Result<FileDescriptor> open_writer_lock_file(const std::filesystem::path& path);
Result<FileDescriptor> open_transaction_lock_file(const std::filesystem::path& root,
                                                  const Uuid& transaction_uuid);
Status write_staged_participants(const std::vector<ParticipantSource>& sources,
                                 const std::vector<ParticipantDescriptor>& descriptors,
                                 const std::filesystem::path& attempt_dir);
Status verify_staged_participant(const std::filesystem::path& path,
                                 const ParticipantDescriptor& descriptor);
Status reread_durable_file(const std::filesystem::path& path, std::string_view bytes);
Status remove_aborted_attempt(const std::filesystem::path& root, const Uuid& transaction_uuid);
Result<bool> remove_stale_atomic_write_dir(const std::filesystem::path& path);

}  // namespace kw::storage
