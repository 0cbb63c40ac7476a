// Machine-wide exclusion of the open-or-create step of one project root.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "contract/error.h"
#include "storage/project/file_io.h"

namespace kw::storage {

// "KnotWright.ProjectRoot." followed by the SHA-256 of the lower-cased canonical root.
std::string project_root_lock_name(const std::filesystem::path& canonical_root);

// Held until dropped: a claim in this process's registry (threads wait for it), an abstract
// Unix socket bound to the lock name and an exclusive flock on the root directory itself. Another
// process is waited for up to `patience` (an open holds the lock for milliseconds, so opens that
// meet follow each other rather than fail); the kernel frees both when the holder dies. The
// socket exists per network namespace only, so the flock is what excludes processes in other
// namespaces (other containers sharing the volume) on the same kernel.
class ProjectRootLock final {
 public:
  ProjectRootLock(ProjectRootLock&& other) noexcept = default;
  ProjectRootLock& operator=(ProjectRootLock&&) = delete;
  ProjectRootLock(const ProjectRootLock&) = delete;
  ProjectRootLock& operator=(const ProjectRootLock&) = delete;
  ~ProjectRootLock();

  const std::string& name() const { return claim_; }

 private:
  friend Result<ProjectRootLock> lock_project_root(const std::filesystem::path& root,
                                                   std::chrono::milliseconds patience);
  ProjectRootLock(std::string claim, FileDescriptor guard, FileDescriptor directory_guard)
      : claim_(std::move(claim)),
        guard_(std::move(guard)),
        directory_guard_(std::move(directory_guard)) {}

  std::string claim_;
  FileDescriptor guard_;
  FileDescriptor directory_guard_;
};

inline constexpr std::chrono::milliseconds kRootLockPatience{1000};

Result<ProjectRootLock> lock_project_root(const std::filesystem::path& root,
                                          std::chrono::milliseconds patience = kRootLockPatience);

}  // namespace kw::storage
