#include "storage/topology/pending_view.h"

#include <sys/stat.h>

#include <set>
#include <string>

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

}  // namespace

fs::path pending_view_path(const fs::path& workspace) {
  const fs::path dir = plain_dir(workspace);
  return dir.parent_path() / (dir.filename().string() + ".pending");
}

Result<std::unique_ptr<PendingWorkspaceView>> PendingWorkspaceView::open(
    const fs::path& workspace_in, const StagedList& staged, TopologyFileOps& ops) {
  const fs::path workspace = plain_dir(workspace_in);
  const fs::path path = pending_view_path(workspace);
  std::error_code ec;
  // A view left by a process that died is stale by definition.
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
