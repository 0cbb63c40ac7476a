#include "storage/text/text_publication.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/project/file_io.h"
#include "storage/text/kept_listing.h"
#include "storage/text/text_format.h"
#include "storage/text/text_index_dir.h"
#include "storage/text/text_index_writer.h"
#include "storage/text/text_rows.h"
#include "storage/text/text_source_snapshot.h"
#include "storage/text/text_version_identity.h"
#include "storage/workspace/known_file_contents.h"

namespace kw::storage {
namespace {

using E = SearchStorageError;

SearchResult<SearchSourceIdentity> recheck_text_source(const TextPublicationRequest& request) {
  auto snapshot = snapshot_search_source(request.workspace, request.limits.text_source_bytes,
                                         request.cache);
  if (!snapshot) return snapshot;
  if (request.discovery && *request.discovery != *snapshot) {
    return search_fail(E::stale("graph changed after text property discovery"));
  }
  return snapshot;
}

// The version a thread last opened for reuse, with the status of every entry its walk met. While
// a walk meets them all as they were (change times included) and the cache still holds that
// verification, the checks made on opening it stand for the ones opening it again would make:
// the same files answer them alike. Kept per thread, as the engine's handles are.
struct EntryStatus {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const EntryStatus&) const = default;
};

bool same_status(const EntryStatus& kept, const struct stat& st) {
  return kept.device == st.st_dev && kept.inode == st.st_ino && kept.mode == st.st_mode &&
         kept.size == st.st_size && kept.modified_ns == timespec_ns(st.st_mtim) &&
         kept.changed_ns == timespec_ns(st.st_ctim);
}

std::vector<EntryStatus> entry_statuses(std::span<const TextVersionEntry> walked) {
  std::vector<EntryStatus> out;
  out.reserve(walked.size());
  for (const auto& entry : walked) {
    out.push_back(EntryStatus{entry.path.native(), entry.st.st_dev, entry.st.st_ino,
                              entry.st.st_mode, entry.st.st_size, timespec_ns(entry.st.st_mtim),
                              timespec_ns(entry.st.st_ctim)});
  }
  return out;
}

// The files of a flat version held by handles, opened while its directory had a settled status.
// While the directory keeps that status no entry of it was added, removed or renamed since, so
// each name still names the file its handle holds and the handle's status is the one a walk by
// name would find: one status of the directory by name and one per handle stand for the walk.
struct HeldVersionFiles {
  FileDescriptor dir;
  std::vector<FileDescriptor> files;  // in walk order, the directory's entry left out
  // The listing `check_known_contents` takes, in the same order, statuses refreshed per use.
  std::optional<std::vector<ListedFile>> listed;
};

// Holds the files of the version `walked` lists when its directory is flat and settled and every
// handle opened finds the status the walk found; none otherwise.
std::optional<HeldVersionFiles> hold_version_files(std::span<const TextVersionEntry> walked,
                                                   const std::vector<ListedFile>& listed) {
  if (walked.empty() || walked.size() != listed.size() + 1) return std::nullopt;
  const struct stat& dir_st = walked.front().st;
  if (!S_ISDIR(dir_st.st_mode) || !directory_settled(dir_st)) return std::nullopt;
  const auto statuses = entry_statuses(walked);
  HeldVersionFiles held;
  held.dir = FileDescriptor(::open(walked.front().path.c_str(),
                           O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (held.dir.get() < 0 || ::fstat(held.dir.get(), &st) != 0 || !same_status(statuses[0], st)) {
    return std::nullopt;
  }
  held.files.reserve(listed.size());
  held.listed.emplace(listed);
  for (size_t i = 0; i < listed.size(); ++i) {
    const auto& entry = walked[i + 1];
    // Only entries directly in the directory, in the listing's order.
    if (!S_ISREG(entry.st.st_mode) || entry.path.parent_path() != walked.front().path ||
        entry.path.filename().native() != listed[i].relative) {
      return std::nullopt;
    }
    FileDescriptor file(::openat(held.dir.get(), listed[i].relative.c_str(),
                         O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !same_status(statuses[i + 1], st)) {
      return std::nullopt;
    }
    held.files.push_back(std::move(file));
  }
  // Unchanged while the handles were opened: they hold what the names named during the walk.
  if (::fstat(held.dir.get(), &st) != 0 || !same_status(statuses[0], st)) return std::nullopt;
  return held;
}

struct ReopenedVersion {
  std::string key;  // the verification's key: the version, its properties and the bounds
  std::vector<EntryStatus> entries;
  CheckedTextIndex opened;
  std::optional<HeldVersionFiles> held;
};

class ThreadReopenedVersions {
 public:
  ReopenedVersion* find(const std::string& key, const std::vector<EntryStatus>& entries,
                        DecodedFileCache& cache, const FileIdentity& cache_key) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->key != key) continue;
      if (it->entries != entries || !still_verified(*it, cache, cache_key)) {
        kept_.erase(it);
        return nullptr;
      }
      return &*it;
    }
    return nullptr;
  }
  // The version kept for `key` when its held files show the statuses kept with it, so that the
  // walk would meet the very entries it met, and their contents are still the known ones.
  std::optional<CheckedTextIndex> find_held(const std::string& key,
                                            const std::filesystem::path& dir,
                                            DecodedFileCache& cache,
                                            const FileIdentity& cache_key) {
    for (auto& kept : kept_) {
      if (kept.key != key) continue;
      if (!kept.held || kept.entries.empty() || kept.entries.front().path != dir.native()) {
        return std::nullopt;
      }
      auto& held = *kept.held;
      struct stat st {};
      if (::lstat(dir.c_str(), &st) != 0 || !same_status(kept.entries.front(), st)) {
        return std::nullopt;
      }
      for (size_t i = 0; i < held.files.size(); ++i) {
        if (::fstat(held.files[i].get(), &st) != 0 || !same_status(kept.entries[i + 1], st)) {
          return std::nullopt;
        }
        (*held.listed)[i].st = st;
      }
      if (check_known_contents(dir, held.listed) != KnownContents::kSame) return std::nullopt;
      if (!still_verified(kept, cache, cache_key)) return std::nullopt;
      return kept.opened;
    }
    return std::nullopt;
  }
  ReopenedVersion& keep(std::string key, std::vector<EntryStatus> entries,
                        const CheckedTextIndex& opened) {
    std::erase_if(kept_, [&](const ReopenedVersion& k) { return k.key == key; });
    kept_.insert(kept_.begin(),
                 ReopenedVersion{std::move(key), std::move(entries), opened, std::nullopt});
    if (kept_.size() > kKept) kept_.resize(kKept);
    return kept_.front();
  }

 private:
  static bool still_verified(const ReopenedVersion& kept, DecodedFileCache& cache,
                             const FileIdentity& cache_key) {
    const auto verified = cache.find_derived(cache_key);
    return verified != nullptr &&
           static_cast<const VerifiedTextVersion*>(verified.get())->table == kept.opened.table;
  }
  // As many as the thread keeps handles for.
  static constexpr size_t kKept = 4;
  std::vector<ReopenedVersion> kept_;
};

ThreadReopenedVersions& thread_reopened_versions() {
  thread_local ThreadReopenedVersions kept;
  return kept;
}

}  // namespace

SearchResult<void> check_text_freshness(const SearchIndexManifest& published,
                                        const SearchArtifactKey& key,
                                        const SearchSourceIdentity& current) {
  struct Passed {
    SearchIndexManifest published;
    SearchArtifactKey key;
    SearchSourceIdentity current;
  };
  thread_local std::optional<Passed> last;
  if (last && last->current == current && last->key == key && last->published == published) {
    return {};
  }
  auto fresh = check_search_freshness(published, key, kTextBackendVersion, kTextContractVersion,
                                      std::nullopt, current);
  if (fresh) {
    last.emplace(Passed{published, key, current});
  } else {
    last.reset();
  }
  return fresh;
}

namespace {

// The current version opened once verified, when it is fresh for the snapshot and sound on
// disk; none when it must be rebuilt, with `damaged` set when that is because its files no
// longer hold what was published rather than because the graph moved on.
using Reusable = std::optional<std::optional<CheckedTextIndex>>;
SearchResult<Reusable> reusable(const TextPublicationRequest& request,
                                const PublishedSearch& current,
                                const SearchSourceIdentity& snapshot, bool* damaged = nullptr) {
  auto broken = [&] {
    if (damaged != nullptr) *damaged = true;
    return Reusable();
  };
  if (auto fresh = check_text_freshness(current.manifest, request.key, snapshot); !fresh) {
    if (fresh.error().kind() == E::Kind::kStale) return Reusable();
    return std::unexpected(fresh.error());
  }
  std::optional<FileIdentity> cache_key;
  if (request.cache != nullptr) {
    cache_key = verified_text_version_key(current.version_dir, request.key.properties,
                                          request.limits);
    if (auto reopened = thread_reopened_versions().find_held(cache_key->path, current.version_dir,
                                                             *request.cache, *cache_key)) {
      return Reusable(std::optional<CheckedTextIndex>(std::move(*reopened)));
    }
  }
  // One walk of the version serves both checks below.
  const auto walked = walk_text_version(current.version_dir);
  std::optional<std::vector<ListedFile>> files;
  if (walked) {
    files.emplace();
    const std::string prefix = current.version_dir.string() + "/";
    for (const auto& entry : *walked) {
      if (!S_ISREG(entry.st.st_mode)) continue;
      files->push_back(ListedFile{entry.path.string().substr(prefix.size()), entry.st});
    }
    std::sort(files->begin(), files->end(),
              [](const ListedFile& a, const ListedFile& b) { return a.relative < b.relative; });
  }
  // A version whose files no longer hold the bytes it was published or restored with (or of
  // which nothing is known) is rebuilt: reused, it would be copied into the next generation.
  switch (check_known_contents(current.version_dir, files)) {
    case KnownContents::kSame: break;
    case KnownContents::kChanged: return broken();
    case KnownContents::kUnknown: return Reusable();
  }
  std::vector<EntryStatus> statuses;
  if (walked && cache_key) {
    statuses = entry_statuses(*walked);
    if (auto* reopened = thread_reopened_versions().find(cache_key->path, statuses,
                                                         *request.cache, *cache_key)) {
      if (!reopened->held) reopened->held = hold_version_files(*walked, *files);
      return Reusable(std::optional<CheckedTextIndex>(reopened->opened));
    }
  }
  std::optional<std::vector<FileIdentity>> identities;
  if (walked) identities = text_version_identities(*walked);
  auto opened = open_verified_text_artifact(current.version_dir, request.key.properties,
                                            request.limits, request.cache,
                                            identities ? &*identities : nullptr);
  if (!opened) {
    if (artifact_needs_rebuild(opened.error())) return broken();
    return std::unexpected(opened.error());
  }
  if (walked && cache_key && *opened && (*opened)->table != nullptr) {
    auto& kept = thread_reopened_versions().keep(std::move(cache_key->path), std::move(statuses),
                                                 **opened);
    kept.held = hold_version_files(*walked, *files);
  }
  return Reusable(std::move(*opened));
}

// Collects, builds and verifies one version in `dir`, from `taken` when given (rows read under
// the snapshot this build records). A full index comes back with the files it was verified as.
SearchResult<std::optional<VerifiedTextFiles>> build_version(const TextPublicationRequest& request,
                                                            const std::filesystem::path& dir,
                                                            TextSourceRows* taken) {
  SearchResult<TextSourceRows> rows;
  if (taken != nullptr) {
    rows = std::move(*taken);
  } else {
    rows = text_source_rows(request.workspace, request.label_id, request.key.properties,
                            request.limits);
  }
  if (!rows) return std::unexpected(rows.error());
  if (request.explicit_selection) {
    if (auto observed = require_observed_text_properties(request.key.properties, rows->documents);
        !observed) {
      return std::unexpected(observed.error());
    }
  }
  TextProjection projection{rows->properties, std::move(rows->documents), rows->source_bytes};
  auto built = build_text_index(dir, std::move(projection), request.limits, request.on_step);
  if (!built) return std::unexpected(built.error());
  if (!*built) {
    if (auto marked = write_empty_text_marker(dir); !marked) {
      return std::unexpected(marked.error());
    }
  }
  auto verified = open_verified_text_artifact(dir, request.key.properties, request.limits);
  if (!verified) return std::unexpected(verified.error());
  if (!*verified) return std::optional<VerifiedTextFiles>();
  return verified_text_files(dir, **verified);
}

}  // namespace

bool artifact_needs_rebuild(const SearchStorageError& error) {
  switch (error.kind()) {
    case E::Kind::kMissing:
    case E::Kind::kCorruptManifest:
    case E::Kind::kCorruptDerivedIndex:
    case E::Kind::kIncompatibleManifest:
    case E::Kind::kStale:
      return true;
    case E::Kind::kResourceExhausted:
      return error.subject() == "current_pointer_bytes" || error.subject() == "manifest_bytes";
    default:
      return false;
  }
}

WriterLockTiming text_writer_lock_timing(const TextLimits& limits) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Saturate rather than wrap on absurd configured values.
  auto span = [](uint64_t s, uint64_t ns) {
    constexpr uint64_t kMaxSeconds = 1'000'000'000;
    return seconds(static_cast<int64_t>(std::min(s, kMaxSeconds))) +
           nanoseconds(static_cast<int64_t>(std::min<uint64_t>(ns, 999'999'999)));
  };
  return WriterLockTiming{span(limits.lock_wait_seconds, limits.lock_wait_nanos),
                          span(limits.lock_poll_seconds, limits.lock_poll_nanos)};
}

namespace {

// The artifact directory of a key, made once per thread while the root and key stay: its hex path
// pieces cost more to put together than the look they serve.
const std::filesystem::path& thread_artifact_dir(const std::filesystem::path& root,
                                                 const SearchArtifactKey& key) {
  struct Made {
    std::string root;
    SearchArtifactKey key;
    std::filesystem::path dir;
  };
  thread_local std::optional<Made> made;
  if (!made || made->root != root.native() || !(made->key == key)) {
    made.emplace(Made{root.native(), key, search_artifact_dir(root, key)});
  }
  return made->dir;
}

// The publication a thread last loaded through a cache, with the statuses of the pointer and the
// manifest it was read from. Both are replaced by rename, never rewritten, and the cache answers
// by those identities: while both keep their statuses, loading again gives the same publication.
struct LastPublication {
  std::string artifact_dir;
  DecodedFileCache* cache = nullptr;
  std::string pointer;
  struct stat pointer_st {};
  std::string manifest;
  struct stat manifest_st {};
  PublishedSearch published;
};

SearchResult<std::optional<PublishedSearch>> load_publication(
    const std::filesystem::path& artifact_dir, DecodedFileCache* cache) {
  if (cache == nullptr) return load_search_publication_at(artifact_dir, cache);
  thread_local std::optional<LastPublication> last;
  struct stat st {};
  if (last && last->cache == cache && last->artifact_dir == artifact_dir.native() &&
      ::lstat(last->pointer.c_str(), &st) == 0 && same_content_status(last->pointer_st, st) &&
      ::lstat(last->manifest.c_str(), &st) == 0 && same_content_status(last->manifest_st, st)) {
    return std::optional<PublishedSearch>(last->published);
  }
  last.reset();
  const std::filesystem::path pointer = artifact_dir / "current.json";
  struct stat pointer_before {};
  const bool pointed = ::lstat(pointer.c_str(), &pointer_before) == 0;
  auto loaded = load_search_publication_at(artifact_dir, cache);
  if (!pointed || !loaded || !*loaded) return loaded;
  // Kept only from a load between two equal statuses of its manifest, under one of the pointer.
  const std::filesystem::path manifest = (*loaded)->version_dir / "manifest.json";
  struct stat manifest_before {};
  if (::lstat(manifest.c_str(), &manifest_before) != 0) return loaded;
  auto again = load_search_publication_at(artifact_dir, cache);
  struct stat manifest_after {};
  struct stat pointer_after {};
  if (again && *again && (*again)->version_dir == (*loaded)->version_dir &&
      ::lstat(manifest.c_str(), &manifest_after) == 0 &&
      same_content_status(manifest_before, manifest_after) &&
      ::lstat(pointer.c_str(), &pointer_after) == 0 &&
      same_content_status(pointer_before, pointer_after)) {
    last.emplace(LastPublication{artifact_dir.native(), cache, pointer.native(), pointer_after,
                                 manifest.native(), manifest_after, std::move(**again)});
  }
  return loaded;
}

// The current version when it can be reused as it is, read without the writer lock: versions are
// immutable and the pointer is replaced by rename, so a reader sees either the version before a
// concurrent publication or the one after it, each whole. None when anything calls for the
// locked path, which decides again and reports what it meets.
std::optional<TextArtifactOutcome> reuse_without_lock(const TextPublicationRequest& request,
                                                      const std::filesystem::path& artifact_dir) {
  if (request.replace || !request.reuse_at_discovery || !request.discovery) return std::nullopt;
  auto loaded = load_publication(artifact_dir, request.cache);
  if (!loaded || !*loaded) return std::nullopt;
  auto reuse = reusable(request, **loaded, *request.discovery);
  if (!reuse || !*reuse) return std::nullopt;
  TextArtifactOutcome outcome{{std::move(**loaded), false, 0}, {}};
  outcome.opened = std::move(*reuse);
  return outcome;
}

}  // namespace

SearchResult<TextArtifactOutcome> run_text_artifact_publication(
    const TextPublicationRequest& request) {
  if (auto reused =
          reuse_without_lock(request, thread_artifact_dir(request.search_root, request.key))) {
    return std::move(*reused);
  }
  if (request.reuse_only) return search_fail(E::stale("no current text version to reuse as it is"));
  const auto artifact_dir = search_artifact_dir(request.search_root, request.key);
  auto lock = acquire_search_writer_lock(artifact_dir, text_writer_lock_timing(request.limits));
  if (!lock) return std::unexpected(lock.error());
  std::optional<SearchResult<SearchSourceIdentity>> taken;
  if (!request.reuse_at_discovery || !request.discovery) {
    taken = recheck_text_source(request);
    if (!*taken) return std::unexpected(taken->error());
  }

  std::optional<PublishedSearch> current;
  // A version found damaged is not kept beside the new one: it would travel on as the
  // artifact's previous version in every later generation.
  bool current_damaged = false;
  if (auto loaded = load_search_publication_at(artifact_dir, request.cache); loaded) {
    current = std::move(*loaded);
  } else if (artifact_needs_rebuild(loaded.error())) {
    current_damaged = true;
  } else {
    return std::unexpected(loaded.error());
  }
  if (current && !request.replace) {
    auto reuse =
        reusable(request, *current, taken ? **taken : *request.discovery, &current_damaged);
    if (!reuse) return std::unexpected(reuse.error());
    if (*reuse) {
      TextArtifactOutcome outcome{{std::move(*current), false, 0}, {}};
      outcome.opened = std::move(*reuse);
      return outcome;
    }
  }
  // A build records and compares against a snapshot taken under the lock.
  if (!taken) {
    taken = recheck_text_source(request);
    if (!*taken) return std::unexpected(taken->error());
  }
  auto snapshot = std::move(*taken);
  // Rows read under another snapshot, or for other names, are read again.
  TextSourceRows* discovered = request.discovered_rows;
  if (discovered != nullptr &&
      (!request.discovery || *request.discovery != *snapshot ||
       discovered->properties != request.key.properties)) {
    discovered = nullptr;
  }

  for (uint8_t attempt = 1; attempt <= 2; ++attempt) {
    auto build = create_search_build_dir(artifact_dir);
    if (!build) return std::unexpected(build.error());
    if (attempt == 2 && request.retry_permit != nullptr) {
      if (!*request.retry_permit) return search_fail(E::concurrent_mutation());
      *request.retry_permit = false;
    }
    auto built = build_version(request, build->dir(), discovered);
    discovered = nullptr;
    if (!built) return std::unexpected(built.error());
    const std::filesystem::path build_dir = build->dir();
    auto after = recheck_text_source(request);
    if (!after) return std::unexpected(after.error());
    if (*after != *snapshot) {
      if (attempt == 2) return search_fail(E::concurrent_mutation());
      snapshot = std::move(after);
      continue;  // the unpublished build directory is removed as it goes out of scope
    }
    if (request.generation_room) {
      std::optional<std::filesystem::path> kept;
      if (current && !current_damaged) kept = current->version_dir;
      if (auto fits = check_text_version_room(*request.generation_room, artifact_dir, build->dir(),
                                              kept);
          !fits) {
        return std::unexpected(fits.error());
      }
    }
    auto manifest = validate_search_manifest(request.key, kTextBackendVersion, kTextContractVersion,
                                             std::nullopt, *snapshot, true);
    if (!manifest) return std::unexpected(manifest.error());
    auto published = run_search_publication(
        std::move(*build), *manifest, *lock,
        current_damaged ? PreviousVersion::kDrop : PreviousVersion::kKeep);
    if (!published) return std::unexpected(published.error());
    // The version is the build directory renamed: its verification stands for the version's
    // while the files are the ones it checked.
    if (*built) {
      carry_text_verification(**built, build_dir, published->version_dir, request.key.properties,
                              request.limits, request.cache);
    }
    remember_known_contents(published->version_dir);
    return TextArtifactOutcome{{std::move(*published), true, attempt}, {}};
  }
  return search_fail(E::concurrent_mutation());
}

}  // namespace kw::storage
