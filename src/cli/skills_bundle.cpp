#include "cli/skills_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "storage/project/file_io.h"

namespace kw::cli {

// The bundle's bytes, generated at build time from src/cli/skills.
extern const std::string_view kSkillFile0;  // manifest.json
extern const std::string_view kSkillFile1;  // knotwright-bootstrap/SKILL.md
extern const std::string_view kSkillFile2;  // knotwright-build-knowledge/SKILL.md

namespace {
namespace fs = std::filesystem;

KwError invalid(std::string_view message) { return KwError::validation(std::string(message)); }
KwError system_error(int error_number) { return KwError::storage(std::strerror(error_number)); }

Result<struct stat> metadata(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(system_error(errno));
  return info;
}

bool within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

const config::PackagedSkillBundle& builtin_skills_bundle() {
  static const config::PackagedSkillBundle bundle{
      std::string(kSkillFile0),
      {{"knotwright-bootstrap/SKILL.md", std::string(kSkillFile1)},
       {"knotwright-build-knowledge/SKILL.md", std::string(kSkillFile2)}}};
  return bundle;
}

Result<std::string> read_packaged_file_bounded(const fs::path& path, uint64_t limit,
                                               std::string_view message) {
  // A FIFO is opened without waiting for a writer and then refused as no plain file.
  const int opened = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) {
    if (errno == ELOOP) return fail(invalid(message));
    return fail(system_error(errno));
  }
  const storage::FileDescriptor file(opened);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(system_error(errno));
  if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > limit) {
    return fail(invalid(message));
  }
  auto bytes = storage::read_up_to(file.get(), limit + 1);
  if (!bytes) return fail(KwError::storage(bytes.error().text));
  if (bytes->size() > limit) return fail(invalid(message));
  return std::move(*bytes);
}

Result<ResolvedSkillFile> resolve_packaged_skill_file(const fs::path& root,
                                                      const nlohmann::json& entry) {
  if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) {
    return fail(invalid("project skill file path is required"));
  }
  const std::string text = entry["path"].get<std::string>();
  if (text.empty() || text.size() > kSkillPathByteLimit) {
    return fail(invalid("project skill file path exceeds byte bound"));
  }
  const fs::path relative(text);
  if (relative.has_root_name() || relative.has_root_directory()) {
    return fail(invalid("project skill file path is not contained"));
  }
  fs::path current = root;
  bool first = true;
  for (const fs::path& component : relative) {
    if (component.empty()) continue;  // a doubled or trailing separator
    if (component == ".." || (first && component == ".")) {
      return fail(invalid("project skill file path is not contained"));
    }
    first = false;
    if (component == ".") continue;
    current /= component;
    KW_ASSIGN_OR_RETURN(const struct stat info, metadata(current));
    if (S_ISLNK(info.st_mode)) {
      return fail(invalid("packaged project skill paths must not contain symlinks"));
    }
  }
  KW_ASSIGN_OR_RETURN(const struct stat info, metadata(current));
  if (!S_ISREG(info.st_mode)) return fail(invalid("packaged project skill must be a real file"));
  if (static_cast<uint64_t>(info.st_size) > kSkillFileByteLimit) {
    return fail(invalid("packaged project skill exceeds per-file byte bound"));
  }
  auto canonical = storage::canonicalize(current);
  if (!canonical) return fail(KwError::storage(canonical.error().text));
  if (!within(root, *canonical)) return fail(invalid("project skill file path escaped its bundle"));
  return ResolvedSkillFile{text, current, static_cast<uint64_t>(info.st_size)};
}

Result<config::PackagedSkillBundle> load_packaged_skills_bundle(const fs::path& directory) {
  KW_ASSIGN_OR_RETURN(const struct stat root_info, metadata(directory));
  if (!S_ISDIR(root_info.st_mode)) {
    return fail(invalid("packaged skill bundle root must be a real directory"));
  }
  auto root = storage::canonicalize(directory);
  if (!root) return fail(KwError::storage(root.error().text));
  const fs::path manifest_path = *root / "manifest.json";
  KW_ASSIGN_OR_RETURN(const struct stat manifest_info, metadata(manifest_path));
  if (S_ISDIR(manifest_info.st_mode) || S_ISLNK(manifest_info.st_mode)) {
    return fail(invalid("packaged skill manifest must be a real file"));
  }
  if (static_cast<uint64_t>(manifest_info.st_size) > kSkillManifestByteLimit) {
    return fail(invalid("packaged skill manifest exceeds byte bound"));
  }
  KW_ASSIGN_OR_RETURN(std::string manifest,
                      read_packaged_file_bounded(manifest_path, kSkillManifestByteLimit,
                                                 "packaged skill manifest exceeds byte bound"));
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(manifest);
  } catch (const nlohmann::json::exception& error) {
    return fail(invalid(std::string("invalid project skill manifest: ") + error.what()));
  }
  if (!document.is_object() || !document.contains("files") || !document["files"].is_array()) {
    return fail(invalid("project skill manifest files are required"));
  }
  const nlohmann::json& entries = document["files"];
  if (entries.size() > kSkillBundleFileLimit) {
    return fail(invalid("project skill bundle exceeds file bound"));
  }
  std::vector<ResolvedSkillFile> resolved;
  uint64_t total = 0;
  for (const nlohmann::json& entry : entries) {
    KW_ASSIGN_OR_RETURN(ResolvedSkillFile file, resolve_packaged_skill_file(*root, entry));
    if (file.size > kSkillBundleByteLimit - total) {
      return fail(invalid("packaged project skill bundle exceeds total byte bound"));
    }
    total += file.size;
    resolved.push_back(std::move(file));
  }
  config::PackagedSkillBundle bundle{std::move(manifest), {}};
  uint64_t read = 0;
  for (ResolvedSkillFile& file : resolved) {
    KW_ASSIGN_OR_RETURN(
        std::string bytes,
        read_packaged_file_bounded(file.file, kSkillFileByteLimit,
                                   "packaged project skill exceeds per-file byte bound"));
    read += bytes.size();
    if (read > kSkillBundleByteLimit) {
      return fail(invalid("packaged project skill bundle exceeds total byte bound"));
    }
    bundle.files.push_back(config::PackagedSkillFile{std::move(file.path), std::move(bytes)});
  }
  return bundle;
}

}  // namespace kw::cli
