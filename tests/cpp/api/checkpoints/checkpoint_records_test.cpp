/*
 * Builds small Parquet participants in a temporary directory and checks how their rows become
 * logical records with an identity and a fingerprint. A test fills a Generation, may edit the
 * returned manifest descriptor so that it disagrees with the bytes on disk, and passes a handle to
 * collect_logical_records or check_logical_records. The first returns the records and the second
 * only a verdict, so the failure tests require both to refuse with the same error. Other tests
 * skip the files and hand record batches straight to the collectors, comparing the whole-batch
 * route with the row-by-row one. The last test covers the mapping from capability and family to
 * scope.
 */
#include "api/checkpoints/checkpoint_records.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "knowledge/knowledge_participants.h"
#include "provenance/provenance_set.h"
#include "storage/project/publication_request.h"
#include "storage/project/project_test_util.h"

namespace kw::api::checkpoint_records_test {
namespace {

namespace fs = std::filesystem;
using storage::testing::TempDir;

// The function-local static keeps the table specs alive for the whole run, so the returned
// reference stays valid. The lineage table is found by position, as the second entry; a change in
// the order of provenance_table_specs() would silently hand the tests another table.
const knowledge::KnowledgeTableSpec& lineage_spec() {
  static const auto specs = provenance::provenance_table_specs();
  return specs[1];
}

// Only the first byte varies, so two values of n give two different UUIDs. Bytes 6 and 8 carry the
// version and variant bits of a well-formed UUID: uuid_bytes(1) reads
// 01000000-0000-8000-8000-000000000000.
std::array<uint8_t, 16> uuid_bytes(uint8_t n) {
  std::array<uint8_t, 16> b{};
  b[0] = n;
  b[6] = 0x80;
  b[8] = 0x80;
  return b;
}

// Lineage rows: each gives its lineage UUID byte and its ordinal.
std::shared_ptr<arrow::RecordBatch> lineage_rows(const std::vector<std::pair<uint8_t, uint32_t>>& rows) {
  // The builders follow the lineage columns by hand. Their order in the Make call below has to
  // agree with lineage_spec().schema, because RecordBatch::Make does not compare the arrays with
  // the schema.
  arrow::FixedSizeBinaryBuilder lineage(arrow::fixed_size_binary(16)), prov(arrow::fixed_size_binary(16)),
      subject(arrow::fixed_size_binary(16));
  arrow::StringBuilder kind, role;
  arrow::UInt32Builder ordinal, version;
  for (const auto& [id, ord] : rows) {
    EXPECT_TRUE(lineage.Append(uuid_bytes(id).data()).ok());
    // Provenance and subject are the same in each row, as are kind, role and version. Two rows can
    // therefore differ only in lineage UUID and ordinal, which lets a test repeat one and vary the
    // other.
    EXPECT_TRUE(prov.Append(uuid_bytes(200).data()).ok());
    EXPECT_TRUE(subject.Append(uuid_bytes(201).data()).ok());
    EXPECT_TRUE(kind.Append("node").ok());
    EXPECT_TRUE(role.Append("subject").ok());
    EXPECT_TRUE(ordinal.Append(ord).ok());
    EXPECT_TRUE(version.Append(1).ok());
  }
  return arrow::RecordBatch::Make(
      lineage_spec().schema, static_cast<int64_t>(rows.size()),
      {*lineage.Finish(), *prov.Finish(), *subject.Finish(), *kind.Finish(), *role.Finish(),
       *ordinal.Finish(), *version.Finish()});
}

// A generation directory with hand-made participants, read through an in-memory manifest.
struct Generation {
  // Handles made from this object carry paths into this directory, so a Generation has to outlive
  // the handles and whatever reads through them.
  TempDir dir;
  storage::GenerationManifest manifest;

  // Writes the bytes where the descriptor says they are and lists the descriptor in the manifest.
  // The returned reference points into the manifest's vector: change it at once, because the next
  // add may reallocate the vector and leave it dangling. Such a change touches the manifest only,
  // as the file is already written, and that is how the tests make the two disagree.
  storage::ParticipantDescriptor& add(storage::RequestParticipant participant) {
    auto descriptor = storage::describe_participant(participant);
    const fs::path path = dir.path() / "participants" / descriptor.relative_path;
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anything reads the file back.
    std::ofstream(path, std::ios::binary) << participant.bytes;
    manifest.participants.push_back(descriptor);
    return manifest.participants.back();
  }
  storage::ParticipantDescriptor& add_lineage(std::shared_ptr<arrow::RecordBatch> batch) {
    return add(*knowledge::write_participant_parquet(lineage_spec(), batch));
  }
  // Copies the manifest as it stands. A descriptor edited after this call does not change a handle
  // already given out, so the tests finish their edits first.
  storage::GenerationHandle handle() const {
    storage::GenerationHandle h;
    h.root = dir.path();
    h.generation_dir = dir.path();
    h.manifest = std::make_shared<const storage::GenerationManifest>(manifest);
    return h;
  }
};

Result<LogicalRecordMap> collect(const Generation& g, CheckpointDiffScope scope,
                                 const CancellationToken* token = nullptr) {
  return collect_logical_records(g.handle(), scope, token);
}

TEST(LogicalRecordsTest, TableRowsBecomeRecordsKeyedByIdentity) {
  Generation g;
  // The rows go in as 2 then 1. The UUIDs are sorted before the comparison below, so the test
  // fixes which records exist and not the order in which the map gives them.
  g.add_lineage(lineage_rows({{2, 0}, {1, 0}}));
  const auto first = collect(g, CheckpointDiffScope::kProvenance);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  std::vector<Uuid> uuids;
  for (const auto& [key, value] : *first) {
    EXPECT_EQ(key.scope, "provenance");
    EXPECT_EQ(key.record_family_id, "lineage");
    ASSERT_TRUE(value.record_uuid);
    uuids.push_back(*value.record_uuid);
  }
  std::sort(uuids.begin(), uuids.end());
  EXPECT_EQ(uuids, (std::vector<Uuid>{Uuid(uuid_bytes(1)), Uuid(uuid_bytes(2))}));
  const auto again = collect(g, CheckpointDiffScope::kAll);
  ASSERT_TRUE(again);
  // This has to be asserted before std::equal, whose three-iterator form reads as many elements
  // from the second range as the first one has.
  ASSERT_EQ(again->size(), first->size());
  EXPECT_TRUE(std::equal(first->begin(), first->end(), again->begin(), [](const auto& a, const auto& b) {
    return a.first == b.first && a.second.record_fingerprint == b.second.record_fingerprint;
  }));
  // The checking form has to accept the same generation that the collecting form just accepted.
  EXPECT_TRUE(check_logical_records(g.handle(), nullptr));
  // Out of scope: nothing is read.
  const auto other = collect(g, CheckpointDiffScope::kKnowledge);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST(LogicalRecordsTest, ParticipantContractFailures) {
  struct Case {
    std::string name;
    // Fills a fresh Generation. Most builders add a valid lineage participant and then change one
    // field of its descriptor, so a single rule is broken at a time.
    std::function<void(Generation&)> build;
    std::string code;
    std::string message;  // a prefix
  };
  // The first two cases stand on either side of the row limit. A manifest count of 1'000'001 is
  // refused as a contract mismatch, while 1'000'000 passes that check and fails only once the
  // file's single row is counted. The duplicate case repeats UUID byte 1 with ordinals 0 and 5,
  // which shows that the ordinal does not make a lineage row distinct.
  const std::vector<Case> cases = {
      {"row limit exceeded", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}})).row_count = 1'000'001; },
       "KW_SCHEMA_MISMATCH", "checkpoint diff contract mismatch for provenance@lineage"},
      {"row limit met, count differs", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}})).row_count = 1'000'000; },
       "KW_SCHEMA_MISMATCH", "checkpoint participant row count does not match its manifest"},
      {"one row more than the manifest", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}, {2, 0}})).row_count = 1; },
       "KW_SCHEMA_MISMATCH", "checkpoint participant row count does not match its manifest"},
      {"other encoding", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}})).encoding = "json"; },
       "KW_SCHEMA_MISMATCH", "checkpoint diff contract mismatch for provenance@lineage"},
      {"other record version", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}})).record_version = 2; },
       "KW_SCHEMA_MISMATCH", "checkpoint diff contract mismatch for provenance@lineage"},
      {"duplicate identity", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}, {1, 5}})); },
       "KW_SCHEMA_MISMATCH", "checkpoint participant has duplicate logical identity"},
      {"unknown family", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}})).record_family_id = "other"; },
       "KW_SCHEMA_MISMATCH", "no logical checkpoint diff adapter for provenance@other"},
      {"not parquet", [](Generation& g) {
         // A real participant is written first so that the capability, family and versions are
         // right and only the bytes are wrong. The content digest is cleared because one taken
         // from the real bytes would not fit the replacement text.
         auto p = *knowledge::write_participant_parquet(lineage_spec(), lineage_rows({{1, 0}}));
         p.bytes = "not a parquet file";
         p.content_sha256.reset();
         g.add(std::move(p));
       }, "KW_VALIDATION", "invalid checkpoint parquet: "},
      {"other workspace family", [](Generation& g) {
         // Built by hand, since the lineage spec cannot supply a workspace participant. The
         // capability is one the collector handles, as the ScopeOfParticipant cases show, but the
         // family name is not registered, so the failure is about the family.
         storage::RequestParticipant p;
         p.capability_id = "workspace";
         p.capability_version = 1;
         p.record_family_id = "mystery";
         p.record_version = 1;
         p.bytes = "{}";
         g.add(std::move(p));
       }, "KW_SCHEMA_MISMATCH", "unregistered workspace checkpoint diff participant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Generation g;
    c.build(g);
    const auto records = collect(g, CheckpointDiffScope::kAll);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().code(), c.code);
    // Only the start is compared, because "invalid checkpoint parquet: " is followed by further
    // detail that the table leaves out. The collecting and checking messages are compared in full
    // further down.
    EXPECT_EQ(records.error().message().substr(0, c.message.size()), c.message);
    // A check that keeps nothing refuses the same participants with the same errors.
    const auto checked = check_logical_records(g.handle(), nullptr);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), c.code);
    EXPECT_EQ(checked.error().message(), records.error().message());
  }
}

// The same collection run for an import names the imported generation, not a checkpoint.
TEST(LogicalRecordsTest, ContractFailuresNameTheCallersSource) {
  struct Case {
    std::string name;
    std::function<void(Generation&)> build;
    std::string message;
  };
  // These messages are compared whole, unlike the prefixes in the test before. That matters for
  // the unreadable file: under this source name the message names the participant and carries no
  // further detail after it.
  const std::vector<Case> cases = {
      {"row limit exceeded", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}})).row_count = 1'000'001; },
       "imported generation participant contract mismatch for provenance@lineage"},
      {"other encoding", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}})).encoding = "json"; },
       "imported generation participant contract mismatch for provenance@lineage"},
      {"one row more than the manifest", [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}, {2, 0}})).row_count = 1; },
       "imported generation participant row count does not match its manifest"},
      {"not parquet", [](Generation& g) {
         auto p = *knowledge::write_participant_parquet(lineage_spec(), lineage_rows({{1, 0}}));
         p.bytes = "not a parquet file";
         p.content_sha256.reset();
         g.add(std::move(p));
       }, "imported generation has an unreadable provenance@lineage participant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Generation g;
    c.build(g);
    // The last argument is the name that messages use for the source. The cases break the same
    // rules as in the test before, so a difference in wording comes from this argument.
    const auto records = collect_logical_records(g.handle(), CheckpointDiffScope::kAll, nullptr,
                                                 true, nullptr, "imported generation");
    ASSERT_FALSE(records);
    // The expected code is chosen by the case's name, so renaming "not parquet" in the table would
    // also change the code expected here.
    EXPECT_EQ(records.error().code(), c.name == "not parquet" ? "KW_VALIDATION" : "KW_SCHEMA_MISMATCH");
    EXPECT_EQ(records.error().message(), c.message);
    const auto checked = check_logical_records(g.handle(), nullptr, true, nullptr,
                                               "imported generation");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

// Families are checked at once; the error answered is the first failing participant's, whether
// or not a later one fails sooner, at any thread count.
TEST(LogicalRecordsTest, FirstFailingParticipantAnswersAtAnyThreadCount) {
  using Add = std::function<void(Generation&)>;
  // Each Add puts one participant into a shared Generation. The order of the Adds in a case is the
  // order in the manifest, and that order decides which error is expected.
  const Add good_lineage = [](Generation& g) { g.add_lineage(lineage_rows({{1, 0}})); };
  // Many rows before the repeat, so that its check ends after a small participant's.
  const Add repeated_lineage = [](Generation& g) {
    std::vector<std::pair<uint8_t, uint32_t>> rows;
    // The loop gives UUID bytes 1 to 200, which fit in a uint8_t without wrapping. Byte 7 is then
    // already present, so the row {7, 9} added after the loop is a duplicate despite its new
    // ordinal, and it sits at the very end where it is found last.
    for (uint32_t i = 0; i < 200; ++i) rows.push_back({static_cast<uint8_t>(i + 1), 0});
    rows.push_back({7, 9});
    g.add_lineage(lineage_rows(rows));
  };
  const Add newer_lineage_version = [](Generation& g) {
    g.add_lineage(lineage_rows({{1, 0}})).record_version = 2;
  };
  const Add unknown_family = [](Generation& g) {
    g.add_lineage(lineage_rows({{1, 0}})).record_family_id = "other";
  };
  const Add unknown_workspace_family = [](Generation& g) {
    storage::RequestParticipant p;
    p.capability_id = "workspace";
    p.capability_version = 1;
    p.record_family_id = "mystery";
    p.record_version = 1;
    p.bytes = "{}";
    g.add(std::move(p));
  };
  struct Case {
    std::string name;
    std::vector<Add> participants;
    std::string message;
  };
  // The expected message is that of the earliest participant that fails, not the earliest in the
  // list. In "middle of three" the lineage rows pass, the unknown family in second place fails,
  // and the workspace failure in third place must not be reported.
  const std::vector<Case> cases = {
      {"slow failure before a quick one", {repeated_lineage, unknown_workspace_family},
       "checkpoint participant has duplicate logical identity"},
      {"quick failure before a slow one", {unknown_workspace_family, repeated_lineage},
       "unregistered workspace checkpoint diff participant"},
      {"one failure after a sound participant", {good_lineage, unknown_workspace_family},
       "unregistered workspace checkpoint diff participant"},
      {"contract before a missing adapter", {newer_lineage_version, unknown_family},
       "checkpoint diff contract mismatch for provenance@lineage"},
      {"missing adapter first", {unknown_family, repeated_lineage},
       "no logical checkpoint diff adapter for provenance@other"},
      {"middle of three", {good_lineage, unknown_family, unknown_workspace_family},
       "no logical checkpoint diff adapter for provenance@other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Generation g;
    for (const auto& add : c.participants) add(g);
    // The collecting call settles the expected error. The checking calls below are then held to
    // the same code and message whatever their thread count.
    const auto kept = collect(g, CheckpointDiffScope::kAll);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message(), c.message);
    // One thread gives the sequential order, two is fewer than the three participants of the
    // largest case, and eight is more than any case has. Zero is passed too and must give the same
    // answer.
    for (const size_t threads : {size_t{1}, size_t{2}, size_t{8}, size_t{0}}) {
      SCOPED_TRACE(threads);
      // Repeated, since which group ends first may differ from one run to the next.
      for (int round = 0; round < 5; ++round) {
        const auto checked = check_logical_records(g.handle(), nullptr, true, nullptr, {}, threads);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code(), kept.error().code());
        EXPECT_EQ(checked.error().message(), c.message);
      }
    }
  }
}

TEST(LogicalRecordsTest, CancellationStopsAtTheFirstParticipantInScope) {
  Generation g;
  g.add_lineage(lineage_rows({{1, 0}}));
  // The token is cancelled before any work begins, so the outcome depends on where the collector
  // looks at it and not on timing.
  CancellationToken token;
  token.cancel();
  const auto records = collect(g, CheckpointDiffScope::kProvenance, &token);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().message(), "operation was cancelled");
  // The lineage participant is outside the graph scope, so it is passed over before the token is
  // looked at, and the call succeeds with a token already cancelled.
  EXPECT_TRUE(collect(g, CheckpointDiffScope::kGraph, &token));
}

TEST(LogicalRecordsTest, UuidColumnChecks) {
  // The column "id" is both the unique key and the identity column, so one bad column is enough to
  // reach the UUID checks.
  knowledge::KnowledgeTableSpec spec;
  spec.table = "things";
  spec.unique_key_columns = {"id"};
  spec.identity_column = "id";
  arrow::BinaryBuilder binary;
  // The value has the right length, 16 bytes, but a variable-length binary type. The refusal
  // therefore comes from the column's type. The next builder is the reverse: the right type
  // holding a null.
  ASSERT_TRUE(binary.Append(std::string(16, 'a')).ok());
  arrow::FixedSizeBinaryBuilder fixed(arrow::fixed_size_binary(16));
  ASSERT_TRUE(fixed.AppendNull().ok());
  struct Case {
    std::shared_ptr<arrow::Array> column;
    std::string message;
  };
  const Case cases[] = {
      {*binary.Finish(), "checkpoint diff UUID field id is incompatible"},
      {*fixed.Finish(), "checkpoint diff UUID field id is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", c.column->type())}),
                                                1, {c.column});
    LogicalRecordMap out;
    const auto status = collect_batch_records(spec, FingerprintDomain::kArrowResult, *batch,
                                              "knowledge", nullptr, out);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message);
  }
  // With zero rows there is no cell to fail on, so this error has to come from looking up the key
  // column. The "id" column is still named as identity and is now text, yet the missing key is
  // what gets reported.
  spec.unique_key_columns = {"missing"};
  const auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", arrow::utf8())}), 0,
                                              {*arrow::MakeArrayOfNull(arrow::utf8(), 0)});
  LogicalRecordMap out;
  const auto absent = collect_batch_records(spec, FingerprintDomain::kArrowResult, *batch,
                                            "knowledge", nullptr, out);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "checkpoint diff identity field missing is absent");
}

// A column of a test table: its field and its five values as JSON.
struct TestColumn {
  // The field's type also decides how table_of parses the values, and its nullability goes into
  // the schema.
  std::shared_ptr<arrow::Field> field;
  std::string values;
};

// Timestamps from their integers ("null" for a null), built directly.
arrow::Result<std::shared_ptr<arrow::Array>> timestamps(
    const std::shared_ptr<arrow::DataType>& type, const std::string& values) {
  arrow::TimestampBuilder builder(type, arrow::default_memory_pool());
  // Drops the brackets, then the loop splits on commas. From "[0, -1, null]" the items are "0", "
  // -1" and " null". The spaces stay, which is why a null is searched for and not compared;
  // std::stoll skips leading blanks by itself.
  std::string list = values.substr(1, values.size() - 2);
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    // The last item has no comma after it. Its end becomes the end of the list, and the step to
    // end + 1 then ends the loop.
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    ARROW_RETURN_NOT_OK(item.find("null") != std::string::npos ? builder.AppendNull()
                                                                : builder.Append(std::stoll(item)));
    at = end + 1;
  }
  return builder.Finish();
}

// Builds one batch from the columns, sending timestamps through their own parser and the rest
// through Arrow's JSON reader. A column that does not parse is recorded as a test failure and
// gives a null pointer, because a function that returns a value cannot use ASSERT; callers must
// check for null.
std::shared_ptr<arrow::RecordBatch> table_of(const std::vector<TestColumn>& columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& c : columns) {
    auto array = c.field->type()->id() == arrow::Type::TIMESTAMP
                     ? timestamps(c.field->type(), c.values)
                     : arrow::json::ArrayFromJSONString(c.field->type(), c.values);
    if (!array.ok()) {
      ADD_FAILURE() << c.field->ToString() << ": " << array.status().ToString();
      return nullptr;
    }
    fields.push_back(c.field);
    arrays.push_back(*array);
  }
  // The first column sets the row count, so there must be at least one column and the others must
  // be as long. Make does not check this.
  const int64_t rows = arrays.front()->length();
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
}

// Runs one of the two routes over the same input and gathers what it emits in order. If the route
// fails, its error is returned and the records gathered so far are dropped.
Result<std::vector<KeptRecord>> records_of(const knowledge::KnowledgeTableSpec& spec,
                                           FingerprintDomain domain,
                                           const arrow::RecordBatch& batch, bool by_row) {
  std::vector<KeptRecord> out;
  // The sink copies each record into the local vector by reference capture, so it must not be used
  // after this function returns.
  const KeptRecordSink sink = [&out](const KeptRecord& record) {
    out.push_back(record);
    return ok();
  };
  KW_TRY(by_row ? collect_batch_records_by_row(spec, domain, batch, nullptr, sink)
                : collect_batch_records(spec, domain, batch, nullptr, sink));
  return out;
}

// The batch digests must give each record the identity and fingerprint its own one-row table
// gives, whatever route a column's cells take (straight from the buffers or cell by cell).
TEST(LogicalRecordsTest, BatchDigestsMatchRowByRowDigests) {
  // Arrow's JSON reader needs strings of exactly the declared width for this type, hence the
  // 16-letter values below.
  const auto uuid = arrow::fixed_size_binary(16);
  const std::string uuids =
      R"(["AAAAAAAAAAAAAAAA", "BBBBBBBBBBBBBBBB", "CCCCCCCCCCCCCCCC", "DDDDDDDDDDDDDDDD",
          "EEEEEEEEEEEEEEEE"])";
  const TestColumn id{arrow::field("id", uuid, false), uuids};
  const TestColumn name{arrow::field("name", arrow::utf8()), R"(["a", null, "", "d", "e"])"};
  // The values sit where encodings tend to differ: both zeros, NaN, the largest 32-bit and 64-bit
  // values, and nulls at varying rows. 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // so a route that passed integers through a double would give another digest.
  const std::vector<TestColumn> fixed = {
      {arrow::field("flag", arrow::boolean()), "[true, false, null, true, false]"},
      {arrow::field("i32", arrow::int32()), "[-1, 0, 2147483647, null, 5]"},
      {arrow::field("i64", arrow::int64(), false), "[-9, 0, 1, 2, 9007199254740993]"},
      {arrow::field("u32", arrow::uint32()), "[0, 1, null, 4294967295, 3]"},
      {arrow::field("u64", arrow::uint64()), "[null, 18446744073709551615, 0, 1, 2]"},
      {arrow::field("f32", arrow::float32()), "[-0.0, 0.0, NaN, 1.5, null]"},
      {arrow::field("f64", arrow::float64()), "[-0.0, null, NaN, -2.25, 1e300]"},
      {arrow::field("at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")),
       "[0, -1, null, 1700000000000000, 1]"},
  };
  // Null and empty values appear side by side, since both have zero length in the offsets and only
  // the validity bits tell them apart. The types cover both 32-bit and 64-bit offsets.
  const std::vector<TestColumn> variable = {
      {arrow::field("big_text", arrow::large_utf8()), R"(["x", "", null, "yy", "zzz"])"},
      {arrow::field("blob", arrow::binary()), R"(["", "ab", null, "c", "de"])"},
      {arrow::field("big_blob", arrow::large_binary()), R"([null, "ab", "", "c", "de"])"},
      {arrow::field("ints", arrow::list(arrow::int64())), "[[], [1, null, 3], null, [4], [5, 6]]"},
      {arrow::field("refs", arrow::list(uuid)),
       R"([["AAAAAAAAAAAAAAAA"], [], null, ["BBBBBBBBBBBBBBBB", "CCCCCCCCCCCCCCCC"], []])"},
      {arrow::field("big_list", arrow::large_list(arrow::float64())),
       "[[0.5], null, [], [-0.0, NaN], [1]]"},
  };
  // Types whose cells are written one by one.
  const std::vector<TestColumn> cellwise = {
      {arrow::field("pair", arrow::fixed_size_list(arrow::float32(), 2)),
       "[[1, 2], null, [3, null], [0, 0], [5, 6]]"},
      {arrow::field("nested", arrow::struct_({arrow::field("a", arrow::int64()),
                                               arrow::field("b", arrow::utf8())})),
       R"([{"a": 1, "b": "x"}, null, {"a": null, "b": "y"}, {"a": 3, "b": null},
           {"a": 4, "b": ""}])"},
      {arrow::field("nanos", arrow::timestamp(arrow::TimeUnit::NANO)),
       "[1000, 0, null, -2000, 3000]"},
      {arrow::field("lists", arrow::list(arrow::list(arrow::int32()))),
       "[[[1], []], null, [], [[2, 3]], [null]]"},
  };
  // Copies the column groups in the order given. That order becomes the column order of the batch,
  // which lets the cases place a key before or after its neighbours.
  const auto join = [](std::initializer_list<std::vector<TestColumn>> parts) {
    std::vector<TestColumn> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  struct Case {
    std::string name;
    std::vector<TestColumn> columns;
    std::vector<std::string_view> keys;
    std::optional<std::string_view> uuid_column;
    FingerprintDomain domain;
  };
  // The cases vary where key columns stand among the others. In the last one the keys are "at" and
  // "big_text", while the batch has big_text first and at last, so key order and column order are
  // opposite. It also has no UUID column, and its third row has nulls in both keys.
  const Case cases[] = {
      {"fixed width", join({{id}, fixed}), {"id"}, "id", FingerprintDomain::kArrowResult},
      {"text and lists", join({{id, name}, variable}), {"name", "id"}, "id",
       FingerprintDomain::kArrowResult},
      {"every type", join({fixed, {name}, variable, cellwise, {id}}), {"i64", "name"}, "id",
       FingerprintDomain::kArrowResult},
      {"key after its neighbours, another domain", join({variable, fixed}), {"at", "big_text"},
       std::nullopt, FingerprintDomain::kAssertion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    knowledge::KnowledgeTableSpec spec;
    spec.table = "things";
    spec.unique_key_columns = c.keys;
    spec.identity_column = c.uuid_column;
    const auto batch = table_of(c.columns);
    ASSERT_NE(batch, nullptr);
    const auto whole = records_of(spec, c.domain, *batch, false);
    const auto by_row = records_of(spec, c.domain, *batch, true);
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_TRUE(by_row) << by_row.error().message();
    ASSERT_EQ(whole->size(), by_row->size());
    for (size_t row = 0; row < whole->size(); ++row) {
      const KeptRecord& a = (*whole)[row];
      const KeptRecord& b = (*by_row)[row];
      EXPECT_EQ(a.identity, b.identity) << "row " << row;
      EXPECT_EQ(a.fingerprint, b.fingerprint) << "row " << row;
      EXPECT_EQ(a.uuid, b.uuid) << "row " << row;
      EXPECT_EQ(a.has_uuid, b.has_uuid) << "row " << row;
      // Agreement between the routes would prove little if both ignored the cell values. The rows
      // differ in each case, so neighbouring fingerprints have to differ as well.
      if (row > 0) {
        EXPECT_NE(a.fingerprint, (*whole)[row - 1].fingerprint);
      }
    }
  }
  // A batch that does not encode fails as its first failing row does, with nothing kept.
  knowledge::KnowledgeTableSpec spec;
  spec.table = "things";
  spec.unique_key_columns = {"v"};
  // Parsed under a nullable field first, then the same column is put under a field declared
  // non-nullable. Rows 0 and 1 are sound and row 2 breaks the declaration, so the failure comes
  // after rows that could have been emitted.
  const auto bad = table_of({{arrow::field("v", arrow::int64()), "[1, 2, null]"}});
  ASSERT_NE(bad, nullptr);
  const auto strict = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("v", arrow::int64(), false)}), 3, {bad->column(0)});
  const auto whole = records_of(spec, FingerprintDomain::kArrowResult, *strict, false);
  const auto by_row = records_of(spec, FingerprintDomain::kArrowResult, *strict, true);
  ASSERT_FALSE(whole);
  ASSERT_FALSE(by_row);
  EXPECT_EQ(whole.error().message(), by_row.error().message());
}

TEST(LogicalRecordsTest, ScopeOfParticipant) {
  struct Case {
    std::string_view capability, family, scope;
  };
  // For "graph" the family makes no difference, while "workspace" is split by family:
  // configuration and ontology have scopes of their own, and the two snapshot and transition
  // families go to capabilities. A capability with no scope of its own, such as "search", goes to
  // capabilities too.
  const Case cases[] = {
      {"graph", "snapshot", "graph"},          {"graph", "other", "graph"},
      {"knowledge", "assertions", "knowledge"}, {"epistemic", "reasoning", "epistemic"},
      {"workspace", "configuration", "configuration"}, {"workspace", "ontology", "ontology"},
      {"ontology", "anything", "ontology"},    {"provenance", "events", "provenance"},
      {"valid_time", "assertion_validity_events", "epistemic"},
      {"workspace", "repository_snapshot", "capabilities"},
      {"workspace", "restoration_transition", "capabilities"}, {"search", "x", "capabilities"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope_of_participant(c.capability, c.family), c.scope) << c.capability << "/" << c.family;
  }
}

}  // namespace
}  // namespace kw::api::checkpoint_records_test
