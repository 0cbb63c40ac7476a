/*
 * Drives the assertion calls of an engine opened on a temporary project directory and checks the
 * Arrow batches, the exact error text and code, and the project's current generation. Tests start
 * from an AssertionProject, which seeds a small graph and hands out a valid request; table-driven
 * cases then copy or rebuild that request and spoil one part of it. The generation UUID is the
 * witness for writes: it must change after a successful create and stay the same after a refusal
 * or a replay. The last test goes round create_assertion and publishes hand-edited participants,
 * so that the checks on committed data can be reached.
 */
#include "api/knowledge/assertion_verbs.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/engine/capabilities.h"
#include "api/engine/engine_test_util.h"
#include "api/knowledge/knowledge_publication.h"
#include "api/query/statement_entry.h"
#include "invocation/page_tokens.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/knowledge_participants.h"
#include "provenance/provenance_participants.h"

namespace kw::api::assertion_verbs_test {
namespace {

namespace fs = std::filesystem;
using knowledge::GraphRefKind;
using knowledge::GraphRefRole;
using testing::current_generation;
using testing::TempDir;

// A project with two nodes joined by one edge, and the knowledge (and, unless told otherwise,
// provenance) capabilities.
struct AssertionProject {
  // Must stay declared before engine: members are initialised in declaration order and open()
  // reads dir. Destruction runs the other way, so the engine is gone before the directory object
  // is.
  TempDir dir;
  KnotWright engine;
  Uuid ada;
  Uuid bob;
  Uuid knows;

  // Calls the member function open() from the initialiser list, before ada, bob and knows are
  // constructed, so open() may touch nothing but dir. Failures here use EXPECT and an early return
  // because the fatal ASSERT macros can't be used in a constructor; the three UUIDs then keep
  // their default value.
  explicit AssertionProject(bool provenance = true) : engine(open(provenance)) {
    // One statement creates and returns all three entities, so their UUIDs come from a single row.
    auto created = execute(engine, "CREATE (a:Person)-[r:KNOWS]->(b:Person) RETURN a, r, b");
    EXPECT_TRUE(created) << created.error();
    if (!created) return;
    const auto& row = *created->batches.front();
    ada = created_uuid(row, "a", "node_uuid");
    knows = created_uuid(row, "r", "edge_uuid");
    bob = created_uuid(row, "b", "node_uuid");
  }
  // Reads row 0 of an entity column, which is a struct whose UUID child is a 16-byte fixed-size
  // binary. The casts are unchecked, so the column and the field must exist with exactly these
  // types.
  static Uuid created_uuid(const arrow::RecordBatch& row, const std::string& column,
                           const std::string& field) {
    auto entity = std::static_pointer_cast<arrow::StructArray>(row.GetColumnByName(column));
    auto uuids =
        std::static_pointer_cast<arrow::FixedSizeBinaryArray>(entity->GetFieldByName(field));
    return *Uuid::from_bytes({uuids->GetValue(0), 16});
  }
  // Opens the project, then enables knowledge and, if asked, provenance. Each capability is
  // enabled as a separate call with its own fresh UUID. Leaving provenance out is what lets a
  // later test see a write refused for that reason alone.
  KnotWright open(bool provenance) {
    auto e = KnotWright::open(dir.path().string(), {});
    EXPECT_TRUE(e) << e.error();
    std::vector<ProjectCapability> capabilities = {ProjectCapability::kKnowledge};
    if (provenance) capabilities.push_back(ProjectCapability::kProvenance);
    for (const auto c : capabilities) {
      EXPECT_TRUE(enable_capability(*e, {c, 1, Uuid::new_v7(), std::nullopt}));
    }
    // Moves the engine out of the Result; returning *e without the move would ask for a copy,
    // since *e is an lvalue.
    return std::move(*e);
  }
  fs::path root() const { return dir.path(); }

  // Draws new UUIDs on every call, so two requests with the same claim are still different
  // assertions. To repeat an assertion, keep the request and copy it. The order of the references
  // matters to the tests: index 0 is ada, index 1 is the edge, and bob is last, which is what
  // edits by index, pop_back() and resize(1) rely on. It also differs from the stored order, so
  // reading back subject, object, context shows that the engine sorts them.
  AssertionCreateRequest request(std::string claim = "ada knows bob") const {
    return {Uuid::new_v7(),
            Uuid::new_v7(),
            std::move(claim),
            {{ada, GraphRefKind::kNode, GraphRefRole::kSubject, 0},
             {knows, GraphRefKind::kEdge, GraphRefRole::kContext, 0},
             {bob, GraphRefKind::kNode, GraphRefRole::kObject, 0}},
            std::nullopt};
  }
};

// The default limit of 100 is above the row counts built in this file, so page() without arguments
// reads everything at once. An empty `after` starts at the first row.
invocation::PageRequest page(uint32_t limit = 100, std::optional<std::string> after = {},
                             const CancellationToken* cancellation = nullptr) {
  invocation::PageRequest p;
  p.limit = limit;
  p.after = std::move(after);
  p.cancellation = cancellation;
  return p;
}

// Gives nullopt both when the schema has no metadata at all and when the token key is missing;
// either way there is no further page.
std::optional<std::string> next_token(const arrow::RecordBatch& batch) {
  const auto& metadata = batch.schema()->metadata();
  if (!metadata) return std::nullopt;
  auto value = metadata->Get(std::string(knowledge::kNextPageTokenKey));
  if (!value.ok()) return std::nullopt;
  return *value;
}

Uuid uuid_at(const arrow::RecordBatch& batch, const std::string& column, int64_t row) {
  auto array = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(
      batch.GetColumnByName(column));
  // GetValue points at the 16 bytes of the given row, and the dereference requires that they form
  // a valid UUID.
  return *Uuid::from_bytes({array->GetValue(row), 16});
}

// Copies a string column out, so that a test can compare values, order and length in one
// EXPECT_EQ.
std::vector<std::string> texts(const arrow::RecordBatch& batch, const std::string& column) {
  auto array = std::static_pointer_cast<arrow::StringArray>(batch.GetColumnByName(column));
  std::vector<std::string> out;
  for (int64_t i = 0; i < array->length(); ++i) out.emplace_back(array->GetView(i));
  return out;
}

// Compares the whole message, not a part of it, because several refusals share one code and differ
// only in their text.
void expect_error(const Result<std::shared_ptr<arrow::RecordBatch>>& result,
                  const std::string& message, const std::string& code) {
  // Guards the error() calls below. A fatal failure returns from this helper only; the calling
  // test goes on with its next line.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), message);
  EXPECT_EQ(result.error().code(), code);
}

TEST(AssertionVerbsTest, CreatedAssertionIsReadBackListedAndTracedInProvenance) {
  AssertionProject p;
  const auto request = p.request();
  // Taken after the project is seeded and before the create, so the later difference can come only
  // from the assertion.
  const Uuid before = current_generation(p.root());
  auto created = p.engine.create_assertion(request);
  ASSERT_TRUE(created) << created.error();
  ASSERT_EQ((*created)->num_rows(), 1);
  // The second argument makes the comparison cover schema metadata as well as field names and
  // types.
  EXPECT_TRUE((*created)->schema()->Equals(*knowledge::assertion_schema(), true));
  EXPECT_EQ(uuid_at(**created, "assertion_uuid", 0), request.assertion_uuid);
  EXPECT_EQ(texts(**created, "claim"), std::vector<std::string>{"ada knows bob"});
  const Uuid published = current_generation(p.root());
  EXPECT_NE(published, before);
  // The engine that published has to move to the new generation itself, without being reopened. An
  // engine left on the old one is refused at its next write, as a later test shows.
  EXPECT_EQ(testing::engine_generation(p.engine), published);

  // The single lookup and the unfiltered list must both return the very row that create returned,
  // including the values the engine filled in.
  auto read = p.engine.assertion(request.assertion_uuid, nullptr);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE((*read)->Equals(**created));
  auto listed = p.engine.list_assertions(std::nullopt, page());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE((*listed)->Equals(**created));

  // Stored order of the references: subject, object, context.
  auto refs = p.engine.assertion_graph_refs(request.assertion_uuid, page());
  ASSERT_TRUE(refs) << refs.error();
  EXPECT_EQ(texts(**refs, "role"), (std::vector<std::string>{"subject", "object", "context"}));
  EXPECT_EQ(texts(**refs, "graph_kind"), (std::vector<std::string>{"node", "node", "edge"}));
  // Row 2 is the context reference, so it holds the edge although the request named the edge
  // second.
  EXPECT_EQ(uuid_at(**refs, "graph_uuid", 2), p.knows);

  // The event names the operation; the lineage reads the references and writes the assertion.
  auto generation = storage::resolve_current_generation(p.root());
  ASSERT_TRUE(generation);
  auto provenance = provenance::load_provenance_participants(*generation);
  ASSERT_TRUE(provenance) << provenance.error();
  const Uuid provenance_uuid = uuid_at(**created, "provenance_uuid", 0);
  // The event is found through the provenance_uuid stored in the assertion row, so other events in
  // the project don't matter. The check against end() must come before the event is dereferenced.
  auto event = std::find_if(provenance->events.begin(), provenance->events.end(),
                            [&](const auto& e) { return e.provenance_uuid == provenance_uuid; });
  ASSERT_NE(event, provenance->events.end());
  EXPECT_EQ(event->operation_uuid, request.operation_uuid);
  EXPECT_EQ(event->event_kind, provenance::ProvenanceEventKind::kCreateAssertion);
  // Keeps the ordinal beside each input, because the order in which lineage rows are loaded isn't
  // relied on; sorting by ordinal restores it.
  std::vector<std::pair<Uuid, uint32_t>> inputs;
  std::vector<Uuid> outputs;
  for (const auto& l : provenance->lineage) {
    if (l.provenance_uuid != provenance_uuid) continue;
    if (l.role == provenance::LineageRole::kInput) inputs.emplace_back(l.subject_uuid, l.ordinal);
    if (l.role == provenance::LineageRole::kOutput) outputs.push_back(l.subject_uuid);
  }
  std::sort(inputs.begin(), inputs.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  // The ordinals follow the stored order of the references, not the order of the request: bob gets
  // 1 and the edge gets 2, although the request listed the edge before bob.
  EXPECT_EQ(inputs, (std::vector<std::pair<Uuid, uint32_t>>{
                        {p.ada, 0}, {p.bob, 1}, {p.knows, 2}}));
  EXPECT_EQ(outputs, std::vector<Uuid>{request.assertion_uuid});
}

// The assertion UUID is the key that decides between replay and conflict. With equal content the
// first row comes back and nothing is published; with different content the call fails. Operation
// and actor are not part of the compared content.
TEST(AssertionVerbsTest, ARepeatedRequestIsAReplayAndOtherContentAConflict) {
  AssertionProject p;
  const auto request = p.request();
  auto created = p.engine.create_assertion(request);
  ASSERT_TRUE(created) << created.error();
  const Uuid published = current_generation(p.root());

  // Keeps the assertion UUID, claim and references, and changes only who asks and under which
  // operation.
  auto again = request;
  again.operation_uuid = Uuid::new_v7();
  again.actor_uuid = Uuid::new_v7();
  auto replayed = p.engine.create_assertion(again);
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_TRUE((*replayed)->Equals(**created));  // same provenance_uuid and recorded_at
  EXPECT_EQ(current_generation(p.root()), published);

  struct Case {
    const char* name;
    std::function<void(AssertionCreateRequest&)> edit;
  };
  // Every edit leaves the assertion UUID alone and changes one piece of content. In "other role"
  // the edge becomes an object with ordinal 1 because bob already holds object 0, so the pairs of
  // role and ordinal stay distinct.
  const std::vector<Case> cases = {
      {"other claim", [](auto& r) { r.claim = "ada met bob"; }},
      {"other role",
       [](auto& r) { r.graph_refs[1] = {r.graph_refs[1].graph_uuid, GraphRefKind::kEdge,
                                        GraphRefRole::kObject, 1}; }},
      {"fewer references", [](auto& r) { r.graph_refs.pop_back(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps the edits from adding up.
    auto changed = request;
    c.edit(changed);
    expect_error(p.engine.create_assertion(changed),
                 "assertion UUID was reused for different canonical content",
                 "KW_IDEMPOTENCY_CONFLICT");
    EXPECT_EQ(current_generation(p.root()), published);
  }
}

TEST(AssertionVerbsTest, RefusedRequestsPublishNothing) {
  AssertionProject p;
  struct Case {
    const char* name;
    std::function<void(AssertionCreateRequest&, const AssertionProject&)> edit;
    std::string message;
    std::string code;
  };
  // A nil graph UUID is reported as a validation error, before any lookup could call it unknown.
  // The lookup goes by kind as well as by UUID: ada's UUID exists, but given as an edge it is not
  // found, and the same holds for the edge given as a node.
  const std::vector<Case> cases = {
      {"nil operation", [](auto& r, auto&) { r.operation_uuid = Uuid(); },
       "operation_uuid must not be nil", "KW_VALIDATION"},
      {"nil actor", [](auto& r, auto&) { r.actor_uuid = Uuid(); }, "actor_uuid must not be nil",
       "KW_VALIDATION"},
      {"no references", [](auto& r, auto&) { r.graph_refs.clear(); },
       "assertion requires at least one graph reference", "KW_VALIDATION"},
      {"nil graph UUID", [](auto& r, auto&) { r.graph_refs[1].graph_uuid = Uuid(); },
       "graph_uuid must not be nil", "KW_VALIDATION"},
      {"unknown node", [](auto& r, auto&) { r.graph_refs[0].graph_uuid = Uuid::new_v7(); },
       "assertion graph UUID was not found", "KW_NOT_FOUND"},
      {"node given as an edge",
       [](auto& r, auto&) { r.graph_refs[0].graph_kind = GraphRefKind::kEdge; },
       "assertion graph UUID was not found", "KW_NOT_FOUND"},
      {"edge given as a node",
       [](auto& r, auto&) { r.graph_refs[1].graph_kind = GraphRefKind::kNode; },
       "assertion graph UUID was not found", "KW_NOT_FOUND"},
      {"version-4 assertion", [](auto& r, auto&) { r.assertion_uuid = Uuid::new_v4(); },
       "invalid knowledge assertion_uuid: must be UUIDv7", "KW_VALIDATION"},
      {"empty claim", [](auto& r, auto&) { r.claim.clear(); },
       "invalid knowledge claim: must not be empty", "KW_VALIDATION"},
  };
  const Uuid before = current_generation(p.root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so a case differs from a valid request only by its own edit and
    // can't collide with the assertion UUID of another.
    auto request = p.request();
    c.edit(request, p);
    expect_error(p.engine.create_assertion(request), c.message, c.code);
    // One baseline serves the whole loop, since no case may move the generation.
    EXPECT_EQ(current_generation(p.root()), before);
  }
  // The same node twice under two roles is found once and stored twice.
  auto request = p.request();
  request.graph_refs = {{p.ada, GraphRefKind::kNode, GraphRefRole::kSubject, 0},
                        {p.ada, GraphRefKind::kNode, GraphRefRole::kObject, 0}};
  ASSERT_TRUE(p.engine.create_assertion(request));
  auto refs = p.engine.assertion_graph_refs(request.assertion_uuid, page());
  ASSERT_TRUE(refs);
  EXPECT_EQ((*refs)->num_rows(), 2);
}

// Checks the page boundary from both sides for three reads: a limit equal to the row count, and a
// limit one below it followed by the rest.
TEST(AssertionVerbsTest, PagesEndWhereTheirRowsEnd) {
  AssertionProject p;
  std::vector<Uuid> assertions;
  for (int i = 0; i < 3; ++i) {
    auto request = p.request("claim " + std::to_string(i));
    // Leaves the third assertion without bob, so filtering by bob matches two of the three and
    // shows that the filter works before the paging does.
    if (i == 2) request.graph_refs.resize(1);  // ada only
    ASSERT_TRUE(p.engine.create_assertion(request));
    assertions.push_back(request.assertion_uuid);
  }
  // Read after the last create, because a page token carries the generation it was issued for; a
  // write after this line would change the expected prefix.
  const Uuid generation = current_generation(p.root());
  const std::string prefix = "kw-page-v1:" + generation.to_string() + ":";
  struct Case {
    const char* name;
    std::function<Result<std::shared_ptr<arrow::RecordBatch>>(const invocation::PageRequest&)>
        read;
    uint32_t rows;  // matching rows in all
  };
  const std::vector<Case> cases = {
      {"assertions", [&](const auto& pg) { return p.engine.list_assertions(std::nullopt, pg); },
       3},
      {"assertions of bob", [&](const auto& pg) { return p.engine.list_assertions(p.bob, pg); },
       2},
      {"graph references",
       [&](const auto& pg) { return p.engine.assertion_graph_refs(assertions[0], pg); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A page that is exactly full must not carry a token: with 3 matching rows and limit 3 nothing
    // is left. Code that issues a token whenever a page is full would fail here.
    auto whole = c.read(page(c.rows));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ((*whole)->num_rows(), c.rows);
    EXPECT_FALSE(next_token(**whole));
    auto first = c.read(page(c.rows - 1));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)->num_rows(), c.rows - 1);
    const auto token = next_token(**first);
    // The last part of the token is the number of rows already read. For the 3 assertions limit 2
    // gives a token ending in ":2"; for the 2 of bob limit 1 gives ":1".
    EXPECT_EQ(token, prefix + std::to_string(c.rows - 1));
    // Goes on with the same limit. With 3 rows and limit 2 the second page starts after row 2 and
    // holds the single remaining row.
    auto rest = c.read(page(c.rows - 1, token));
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ((*rest)->num_rows(), 1);
    EXPECT_FALSE(next_token(**rest));
  }
  // Filtering by a UUID that no assertion refers to is no error. The empty batch still has its
  // five columns, so a caller can read the schema without a special case.
  auto none = p.engine.list_assertions(Uuid::new_v7(), page());
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->num_rows(), 0);
  EXPECT_EQ((*none)->num_columns(), 5);
}

TEST(AssertionVerbsTest, ReadsRefuseBadArguments) {
  AssertionProject p;
  const auto request = p.request();
  ASSERT_TRUE(p.engine.create_assertion(request));
  CancellationToken cancelled;
  // Cancelled before any read starts, so the cases that use it need no timing.
  cancelled.cancel();
  struct Case {
    const char* name;
    std::function<Result<std::shared_ptr<arrow::RecordBatch>>()> read;
    std::string message;
    std::string code;
  };
  // The cancelled lookup uses a committed UUID, so cancellation is the only thing that can make it
  // fail.
  const Uuid known = request.assertion_uuid;
  // The lambdas capture by reference and run in the loop below, so p, known and cancelled must
  // outlive the table. Asking for the references of an unknown assertion is an error, unlike
  // listing with an unknown graph UUID, which gives an empty page.
  const std::vector<Case> cases = {
      {"nil lookup", [&] { return p.engine.assertion(Uuid(), nullptr); },
       "assertion_uuid must not be nil", "KW_VALIDATION"},
      {"unknown lookup", [&] { return p.engine.assertion(Uuid::new_v7(), nullptr); },
       "assertion was not found", "KW_NOT_FOUND"},
      {"cancelled lookup", [&] { return p.engine.assertion(known, &cancelled); },
       "operation was cancelled", "KW_CANCELLED"},
      {"nil filter", [&] { return p.engine.list_assertions(Uuid(), page()); },
       "graph_uuid must not be nil", "KW_VALIDATION"},
      {"cancelled list",
       [&] { return p.engine.list_assertions(std::nullopt, page(100, {}, &cancelled)); },
       "operation was cancelled", "KW_CANCELLED"},
      {"zero limit", [&] { return p.engine.list_assertions(std::nullopt, page(0)); },
       "page limit must be in 1..=10000", "KW_VALIDATION"},
      {"nil refs", [&] { return p.engine.assertion_graph_refs(Uuid(), page()); },
       "assertion_uuid must not be nil", "KW_VALIDATION"},
      {"refs of unknown", [&] { return p.engine.assertion_graph_refs(Uuid::new_v7(), page()); },
       "assertion was not found", "KW_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(c.read(), c.message, c.code);
  }
}

// Only the write depends on provenance. Listing still works in such a project and shows that the
// refused request left no row.
TEST(AssertionVerbsTest, AProjectWithoutProvenanceRefusesTheWrite) {
  AssertionProject p(/*provenance=*/false);
  expect_error(p.engine.create_assertion(p.request()), "capability provenance is not enabled",
               "KW_CAPABILITY_DISABLED");
  auto listed = p.engine.list_assertions(std::nullopt, page());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)->num_rows(), 0);
}

TEST(AssertionVerbsTest, AnEngineBehindTheProjectDoesNotPublish) {
  AssertionProject p;
  // Opened before the write below, so this engine still stands on the generation that p.engine is
  // about to replace.
  auto behind = KnotWright::open(p.root().string(), {});
  ASSERT_TRUE(behind);
  ASSERT_TRUE(p.engine.create_assertion(p.request()));
  const Uuid published = current_generation(p.root());
  // The request is valid and has fresh UUIDs, so the refusal is about the generation and not about
  // reused content. Both carry the same code; the message tells them apart.
  expect_error(behind->create_assertion(p.request()),
               "project generation changed before assertion publication",
               "KW_IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(current_generation(p.root()), published);
}

// Publishes the current generation with the assertion participants replaced by `participants`.
void publish_assertion_participants(AssertionProject& p,
                                    std::vector<storage::StagedParticipant> participants) {
  auto base = storage::resolve_current_generation(p.root());
  ASSERT_TRUE(base);
  static constexpr ParticipantName kReplaced[] = {{"knowledge", "assertions"},
                                                  {"knowledge", "assertion_graph_refs"}};
  const Uuid operation_uuid = Uuid::new_v7();
  KnowledgePublication publication;
  publication.operation_uuid = operation_uuid;
  publication.replaced = kReplaced;
  publication.participants = std::move(participants);
  // The cases edit the bytes after encoding: the store digests them again.
  for (auto& participant : publication.participants) participant.content_sha256.reset();
  // The publication calls this back with the sorted participants to derive the generation UUID
  // from them and the operation. The UUID is captured by value, so the callback doesn't depend on
  // this function's local.
  publication.generation_uuid = [operation_uuid](const auto& sorted) {
    return assertion_generation_digest(operation_uuid, sorted);
  };
  publication.generation_changed = "project generation changed before assertion publication";
  auto published = publish_knowledge_generation(p.engine, *base, std::move(publication));
  ASSERT_TRUE(published) << published.error();
}

// Both listing and creating must run the same checks on what is already committed, and report a
// mismatch in the same words.
TEST(AssertionVerbsTest, CommittedParticipantsAreCheckedBeforeTheyAreRead) {
  struct Case {
    const char* name;
    std::function<void(std::vector<storage::StagedParticipant>&)> edit;
    std::optional<std::string> error;  // none: an empty family
  };
  // Index 0 is the assertions participant and index 1 the graph references, which is why
  // pop_back() leaves only the former and erase(begin()) only the latter. The last case keeps its
  // row count of zero and must read as an empty family even though its bytes aren't Parquet.
  const std::vector<Case> cases = {
      {"only the assertions", [](auto& ps) { ps.pop_back(); },
       "knowledge assertion participant set is incomplete"},
      {"only the references", [](auto& ps) { ps.erase(ps.begin()); },
       "knowledge assertion participant set is incomplete"},
      {"other record version", [](auto& ps) { ps[1].record_version = 2; },
       "unsupported knowledge participant contract"},
      {"other schema", [](auto& ps) { ps[1].schema_fingerprint.fill(7); },
       "unsupported knowledge participant contract"},
      {"other encoding",
       [](auto& ps) { ps[0].encoding = storage::ParticipantEncoding::kJson; },
       "unsupported knowledge participant contract"},
      {"zero rows, not Parquet", [](auto& ps) { ps[0].bytes = "not parquet"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case publishes its own edited generation, so it needs a project of its own; a mismatch
    // left by one case would otherwise block the next.
    AssertionProject p;
    auto participants = knowledge::encode_assertion_participants({});
    ASSERT_TRUE(participants);
    c.edit(*participants);
    publish_assertion_participants(p, std::move(*participants));
    auto listed = p.engine.list_assertions(std::nullopt, page());
    if (!c.error) {
      ASSERT_TRUE(listed) << listed.error();
      EXPECT_EQ((*listed)->num_rows(), 0);
      continue;
    }
    expect_error(listed, *c.error, "KW_SCHEMA_MISMATCH");
    // A new assertion has to be refused too, although the request itself is valid, because the
    // family it would be added to can't be read.
    expect_error(p.engine.create_assertion(p.request()), *c.error, "KW_SCHEMA_MISMATCH");
  }
}

}  // namespace
}  // namespace kw::api::assertion_verbs_test
