// A publication transaction: begin under a lock, validate, publish a new generation.
// Declared here and defined in publication/ (publication_begin, publication_commit): recovery/
// reads these types while publication_begin calls recovery, so a header inside publication/
// would make the two folders include each other.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contract/error.h"
#include "storage/project/file_io.h"
#include "storage/project/generation_handle.h"
#include "storage/project/journal.h"
#include "storage/project/machine_files.h"
#include "storage/project/publication_request.h"

namespace kw::storage {

enum class PublicationMode : uint8_t { kDirect, kAttempt };
enum class PublicationLockKind : uint8_t { kWriter, kTransaction };

struct PublicationReceipt {
  bool replayed = false;
  Uuid transaction_uuid{};
  Uuid generation_uuid{};
  Sha256Digest manifest_sha256{};
};

// Holds an exclusive whole-file lock until destroyed.
class HeldLock final {
 public:
  HeldLock() = default;
  HeldLock(PublicationLockKind kind, FileDescriptor file) : kind_(kind), file_(std::move(file)) {}
  HeldLock(HeldLock&&) noexcept = default;
  HeldLock& operator=(HeldLock&& other) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { release(); }

  PublicationLockKind kind() const { return kind_; }
  bool held() const { return file_.valid(); }
  void release();

 private:
  PublicationLockKind kind_ = PublicationLockKind::kWriter;
  FileDescriptor file_;
};

// A begun transaction, owned by the publisher until `publish_generation` consumes it.
// Dropping it releases its lock and the parent generation's lease.
struct PendingPublication {
  HeldLock lock;
  std::filesystem::path root;
  GenerationHandle current;
  std::filesystem::path attempt_dir;
  std::string request_fingerprint;
  std::string operation_fingerprint;
  std::vector<CapabilityDescriptor> capabilities;
  std::vector<ParticipantDescriptor> participants;
  // Participants that were streamed into place: their digest was taken as they were written.
  std::vector<PlacedStreamedFile> streamed;
  // Participants staged as a second name of a committed file, whose bytes are durable already.
  std::vector<std::string> linked;
  std::optional<RevertJournalExtension> revert;
  // The VALIDATED and DURABLE records, written and flushed with the PREPARING one and put in
  // place at their steps; dropped unused, their scratch files go.
  std::optional<PreparedJournal> validated_record;
  std::optional<PreparedJournal> durable_record;
  // The manifest file's bytes whose digest `durable_record` names, encoded once for both.
  std::string durable_manifest_bytes;
  // Former names of the records replaced so far, freed by the removal helper once this goes.
  RetiredFiles retired;
  Uuid transaction_uuid{};
  Uuid generation_uuid{};
  PublicationMode mode = PublicationMode::kDirect;
  bool replayable = true;
  // The attempt's directories were made in staging/ and moved out of it: the move leaves its
  // entry there only once staging/ is flushed, before anything names the generation.
  bool attempt_moved_from_staging = false;

  const Uuid& parent_generation_uuid() const { return current.generation_uuid; }
  std::filesystem::path journal_path() const;
  std::filesystem::path staging_dir() const { return attempt_dir; }
};

using BeginOutcome = std::variant<PendingPublication, PublicationReceipt>;

// --- begin ---------------------------------------------------------------------------------
Result<BeginOutcome> acquire_writer_lock(
    const std::filesystem::path& root, const PublicationRequest& request,
    std::optional<Sha256Digest> operation_fingerprint = std::nullopt);
// The same for a caller that holds a handle of the generation it built on (its root canonical):
// under the lock, that handle stands for the current generation while CURRENT still names it.
Result<BeginOutcome> acquire_writer_lock(GenerationHandle built_on,
                                         const PublicationRequest& request,
                                         std::optional<Sha256Digest> operation_fingerprint);
Result<BeginOutcome> acquire_transaction_lock(const std::filesystem::path& root,
                                              const PublicationRequest& request,
                                              const Sha256Digest& operation_fingerprint);
// For a caller that already holds locks/writer.lock (checkpoint revert).
Result<BeginOutcome> begin_revert_publication(const std::filesystem::path& root,
                                              FileDescriptor locked_writer_file,
                                              GenerationHandle current,
                                              const PublicationRequest& request,
                                              RevertJournalExtension revert);
Result<BeginOutcome> begin_publication(const std::filesystem::path& root, PublicationMode mode,
                                       HeldLock lock, GenerationHandle current,
                                       const PublicationRequest& request,
                                       std::optional<RevertJournalExtension> revert,
                                       std::optional<Sha256Digest> operation_fingerprint);

// The rules a request's capabilities and participant identities must meet, as staging applies
// them: a caller holding untrusted input refuses it before it creates anything.
Status check_publication_request(const PublicationRequest& request);

// The canonical request record whose SHA-256 is the request fingerprint.
Result<std::string> encode_publication_request(const PublicationRequest& request,
                                               const std::vector<CapabilityDescriptor>& capabilities,
                                               const std::vector<ParticipantDescriptor>& participants);

Result<std::optional<PublicationReceipt>> find_published_transaction(
    const std::filesystem::path& root, const Uuid& transaction_uuid);
Result<std::optional<RevertJournalExtension>> read_journal_revert(const std::filesystem::path& root,
                                                                  const Uuid& transaction_uuid);

// --- validate and publish --------------------------------------------------------------------
using PublisherCheck = std::function<Status(const PendingPublication&)>;
Result<PendingPublication> validate_publication(PendingPublication pending,
                                                const PublisherCheck& check);
Result<PublicationReceipt> publish_generation(PendingPublication pending);
// The same, handing back the published generation as an open would give it (the manifest as
// written, and its lease taken on the lease.lock the publication created) for a publisher that
// keeps it for its next publication. A lease that cannot be taken leaves the handle without one.
struct HeldPublication {
  PublicationReceipt receipt;
  GenerationHandle generation;
};
Result<HeldPublication> publish_and_hold_generation(PendingPublication pending);

// --- shared steps ----------------------------------------------------------------------------
// Puts the VALIDATED record in place: the one written at the begin, or a new one.
Status write_validated_record(PendingPublication& pending);
JournalRecord advance_journal_phase(const PendingPublication& pending, JournalPhase phase,
                                    std::optional<std::string> manifest_sha256);
// The manifest the generation of `pending` gets: it follows from the begun transaction alone.
GenerationManifest pending_generation_manifest(const PendingPublication& pending);
// Hands the flushes of the directories below `base` that hold the participants (deepest
// first) and of `base` itself to `group`.
Status sync_participant_directories(const std::filesystem::path& base,
                                    const std::vector<ParticipantDescriptor>& descriptors,
                                    FlushGroup& group);
Status promote_attempt(const PendingPublication& pending);
// An optimistic attempt whose parent is no longer CURRENT: its journal reads ABORTED and its
// staged directory goes, so a retry of the transaction begins afresh.
Status abort_stale_attempt(const PendingPublication& pending);
KwError phase_failure_error(const Uuid& transaction_uuid, const Uuid& generation_uuid,
                            std::string_view phase, bool committed, std::string_view cause);
inline KwError publication_phase_error(const Uuid& transaction_uuid,
                                       const Uuid& generation_uuid, std::string_view phase,
                                       bool committed, std::string_view cause) {
  return phase_failure_error(transaction_uuid, generation_uuid, phase, committed, cause);
}

}  // namespace kw::storage
