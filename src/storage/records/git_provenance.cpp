// Git provenance of a repository and the refusal of tracked graph data, read through git itself.
#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "contract/canonical_bytes.h"
#include "storage/records/git_process.h"
#include "storage/records/repository_snapshot.h"

namespace kw::storage {

namespace {

namespace fs = std::filesystem;

KwError os_error(int error_number) {
  return KwError::system(error_number, std::strerror(error_number));
}

KwError provenance_unreadable() {
  return KwError::validation("unable to inspect Git provenance");
}

Result<bool> run_git_checked(const std::filesystem::path& root, std::vector<std::string> args,
                             const GitSink& sink) {
  const GitRun run = stream_git(root, std::move(args), sink);
  if (run.refused) return fail(*run.refused);
  if (run.spawn_error != 0) return fail(os_error(run.spawn_error));
  return run.success;
}

// Checks UTF-8 across the pieces of a stream: a sequence cut between two pieces waits for the
// rest.
class Utf8Stream final {
 public:
  bool feed(std::string_view piece) {
    pending_.append(piece);
    const size_t complete = complete_prefix();
    if (!is_valid_utf8(std::string_view(pending_).substr(0, complete))) valid_ = false;
    pending_.erase(0, complete);
    return valid_;
  }
  bool finish() const { return valid_ && pending_.empty(); }

 private:
  size_t complete_prefix() const {
    const size_t size = pending_.size();
    for (size_t back = 1; back <= 4 && back <= size; ++back) {
      const auto byte = static_cast<unsigned char>(pending_[size - back]);
      if ((byte & 0xC0) == 0x80) continue;
      const size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3
                                          : (byte >> 3) == 0x1E ? 4 : 1;
      return length > back ? size - back : size;
    }
    return size;
  }

  std::string pending_;
  bool valid_ = true;
};

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

bool is_graph_data_path(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  constexpr std::array<std::string_view, 5> kPrefixes = {
      ".knotwright/state/", ".knotwright/imports/", ".knotwright/exports/",
      ".knotwright/snapshots/", ".knotwright/seeds/materialized/"};
  for (const std::string_view prefix : kPrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  for (char& c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::array<std::string_view, 6> kSuffixes = {".arrow", ".parquet", ".db",
                                                         ".sqlite", ".sqlite3", ".duckdb"};
  for (const std::string_view suffix : kSuffixes) {
    if (path.ends_with(suffix)) return true;
  }
  return false;
}

// Hands each NUL-terminated record of a stream to `each` as its NUL arrives; false from `each`
// stops. What follows the last NUL stays in `partial`.
bool split_records(std::string& partial, std::string_view piece,
                   const std::function<bool(std::string_view)>& each) {
  for (;;) {
    const size_t nul = piece.find('\0');
    if (nul == std::string_view::npos) break;
    partial.append(piece.substr(0, nul));
    const bool go_on = each(partial);
    partial.clear();
    if (!go_on) return false;
    piece.remove_prefix(nul + 1);
  }
  partial.append(piece);
  return true;
}

// Configuration listings longer than this are not a repository's filter and protocol settings.
constexpr size_t kConfigListingLimit = 65536;

// Overrides for the programs `status` could still reach through names it cannot know in
// advance. The repository's own filter drivers (its configuration and the files that includes)
// lose their clean, smudge and process commands and are no longer required: they would run on
// every tracked file whose stat data changed. Drivers that only the user's or the system's
// configuration defines stay, as for any git command the user runs. Every protocol named with a
// permission of its own, in any scope, is refused: that permission overrides `protocol.allow`.
// A name holding '=' cannot be overridden on git's command line, so such a repository is refused.
Result<GitConfigOverrides> neutralising_overrides(const fs::path& root) {
  std::string listing;
  const GitRun run = stream_git(
      root,
      {"config", "--show-scope", "-z", "--name-only", "--get-regexp", "^(filter|protocol)\\."},
      [&](std::string_view piece) {
        listing.append(piece.substr(0, kConfigListingLimit + 1 - listing.size()));
        return listing.size() <= kConfigListingLimit;
      });
  if (run.refused) return fail(*run.refused);
  if (run.spawn_error != 0) return fail(os_error(run.spawn_error));
  if (run.exit_code == 1 && listing.empty()) return GitConfigOverrides{};  // none configured
  if (!run.success) return fail(provenance_unreadable());

  // Records come in pairs: scope, then the entry's name.
  std::vector<std::string> fields;
  std::string rest;
  split_records(rest, listing, [&](std::string_view field) {
    fields.emplace_back(field);
    return true;
  });
  if (!rest.empty() || fields.size() % 2 != 0) return fail(provenance_unreadable());
  std::set<std::string> filters;
  std::set<std::string> protocols;
  for (size_t i = 0; i < fields.size(); i += 2) {
    const std::string_view scope = fields[i];
    const std::string_view name = fields[i + 1];
    // The subsection lies between the section and the last dot; it may hold dots itself.
    const size_t last_dot = name.rfind('.');
    if (name.starts_with("filter.") && last_dot > 6) {
      if (scope == "local" || scope == "worktree") filters.emplace(name.substr(7, last_dot - 7));
    } else if (name.starts_with("protocol.") && last_dot > 8) {
      protocols.emplace(name.substr(9, last_dot - 9));
    }
  }
  const auto holds_equals = [](const std::string& name) {
    return name.find('=') != std::string::npos;
  };
  if (std::ranges::any_of(filters, holds_equals) || std::ranges::any_of(protocols, holds_equals)) {
    return fail(KwError::validation(
        "unable to inspect Git provenance: a Git filter or protocol name contains '='"));
  }
  GitConfigOverrides overrides;
  for (const std::string& filter : filters) {
    for (const char* command : {".clean", ".smudge", ".process"}) {
      overrides.emplace_back("filter." + filter + command, "");
    }
    overrides.emplace_back("filter." + filter + ".required", "false");
  }
  for (const std::string& protocol : protocols) {
    overrides.emplace_back("protocol." + protocol + ".allow", "never");
  }
  return overrides;
}

// The submodule paths of the index (entries of mode 160000).
Result<std::vector<std::string>> list_gitlinks(const fs::path& root,
                                               const GitConfigOverrides& overrides) {
  std::vector<std::string> gitlinks;
  std::string partial;
  const GitRun run = stream_git(
      root, {"ls-files", "--stage", "-z"},
      [&](std::string_view piece) {
        return split_records(partial, piece, [&](std::string_view record) {
          // "<mode> <object> <stage>\t<path>"
          const size_t tab = record.find('\t');
          if (record.starts_with("160000 ") && tab != std::string_view::npos) {
            gitlinks.emplace_back(record.substr(tab + 1));
          }
          return true;
        });
      },
      overrides);
  if (run.refused) return fail(*run.refused);
  if (run.spawn_error != 0) return fail(os_error(run.spawn_error));
  if (!run.success || !partial.empty()) return fail(provenance_unreadable());
  return gitlinks;
}

// A path of the index that names a directory below the root: relative, no empty, "." or ".."
// component.
bool is_plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (;;) {
    const size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// Submodules inside submodules are followed this deep at most.
constexpr int kSubmoduleDepthLimit = 32;

// Whether `status` lists anything for the work tree at `root` or for any submodule checked out
// in it. Git would inspect a submodule by starting `status` inside it under the submodule's own
// configuration, so submodules are left to this function instead, each with its own drivers
// switched off. Rename detection stays off: it reads blobs, which a partial clone may lack and
// fetch; the listing is still empty exactly when nothing changed.
Result<bool> work_tree_dirty(const fs::path& root, int depth) {
  if (depth > kSubmoduleDepthLimit) return fail(provenance_unreadable());
  KW_ASSIGN_OR_RETURN(const GitConfigOverrides overrides, neutralising_overrides(root));
  Utf8Stream listing;
  bool any = false;
  const GitRun run = stream_git(
      root, {"status", "--porcelain=v1", "--no-renames", "--ignore-submodules=dirty"},
      [&](std::string_view piece) {
        any = any || !piece.empty();
        return listing.feed(piece);
      },
      overrides);
  if (run.refused) return fail(*run.refused);
  if (run.spawn_error != 0) return fail(os_error(run.spawn_error));
  if (!listing.finish()) return fail(KwError::validation("Git output is not UTF-8"));
  if (!run.success) return fail(provenance_unreadable());
  if (any) return true;

  KW_ASSIGN_OR_RETURN(const std::vector<std::string> gitlinks, list_gitlinks(root, overrides));
  for (const std::string& gitlink : gitlinks) {
    if (!is_plain_relative(gitlink)) continue;
    const fs::path directory = root / gitlink;
    // Only a repository whose work tree is exactly that directory is the submodule; anything
    // else (not checked out, or a parent's repository found above it) is not inspected.
    GitOutput top = run_git(directory, {"rev-parse", "--show-toplevel"});
    if (top.refused) return fail(*top.refused);
    if (top.spawn_error != 0) return fail(os_error(top.spawn_error));
    if (top.out.ends_with('\n')) top.out.pop_back();
    if (!top.success || top.out != directory.string()) continue;
    KW_ASSIGN_OR_RETURN(const bool dirty, work_tree_dirty(directory, depth + 1));
    if (dirty) return true;
  }
  return false;
}

}  // namespace

Status check_graph_data_untracked(const std::filesystem::path& repository_root, bool git) {
  if (!git) return ok();
  // Paths are tested as each NUL arrives, so a large index is never held whole.
  std::string partial;
  bool tracked = false;
  auto test = [&](std::string path) {
    if (!path.empty() && is_graph_data_path(std::move(path))) tracked = true;
  };
  const GitSink sink = [&](std::string_view piece) {
    for (;;) {
      const size_t nul = piece.find('\0');
      if (nul == std::string_view::npos) break;
      partial.append(piece.substr(0, nul));
      test(std::move(partial));
      partial.clear();
      if (tracked) return false;
      piece.remove_prefix(nul + 1);
    }
    partial.append(piece);
    return true;
  };
  KW_ASSIGN_OR_RETURN(const bool success,
                      run_git_checked(repository_root, {"ls-files", "-z"}, sink));
  if (tracked) {
    return fail(
        KwError::validation("graph data is tracked by Git; untrack it before initialization"));
  }
  if (!success) return fail(KwError::validation("unable to inspect the Git index"));
  test(std::move(partial));
  if (tracked) {
    return fail(
        KwError::validation("graph data is tracked by Git; untrack it before initialization"));
  }
  return ok();
}

Result<WorkspaceRepositoryGitProvenance> read_git_provenance(
    const std::filesystem::path& repository_root, bool git) {
  WorkspaceRepositoryGitProvenance provenance;
  if (!git) return provenance;
  const auto not_utf8 = [] { return fail(KwError::validation("Git output is not UTF-8")); };

  // A commit identifier is one short line; more than this is not an answer to the lookup.
  constexpr size_t kHeadLimit = 4096;
  std::string head;
  KW_ASSIGN_OR_RETURN(const bool head_found,
                      run_git_checked(repository_root, {"rev-parse", "--verify", "HEAD"},
                              [&](std::string_view piece) {
                                head.append(piece.substr(0, kHeadLimit + 1 - head.size()));
                                return head.size() <= kHeadLimit;
                              }));
  if (head_found) {
    if (!is_valid_utf8(head)) return not_utf8();
    std::string sha = trim(head);
    if (!sha.empty()) provenance.commit_sha = std::move(sha);
  }

  // Submodule paths are compared with what git reports for them, which is canonical.
  std::error_code error;
  fs::path root = fs::canonical(repository_root, error);
  if (error) root = repository_root;
  KW_ASSIGN_OR_RETURN(provenance.dirty, work_tree_dirty(root, 0));
  return provenance;
}

}  // namespace kw::storage
