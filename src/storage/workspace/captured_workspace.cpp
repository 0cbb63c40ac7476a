/*
 * Keeps a process-wide list, guarded by one mutex, that ties a workspace path to the file
 * identities, digest and length of a snapshot. Recording and forgetting edit that list; the later
 * check compares it with a fresh `lstat` of each file, so no file content is read. Paths are
 * matched by their exact text, so two spellings of one directory are separate entries.
 */
#include "storage/workspace/captured_workspace.h"
#include "runtime/fork_safe_mutex.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "storage/workspace/graph_workspace.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

struct CapturedWorkspace {
  std::string workspace;
  std::vector<CapturedWorkspaceFile> files;
  Sha256Digest digest{};
  uint64_t byte_length = 0;
};

struct CapturedWorkspaces {
  // An engine holds one workspace; a process rarely opens more than a few engines at once.
  static constexpr size_t kKept = 16;
  runtime::ForkSafeMutex mutex;  // "captured workspaces lock"
  std::deque<CapturedWorkspace> entries;  // most recent last
};

CapturedWorkspaces& captured_workspaces() {
  // Never destroyed: a publication still running at exit may consult it.
  static auto* captured = new CapturedWorkspaces;
  return *captured;
}
// Builds the list at load time, so later callers on any thread find the static already
// initialized.
[[maybe_unused]] CapturedWorkspaces& g_captured_workspaces_at_load = captured_workspaces();

}  // namespace

std::optional<std::vector<CapturedWorkspaceFile>> inspect_workspace_files(
    const fs::path& workspace) {
  std::vector<fs::path> paths;
  if (!collect_graph_workspace_files(workspace, paths)) return std::nullopt;
  const std::string& root = workspace.native();
  std::vector<CapturedWorkspaceFile> files;
  files.reserve(paths.size());
  for (const auto& path : paths) {
    const std::string& full = path.native();
    // With root "/w", "/w/a" passes and gives "a", while "/wx/a" fails on the 'x'. A root ending
    // in '/' fails for any file.
    if (!full.starts_with(root) || full.size() <= root.size() + 1 || full[root.size()] != '/') {
      return std::nullopt;
    }
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    files.push_back({full.substr(root.size() + 1),
                     StreamedFileIdentity{st.st_dev, st.st_ino, st.st_mtim.tv_sec,
                                          st.st_mtim.tv_nsec, static_cast<uint64_t>(st.st_size)}});
  }
  // The directory walk lists "a/b" before "a.b", but by whole path '.' sorts before '/'. The
  // equality check depends on this order.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.relative < b.relative; });
  return files;
}

void remember_captured_workspace(const fs::path& workspace,
                                 std::vector<CapturedWorkspaceFile> files,
                                 const Sha256Digest& digest, uint64_t byte_length) {
  CapturedWorkspaces& captured = captured_workspaces();
  const std::lock_guard lock(captured.mutex);
  // Erasing first keeps one entry per path and moves a repeated capture to the back.
  std::erase_if(captured.entries,
                [&](const auto& entry) { return entry.workspace == workspace.native(); });
  captured.entries.push_back({workspace.native(), std::move(files), digest, byte_length});
  // One push adds one entry, so one pop is enough: the 17th workspace drops the one recorded
  // longest ago.
  if (captured.entries.size() > CapturedWorkspaces::kKept) captured.entries.pop_front();
}

void forget_captured_workspace(const fs::path& workspace) {
  CapturedWorkspaces& captured = captured_workspaces();
  const std::lock_guard lock(captured.mutex);
  std::erase_if(captured.entries,
                [&](const auto& entry) { return entry.workspace == workspace.native(); });
}

bool workspace_holds_snapshot(const fs::path& workspace, const Sha256Digest& digest,
                              uint64_t byte_length) {
  std::vector<CapturedWorkspaceFile> files;
  {
    CapturedWorkspaces& captured = captured_workspaces();
    const std::lock_guard lock(captured.mutex);
    const auto it = std::find_if(captured.entries.begin(), captured.entries.end(),
                                 [&](const auto& e) { return e.workspace == workspace.native(); });
    if (it == captured.entries.end() || it->digest != digest || it->byte_length != byte_length) {
      return false;
    }
    // Copied because another thread may erase the entry once the lock is released; the directory
    // walk then runs without blocking others.
    files = it->files;
  }
  const auto now = inspect_workspace_files(workspace);
  // A failed inspection counts as changed, as does an added, removed or renamed file.
  return now && *now == files;
}

}  // namespace kw::storage
