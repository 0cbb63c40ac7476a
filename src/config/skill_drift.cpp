/*
 * Compares installed skill files with the manifest entries in two passes: the first hashes the
 * files the entries name, the second walks the managed directories for files without an entry.
 * Both add to one list, which is sorted at the end. An edit is a result, while a link, an
 * oversized file or a failed read is an error that ends the search.
 */
#include "config/skill_drift.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "config/repository_files.h"
#include "config/repository_paths.h"
#include "config/skill_manifest.h"
#include "contract/hashing/sha256.h"

namespace kw::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSkillsDir = ".agents/skills";

// An installed skill file is at most what a bundle may ship.
constexpr uint64_t kInstalledSkillFileLimit = 4194304;

Result<std::optional<std::string>> read_if_present(const fs::path& path) {
  return read_file_if_present(path, kInstalledSkillFileLimit,
                              "managed skill file exceeds byte bound");
}

}  // namespace

Result<std::vector<std::string>> find_edited_managed_skill_files(
    const fs::path& root, std::span<const SkillFileDigest> files) {
  std::set<std::string> listed;
  for (const SkillFileDigest& entry : files) listed.insert(entry.path);
  std::vector<std::string> edited;
  for (const SkillFileDigest& entry : files) {
    KW_ASSIGN_OR_RETURN(const fs::path path,
                        resolve_repository_path(root, std::string(kSkillsDir) + "/" + entry.path));
    KW_ASSIGN_OR_RETURN(const auto content, read_if_present(path));
    // A missing file is reported in the same way as a changed one.
    if (!content || digest_hex(sha256(*content)) != entry.sha256) edited.push_back(entry.path);
  }
  const fs::path skills_root = root / kSkillsDir;
  for (const std::string_view skill : kManagedSkills) {
    KW_ASSIGN_OR_RETURN(const fs::path directory,
                        resolve_repository_path(root, std::string(kSkillsDir) + "/" +
                                                          std::string(skill)));
    std::error_code error;
    (void)fs::symlink_status(directory, error);
    // A missing directory leaves nothing to walk; its listed files were already reported by the
    // first pass.
    if (error) continue;
    std::vector<fs::path> pending = {directory};
    while (!pending.empty()) {
      const fs::path current = std::move(pending.back());
      pending.pop_back();
      // A failure to open the directory or to advance in it sets `error` and ends the loop; the
      // check after the loop reports it.
      fs::directory_iterator it(current, error);
      for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::file_status status = it->symlink_status(error);
        if (error) break;
        // symlink_status looks at the link itself, so a link to a directory is refused here and
        // not walked.
        if (fs::is_symlink(status)) {
          return fail(KwError::validation("symlinks are not allowed in managed skills"));
        }
        if (fs::is_directory(status)) {
          pending.push_back(it->path());
          continue;
        }
        // Brings the path into the manifest's form, relative to `.agents/skills`, so that `listed`
        // can be searched by text.
        const fs::path relative = it->path().lexically_relative(skills_root);
        if (relative.empty() || *relative.begin() == "..") {
          return fail(KwError::validation("managed skill path escaped its root"));
        }
        std::string text = relative.generic_string();
        if (!listed.contains(text)) edited.push_back(std::move(text));
      }
      if (error) return fail(KwError::system(error, error.message()));
    }
  }
  std::sort(edited.begin(), edited.end());
  // std::unique drops just adjacent repeats, hence the sort before it. A repeat arises when
  // `files` names an edited path twice.
  edited.erase(std::unique(edited.begin(), edited.end()), edited.end());
  return edited;
}

}  // namespace kw::config
