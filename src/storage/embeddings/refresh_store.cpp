/*
 * Both public calls go through one transaction that takes the lock, loads the document, applies a
 * change to a copy, writes it and then runs the optional commit. They differ only in how the
 * change is made: one passes it in ready, the other builds it from the loaded document to pick a
 * completion time. Any step that fails ends the transaction with its error, and a failed commit
 * also rolls the file back.
 */
#include "storage/embeddings/refresh_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <type_traits>
#include <utility>

#include "storage/project/file_io.h"
#include "storage/search/build_tree.h"
#include "storage/search/refresh_files.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;
namespace fs = std::filesystem;

int64_t wall_clock_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  // A clock set before 1970 gives a negative count, which is recorded as 0.
  return micros < 0 ? 0 : micros;
}

// The bool tells refresh_transaction whether the document changed: false skips both the write and
// the commit. The last branch takes outcome changes, so a new alternative in RefreshChange needs a
// branch of its own before it.
SearchResult<bool> apply_change(RefreshDocument& document, const RefreshChange& change,
                                const RefreshLimits& limits) {
  return std::visit(
      [&](const auto& c) -> SearchResult<bool> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, RefreshProjectPolicyChange>) {
          return set_refresh_project_policy(document, c.policy);
        } else if constexpr (std::is_same_v<C, RefreshSpacePolicyChange>) {
          return set_refresh_space_policy(document, c.compatibility_id, c.policy, limits);
        } else {
          return record_refresh_outcome(document, c.compatibility_id, c.outcome, limits);
        }
      },
      change);
}

// Locks the document, sweeps the debris of interrupted writes, reads the document, lets
// `make_change` turn it into a change, applies it and writes only a changed document. The lock
// is held until the rename has replaced the file.
template <typename MakeChange>
SearchResult<RefreshDocument> refresh_transaction(const fs::path& project,
                                                  const RefreshDocumentLimits& limits,
                                                  MakeChange&& make_change,
                                                  const RefreshCommit& commit) {
  const RefreshLimits& doc_limits = limits.document;
  // Checked before anything touches the disk, so a zero limit leaves no directory or lock file
  // behind.
  if (doc_limits.max_bytes == 0 || doc_limits.max_entries == 0 ||
      doc_limits.max_cleanup_entries == 0) {
    return search_fail(E::invalid_selector("embedding refresh config limits", "must be non-zero"));
  }
  const fs::path dir = project / "embeddings";
  if (auto d = ensure_embedding_refresh_dir(dir); !d) return std::unexpected(d.error());
  const fs::path lock_path = dir / ".refresh.lock";
  auto st = stat_no_follow(lock_path);
  if (st) {
    // Looked at without following links, so a link or directory under the lock's name is refused
    // before the lock is opened. A missing file passes, as it does on the first change.
    if (entry_kind(*st) != EntryKind::kFile) {
      return search_fail(E::corrupt_manifest(lock_path, "expected a regular file"));
    }
  } else if (st.error().code != ENOENT) {
    return search_fail(search_io_failure("inspect embedding refresh path", lock_path, st.error()));
  }
  auto lock = acquire_embedding_lock(lock_path, limits.wait, lock_timeout_text(limits.wait));
  if (!lock) return std::unexpected(lock.error());
  if (auto swept = cleanup_embedding_refresh_temps(dir, doc_limits.max_cleanup_entries); !swept) {
    return std::unexpected(swept.error());
  }
  const fs::path path = dir / "refresh.json";
  // Kept until the commit: whether the file was there decides if a rollback writes the old
  // document or removes the new file.
  auto existing = stat_no_follow(path);
  if (!existing && existing.error().code != ENOENT) {
    return search_fail(search_io_failure("inspect embedding refresh document", path,
                                         existing.error()));
  }
  auto document = load_refresh_document(path, doc_limits);
  if (!document) return std::unexpected(document.error());
  // Runs under the lock on the document just read, so what it derives from the last outcome still
  // holds when the result is written.
  auto change = make_change(std::as_const(*document));
  if (!change) return std::unexpected(change.error());
  // The change goes into a copy, since *document is still needed as the unchanged result and as
  // the content to restore.
  RefreshDocument next = *document;
  auto changed = apply_change(next, *change, doc_limits);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return std::move(*document);
  if (auto w = write_refresh_document(path, next, doc_limits); !w) {
    return std::unexpected(w.error());
  }
  if (commit) {
    if (auto c = commit(); !c) {
      // Put back as it was before the lock is released; the refusal is what the caller hears.
      if (existing) {
        (void)write_refresh_document(path, *document, doc_limits);
      } else {
        std::error_code ec;
        // The error code is dropped, so that a failed removal does not hide the commit's own
        // error.
        fs::remove(path, ec);
      }
      return std::unexpected(c.error());
    }
  }
  return next;
}

}  // namespace

SearchResult<RefreshDocument> apply_embedding_refresh_change(const fs::path& project,
                                                             const RefreshDocumentLimits& limits,
                                                             const RefreshChange& change,
                                                             const RefreshCommit& commit) {
  return refresh_transaction(
      project, limits,
      [&](const RefreshDocument&) -> SearchResult<RefreshChange> { return change; }, commit);
}

SearchResult<RefreshDocument> record_timestamped_refresh_outcome(
    const fs::path& project, const RefreshDocumentLimits& limits,
    const RefreshOutcomeReport& report, const UnixMicrosClock& clock,
    const RefreshCommit& commit) {
  return refresh_transaction(
      project, limits, [&](const RefreshDocument& document) -> SearchResult<RefreshChange> {
        // The lowest time this outcome may carry. With a last completion at 1000 the floor is
        // 1001: a clock reading 990 records 1001, one reading 2000 records 2000. For a first
        // outcome it is 0, which also lifts a negative reading from a supplied clock.
        int64_t floor = 0;
        if (auto it = document.spaces.find(report.compatibility_id);
            it != document.spaces.end() && it->second.last_outcome) {
          const int64_t last = it->second.last_outcome->completed_at_micros;
          // Nothing later than the largest value can be recorded, and last + 1 would overflow a
          // signed integer, so the outcome is refused.
          if (last == std::numeric_limits<int64_t>::max()) {
            return search_fail(E::resource_exhausted("embedding_refresh_outcome_timestamp",
                                                     std::numeric_limits<uint64_t>::max()));
          }
          floor = last + 1;
        }
        // Read here, under the lock, so time spent waiting for another writer is not missing from
        // the timestamp.
        const int64_t now = clock ? clock() : wall_clock_micros();
        RefreshOutcome outcome{report.status, report.failure_class, report.graph_generation,
                               report.source_fingerprint, std::max(now, floor)};
        return RefreshOutcomeChange{report.compatibility_id, std::move(outcome)};
      },
      commit);
}

}  // namespace kw::storage
