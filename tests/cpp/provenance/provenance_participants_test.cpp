/*
 * Covers three stages of provenance storage: building lineage records, staging them as tables, and
 * loading those tables back. For the loading tests, a helper publishes whatever tables it is
 * given, including malformed ones, into a real generation, and the load then runs against that
 * generation. This separates what publishing accepts from what loading refuses. The lineage test
 * works purely in memory and calls the record builder directly.
 */
#include <arrow/api.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "api/engine/engine_test_util.h"
#include "api/write/graph_publication.h"
#include "provenance/provenance_participants.h"
#include "storage/project/publication/participant_staging.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::provenance::provenance_participants_test {
namespace {

namespace fs = std::filesystem;
using api::KnotWright;
using api::testing::TempDir;

// Publishes a generation on top of CURRENT that declares the provenance capability and holds
// exactly `tables` as its provenance participants, however they are made.
Status publish_tables(const fs::path& root, std::vector<storage::StagedParticipant> tables,
                      bool with_capability = true) {
  // Opened before the current generation is resolved, since the tests pass a fresh directory in
  // which nothing has been published yet.
  KW_ASSIGN_OR_RETURN(auto engine, KnotWright::open(root.string(), {}));
  KW_ASSIGN_OR_RETURN(auto current, storage::resolve_current_generation(root));
  KW_ASSIGN_OR_RETURN(auto snapshot,
                      storage::capture_graph_workspace_snapshot(engine.graph_workspace_path));
  storage::PublicationRequest request;
  request.transaction_uuid = Uuid::new_v7();
  request.generation_uuid = Uuid::new_v7();
  request.capabilities = storage::list_capabilities(current);
  if (with_capability) request.capabilities.push_back({"provenance", 1});
  std::sort(request.capabilities.begin(), request.capabilities.end(),
            [](const auto& a, const auto& b) { return a.capability_id < b.capability_id; });
  // No changes are passed, so this supplies the participants the generation needs anyway, and the
  // caller's tables are added to them below.
  KW_ASSIGN_OR_RETURN(request.participants,
                      api::record_statement_provenance(current, std::move(snapshot), false, {},
                                                       Uuid::new_v7(), 0));
  for (auto& t : tables) request.participants.push_back(std::move(t));
  // The added tables sit at the end, so order is restored by capability first and record family
  // second; within provenance, "events" comes before "lineage".
  std::sort(request.participants.begin(), request.participants.end(),
            [](const auto& a, const auto& b) {
              return std::tie(a.capability_id, a.record_family_id) <
                     std::tie(b.capability_id, b.record_family_id);
            });
  // Saved before the handle is emptied; validation checks the new generation against this parent.
  const Uuid parent = current.generation_uuid;
  current = storage::GenerationHandle{};
  KW_ASSIGN_OR_RETURN(auto staged, storage::stage_participant_file(root, request));
  KW_ASSIGN_OR_RETURN(auto validated,
                      storage::validate_staged_publication(
                          std::move(std::get<storage::PublicationTransaction>(staged)), parent,
                          storage::parent_check_only("graph")));
  KW_TRY(storage::publish_generation(std::move(validated)));
  return ok();
}

// Builds the smallest set that is not empty: one event and one lineage record that refers to it.
// The ids are new on every call, so a test that compares against the set must keep the one it
// staged.
ProvenanceSet sample_set() {
  const Uuid op = Uuid::new_v7();
  auto event = ProvenanceEvent::make(op, ProvenanceEventKind::kCreateNode, std::nullopt, 7).value();
  auto line = LineageRecord::make(event.provenance_uuid, Uuid::new_v7(), LineageSubjectKind::kNode,
                                  LineageRole::kOutput, 0)
                  .value();
  return validate_provenance_records({event}, {line}).value();
}

// Proves the order of checks by combining faults. Where a contract field is wrong and the bytes
// are unreadable too, the contract message must appear; a load that parsed first would report
// invalid Parquet instead.
TEST(ProvenanceParticipantsTest, LoadChecksEachTableBeforeItsContentIsRead) {
  // The cases below rely on the staging order: index 0 is the events table and index 1 the lineage
  // table.
  const auto good = stage_provenance_participants(sample_set()).value();
  const auto empty = stage_provenance_participants(ProvenanceSet{}).value();
  using Tables = std::vector<storage::StagedParticipant>;
  // Content that no Parquet reader accepts: reached only when the load parses it.
  // New bytes: the digest staging recorded for the old ones no longer applies.
  const auto garbage = [](storage::StagedParticipant p) {
    // The row count is left alone. Garbage made from a good table therefore still claims one row
    // and gets parsed, while garbage made from an empty table claims none and is skipped.
    p.bytes = "not parquet";
    p.content_sha256.reset();
    return p;
  };
  // Takes the participant by value, so the shared good and empty tables stay unchanged from one
  // case to the next.
  const auto with = [](storage::StagedParticipant p, auto change) {
    change(p);
    return p;
  };
  struct Case {
    std::string name;
    Tables tables;
    std::string error;  // empty: loads; "~" prefix: the message starts with the rest
    bool with_capability = true;
  };
  const Case cases[] = {
      {"no tables", {}, ""},
      {"empty tables", empty, ""},
      {"events only", {good[0]}, "provenance participant set is incomplete"},
      {"lineage only", {good[1]}, "provenance participant set is incomplete"},
      {"json encoding",
       {with(garbage(good[0]),
             [](auto& p) { p.encoding = storage::ParticipantEncoding::kJson; }),
        good[1]},
       "unsupported provenance participant contract"},
      {"record version 2",
       {good[0], with(garbage(good[1]), [](auto& p) { p.record_version = 2; })},
       "unsupported provenance participant contract"},
      {"other fingerprint",
       {good[0], with(garbage(good[1]), [](auto& p) { p.schema_fingerprint[5] ^= 1; })},
       "unsupported provenance participant contract"},
      {"the other table's fingerprint",
       {with(good[0], [&](auto& p) { p.schema_fingerprint = good[1].schema_fingerprint; }),
        good[1]},
       "unsupported provenance participant contract"},
      // Recorded as empty: never parsed, the canonical empty table stands in.
      {"empty tables with unreadable bytes", {garbage(empty[0]), garbage(empty[1])}, ""},
      {"unreadable events", {garbage(good[0]), garbage(good[1])}, "~invalid provenance parquet: "},
      {"no capability", {}, "capability provenance is not enabled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps tables published by one case out of the next.
    TempDir dir;
    // Publishing must succeed even for the malformed tables, so that any refusal seen below comes
    // from the load.
    ASSERT_TRUE(publish_tables(dir.path(), c.tables, c.with_capability));
    auto current = storage::resolve_current_generation(dir.path()).value();
    auto loaded = load_provenance_participants(current);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      // The cases that load have either no tables or tables recorded as empty, so the result is
      // always the empty set.
      EXPECT_EQ(*loaded, ProvenanceSet{});
    } else if (c.error.starts_with("~")) {
      ASSERT_FALSE(loaded);
      // Drops the "~" marker and compares only the prefix, leaving the rest of the message, which
      // follows the parse failure, unpinned.
      EXPECT_TRUE(loaded.error().message().starts_with(c.error.substr(1)))
          << loaded.error().message();
      EXPECT_EQ(loaded.error().code(), "KW_VALIDATION");
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), c.error);
    }
  }
}

TEST(ProvenanceParticipantsTest, StagedTablesCarryTheirSpecAndLoadBackEqual) {
  const auto set = sample_set();
  const auto staged = stage_provenance_participants(set).value();
  const auto specs = provenance_table_specs();
  // Stops the test on a size mismatch, because the loop uses one index for both lists and relies
  // on them having the same order.
  ASSERT_EQ(staged.size(), specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(staged[i].capability_id, specs[i].namespace_name);
    EXPECT_EQ(staged[i].record_family_id, specs[i].table);
    EXPECT_EQ(staged[i].schema_fingerprint, specs[i].schema_fingerprint);
    EXPECT_EQ(staged[i].encoding, storage::ParticipantEncoding::kParquet);
    EXPECT_EQ(staged[i].row_count, 1u);
    // What is staged passes the check that loading applies.
    storage::LoadedParticipant loaded;
    // The loaded form holds the encoding as text while the staged form uses an enum, so it is
    // written out here rather than copied.
    loaded.encoding = "parquet";
    loaded.record_version = staged[i].record_version;
    loaded.capability_version = staged[i].capability_version;
    loaded.schema_fingerprint = staged[i].schema_fingerprint;
    EXPECT_TRUE(check_provenance_participant_contract(loaded, specs[i].table));
    // Everything else still holds the values accepted just above, so the refusal can only come
    // from the capability version.
    loaded.capability_version = 2;
    EXPECT_FALSE(check_provenance_participant_contract(loaded, specs[i].table));
  }
  TempDir dir;
  ASSERT_TRUE(publish_tables(dir.path(), staged));
  auto current = storage::resolve_current_generation(dir.path()).value();
  auto loaded = load_provenance_participants(current);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, set);
}

}  // namespace
}  // namespace kw::provenance::provenance_participants_test

namespace kw::provenance::provenance_participants_test {
namespace {

// Large subject lists are recorded on several threads: the records, and on a nil subject the
// error and the records kept before it, are those of one pass in subject order.
TEST(ProvenanceParticipantsTest, LineageRecordsFollowOnePassInSubjectOrder) {
  struct Case {
    const char* name;
    size_t count;
    // Positions of nil subjects, in any order. One case lists 150001 before 60000, so the earliest
    // failure is not simply the first entry.
    std::vector<size_t> nil_at;
  };
  const Case cases[] = {
      {"few subjects", 10, {}},
      {"many subjects", 200'000, {}},
      {"many, a nil subject in the last range", 200'000, {190'000}},
      {"many, nil subjects in two ranges", 200'000, {150'001, 60'000}},
      {"many, the first subject nil", 200'000, {0}},
  };
  const Uuid provenance_uuid = Uuid::new_v7();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChangeSubject> subjects(c.count);
    for (size_t i = 0; i < c.count; ++i) {
      // Every third subject is an edge, so a record built with a neighbour's kind would be
      // noticed.
      subjects[i] = {i % 3 == 0 ? LineageSubjectKind::kEdge : LineageSubjectKind::kNode,
                     Uuid::new_v7()};
    }
    for (const size_t i : c.nil_at) subjects[i].uuid = Uuid{};
    std::vector<LineageRecord> lineage(1);  // an earlier change's record stays first
    const Status made =
        append_lineage_records(lineage, provenance_uuid, subjects, LineageRole::kOutput);
    size_t kept = c.count;
    if (!c.nil_at.empty()) {
      // Records before the earliest nil subject are kept: with nils at 150001 and 60000, subjects
      // 0 to 59999 give 60000 records, even if another thread got further. With the first subject
      // nil, none are kept.
      kept = *std::min_element(c.nil_at.begin(), c.nil_at.end());
      ASSERT_FALSE(made);
    } else {
      ASSERT_TRUE(made) << made.error();
    }
    // On failure the records already made stay in the vector instead of being rolled back, so
    // 60000 kept records give a size of 60001. The check also guards the indexing below.
    ASSERT_EQ(lineage.size(), 1 + kept);
    EXPECT_EQ(lineage[0], LineageRecord{});
    for (size_t i = 0; i < kept; ++i) {
      // The ordinal is the subject's own index, not its place in the vector: subject 0 lands at
      // position 1, behind the earlier record, with ordinal 0.
      const auto expected = LineageRecord::make(provenance_uuid, subjects[i].uuid,
                                                subjects[i].kind, LineageRole::kOutput,
                                                static_cast<uint32_t>(i));
      ASSERT_TRUE(expected);
      // A fatal assertion ends the test at the first difference, where a shifted list could
      // otherwise print up to 200000 failures.
      ASSERT_EQ(lineage[1 + i], *expected) << "record " << i;
    }
  }
}

}  // namespace
}  // namespace kw::provenance::provenance_participants_test
