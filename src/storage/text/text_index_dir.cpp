/*
 * Decides whether a directory holds a valid text artifact and opens it for searching. A marker
 * file selects the empty form, which is checked by its directory entries; without one the
 * directory is opened as an index and its size, schema, document count and UUID order are checked.
 * The result of a full check is kept in the cache under the identities of the files, so that a
 * later open with unchanged files skips the walk and the document reads. Open handles are kept
 * apart from that, per thread. After a build directory is renamed, its verification can be carried
 * over to the new path if the files are still the same.
 */
#include "storage/text/text_index_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <unordered_set>
#include <vector>

#include "runtime/cpu_count.h"
#include "runtime/side_thread.h"
#include "contract/unicode_text.h"
#include "storage/text/text_analyzer.h"
#include "storage/text/text_format.h"
#include "storage/text/text_version_identity.h"

namespace kw::storage {
namespace {

namespace fs = std::filesystem;
using E = SearchStorageError;

// Lets the handle close the stream on each early return of the directory loops; this also closes
// the descriptor that dirfd lends to fstatat.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The argument brings its own leading space: engine(" index contains no documents") gives "Xapian
// index contains no documents".
std::string engine(std::string_view rest) { return std::string(kTextEngineName) + std::string(rest); }

// One walk with an explicit stack; `corrupt` picks how failing calls are reported.
SearchResult<void> walk(const fs::path& root, const fs::path& start, uint64_t& total,
                        uint64_t limit, const TextStep& on_step, bool corrupt) {
  auto list_failure = [&](const fs::path& dir, int error) {
    return corrupt ? corrupt_text_index_error(
                         root, "read index directory " + dir.string() + ": " + std::strerror(error))
                   : E::io("measure text index", dir, std::strerror(error), error);
  };
  // Subdirectories wait here instead of in recursive calls, so deep nesting uses no call stack and
  // just one directory stream is open at a time.
  std::vector<fs::path> pending = {start};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    if (on_step) on_step();
    DirHandle handle(::opendir(dir.c_str()));
    if (!handle) return search_fail(list_failure(dir, errno));
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      const dirent* entry = ::readdir(handle.get());
      if (entry == nullptr) {
        if (errno != 0) {
          // Saved first, because building the message may change errno.
          const int error = errno;
          return search_fail(corrupt ? corrupt_text_index_error(
                                           root, std::string("read index entry: ") +
                                                     std::strerror(error))
                                     : E::io("measure text index", dir, std::strerror(error),
                                         error));
        }
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (on_step) on_step();
      const fs::path path = dir / name;
      struct stat st {};
      if (::fstatat(::dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        return search_fail(corrupt ? corrupt_text_index_error(
                                         root, "inspect index entry " + path.string() + ": " +
                                                   std::strerror(error))
                                   : E::io("measure text index", path, std::strerror(error),
                                       error));
      }
      // A link is reported as corruption in both modes, whatever `corrupt` says, since its target
      // could lie outside the measured tree.
      if (S_ISLNK(st.st_mode)) {
        return search_fail(corrupt_text_index_error(root, engine(" index contains a symbolic link")));
      }
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(path);
        continue;
      }
      const auto size = static_cast<uint64_t>(st.st_size);
      // The first test catches a sum that would wrap before the second one adds. A total equal to
      // the limit passes: with a limit of 100 and 60 counted, a file of 40 is accepted and one of
      // 41 is refused, leaving `total` at 60.
      if (size > std::numeric_limits<uint64_t>::max() - total || total + size > limit) {
        return search_fail(E::resource_exhausted("text_index_bytes", limit));
      }
      total += size;
    }
  }
  return {};
}

// The empty form: the exact marker beside at most a manifest, both regular files.
SearchResult<void> verify_empty_form(const fs::path& dir, std::string_view marker,
                                     const TextStep& on_step) {
  if (marker != kEmptyTextMarker) {
    return search_fail(corrupt_text_index_error(dir, "empty text marker has invalid contents"));
  }
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) {
    return search_fail(corrupt_text_index_error(
        dir, std::string("read empty text artifact: ") + std::strerror(errno)));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return search_fail(corrupt_text_index_error(
            dir, std::string("read empty entry: ") + std::strerror(errno)));
      }
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (on_step) on_step();
    // Checked before the name is used in a message, so that the error text below stays valid
    // UTF-8.
    if (!decode_utf8(name)) {
      return search_fail(corrupt_text_index_error(dir, "empty artifact contains a non-UTF-8 entry"));
    }
    struct stat st {};
    if (::fstatat(::dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return search_fail(corrupt_text_index_error(
          dir, std::string("read empty entry: ") + std::strerror(errno)));
    }
    // The manifest is allowed but not demanded, so an empty artifact passes before its manifest is
    // written as well as after.
    const bool expected_name = name == "manifest.json" || name == kEmptyTextMarkerName;
    // The entry was inspected without following links, so a link or directory that bears an
    // expected name fails here too.
    if (!S_ISREG(st.st_mode) || !expected_name) {
      return search_fail(corrupt_text_index_error(
          dir, "empty artifact contains unexpected entry " + std::string(name)));
    }
  }
}

// The marker's bytes, at most one more than the marker so a longer file still differs; none
// when there is no marker. Links and special files are never followed or waited on.
SearchResult<std::optional<std::string>> read_marker(const fs::path& dir) {
  const fs::path path = dir / kEmptyTextMarkerName;
  // O_NOFOLLOW turns a link into the ELOOP handled below, and O_NONBLOCK lets the open of a FIFO
  // return at once so that the type check can refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // ENOENT also covers a missing directory; that case surfaces later, when the caller tries to
    // open the index.
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) {
      return search_fail(corrupt_text_index_error(
          dir, "empty artifact contains unexpected entry " + std::string(kEmptyTextMarkerName)));
    }
    return search_fail(E::io("read empty text marker", path, std::strerror(errno), errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return search_fail(E::io("read empty text marker", path, std::strerror(error), error));
  }
  // The type is taken from the open descriptor, so it describes the very file that is read next,
  // even if the name is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return search_fail(corrupt_text_index_error(
        dir, "empty artifact contains unexpected entry " + std::string(kEmptyTextMarkerName)));
  }
  std::string bytes(kEmptyTextMarker.size() + 1, '\0');
  size_t got = 0;
  // A read may return less than asked, so it goes on until the buffer is full or the file ends.
  // The 25-byte marker leaves one of the 26 bytes unfilled; a file of 40 bytes fills all 26 and
  // then fails the comparison.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return search_fail(E::io("read empty text marker", path, std::strerror(error), error));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Drops the unread padding, so a short file is compared by its real length.
  bytes.resize(got);
  return std::optional<std::string>(std::move(bytes));
}

// Open handles of verified indexes, kept per thread for the next search of the same version:
// opening reads the tables' upper blocks again, a kept handle has them. The engine's handles
// must not be used by two threads at once, and one kept by its thread never is. A handle is
// found only under the identities its version was verified with.
class ThreadTextHandles {
 public:
  // Returns a copy that shares the engine's internals with the kept handle, so the caller must use
  // it on this same thread. A hit moves to the front, which makes the last entry the least
  // recently used.
  std::optional<Xapian::Database> find(const fs::path& dir, const std::vector<FileIdentity>& files) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->dir != dir) continue;
      // The files under this path have changed since the handle was opened, so it is dropped and
      // the caller opens a new one.
      if (it->files != files) {
        kept_.erase(it);
        return std::nullopt;
      }
      std::rotate(kept_.begin(), it, it + 1);
      return kept_.front().db;
    }
    return std::nullopt;
  }
  // Holds one handle per directory, newest first. With A, B, C and D kept, adding E leaves E, A, B
  // and C, and the copy of D held here is released.
  void keep(const fs::path& dir, std::vector<FileIdentity> files, const Xapian::Database& db) {
    std::erase_if(kept_, [&](const Kept& k) { return k.dir == dir; });
    kept_.insert(kept_.begin(), Kept{dir, std::move(files), db});
    if (kept_.size() > kKept) kept_.resize(kKept);
  }

 private:
  // A few versions per thread: each holds its files open.
  static constexpr size_t kKept = 4;
  struct Kept {
    fs::path dir;
    std::vector<FileIdentity> files;
    Xapian::Database db;
  };
  std::vector<Kept> kept_;
};

ThreadTextHandles& thread_text_handles() {
  // Each thread gets its own set on first use, and it is destroyed when the thread ends; that is
  // why the class needs no lock.
  thread_local ThreadTextHandles handles;
  return handles;
}

// Below this many documents one thread reads them as fast as several.
constexpr size_t kParallelReadDocuments = 100'000;
// Upper bound on the reading threads however many processors are usable; each one opens its own
// database.
constexpr size_t kMaxReadThreads = 8;

}  // namespace

// Splits the ids into consecutive runs and reads each with its own handle. A run writes only its
// own slots of `uuids` and `faults`, so the threads share no lock. On a fault the result holds the
// UUIDs before it and the fault with its position.
StoredUuids read_stored_node_uuids(const fs::path& dir, std::span<const Xapian::docid> ids,
                                   size_t threads) {
  // At least one run, and no more runs than ids, so no run is empty unless there are no ids at
  // all.
  threads = std::clamp<size_t>(threads, 1, std::max<size_t>(ids.size(), 1));
  std::vector<NodeUuidBytes> uuids(ids.size());
  // Per run: the position of its first fault and the fault.
  std::vector<std::optional<std::pair<size_t, SearchStorageError>>> faults(threads);
  const auto run = [&](size_t t) {
    // The runs cover all ids without gaps or overlap: 10 ids over 3 threads give 0 to 3, 3 to 6
    // and 6 to 10, ends excluded.
    const size_t begin = ids.size() * t / threads;
    const size_t end = ids.size() * (t + 1) / threads;
    // Declared outside the try block so that the outer handler can tell where the run stopped; if
    // the open itself fails, that is the start of the run.
    size_t i = begin;
    try {
      const Xapian::Database db(dir.string(), Xapian::DB_BACKEND_GLASS);
      for (; i < end; ++i) {
        Xapian::Document document;
        // This inner handler reports an unreadable document as such; without it the failure would
        // be reported as one of opening the index.
        try {
          document = db.get_document(ids[i]);
        } catch (const Xapian::Error& error) {
          faults[t].emplace(i, text_index_document_error(dir, error.get_description()));
          return;
        }
        auto uuid = read_stored_node_uuid(dir, document);
        if (!uuid) {
          faults[t].emplace(i, uuid.error());
          return;
        }
        uuids[i] = *uuid;
      }
    } catch (const Xapian::Error& error) {
      faults[t].emplace(i, corrupt_text_index_error(dir, "open " + engine(" index: ") +
                                                             error.get_description()));
    }
  };
  {
    // The results are read after this block closes, so the workers must have finished by the time
    // this vector is destroyed.
    std::vector<runtime::SideThread> workers;
    size_t started = 1;
    try {
      for (; started < threads; ++started) {
        // `started` is captured by value because the loop goes on changing it while the thread
        // runs.
        workers.emplace_back(
            runtime::SideThread([&run, started] { run(started); }));
      }
    } catch (const std::system_error&) {
      // If a thread can't be started, its run and the later ones are done here. When the start of
      // run 2 of 4 fails, this thread does 2 and 3, then 0 below.
      for (size_t t = started; t < threads; ++t) run(t);
    }
    run(0);
  }
  // Runs are in id order and each stops at its first fault, so the first entry found has the
  // lowest position. The runs before it completed, which makes every UUID before that position
  // valid; the rest is cut off.
  for (auto& fault : faults) {
    if (fault) {
      uuids.resize(fault->first);
      return StoredUuids{std::move(uuids), std::move(fault)};
    }
  }
  return StoredUuids{std::move(uuids), std::nullopt};
}

// Has a short and a full path. If the cache holds a verification for the same file identities, the
// schema, limits and count are still checked but the documents are not read. Otherwise the tree is
// measured, every document is read in id order, and the finding is cached for the next call.
SearchResult<CheckedTextIndex> open_checked_text_index(const fs::path& dir,
                                                       std::span<const std::string> properties,
                                                       const TextLimits& limits,
                                                       const TextStep& on_step,
                                                       DecodedFileCache* cache,
                                                       const std::vector<FileIdentity>* walked) {
  if (on_step) on_step();
  std::optional<std::vector<FileIdentity>> before;
  std::optional<uint64_t> known_documents;
  std::shared_ptr<const TextDocumentTable> known_table;
  const FileIdentity cache_key =
      cache != nullptr ? verified_text_version_key(dir, properties, limits) : FileIdentity{};
  if (cache != nullptr) {
    // A list the caller has already walked saves a second walk, but it is used as given and must
    // describe the directory as it is now.
    before = walked != nullptr ? std::optional<std::vector<FileIdentity>>(*walked)
                               : text_version_identities(dir);
    if (before) {
      if (auto kept = cache->find_derived(cache_key)) {
        const auto* verified = static_cast<const VerifiedTextVersion*>(kept.get());
        // Any added, removed or altered file makes the lists differ, and the full check then runs.
        if (verified->files == *before) {
          known_documents = verified->documents;
          known_table = verified->table;
        }
      }
    }
  }
  uint64_t total = 0;
  if (!known_documents) {
    if (auto measured = measure_text_index_dir(dir, dir, total, limits.text_index_bytes, on_step);
        !measured) {
      return std::unexpected(measured.error());
    }
  }
  // Normalising first makes the schema independent of the order and repeats in the caller's names.
  auto names = normalize_text_properties(properties, limits);
  if (!names) return std::unexpected(names.error());
  auto schema = build_text_schema(*names, limits);
  if (!schema) return std::unexpected(schema.error());
  try {
    std::optional<Xapian::Database> kept;
    // `before` has a value here, as `known_documents` is set only after it was found.
    if (known_documents) kept = thread_text_handles().find(dir, *before);
    // Glass only: a stub file naming another backend or a remote host is never followed.
    CheckedTextIndex checked{
        kept ? std::move(*kept) : Xapian::Database(dir.string(), Xapian::DB_BACKEND_GLASS),
        std::move(*schema), 0, nullptr};
    Xapian::Database& db = checked.db;
    // Compared on both paths. An index built for other properties or under another contract would
    // hold different terms, and queries would miss without any error.
    if (db.get_metadata(std::string(kTextSchemaMetadataKey)) != checked.schema.json) {
      return search_fail(corrupt_text_index_error(dir, engine(" schema or analyzer contract mismatch")));
    }
    const uint64_t count = db.get_doccount();
    if (count > limits.text_documents) {
      return search_fail(E::resource_exhausted("text_documents", limits.text_documents));
    }
    if (count == 0) {
      // A version without documents has to take the marker form, so an index with none is treated
      // as damaged.
      return search_fail(corrupt_text_index_error(dir, engine(" index contains no documents")));
    }
    if (on_step) on_step();
    if (known_documents) {
      if (*known_documents != count) {
        return search_fail(
            corrupt_text_index_error(dir, engine(" document count is inconsistent")));
      }
      checked.documents = count;
      checked.table = std::move(known_table);
      // A handle that came from the kept set was already moved to the front by the lookup; only a
      // newly opened one has to be added.
      if (!kept) thread_text_handles().keep(dir, *before, db);
      return checked;
    }
    std::vector<Xapian::docid> ids;
    auto table = std::make_shared<TextDocumentTable>();
    try {
      ids.reserve(count);
      table->lengths.reserve(count);
      // The empty term's posting list runs over every document in ascending id order, which the
      // later order checks depend on.
      for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
        if (ids.size() == count) break;
        ids.push_back(*it);
        table->lengths.push_back(it.get_doclength());
      }
    } catch (const Xapian::Error& error) {
      return search_fail(text_index_validation_error(dir, error.get_description()));
    }
    if (ids.size() != count) {
      return search_fail(corrupt_text_index_error(dir, engine(" document count is inconsistent")));
    }
    // Without step points a large index has its stored documents read by several threads, each
    // over a run of ids with a handle of its own; the checks below still go in id order, so the
    // first fault in that order is the one reported.
    std::vector<NodeUuidBytes> stored;
    std::optional<std::pair<size_t, SearchStorageError>> read_fault;
    if (!on_step && ids.size() >= kParallelReadDocuments) {
      auto read = read_stored_node_uuids(
          dir, ids, std::min<size_t>(runtime::usable_cpu_count(), kMaxReadThreads));
      stored = std::move(read.uuids);
      read_fault = std::move(read.fault);
    }
    // Documents were added in UUID order; searches rely on it to break ties by document id.
    std::optional<NodeUuidBytes> previous;
    table->uuids.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const Xapian::docid id = ids[i];
      if (on_step) on_step();
      SearchResult<NodeUuidBytes> uuid;
      // The fault is raised only when the loop reaches its position, so a duplicate or misplaced
      // UUID at a lower id is reported first, as in the single-threaded case.
      if (read_fault && read_fault->first == i) return search_fail(read_fault->second);
      if (i < stored.size()) {
        uuid = stored[i];
      } else {
        Xapian::Document document;
        try {
          document = db.get_document(id);
        } catch (const Xapian::Error& error) {
          return search_fail(text_index_document_error(dir, error.get_description()));
        }
        uuid = read_stored_node_uuid(dir, document);
        if (!uuid) return std::unexpected(uuid.error());
      }
      // Comparing neighbours is enough to find all repeats. With A, B, A the second A is not next
      // to the first, but it is smaller than B and fails the order test.
      if (previous && *previous == *uuid) {
        return search_fail(corrupt_text_index_error(dir, engine(" index contains duplicate UUIDs")));
      }
      if (previous && *uuid < *previous) {
        return search_fail(
            corrupt_text_index_error(dir, engine(" index documents are not in UUID order")));
      }
      previous = *uuid;
      table->uuids.push_back(*uuid);
    }
    checked.documents = count;
    // Ids that run 1, 2, 3 without gaps are left out of the table, so an empty list there means
    // position plus one. For 1, 2, 4 the third id differs from 3 and the whole list is stored.
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] != i + 1) {
        table->ids.assign(ids.begin(), ids.end());
        break;
      }
    }
    checked.table = table;
    // Kept only when nothing changed while it was checked.
    if (cache != nullptr && before && text_version_identities(dir) == before) {
      // An estimate of the memory the entry holds, passed along so that the cache can account for
      // it.
      uint64_t bytes = cache_key.path.size() + table->bytes();
      for (const auto& file : *before) bytes += file.path.size() + sizeof(FileIdentity);
      auto verified =
          std::make_shared<VerifiedTextVersion>(VerifiedTextVersion{*before, count, table});
      cache->keep_derived(cache_key, std::move(verified), bytes);
      thread_text_handles().keep(dir, *before, db);
    }
    return checked;
  } catch (const Xapian::Error& error) {
    // Engine errors that no inner handler took, such as a failed open or an unreadable schema, are
    // reported as a corrupt index and don't leave as exceptions.
    return search_fail(corrupt_text_index_error(dir, "open " + engine(" index: ") +
                                                         error.get_description()));
  }
}

namespace {

// Runs the full open for its verdict and drops the handle; with a cache, the verification stays
// behind for the next open.
SearchResult<void> verify_index_form(const fs::path& dir, std::span<const std::string> properties,
                                     const TextLimits& limits, const TextStep& on_step,
                                     DecodedFileCache* cache) {
  auto checked = open_checked_text_index(dir, properties, limits, on_step, cache);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace

SearchStorageError corrupt_text_index_error(const fs::path& dir, std::string_view reason) {
  return E::corrupt_derived_index(dir, std::string(reason));
}

// Measures an index under verification: a failing call counts as corruption of `root`. The sizes
// are added to `total`, so the caller sets its starting value and may sum several directories
// against one limit.
SearchResult<void> measure_text_index_dir(const fs::path& root, const fs::path& dir,
                                          uint64_t& total, uint64_t limit,
                                          const TextStep& on_step) {
  return walk(root, dir, total, limit, on_step, true);
}

// The same walk for a tree that is merely being measured, where a failing call is an I/O error
// about the path concerned.
SearchResult<void> measure_text_index_tree(const fs::path& root, const fs::path& dir,
                                           uint64_t& total, uint64_t limit,
                                           const TextStep& on_step) {
  return walk(root, dir, total, limit, on_step, false);
}

SearchResult<uint64_t> measure_text_index(const fs::path& dir, uint64_t limit,
                                          const TextStep& on_step) {
  uint64_t total = 0;
  if (auto r = measure_text_index_tree(dir, dir, total, limit, on_step); !r) {
    return std::unexpected(r.error());
  }
  return total;
}

// The identities are read now and not at the time of the check, so the directory must not have
// been touched since `checked` was opened. None means that they could not be read.
std::optional<VerifiedTextFiles> verified_text_files(const fs::path& dir,
                                                     const CheckedTextIndex& checked) {
  auto files = text_version_identities(dir);
  if (!files) return std::nullopt;
  return VerifiedTextFiles{std::move(*files), checked.documents, checked.table};
}

// Lets a version that was checked in its build directory count as verified after the rename. Any
// difference ends the call without an entry, which costs no more than a full check at the next
// open.
void carry_text_verification(const VerifiedTextFiles& verified, const fs::path& build_dir,
                             const fs::path& version_dir, std::span<const std::string> properties,
                             const TextLimits& limits, DecodedFileCache* cache) {
  if (cache == nullptr || verified.files.empty()) return;
  auto now = text_version_identities(version_dir);
  if (!now || now->empty()) return;
  const std::string from = build_dir.string() + "/";
  const std::string to = version_dir.string() + "/";
  const std::string manifest = to + "manifest.json";
  // Both lists are sorted by name within each directory; the directories' own entries change
  // with the rename and the manifest, so only what they hold is compared.
  size_t i = 1;
  for (size_t j = 1; j < now->size(); ++j) {
    const FileIdentity& file = (*now)[j];
    // Skipped without advancing `i`, because the manifest is written after the check and has no
    // counterpart in the earlier list.
    if (file.path == manifest) continue;
    // The new directory holds a file that was not there at the check.
    if (i == verified.files.size()) return;
    const FileIdentity& was = verified.files[i++];
    // Paths are compared below their own roots, so /t/build/a and /t/versions/v/a both count as
    // "a". Device, inode, size and modification time must agree as well, which a rename on one
    // file system leaves unchanged.
    if (!was.path.starts_with(from) || !file.path.starts_with(to) ||
        std::string_view(was.path).substr(from.size()) !=
            std::string_view(file.path).substr(to.size()) ||
        was.device != file.device || was.inode != file.inode || was.size != file.size ||
        was.modified_ns != file.modified_ns) {
      return;
    }
  }
  // A file that was checked is gone from the new directory.
  if (i != verified.files.size()) return;
  // Keyed by the new path with the same properties and limits, since a later open looks it up
  // under exactly these.
  const FileIdentity key = verified_text_version_key(version_dir, properties, limits);
  uint64_t bytes = key.path.size() + verified.table->bytes();
  // Summed before the list is moved into the entry below.
  for (const auto& file : *now) bytes += file.path.size() + sizeof(FileIdentity);
  cache->keep_derived(key,
                      std::make_shared<VerifiedTextVersion>(
                          VerifiedTextVersion{std::move(*now), verified.documents, verified.table}),
                      bytes);
}

// An empty optional stands for a valid empty artifact, so the caller can answer a search without a
// database; errors are returned separately.
SearchResult<std::optional<CheckedTextIndex>> open_verified_text_artifact(
    const fs::path& dir, std::span<const std::string> properties, const TextLimits& limits,
    DecodedFileCache* cache, const std::vector<FileIdentity>* walked) {
  const std::string marker_path = (dir / kEmptyTextMarkerName).string();
  // A walk that lists no marker spares the attempt to open one. The paths are compared as text, so
  // the walk must have spelled the directory as `dir` does.
  const bool walked_without_marker =
      walked != nullptr && std::none_of(walked->begin(), walked->end(), [&](const FileIdentity& f) {
        return f.path == marker_path;
      });
  if (!walked_without_marker) {
    auto marker = read_marker(dir);
    if (!marker) return std::unexpected(marker.error());
    // The outer value says that the read succeeded, the inner one that a marker exists; a present
    // marker is judged by its contents next.
    if (*marker) {
      if (auto ok = verify_empty_form(dir, **marker, {}); !ok) return std::unexpected(ok.error());
      return std::optional<CheckedTextIndex>();
    }
  }
  auto checked = open_checked_text_index(dir, properties, limits, {}, cache, walked);
  if (!checked) return std::unexpected(checked.error());
  return std::optional<CheckedTextIndex>(std::move(*checked));
}

SearchResult<TextArtifactForm> verify_text_index_dir(const fs::path& dir,
                                                     std::span<const std::string> properties,
                                                     const TextLimits& limits,
                                                     const TextStep& on_step,
                                                     DecodedFileCache* cache) {
  if (on_step) on_step();
  auto marker = read_marker(dir);
  if (!marker) return std::unexpected(marker.error());
  // The marker alone picks the form. Once it exists the directory must pass as empty, and index
  // files beside it are an error instead of a reason to try the other form.
  if (*marker) {
    if (auto ok = verify_empty_form(dir, **marker, on_step); !ok) return std::unexpected(ok.error());
    return TextArtifactForm::kEmpty;
  }
  if (auto ok = verify_index_form(dir, properties, limits, on_step, cache); !ok) {
    return std::unexpected(ok.error());
  }
  return TextArtifactForm::kIndex;
}

}  // namespace kw::storage
