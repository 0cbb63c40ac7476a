/*
 * Publishes immutable versions of a search artifact and finds the one in use. A writer takes the
 * artifact's lock, creates and fills a build directory, and hands both to run_search_publication,
 * which writes the manifest, syncs the tree, renames it into versions and then replaces
 * current.json. Readers take no lock: they read the pointer and then the manifest it leads to, and
 * follow the pointer again if that version has gone. Parsed pointers and manifests may be kept in
 * a DecodedFileCache under the identity of their file. Old versions are pruned after the pointer
 * has moved.
 */
#include "storage/search/search_publication.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "contract/json/json_reader.h"
#include "contract/json/json_writer.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/records/search_file.h"
#include "storage/search/build_tree.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;
namespace fs = std::filesystem;

constexpr std::string_view kBuildPrefix = ".build-";
constexpr std::string_view kVersionPrefix = "version-";


// The version current.json names, nothing when there is no pointer.
SearchResult<std::optional<std::string>> read_pointer_version(const fs::path& artifact_dir) {
  static constexpr SearchFileReadRules kRules = {
      true, "read current pointer", false, "current pointer must be a regular file",
      "read current pointer", "current_pointer_bytes", "read current pointer"};
  const fs::path path = artifact_dir / "current.json";
  auto bytes = read_search_file(path, kSearchCurrentPointerBytes, kRules);
  if (!bytes) return std::unexpected(bytes.error());
  // A missing pointer is a normal state, an artifact without a publication, and so a success with
  // no value.
  if (!*bytes) return std::optional<std::string>();
  auto value = parse_json_value(**bytes);
  if (!value) return search_fail(E::corrupt_manifest(path, value.error().message));
  const auto unsafe = [&] {
    return search_fail(E::corrupt_manifest(path, "expected a safe version pointer"));
  };
  if (!value->is_object()) return unsafe();
  const auto member = value->find("version");
  if (member == value->end() || !member->is_string()) return unsafe();
  std::string version = member->get<std::string>();
  // The name is about to become part of a path. Demanding the prefix and an alphanumeric suffix
  // refuses values such as "version-../x", which would lead out of the versions directory.
  if (!is_alnum_suffixed(version, kVersionPrefix)) return unsafe();
  return std::optional<std::string>(std::move(version));
}

// The form in which a pointer's version is kept in the cache. Lookups cast back to this type
// unchecked, so nothing else may be stored under a pointer key.
struct PointedVersion {
  std::string version;
};

// Uses lstat, so a symbolic link is seen as a link and gets no key. Without a key the cache is
// passed by, and the plain read decides what to report.
std::optional<FileIdentity> pointer_cache_key(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity identity = content_identity(path, st);
  // The tag separates this entry from a manifest entry and from one under the plain path, so the
  // later cast meets the type it expects.
  identity.path = "\x01search-pointer\x01" + identity.path;
  return identity;
}

// The pointer is replaced by rename, never rewritten, so an unchanged identity names the version
// read from it before.
SearchResult<std::optional<std::string>> read_pointer_version(const fs::path& artifact_dir,
                                                              DecodedFileCache* cache) {
  if (cache == nullptr) return read_pointer_version(artifact_dir);
  const fs::path path = artifact_dir / "current.json";
  const auto before = pointer_cache_key(path);
  if (before) {
    if (auto kept = cache->find_derived(*before)) {
      return std::optional<std::string>(static_cast<const PointedVersion*>(kept.get())->version);
    }
  }
  auto read = read_pointer_version(artifact_dir);
  // Kept only when the file read is the one inspected before the read.
  if (read && *read && before && pointer_cache_key(path) == before) {
    cache->keep_derived(*before, std::make_shared<PointedVersion>(PointedVersion{**read}),
                        before->path.size() + (*read)->size() + 64);
  }
  // A missing pointer and a failed read are returned but not kept, so a first publication is seen
  // by the next call.
  return read;
}

// Holds a manifest that has passed decoding and the completed check. A cache hit skips both, so
// they must have succeeded before one is stored.
struct VerifiedManifest {
  SearchIndexManifest manifest;
};

FileIdentity manifest_cache_key(const fs::path& path, const struct stat& st) {
  FileIdentity identity = content_identity(path, st);
  identity.path = "\x01search-manifest\x01" + identity.path;
  return identity;
}

SearchResult<SearchIndexManifest> read_published_manifest(const fs::path& path,
                                                          DecodedFileCache* cache) {
  std::optional<FileIdentity> before;
  if (cache != nullptr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      before = manifest_cache_key(path, st);
      if (auto kept = cache->find_derived(*before)) {
        return static_cast<const VerifiedManifest*>(kept.get())->manifest;
      }
    }
  }
  static constexpr SearchFileReadRules kRules = {
      true, "read published manifest", false, "published manifest must be a regular file",
      "read published manifest", "manifest_bytes", "read published manifest"};
  auto bytes = read_search_file(path, kSearchManifestBytes, kRules);
  if (!bytes) return std::unexpected(bytes.error());
  // Missing is kept apart from corrupt because load_search_publication_at follows the pointer
  // again for the first and gives up on the second.
  if (!*bytes) return search_fail(E::missing(path));
  auto manifest = decode_search_manifest(path, **bytes);
  if (!manifest) return std::unexpected(manifest.error());
  // A version is renamed into place after its manifest is written, so an unfinished one found here
  // is treated as damage and is not cached.
  if (!manifest->completed) {
    return search_fail(E::corrupt_manifest(path, "published manifest is not completed"));
  }
  if (before) {
    // Kept only when the file read is the one inspected before the read.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && manifest_cache_key(path, st) == *before) {
      cache->keep_derived(*before, std::make_shared<VerifiedManifest>(VerifiedManifest{*manifest}),
                          bytes->value().size() + 512);
    }
  }
  return manifest;
}

// Under the writer lock: crashed builds, leftover pointer temporaries and every version but the
// two named are removed, never following a link. Best effort: what stays is removed next time.
void prune_search_artifact(const fs::path& artifact_dir, std::string_view current,
                           const std::optional<std::string>& previous) {
  if (auto entries = list_directory(artifact_dir)) {
    for (const auto& entry : *entries) {
      const std::string_view name = entry.name;
      // The last four characters, ".tmp", are cut before the rest is matched, so
      // current.json.a1.tmp is removed while current.json itself stays.
      const bool pointer_temp = name.ends_with(".tmp") &&
                                is_alnum_suffixed(name.substr(0, name.size() - 4), "current.json.");
      // The lock file fits neither pattern and survives, which matters because the caller still
      // holds its lock on it.
      if (is_alnum_suffixed(name, kBuildPrefix) || pointer_temp) {
        (void)remove_tree(artifact_dir / entry.name);
      }
    }
  }
  const fs::path versions = artifact_dir / "versions";
  if (auto entries = list_directory(versions)) {
    for (const auto& entry : *entries) {
      // Names that do not have the form of a version are left alone, as are the two that readers
      // may be using.
      if (!is_alnum_suffixed(entry.name, kVersionPrefix) || entry.name == current ||
          (previous && entry.name == *previous)) {
        continue;
      }
      (void)remove_tree(versions / entry.name);
    }
    (void)sync_directory_io(versions);
  }
}

}  // namespace

SearchWriterLock::~SearchWriterLock() {
  if (fd_.valid()) unlock_ignoring_errors(fd_.get());
}

std::string writer_lock_timeout_reason(std::chrono::nanoseconds wait_limit) {
  // The cast cuts towards zero, so a limit of 1,500,000 ns is reported as 1 ms.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait_limit);
  return "timed out after " + std::to_string(ms.count()) + " ms";
}

// Polls for an exclusive lock on the open descriptor. The file is created if need be and opened
// again if it exists, so its mere presence does not mean that a writer is active.
SearchResult<SearchWriterLock> acquire_search_writer_lock(const fs::path& artifact_dir,
                                                          const WriterLockTiming& timing) {
  if (auto made = make_directories(artifact_dir); !made) {
    return search_fail(search_io_failure("create artifact root", artifact_dir, made.error()));
  }
  const fs::path path = artifact_dir / ".writer.lock";
  if (auto fault = io_fault_point("create", path); !fault) {
    return search_fail(E::lock(path, fault.error().text));
  }
  // O_NOFOLLOW makes the open fail if the lock path is a symbolic link, and O_CLOEXEC keeps the
  // descriptor from programs started by exec.
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return search_fail(E::lock(path, IoError::from_errno(errno).text));
  // A steady clock, so that setting the system time neither stretches nor cuts the wait.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto outcome = try_lock_exclusive(fd.get(), path);
    if (!outcome) return search_fail(E::lock(path, outcome.error().text));
    if (*outcome == LockOutcome::kAcquired) {
      return SearchWriterLock(artifact_dir, path, std::move(fd));
    }
    // Tested after an attempt, so a limit of zero still gets one try. The wait can overrun the
    // limit by about one poll interval.
    if (std::chrono::steady_clock::now() - start >= timing.wait_limit) {
      return search_fail(E::lock(path, writer_lock_timeout_reason(timing.wait_limit)));
    }
    std::this_thread::sleep_for(timing.poll_interval);
  }
}

SearchBuild::SearchBuild(SearchBuild&& other) noexcept
    : artifact_dir_(std::move(other.artifact_dir_)),
      dir_(std::move(other.dir_)),
      owned_(other.owned_) {
  // Both objects would otherwise own the directory, and destroying the source would delete the
  // build that has just been handed on.
  other.owned_ = false;
}

SearchBuild::~SearchBuild() {
  if (owned_ && !dir_.empty()) (void)remove_tree(dir_);
}

// After this the destructor leaves the directory alone, so the caller must move or remove it.
fs::path SearchBuild::release() {
  owned_ = false;
  return dir_;
}

SearchResult<SearchBuild> create_search_build_dir(const fs::path& artifact_dir) {
  for (int attempt = 0;; ++attempt) {
    const fs::path dir = artifact_dir / (std::string(kBuildPrefix) + random_name_suffix());
    auto made = make_directory(dir);
    if (made) return SearchBuild(artifact_dir, dir);
    // A name already taken is tried again with a new suffix, up to 65 tries in all; any other
    // error ends the loop at once.
    if (made.error().code != EEXIST || attempt == 64) {
      return search_fail(search_io_failure("create build directory", artifact_dir, made.error()));
    }
  }
}

// Takes the build by value, so an error return before release() removes the build directory
// through the destructor. The caller must hold the lock for the whole call, since pruning relies
// on there being no other writer.
SearchResult<PublishedSearch> run_search_publication(SearchBuild build,
                                                     const SearchIndexManifest& manifest,
                                                     const SearchWriterLock& lock,
                                                     PreviousVersion previous_version) {
  // The comparison is of normalized text, so "a/./b" matches "a/b", but links are not resolved.
  if (lock.artifact_dir().lexically_normal() != build.artifact_dir().lexically_normal()) {
    return search_fail(E::build("search writer lock does not cover the artifact"));
  }
  auto bytes = encode_search_manifest(manifest);
  if (!bytes) return std::unexpected(bytes.error());
  const fs::path manifest_path = build.dir() / "manifest.json";
  {
    auto fd = create_or_truncate_file(manifest_path);
    if (!fd) {
      return search_fail(search_io_failure("create publication file", manifest_path, fd.error()));
    }
    if (auto w = write_all(fd->get(), *bytes, manifest_path); !w) {
      return search_fail(search_io_failure("write publication file", manifest_path, w.error()));
    }
    if (auto s = fsync_file(fd->get(), manifest_path); !s) {
      return search_fail(search_io_failure("sync publication file", manifest_path, s.error()));
    }
  }
  const BuildTreeSyncTexts texts{"scan build for sync", "read build entry", "sync build file",
                                 [](const fs::path& link) {
                                   return E::build("search build must not contain symlink " +
                                                   link.string());
                                 }};
  // The contents must reach the disk before the rename and the pointer do; otherwise a crash could
  // leave the pointer naming a version with incomplete files.
  if (auto synced = sync_build_tree(build.dir(), texts); !synced) {
    return std::unexpected(synced.error());
  }
  const std::string build_name = build.dir().filename().string();
  if (!is_alnum_suffixed(build_name, kBuildPrefix)) {
    return search_fail(E::build("temporary build name is invalid"));
  }
  // The random suffix is carried over, so .build-k3x9 becomes version-k3x9.
  const std::string version_name =
      std::string(kVersionPrefix) + build_name.substr(kBuildPrefix.size());
  const fs::path artifact_dir = build.artifact_dir();
  const fs::path versions = artifact_dir / "versions";
  // Asked before the directory is made, since afterwards the answer would be lost. A new versions
  // entry needs a sync of its parent to survive a crash.
  const bool first_version = !stat_no_follow(versions).has_value();
  if (auto made = make_directories(versions); !made) {
    return search_fail(search_io_failure("create versions directory", versions, made.error()));
  }
  if (first_version) {
    if (auto synced = sync_directory_io(artifact_dir); !synced) {
      return search_fail(search_io_failure("create versions directory", versions, synced.error()));
    }
  }
  // The version the pointer names now stays for readers that still hold it.
  auto previous = read_pointer_version(artifact_dir);

  const fs::path version_dir = versions / version_name;
  // Ownership is given up before the rename, so that the destructor has no part in what follows;
  // the failure branch therefore removes the build itself.
  const fs::path build_dir = build.release();
  if (auto moved = rename_path(build_dir, version_dir); !moved) {
    (void)remove_tree(build_dir);
    return search_fail(search_io_failure("publish immutable version", version_dir, moved.error()));
  }
  // The new entry must be durable before the pointer names it. On failure the pointer still names
  // the old version, and the new directory waits for a later prune.
  if (auto synced = sync_directory_io(versions); !synced) {
    return search_fail(search_io_failure("publish immutable version", version_dir, synced.error()));
  }
  JsonWriter pointer;
  pointer.begin_object().field("version", version_name).end_object();
  // This is the step that makes the version current: until the pointer is replaced, readers go on
  // finding the earlier one.
  if (auto written = write_search_current_pointer(artifact_dir / "current.json", pointer.str());
      !written) {
    return std::unexpected(written.error());
  }
  // Pruning follows the pointer change, so the version being removed is no longer the one named.
  if (previous_version == PreviousVersion::kDrop) {
    prune_search_artifact(artifact_dir, version_name, std::nullopt);
  } else if (previous) {
    // Reached when the old pointer could be read. If it could not, nothing is pruned, because the
    // version to keep is unknown, and the publication still succeeds. With A and B on disk, B
    // named before and C published now, A is removed and B and C stay.
    prune_search_artifact(artifact_dir, version_name, *previous);
  }
  return PublishedSearch{version_dir, manifest};
}

SearchResult<void> write_search_current_pointer(const fs::path& target, std::string_view bytes) {
  if (!target.has_parent_path()) return search_fail(E::build("current pointer has no parent"));
  static constexpr SearchFileWriteRules kRules = {
      "current.json.", "create current pointer temp", "write current pointer temp",
      "sync current pointer temp", "publish current pointer"};
  return write_search_file(target, bytes, kRules);
}

SearchResult<std::optional<PublishedSearch>> load_search_publication_at(
    const fs::path& artifact_dir, DecodedFileCache* cache) {
  std::optional<std::string> seen;
  for (int attempt = 0;; ++attempt) {
    auto version = read_pointer_version(artifact_dir, cache);
    if (!version) return std::unexpected(version.error());
    if (!*version) return std::optional<PublishedSearch>();
    // The manifest was missing last time and the pointer has not moved since, so no newer
    // publication explains the loss and trying again would not help. Had it gone from version-a to
    // version-b, the loop would go on with version-b.
    if (attempt > 0 && **version == *seen) {
      return search_fail(E::missing(artifact_dir / "versions" / **version / "manifest.json"));
    }
    seen = **version;
    const fs::path version_dir = artifact_dir / "versions" / **version;
    auto manifest = read_published_manifest(version_dir / "manifest.json", cache);
    if (manifest) return std::optional<PublishedSearch>(PublishedSearch{version_dir, *manifest});
    // A version removed after the pointer moved on: follow the pointer again.
    if (manifest.error().kind() != E::Kind::kMissing || attempt == 16) {
      // Errors other than a missing manifest end the search at once; a pointer that keeps moving
      // ends it at the seventeenth attempt.
      return std::unexpected(manifest.error());
    }
  }
}

// Tells whether a version that a reader holds has been replaced and removed. The pointer is read
// without the cache, so the answer reflects the file as it is now.
bool search_version_retired(const fs::path& artifact_dir, const fs::path& version_dir) {
  auto now = read_pointer_version(artifact_dir);
  // An unreadable or absent pointer, or one that still names this version, gives false, so a lost
  // manifest alone does not count as retirement. The paths are compared as written, so version_dir
  // must be built from the same artifact_dir.
  if (!now || !*now || artifact_dir / "versions" / **now == version_dir) return false;
  return !stat_no_follow(version_dir / "manifest.json").has_value();
}

SearchResult<std::optional<PublishedSearch>> load_current_search_publication(
    const fs::path& project_root, const SearchArtifactKey& key, DecodedFileCache* cache) {
  // The key picks the directory and nothing more; whether the manifest found there still serves
  // the request is a question for check_search_freshness.
  return load_search_publication_at(search_artifact_dir(project_root, key), cache);
}

}  // namespace kw::storage
