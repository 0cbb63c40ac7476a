#include "storage/topology/pending_view.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "storage/topology/workspace_integrity.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// Scratch a write leaves beside its tables (temporary, saved and lock files) is not part of the
// graph a reader sees.
bool is_scratch_name(const std::string& name) {
  return is_topology_leftover(name) || name.ends_with(".lock");
}

fs::path plain_dir(const fs::path& path) {
  fs::path out = path.lexically_normal();
  if (!out.has_filename()) out = out.parent_path();
  return out;
}

KwError view_error(const std::string& what, const fs::path& path, const std::error_code& ec) {
  return KwError::system(ec, "cannot " + what + " " + path.string() + ": " + ec.message());
}

// Views open at once (a MERGE's own inside the one a clause reads through) each need a name of
// their own: one is never removed under another.
std::atomic<uint64_t> g_next_view{0};

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The process a view name "<prefix>.<pid>.<n>" belongs to, or none for a name of another shape.
std::optional<pid_t> view_owner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size() || name[prefix.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view rest = name.substr(prefix.size() + 1);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dot, pid);
  if (ec != std::errc() || end != rest.data() + dot || pid <= 0) return std::nullopt;
  uint64_t n = 0;
  const auto [nend, nec] = std::from_chars(rest.data() + dot + 1, rest.data() + rest.size(), n);
  if (nec != std::errc() || nend != rest.data() + rest.size()) return std::nullopt;
  return pid;
}

// Views that processes which died left beside the workspace. A view of a live process, this one
// included, is in use.
void sweep_dead_views(const fs::path& workspace) {
  const fs::path prefix = pending_view_path(workspace);
  const std::string stem = prefix.filename().string();
  std::error_code ec;
  fs::remove_all(prefix, ec);
  fs::directory_iterator it(prefix.parent_path(), ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const auto owner = view_owner(it->path().filename().string(), stem);
    if (owner && *owner != ::getpid() && process_is_gone(*owner)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace

fs::path pending_view_path(const fs::path& workspace) {
  const fs::path dir = plain_dir(workspace);
  return dir.parent_path() / (dir.filename().string() + ".pending");
}

bool is_pending_view_of(const fs::path& workspace, const fs::path& path) {
  const fs::path prefix = pending_view_path(workspace);
  return plain_dir(path).parent_path() == prefix.parent_path() &&
         view_owner(plain_dir(path).filename().string(), prefix.filename().string()).has_value();
}

Result<std::unique_ptr<PendingWorkspaceView>> PendingWorkspaceView::open(
    const fs::path& workspace_in, const StagedList& staged, TopologyFileOps& ops) {
  const fs::path workspace = plain_dir(workspace_in);
  sweep_dead_views(workspace);
  const fs::path path = pending_view_path(workspace).string() + "." + std::to_string(::getpid()) +
                        "." + std::to_string(g_next_view.fetch_add(1));
  std::error_code ec;
  // A view of that name is one a process of the same id left before this one was started.
  fs::remove_all(path, ec);
  if (ec) return fail(view_error("remove", path, ec));
  if (!fs::create_directory(path, ec) || ec) return fail(view_error("create", path, ec));
  // From here on the directory goes with the object, whatever fails below.
  std::unique_ptr<PendingWorkspaceView> view(new PendingWorkspaceView(path));

  std::set<fs::path> replaced;
  for (const StagedFile& entry : staged.entries()) {
    const fs::path relative = entry.target.lexically_normal().lexically_relative(workspace);
    if (relative.empty() || *relative.begin() == "..") {
      return fail(KwError::storage("staged table " + entry.target.string() +
                                   " lies outside the workspace " + workspace.string()));
    }
    replaced.insert(relative);
  }

  fs::recursive_directory_iterator it(workspace, fs::directory_options::none, ec);
  if (ec) return fail(view_error("list", workspace, ec));
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(view_error("list", workspace, ec));
    const fs::path relative = it->path().lexically_relative(workspace);
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return fail(view_error("inspect", it->path(), ec));
    if (fs::is_directory(status)) {
      if (it.depth() == 0 && relative == "indexes") {
        it.disable_recursion_pending();
        continue;
      }
      fs::create_directories(path / relative, ec);
      if (ec) return fail(view_error("create", path / relative, ec));
      continue;
    }
    // Links are never followed; FIFOs and the like are no tables.
    if (!fs::is_regular_file(status)) continue;
    if (is_scratch_name(it->path().filename().string()) || replaced.contains(relative)) continue;
    KW_TRY(ops.link(it->path(), path / relative));
  }
  if (ec) return fail(view_error("list", workspace, ec));

  for (const StagedFile& entry : staged.entries()) {
    const fs::path target = path / entry.target.lexically_normal().lexically_relative(workspace);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(view_error("create", target.parent_path(), ec));
    // A table staged twice names its latest file last.
    KW_TRY(ops.remove(target));
    KW_TRY(ops.link(entry.temp, target));
  }
  return view;
}

PendingWorkspaceView::~PendingWorkspaceView() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace kw::storage
