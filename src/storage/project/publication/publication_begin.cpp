// Begin step of a publication: lock, request checks and fingerprints, the decision on an earlier
// journal of the same transaction, then staging under PREPARING and STAGED.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/overlapped.h"

#include "storage/project/recovery/current_reopen.h"
#include "storage/project/recovery/generation_reclaim.h"
#include "storage/project/io_fault_state.h"
#include "storage/project/journal.h"
#include "storage/project/machine_files.h"
#include "storage/project/manifest_rules.h"
#include "storage/project/project_checks.h"
#include "storage/project/publication.h"
#include "storage/project/recovery/recovery.h"
#include "storage/project/storage_errors.h"
#include "storage/project/streamed_participant.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

KwError request_invalid(std::string message) {
  return KwError::project(ProjectErrorCode::kPublicationFailed, std::move(message));
}

KwError tagged(ProjectErrorCode code, const PublicationRequest& request, std::string_view tail,
               std::string_view lead = {}) {
  return KwError::project(code, std::string(lead) + "transaction_uuid=" +
                                    uuid_text(request.transaction_uuid) +
                                    " generation_uuid=" + uuid_text(request.generation_uuid) +
                                    std::string(tail));
}

// A busy refusal says what happened before the fields a program reads.
constexpr std::string_view kWriterBusyLead =
    "another process or engine is writing to this project; try again: ";
constexpr std::string_view kTransactionBusyLead =
    "another process or engine is publishing this transaction; try again: ";

struct CheckedRequest {
  std::vector<CapabilityDescriptor> capabilities;
  std::vector<ParticipantDescriptor> participants;
};

const CapabilityDescriptor* find_capability_in(const std::vector<CapabilityDescriptor>& sorted,
                                               std::string_view id) {
  const auto it = std::lower_bound(
      sorted.begin(), sorted.end(), id,
      [](const CapabilityDescriptor& c, std::string_view key) { return c.capability_id < key; });
  return it != sorted.end() && it->capability_id == id ? &*it : nullptr;
}

Result<CheckedRequest> check_request(const PublicationRequest& request) {
  constexpr std::string_view kIdMessage =
      "machine ID must be 1-64 lowercase ASCII letters, digits, hyphens, or underscores";
  if (request.capabilities.empty()) {
    return fail(request_invalid("a generation must declare at least one capability"));
  }
  for (const auto& c : request.capabilities) {
    if (!is_machine_identifier(c.capability_id)) return fail(request_invalid(std::string(kIdMessage)));
    if (c.capability_version == 0) {
      return fail(request_invalid("capability contract versions must be positive"));
    }
  }
  for (const auto& p : request.participants) {
    if (!is_machine_identifier(p.capability_id) || !is_machine_identifier(p.record_family_id)) {
      return fail(request_invalid(std::string(kIdMessage)));
    }
    if (p.capability_version == 0 || p.record_version == 0) {
      return fail(request_invalid("participant contract versions must be positive"));
    }
  }
  CheckedRequest out;
  out.capabilities = request.capabilities;
  std::stable_sort(out.capabilities.begin(), out.capabilities.end(),
                   [](const auto& a, const auto& b) { return a.capability_id < b.capability_id; });
  for (size_t i = 1; i < out.capabilities.size(); ++i) {
    if (out.capabilities[i - 1].capability_id == out.capabilities[i].capability_id) {
      return fail(request_invalid("duplicate capability identity"));
    }
  }
  const CapabilityDescriptor* graph = find_capability_in(out.capabilities, "graph");
  if (graph == nullptr || graph->capability_version != 1) {
    return fail(request_invalid("every generation must declare graph capability version 1"));
  }
  for (const auto& p : request.participants) out.participants.push_back(describe_participant(p));
  std::stable_sort(out.participants.begin(), out.participants.end(), participant_less);
  for (size_t i = 1; i < out.participants.size(); ++i) {
    const auto& a = out.participants[i - 1];
    const auto& b = out.participants[i];
    if (a.capability_id == b.capability_id && a.record_family_id == b.record_family_id) {
      return fail(request_invalid("duplicate participant identity"));
    }
  }
  for (const auto& p : out.participants) {
    const CapabilityDescriptor* declared = find_capability_in(out.capabilities, p.capability_id);
    if (declared == nullptr) return fail(request_invalid("participant capability is not declared"));
    if (declared->capability_version != p.capability_version) {
      return fail(request_invalid("participant capability version conflicts with declaration"));
    }
  }
  return out;
}

// An attempt's directory, its participants directory and the directories below it that the
// participants go into, made in staging/ under the name a reclaimed tree of the generation would
// take, before the journal allows them in their place. Making a directory can take longer than
// writing and flushing the journal's records (a file system that looks past recently freed inodes
// for a new one), so they are made beside that work and moved into place after it. A crash
// leaves the tree to be removed like any reclaimed one. Nothing when the name is taken (a tree of
// an earlier try being removed) or a step fails: the directories are then made in place.
class PremadeAttempt final {
 public:
  // `below`: directories one level under participants/.
  PremadeAttempt(const fs::path& root, const Uuid& generation_uuid, std::vector<fs::path> below)
      : staged_(root / kStreamStagingDirectory /
                (std::string(kReclaimedPrefix) + uuid_text(generation_uuid))),
        below_(std::move(below)),
        making_([this, root] {
          try {
            made_ = make(root);
          } catch (...) {
            // Short of memory: the directories are made in place instead.
          }
        }) {}
  PremadeAttempt(const PremadeAttempt&) = delete;
  PremadeAttempt& operator=(const PremadeAttempt&) = delete;
  ~PremadeAttempt() {
    making_.join();
    if (made_) remove_staged(below_.size());
  }

  // Moves the directories to `attempt_dir`; false when they were not made or cannot be moved,
  // and then nothing of them is left.
  bool move_to(const fs::path& attempt_dir) {
    making_.join();
    if (!made_) return false;
    made_ = false;
    if (rename_path_no_replace(staged_, attempt_dir)) return true;
    remove_staged(below_.size());
    return false;
  }

 private:
  bool make(const fs::path& root) {
    if (!ensure_machine_directory(root, fs::path(kStreamStagingDirectory))) return false;
    if (!make_directory(staged_)) return false;
    if (!make_directory(staged_ / "participants")) {
      (void)remove_empty_directory(staged_);
      return false;
    }
    for (size_t i = 0; i < below_.size(); ++i) {
      if (!make_directory(staged_ / "participants" / below_[i])) {
        remove_staged(i);
        return false;
      }
    }
    return true;
  }
  // Removes the tree with the first `made` directories below participants/.
  void remove_staged(size_t made) {
    for (size_t i = 0; i < made; ++i) {
      (void)remove_empty_directory(staged_ / "participants" / below_[i]);
    }
    (void)remove_empty_directory(staged_ / "participants");
    (void)remove_empty_directory(staged_);
  }

  fs::path staged_;
  std::vector<fs::path> below_;
  bool made_ = false;
  runtime::Overlapped making_;
};

// The directories under participants/ that `participants` go into, when each is one level deep;
// none otherwise, and then all of them are made in place.
std::vector<fs::path> participant_subdirectories(
    const std::vector<ParticipantDescriptor>& participants) {
  std::vector<fs::path> out;
  for (const auto& d : participants) {
    const fs::path parent = fs::path(d.relative_path).parent_path();
    if (parent.empty()) continue;
    const std::string name = parent.string();
    if (name == "." || name == ".." || name.find('/') != std::string::npos) return {};
    if (std::find(out.begin(), out.end(), parent) == out.end()) out.push_back(parent);
  }
  return out;
}

Result<PublicationReceipt> replay(const fs::path& root, const PublicationRequest& request,
                                  const JournalRecord& journal) {
  if (!journal.generation_manifest_sha256 || !is_digest_hex(*journal.generation_manifest_sha256)) {
    return fail(published_digest_missing_error());
  }
  auto manifest = read_bounded_file(
      root / "generations" / uuid_text(request.generation_uuid) / "manifest.json",
      kManifestReadLimit);
  if (!manifest) return fail(storage_error_from_io(manifest.error()));
  const Sha256Digest digest = sha256(*manifest);
  if (sha256_hex(digest) != *journal.generation_manifest_sha256) {
    return fail(published_manifest_mismatch_error());
  }
  return PublicationReceipt{true, request.transaction_uuid, request.generation_uuid, digest};
}

// Opens the project (unless the caller holds a handle of it), takes the writer lock without
// waiting on another writer, and opens the current generation again under it.
Result<std::pair<HeldLock, GenerationHandle>> take_writer_lock(
    const fs::path& path, const PublicationRequest& request,
    std::optional<GenerationHandle> built_on = std::nullopt) {
  fs::path root;
  if (built_on) {
    root = built_on->root;
  } else {
    KW_ASSIGN_OR_RETURN(const GenerationHandle probe, open_project_current(path));
    root = probe.root;
  }
  KW_TRY(ensure_machine_directory(root, "locks"));
  const fs::path lock_path = root / "locks" / "writer.lock";
  KW_ASSIGN_OR_RETURN(FileDescriptor file, open_writer_lock_file(lock_path));
  auto outcome = try_lock_writer(file.get(), lock_path);
  if (!outcome) return fail(storage_error_from_io(outcome.error()));
  if (*outcome == LockOutcome::kBusy) {
    return fail(tagged(ProjectErrorCode::kWriterBusy, request,
                       " phase=WRITER_LOCK committed=false cause=busy", kWriterBusyLead));
  }
  HeldLock lock(PublicationLockKind::kWriter, std::move(file));
  KW_ASSIGN_OR_RETURN(GenerationHandle current, built_on ? reopen_project_current(*built_on)
                                                         : open_project_current(root));
  return std::pair<HeldLock, GenerationHandle>(std::move(lock), std::move(current));
}

}  // namespace

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    release();
    kind_ = other.kind_;
    file_ = std::move(other.file_);
  }
  return *this;
}

void HeldLock::release() {
  if (!file_.valid()) return;
  unlock_ignoring_errors(file_.get());
  file_.reset();
}

Status check_publication_request(const PublicationRequest& request) {
  KW_TRY(check_request(request));
  return ok();
}

fs::path PendingPublication::journal_path() const {
  return kw::storage::journal_path(root, transaction_uuid);
}

Result<std::string> encode_publication_request(const PublicationRequest& request,
                                               const std::vector<CapabilityDescriptor>& capabilities,
                                               const std::vector<ParticipantDescriptor>& participants) {
  // The manifest encoder writes capabilities and participants in exactly the request's form.
  GenerationManifest shape;
  shape.capabilities = capabilities;
  shape.participants = participants;
  const std::string arrays = encode_generation_manifest(shape);
  const size_t start = arrays.find("\"capabilities\":");
  std::string out = "{\"format\":\"knotwright-publication-request\",\"format_version\":1,";
  out += "\"transaction_uuid\":\"" + uuid_text(request.transaction_uuid) + "\",";
  out += "\"generation_uuid\":\"" + uuid_text(request.generation_uuid) + "\",";
  out += arrays.substr(start);
  out.push_back('\n');
  return out;
}

Result<BeginOutcome> acquire_writer_lock(const fs::path& path, const PublicationRequest& request,
                                         std::optional<Sha256Digest> operation_fingerprint) {
  KW_ASSIGN_OR_RETURN(auto locked, take_writer_lock(path, request));
  auto& [lock, current] = locked;
  const fs::path root = current.root;
  KW_TRY(settle_orphaned_transactions(root, current));
  return begin_publication(root, PublicationMode::kDirect, std::move(lock), std::move(current),
                           request, std::nullopt, operation_fingerprint);
}

Result<BeginOutcome> acquire_writer_lock(GenerationHandle built_on,
                                         const PublicationRequest& request,
                                         std::optional<Sha256Digest> operation_fingerprint) {
  const fs::path path = built_on.root;
  KW_ASSIGN_OR_RETURN(auto locked, take_writer_lock(path, request, std::move(built_on)));
  auto& [lock, current] = locked;
  const fs::path root = current.root;
  KW_TRY(settle_orphaned_transactions(root, current));
  return begin_publication(root, PublicationMode::kDirect, std::move(lock), std::move(current),
                           request, std::nullopt, operation_fingerprint);
}

Result<BeginOutcome> acquire_transaction_lock(const fs::path& path,
                                              const PublicationRequest& request,
                                              const Sha256Digest& operation_fingerprint) {
  fs::path root;
  {
    KW_ASSIGN_OR_RETURN(const GenerationHandle probe, open_project_current(path));
    root = probe.root;
  }
  KW_ASSIGN_OR_RETURN(FileDescriptor file, open_transaction_lock_file(root, request.transaction_uuid));
  // Settles look at a transaction's lock in its shared form: only another writer of this
  // transaction makes it busy.
  auto outcome = try_lock_writer(file.get(), root);
  if (!outcome) return fail(storage_error_from_io(outcome.error()));
  if (*outcome == LockOutcome::kBusy) {
    return fail(tagged(ProjectErrorCode::kWriterBusy, request,
                       " phase=TRANSACTION_LOCK committed=false cause=busy",
                       kTransactionBusyLead));
  }
  HeldLock lock(PublicationLockKind::kTransaction, std::move(file));
  {
    // Settling an interrupted attempt of this transaction needs the writer lock too; it is
    // tried once, after the transaction lock, and skipped when another publisher has it.
    // Orphans of other transactions are settled in the same pass.
    KW_ASSIGN_OR_RETURN(auto existing, read_journal_if_present(journal_path(root, request.transaction_uuid)));
    if (existing && existing->phase != JournalPhase::kPublished) {
      KW_ASSIGN_OR_RETURN(const fs::path locks, ensure_machine_directory(root, "locks"));
      KW_ASSIGN_OR_RETURN(FileDescriptor writer_file, open_writer_lock_file(locks / "writer.lock"));
      auto writer = try_lock_exclusive(writer_file.get(), locks / "writer.lock");
      if (!writer) return fail(storage_error_from_io(writer.error()));
      if (*writer == LockOutcome::kAcquired) {
        const HeldLock writer_lock(PublicationLockKind::kWriter, std::move(writer_file));
        KW_ASSIGN_OR_RETURN(const GenerationHandle under_lock, open_project_current(root));
        KW_TRY(settle_orphaned_transactions(root, under_lock, request.transaction_uuid));
      }
    }
  }
  KW_ASSIGN_OR_RETURN(GenerationHandle current, open_project_current(root));
  return begin_publication(root, PublicationMode::kAttempt, std::move(lock), std::move(current),
                           request, std::nullopt, operation_fingerprint);
}

Result<BeginOutcome> begin_revert_publication(const fs::path& root,
                                              FileDescriptor locked_writer_file,
                                              GenerationHandle current,
                                              const PublicationRequest& request,
                                              RevertJournalExtension revert) {
  HeldLock lock(PublicationLockKind::kWriter, std::move(locked_writer_file));
  KW_TRY(settle_orphaned_transactions(root, current));
  return begin_publication(root, PublicationMode::kDirect, std::move(lock), std::move(current),
                           request, std::move(revert), std::nullopt);
}

Result<BeginOutcome> begin_publication(const fs::path& root, PublicationMode mode, HeldLock lock,
                                       GenerationHandle current, const PublicationRequest& request,
                                       std::optional<RevertJournalExtension> revert,
                                       std::optional<Sha256Digest> operation_fingerprint) {
  KW_ASSIGN_OR_RETURN(CheckedRequest checked, check_request(request));
  auto request_bytes = encode_publication_request(request, checked.capabilities, checked.participants);
  if (!request_bytes) {
    return fail(KwError::storage("failed to encode project record: " + request_bytes.error().message()));
  }
  const std::string request_fingerprint = sha256_hex(sha256(*request_bytes));
  const std::string operation =
      operation_fingerprint ? sha256_hex(*operation_fingerprint) : request_fingerprint;

  KW_TRY(ensure_machine_directory(root, "transactions"));
  const fs::path journal_file = journal_path(root, request.transaction_uuid);
  KW_ASSIGN_OR_RETURN(const auto existing, read_journal_if_present(journal_file));
  if (existing) {
    const JournalRecord& journal = *existing;
    const std::string stored_operation = journal.operation_fingerprint.value_or(journal.request_fingerprint);
    const bool same_identity = stored_operation == operation &&
                               journal.generation_uuid == uuid_text(request.generation_uuid) &&
                               journal.revert == revert;
    if (!same_identity) return fail(identity_conflict_error(request.transaction_uuid, request.generation_uuid));
    switch (journal.phase) {
      case JournalPhase::kAborted: {
        const std::string generation = uuid_text(request.generation_uuid);
        if (path_exists(root / "generations" / generation) || path_exists(root / "trash" / generation)) {
          return fail(phase_failure_error(request.transaction_uuid, request.generation_uuid, "ABORTED",
                                          false, "aborted transaction cleanup is incomplete; run recovery again"));
        }
        KW_TRY(remove_aborted_attempt(root, request.transaction_uuid));
        break;
      }
      case JournalPhase::kPublished: {
        KW_ASSIGN_OR_RETURN(PublicationReceipt receipt, replay(root, request, journal));
        return BeginOutcome(receipt);
      }
      default:
        // Under this transaction's own lock an optimistic attempt left short of DURABLE is an
        // earlier try of this very operation whose writer lost a race or died: never promoted,
        // it is rolled back here, and the retry on a newer base begins afresh.
        if (mode == PublicationMode::kAttempt && journal.phase != JournalPhase::kDurable &&
            !path_exists(root / "generations" / journal.generation_uuid)) {
          KW_TRY(remove_aborted_attempt(root, request.transaction_uuid));
          break;
        }
        if (journal.request_fingerprint != request_fingerprint) {
          return fail(identity_conflict_error(request.transaction_uuid, request.generation_uuid));
        }
        return fail(phase_failure_error(request.transaction_uuid, request.generation_uuid, "PREPARING",
                                        false, "an interrupted transaction requires recovery"));
    }
  }

  const fs::path relative_attempt =
      mode == PublicationMode::kDirect
          ? fs::path("generations") / uuid_text(request.generation_uuid)
          : fs::path("attempts") / uuid_text(request.transaction_uuid) / request_fingerprint;
  // An optimistic attempt lives elsewhere until promotion, so a generation of that UUID that
  // exists already (another transaction's, perhaps CURRENT) is refused here as well.
  const fs::path generation_dir = root / "generations" / uuid_text(request.generation_uuid);
  if (path_exists(root / relative_attempt) ||
      (mode != PublicationMode::kDirect && path_exists(generation_dir))) {
    return fail(identity_conflict_error(request.transaction_uuid, request.generation_uuid));
  }
  PendingPublication pending;
  pending.root = root;
  pending.attempt_dir = root / relative_attempt;
  pending.request_fingerprint = request_fingerprint;
  pending.operation_fingerprint = operation;
  pending.capabilities = std::move(checked.capabilities);
  pending.participants = std::move(checked.participants);
  pending.revert = std::move(revert);
  pending.transaction_uuid = request.transaction_uuid;
  pending.generation_uuid = request.generation_uuid;
  pending.mode = mode;
  pending.replayable = request.replayable;
  pending.current = std::move(current);
  pending.lock = std::move(lock);

  // A thread with a fault hook makes them in place, so the hook sees each step on it.
  std::optional<PremadeAttempt> premade;
  if (mode == PublicationMode::kDirect && !io_fault_hook_installed()) {
    premade.emplace(root, request.generation_uuid,
                    participant_subdirectories(pending.participants));
  }
  // The journal comes before the attempt directory, so a crash between the two leaves a
  // journal that recovery settles rather than a directory that blocks every retry. The STAGED,
  // VALIDATED and DURABLE records say nothing the begin does not know yet: they are written now
  // and flushed together with PREPARING's, each put in place at its step with nothing to wait
  // for.
  const auto prepare = [&](JournalPhase phase, std::optional<std::string> manifest_sha256) {
    return prepare_transaction_journal(
        journal_file, advance_journal_phase(pending, phase, std::move(manifest_sha256)));
  };
  KW_ASSIGN_OR_RETURN(PreparedJournal preparing, prepare(JournalPhase::kPreparing, std::nullopt));
  KW_ASSIGN_OR_RETURN(PreparedJournal staged_record, prepare(JournalPhase::kStaged, std::nullopt));
  KW_ASSIGN_OR_RETURN(PreparedJournal validated_record,
                      prepare(JournalPhase::kValidated, std::nullopt));
  // DURABLE names the manifest's digest, which the begun transaction fixes already.
  std::string manifest_bytes = manifest_file_bytes(pending_generation_manifest(pending));
  const std::string manifest_digest = sha256_hex(sha256(manifest_bytes));
  KW_ASSIGN_OR_RETURN(PreparedJournal durable_record,
                      prepare(JournalPhase::kDurable, manifest_digest));
  {
    FlushGroup flushes;
    KW_TRY(preparing.replacement.flush_in(flushes));
    KW_TRY(staged_record.replacement.flush_in(flushes));
    KW_TRY(validated_record.replacement.flush_in(flushes));
    KW_TRY(durable_record.replacement.flush_in(flushes));
    if (auto flushed = flushes.run(); !flushed) return fail(storage_error_from_io(flushed.error()));
  }
  // PREPARING's entry is flushed while the participants are staged: nothing staged is flushed
  // before the STAGED record, which waits for it, so the journal is on disk before any of the
  // attempt's entries can be.
  FlushGroup journal_entry;
  KW_TRY(commit_transaction_journal(preparing, &pending.retired, journal_entry));
  journal_entry.start();
  // Recovery rolls back every generation that CURRENT never named, so the staged directories
  // and files need to be durable only before CURRENT names it: the durable step flushes each of
  // them once instead of once here and once there.
  pending.attempt_moved_from_staging = premade && premade->move_to(pending.attempt_dir);
  if (!pending.attempt_moved_from_staging) {
    KW_TRY(ensure_machine_directory(root, relative_attempt / "participants", EntryFlush::kDeferred));
  }
  std::vector<ParticipantSource> sources;
  for (const auto& p : request.participants) {
    sources.push_back(ParticipantSource{p.capability_id, p.record_family_id, p.bytes,
                                        p.committed_file ? &*p.committed_file : nullptr,
                                        p.streamed_file.get()});
  }
  // The participants directory was made just now, under the lock: the capability directories
  // below it are created straight away.
  KW_ASSIGN_OR_RETURN(StagedParticipantFiles staged,
                      write_staged_participants(sources, pending.participants,
                                                pending.attempt_dir, MachineBase::kJustMade));
  pending.streamed = std::move(staged.streamed);
  pending.linked = std::move(staged.linked);
  if (auto flushed = journal_entry.run(); !flushed) {
    return fail(storage_error_from_io(flushed.error()));
  }
  KW_TRY(commit_transaction_journal(staged_record, &pending.retired));
  pending.validated_record = std::move(validated_record);
  pending.durable_record = std::move(durable_record);
  pending.durable_manifest_bytes = std::move(manifest_bytes);
  return BeginOutcome(std::move(pending));
}

Result<std::optional<PublicationReceipt>> find_published_transaction(
    const fs::path& root, const Uuid& transaction_uuid) {
  KW_ASSIGN_OR_RETURN(const auto journal, read_journal_if_present(journal_path(root, transaction_uuid)));
  if (!journal || journal->phase != JournalPhase::kPublished) {
    return std::optional<PublicationReceipt>();
  }
  const auto generation = Uuid::parse(journal->generation_uuid);
  if (!generation) return fail(corrupt("published journal has an invalid generation UUID"));
  if (!journal->generation_manifest_sha256 || !is_digest_hex(*journal->generation_manifest_sha256)) {
    return fail(corrupt("published journal has an invalid manifest digest"));
  }
  const fs::path generation_dir = root / "generations" / uuid_text(*generation);
  // A generation reclaimed since it was published: its journal alone still answers the replay.
  if (is_reclaimed_generation(root, *generation)) {
    const auto recorded = parse_digest_hex(*journal->generation_manifest_sha256);
    if (!recorded) return fail(corrupt("published journal has an invalid manifest digest"));
    return std::optional<PublicationReceipt>(
        PublicationReceipt{true, transaction_uuid, *generation, *recorded});
  }
  auto manifest = read_bounded_file(generation_dir / "manifest.json", kManifestReadLimit);
  if (!manifest) return fail(storage_error_from_io(manifest.error()));
  const Sha256Digest digest = sha256(*manifest);
  if (sha256_hex(digest) != *journal->generation_manifest_sha256) {
    return fail(published_manifest_mismatch_error());
  }
  return std::optional<PublicationReceipt>(
      PublicationReceipt{true, transaction_uuid, *generation, digest});
}

Result<std::optional<RevertJournalExtension>> read_journal_revert(const fs::path& root,
                                                                  const Uuid& transaction_uuid) {
  KW_ASSIGN_OR_RETURN(const auto journal, read_journal_if_present(journal_path(root, transaction_uuid)));
  if (!journal) return std::optional<RevertJournalExtension>();
  return journal->revert;
}

}  // namespace kw::storage
