/*
 * Exercises the engine's evidence calls end to end: attaching one link, creating an assertion
 * together with a bundle of links, looking a link up and listing links in pages. Each test has a
 * project of its own and starts from a valid request, which it either commits and compares with
 * the stored rows, or edits so that the engine must refuse it. The UUID of the current generation
 * is the shared yardstick: a refused or replayed write must leave it unchanged, so it is captured
 * just before the calls under check. Two helpers bypass the engine and read lineage and file
 * layout from that generation's storage.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "api/knowledge/knowledge_test_util.h"
#include "contract/arrow_bytes.h"
#include "knowledge/evidence/evidence_participants.h"
#include "knowledge/knowledge_participants.h"
#include "provenance/provenance_participants.h"

namespace kw::api {
namespace {

using knowledge::EvidenceRole;
using knowledge::EvidenceSourceKind;
using testing::Batch;
using testing::expect_error;
using testing::KnowledgeProject;
using testing::next_token;
using testing::page;
using testing::RefusalCase;
using testing::time_at;
using testing::uuid_at;

// Operation and evidence UUIDs are drawn anew on each call, so two calls with equal arguments
// describe two different links; a replay has to reuse or copy a request. The weight 0.8 lies
// inside [0,1] and the last field leaves the actor unset, so a case built on this request fails
// only for what it edits.
AttachEvidenceRequest attach_request(const Uuid& assertion_uuid, const Uuid& source_uuid,
                                     EvidenceSourceKind kind = EvidenceSourceKind::kGraphNode) {
  return {Uuid::new_v7(),
          Uuid::new_v7(),
          assertion_uuid,
          source_uuid,
          kind,
          EvidenceRole::kSupports,
          0.8,
          std::nullopt};
}

// (subject, subject kind, role, ordinal) of every lineage record of one event, by role and
// ordinal.
using LineageRow =
    std::tuple<Uuid, provenance::LineageSubjectKind, provenance::LineageRole, uint32_t>;
// Loads the provenance tables of the current generation from storage, keeps the records of one
// event and sorts them, so expected lists do not depend on stored order. An event without records
// yields an empty vector. It uses EXPECT because gtest's ASSERT macros can only be used in
// functions that return void.
std::vector<LineageRow> lineage_of(const KnowledgeProject& p, const Uuid& provenance_uuid) {
  auto generation = storage::resolve_current_generation(p.root());
  EXPECT_TRUE(generation);
  auto set = provenance::load_provenance_participants(*generation);
  EXPECT_TRUE(set) << set.error();
  std::vector<LineageRow> out;
  for (const auto& l : set->lineage) {
    if (l.provenance_uuid == provenance_uuid) {
      out.emplace_back(l.subject_uuid, l.subject_kind, l.role, l.ordinal);
    }
  }
  // Ordinals start again at 0 for each role, so sorting by ordinal alone would mix input 0 with
  // output 0. The expected lists rely on kInput comparing lower than kOutput.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<2>(a), std::get<3>(a)) < std::tie(std::get<2>(b), std::get<3>(b));
  });
  return out;
}

TEST(EvidenceVerbsTest, AttachedLinkIsReadBackAndTracedInProvenance) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  const auto request = attach_request(assertion.assertion_uuid, p.ada);
  auto attached = p.engine.attach_evidence(request);
  ASSERT_TRUE(attached) << attached.error();
  ASSERT_EQ((*attached)->num_rows(), 1);
  // The second argument makes Arrow compare the schema metadata too, not just field names, types
  // and nullability.
  EXPECT_TRUE((*attached)->schema()->Equals(*knowledge::evidence_link_schema(), true));
  EXPECT_EQ(std::static_pointer_cast<arrow::DoubleArray>((*attached)->GetColumnByName("weight"))
                ->Value(0),
            0.8);
  // The lookup must give back the very row the write returned, with the same provenance_uuid and
  // recorded_at. The nullptr means that no cancellation token is passed.
  auto read = p.engine.evidence_link(request.evidence_uuid, nullptr);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE((*read)->Equals(**attached));

  using provenance::LineageRole;
  using provenance::LineageSubjectKind;
  // One attachment is one event with the assertion as input 0, the source as input 1 and the new
  // link as output 0. The subject kind of the source follows its source kind, so a graph node is
  // recorded as kNode.
  EXPECT_EQ(
      lineage_of(p, uuid_at(**attached, "provenance_uuid")),
      (std::vector<LineageRow>{
          {assertion.assertion_uuid, LineageSubjectKind::kAssertion, LineageRole::kInput, 0},
          {p.ada, LineageSubjectKind::kNode, LineageRole::kInput, 1},
          {request.evidence_uuid, LineageSubjectKind::kEvidenceLink, LineageRole::kOutput, 0}}));
}

TEST(EvidenceVerbsTest, RefusedAttachmentsPublishNothing) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  // Edits that spoil two fields pin the order of the nil checks: operation before evidence, actor
  // before source, evidence before assertion. A graph source is looked up in the table its kind
  // names, which is why p.knows given as a node and p.ada given as an edge are not found although
  // both exist.
  const std::vector<RefusalCase<AttachEvidenceRequest>> cases = {
      // The first nil in argument order is reported.
      {"nil operation and evidence",
       [](auto& r) {
         r.operation_uuid = Uuid();
         r.evidence_uuid = Uuid();
       },
       "operation_uuid must not be nil", "KW_VALIDATION"},
      {"nil actor and source",
       [](auto& r) {
         r.actor_uuid = Uuid();
         r.source_uuid = Uuid();
       },
       "actor_uuid must not be nil", "KW_VALIDATION"},
      {"nil evidence and assertion",
       [](auto& r) {
         r.evidence_uuid = Uuid();
         r.assertion_uuid = Uuid();
       },
       "evidence_uuid must not be nil", "KW_VALIDATION"},
      {"nil assertion", [](auto& r) { r.assertion_uuid = Uuid(); },
       "assertion_uuid must not be nil", "KW_VALIDATION"},
      {"nil source", [](auto& r) { r.source_uuid = Uuid(); }, "source_uuid must not be nil",
       "KW_VALIDATION"},
      {"unknown assertion", [](auto& r) { r.assertion_uuid = Uuid::new_v7(); },
       "assertion was not found", "KW_NOT_FOUND"},
      {"unknown node", [](auto& r) { r.source_uuid = Uuid::new_v7(); },
       "evidence graph source UUID was not found", "KW_NOT_FOUND"},
      {"edge named as a node", [&](auto& r) { r.source_uuid = p.knows; },
       "evidence graph source UUID was not found", "KW_NOT_FOUND"},
      {"node named as an edge", [](auto& r) { r.source_kind = EvidenceSourceKind::kGraphEdge; },
       "evidence graph source UUID was not found", "KW_NOT_FOUND"},
      {"version-4 evidence", [](auto& r) { r.evidence_uuid = Uuid::new_v4(); },
       "invalid knowledge evidence_uuid: must be UUIDv7", "KW_VALIDATION"},
      {"weight above one", [](auto& r) { r.weight = 1.5; },
       "invalid knowledge weight: must be finite and in [0,1]", "KW_VALIDATION"},
      {"weight not a number", [](auto& r) { r.weight = std::nan(""); },
       "invalid knowledge weight: must be finite and in [0,1]", "KW_VALIDATION"},
  };
  // Taken after create_assertion, so that the setup's own write is not mistaken for something a
  // refused request published.
  const Uuid before = p.current();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one edit cannot carry over into the next.
    auto request = attach_request(assertion.assertion_uuid, p.ada);
    c.edit(request);
    expect_error(p.engine.attach_evidence(request), c.message, c.code);
    EXPECT_EQ(p.current(), before);
  }
  // Documents and observations are taken as named; a graph edge is found among the edges.
  for (const auto& [kind, source] : {std::pair{EvidenceSourceKind::kDocument, Uuid::new_v4()},
                                     std::pair{EvidenceSourceKind::kObservation, Uuid::new_v7()},
                                     std::pair{EvidenceSourceKind::kGraphEdge, p.knows}}) {
    EXPECT_TRUE(p.engine.attach_evidence(attach_request(assertion.assertion_uuid, source, kind)));
  }
}

TEST(EvidenceVerbsTest, ARepeatedLinkReplaysAndOtherContentConflicts) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  auto request = attach_request(assertion.assertion_uuid, p.ada);
  // Zero is chosen for the negative zero case below: 0.0 and -0.0 compare equal but differ in
  // their bits, and a repeat with the other sign must still count as the same content.
  request.weight = 0.0;
  auto first = p.engine.attach_evidence(request);
  ASSERT_TRUE(first) << first.error();
  const Uuid published = p.current();

  struct Case {
    const char* name;
    std::function<void(AttachEvidenceRequest&)> edit;
    std::optional<std::string> conflict;  // none: a replay of the first row
  };
  // Operation and actor are not part of the content a repeat is compared by, so changing them
  // still replays. Weight, role and source are part of it, and a missing weight differs from a
  // weight of 0.0.
  const std::vector<Case> cases = {
      {"another operation and actor",
       [](auto& r) {
         r.operation_uuid = Uuid::new_v7();
         r.actor_uuid = Uuid::new_v7();
       },
       std::nullopt},
      {"negative zero weight", [](auto& r) { r.weight = -0.0; }, std::nullopt},
      {"no weight", [](auto& r) { r.weight = std::nullopt; },
       "evidence UUID was reused for different canonical content"},
      {"other role", [](auto& r) { r.role = EvidenceRole::kContradicts; },
       "evidence UUID was reused for different canonical content"},
      {"other source", [&](auto& r) { r.source_uuid = p.bob; },
       "evidence UUID was reused for different canonical content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying the request keeps its evidence UUID, which is what makes the engine treat the call
    // as a repeat rather than a new link.
    auto again = request;
    c.edit(again);
    auto result = p.engine.attach_evidence(again);
    if (c.conflict) {
      expect_error(result, *c.conflict, "KW_IDEMPOTENCY_CONFLICT");
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_TRUE((*result)->Equals(**first));  // its provenance_uuid and recorded_at
    }
    // Holds for both outcomes: a replay answers from the stored row and a conflict is refused, so
    // neither publishes a generation.
    EXPECT_EQ(p.current(), published);
  }
}

TEST(EvidenceVerbsTest, BundleCreatesTheAssertionWithItsLinksAndLineage) {
  KnowledgeProject p;
  auto create = p.assertion_request();
  // The items cover three source kinds, both ends of what a weight may be (a value and none) and a
  // source, p.ada, that the assertion itself also refers to. The lineage check below depends on
  // this mix and on the list order.
  AssertionEvidenceRequest request{
      create,
      {{Uuid::new_v7(), p.knows, EvidenceSourceKind::kGraphEdge, EvidenceRole::kSupports, 0.5},
       {Uuid::new_v7(), Uuid::new_v4(), EvidenceSourceKind::kDocument, EvidenceRole::kContext,
        std::nullopt},
       {Uuid::new_v7(), p.ada, EvidenceSourceKind::kGraphNode, EvidenceRole::kContradicts, 1.0}}};
  auto created = p.engine.create_assertion_with_evidence(request);
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE((*created)->schema()->Equals(*knowledge::assertion_schema(), true));
  const Uuid provenance_uuid = uuid_at(**created, "provenance_uuid");
  auto links = p.engine.list_evidence_links(create.assertion_uuid, std::nullopt, page());
  ASSERT_TRUE(links) << links.error();
  ASSERT_EQ((*links)->num_rows(), 3);
  // The assertion and its links are written as one event, so each link must carry the provenance
  // UUID and the timestamp of the assertion row.
  for (int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(uuid_at(**links, "provenance_uuid", i), provenance_uuid);
    EXPECT_EQ(time_at(**links, "recorded_at", i), time_at(**created, "recorded_at"));
  }

  // References first (in stored order: subject, object), then the sources in list order; the
  // assertion, then the links in list order.
  using provenance::LineageRole;
  using provenance::LineageSubjectKind;
  const auto& e = request.evidence;
  // Two references and three sources give inputs 0 to 4; the assertion and three links give
  // outputs 0 to 3. Inputs are not merged: p.ada appears as input 0 because the assertion refers
  // to it and again as input 4 because it is the third item's source. The document source is
  // recorded under the kind kEvidenceLink.
  EXPECT_EQ(lineage_of(p, provenance_uuid),
            (std::vector<LineageRow>{
                {p.ada, LineageSubjectKind::kNode, LineageRole::kInput, 0},
                {p.bob, LineageSubjectKind::kNode, LineageRole::kInput, 1},
                {p.knows, LineageSubjectKind::kEdge, LineageRole::kInput, 2},
                {e[1].source_uuid, LineageSubjectKind::kEvidenceLink, LineageRole::kInput, 3},
                {p.ada, LineageSubjectKind::kNode, LineageRole::kInput, 4},
                {create.assertion_uuid, LineageSubjectKind::kAssertion, LineageRole::kOutput, 0},
                {e[0].evidence_uuid, LineageSubjectKind::kEvidenceLink, LineageRole::kOutput, 1},
                {e[1].evidence_uuid, LineageSubjectKind::kEvidenceLink, LineageRole::kOutput, 2},
                {e[2].evidence_uuid, LineageSubjectKind::kEvidenceLink, LineageRole::kOutput, 3}}));

  // A link attached since does not stop a replay; a bundle adding one does.
  ASSERT_TRUE(p.engine.attach_evidence(attach_request(create.assertion_uuid, p.bob)));
  // Captured after the extra link was attached, since that write publishes a generation of its
  // own.
  const Uuid published = p.current();
  auto again = request;
  again.assertion.operation_uuid = Uuid::new_v7();
  auto replayed = p.engine.create_assertion_with_evidence(again);
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_TRUE((*replayed)->Equals(**created));
  struct Case {
    const char* name;
    std::function<void(AssertionEvidenceRequest&)> edit;
    std::string message;
    std::string code;
  };
  // The first three cases keep the assertion UUID, so the stored bundle is found and compared as a
  // whole. The last takes a new assertion UUID but keeps the evidence UUIDs, so the clash shows up
  // at the links and the message names evidence_uuid instead of the bundle.
  const std::vector<Case> cases = {
      {"one link more",
       [&](auto& r) {
         r.evidence.push_back({Uuid::new_v7(), p.bob, EvidenceSourceKind::kGraphNode,
                               EvidenceRole::kSupports, std::nullopt});
       },
       "assertion evidence bundle identity was reused for different canonical content",
       "KW_IDEMPOTENCY_CONFLICT"},
      {"other weight", [](auto& r) { r.evidence[0].weight = 0.25; },
       "assertion evidence bundle identity was reused for different canonical content",
       "KW_IDEMPOTENCY_CONFLICT"},
      {"other claim", [](auto& r) { r.assertion.claim = "ada met bob"; },
       "assertion evidence bundle identity was reused for different canonical content",
       "KW_IDEMPOTENCY_CONFLICT"},
      {"a link of another assertion", [&](auto& r) { r.assertion.assertion_uuid = Uuid::new_v7(); },
       "knowledge idempotency conflict: evidence_uuid", "KW_IDEMPOTENCY_CONFLICT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = request;
    c.edit(changed);
    expect_error(p.engine.create_assertion_with_evidence(changed), c.message, c.code);
    EXPECT_EQ(p.current(), published);
  }
}

TEST(EvidenceVerbsTest, RefusedBundlesPublishNothing) {
  KnowledgeProject p;
  // Each call draws a new evidence UUID, so two items share an identity only in the case that
  // copies one onto the other.
  const auto item = [&] {
    return EvidenceItem{Uuid::new_v7(), p.ada, EvidenceSourceKind::kGraphNode,
                        EvidenceRole::kSupports, std::nullopt};
  };
  // Pairs of faults pin the order of the checks: operation, then empty bundle, then graph
  // references, then items. Items are checked one after another and not field by field: with a nil
  // source in item 0 and a nil evidence UUID in item 1, the source is reported, because item 0
  // comes first.
  const std::vector<RefusalCase<AssertionEvidenceRequest>> cases = {
      {"nil operation before an empty bundle",
       [](auto& r) {
         r.assertion.operation_uuid = Uuid();
         r.evidence.clear();
       },
       "operation_uuid must not be nil", "KW_VALIDATION"},
      {"empty bundle before the references",
       [](auto& r) {
         r.evidence.clear();
         r.assertion.graph_refs.clear();
       },
       "assertion evidence bundle must not be empty", "KW_VALIDATION"},
      {"references before the items",
       [](auto& r) {
         r.assertion.graph_refs.clear();
         r.evidence[0].evidence_uuid = Uuid();
       },
       "assertion requires at least one graph reference", "KW_VALIDATION"},
      {"nil evidence of the second item",
       [](auto& r) {
         r.evidence[1].evidence_uuid = Uuid();
         r.evidence[0].source_uuid = Uuid();
       },
       "source_uuid must not be nil", "KW_VALIDATION"},
      {"missing source of an item", [](auto& r) { r.evidence[1].source_uuid = Uuid::new_v7(); },
       "evidence graph source UUID was not found", "KW_NOT_FOUND"},
      {"two items with one identity",
       [](auto& r) { r.evidence[1].evidence_uuid = r.evidence[0].evidence_uuid; },
       "duplicate knowledge identity: evidence_uuid", "KW_VALIDATION"},
  };
  const Uuid before = p.current();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssertionEvidenceRequest request{p.assertion_request(), {item(), item()}};
    c.edit(request);
    expect_error(p.engine.create_assertion_with_evidence(request), c.message, c.code);
    EXPECT_EQ(p.current(), before);
  }
}

TEST(EvidenceVerbsTest, ABundleOfTwoHundredFiftyLinksIsPagedByGeneration) {
  KnowledgeProject p;
  AssertionEvidenceRequest request{p.assertion_request(), {}};
  // The weights run from 0 to 249/250 = 0.996 and so stay within the accepted range.
  for (int i = 0; i < 250; ++i) {
    request.evidence.push_back({Uuid::new_v7(), Uuid::new_v4(), EvidenceSourceKind::kDocument,
                                EvidenceRole::kSupports, i / 250.0});
  }
  ASSERT_TRUE(p.engine.create_assertion_with_evidence(request));
  std::vector<int64_t> sizes;
  std::vector<bool> tokens;
  std::optional<std::string> after;
  std::optional<std::string> first_token;
  // The first call has no token and each later one passes the token of the page before. With 250
  // links and a page size of 100 the pages hold 100, 100 and 50 rows, and the last one carries no
  // token, which ends the loop.
  do {
    auto links = p.engine.list_evidence_links(std::nullopt, std::nullopt, page(100, after));
    ASSERT_TRUE(links) << links.error();
    sizes.push_back((*links)->num_rows());
    after = next_token(**links);
    tokens.push_back(after.has_value());
    if (!first_token) first_token = after;
  } while (after);
  EXPECT_EQ(sizes, (std::vector<int64_t>{100, 100, 50}));
  EXPECT_EQ(tokens, (std::vector<bool>{true, true, false}));
  // The token names the generation it was issued for and the offset of the next row, here 100
  // after the first full page.
  EXPECT_EQ(*first_token, "kw-page-v1:" + p.current().to_string() + ":100");

  const auto other = p.create_assertion();
  ASSERT_TRUE(p.engine.attach_evidence(attach_request(other.assertion_uuid, p.bob)));
  // The two writes above moved the project to another generation. The old token is refused instead
  // of being applied as offset 100 to a table that has changed.
  expect_error(p.engine.list_evidence_links(std::nullopt, std::nullopt, page(100, first_token)),
               "page token belongs to a different generation", "KW_PAGE_SNAPSHOT_GONE");
  auto of_bob = p.engine.list_evidence_links(other.assertion_uuid, p.bob, page());
  ASSERT_TRUE(of_bob);
  EXPECT_EQ((*of_bob)->num_rows(), 1);
  // The only link of this assertion has p.bob as its source, so both filters must match for a row
  // to be listed. An empty result is still a batch with all nine columns, and it has no token.
  auto none = p.engine.list_evidence_links(other.assertion_uuid, p.ada, page());
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->num_rows(), 0);
  EXPECT_EQ((*none)->num_columns(), 9);
  EXPECT_FALSE(next_token(**none));
}

TEST(EvidenceVerbsTest, ReadsRefuseBadArguments) {
  KnowledgeProject p;
  CancellationToken cancelled;
  cancelled.cancel();
  struct Case {
    const char* name;
    std::function<Batch()> read;
    std::string message;
    std::string code;
  };
  // An absent filter is std::nullopt; a nil UUID is an error and does not mean "no filter". The
  // cancelled lookup asks for a UUID that was never written, so getting KW_CANCELLED rather than
  // KW_NOT_FOUND shows that the token is honoured before the search reports its result.
  const std::vector<Case> cases = {
      {"nil lookup", [&] { return p.engine.evidence_link(Uuid(), nullptr); },
       "evidence_uuid must not be nil", "KW_VALIDATION"},
      {"never written", [&] { return p.engine.evidence_link(Uuid::new_v7(), nullptr); },
       "evidence link was not found", "KW_NOT_FOUND"},
      {"cancelled lookup", [&] { return p.engine.evidence_link(Uuid::new_v7(), &cancelled); },
       "operation was cancelled", "KW_CANCELLED"},
      {"nil filters, assertion first",
       [&] { return p.engine.list_evidence_links(Uuid(), Uuid(), page()); },
       "assertion_uuid must not be nil", "KW_VALIDATION"},
      {"nil source filter",
       [&] { return p.engine.list_evidence_links(std::nullopt, Uuid(), page()); },
       "source_uuid must not be nil", "KW_VALIDATION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(c.read(), c.message, c.code);
  }
}

TEST(EvidenceVerbsTest, TheSecondEngineOnOneGenerationPublishesNothing) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  // Must be opened before the first engine attaches its link: this engine then still works from
  // the generation that the attachment replaces.
  auto other = KnotWright::open(p.root().string(), {});
  ASSERT_TRUE(other);
  ASSERT_TRUE(p.engine.attach_evidence(attach_request(assertion.assertion_uuid, p.ada)));
  const Uuid published = p.current();
  // The request is valid in itself and has fresh UUIDs, so the refusal comes only from the
  // generation having moved. The bundle below checks the same for the other write call, which has
  // its own message.
  expect_error(other->attach_evidence(attach_request(assertion.assertion_uuid, p.ada)),
               "project generation changed before evidence publication", "KW_IDEMPOTENCY_CONFLICT");
  AssertionEvidenceRequest bundle{p.assertion_request(),
                                  {{Uuid::new_v7(), p.ada, EvidenceSourceKind::kGraphNode,
                                    EvidenceRole::kSupports, std::nullopt}}};
  expect_error(other->create_assertion_with_evidence(bundle),
               "project generation changed before assertion evidence publication",
               "KW_IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(p.current(), published);
}

// The committed evidence file of the current generation: its row groups and its links as a
// reader of the file alone sees them.
std::pair<int, std::vector<knowledge::EvidenceLink>> evidence_file(const KnowledgeProject& p) {
  auto generation = storage::resolve_current_generation(p.root());
  EXPECT_TRUE(generation);
  auto found = storage::find_participant(*generation, "knowledge", "evidence");
  EXPECT_TRUE(found && *found);
  const std::string& bytes = (*found)->bytes;
  const int row_groups = parquet::ReadMetaData(borrowed_buffer_reader(bytes))->num_row_groups();
  auto batches = knowledge::read_participant_batches(bytes);
  EXPECT_TRUE(batches) << batches.error();
  auto links = knowledge::decode_evidence_links(*batches);
  EXPECT_TRUE(links);
  return {row_groups, *links};
}

TEST(EvidenceVerbsTest, LinksAppendedToTheFileReadBackAsTheWholeTable) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  std::vector<AttachEvidenceRequest> requests;
  std::vector<std::shared_ptr<arrow::RecordBatch>> rows;
  // The first write stages the table whole, each later one adds a row group, until the bound
  // makes a write stage it whole again.
  for (int i = 0; i < knowledge::kAppendedRowGroups + 1; ++i) {
    requests.push_back(attach_request(assertion.assertion_uuid, p.ada));
    auto attached = p.engine.attach_evidence(requests.back());
    ASSERT_TRUE(attached) << attached.error();
    rows.push_back(*attached);
    const auto [row_groups, links] = evidence_file(p);
    EXPECT_EQ(row_groups, i < knowledge::kAppendedRowGroups ? i + 1 : 1);
    ASSERT_EQ(links.size(), rows.size());
    // Encoding the decoded links again allows a row by row comparison with what each attach
    // returned. It is repeated after every write, so an append that damaged or reordered earlier
    // rows would fail at once.
    auto encoded = knowledge::encode_evidence_links(links);
    ASSERT_TRUE(encoded);
    for (size_t r = 0; r < rows.size(); ++r) {
      EXPECT_TRUE((*encoded)->Slice(static_cast<int64_t>(r), 1)->Equals(*rows[r])) << i << " " << r;
    }
  }
  // A link of an appended row group replays as any other.
  const Uuid published = p.current();
  // Index 2 needs at least three requests, so this line relies on kAppendedRowGroups being 2 or
  // more.
  auto again = p.engine.attach_evidence(requests[2]);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*again)->Equals(*rows[2]));
  EXPECT_EQ(p.current(), published);
}

}  // namespace
}  // namespace kw::api
