#include "storage/topology/pending_view.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "storage/topology/workspace_integrity.h"
#include "storage/workspace/graph_workspace.h"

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

// The process a view name "<pid>.<n>" belongs to, or none for a name of another shape.
std::optional<pid_t> view_owner(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dot, pid);
  if (ec != std::errc() || end != name.data() + dot || pid <= 0) return std::nullopt;
  uint64_t n = 0;
  const auto [nend, nec] = std::from_chars(name.data() + dot + 1, name.data() + name.size(), n);
  if (nec != std::errc() || nend != name.data() + name.size()) return std::nullopt;
  return pid;
}

}  // namespace

fs::path pending_view_path(const fs::path& workspace) {
  return plain_dir(workspace) / kPendingViewsDirectory;
}

bool is_pending_view_of(const fs::path& workspace, const fs::path& path) {
  const fs::path view = plain_dir(path);
  return view.parent_path() == pending_view_path(workspace) &&
         view_owner(view.filename().string()).has_value();
}

Result<std::unique_ptr<PendingWorkspaceView>> PendingWorkspaceView::open(
    const fs::path& workspace_in, const StagedList& staged, TopologyFileOps& ops) {
  const fs::path workspace = plain_dir(workspace_in);
  const fs::path views = pending_view_path(workspace);
  const fs::path path = views / (std::to_string(::getpid()) + "." +
                                 std::to_string(g_next_view.fetch_add(1)));
  std::error_code ec;
  // A view of that name is one a process of the same id left in a workspace it shared.
  fs::remove_all(path, ec);
  if (ec) return fail(view_error("remove", path, ec));
  // The views directory goes when its last view does; one closing meanwhile may remove it
  // between its creation here and the view's.
  for (int attempt = 0;; ++attempt) {
    fs::create_directory(views, ec);
    if (ec) return fail(view_error("create", views, ec));
    // Never a link: the views' files would land wherever it points.
    if (!fs::is_directory(fs::symlink_status(views, ec)) || ec) {
      if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
      return fail(view_error("create", views, ec));
    }
    const bool created = fs::create_directory(path, ec);
    if (created && !ec) break;
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    if (ec != std::errc::no_such_file_or_directory || attempt == 2) {
      return fail(view_error("create", path, ec));
    }
  }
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
      if (it.depth() == 0 && (relative == "indexes" || relative == kPendingViewsDirectory)) {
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
  // Only when empty: a view open inside this one (a MERGE's) keeps it.
  fs::remove(path_.parent_path(), ignored);
}

}  // namespace kw::storage
