/*
 * Checks the descriptor of the repository snapshot within a workspace generation, and the parsing
 * of participant encodings. The cases start from one valid descriptor and change a single field,
 * so each error can be traced to that field.
 */
#include "config/repository_snapshot_checks.h"

#include <gtest/gtest.h>

#include "contract/hashing/sha256.h"

namespace kw::config::repository_snapshot_checks_test {
namespace {

storage::ParticipantDescriptor snapshot() {
  storage::ParticipantDescriptor d;
  d.capability_id = "workspace";
  d.capability_version = 1;
  d.record_family_id = "repository_snapshot";
  d.record_version = 1;
  d.encoding = "json";
  d.row_count = 1;
  // The fingerprint hashes the text made of capability, family and version, so it has to change
  // together with those fields.
  d.schema_fingerprint = digest_hex(sha256(std::string_view("workspace/repository_snapshot@1")));
  d.content_sha256 = "abc";
  d.relative_path = "workspace/repository_snapshot.json";
  return d;
}

TEST(RepositorySnapshotChecks, DescriptorMustBeExactlyTheOneSyncWrites) {
  storage::ParticipantDescriptor other_family = snapshot();
  other_family.record_family_id = "workspace_files";
  storage::ParticipantDescriptor parquet = snapshot();
  parquet.encoding = "parquet";
  storage::ParticipantDescriptor two_rows = snapshot();
  two_rows.row_count = 2;
  storage::ParticipantDescriptor elsewhere = snapshot();
  elsewhere.relative_path = "workspace/other.json";
  const std::string one = "workspace generation must contain exactly one repository snapshot";
  const std::string bad = "workspace repository snapshot metadata is invalid";
  // Participants of other families are ignored when counting. No snapshot or two give the count
  // error; exactly one with a wrong encoding, row count or path gives the metadata error.
  const struct {
    std::vector<storage::ParticipantDescriptor> participants;
    std::string error;
  } cases[] = {
      {{snapshot(), other_family}, ""},
      {{other_family}, one},
      {{snapshot(), snapshot()}, one},
      {{parquet}, bad},
      {{two_rows}, bad},
      {{elsewhere}, bad},
  };
  for (const auto& c : cases) {
    const Status status = check_repository_snapshot_participant(c.participants, "abc");
    EXPECT_EQ(status ? "" : status.error().message(), c.error);
  }
  // The descriptor is otherwise valid, so the failure comes from content_sha256 "abc" differing
  // from the expected "abd".
  EXPECT_FALSE(check_repository_snapshot_participant(std::vector{snapshot()}, "abd"));
}

TEST(RepositorySnapshotChecks, EncodingsAndSyncError) {
  storage::ParticipantDescriptor d = snapshot();
  // Encoding names are matched with their case: "json" is used in the valid descriptor, "JSON" is
  // refused.
  d.encoding = "JSON";
  EXPECT_EQ(parse_committed_participant_encoding(d).error().message(),
            "committed participant has unsupported encoding");
  d.encoding = "arrow";
  const auto parsed = parse_committed_participant_encoding(d);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->encoding, storage::ParticipantEncoding::kArrow);
  EXPECT_EQ(sync_generation_not_authoritative().code(), "KW_IDEMPOTENCY_CONFLICT");
}

}  // namespace
}  // namespace kw::config::repository_snapshot_checks_test
