// Validate and publish steps of a publication, and the helpers begin and publish share.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "storage/project/recovery/generation_reclaim.h"
#include "storage/project/journal.h"
#include "storage/project/machine_files.h"
#include "storage/project/project_checks.h"
#include "storage/project/publication.h"
#include "storage/project/storage_errors.h"
#include "storage/project/streamed_participant.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

std::string filter_cause(std::string_view cause) {
  std::string out;
  for (const char c : cause) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == ' ' || c == '-' || c == '_';
    if (!keep) continue;
    out.push_back(c);
    if (out.size() == 96) break;
  }
  return out;
}

Result<FileDescriptor> write_created_file(const fs::path& path, std::string_view bytes) {
  auto file = create_new_file(path);
  if (!file) return fail(storage_error_from_io(file.error()));
  if (auto w = write_all(file->get(), bytes, path); !w)
    return fail(storage_error_from_io(w.error()));
  return std::move(*file);
}

// What the commit still has to put in place once the generation is durable.
struct DurableGeneration {
  Sha256Digest digest{};
  std::shared_ptr<const GenerationManifest> manifest;
  std::string current_bytes;
  PreparedReplacement current;
  // None for a transaction nobody can replay: its journal goes once CURRENT is durable.
  std::optional<PreparedJournal> published;
  // Still open, so that a publisher keeping the generation leases it without opening it again.
  FileDescriptor lease;
};

// Steps 6 to 14: the generation complete and durable in its final place, journal DURABLE.
// The lease, the manifest, the PUBLISHED record and the new CURRENT (under their scratch names)
// are written before the first flush, so the flushes of everything the generation needs run
// together with nothing new written between them (the DURABLE record was written and flushed
// at the begin); the renames that publish the records keep their order, and CURRENT is renamed
// only once the generation and DURABLE are on disk.
Result<DurableGeneration> make_durable(PendingPublication& p) {
  const fs::path lease_path = p.attempt_dir / "lease.lock";
  KW_ASSIGN_OR_RETURN(FileDescriptor lease, write_created_file(lease_path, ""));
  GenerationManifest manifest = pending_generation_manifest(p);
  // The begin encoded these bytes for the DURABLE record it prepared: the manifest follows from
  // the begun transaction alone, so they are the ones to write.
  const std::string bytes = p.durable_record && !p.durable_manifest_bytes.empty()
                                ? std::move(p.durable_manifest_bytes)
                                : manifest_file_bytes(manifest);
  const fs::path manifest_path = p.attempt_dir / "manifest.json";
  KW_ASSIGN_OR_RETURN(const FileDescriptor manifest_file, write_created_file(manifest_path, bytes));
  const Sha256Digest digest = sha256(bytes);
  const std::string digest_text = sha256_hex(digest);
  // Written and flushed at the begin, for the same manifest; a pending publication built
  // otherwise gets its record here.
  std::optional<PreparedJournal> prepared_durable = std::move(p.durable_record);
  p.durable_record.reset();
  if (!prepared_durable) {
    KW_ASSIGN_OR_RETURN(
        prepared_durable,
        prepare_transaction_journal(p.journal_path(),
                                    advance_journal_phase(p, JournalPhase::kDurable, digest_text)));
    KW_TRY(prepared_durable->replacement.flush());
  }
  PreparedJournal& durable = *prepared_durable;
  std::optional<PreparedJournal> published;
  if (p.replayable) {
    KW_ASSIGN_OR_RETURN(
        published,
        prepare_transaction_journal(p.journal_path(),
                                    advance_journal_phase(p, JournalPhase::kPublished, digest_text)));
  }
  const auto current_failed = [&](const KwError& error) {
    return phase_failure_error(p.transaction_uuid, p.generation_uuid, "CURRENT", false,
                               error.message());
  };
  const CurrentRecord record{"knotwright-project", 1, uuid_text(p.generation_uuid), digest_text};
  std::string current_bytes = current_file_bytes(record);
  auto current = PreparedReplacement::write(p.root / "CURRENT", current_bytes);
  if (!current) return fail(current_failed(current.error()));

  // Everything the generation needs is flushed as one group: none of these flushes has to
  // precede another, only all of them the DURABLE record, and the file system commits several
  // of them at once.
  FlushGroup flushes;
  const auto add = [&](IoStatus added) -> Status {
    if (!added) return fail(storage_error_from_io(added.error()));
    return ok();
  };
  for (const auto& d : p.participants) {
    const fs::path path = p.attempt_dir / "participants" / d.relative_path;
    const auto streamed = std::find_if(p.streamed.begin(), p.streamed.end(), [&](const auto& s) {
      return s.relative_path == d.relative_path;
    });
    if (streamed != p.streamed.end()) {
      KW_TRY(flush_streamed_participant(path, d, streamed->identity, flushes));
    } else if (std::find(p.linked.begin(), p.linked.end(), d.relative_path) != p.linked.end()) {
      // A second name of a committed file: its bytes were flushed when that file was committed
      // and cannot have changed since (the check below reads them), and the new name is made
      // durable with its directory below. Flushing the file again would only wait for the disk.
      KW_TRY(verify_staged_participant(path, d));
    } else {
      KW_TRY(flush_staged_participant(path, d, flushes));
    }
  }
  KW_TRY(add(flushes.add_file(lease.get(), lease_path)));
  KW_TRY(add(flushes.add_file(manifest_file.get(), manifest_path)));
  KW_TRY(durable.replacement.flush_in(flushes));
  if (published) KW_TRY(published->replacement.flush_in(flushes));
  if (auto added = current->flush_in(flushes); !added) return fail(current_failed(added.error()));
  KW_TRY(reread_durable_file(manifest_path, bytes));
  KW_TRY(sync_participant_directories(p.attempt_dir / "participants", p.participants, flushes));
  KW_TRY(add(flushes.add_directory(p.attempt_dir)));
  if (p.attempt_moved_from_staging) {
    KW_TRY(add(flushes.add_directory(p.root / kStreamStagingDirectory)));
  }
  if (p.mode == PublicationMode::kAttempt) {
    KW_TRY(add(flushes.run()));
    KW_TRY(promote_attempt(p));
    KW_TRY(commit_transaction_journal(durable, &p.retired));
  } else {
    KW_TRY(add(flushes.add_directory(p.root / "generations")));
    // DURABLE goes in place before these flushes run, its own bytes flushed already, and its
    // directory is flushed with them. A crash before all of them are done leaves DURABLE with
    // the old CURRENT, which recovery rolls back as it would VALIDATED: the generation lies on
    // no chain from CURRENT. CURRENT is renamed only once the whole group is done.
    KW_TRY(durable.replacement.flush());
    KW_TRY(durable.replacement.commit_freeing_later(p.retired));
    KW_TRY(add(flushes.add_directory(p.journal_path().parent_path())));
    KW_TRY(add(flushes.run()));
  }
  return DurableGeneration{digest, std::make_shared<const GenerationManifest>(std::move(manifest)),
                           std::move(current_bytes), std::move(*current), std::move(published),
                           std::move(lease)};
}

}  // namespace

KwError phase_failure_error(const Uuid& transaction_uuid, const Uuid& generation_uuid,
                            std::string_view phase, bool committed, std::string_view cause) {
  return KwError::project(ProjectErrorCode::kPublicationFailed,
                          "transaction_uuid=" + uuid_text(transaction_uuid) +
                              " generation_uuid=" + uuid_text(generation_uuid) + " phase=" +
                              std::string(phase) + " committed=" + (committed ? "true" : "false") +
                              " cause=" + filter_cause(cause));
}

GenerationManifest pending_generation_manifest(const PendingPublication& p) {
  GenerationManifest manifest;
  manifest.format = "knotwright-generation";
  manifest.format_version = 1;
  manifest.generation_uuid = uuid_text(p.generation_uuid);
  manifest.parent_generation_uuid = uuid_text(p.parent_generation_uuid());
  manifest.transaction_uuid = uuid_text(p.transaction_uuid);
  manifest.capabilities = p.capabilities;
  manifest.participants = p.participants;
  return manifest;
}

JournalRecord advance_journal_phase(const PendingPublication& p, JournalPhase phase,
                                    std::optional<std::string> manifest_sha256) {
  return begin_journal_record(p.transaction_uuid, p.generation_uuid, p.parent_generation_uuid(),
                              phase, p.request_fingerprint, p.operation_fingerprint,
                              p.participants, std::move(manifest_sha256), p.revert);
}

namespace {

// The directories below `base` that hold the participants, deepest first, and `base` last.
std::vector<fs::path> participant_directories(const fs::path& base,
                                              const std::vector<ParticipantDescriptor>& descriptors) {
  std::vector<fs::path> dirs;
  for (const auto& d : descriptors) {
    const fs::path parent = (base / d.relative_path).parent_path();
    if (!parent.empty()) dirs.push_back(parent);
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  const auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
  std::stable_sort(dirs.begin(), dirs.end(),
                   [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
  dirs.push_back(base);
  return dirs;
}

}  // namespace

Status sync_participant_directories(const fs::path& base,
                                    const std::vector<ParticipantDescriptor>& descriptors,
                                    FlushGroup& group) {
  for (const auto& dir : participant_directories(base, descriptors)) {
    if (auto added = group.add_directory(dir); !added) {
      return fail(storage_error_from_io(added.error()));
    }
  }
  return ok();
}

Status promote_attempt(const PendingPublication& p) {
  const fs::path target = p.root / "generations" / uuid_text(p.generation_uuid);
  if (path_exists(target)) {
    return fail(KwError::project(ProjectErrorCode::kIdempotencyConflict,
                                 "transaction_uuid=" + uuid_text(p.transaction_uuid) +
                                     " generation_uuid=" + uuid_text(p.generation_uuid) +
                                     " phase=PROMOTE committed=false cause=generation_exists"));
  }
  if (auto moved = rename_path(p.attempt_dir, target); !moved)
    return fail(storage_error_from_io(moved.error()));
  const fs::path former_parent = p.attempt_dir.parent_path();
  KW_TRY(sync_machine_directory(former_parent));
  if (auto removed = remove_empty_directory(former_parent); !removed)
    return fail(storage_error_from_io(removed.error()));
  KW_TRY(sync_machine_directory(p.root / "attempts"));
  return sync_machine_directory(p.root / "generations");
}

Status abort_stale_attempt(const PendingPublication& p) {
  KW_TRY(write_transaction_journal(p.journal_path(),
                                   advance_journal_phase(p, JournalPhase::kAborted, std::nullopt)));
  if (stat_follow(p.attempt_dir)) {
    if (auto removed = remove_tree(p.attempt_dir); !removed)
      return fail(storage_error_from_io(removed.error()));
    KW_TRY(sync_machine_directory(p.attempt_dir.parent_path()));
  }
  return ok();
}

Status write_validated_record(PendingPublication& pending) {
  if (!pending.validated_record) {
    return write_transaction_journal(
        pending.journal_path(),
        advance_journal_phase(pending, JournalPhase::kValidated, std::nullopt), &pending.retired);
  }
  KW_TRY(commit_transaction_journal(*pending.validated_record, &pending.retired));
  pending.validated_record.reset();
  return ok();
}

Result<PendingPublication> validate_publication(PendingPublication pending,
                                                const PublisherCheck& check) {
  for (const auto& d : pending.participants) {
    KW_TRY(check_staged_participant(pending.attempt_dir / "participants" / d.relative_path, d));
  }
  if (check) KW_TRY(check(pending));
  KW_TRY(write_validated_record(pending));
  return pending;
}

namespace {

Result<PublicationReceipt> commit_publication(PendingPublication pending,
                                              GenerationHandle* hand_back) {
  const PendingPublication& p = pending;
  // Declared before the pending publication's own lock is released (it is destroyed first).
  HeldLock commit_lock;
  if (p.lock.kind() == PublicationLockKind::kTransaction) {
    KW_ASSIGN_OR_RETURN(const fs::path locks, ensure_machine_directory(p.root, "locks"));
    KW_ASSIGN_OR_RETURN(FileDescriptor file, open_writer_lock_file(locks / "writer.lock"));
    if (auto locked = lock_exclusive_wait(file.get(), locks / "writer.lock"); !locked) {
      return fail(storage_error_from_io(locked.error()));
    }
    commit_lock = HeldLock(PublicationLockKind::kWriter, std::move(file));
    KW_ASSIGN_OR_RETURN(const GenerationHandle now, open_project_current(p.root));
    if (now.generation_uuid != p.parent_generation_uuid()) {
      KW_TRY(abort_stale_attempt(p));
      return fail(KwError::project(
          ProjectErrorCode::kWriteConflict,
          "transaction_uuid=" + uuid_text(p.transaction_uuid) + " generation_uuid=" +
              uuid_text(p.generation_uuid) +
              " phase=COMMIT_LOCK committed=false cause=stale_parent expected_parent=" +
              uuid_text(p.parent_generation_uuid()) + " actual_parent=" +
              uuid_text(now.generation_uuid)));
    }
  }

  const auto wrap = [&](std::string_view phase, bool committed, const KwError& error) {
    return phase_failure_error(p.transaction_uuid, p.generation_uuid, phase, committed,
                               error.to_string());
  };
  auto durable = make_durable(pending);
  if (!durable) {
    if (durable.error().kind() == KwError::Kind::kProject) return fail(durable.error());
    return fail(wrap("DURABLE", false, durable.error()));
  }
  const Sha256Digest digest = durable->digest;
  if (auto replaced = durable->current.commit_freeing_later(pending.retired); !replaced) {
    return fail(phase_failure_error(p.transaction_uuid, p.generation_uuid, "CURRENT", false,
                                    replaced.error().message()));
  }
  if (auto synced = sync_machine_directory(p.root); !synced) return fail(wrap("CURRENT", true, synced.error()));
  if (durable->published) {
    if (auto written = commit_transaction_journal(*durable->published, &pending.retired);
        !written) {
      return fail(wrap("PUBLISHED", true, written.error()));
    }
  } else if (auto removed = remove_file_freeing_later(p.journal_path(), pending.retired);
             !removed) {
    // Nobody replays this transaction, so once CURRENT is durable its journal asks nothing of
    // recovery or reclaim. The removal is not flushed: a crash or a failure that loses it leaves
    // the DURABLE record, which recovery settles as published from CURRENT's history.
    return fail(wrap("PUBLISHED", true, removed.error()));
  }
  // CURRENT is read back once and must hold exactly the record written: under the writer lock
  // nothing else replaces it, and the manifest it names was read back before DURABLE.
  if (auto reread = read_bounded_file(p.root / "CURRENT", kCurrentReadLimit); !reread) {
    return fail(wrap("PUBLISHED", true, storage_error_from_io(reread.error())));
  } else if (*reread != durable->current_bytes) {
    return fail(phase_failure_error(p.transaction_uuid, p.generation_uuid, "PUBLISHED", true,
                                    "published CURRENT did not resolve to exact generation bytes"));
  }
  // CURRENT's generation and manifest, as just written: what reclaim reads of CURRENT, and what
  // a publisher keeping the generation gets back.
  GenerationHandle published;
  published.root = p.root;
  published.generation_dir = p.root / "generations" / uuid_text(p.generation_uuid);
  published.manifest = durable->manifest;
  published.generation_uuid = p.generation_uuid;
  published.manifest_sha256 = digest;
  if (const auto keep = reclaim_setting_of(p.root)) {
    // The parent is no longer read here; only the root's setting decides whether it stays.
    pending.current = GenerationHandle{};
    // The write is committed whatever happens here: what a failure leaves, a later reclaim or
    // the recovery of an open removes.
    PublishedJustNow just_now;
    if (durable->published) just_now.published_journal = p.journal_path().filename().string();
    (void)reclaim_generations(p.root, published, *keep, just_now);
  }
  if (hand_back) {
    // Nothing else can hold this lease.lock exclusively: reclaim leaves CURRENT alone.
    if (auto lease = lease_created_file(std::move(durable->lease))) published.lease = *lease;
    *hand_back = std::move(published);
  }
  return PublicationReceipt{false, p.transaction_uuid, p.generation_uuid, digest};
}

}  // namespace

Result<PublicationReceipt> publish_generation(PendingPublication pending) {
  return commit_publication(std::move(pending), nullptr);
}

Result<HeldPublication> publish_and_hold_generation(PendingPublication pending) {
  HeldPublication out;
  KW_ASSIGN_OR_RETURN(out.receipt, commit_publication(std::move(pending), &out.generation));
  return out;
}

}  // namespace kw::storage
