/*
 * Checks which bulk node and edge batches are accepted, which error is reported when several
 * apply, and what identities, publication digest and receipt come from accepted rows. Small
 * builders turn lists of optional identities, texts and numbers into Arrow batches; tables of
 * cases then run validation and compare the error text or "ok". Accepted rows go on into the
 * digest and the receipt, and some tests rebuild the expected digest by hand from its byte layout.
 * One fixed operation identity and one fixed generation run through the tests, which makes derived
 * identities repeatable. Larger inputs and other ways of sharing out the work must give the same
 * answers.
 */
#include "bulk/bulk_contract.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <arrow/util/key_value_metadata.h>

#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "bulk/bulk_property_columns.h"
#include "bulk/bulk_receipt.h"
#include "contract/hashing/fingerprint.h"
#include "contract/hashing/sha256.h"
#include "ontology/compile.h"
#include "ontology/ontology_handle.h"
#include "storage/topology/columnar_input.h"

namespace kw::bulk::bulk_contract_test {
namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;
using ArrayPtr = std::shared_ptr<arrow::Array>;

// 0x70 in byte 6 gives version 7, 0x80 in byte 8 gives the RFC variant, and the tag comes last.
// Equal tags give equal identities, which is how the cases make repeats and known endpoints: v7(2)
// in two places is one identity.
Uuid v7(uint8_t tag) {
  Uuid::Bytes b{};
  b[0] = 0x01;
  b[6] = 0x70;
  b[8] = 0x80;
  b[15] = tag;
  return Uuid(b);
}

// A version-7 UUID that carries `row` in its last four bytes.
Uuid numbered_v7(uint32_t row, uint8_t variant = 0x80) {
  Uuid::Bytes b{};
  b[0] = 0x01;
  b[6] = 0x70;
  // 0x80 and 0x81 both keep the top two bits 10, the variant a version-7 UUID needs, so a caller
  // can get a second family of identities that shares none with the first.
  b[8] = variant;
  // Most significant byte first: row 258 gives 0, 0, 1, 2 in bytes 12 to 15, so a larger row sorts
  // after a smaller one.
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(row >> (8 * (3 - i)));
  return Uuid(b);
}

// The operation identity feeds the derived identities and the publication digests, so the UUIDs
// written out as text below hold for this value alone.
const Uuid kOp = v7(0xEE);
// The generation handed to validation; nodes passed along with an edge load must carry the same
// one. It also serves as filler for spotting stray writes in the deriver test.
const Uuid kGen = v7(0xDD);

ArrayPtr uuids(const std::vector<std::optional<Uuid>>& values) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  for (const auto& v : values) {
    if (v) {
      EXPECT_TRUE(b.Append(v->bytes().data()).ok());
    } else {
      EXPECT_TRUE(b.AppendNull().ok());
    }
  }
  return b.Finish().ValueOrDie();
}

// Takes nulls even though label and rel_type are declared non-nullable, so that tests can bring
// about the null-value errors.
ArrayPtr texts(const std::vector<std::optional<std::string>>& values) {
  arrow::StringBuilder b;
  for (const auto& v : values) {
    if (v) {
      EXPECT_TRUE(b.Append(*v).ok());
    } else {
      EXPECT_TRUE(b.AppendNull().ok());
    }
  }
  return b.Finish().ValueOrDie();
}

ArrayPtr ints(std::vector<int64_t> values) {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  return b.Finish().ValueOrDie();
}

struct Column {
  std::shared_ptr<arrow::Field> field;
  ArrayPtr array;
};

// Fields go in exactly as given, without sorting or checking, which lets cases send swapped,
// repeated or unordered columns. The canonical metadata for kind is attached; cases that need
// other metadata replace it afterwards.
Batch batch(std::string_view kind, std::vector<Column> columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& c : columns) {
    fields.push_back(c.field);
    arrays.push_back(c.array);
  }
  // Taken from the first column; the others must have the same length, as RecordBatch::Make does
  // not check.
  const int64_t rows = arrays.empty() ? 0 : arrays[0]->length();
  return arrow::RecordBatch::Make(
      arrow::schema(fields, bulk_contract_metadata(kind)->Copy()), rows, arrays);
}

Column node_uuid(std::vector<std::optional<Uuid>> v) {
  return {arrow::field("node_uuid", arrow::fixed_size_binary(16), true), uuids(v)};
}
Column label(std::vector<std::optional<std::string>> v) {
  return {arrow::field("label", arrow::utf8(), false), texts(v)};
}
Column int_prop(std::string name, std::vector<int64_t> v, bool nullable = true) {
  return {arrow::field(std::move(name), arrow::int64(), nullable), ints(std::move(v))};
}

Batch nodes(std::vector<std::optional<Uuid>> ids, std::vector<std::optional<std::string>> labels) {
  return batch("node", {node_uuid(std::move(ids)), label(std::move(labels))});
}

Batch edges(std::vector<std::optional<Uuid>> ids, std::vector<std::optional<Uuid>> sources,
            std::vector<std::optional<Uuid>> targets, std::vector<std::optional<std::string>> types) {
  return batch("edge", {{arrow::field("edge_uuid", arrow::fixed_size_binary(16), true), uuids(ids)},
                        {arrow::field("rel_type", arrow::utf8(), false), texts(types)},
                        {arrow::field("source_uuid", arrow::fixed_size_binary(16), false),
                         uuids(sources)},
                        {arrow::field("target_uuid", arrow::fixed_size_binary(16), false),
                         uuids(targets)}});
}

// Returns "ok" or the full error text, so one string comparison covers code, row, field and
// message. The generation is fixed at kGen; op can be changed to test the operation identity
// itself.
std::string node_error(std::vector<Batch> batches, const UuidSet& existing = {},
                       const BulkOntologyContext& ctx = {}, const Uuid& op = kOp) {
  auto r = validate_bulk_node_batches(op, kGen, batches, existing, ctx);
  return r ? "ok" : r.error().to_string();
}

TEST(BulkContractTest, NodeSchemaAndRowErrors) {
  auto with_meta = [](Batch b, std::shared_ptr<arrow::KeyValueMetadata> m) {
    return b->ReplaceSchemaMetadata(m);
  };
  auto meta = bulk_contract_metadata("node")->Copy();
  auto extra = meta->Copy();
  extra->Append("x", "y");
  auto version2 = meta->Copy();
  ASSERT_TRUE(version2->Set("knotwright.bulk_contract_version", "2").ok());
  auto edge_kind = bulk_contract_metadata("edge")->Copy();

  struct Case {
    std::string name;
    std::vector<Batch> batches;
    std::string text;
    UuidSet existing = {};
  };
  const std::string p = "KW_BULK_VALIDATION(";
  // Among several bad cells the smallest row is reported, and within one row the earliest check.
  // In "smallest row wins over an earlier check" row 2 repeats row 0, but row 1 has the label
  // 2abc, so row 1 is named. Rows are counted over all batches: in the two-batch repeat the first
  // batch holds rows 0 and 1, so the first cell of the second is row 2.
  const std::vector<Case> cases = {
      {"extra metadata key", {with_meta(nodes({v7(1)}, {"A"}), extra)},
       p + "schema_mismatch): bulk node batch 0: contract version/kind/order metadata is not "
           "canonical"},
      {"version 2", {with_meta(nodes({v7(1)}, {"A"}), version2)},
       p + "schema_mismatch): bulk node batch 0: contract version/kind/order metadata is not "
           "canonical"},
      {"edge kind on nodes", {with_meta(nodes({v7(1)}, {"A"}), edge_kind)},
       p + "schema_mismatch): bulk node batch 0: contract version/kind/order metadata is not "
           "canonical"},
      {"only node_uuid", {batch("node", {node_uuid({v7(1)})})},
       p + "schema_mismatch): bulk node batch 0: required topology fields are missing"},
      {"node_uuid not nullable",
       {batch("node", {{arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
                        uuids({v7(1)})},
                       label({"A"})})},
       p + "schema_mismatch): bulk node batch 0 field node_uuid: field 0 must be node_uuid: "
           "FixedSizeBinary(16) nullable=true"},
      {"swapped", {batch("node", {label({"A"}), node_uuid({v7(1)})})},
       p + "schema_mismatch): bulk node batch 0 field node_uuid: field 0 must be node_uuid: "
           "FixedSizeBinary(16) nullable=true"},
      {"unordered properties",
       {batch("node", {node_uuid({v7(1)}), label({"A"}), int_prop("b", {1}), int_prop("a", {1})})},
       p + "schema_mismatch): bulk node batch 0: property fields must be unique and "
           "lexicographically ordered"},
      {"repeated property",
       {batch("node", {node_uuid({v7(1)}), label({"A"}), int_prop("a", {1}), int_prop("a", {1})})},
       p + "schema_mismatch): bulk node batch 0: property fields must be unique and "
           "lexicographically ordered"},
      {"bad property name", {batch("node", {node_uuid({v7(1)}), label({"A"}), int_prop("2x", {1})})},
       p + "invalid_identifier): bulk node field 2x: property name is not a valid identifier"},
      {"uint64 property",
       {batch("node", {node_uuid({v7(1)}), label({"A"}),
                       {arrow::field("n", arrow::uint64()),
                        arrow::MakeArrayOfNull(arrow::uint64(), 1).ValueOrDie()}})},
       p + "unsupported_property_type): bulk node field n: unsupported Arrow property type UInt64"},
      {"second batch differs",
       {nodes({v7(1)}, {"A"}), batch("node", {node_uuid({v7(2)}), label({"A"}), int_prop("a", {1})})},
       p + "schema_mismatch): bulk node batch 1: schema differs from batch 0"},
      {"repeat across batches carries the global ordinal",
       {nodes({v7(1), v7(2)}, {"A", "A"}), nodes({v7(1), v7(3), v7(4)}, {"A", "A", "A"})},
       p + "identity_conflict): bulk node row 2 field node_uuid: duplicate or existing UUID"},
      {"first check wins within a row",
       {nodes({v7(1), v7(1)}, {"A", "2abc"})},
       p + "identity_conflict): bulk node row 1 field node_uuid: duplicate or existing UUID"},
      {"smallest row wins over an earlier check",
       {nodes({v7(1), v7(2), v7(1)}, {"A", "2abc", "A"})},
       p + "invalid_identifier): bulk node row 1 field label: invalid identifier"},
      {"existing identity", {nodes({v7(1), v7(9)}, {"A", "A"})},
       p + "identity_conflict): bulk node row 1 field node_uuid: duplicate or existing UUID",
       {v7(9)}},
      {"null label before identifier", {nodes({v7(1)}, {std::nullopt})},
       p + "schema_mismatch): bulk node row 0 field label: value is null"},
      {"version 4 cell", {nodes({v7(1), Uuid::new_v4()}, {"A", "A"})},
       p + "invalid_uuid): bulk node row 1 field node_uuid: value must be UUIDv7"},
      {"nil cell", {nodes({Uuid::nil()}, {"A"})},
       p + "invalid_uuid): bulk node row 0 field node_uuid: value must be UUIDv7"},
      {"reserved table key", {nodes({v7(1)}, {"_untyped"})},
       p + "invalid_identifier): bulk node row 0 field label: "},
      {"accepted", {nodes({v7(1), std::nullopt}, {"A", "名前"}), nodes({}, {})}, "ok"},
  };
  for (const auto& c : cases) {
    const std::string got = node_error(c.batches, c.existing);
    // An expected text ending in a colon and a space leaves the tail of the message open; the
    // reserved table key case uses this.
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.text)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.text) << c.name;
    }
  }
  // The row itself is good here, so the error can come only from the operation's version-4
  // identity, and it names a field but no row.
  EXPECT_EQ(node_error({nodes({v7(1)}, {"A"})}, {}, {}, Uuid::new_v4()),
            p + "invalid_uuid): bulk node field operation_uuid: operation identity must be "
                "UUIDv7");
}

TEST(BulkContractTest, DerivedUuidsAreStableVersion7) {
  const auto r = validate_bulk_node_batches(
      kOp, kGen, std::vector<Batch>{nodes({std::nullopt, v7(3), std::nullopt}, {"A", "A", "B"})},
      {}, {});
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& ids = r->rows.entity_uuids;
  // The ordinal is the row's place in the load and not a count of nulls: row 1 brings its own
  // identity, and row 2 is still derived with ordinal 2.
  EXPECT_EQ(ids[0], derive_bulk_entity_uuid(kOp, EntityKind::kNode, 0));
  EXPECT_EQ(ids[1], v7(3));
  EXPECT_EQ(ids[2], derive_bulk_entity_uuid(kOp, EntityKind::kNode, 2));
  EXPECT_NE(ids[0], ids[2]);
  for (const auto& id : {ids[0], ids[2]}) {
    EXPECT_EQ(id.version(), 7);
    // The top two bits of byte 8 must be 10, the RFC variant; 0xC0 masks out the rest.
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    // The first six bytes, the timestamp part of a version-7 UUID, are taken from the operation
    // identity, so identities derived in one load share them.
    EXPECT_TRUE(std::equal(id.bytes().begin(), id.bytes().begin() + 6, kOp.bytes().begin()));
  }
  // Recomputed with Python's hashlib.
  EXPECT_EQ(derive_bulk_entity_uuid(kOp, EntityKind::kNode, 5).to_string(),
            "01000000-0000-787b-a7c5-b502a10aaeaa");
  EXPECT_EQ(derive_bulk_entity_uuid(kOp, EntityKind::kEdge, 0).to_string(),
            "01000000-0000-7ef4-b083-1dfb41189743");
}

// The per-load deriver hashes the shared part of the message once; it must give what hashing
// each row's whole message gives, for ordinals of every byte length.
TEST(BulkContractTest, LoadDeriverMatchesPlainDerivation) {
  // Neighbours such as 255 and 256 or 65535 and 65536 lie on either side of a step in byte length,
  // and UINT64_MAX is the largest ordinal there is.
  const uint64_t ordinals[] = {0, 1, 255, 256, 65535, 65536, uint64_t{1} << 32,
                               (uint64_t{1} << 56) + 3, UINT64_MAX};
  for (const EntityKind kind : {EntityKind::kNode, EntityKind::kEdge}) {
    for (const Uuid& op : {kOp, v7(0x01)}) {
      const BulkUuidDeriver deriver(op, kind);
      for (const uint64_t ordinal : ordinals) {
        EXPECT_EQ(deriver.derive(ordinal), derive_bulk_entity_uuid(op, kind, ordinal))
            << to_text(kind) << " " << ordinal;
      }
      // Runs hashed two at a time: odd and even lengths, across the deriver's blocks of rows.
      const std::pair<uint64_t, size_t> runs[] = {
          {0, 0}, {7, 1}, {255, 2}, {1000, 3}, {65535, 513}, {UINT64_MAX - 4, 5}};
      // The last run starts at UINT64_MAX - 4 and takes 5 ordinals, so it ends exactly on
      // UINT64_MAX without wrapping. The run of 0 must write nothing.
      for (const auto& [first, count] : runs) {
        // One slot more than the run, filled with kGen; if derive_many writes past count, the last
        // slot no longer holds it.
        std::vector<Uuid> many(count + 1, kGen);
        deriver.derive_many(first, count, many.data());
        for (size_t j = 0; j < count; ++j) {
          ASSERT_EQ(many[j], deriver.derive(first + j)) << to_text(kind) << " " << first + j;
        }
        EXPECT_EQ(many[count], kGen) << "wrote past the run";
      }
    }
  }
}

// Identities are derived per batch whose column gives none at all, and one row at a time
// elsewhere: every batch shape, row chunk boundary and a bad cell after derived rows must
// give what one pass in row order gives.
TEST(BulkContractTest, DerivedIdentitiesOfEveryBatchShape) {
  constexpr int64_t kLong = 70000;  // past one row chunk
  // The identity column is null from end to end, the shape for which a whole batch is derived at
  // once.
  const auto all_null = [](int64_t n) {
    return batch("node", {{arrow::field("node_uuid", arrow::fixed_size_binary(16), true),
                           arrow::MakeArrayOfNull(arrow::fixed_size_binary(16), n).ValueOrDie()},
                          {arrow::field("label", arrow::utf8(), false),
                           arrow::MakeArrayFromScalar(arrow::StringScalar("A"), n).ValueOrDie()}});
  };
  // Version 4 in byte 6 with the rest unchanged: a cell that is present and fails just the version
  // check. A fixed value keeps the input the same on each run.
  Uuid::Bytes v4 = v7(0x42).bytes();
  v4[6] = 0x40;
  const std::string p = "KW_BULK_VALIDATION(";
  struct Case {
    std::string name;
    std::vector<Batch> batches;
    std::string text;
  };
  // The bad cell is the second row of the second batch: rows 0 to 69999 are the long batch and
  // 70000 is derived, so the error must name 70001.
  const std::vector<Case> cases = {
      {"one long batch", {all_null(kLong)}, "ok"},
      {"empty, long, mixed, short",
       {all_null(0), all_null(kLong), nodes({v7(1), std::nullopt}, {"A", "A"}), all_null(3)},
       "ok"},
      {"a bad cell after derived rows",
       {all_null(kLong), nodes({std::nullopt, Uuid(v4)}, {"A", "A"}), all_null(2)},
       p + "invalid_uuid): bulk node row 70001 field node_uuid: value must be UUIDv7"},
  };
  for (const auto& c : cases) {
    auto r = validate_bulk_node_batches(kOp, kGen, c.batches, {}, {});
    ASSERT_EQ(r ? "ok" : r.error().to_string(), c.text) << c.name;
    if (!r) continue;
    // Counts on over the batches and is not reset, as a derived identity depends on the row's
    // place in the whole load. In the second case the mixed batch starts at 70000, with a given
    // identity there and a derived one at 70001.
    uint64_t ordinal = 0;
    for (const auto& b : c.batches) {
      const auto& column = static_cast<const arrow::FixedSizeBinaryArray&>(*b->column(0));
      for (int64_t row = 0; row < b->num_rows(); ++row, ++ordinal) {
        const Uuid want = column.IsNull(row)
                              ? derive_bulk_entity_uuid(kOp, EntityKind::kNode, ordinal)
                              : *Uuid::from_bytes({column.GetValue(row), 16});
        ASSERT_EQ(r->rows.entity_uuids[ordinal], want) << c.name << " row " << ordinal;
      }
    }
    EXPECT_EQ(ordinal, r->rows.size()) << c.name;
  }
}

TEST(BulkContractTest, EdgeRowErrors) {
  // Node 5 is validated but not in persisted: an edge to it is accepted only if these validated
  // nodes come along with the load.
  const auto same = validate_bulk_node_batches(kOp, kGen, std::vector<Batch>{nodes({v7(5)}, {"A"})},
                                               {}, {});
  ASSERT_TRUE(same);
  // No nodes in the request, but the same operation and generation, so the generation check passes
  // and the rows get looked at.
  const ValidatedBulkNodes empty{{}, kOp, kGen};
  // Persisted nodes serve twice: as endpoints an edge may name, and as identities an edge may not
  // take, as with v7(2) in the identity case.
  const UuidSet persisted = {v7(1), v7(2)};
  struct Case {
    std::string name;
    Batch input;
    const ValidatedBulkNodes* request;
    std::string text;
  };
  const std::string p = "KW_BULK_VALIDATION(";
  const std::vector<Case> cases = {
      {"null source", edges({v7(10)}, {std::nullopt}, {v7(1)}, {"R"}), &empty,
       p + "invalid_uuid): bulk edge row 0 field source_uuid: endpoint UUID cannot be null"},
      {"missing target", edges({v7(10)}, {v7(1)}, {v7(5)}, {"R"}), &empty,
       p + "missing_endpoint): bulk edge row 0 field target_uuid: endpoint does not exist"},
      {"same-request endpoint", edges({v7(10)}, {v7(1)}, {v7(5)}, {"R"}), &*same, "ok"},
      {"self loop", edges({std::nullopt}, {v7(1)}, {v7(1)}, {"R"}), &empty, "ok"},
      {"edge takes a node identity", edges({v7(2)}, {v7(1)}, {v7(1)}, {"R"}), &empty,
       p + "identity_conflict): bulk edge row 0 field edge_uuid: duplicate or existing UUID"},
      {"v4 endpoint", edges({v7(10)}, {Uuid::new_v4()}, {v7(1)}, {"R"}), &empty,
       p + "invalid_uuid): bulk edge row 0 field source_uuid: value must be UUIDv7"},
      {"null relation type", edges({v7(10)}, {v7(1)}, {v7(1)}, {std::nullopt}), &empty,
       p + "schema_mismatch): bulk edge row 0 field rel_type: value is null"},
  };
  // A caller's index of the persisted nodes stands in for them only when it holds them all.
  storage::NodeIdIndex whole(2);
  whole.insert(v7(1).bytes(), 1);
  whole.insert(v7(2).bytes(), 2);
  // Holds one of the two persisted nodes; if lookups relied on it alone, v7(2) would count as
  // missing.
  storage::NodeIdIndex partial(1);
  partial.insert(v7(1).bytes(), 1);
  for (const auto& c : cases) {
    // Each case runs without an index, with the full one and with the partial one, and the verdict
    // must not change. The cast gives the braced list a single pointer type, which a bare nullptr
    // would prevent.
    for (const storage::NodeIdIndex* index : {static_cast<storage::NodeIdIndex*>(nullptr),
                                              &whole, &partial}) {
      auto r = validate_bulk_edge_batches(kOp, kGen, std::vector<Batch>{c.input}, *c.request,
                                          persisted, {}, {}, {}, index);
      EXPECT_EQ(r ? "ok" : r.error().to_string(), c.text) << c.name;
    }
  }
  // Endpoint ids are kept only when the caller's whole index answered the lookups.
  const auto input = std::vector<Batch>{edges({v7(10), v7(11)}, {v7(1), v7(2)}, {v7(2), v7(1)},
                                              {"R", "R"})};
  for (const storage::NodeIdIndex* index : {static_cast<storage::NodeIdIndex*>(nullptr),
                                            &whole, &partial}) {
    auto r = validate_bulk_edge_batches(kOp, kGen, input, empty, persisted, {}, {}, {}, index);
    ASSERT_TRUE(r);
    if (index != &whole) {
      EXPECT_TRUE(r->source_ids.empty() && r->target_ids.empty());
      continue;
    }
    ASSERT_EQ(r->source_ids.size(), 1u);
    ASSERT_EQ(r->target_ids.size(), 1u);
    const auto& sources = static_cast<const arrow::UInt64Array&>(*r->source_ids[0]);
    const auto& targets = static_cast<const arrow::UInt64Array&>(*r->target_ids[0]);
    // The ids are the numbers given to insert: the sources v7(1), v7(2) become 1, 2 and the
    // targets, which run the other way, become 2, 1.
    EXPECT_EQ(std::vector<uint64_t>(sources.raw_values(), sources.raw_values() + 2),
              (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(std::vector<uint64_t>(targets.raw_values(), targets.raw_values() + 2),
              (std::vector<uint64_t>{2, 1}));
  }
  // Same operation, other generation. The batch list below is empty, so the mismatch has to be
  // found without any row to read.
  const ValidatedBulkNodes stale{{}, kOp, v7(0x44)};
  auto r = validate_bulk_edge_batches(kOp, kGen, std::vector<Batch>{}, stale, persisted, {}, {});
  EXPECT_EQ(r.error().to_string(),
            p + "generation_mismatch): bulk edge: same-request nodes were validated against a "
                "different graph generation");
}

// Across batches the smallest failing row is reported, whichever check fails it and whichever
// way the endpoints are looked up.
TEST(BulkContractTest, EdgeErrorsAcrossBatches) {
  const ValidatedBulkNodes empty{{}, kOp, kGen};
  const UuidSet persisted = {v7(1), v7(2)};
  const std::string p = "KW_BULK_VALIDATION(";
  const std::string conflict = "identity_conflict): bulk edge row ";
  const std::string missing = "missing_endpoint): bulk edge row ";
  struct Case {
    std::string name;
    std::vector<Batch> input;
    std::string text;
  };
  // Rows are numbered through both batches. In the first case row 1 has a missing target and row 2
  // takes the identity of node v7(2), so row 1 is named although different checks fail. In the
  // second, rows 1 and 2 both take a node identity and row 3 has a missing source; row 1 is named
  // again.
  const std::vector<Case> cases = {
      {"missing target before a node identity",
       {edges({v7(10), v7(11)}, {v7(1), v7(1)}, {v7(2), v7(7)}, {"R", "R"}),
        edges({v7(2)}, {v7(1)}, {v7(1)}, {"R"})},
       p + missing + "1 field target_uuid: endpoint does not exist"},
      {"first of two node identities",
       {edges({v7(10), v7(2)}, {v7(1), v7(1)}, {v7(2), v7(2)}, {"R", "R"}),
        edges({v7(1), v7(12)}, {v7(1), v7(7)}, {v7(1), v7(1)}, {"R", "R"})},
       p + conflict + "1 field edge_uuid: duplicate or existing UUID"},
      {"missing source in a later batch",
       {edges({v7(10)}, {v7(1)}, {v7(2)}, {"R"}),
        edges({v7(11), v7(12)}, {v7(2), v7(8)}, {v7(1), v7(1)}, {"R", "R"})},
       p + missing + "2 field source_uuid: endpoint does not exist"},
  };
  storage::NodeIdIndex whole(2);
  whole.insert(v7(1).bytes(), 1);
  whole.insert(v7(2).bytes(), 2);
  storage::NodeIdIndex partial(1);
  partial.insert(v7(1).bytes(), 1);
  for (const auto& c : cases) {
    for (const storage::NodeIdIndex* index : {static_cast<storage::NodeIdIndex*>(nullptr),
                                              &whole, &partial}) {
      auto r = validate_bulk_edge_batches(kOp, kGen, c.input, empty, persisted, {}, {}, {}, index);
      EXPECT_EQ(r ? "ok" : r.error().to_string(), c.text) << c.name;
    }
  }
}

TEST(BulkContractTest, StrictOntologyChecks) {
  ontology::OntologyDoc doc{.ontology_id = "kg", .version = "1"};
  // Person derives from Base, so it also takes age, which is declared on Base; the Int32 case
  // shows that inherited declaration at work.
  doc.entity_types = {{"Base", false, std::nullopt}, {"Person", false, "Base"}};
  doc.properties = {{"Base", "age", ontology::PropertyValueType::kInt64, false, false, std::nullopt},
                    {"Person", "when", ontology::PropertyValueType::kDateTime, true, false,
                     std::nullopt}};
  auto compiled = ontology::compile_ontology(doc);
  ASSERT_TRUE(compiled.has_value());
  const BulkOntologyContext strict{true, &*compiled};
  const std::string p = "KW_BULK_VALIDATION(";
  struct Case {
    std::string name;
    Batch input;
    BulkOntologyContext ctx;
    std::string text;
  };
  // One row whose property cell is null whatever the type. The field declares the type and the
  // nullable flag, and those decide the verdict: a null under a non-nullable Int32 field still
  // gives ok.
  const auto one = [](std::string label, std::shared_ptr<arrow::DataType> type, bool nullable,
                      std::string name = "age") {
    return batch("node", {node_uuid({v7(1)}), {arrow::field("label", arrow::utf8(), false),
                                                texts({label})},
                          {arrow::field(std::move(name), type, nullable),
                           arrow::MakeArrayOfNull(type, 1).ValueOrDie()}});
  };
  // Int32 and UInt32 fit an Int64 property, Float64 does not. A Utf8 column is refused for when,
  // as text is not taken for a timestamp. The last case has the default context, in which an
  // undeclared label and property both pass.
  const std::vector<Case> cases = {
      {"undeclared label", one("Robot", arrow::int32(), false), strict,
       p + "unknown_ontology_type): bulk node row 0 field label: unknown strict ontology entity "
           "type"},
      {"no ontology", one("Person", arrow::int32(), false), {true, nullptr},
       p + "unknown_ontology_type): bulk node row 0 field label: unknown strict ontology entity "
           "type"},
      {"undeclared property", one("Person", arrow::int32(), false, "zip"), strict,
       p + "unknown_ontology_property): bulk node row 0 field zip: property is not declared for "
           "strict entity type"},
      {"Int32 for inherited int64", one("Person", arrow::int32(), false), strict, "ok"},
      {"UInt32 for int64", one("Person", arrow::uint32(), false), strict, "ok"},
      {"Float64 for int64", one("Person", arrow::float64(), false), strict,
       p + "property_type_mismatch): bulk node row 0 field age: property type Float64 does not "
           "match strict ontology type Int64"},
      {"nullable field for non-null property", one("Person", arrow::int64(), true), strict,
       p + "nullability_mismatch): bulk node row 0 field age: nullable field violates non-null "
           "strict ontology property"},
      {"date_time cannot be supplied", one("Person", arrow::utf8(), true, "when"), strict,
       p + "property_type_mismatch): bulk node row 0 field when: property type Utf8 does not "
           "match strict ontology type Timestamp(Microsecond, Some(\"UTC\"))"},
      {"advisory accepts anything", one("Robot", arrow::int32(), true, "zip"), {}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(node_error({c.input}, {}, c.ctx), c.text) << c.name;
}

TEST(BulkPropertyColumnsTest, IdentifiersTypesAndValues) {
  for (std::string_view ok : {"_1", "name2", "é", "名前", "a"}) EXPECT_TRUE(is_bulk_identifier(ok));
  // The byte 0xFF occurs in no valid UTF-8, so this covers text that cannot be decoded; the others
  // fail on emptiness, a leading digit, a hyphen and a space.
  for (std::string_view bad : {"", "2name", "a-b", "a b", "\xff"}) {
    EXPECT_FALSE(is_bulk_identifier(bad)) << bad;
  }
  std::shared_ptr<arrow::DataType> deep = arrow::int64();
  // Wraps int64 in exactly the greatest allowed number of lists, which must still be accepted; one
  // list more is refused just below.
  for (int i = 0; i < kMaxPropertyListDepth; ++i) deep = arrow::list(deep);
  EXPECT_TRUE(check_property_column_type(EntityKind::kNode, "x", *deep));
  auto too_deep = check_property_column_type(EntityKind::kNode, "x", *arrow::list(deep));
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().message.starts_with("unsupported Arrow property type "));
  auto list_u64 = check_property_column_type(EntityKind::kEdge, "x", *arrow::list(arrow::uint64()));
  ASSERT_FALSE(list_u64);
  EXPECT_EQ(list_u64.error().message, "unsupported Arrow property type List(UInt64)");

  const auto cell = [](std::shared_ptr<arrow::DataType> type, std::string_view json) {
    auto array = arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
    return property_value_at(*array, 0).value();
  };
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string json;
    std::string text;
  };
  // Each text is for row 0 of its JSON array. Whole doubles keep a decimal point, so 2 becomes
  // Float(2.0) and cannot be taken for an Int; quotes, backslashes, the newline and the character
  // 0x7F are escaped. A null list is Null while an empty one is List([]).
  const Case cases[] = {
      {arrow::uint32(), "[4294967295]", "Int(4294967295)"},
      {arrow::int8(), "[-1]", "Int(-1)"},
      {arrow::float32(), "[0.5]", "Float(0.5)"},
      {arrow::float64(), "[2]", "Float(2.0)"},
      {arrow::boolean(), "[true]", "Bool(true)"},
      {arrow::utf8(), R"(["a\"b"])", R"(Str("a\"b"))"},
      {arrow::utf8(), R"(["plain text"])", R"(Str("plain text"))"},
      {arrow::utf8(), R"(["a\\b\n\u007f"])", "Str(\"a\\\\b\\n\\u{7f}\")"},
      {arrow::int64(), "[-9223372036854775808]", "Int(-9223372036854775808)"},
      {arrow::list(arrow::list(arrow::int64())), "[[[1], [2, null]]]",
       "List([List([Int(1)]), List([Int(2), Null])])"},
      {arrow::list(arrow::int64()), "[null]", "Null"},
      {arrow::list(arrow::int64()), "[[]]", "List([])"},
      {arrow::float64(), "[1e300]", "Float(1e+300)"},
      {arrow::float64(), "[-0.0]", "Float(-0.0)"},
      {arrow::float64(), "[0.1]", "Float(0.1)"},
      {arrow::float64(), "[-2.2250738585072014e-308]", "Float(-2.2250738585072014e-308)"},
      {arrow::float32(), "[3]", "Float(3.0)"},
      {arrow::boolean(), "[false]", "Bool(false)"},
      {arrow::int16(), "[null]", "Null"},
      {arrow::float64(), "[null]", "Null"},
  };
  for (const auto& c : cases) {
    // The text is made in two ways, from a decoded value and straight from the array, and both
    // must match the expected words letter by letter.
    EXPECT_EQ(debug_text(cell(c.type, c.json)), c.text) << c.json;
    const auto array = arrow::json::ArrayFromJSONString(c.type, c.json).ValueOrDie();
    std::string direct;
    ASSERT_TRUE(append_cell_debug_text(*array, 0, direct));
    EXPECT_EQ(direct, c.text);
    // The load's digest writes scalar cells in place, in the same words.
    if (is_scalar_debug_text_type(c.type->id())) {
      // The writer fills a caller's buffer of the fixed bound and returns the end of the text, so
      // the length is the difference of the pointers: 7 for Int(-1).
      char room[kScalarCellTextBound];
      const char* end = write_scalar_cell_debug_text(*array, 0, room);
      EXPECT_EQ(std::string_view(room, static_cast<size_t>(end - room)), c.text) << c.json;
    }
  }
  // Infinities and NaN, which JSON does not write.
  for (const double v : {std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
    arrow::DoubleBuilder b;
    ASSERT_TRUE(b.Append(v).ok());
    const auto array = b.Finish().ValueOrDie();
    std::string direct;
    ASSERT_TRUE(append_cell_debug_text(*array, 0, direct));
    EXPECT_EQ(direct, debug_text(PropertyValue{v}));
    char room[kScalarCellTextBound];
    const char* end = write_scalar_cell_debug_text(*array, 0, room);
    EXPECT_EQ(std::string_view(room, static_cast<size_t>(end - room)), direct);
  }
  // 0.1 has no exact binary form and float rounds it differently from double, so the widened value
  // must equal 0.1f and not the double 0.1.
  const auto f32 = std::get<double>(cell(arrow::float32(), "[0.1]").value);
  EXPECT_EQ(f32, static_cast<double>(0.1f));
}

TEST(BulkReceiptTest, ReceiptAndPublicationIdentity) {
  const auto input = batch("node", {node_uuid({v7(1), std::nullopt}), label({"A", "B"}),
                                    int_prop("n", {7, -2})});
  const auto r = validate_bulk_node_batches(kOp, kGen, std::vector<Batch>{input}, {}, {});
  ASSERT_TRUE(r);
  const auto gen = derive_bulk_publication_uuid(EntityKind::kNode, kOp, r->rows).value();
  // Recomputed with Python's hashlib over the documented layout.
  EXPECT_EQ(gen.to_string(), "70c43e18-26fa-82b2-b35d-145e7e962259");
  EXPECT_EQ(gen.version(), 8);

  const auto receipt = build_bulk_node_receipt(r->rows, kOp, gen).value();
  EXPECT_TRUE(receipt->schema()->Equals(*bulk_receipt_schema(), true));
  EXPECT_EQ(receipt->num_rows(), 2);
  EXPECT_EQ(receipt->GetColumnByName("label")->null_count(), 0);
  EXPECT_EQ(receipt->GetColumnByName("rel_type")->null_count(), 2);
  EXPECT_EQ(receipt->GetColumnByName("source_uuid")->null_count(), 2);
  const auto entity =
      std::static_pointer_cast<arrow::FixedSizeBinaryArray>(receipt->GetColumnByName("entity_uuid"));
  // The receipt shows the derived identity, which is how a caller learns the identity of a row
  // sent without one.
  EXPECT_EQ(Uuid::from_bytes({entity->GetValue(1), 16}),
            derive_bulk_entity_uuid(kOp, EntityKind::kNode, 1));
  EXPECT_TRUE(build_bulk_node_receipt(r->rows, kOp, gen).value()->Equals(*receipt, true));
  // A copy, because the call below may take the identities out of the rows it is handed; its
  // receipt must still equal the first one.
  BulkRows last_reader = r->rows;
  EXPECT_TRUE(build_bulk_node_receipt_taking_identities(last_reader, kOp, gen)
                  .value()
                  ->Equals(*receipt, true));

  // The same labels and numbers with the rows exchanged. Order counts for the digest, as each row
  // is hashed with its ordinal, and the row without an identity now derives it from ordinal 0
  // instead of 1.
  const auto swapped = batch("node", {node_uuid({std::nullopt, v7(1)}), label({"B", "A"}),
                                      int_prop("n", {-2, 7})});
  const auto r2 = validate_bulk_node_batches(kOp, kGen, std::vector<Batch>{swapped}, {}, {});
  EXPECT_NE(derive_bulk_publication_uuid(EntityKind::kNode, kOp, r2->rows).value(), gen);

  // No rows still give a full schema: nine columns of length 0, with the kind receipt in the
  // metadata.
  const auto empty = build_bulk_edge_receipt(BulkRows{}, kOp, gen).value();
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_EQ(empty->num_columns(), 9);
  EXPECT_EQ(empty->schema()->metadata()->Get("knotwright.bulk_kind").ValueOrDie(), "receipt");
}

// Each receipt identity column holds exactly the validated identities, whether the input gave
// every one (its column may then be shared), derived some, or came in several batches.
// The digest's text of each row: its cells in column order whether they are written in place
// (scalars) or rendered as values (text, lists), a scalar after a text column included.
TEST(BulkReceiptTest, PublicationDigestOfMixedPropertyColumns) {
  const auto json = [](std::shared_ptr<arrow::DataType> type, std::string_view text) {
    return arrow::json::ArrayFromJSONString(type, text).ValueOrDie();
  };
  // Float, int and bool cells can be written in place; text and list cells lie between them, so
  // the switch from one way to the other happens in both directions within a row.
  const auto input = batch(
      "node", {node_uuid({v7(1), v7(2)}), label({"A", "Bee"}),
               {arrow::field("a", arrow::float64()), json(arrow::float64(), "[0.5, null]")},
               {arrow::field("b", arrow::utf8()), json(arrow::utf8(), R"(["x", null])")},
               {arrow::field("c", arrow::int32()), json(arrow::int32(), "[-3, 12]")},
               {arrow::field("d", arrow::list(arrow::int64())),
                json(arrow::list(arrow::int64()), "[[1], []]")},
               {arrow::field("e", arrow::boolean()), json(arrow::boolean(), "[true, false]")}});
  const auto r = validate_bulk_node_batches(kOp, kGen, std::vector<Batch>{input}, {}, {});
  ASSERT_TRUE(r) << r.error().to_string();
  // A null is hashed as the word Null after its column name and not left out, so it cannot be
  // confused with a missing column.
  const std::vector<std::string> cells[] = {
      {"Float(0.5)", "Str(\"x\")", "Int(-3)", "List([Int(1)])", "Bool(true)"},
      {"Null", "Null", "Int(12)", "List([])", "Bool(false)"}};
  const std::string labels[] = {"A", "Bee"};
  Sha256Hasher hasher;
  // The stream opens with a fixed text that differs between nodes and edges, then the 16 bytes of
  // the operation, ahead of the rows.
  hasher.update(std::string_view("knotwright-bulk-node-publication/1"));
  hasher.update(kOp.span());
  for (size_t i = 0; i < 2; ++i) {
    // Eight bytes for the ordinal, least significant first; rows 0 and 1 need just the first byte.
    // Row 0 goes on with 16 identity bytes, then A, NUL, a, NUL, Float(0.5), NUL and so on through
    // e.
    std::string row(8, '\0');
    row[0] = static_cast<char>(i);
    row.append(reinterpret_cast<const char*>(r->rows.entity_uuids[i].bytes().data()), 16);
    // Adding the character '\0' appends a NUL byte, where adding the string literal "\0" would
    // append nothing.
    row += labels[i] + '\0';
    for (size_t c = 0; c < 5; ++c) {
      row += std::string(1, static_cast<char>('a' + c)) + '\0' + cells[i][c] + '\0';
    }
    hasher.update(std::string_view(row));
  }
  EXPECT_EQ(derive_bulk_publication_uuid(EntityKind::kNode, kOp, r->rows).value(),
            uuid_v8_from_digest(hasher.finish()));
}

TEST(BulkReceiptTest, ReceiptIdentitiesFollowTheValidatedRows) {
  // Persisted nodes are passed as empty below, so the endpoints v7(1) to v7(3) are found through
  // these nodes alone.
  const ValidatedBulkNodes same = validate_bulk_node_batches(
      kOp, kGen, std::vector<Batch>{nodes({v7(1), v7(2), v7(3)}, {"A", "A", "A"})}, {}, {})
                                      .value();
  struct Case {
    std::string name;
    std::vector<Batch> input;
  };
  // The last case cuts the first row off a three-row batch, so its arrays start at offset 1;
  // taking a column without its offset would put v7(9) in the receipt's first row.
  const std::vector<Case> cases = {
      {"all given, one batch",
       {edges({v7(10), v7(11)}, {v7(1), v7(2)}, {v7(3), v7(1)}, {"R", "R"})}},
      {"one derived",
       {edges({v7(10), std::nullopt}, {v7(1), v7(2)}, {v7(3), v7(1)}, {"R", "R"})}},
      {"all derived", {edges({std::nullopt, std::nullopt}, {v7(2), v7(3)}, {v7(1), v7(1)},
                             {"R", "S"})}},
      {"two batches",
       {edges({v7(10)}, {v7(1)}, {v7(3)}, {"R"}), edges({v7(11)}, {v7(3)}, {v7(2)}, {"R"})}},
      {"sliced input",
       {edges({v7(9), v7(10), v7(11)}, {v7(3), v7(1), v7(2)}, {v7(3), v7(3), v7(1)},
              {"R", "R", "R"})
            ->Slice(1)}},
  };
  const auto column_uuids = [](const arrow::RecordBatch& receipt, const std::string& name) {
    const auto& column =
        static_cast<const arrow::FixedSizeBinaryArray&>(*receipt.GetColumnByName(name));
    std::vector<Uuid> out;
    for (int64_t r = 0; r < column.length(); ++r) {
      EXPECT_TRUE(column.IsValid(r));
      out.push_back(*Uuid::from_bytes({column.GetValue(r), 16}));
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = validate_bulk_edge_batches(kOp, kGen, c.input, same, {}, {}, {});
    ASSERT_TRUE(r) << r.error().to_string();
    const auto receipt = build_bulk_edge_receipt(r->rows, kOp, kGen).value();
    // Validate checks lengths and buffers, which matters when columns are borrowed from the input
    // instead of built.
    ASSERT_TRUE(receipt->Validate().ok());
    EXPECT_TRUE(receipt->schema()->Equals(*bulk_receipt_schema(), true));
    EXPECT_EQ(column_uuids(*receipt, "entity_uuid"),
              std::vector<Uuid>(r->rows.entity_uuids.begin(), r->rows.entity_uuids.end()));
    // The endpoints as the input gave them, batch after batch; validation keeps its own copy
    // only of a column the receipt cannot share.
    const auto given = [&](const std::string& name) {
      std::vector<Uuid> out;
      for (const auto& b : c.input) {
        const auto part = column_uuids(*b, name);
        out.insert(out.end(), part.begin(), part.end());
      }
      return out;
    };
    EXPECT_EQ(column_uuids(*receipt, "source_uuid"), given("source_uuid"));
    EXPECT_EQ(column_uuids(*receipt, "target_uuid"), given("target_uuid"));
    for (const auto* name : {"source_uuid", "target_uuid"}) {
      const auto& kept = std::string(name) == "source_uuid" ? r->rows.source_uuids
                                                            : r->rows.target_uuids;
      // Sharing and keeping exclude one another: a shared column must leave the kept list empty,
      // and one that is not shared must be kept in full, so the endpoints are found in just one
      // place.
      if (shared_input_identities(r->rows, name)) {
        EXPECT_TRUE(kept.empty()) << name;
      } else {
        EXPECT_EQ(std::vector<Uuid>(kept.begin(), kept.end()), given(name)) << name;
      }
    }
    const auto& kinds =
        static_cast<const arrow::StringArray&>(*receipt->GetColumnByName("entity_kind"));
    for (int64_t i = 0; i < kinds.length(); ++i) EXPECT_EQ(kinds.GetView(i), "edge");
    EXPECT_EQ(receipt->GetColumnByName("label")->null_count(), receipt->num_rows());
    // Endpoint identities freed where the receipt takes the input's columns: the same receipt.
    BulkRows released = r->rows;
    // Works on a copy, leaving r->rows as it was. Building must then succeed from the input's
    // columns for whatever was released.
    release_shared_endpoint_identities(released);
    const auto again = build_bulk_edge_receipt(released, kOp, kGen).value();
    EXPECT_TRUE(again->Equals(*receipt, /*check_metadata=*/true));
    // The last reader's receipt, which takes the derived identities instead of a copy.
    const auto taken = build_bulk_edge_receipt_taking_identities(released, kOp, kGen).value();
    // ValidateFull also looks at the data, a deeper check than Validate above, for a receipt whose
    // identities are handed over from the rows.
    ASSERT_TRUE(taken->ValidateFull().ok());
    EXPECT_TRUE(taken->Equals(*receipt, /*check_metadata=*/true));
  }
}

// The ways rows may be shared out: one piece, two pieces on two threads, and two pieces run
// second-first, so a result that leans on the order of the pieces shows.
std::vector<std::pair<std::string, BulkWorkers>> worker_splits() {
  // Default workers run the work as one piece. That entry stays first, because the tests take the
  // first result as the one to compare the others with.
  return {
      {"one piece", {}},
      {"two threads",
       {[](const std::function<void()>& first, const std::function<void()>& second) {
         // The jthread joins when it leaves scope, after first has run, so both pieces are done
         // when the function returns.
         std::jthread other(second);
         first();
       }}},
      {"second first",
       {[](const std::function<void()>& first, const std::function<void()>& second) {
         // Runs both on one thread in reverse, so a dependence on order fails each time and not
         // just when threads happen to race.
         second();
         first();
       }}},
  };
}

TEST(BulkContractTest, ErrorsRowsAndDigestDoNotDependOnTheSplit) {
  // Ten node rows over three batches, so the halves meet inside the second batch (row 5).
  const auto ids = [](std::map<int, std::optional<Uuid>> changed) {
    // Row i gets v7(i + 1) unless changed says otherwise: row 1 is v7(2), which is why the cases
    // make a repeat by putting v7(2) further on.
    std::vector<std::optional<Uuid>> out;
    for (int i = 0; i < 10; ++i) {
      out.push_back(changed.contains(i) ? changed[i] : std::optional<Uuid>(v7(uint8_t(i + 1))));
    }
    out[4] = changed.contains(4) ? changed[4] : std::nullopt;  // one derived identity
    return out;
  };
  const auto labels = [](std::map<int, std::optional<std::string>> changed) {
    std::vector<std::optional<std::string>> out(10, std::string("A"));
    out[9] = "B";
    for (auto& [i, v] : changed) out[static_cast<size_t>(i)] = v;
    return out;
  };
  const auto split = [](std::vector<std::optional<Uuid>> u,
                        std::vector<std::optional<std::string>> l) {
    std::vector<Batch> out;
    // Batches of 3, 5 and 2 rows: the middle one is rows 3 to 7, and a cut at row 5 falls two rows
    // into it.
    for (auto [from, to] : {std::pair{0, 3}, std::pair{3, 8}, std::pair{8, 10}}) {
      out.push_back(batch("node", {node_uuid({u.begin() + from, u.begin() + to}),
                                   label({l.begin() + from, l.begin() + to}),
                                   int_prop("n", std::vector<int64_t>(size_t(to - from), from))}));
    }
    return out;
  };
  const std::string p = "KW_BULK_VALIDATION(";
  struct Case {
    std::string name;
    std::vector<Batch> input;
    std::string text;
  };
  // Rows 0 to 4 are the first half and 5 to 9 the second. With a bad row in each, as in rows 1 and
  // 6, the smaller is reported. Inside the second half, the label at row 6 comes before the
  // identity at row 8. When row 6 breaks two rules, the repeat is named and not the label. A
  // repeat whose copies lie in rows 1 and 8 can be seen by neither half alone.
  const std::vector<Case> cases = {
      {"clean", split(ids({}), labels({})), "ok"},
      {"first half only", split(ids({}), labels({{2, "2x"}})),
       p + "invalid_identifier): bulk node row 2 field label: invalid identifier"},
      {"second half only", split(ids({}), labels({{7, std::nullopt}})),
       p + "schema_mismatch): bulk node row 7 field label: value is null"},
      {"each half, the first wins", split(ids({{1, Uuid::new_v4()}}), labels({{6, "2x"}})),
       p + "invalid_uuid): bulk node row 1 field node_uuid: value must be UUIDv7"},
      {"a read in the first half cuts the second's checks",
       split(ids({{3, Uuid::nil()}}), labels({{5, std::nullopt}})),
       p + "invalid_uuid): bulk node row 3 field node_uuid: value must be UUIDv7"},
      {"a check before a read of the second half", split(ids({{8, Uuid::nil()}}), labels({{6, "2x"}})),
       p + "invalid_identifier): bulk node row 6 field label: invalid identifier"},
      {"repeat across halves", split(ids({{8, v7(2)}}), labels({})),
       p + "identity_conflict): bulk node row 8 field node_uuid: duplicate or existing UUID"},
      {"one row, two rules", split(ids({{6, v7(2)}}), labels({{6, "2x"}})),
       p + "identity_conflict): bulk node row 6 field node_uuid: duplicate or existing UUID"},
  };
  for (const auto& c : cases) {
    std::optional<ValidatedBulkNodes> reference;
    for (const auto& [how, workers] : worker_splits()) {
      SCOPED_TRACE(c.name + ", " + how);
      auto r = validate_bulk_node_batches(kOp, kGen, c.input, {}, {}, workers);
      ASSERT_EQ(r ? "ok" : r.error().to_string(), c.text);
      if (!r) continue;
      if (!reference) reference = *r;
      EXPECT_EQ(r->rows.entity_uuids, reference->rows.entity_uuids);
      EXPECT_TRUE(r->rows.names(0)->Equals(*reference->rows.names(0)));
      // Row 4 is the one row without an identity; its ordinal is that of the whole load, whichever
      // piece derived it.
      EXPECT_EQ(r->rows.entity_uuids[4], derive_bulk_entity_uuid(kOp, EntityKind::kNode, 4));
    }
  }

  // Edges: endpoints are looked up a column per piece.
  const ValidatedBulkNodes none{{}, kOp, kGen};
  const UuidSet persisted = {v7(1), v7(2)};
  // Four rows in two batches of two. An empty optional keeps the good endpoint, and the last
  // parameter replaces the identity of row 2; row 3 has none and gets a derived one.
  const auto edge_input = [](std::optional<Uuid> bad_source_at_1, std::optional<Uuid> bad_target_at_3,
                             Uuid edge_at_2 = v7(12)) {
    return std::vector<Batch>{
        edges({v7(10), v7(11)}, {v7(1), bad_source_at_1.value_or(v7(2))}, {v7(2), v7(1)},
              {"R", "R"}),
        edges({edge_at_2, std::nullopt}, {v7(1), v7(2)}, {v7(1), bad_target_at_3.value_or(v7(2))},
              {"R", "S"})};
  };
  // In "each half" rows 1 and 3 both name the unknown v7(9), and row 1 is reported. In the last
  // case row 2 takes a node's identity ahead of the missing target in row 3, so the conflict is
  // reported.
  const struct {
    std::string name;
    std::vector<Batch> input;
    std::string text;
  } edge_cases[] = {
      {"clean", edge_input(std::nullopt, std::nullopt), "ok"},
      {"target in the second half", edge_input(std::nullopt, v7(9)),
       p + "missing_endpoint): bulk edge row 3 field target_uuid: endpoint does not exist"},
      {"each half", edge_input(v7(9), v7(9)),
       p + "missing_endpoint): bulk edge row 1 field source_uuid: endpoint does not exist"},
      {"a node's identity in the second half", edge_input(std::nullopt, v7(9), v7(2)),
       p + "identity_conflict): bulk edge row 2 field edge_uuid: duplicate or existing UUID"},
  };
  for (const auto& c : edge_cases) {
    std::optional<ValidatedBulkEdges> reference;
    for (const auto& [how, workers] : worker_splits()) {
      SCOPED_TRACE(c.name + ", " + how);
      auto r = validate_bulk_edge_batches(kOp, kGen, c.input, none, persisted, {}, {}, workers);
      ASSERT_EQ(r ? "ok" : r.error().to_string(), c.text);
      if (!r) continue;
      if (!reference) reference = *r;
      EXPECT_EQ(r->rows.entity_uuids, reference->rows.entity_uuids);
      EXPECT_EQ(r->rows.source_uuids, reference->rows.source_uuids);
      EXPECT_EQ(r->rows.target_uuids, reference->rows.target_uuids);
      EXPECT_EQ(derive_bulk_publication_uuid(EntityKind::kEdge, kOp, r->rows, workers).value(),
                derive_bulk_publication_uuid(EntityKind::kEdge, kOp, reference->rows).value());
    }
  }

  // The digest over more rows than one hashing block, with a derived identity in each block.
  const int64_t n = 40000;
  arrow::FixedSizeBinaryBuilder id_builder(arrow::fixed_size_binary(16));
  arrow::Int64Builder values;
  for (int64_t i = 0; i < n; ++i) {
    Uuid::Bytes b = v7(0).bytes();
    const auto low = static_cast<uint32_t>(i);
    // Copied in the machine's byte order, which does not matter here: the 40,000 numbers just have
    // to give different identities.
    std::memcpy(b.data() + 12, &low, sizeof low);
    ASSERT_TRUE(i % 9000 == 0 ? id_builder.AppendNull().ok() : id_builder.Append(b.data()).ok());
    ASSERT_TRUE(values.Append(i * 7).ok());
  }
  const auto big = batch("node", {{arrow::field("node_uuid", arrow::fixed_size_binary(16), true),
                                   id_builder.Finish().ValueOrDie()},
                                  {arrow::field("label", arrow::utf8(), false),
                                   arrow::MakeArrayFromScalar(arrow::StringScalar("A"), n)
                                       .ValueOrDie()},
                                  {arrow::field("n", arrow::int64()), values.Finish().ValueOrDie()}});
  // Two slices of one batch, the second starting at offset 12345, so reading and hashing must
  // respect offsets, and the batch edge does not meet the middle row, 20000.
  const std::vector<Batch> halves = {big->Slice(0, 12345), big->Slice(12345)};
  std::optional<Uuid> digest;
  for (const auto& [how, workers] : worker_splits()) {
    SCOPED_TRACE(how);
    auto r = validate_bulk_node_batches(kOp, kGen, halves, {}, {}, workers);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto uuid = derive_bulk_publication_uuid(EntityKind::kNode, kOp, r->rows, workers).value();
    if (!digest) digest = uuid;
    EXPECT_EQ(uuid, *digest);
  }
}

// Enough rows that the blocks waiting to be hashed wrap around the rendering ring several
// times, with a text column whose cells differ in length so blocks differ in size.
TEST(BulkContractTest, DigestOverManyBlocksDoesNotDependOnTheSplit) {
  const int64_t n = 150000;
  arrow::StringBuilder names;
  for (int64_t i = 0; i < n; ++i) {
    // Cell lengths run from 0 to 36 and start over: rows 0, 37 and 74 have empty text.
    ASSERT_TRUE(names.Append(std::string(static_cast<size_t>(i % 37), 'x')).ok());
  }
  const auto rows = batch("node", {{arrow::field("node_uuid", arrow::fixed_size_binary(16), true),
                                    arrow::MakeArrayOfNull(arrow::fixed_size_binary(16), n)
                                        .ValueOrDie()},
                                   {arrow::field("label", arrow::utf8(), false),
                                    arrow::MakeArrayFromScalar(arrow::StringScalar("A"), n)
                                        .ValueOrDie()},
                                   {arrow::field("name", arrow::utf8()),
                                    names.Finish().ValueOrDie()}});
  const std::vector<Batch> input = {rows};
  const auto reference = validate_bulk_node_batches(kOp, kGen, input, {}, {}).value();
  // The documented layout hashed row by row, in one stream.
  Sha256Hasher hasher;
  hasher.update(std::string_view("knotwright-bulk-node-publication/1"));
  hasher.update(kOp.span());
  for (int64_t i = 0; i < n; ++i) {
    std::string row(8, '\0');
    // Least significant byte first: row 300 starts with 44, 1 and then six zero bytes.
    for (int b = 0; b < 8; ++b) row[static_cast<size_t>(b)] = static_cast<char>(uint64_t(i) >> (8 * b));
    const auto& id = reference.rows.entity_uuids[static_cast<size_t>(i)].bytes();
    row.append(reinterpret_cast<const char*>(id.data()), 16);
    // Row 38 continues, after the identity, with A, NUL, name, NUL, Str("x"), NUL, as 38 % 37 is
    // 1. The label has no column name in front; the property has.
    row += std::string("A") + '\0' + "name" + '\0' + "Str(\"" +
           std::string(static_cast<size_t>(i % 37), 'x') + "\")" + '\0';
    hasher.update(std::string_view(row));
  }
  const Uuid expected = uuid_v8_from_digest(hasher.finish());
  for (const auto& [how, workers] : worker_splits()) {
    SCOPED_TRACE(how);
    EXPECT_EQ(derive_bulk_publication_uuid(EntityKind::kNode, kOp, reference.rows, workers).value(),
              expected);
  }
}

// The edge digest takes the endpoints from the input's columns: the documented layout over the
// validated endpoints, whether the input is one batch or a slice after another, and whether the
// validated copies of the endpoints are still held or already released.
TEST(BulkContractTest, EdgeDigestTakesTheEndpointsTheInputHolds) {
  const std::vector<std::optional<Uuid>> ids = {v7(20), std::nullopt, v7(22), v7(23)};
  const std::vector<std::optional<Uuid>> sources = {v7(1), v7(2), v7(2), v7(1)};
  const std::vector<std::optional<Uuid>> targets = {v7(2), v7(1), v7(1), v7(2)};
  const std::vector<std::optional<std::string>> types = {"R", "R", "S", "R"};
  const Batch whole = edges(ids, sources, targets, types);
  // The same four rows behind one extra row. Slice(2, 3) gives rows 1 to 3 of the wanted input
  // from a batch where they lie at 2 to 4, so a wrong offset would bring in other rows.
  const auto wider = edges({v7(30), ids[0], ids[1], ids[2], ids[3]},
                           {v7(1), sources[0], sources[1], sources[2], sources[3]},
                           {v7(1), targets[0], targets[1], targets[2], targets[3]},
                           {"R", types[0], types[1], types[2], types[3]});
  struct Case {
    std::string name;
    std::vector<Batch> input;
  };
  // Both forms describe the same rows, so they lead to one digest: the cut between batches is not
  // part of it.
  const std::vector<Case> cases = {
      {"one batch", {whole}},
      {"a batch, then a slice of another", {whole->Slice(0, 1), wider->Slice(2, 3)}},
  };
  const UuidSet persisted = {v7(1), v7(2)};
  const ValidatedBulkNodes none{{}, kOp, kGen};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_bulk_edge_batches(kOp, kGen, c.input, none, persisted, {}, {});
    ASSERT_TRUE(r) << r.error().to_string();
    Sha256Hasher hasher;
    hasher.update(std::string_view("knotwright-bulk-edge-publication/1"));
    hasher.update(kOp.span());
    for (size_t i = 0; i < ids.size(); ++i) {
      std::string row(8, '\0');
      row[0] = static_cast<char>(i);
      const auto bytes = [](const Uuid& u) {
        return std::string(reinterpret_cast<const char*>(u.bytes().data()), 16);
      };
      // Unlike a node row, an edge row ends with the 32 bytes of its endpoints, source first. They
      // come from the given lists and not from the validated rows, so the expected value does not
      // lean on what validation kept.
      row += bytes(r->rows.entity_uuids[i]) + *types[i] + '\0' + bytes(*sources[i]) +
             bytes(*targets[i]);
      hasher.update(std::string_view(row));
    }
    const Uuid expected = uuid_v8_from_digest(hasher.finish());
    EXPECT_EQ(derive_bulk_publication_uuid(EntityKind::kEdge, kOp, r->rows).value(), expected);
    // After this the rows may no longer hold their own endpoint copies, so the second derivation
    // has to do with the input's columns.
    release_shared_endpoint_identities(r->rows);
    EXPECT_EQ(derive_bulk_publication_uuid(EntityKind::kEdge, kOp, r->rows).value(), expected);
  }
}

// Inputs of several row chunks: the first repeat is found wherever its pair lies, and derived
// identities land on their own rows.
TEST(BulkContractTest, RepeatsAndDerivedIdentitiesAcrossManyRows) {
  constexpr uint32_t kRows = 200000;
  struct Case {
    std::string name;
    std::map<uint32_t, std::optional<uint32_t>> changed;  // row -> identity of row, or null
    std::string text;
  };
  const std::string p = "KW_BULK_VALIDATION(";
  // Row 170000 gets the identity of row 5. In the third case rows 65537, 120000 and 190000 all
  // repeat earlier ones, and 65537 must win although the others copy rows nearer the start.
  const std::vector<Case> cases = {
      {"distinct, some derived", {{7, std::nullopt}, {140001, std::nullopt}}, "ok"},
      {"a late row repeats an early one", {{170000, 5}},
       p + "identity_conflict): bulk node row 170000 field node_uuid: duplicate or existing UUID"},
      {"the smaller of two repeating rows wins", {{190000, 3}, {65537, 65536}, {120000, 2}},
       p + "identity_conflict): bulk node row 65537 field node_uuid: duplicate or existing UUID"},
      {"a repeat inside one chunk", {{11, 10}},
       p + "identity_conflict): bulk node row 11 field node_uuid: duplicate or existing UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
    // Descending, so the identities do not arrive already increasing.
    for (uint32_t row = 0; row < kRows; ++row) {
      const auto it = c.changed.find(row);
      // A row missing from changed gets its usual number, and a row present with null gets no
      // identity.
      const std::optional<uint32_t> of =
          it == c.changed.end() ? std::optional<uint32_t>(kRows - row) : it->second;
      if (of) {
        // Row r normally holds the number kRows - r, so a repeat of row 5 is written as 200000 - 5
        // = 199995. For a changed row, of is a row and must be turned into that number first.
        const Uuid uuid = numbered_v7(it == c.changed.end() ? *of : kRows - *of);
        ASSERT_TRUE(ids.Append(uuid.bytes().data()).ok());
      } else {
        ASSERT_TRUE(ids.AppendNull().ok());
      }
    }
    const std::vector<Batch> input = {
        batch("node", {{arrow::field("node_uuid", arrow::fixed_size_binary(16), true),
                        ids.Finish().ValueOrDie()},
                       {arrow::field("label", arrow::utf8(), false),
                        arrow::MakeArrayFromScalar(arrow::StringScalar("A"), kRows)
                            .ValueOrDie()}})};
    auto r = validate_bulk_node_batches(kOp, kGen, input, {}, {});
    ASSERT_EQ(r ? "ok" : r.error().to_string(), c.text);
    if (!r) continue;
    // Row 0 holds the number 200000, the largest, so this also shows that finding repeats leaves
    // the rows in their given order.
    EXPECT_EQ(r->rows.entity_uuids[0], numbered_v7(kRows));
    for (const auto& [row, of] : c.changed) {
      if (!of) {
        EXPECT_EQ(r->rows.entity_uuids[row], derive_bulk_entity_uuid(kOp, EntityKind::kNode, row));
      }
    }
  }
}

// Identities crafted to land on one probe slot of one bucket (by inverting the repeat check's
// hashes), or to share a fingerprint, still have their repeat found, and none reported where
// there is none.
TEST(BulkContractTest, RepeatsAmongIdentitiesThatCrowdOneSlot) {
  // Has to follow the hash of the repeat check: if that hash changes, this copy and unmix must
  // change with it, or the identities below no longer share a slot.
  const auto mix = [](uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    return x ^ (x >> 33);
  };
  // Undoes mix. x ^= x >> 33 is its own inverse, as 33 is more than half of 64 bits, and the two
  // multipliers are the inverses modulo 2^64 of those in mix, applied in reverse order.
  const auto unmix = [](uint64_t x) {
    x ^= x >> 33;
    x *= 0x9CB4B2F8129337DBull;
    x ^= x >> 33;
    x *= 0x4F74430C22A54005ull;
    return x ^ (x >> 33);
  };
  constexpr uint64_t kSecond = 0x80;  // bytes 8..15, the variant byte first
  std::vector<Uuid> crowd;
  std::optional<uint64_t> bucket;
  for (uint64_t j = 1; crowd.size() < 64; ++j) {
    // Chosen so that mix(first ^ mix(kSecond)) comes out as j << 24: the results differ from one j
    // to the next, yet their low 24 bits are all zero.
    const uint64_t first = unmix(j << 24) ^ mix(kSecond);
    if (((first >> 52) & 0xF) != 7) continue;  // version 7
    // The top 10 bits of the product, one of 1024 buckets. The first identity found settles the
    // bucket, and later ones must fall in the same one.
    const uint64_t b = ((first ^ kSecond) * 0x9E3779B97F4A7C15ull) >> 54;
    if (bucket && *bucket != b) continue;
    bucket = b;
    Uuid::Bytes bytes;
    std::memcpy(bytes.data(), &first, 8);
    std::memcpy(bytes.data() + 8, &kSecond, 8);
    crowd.push_back(Uuid(bytes));
  }
  // Two distinct identities with one fingerprint: the fingerprints repeat, the identities not.
  const auto version_7 = [](uint64_t first) { return ((first >> 52) & 0xF) == 7; };
  uint64_t twin_first = 0;
  for (uint64_t j = 1; !version_7(twin_first); ++j) twin_first = unmix(j << 40) ^ mix(kSecond);
  for (uint64_t second = kSecond + 1; crowd.size() < 66; ++second) {
    // Makes first ^ mix(second) equal to twin_first ^ mix(kSecond), the value that goes into the
    // fingerprint, though both halves of the identity differ.
    const uint64_t first = twin_first ^ mix(kSecond) ^ mix(second);
    if (!version_7(first)) continue;
    // Adds the pair together, which takes the crowd from 64 to 66 and ends the loop: the twins are
    // members 64 and 65.
    for (const auto& [f, s] : {std::pair{twin_first, kSecond}, std::pair{first, second}}) {
      Uuid::Bytes bytes;
      std::memcpy(bytes.data(), &f, 8);
      std::memcpy(bytes.data() + 8, &s, 8);
      crowd.push_back(Uuid(bytes));
    }
  }
  constexpr uint32_t kRows = 100000;
  constexpr uint32_t kCrowdAt = 70000;
  struct Case {
    std::string name;
    std::optional<std::pair<uint32_t, size_t>> repeat;  // row -> crowd member it repeats
    std::string text;
  };
  const std::string p = "KW_BULK_VALIDATION(";
  // Member 40 lies in row 70040 and is repeated in row 90000; member 65, the second twin, lies in
  // row 70065 and is repeated in row 95000. The first case has the same crowd without a repeat, so
  // equal fingerprints alone must not count as one.
  const std::vector<Case> cases = {
      {"crowded, no repeat", std::nullopt, "ok"},
      {"crowded, a later row repeats a member", std::pair<uint32_t, size_t>{90000, 40},
       p + "identity_conflict): bulk node row 90000 field node_uuid: duplicate or existing UUID"},
      {"a later row repeats a fingerprint twin", std::pair<uint32_t, size_t>{95000, 65},
       p + "identity_conflict): bulk node row 95000 field node_uuid: duplicate or existing UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
    for (uint32_t row = 0; row < kRows; ++row) {
      // The number at the end is at least 1, while the crowd's identities end in zero bytes, so
      // these ordinary identities cannot meet the crowd and cause a repeat of their own.
      Uuid uuid = numbered_v7(kRows - row, 0x81);
      if (row >= kCrowdAt && row < kCrowdAt + crowd.size()) uuid = crowd[row - kCrowdAt];
      if (c.repeat && c.repeat->first == row) uuid = crowd[c.repeat->second];
      ASSERT_TRUE(ids.Append(uuid.bytes().data()).ok());
    }
    const std::vector<Batch> input = {
        batch("node", {{arrow::field("node_uuid", arrow::fixed_size_binary(16), true),
                        ids.Finish().ValueOrDie()},
                       {arrow::field("label", arrow::utf8(), false),
                        arrow::MakeArrayFromScalar(arrow::StringScalar("A"), kRows)
                            .ValueOrDie()}})};
    auto r = validate_bulk_node_batches(kOp, kGen, input, {}, {});
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.text);
  }
}

}  // namespace
}  // namespace kw::bulk::bulk_contract_test
