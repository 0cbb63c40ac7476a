/*
 * Compares the files under the topology areas of a workspace with a committed list of paths and
 * contents, and brings the disk back to that list. Repair runs in two phases: a walk that only
 * reads and collects actions, then the removals and writes those actions call for. A marker file
 * stands in the topology directory while changes are under way, and the checks that run before a
 * write refuse a workspace where it is still present. A separate pass opens the stored Parquet
 * tables and compares their schemas with the ones the program expects.
 */
#include "storage/topology/workspace_integrity.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>

#include <arrow/type.h>

#include "contract/type_name.h"
#include "storage/catalog/file_utils.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/property_files.h"
#include "storage/properties/property_value.h"
#include "storage/topology/generation_counters.h"
#include "storage/topology/table_schemas.h"
#include "storage/project/file_io.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// The walk goes through these in the order listed. Committed paths that begin with another
// component are ignored by the repair.
constexpr std::array<std::string_view, 3> kTopologyAreas = {"edge_properties", "properties",
                                                            "topology"};

// Gives messages such as "cannot read <path>: <error text>" and keeps the error's code in the
// result.
KwError io_failure(std::string_view what, const fs::path& path, const IoError& error) {
  return KwError::system(error.code, std::string(what) + " " + path.string() + ": " + error.text);
}

// Compares ASCII ranges directly, so the answer does not depend on the locale.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool in_topology_area(std::string_view first_component) {
  return std::find(kTopologyAreas.begin(), kTopologyAreas.end(), first_component) !=
         kTopologyAreas.end();
}

// Components of a "/"-separated relative path; none for a path that could leave the workspace.
std::optional<std::vector<std::string>> path_components(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound is inclusive so that a trailing slash yields one more, empty part and is refused:
  // for "a/" the second round starts at 2, the text's size. Empty text is refused the same way, so
  // a returned list has at least one part. Without a further slash, end is the text's size and the
  // next start passes it, ending the loop.
  while (start <= text.size()) {
    const size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." ||
        part.find('\0') != std::string_view::npos || part.find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
    parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// The three removals come before the writes. kRemoveLeftover differs from kRemoveFile only in the
// list it is reported under; kRemoveTree deletes a whole directory.
enum class ActionKind : uint8_t { kRemoveLeftover, kRemoveFile, kRemoveTree, kWrite };

struct Action {
  ActionKind kind;
  std::string relative;
};

// Collects what has to change without touching the disk. It refers to the workspace path and the
// expected map rather than copying them, so both must outlive it. One path can get two actions, a
// removal of whatever stands there and a later write.
struct Planner {
  const fs::path& workspace;
  const std::map<std::string, std::string_view, std::less<>>& expected;
  std::vector<Action> actions;
  std::vector<std::string> seen;  // expected files found intact

  Status visit_entry(const std::string& relative, const std::string& name) {
    const fs::path path = workspace / relative;
    auto st = stat_no_follow(path);
    if (!st) {
      // The entry vanished after the directory was listed. If it was expected it is not added to
      // `seen`, so it still gets written.
      if (st.error().code == ENOENT) return ok();
      return fail(io_failure("cannot inspect", path, st.error()));
    }
    const EntryKind kind = entry_kind(*st);
    if (kind == EntryKind::kDirectory) {
      // A directory stands where a file belongs. It goes as a whole, so there is no need to
      // descend; the path is not in `seen`, and the write follows.
      if (expected.contains(relative)) {
        actions.push_back({ActionKind::kRemoveTree, relative});
        return ok();
      }
      return visit_directory(relative);
    }
    if (kind == EntryKind::kFile && is_topology_leftover(name)) {
      actions.push_back({ActionKind::kRemoveLeftover, relative});
      return ok();
    }
    // A link or other special entry is removed even at an expected path, and the file is then
    // written anew because the path never reached `seen`.
    const auto wanted = expected.find(relative);
    if (kind != EntryKind::kFile || wanted == expected.end()) {
      actions.push_back({ActionKind::kRemoveFile, relative});
      return ok();
    }
    // The size comparison spares reading files that cannot match. Asking for one byte more than
    // expected catches a file that grew after it was inspected: the longer result compares
    // unequal.
    if (static_cast<uint64_t>(st->st_size) == wanted->second.size()) {
      KW_ASSIGN_OR_RETURN(std::optional<FileDescriptor> fd, open_workspace_file(path));
      if (fd) {
        auto bytes = read_up_to(fd->get(), wanted->second.size() + 1);
        if (!bytes) return fail(io_failure("cannot read", path, bytes.error()));
        if (*bytes == wanted->second) seen.push_back(relative);
      }
    }
    // A file with other bytes is written over in place.
    return ok();
  }

  // Sorting the names gives the same plan for the same tree, whatever order the system lists
  // entries in. Paths are joined with "/" as in the keys of `expected`, which the lookups depend
  // on.
  Status visit_directory(const std::string& relative) {
    const fs::path path = workspace / relative;
    auto entries = list_directory(path);
    if (!entries) return fail(io_failure("cannot list", path, entries.error()));
    std::vector<std::string> names;
    for (const DirEntry& entry : *entries) names.push_back(entry.name);
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return a < b; });
    for (const std::string& name : names) {
      KW_TRY(visit_entry(relative + "/" + name, name));
    }
    return ok();
  }
};

// Creates the directories of `relative`'s parent one by one, never through a link.
Status make_parent_dirs(const fs::path& workspace, const std::string& relative) {
  fs::path dir = workspace;
  const fs::path parent = fs::path(relative).parent_path();
  for (const fs::path& part : parent) {
    dir /= part;
    auto st = stat_no_follow(dir);
    // The status is taken without following links, so a link to a directory counts as "not a
    // directory" and stops the repair instead of leading writes elsewhere.
    if (st && entry_kind(*st) == EntryKind::kDirectory) continue;
    if (st) return fail(KwError::storage(dir.string() + ": not a directory"));
    if (st.error().code != ENOENT) return fail(io_failure("cannot inspect", dir, st.error()));
    if (auto made = make_directory(dir); !made) {
      return fail(io_failure("cannot create", dir, made.error()));
    }
  }
  return ok();
}

// Written beside the target under a working name and renamed over it, so a reader never sees a
// half-written table; a repair that dies leaves only the working file, a leftover.
Status restore_file(const fs::path& target, std::string_view content) {
  // The prefix is one is_topology_leftover recognises, so the next repair clears an abandoned
  // working file. Staying in the target's directory keeps the rename within one directory.
  const fs::path temp =
      target.parent_path() / (".kw-stage-restore-" + target.filename().string());
  auto file = create_or_truncate_file(temp);
  if (!file) return fail(io_failure("cannot create", temp, file.error()));
  if (auto written = write_all(file->get(), content, temp); !written) {
    return fail(io_failure("cannot write", temp, written.error()));
  }
  file->reset();
  if (auto renamed = rename_path(temp, target); !renamed) {
    return fail(io_failure("cannot restore", target, renamed.error()));
  }
  return ok();
}

// Creates the topology directory first if it is missing. The marker has no content; only its
// presence counts, so truncating one that already exists changes nothing.
Status write_marker(const fs::path& workspace) {
  KW_TRY(make_parent_dirs(workspace, "topology/" + std::string(kCommitMarkerName)));
  auto file = create_or_truncate_file(commit_marker_path(workspace));
  if (!file) return fail(io_failure("cannot create", commit_marker_path(workspace), file.error()));
  return ok();
}

}  // namespace

fs::path commit_marker_path(const fs::path& workspace) {
  return workspace / "topology" / kCommitMarkerName;
}

Status check_topology_layout(const fs::path& workspace) {
  KW_TRY(check_workspace_dirs(workspace, topology_edges_relative()));
  KW_TRY(check_workspace_dirs(workspace, "properties"));
  return check_workspace_dirs(workspace, "edge_properties");
}

// Whatever kind of entry bears the marker's name counts as torn. A missing topology directory
// gives ENOENT as well and so reads as not torn.
Result<bool> topology_workspace_torn(const fs::path& workspace) {
  KW_TRY(check_workspace_dirs(workspace, "topology"));
  auto st = stat_no_follow(commit_marker_path(workspace));
  if (st) return true;
  if (st.error().code == ENOENT) return false;
  return fail(io_failure("cannot inspect", commit_marker_path(workspace), st.error()));
}

// The layout is checked first, so the marker is looked up only once the directories have passed.
Status require_untorn_workspace(const fs::path& workspace) {
  KW_TRY(check_topology_layout(workspace));
  KW_ASSIGN_OR_RETURN(const bool torn, topology_workspace_torn(workspace));
  if (!torn) return ok();
  return fail(KwError::storage("graph workspace " + workspace.string() +
                               " holds an interrupted topology commit; restore it from its "
                               "generation before writing"));
}

bool is_topology_leftover(std::string_view name) {
  if (name.starts_with(".kw-stage-")) return true;
  if (!name.ends_with(".tmp") && !name.ends_with(".bak")) return false;
  // "<name>." + six letters or digits + ".tmp" / ".bak"
  if (name.size() < 1 + 1 + 6 + 4) return false;
  // For "nodes.parquet.a1B2c3.tmp", 24 characters, the six start at 14 and the dot is at 13. The
  // length check above keeps these subtractions from wrapping and leaves at least one character
  // for the name.
  const std::string_view random = name.substr(name.size() - 10, 6);
  return name[name.size() - 11] == '.' && std::all_of(random.begin(), random.end(), is_alnum);
}

// The whole list is validated before the disk is looked at, so a bad or repeated path fails with
// nothing changed. On an error after the marker is written, the marker stays, and the workspace
// remains torn until a later repair completes.
Result<WorkspaceRepair> reconcile_topology_workspace(const fs::path& workspace,
                                                     std::span<const WorkspaceFile> committed) {
  // The values are views, so the contents behind `committed` must stay alive until the last write.
  std::map<std::string, std::string_view, std::less<>> expected;
  for (const WorkspaceFile& file : committed) {
    const auto parts = path_components(file.relative_path);
    if (!parts) {
      return fail(KwError::storage("invalid graph workspace file path \"" +
                                   std::string(file.relative_path) + "\""));
    }
    // Skipped, not refused: a path outside the areas, or a bare area name such as "topology",
    // which has no file part.
    if (!in_topology_area(parts->front()) || parts->size() < 2) continue;
    // A working file that got into the committed list is not restored, and the walk removes it if
    // it is on disk.
    if (is_topology_leftover(parts->back())) continue;
    if (!expected.emplace(std::string(file.relative_path), file.content).second) {
      return fail(KwError::storage("graph workspace file listed twice: \"" +
                                   std::string(file.relative_path) + "\""));
    }
  }

  Planner planner{workspace, expected, {}, {}};
  for (std::string_view area : kTopologyAreas) {
    const std::string relative(area);
    auto st = stat_no_follow(workspace / relative);
    if (!st) {
      // A missing area is no error; the files expected in it are simply not seen and become
      // writes.
      if (st.error().code == ENOENT) continue;
      return fail(io_failure("cannot inspect", workspace / relative, st.error()));
    }
    if (entry_kind(*st) == EntryKind::kDirectory) {
      KW_TRY(planner.visit_directory(relative));
    } else {
      planner.actions.push_back({ActionKind::kRemoveFile, relative});
    }
  }
  // The walk's order is not the byte order that binary_search needs. Directory "a" is visited
  // before file "a.b", giving "topology/a/x" then "topology/a.b", while "." sorts before "/" in
  // bytes.
  std::sort(planner.seen.begin(), planner.seen.end());
  for (const auto& [relative, content] : expected) {
    if (!std::binary_search(planner.seen.begin(), planner.seen.end(), relative)) {
      planner.actions.push_back({ActionKind::kWrite, relative});
    }
  }

  WorkspaceRepair repair;
  // An intact workspace returns here without a marker being written or anything else changed.
  if (planner.actions.empty()) return repair;

  const std::string marker = "topology/" + std::string(kCommitMarkerName);
  bool marker_was_there = false;
  std::vector<bool> done(planner.actions.size(), false);
  const auto remove = [&](size_t i) -> Status {
    const Action& action = planner.actions[i];
    done[i] = true;
    const fs::path path = workspace / action.relative;
    auto removed =
        action.kind == ActionKind::kRemoveTree ? remove_tree(path) : remove_file(path);
    // Something already gone counts as removed and is still reported.
    if (!removed && removed.error().code != ENOENT) {
      return fail(io_failure("cannot remove", path, removed.error()));
    }
    (action.kind == ActionKind::kRemoveLeftover ? repair.leftovers_removed : repair.files_removed)
        .push_back(action.relative);
    return ok();
  };
  // A "topology" that is not a directory cannot hold the marker: it goes first.
  for (size_t i = 0; i < planner.actions.size(); ++i) {
    if (planner.actions[i].relative == "topology") KW_TRY(remove(i));
    // An existing marker is set aside as done so that the general removals skip it; it has to
    // stand until the last file is restored.
    if (planner.actions[i].relative == marker) {
      marker_was_there = true;
      done[i] = true;
    }
  }
  // From here on an interruption leaves the marker behind, so topology_workspace_torn reports the
  // workspace as torn.
  KW_TRY(write_marker(workspace));
  // Removals precede writes because a stray file may occupy the place of a needed directory, or a
  // directory that of a needed file.
  for (size_t i = 0; i < planner.actions.size(); ++i) {
    if (!done[i] && planner.actions[i].kind != ActionKind::kWrite) KW_TRY(remove(i));
  }
  for (const Action& action : planner.actions) {
    if (action.kind != ActionKind::kWrite) continue;
    KW_TRY(make_parent_dirs(workspace, action.relative));
    KW_TRY(restore_file(workspace / action.relative, expected.find(action.relative)->second));
    repair.files_restored.push_back(action.relative);
  }
  // Last of all changes on disk: taking the marker away declares the files complete.
  if (auto removed = remove_file(commit_marker_path(workspace)); !removed) {
    return fail(io_failure("cannot remove", commit_marker_path(workspace), removed.error()));
  }
  // Reported only if the marker was found at the start, not when this call alone created it.
  if (marker_was_there) repair.leftovers_removed.push_back(marker);
  const auto by_bytes = [](const std::string& a, const std::string& b) { return a < b; };
  std::sort(repair.leftovers_removed.begin(), repair.leftovers_removed.end(), by_bytes);
  std::sort(repair.files_restored.begin(), repair.files_restored.end(), by_bytes);
  std::sort(repair.files_removed.begin(), repair.files_removed.end(), by_bytes);
  return repair;
}

namespace {

Status check_table_schema(const fs::path& path, const arrow::Schema& expected,
                          std::string_view what) {
  // A table that does not exist passes; only a stored one can have a wrong schema.
  KW_ASSIGN_OR_RETURN(std::optional<OpenedParquet> opened, open_parquet_if_exists(path));
  if (!opened) return ok();
  const arrow::Schema& stored = *opened->schema;
  if (stored.Equals(expected, /*check_metadata=*/true)) return ok();
  std::string why = "its columns are not those of " + std::string(what);
  // Equal without metadata but not with it means the metadata alone differs. Otherwise, when the
  // column counts match, the first differing column is named, counting from 0; with differing
  // counts the general message stands.
  if (stored.Equals(expected, /*check_metadata=*/false)) {
    why = "its stored schema metadata differs from that of " + std::string(what);
  } else if (stored.num_fields() == expected.num_fields()) {
    for (int i = 0; i < expected.num_fields(); ++i) {
      const auto& got = *stored.field(i);
      const auto& want = *expected.field(i);
      if (got.Equals(want)) continue;
      const auto shown = [](const arrow::Field& field) {
        return type_name(*field.type()) + (field.nullable() ? "" : " not null");
      };
      // A different name is reported as such; under the same name the types are shown, with " not
      // null" appended where it applies, since nullability may be the only difference.
      why = got.name() != want.name()
                ? "column " + std::to_string(i) + " is " + got.name() + " where " +
                      std::string(what) + " has " + want.name()
                : "column " + want.name() + " is " + shown(got) + " where " + std::string(what) +
                      " has " + shown(want);
      break;
    }
  }
  return fail(KwError::storage("corrupt " + path.string() + ": " + why));
}

// A property table: the identity column, then columns of the types property columns are stored
// as (or an ontology declares), the table's key in its metadata and nothing else.
Status check_property_table_schema(const fs::path& path, std::string_view identity,
                                   std::string_view meta_key, std::string_view what) {
  KW_ASSIGN_OR_RETURN(std::optional<OpenedParquet> opened, open_parquet_if_exists(path));
  if (!opened) return ok();
  const arrow::Schema& stored = *opened->schema;
  const auto refuse = [&](const std::string& why) {
    return fail(KwError::storage("corrupt " + path.string() + ": " + why));
  };
  // The identity column must come first, hold 16-byte values, be non-nullable and carry no field
  // metadata. The count is tested first because field 0 need not exist.
  const arrow::Field key(std::string(identity), arrow::fixed_size_binary(16), false);
  if (stored.num_fields() == 0 || !stored.field(0)->Equals(key, /*check_metadata=*/true)) {
    return refuse("its columns are not those of " + std::string(what));
  }
  const auto& metadata = stored.metadata();
  // The file name and the metadata must agree: "Person.parquet" needs exactly one entry, with
  // `meta_key` as its key and "Person" as its value. The size test comes before entry 0 is read.
  const std::string table_key = path.stem().string();
  if (metadata == nullptr || metadata->size() != 1 || metadata->key(0) != meta_key ||
      metadata->value(0) != table_key) {
    return refuse("its stored schema metadata differs from that of " + std::string(what));
  }
  // Starts with the identity name, so a later column that repeats it is refused as a duplicate
  // too.
  std::set<std::string> names{std::string(identity)};
  for (int i = 1; i < stored.num_fields(); ++i) {
    const auto& field = *stored.field(i);
    if (!names.insert(field.name()).second) {
      return refuse("column " + field.name() + " occurs twice");
    }
    const bool declared = field.type()->Equals(*arrow::large_utf8());
    if (field.HasMetadata() ||
        (!declared && !property_column_type_from_arrow(*field.type()))) {
      return refuse("column " + field.name() + " is " + type_name(*field.type()) + ", which " +
                    std::string(what) + " does not hold");
    }
  }
  return ok();
}

}  // namespace

Status check_topology_table_schemas(const fs::path& workspace) {
  KW_TRY(check_table_schema(node_table_path(workspace), *topology_node_schema(), "a node table"));
  KW_ASSIGN_OR_RETURN(std::vector<fs::path> edges,
                      list_parquet_files(workspace, topology_edges_relative()));
  // Sorted so that, with several bad tables, the same one is reported each time; the check stops
  // at the first failure.
  std::sort(edges.begin(), edges.end());
  for (const auto& file : edges) {
    // The table with this stem is held to the union edge schema, the others to the plain edge
    // schema.
    const bool exploratory = file.stem() == kExploratoryStem;
    KW_TRY(check_table_schema(
        file, exploratory ? *topology_union_edge_schema() : *topology_edge_schema(),
        "a relationship table"));
  }
  // Pairs each property directory with its identity column and metadata key, so one loop checks
  // both kinds.
  const struct {
    std::string_view dir, identity, meta_key, what;
  } property_tables[] = {
      {kNodePropertyDir, kNodeUuidColumn, kEntityTypeMetadataKey, "a node property table"},
      {kEdgePropertyDir, kEdgeUuidColumn, kRelTypeMetadataKey, "a relationship property table"},
  };
  for (const auto& kind : property_tables) {
    KW_ASSIGN_OR_RETURN(std::vector<fs::path> files,
                        list_parquet_files(workspace, fs::path(kind.dir)));
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      KW_TRY(check_property_table_schema(file, kind.identity, kind.meta_key, kind.what));
    }
  }
  return ok();
}

}  // namespace kw::storage
