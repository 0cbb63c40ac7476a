// The engine's entry into a publication: stage the participants of a new generation, then check
// what was staged against the publisher's expectations before `publish_generation`.
#pragma once

#include <filesystem>
#include <functional>
#include <variant>

#include "contract/error.h"
#include "storage/project/publication.h"

namespace kw::storage {

using PublicationTransaction = PendingPublication;

// `Published`: the transaction was published before for the same request; nothing staged.
using StagingOutcome = std::variant<PublicationTransaction, PublicationReceipt>;

Result<StagingOutcome> stage_participant_file(const std::filesystem::path& root,
                                              const PublicationRequest& request);
// The same, with an operation fingerprint that says what the operation is apart from the bytes
// it stages: a retry whose participants differ only in what they record of the write time (its
// first attempt having been interrupted) is then the same operation, not a conflict.
Result<StagingOutcome> stage_participant_file(const std::filesystem::path& root,
                                              const PublicationRequest& request,
                                              const Sha256Digest& operation_fingerprint);
// Either of the above for a caller that holds a handle of the generation it built on: the
// project is not opened again to find its root, nor under the lock while CURRENT still names
// that generation.
Result<StagingOutcome> stage_participant_file(GenerationHandle built_on,
                                              const PublicationRequest& request,
                                              std::optional<Sha256Digest> operation_fingerprint);
// Optimistic composite publication: the per-transaction lock instead of the writer lock.
Result<StagingOutcome> stage_participant_file_optimistic(const std::filesystem::path& root,
                                                         const PublicationRequest& request,
                                                         const Sha256Digest& expected_base);

// What a publisher checks around the parent check, and the error a moved parent gives.
struct PublisherContext {
  std::function<Status(const PublicationTransaction&)> before_parent_check;
  std::function<KwError()> parent_changed;
  std::function<Status(const PublicationTransaction&)> after_parent_check;
};

// "project generation changed before " + kind + " publication", as a validation error.
PublisherContext parent_check_only(std::string_view publication_kind);

// The staged participants as a generation a reader opens: the same manifest shape over the
// transaction's staged files, with no lease (the transaction's lock keeps them in place). The
// checks written for a committed generation then run unchanged before anything is published.
GenerationHandle staged_participant_source(const PublicationTransaction& transaction);

Result<PublicationTransaction> validate_staged_publication(PublicationTransaction transaction,
                                                           const Uuid& expected_parent,
                                                           const PublisherContext& context);

}  // namespace kw::storage
