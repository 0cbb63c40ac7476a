// Machine-wide exclusion of the open-or-create step of one project root.
#pragma once

#include <filesystem>
#include <string>

#include "contract/error.h"
#include "storage/project/file_io.h"

namespace kw::storage {

// "KnotWright.ProjectRoot." followed by the SHA-256 of the lower-cased canonical root.
std::string project_root_lock_name(const std::filesystem::path& canonical_root);

// Held until dropped: a claim in this process's registry (threads wait for it) and an abstract
// Unix socket bound to the lock name (other processes fail at once; the kernel frees it when
// the holder dies, and no file in a shared directory can be planted by another user).
class ProjectRootLock final {
 public:
  ProjectRootLock(ProjectRootLock&& other) noexcept = default;
  ProjectRootLock& operator=(ProjectRootLock&&) = delete;
  ProjectRootLock(const ProjectRootLock&) = delete;
  ProjectRootLock& operator=(const ProjectRootLock&) = delete;
  ~ProjectRootLock();

  const std::string& name() const { return claim_; }

 private:
  friend Result<ProjectRootLock> lock_project_root(const std::filesystem::path& root);
  ProjectRootLock(std::string claim, FileDescriptor guard)
      : claim_(std::move(claim)), guard_(std::move(guard)) {}

  std::string claim_;
  FileDescriptor guard_;
};

Result<ProjectRootLock> lock_project_root(const std::filesystem::path& root);

}  // namespace kw::storage
