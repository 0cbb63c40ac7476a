#include "storage/workspace/workspace_rollback.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>


#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/fork_safe_mutex.h"
#include "storage/project/file_io.h"
#include "storage/project/reclaim_removal.h"
#include "storage/project/storage_errors.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

Status make_parent_directories(const fs::path& to, std::string_view operation) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return fail(workspace_path_error(operation, to.parent_path(), ec.value()));
  return ok();
}

// Links `from` as `to`, creating the parent directories; copies where no link can be made.
// With `replace`, an entry already at `to` (a copy an earlier rollback could not unlink) goes
// first. The directories are made only when the link finds them missing: a shared copy
// directory keeps them from one rollback to the next.
Status link_or_copy(const fs::path& from, const fs::path& to, std::string_view operation,
                    bool replace = false) {
  int err = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::link(from.c_str(), to.c_str()) == 0) return ok();
    err = errno;
    if (err == ENOENT) {
      KW_TRY(make_parent_directories(to, operation));
    } else if (err == EEXIST && replace) {
      ::unlink(to.c_str());
    } else {
      break;
    }
  }
  if (err != EXDEV && err != EPERM && err != EMLINK && err != EOPNOTSUPP) {
    return fail(workspace_path_error(operation, to, err));
  }
  KW_TRY(make_parent_directories(to, operation));
  if (replace) ::unlink(to.c_str());
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return fail(workspace_path_error(operation, to, ec.value()));
  return ok();
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The directory the rollbacks of this process link their copies into, one rollback at a time;
// its subdirectories stay from one rollback to the next. A child process makes its own.
struct SharedCopyDirectory {
  // Outer: it is held while a temporary directory is made or dropped, which takes the live
  // directories' lock.
  runtime::ForkSafeMutex lock{runtime::ForkSafeMutex::Order::kOuter};
  std::shared_ptr<TemporaryDirectory> directory;
  pid_t holder = 0;  // the process whose rollback holds it, 0 when none
};

SharedCopyDirectory& shared_copy_directory() {
  // Never destroyed: the directory goes with the process's other temporary directories at exit.
  static SharedCopyDirectory* const shared = std::make_unique<SharedCopyDirectory>().release();
  return *shared;
}
[[maybe_unused]] SharedCopyDirectory& g_shared_copy_directory_at_load = shared_copy_directory();

}  // namespace

struct WorkspaceRollback::Copy {
  std::shared_ptr<TemporaryDirectory> directory;
  bool shared = false;
  pid_t process = ::getpid();
  std::vector<fs::path> linked;
  std::vector<std::pair<dev_t, ino_t>> identities;  // of `linked`, in order

  Copy() = default;
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  ~Copy() {
    // A directory of its own goes with its files; a forked child leaves its parent's alone.
    if (!shared || process != ::getpid()) return;
    release_links();
    SharedCopyDirectory& owner = shared_copy_directory();
    const std::lock_guard guard(owner.lock);
    owner.holder = 0;
  }

 private:
  // The copy of a file the write replaced is that file's last name, and removing it frees the
  // file's pages, which the write need not wait for: each copy is moved aside under a name no
  // rollback uses (so the next one links under its own name at once) and removed by the reclaim
  // helper, which leaves a name alone once it names another file.
  void release_links() noexcept {
    static std::atomic<uint64_t> next_aside{0};
    std::vector<RetiredFile> retired;
    try {
      retired.reserve(linked.size());
      for (size_t i = 0; i < linked.size(); ++i) {
        const fs::path aside =
            directory->path() / (".kw-released-" + std::to_string(next_aside.fetch_add(1)));
        if (i < identities.size() && ::rename(linked[i].c_str(), aside.c_str()) == 0) {
          retired.push_back({aside, identities[i].first, identities[i].second});
        } else {
          ::unlink(linked[i].c_str());
        }
      }
    } catch (...) {
      // Short of memory: what was not moved aside is removed here.
      for (const fs::path& path : linked) ::unlink(path.c_str());
    }
    remove_retired_later(std::move(retired));
  }
};

Result<std::shared_ptr<WorkspaceRollback::Copy>> WorkspaceRollback::take_copy(bool may_share) {
  auto copy = std::make_shared<Copy>();
  SharedCopyDirectory& owner = shared_copy_directory();
  if (may_share) {
    const std::lock_guard guard(owner.lock);
    if (owner.holder != ::getpid()) {
      // A forked child leaves its parent's directory alone (its holder removes only what its
      // own process made) and makes one of its own.
      if (!owner.directory || owner.directory->owner() != ::getpid()) {
        owner.directory.reset();
        KW_ASSIGN_OR_RETURN(owner.directory,
                            create_temporary_directory("knotwright-graph-rollback-",
                                                       "graph workspace rollback"));
      }
      owner.holder = ::getpid();
      copy->directory = owner.directory;
      copy->shared = true;
      return copy;
    }
  }
  KW_ASSIGN_OR_RETURN(copy->directory, create_temporary_directory("knotwright-graph-rollback-",
                                                                  "graph workspace rollback"));
  return copy;
}

Result<WorkspaceRollback> WorkspaceRollback::capture(const fs::path& workspace) {
  std::vector<fs::path> paths;
  KW_TRY(collect_graph_workspace_files(workspace, paths));
  KW_ASSIGN_OR_RETURN(auto copy, take_copy(/*may_share=*/true));
  const bool shared = copy->shared;
  auto taken = link_copies(workspace, paths, std::move(copy));
  if (taken || !shared) return taken;
  // Whatever an earlier rollback left in the shared directory (an entry of another kind under
  // a name this workspace uses) fails no write: the copy goes to a directory of its own.
  KW_ASSIGN_OR_RETURN(copy, take_copy(/*may_share=*/false));
  return link_copies(workspace, paths, std::move(copy));
}

Result<WorkspaceRollback> WorkspaceRollback::link_copies(const fs::path& workspace,
                                                         const std::vector<fs::path>& paths,
                                                         std::shared_ptr<Copy> copy) {
  WorkspaceRollback rollback;
  rollback.copy_ = std::move(copy);
  const fs::path& copies = rollback.copy_->directory->path();
  const std::string root = workspace.native();
  rollback.files_.reserve(paths.size());
  rollback.copy_->linked.reserve(paths.size());
  rollback.copy_->identities.reserve(paths.size());
  for (const auto& path : paths) {
    const std::string& full = path.native();
    if (!full.starts_with(root) || full.size() <= root.size() + 1 || full[root.size()] != '/') {
      return fail(KwError::validation("graph snapshot path escaped workspace"));
    }
    File file;
    file.relative = full.substr(root.size() + 1);
    fs::path copy = copies / file.relative;
    // A copy of an earlier rollback that could not be unlinked would stand in the way.
    KW_TRY(link_or_copy(path, copy, "capture graph workspace rollback", rollback.copy_->shared));
    rollback.copy_->linked.push_back(copy);
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0) {
      return fail(workspace_path_error("inspect graph workspace rollback", copy, errno));
    }
    if (!S_ISREG(st.st_mode)) {
      return fail(KwError::validation("graph snapshot contains a non-regular file"));
    }
    rollback.copy_->identities.emplace_back(st.st_dev, st.st_ino);
    file.size = static_cast<uint64_t>(st.st_size);
    file.modified = st.st_mtim;
    rollback.files_.push_back(std::move(file));
  }
  return rollback;
}

Status WorkspaceRollback::restore(const fs::path& workspace) const {
  if (!copy_) return fail(KwError::execution("graph workspace rollback was not captured"));
  // The fault seam: a restore that cannot run is what poisons the engine above.
  if (auto fault = io_fault_point("restore", workspace); !fault) {
    return fail(storage_error_from_io(fault.error()));
  }
  for (const File& file : files_) {
    const fs::path copy = copy_->directory->path() / file.relative;
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0) {
      return fail(workspace_path_error("inspect graph workspace rollback", copy, errno));
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != file.size ||
        !same_time(st.st_mtim, file.modified)) {
      return fail(
          KwError::storage("graph workspace file was rewritten in place: " + file.relative));
    }
  }
  KW_TRY(empty_graph_workspace(workspace));
  for (const File& file : files_) {
    KW_TRY(link_or_copy(copy_->directory->path() / file.relative, workspace / file.relative,
                        "restore graph workspace file"));
  }
  return ok();
}

}  // namespace kw::storage
