/*
 * Drives a publication through its separate steps and checks the result of each: staging writes
 * the participant file and yields a transaction, validation compares the expected parent with the
 * current generation, and publishing consumes the validated transaction. Staging a request that is
 * already committed yields a receipt instead. A second test makes one disk step fail during
 * staging and checks how the error describes it.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "storage/project/publication/participant_staging.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication_test_util.h"
#include "storage/records/journal_record.h"

namespace kw::storage::participant_staging_test {
namespace {

namespace fs = std::filesystem;
using testing::request_with;
using testing::TempDir;

TEST(ParticipantStagingTest, StagesValidatesAndReplays) {
  TempDir dir;
  auto created = create_project_layout(dir.path(), true, std::nullopt);
  ASSERT_TRUE(created);
  // Copied out first, because the next assignment destroys the handle it comes from.
  const Uuid parent = created->generation_uuid;
  created = fail(KwError::storage("released"));
  const PublicationRequest request = request_with("rows");

  auto staged = stage_participant_file(dir.path(), request);
  ASSERT_TRUE(staged && std::holds_alternative<PublicationTransaction>(*staged));
  // Validation takes the transaction by move, so `staged` must not be used as a transaction
  // afterwards.
  auto validated = validate_staged_publication(
      std::move(std::get<PublicationTransaction>(*staged)), parent, parent_check_only("graph"));
  ASSERT_TRUE(validated) << validated.error();
  // Has to be read before publishing, which moves `validated` away and carries the publication
  // past this phase.
  EXPECT_EQ(read_journal_record(validated->journal_path())->phase, JournalPhase::kValidated);
  ASSERT_TRUE(publish_generation(std::move(*validated)));

  // The same request, now committed, so the variant holds the other alternative.
  auto again = stage_participant_file(dir.path(), request);
  ASSERT_TRUE(again && std::holds_alternative<PublicationReceipt>(*again));
  EXPECT_TRUE(std::get<PublicationReceipt>(*again).replayed);

  // A publisher that read the first generation is refused once another one is current.
  auto late = stage_participant_file(dir.path(), request_with("late"));
  // Staging does not mind the outdated parent; the refusal comes from validation, and the label
  // given to parent_check_only appears in its message.
  ASSERT_TRUE(late);
  EXPECT_TRUE(testing::fails_with(
      validate_staged_publication(std::move(std::get<PublicationTransaction>(*late)), parent,
                                  parent_check_only("ontology")),
      "KW_VALIDATION", "project generation changed before ontology publication"));
}

TEST(ParticipantStagingTest, StorageFailureWhileStagingIsAStagePhaseError) {
  TempDir dir;
  ASSERT_TRUE(create_project_layout(dir.path(), true, std::nullopt));
  const PublicationRequest request = request_with("rows");
  // Installed after the layout exists, so only staging meets the fault. Returning nullopt lets a
  // step go ahead; only the creation of the participant file reports a full disk.
  const ScopedIoFaultHook hook(
      [](std::string_view kind, const fs::path& path) -> std::optional<IoError> {
        if (kind == "create" && path.filename() == "assertions.parquet") return IoError::from_errno(ENOSPC);
        return std::nullopt;
      });
  auto staged = stage_participant_file(dir.path(), request);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().code(), "KW_PUBLICATION_FAILED");
  // The message carries both UUIDs of the request, the phase, and that nothing was committed,
  // followed by the system's text and number for ENOSPC, which is 28 on Linux.
  EXPECT_EQ(staged.error().message(),
            "transaction_uuid=" + request.transaction_uuid.to_string() +
                " generation_uuid=" + request.generation_uuid.to_string() +
                " phase=STAGE committed=false cause=No space left on device os error 28");
}

}  // namespace
}  // namespace kw::storage::participant_staging_test
