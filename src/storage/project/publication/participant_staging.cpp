/*
 * Turns the begin calls that take a lock into a staging step, and checks what was staged before it
 * may be published. Each staging entry hands its begin result to `as_staging`, which yields a
 * pending transaction or the receipt of an earlier publication. A pending transaction then passes
 * through `validate_staged_publication`, which ends by putting the VALIDATED record in place. The
 * transaction is moved along by value, so a failed step drops it together with its lock.
 */
#include "storage/project/publication/participant_staging.h"

#include <memory>
#include <string>

#include "storage/project/journal.h"
#include "storage/project/machine_files.h"

namespace kw::storage {

namespace {

// Only storage errors are reworded as a STAGE phase failure, marked as not committed. Other kinds
// pass through unchanged, so a caller can still tell them apart.
Result<StagingOutcome> as_staging(Result<BeginOutcome> begun, const PublicationRequest& request) {
  if (!begun) {
    if (begun.error().kind() == KwError::Kind::kStorage) {
      return fail(phase_failure_error(request.transaction_uuid, request.generation_uuid, "STAGE",
                                      false, begun.error().message()));
    }
    return fail(begun.error());
  }
  if (auto* receipt = std::get_if<PublicationReceipt>(&*begun)) return StagingOutcome(*receipt);
  // The transaction owns a lock and cannot be copied, hence the move out of the begin outcome.
  return StagingOutcome(std::move(std::get<PendingPublication>(*begun)));
}

}  // namespace

Result<StagingOutcome> stage_participant_file(const std::filesystem::path& root,
                                              const PublicationRequest& request) {
  return as_staging(acquire_writer_lock(root, request), request);
}

Result<StagingOutcome> stage_participant_file(const std::filesystem::path& root,
                                              const PublicationRequest& request,
                                              const Sha256Digest& operation_fingerprint) {
  return as_staging(acquire_writer_lock(root, request, operation_fingerprint), request);
}

Result<StagingOutcome> stage_participant_file(GenerationHandle built_on,
                                              const PublicationRequest& request,
                                              std::optional<Sha256Digest> operation_fingerprint) {
  return as_staging(acquire_writer_lock(std::move(built_on), request, operation_fingerprint),
                    request);
}

Result<StagingOutcome> stage_participant_file_optimistic(const std::filesystem::path& root,
                                                         const PublicationRequest& request,
                                                         const Sha256Digest& expected_base) {
  // The expected base takes the place of the operation fingerprint in the begin call.
  return as_staging(acquire_transaction_lock(root, request, expected_base), request);
}

PublisherContext parent_check_only(std::string_view publication_kind) {
  PublisherContext context;
  // The callback runs later than this call, so it keeps its own string instead of the caller's
  // view.
  context.parent_changed = [kind = std::string(publication_kind)] {
    return KwError::validation("project generation changed before " + kind + " publication");
  };
  return context;
}

GenerationHandle staged_participant_source(const PublicationTransaction& transaction) {
  auto manifest = std::make_shared<GenerationManifest>();
  manifest->generation_uuid = uuid_text(transaction.generation_uuid);
  manifest->parent_generation_uuid = uuid_text(transaction.parent_generation_uuid());
  manifest->transaction_uuid = uuid_text(transaction.transaction_uuid);
  manifest->capabilities = transaction.capabilities;
  manifest->participants = transaction.participants;
  GenerationHandle handle;
  handle.root = transaction.root;
  // With the attempt directory as generation directory, `participant_path` resolves to the staged
  // files.
  handle.generation_dir = transaction.attempt_dir;
  handle.manifest = std::move(manifest);
  handle.generation_uuid = transaction.generation_uuid;
  return handle;
}

Result<PublicationTransaction> validate_staged_publication(PublicationTransaction transaction,
                                                           const Uuid& expected_parent,
                                                           const PublisherContext& context) {
  // Runs before the publisher's callbacks, so they see only files that have passed this check.
  for (const auto& d : transaction.participants) {
    KW_TRY(check_staged_participant(transaction.attempt_dir / "participants" / d.relative_path, d));
  }
  if (context.before_parent_check) KW_TRY(context.before_parent_check(transaction));
  // If settling the stale attempt fails, that error is returned instead of the changed parent one.
  if (expected_parent != transaction.parent_generation_uuid()) {
    // The optimistic writer that lost settles its own attempt now, as at the commit lock.
    if (transaction.mode == PublicationMode::kAttempt) KW_TRY(abort_stale_attempt(transaction));
    return fail(context.parent_changed
                    ? context.parent_changed()
                    : KwError::validation("project generation changed before publication"));
  }
  if (context.after_parent_check) KW_TRY(context.after_parent_check(transaction));
  // Comes last, so a failed check above leaves the journal without a VALIDATED record.
  KW_TRY(write_validated_record(transaction));
  return transaction;
}

}  // namespace kw::storage
