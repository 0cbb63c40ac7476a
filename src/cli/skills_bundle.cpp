/*
 * Supplies the skills bundle, a manifest text plus its files, from strings linked into the program
 * or from a directory on disk. A directory is loaded in two passes: the first resolves each
 * manifest entry to path components and adds up the sizes, the second opens and reads the files.
 * Both walk from one open bundle descriptor and refuse symlinks below it. Sizes are checked before
 * a read and again on the bytes that arrive, since files can change in between. The first failure
 * ends the load with no partial bundle.
 */
#include "cli/skills_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract/json/json_reader.h"
#include "storage/project/file_io.h"
#include "storage/project/storage_errors.h"

namespace kw::cli {

// The bundle's bytes, generated at build time from src/cli/skills.
extern const std::string_view kSkillFile0;  // manifest.json
extern const std::string_view kSkillFile1;  // knotwright-bootstrap/SKILL.md
extern const std::string_view kSkillFile2;  // knotwright-build-knowledge/SKILL.md

namespace {
namespace fs = std::filesystem;

KwError invalid(std::string_view message) { return KwError::validation(std::string(message)); }
KwError system_error(int error_number) {
  return KwError::system(error_number, std::strerror(error_number));
}

Result<struct stat> metadata(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(system_error(errno));
  return info;
}

// An entry of an open directory, its link itself rather than what the link names.
Result<struct stat> metadata_at(int directory, const std::string& name) {
  struct stat info {};
  if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(system_error(errno));
  }
  return info;
}

constexpr std::string_view kSymlinkInPath =
    "packaged project skill paths must not contain symlinks";

// The directory holding a listed file, reached from the open bundle directory one component at
// a time without following a link: a directory swapped for a link after the bundle was checked
// is refused, not read through.
Result<storage::FileDescriptor> open_parent(int root, const std::vector<std::string>& components) {
  // Works on a duplicate, so closing or replacing `current` never closes the caller's `root`.
  storage::FileDescriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return fail(system_error(errno));
  // Stops before the last component, which is the file's own name: {"a", "b", "c"} opens a, then
  // b. A single component opens nothing and returns the duplicate of the root.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    const int next = ::openat(current.get(), components[i].c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // errno is saved first because metadata_at makes another system call. The open's error does
      // not tell a link from a plain file on every system, so the entry itself is examined to
      // choose the message.
      const int error = errno;
      KW_ASSIGN_OR_RETURN(const struct stat info, metadata_at(current.get(), components[i]));
      if (S_ISLNK(info.st_mode)) return fail(invalid(kSymlinkInPath));
      return fail(system_error(error));
    }
    current = storage::FileDescriptor(next);
  }
  return current;
}

}  // namespace

const config::PackagedSkillBundle& builtin_skills_bundle() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const config::PackagedSkillBundle bundle{
      std::string(kSkillFile0),
      {{"knotwright-bootstrap/SKILL.md", std::string(kSkillFile1)},
       {"knotwright-build-knowledge/SKILL.md", std::string(kSkillFile2)}}};
  return bundle;
}

Result<std::string> read_packaged_file_bounded(int directory, const std::string& name,
                                               uint64_t limit, std::string_view message) {
  // A FIFO is opened without waiting for a writer and then refused as no plain file.
  const int opened =
      ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) {
    // With O_NOFOLLOW, ELOOP means the name is itself a symlink; it is refused with the caller's
    // message, like an oversized or non-regular file.
    if (errno == ELOOP) return fail(invalid(message));
    return fail(system_error(errno));
  }
  const storage::FileDescriptor file(opened);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(system_error(errno));
  if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > limit) {
    return fail(invalid(message));
  }
  // Asking for one byte over the limit tells a full file from one that grew after fstat: with a
  // limit of 10, a read of 10 bytes passes and a read of 11 is refused, without reading any
  // further.
  auto bytes = storage::read_up_to(file.get(), limit + 1);
  if (!bytes) return fail(storage_error_from_io(bytes.error()));
  if (bytes->size() > limit) return fail(invalid(message));
  return std::move(*bytes);
}

Result<ResolvedSkillFile> resolve_packaged_skill_file(int root, const nlohmann::json& entry) {
  if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) {
    return fail(invalid("project skill file path is required"));
  }
  const std::string text = entry["path"].get<std::string>();
  if (text.empty() || text.size() > kSkillPathByteLimit) {
    return fail(invalid("project skill file path exceeds byte bound"));
  }
  const fs::path relative(text);
  // An absolute path would leave the bundle directory, so only relative ones go on.
  if (relative.has_root_name() || relative.has_root_directory()) {
    return fail(invalid("project skill file path is not contained"));
  }
  std::vector<std::string> components;
  bool first = true;
  for (const fs::path& component : relative) {
    if (component.empty()) continue;  // a doubled or trailing separator
    // Any ".." is refused, even one that would stay inside, and so is a leading "."; an inner "."
    // is dropped. So "a/./b" gives a and b, while "./a" and "a/../b" fail.
    if (component == ".." || (first && component == ".")) {
      return fail(invalid("project skill file path is not contained"));
    }
    first = false;
    if (component == ".") continue;
    components.push_back(component.string());
  }
  // The calls to back() below need at least one component.
  if (components.empty()) return fail(invalid("packaged project skill must be a real file"));
  KW_ASSIGN_OR_RETURN(const storage::FileDescriptor parent, open_parent(root, components));
  KW_ASSIGN_OR_RETURN(const struct stat info, metadata_at(parent.get(), components.back()));
  if (S_ISLNK(info.st_mode)) return fail(invalid(kSymlinkInPath));
  if (!S_ISREG(info.st_mode)) return fail(invalid("packaged project skill must be a real file"));
  if (static_cast<uint64_t>(info.st_size) > kSkillFileByteLimit) {
    return fail(invalid("packaged project skill exceeds per-file byte bound"));
  }
  // The path keeps the manifest's own spelling, so "a//b" stays as written although its components
  // are a and b. The size is what was seen now; the later read counts its own bytes.
  return ResolvedSkillFile{text, std::move(components), static_cast<uint64_t>(info.st_size)};
}

Result<config::PackagedSkillBundle> load_packaged_skills_bundle(const fs::path& directory) {
  KW_ASSIGN_OR_RETURN(const struct stat root_info, metadata(directory));
  if (!S_ISDIR(root_info.st_mode)) {
    return fail(invalid("packaged skill bundle root must be a real directory"));
  }
  const int opened = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) {
    // The path can change between the lstat above and this open; a link or a non-directory found
    // here gets the same message as one found there.
    if (errno == ELOOP || errno == ENOTDIR) {
      return fail(invalid("packaged skill bundle root must be a real directory"));
    }
    return fail(system_error(errno));
  }
  // Every file of the bundle is reached from this one open directory.
  const storage::FileDescriptor root(opened);
  const std::string manifest_name = "manifest.json";
  KW_ASSIGN_OR_RETURN(const struct stat manifest_info, metadata_at(root.get(), manifest_name));
  if (S_ISDIR(manifest_info.st_mode) || S_ISLNK(manifest_info.st_mode)) {
    return fail(invalid("packaged skill manifest must be a real file"));
  }
  if (static_cast<uint64_t>(manifest_info.st_size) > kSkillManifestByteLimit) {
    return fail(invalid("packaged skill manifest exceeds byte bound"));
  }
  KW_ASSIGN_OR_RETURN(std::string manifest,
                      read_packaged_file_bounded(root.get(), manifest_name, kSkillManifestByteLimit,
                                                 "packaged skill manifest exceeds byte bound"));
  nlohmann::json document;
  // The parser throws on malformed text, and the catch turns that into a validation error like the
  // other manifest faults.
  try {
    document = nlohmann::json::parse(manifest);
  } catch (const nlohmann::json::exception& error) {
    return fail(invalid("invalid project skill manifest: " + json_library_words(error.what())));
  }
  if (!document.is_object() || !document.contains("files") || !document["files"].is_array()) {
    return fail(invalid("project skill manifest files are required"));
  }
  const nlohmann::json& entries = document["files"];
  if (entries.size() > kSkillBundleFileLimit) {
    return fail(invalid("project skill bundle exceeds file bound"));
  }
  // Every entry is resolved before any skill file is read, so a bad last entry refuses the bundle
  // without loading the ones before it.
  std::vector<ResolvedSkillFile> resolved;
  uint64_t total = 0;
  for (const nlohmann::json& entry : entries) {
    KW_ASSIGN_OR_RETURN(ResolvedSkillFile file, resolve_packaged_skill_file(root.get(), entry));
    // `total` never passes the limit, so the subtraction cannot wrap, and no sum is formed that
    // could overflow. With a limit of 10 and a total of 8, a file of 3 is refused because only 2
    // remain.
    if (file.size > kSkillBundleByteLimit - total) {
      return fail(invalid("packaged project skill bundle exceeds total byte bound"));
    }
    total += file.size;
    resolved.push_back(std::move(file));
  }
  // `document` owns its parsed values, so the manifest text can be moved out; the bundle keeps
  // those bytes exactly as read.
  config::PackagedSkillBundle bundle{std::move(manifest), {}};
  uint64_t read = 0;
  for (ResolvedSkillFile& file : resolved) {
    // The parent is walked again rather than kept open from the first pass, so links are checked
    // anew right before the read.
    KW_ASSIGN_OR_RETURN(const storage::FileDescriptor parent,
                        open_parent(root.get(), file.components));
    KW_ASSIGN_OR_RETURN(
        std::string bytes,
        read_packaged_file_bounded(parent.get(), file.components.back(), kSkillFileByteLimit,
                                   "packaged project skill exceeds per-file byte bound"));
    read += bytes.size();
    // Counts the bytes really read, because a file may have grown since its size was added to
    // `total`. Each read has its own bound, so the sum exceeds the limit by at most one file
    // before it is caught.
    if (read > kSkillBundleByteLimit) {
      return fail(invalid("packaged project skill bundle exceeds total byte bound"));
    }
    bundle.files.push_back(config::PackagedSkillFile{std::move(file.path), std::move(bytes)});
  }
  return bundle;
}

}  // namespace kw::cli
