// Opening a committed (or pinned) generation under a shared lease that keeps it in place.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "contract/error.h"
#include "storage/project/file_io.h"
#include "storage/project/ids.h"
#include "storage/records/generation_manifest.h"
#include "storage/records/journal_record.h"
#include "storage/scoped_thread_hook.h"

namespace kw::storage {

// A shared whole-file lock on a generation's lease.lock; released when destroyed.
class GenerationLease final {
 public:
  explicit GenerationLease(FileDescriptor file) : file_(std::move(file)) {}
  ~GenerationLease();
  GenerationLease(const GenerationLease&) = delete;
  GenerationLease& operator=(const GenerationLease&) = delete;

  // Whether `lease_path`, not followed, is still the file this lease locks: one put in its place
  // since could be locked by anybody without regard to this lease.
  bool locks(const std::filesystem::path& lease_path) const;

 private:
  FileDescriptor file_;
};

// Copies share the manifest and the lease; the lease ends with the last copy.
struct GenerationHandle {
  std::filesystem::path root;
  std::filesystem::path generation_dir;
  std::shared_ptr<const GenerationManifest> manifest;
  std::shared_ptr<GenerationLease> lease;
  Uuid generation_uuid{};
  Sha256Digest manifest_sha256{};

  // The name the engine-side callers use for the canonical root.
  const std::filesystem::path& project_root() const { return root; }
};

// A seam for tests: called on this thread before each read of CURRENT by an open, where a test
// can play a publisher that replaces it.
using CurrentReadHook = std::function<void(const std::filesystem::path& current)>;
using ScopedCurrentReadHook = ScopedThreadHook<CurrentReadHook, struct CurrentReadSeam>;

Result<std::shared_ptr<GenerationLease>> acquire_generation_lease(
    const std::filesystem::path& lease_path);
// The lease on a lease.lock its publisher created and still has open, so it is not looked up
// and opened again by name.
Result<std::shared_ptr<GenerationLease>> lease_created_file(FileDescriptor created);
Result<GenerationHandle> open_project_current(const std::filesystem::path& root);
Result<GenerationHandle> open_project_generation(const std::filesystem::path& root,
                                                 const Uuid& generation_uuid,
                                                 const Sha256Digest& expected_manifest_sha256);

// The engine's names for the same two operations.
inline Result<GenerationHandle> resolve_current_generation(const std::filesystem::path& root) {
  return open_project_current(root);
}
inline Result<GenerationHandle> open_pinned_generation(const std::filesystem::path& root,
                                                       const Uuid& generation_uuid,
                                                       const Sha256Digest& expected) {
  return open_project_generation(root, generation_uuid, expected);
}

}  // namespace kw::storage
