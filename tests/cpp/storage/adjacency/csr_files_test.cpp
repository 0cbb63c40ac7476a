/*
 * Checks the CSR form of the adjacency index from building rows in memory to writing and reading
 * them as Arrow IPC files, along with the manifest that lists those files. Fast paths are compared
 * with slow, plain equivalents written here: a sort of the triples for the builder, one sequential
 * Arrow write for the file writer, and a full read for the buffer comparison. Other helpers bypass
 * the CSR writer to produce files it would not, such as foreign schemas, several batches or
 * offsets past the entries. Triples are given as source, edge id, target, and a CSR as offsets,
 * edge ids, neighbours.
 */
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <tuple>

#include "storage/adjacency/adjacency_files.h"
#include "storage/adjacency/adjacency_schemas.h"
#include "storage/adjacency/adjacency_validation.h"
#include "storage/adjacency/csr.h"
#include "storage/catalog/workspace_fixture.h"

namespace kw::storage::csr_files_test {
namespace {

using testing::TempDir;
using testing::u64_array;
using Dir = AdjacencyDirection;

TEST(CsrTest, BuildOrdersRowsByKeyThenEdgeId) {
  const std::vector<EdgeTriple> triples = {{2, 7, 0}, {0, 5, 2}, {0, 3, 1}};
  struct Case {
    Dir direction;
    CsrAdjacency expected;
  };
  // Outgoing, node 0 has edges 3 and 5, node 1 has none and node 2 has edge 7, hence offsets 0, 2,
  // 2, 3. Incoming, each node has one edge, so the offsets go up by one and the edge ids follow
  // the target: 7, 3, 5.
  const Case cases[] = {
      {Dir::kOut, {{0, 2, 2, 3}, {3, 5, 7}, {1, 2, 0}}},
      {Dir::kIn, {{0, 1, 2, 3}, {7, 3, 5}, {2, 0, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_csr(triples, c.direction), c.expected) << direction_name(c.direction);
  }
  // Even without rows there is one offset, the leading zero that validation requires.
  EXPECT_EQ(build_csr({}, Dir::kOut), (CsrAdjacency{{0}, {}, {}}));
  // Rows below the only source exist as empty rows.
  const auto sparse = build_csr({{5, 1, 0}, {5, 0, 9}}, Dir::kOut);
  // Source 5 needs rows 0 to 5 and so seven offsets, of which the first six are zero. The two
  // edges are given as 1 then 0 and come out by id.
  EXPECT_EQ(sparse.offsets, (std::vector<uint64_t>{0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(sparse.edge_ids, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(sparse.neighbor_ids, (std::vector<uint64_t>{9, 0}));
}

// The rows a plain sort of the triples gives: by key, then edge id, then neighbour.
CsrAdjacency sorted_rows(std::vector<EdgeTriple> triples, Dir direction) {
  const bool out = direction == Dir::kOut;
  std::vector<std::array<uint64_t, 3>> keyed;
  uint64_t largest = 0;
  for (const auto& t : triples) {
    // Putting the key first lets the default array comparison do the whole ordering. The other
    // endpoint comes last and settles ties between equal edge ids.
    keyed.push_back(out ? std::array{t.src_id, t.edge_id, t.dst_id}
                        : std::array{t.dst_id, t.edge_id, t.src_id});
    largest = std::max(largest, keyed.back()[0]);
  }
  std::sort(keyed.begin(), keyed.end());
  CsrAdjacency csr;
  // Highest key plus one rows, plus one closing offset. Each edge is counted one slot after its
  // key so that the running sum below turns counts into row starts.
  csr.offsets.assign(largest + 2, 0);
  for (const auto& k : keyed) {
    ++csr.offsets[k[0] + 1];
    csr.edge_ids.push_back(k[1]);
    csr.neighbor_ids.push_back(k[2]);
  }
  // For keys 0, 0 and 2 the counts are 0, 2, 0, 1 and become the offsets 0, 2, 2, 3.
  for (size_t r = 1; r < csr.offsets.size(); ++r) csr.offsets[r] += csr.offsets[r - 1];
  return csr;
}

TEST(CsrTest, LargeBuildsEqualASortOfTheTriples) {
  // Enough triples for the build to split its rows across threads: hubs, parallel relationships,
  // self-loops and edge ids out of order, so rows are cut and sorted.
  std::mt19937_64 rng(58);
  std::vector<EdgeTriple> triples;
  const uint64_t nodes = 5000;
  for (uint64_t e = 0; e < 400'000; ++e) {
    // About one draw in eight picks node 0, 1 or 2, which gives each of them some 16,000 edges
    // against about 70 for an ordinary node. Rows this uneven cannot be shared out among threads
    // by node count alone.
    const uint64_t hub = rng() % 8 == 0 ? rng() % 3 : rng() % nodes;
    const uint64_t other = rng() % nodes;
    triples.push_back({hub, rng() % 1'000'000, e % 97 == 0 ? hub : other});
  }
  // An exact copy of a triple has to survive as a second entry, not be merged away.
  triples.push_back(triples[17]);
  for (const auto direction : {Dir::kOut, Dir::kIn}) {
    EXPECT_EQ(build_csr(triples, direction), sorted_rows(triples, direction))
        << direction_name(direction);
  }
  // The fingerprint reads the triples in that order whichever order they come in.
  auto in_order = triples;
  std::sort(in_order.begin(), in_order.end(), [](const EdgeTriple& a, const EdgeTriple& b) {
    return std::tie(a.src_id, a.edge_id, a.dst_id) < std::tie(b.src_id, b.edge_id, b.dst_id);
  });
  EXPECT_EQ(adjacency_topology_fingerprint(triples), adjacency_topology_fingerprint(in_order));
  // Dropping a single triple out of 400,001 must change the fingerprint.
  EXPECT_NE(adjacency_topology_fingerprint(triples),
            adjacency_topology_fingerprint({in_order.begin(), in_order.end() - 1}));
}

TEST(CsrTest, ValidateNamesTheFirstBrokenInvariant) {
  struct Case {
    CsrAdjacency csr;
    std::string message;
  };
  // The checks run in a fixed order: first offset, then rising offsets, then lengths. In the third
  // case the final offset 1 does match one entry, so the drop from 2 to 1 is the sole fault. In
  // the last case edge ids and neighbours differ in length, and the message gives both.
  const Case cases[] = {
      {{{}, {}, {}}, "invalid CSR: offsets must start with 0 (got None)"},
      {{{1, 2}, {1, 2}, {1, 2}}, "invalid CSR: offsets must start with 0 (got Some(1))"},
      {{{0, 2, 1}, {1}, {1}}, "invalid CSR: offsets must be monotonically non-decreasing"},
      {{{0, 2}, {1}, {1, 2}},
       "invalid CSR: final offset 2 must equal target lengths (edge_ids: 1, neighbor_ids: 2)"},
  };
  for (const auto& c : cases) {
    const auto st = c.csr.validate();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(st.error().code(), "KW_IO");
  }
}

// Binary mode keeps the bytes as stored on platforms that translate line ends.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file a single sequential IPC write of the CSR's batch gives.
std::string sequential_csr_bytes(const std::filesystem::path& path, const CsrAdjacency& csr) {
  const auto n = static_cast<int64_t>(csr.edge_ids.size());
  const auto& list_type = adjacency_list_schema()->field(0)->type();
  auto entries = std::make_shared<arrow::StructArray>(
      list_type->field(0)->type(), n,
      std::vector<std::shared_ptr<arrow::Array>>{
          // Wrap refers to the vectors without copying them, so the CSR has to outlive the arrays
          // and the write. The same goes for the offsets, whose unsigned 64-bit values are read as
          // the signed offsets of a large list.
          std::make_shared<arrow::UInt64Array>(n, arrow::Buffer::Wrap(csr.edge_ids)),
          std::make_shared<arrow::UInt64Array>(n, arrow::Buffer::Wrap(csr.neighbor_ids))});
  const auto rows = static_cast<int64_t>(csr.node_count());
  auto lists = std::make_shared<arrow::LargeListArray>(
      list_type, rows, arrow::Buffer::Wrap(csr.offsets), entries);
  const auto batch = arrow::RecordBatch::Make(adjacency_list_schema(), rows, {lists});
  auto sink = *arrow::io::FileOutputStream::Open(path.string());
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  // Set explicitly so that the expected bytes do not follow a change in the library's default.
  options.metadata_version = arrow::ipc::MetadataVersion::V5;
  auto writer = *arrow::ipc::MakeFileWriter(sink, adjacency_list_schema(), options);
  EXPECT_TRUE(writer->WriteRecordBatch(*batch).ok());
  // The writer puts the file footer in place when it closes, so both closes must come before the
  // bytes are read back.
  EXPECT_TRUE(writer->Close().ok());
  EXPECT_TRUE(sink->Close().ok());
  return file_bytes(path);
}

// Lists large enough to be written in pieces side by side still give the bytes of one
// sequential write.
TEST(CsrFileTest, LargeListsWriteTheBytesOfOneSequentialWrite) {
  TempDir dir;
  std::mt19937_64 random(7);
  // 3,145,728 entries of two 8-byte ids make exactly 48 MiB, so with the offsets and metadata the
  // file must exceed the size asserted below.
  std::vector<EdgeTriple> triples(size_t{3} << 20);
  for (size_t i = 0; i < triples.size(); ++i) {
    triples[i] = {random() % 100'003, i, random() % 100'003};
  }
  for (const auto direction : {Dir::kOut, Dir::kIn}) {
    const auto csr = build_csr(triples, direction);
    const auto path = dir.path() / "KNOWS.csr";
    ASSERT_TRUE(write_csr_file(path, csr).has_value());
    const std::string written = file_bytes(path);
    ASSERT_GT(written.size(), size_t{48} << 20);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of about 50 MB.
    EXPECT_TRUE(written == sequential_csr_bytes(dir.path() / "sequential.csr", csr))
        << direction_name(direction);
  }
}

TEST(CsrFileTest, RoundTripsAndCreatesParents) {
  TempDir dir;
  const CsrAdjacency cases[] = {
      {{0}, {}, {}},
      build_csr({{2, 7, 0}, {0, 5, 2}, {0, 3, 1}, {4, 9, 4}}, Dir::kOut),
  };
  for (const auto& csr : cases) {
    // Both cases use the same path: the first write has to create the parent directories and the
    // second has to replace an existing file.
    const auto path = dir.path() / "a" / "b" / "KNOWS.out.csr";
    ASSERT_TRUE(write_csr_file(path, csr).has_value());
    const auto back = read_csr_file(path);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, csr);
  }
  // Only the target is left behind: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "a" / "b"),
                          std::filesystem::directory_iterator()),
            1);
  // The final offset 3 does not match the single entry. The writer refuses such rows before
  // anything appears at the target path.
  const CsrAdjacency broken{{0, 3}, {1}, {1}};
  EXPECT_FALSE(write_csr_file(dir.path() / "x.csr", broken).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.csr"));
}

// Writes an IPC file of the given schema and batches, bypassing the CSR writer.
void write_ipc(const std::filesystem::path& path, const std::shared_ptr<arrow::Schema>& schema,
               const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  auto sink = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
  auto writer = arrow::ipc::MakeFileWriter(sink, schema).ValueOrDie();
  // A fatal assertion in a helper returns from the helper alone; the calling test carries on with
  // whatever file is there.
  for (const auto& b : batches) ASSERT_TRUE(writer->WriteRecordBatch(*b).ok());
  ASSERT_TRUE(writer->Close().ok());
  ASSERT_TRUE(sink->Close().ok());
}

// Offsets count from zero within the batch and hold one value more than there are rows, so 0, 1, 1
// describes two rows, the second one empty.
std::shared_ptr<arrow::RecordBatch> list_batch(const std::shared_ptr<arrow::Schema>& schema,
                                               const std::vector<int64_t>& offsets,
                                               const std::vector<uint64_t>& edges,
                                               const std::vector<uint64_t>& neighbors) {
  const auto& list_type = schema->field(0)->type();
  auto entries = std::make_shared<arrow::StructArray>(
      list_type->field(0)->type(), static_cast<int64_t>(edges.size()),
      std::vector<std::shared_ptr<arrow::Array>>{u64_array(edges), u64_array(neighbors)});
  arrow::Int64Builder ob;
  EXPECT_TRUE(ob.AppendValues(offsets).ok());
  auto off = ob.Finish().ValueOrDie();
  auto lists =
      arrow::LargeListArray::FromArrays(list_type, *off, *entries).ValueOrDie();
  return arrow::RecordBatch::Make(schema, lists->length(), {lists});
}

TEST(CsrFileTest, ReadsSeveralBatchesAsOneCsr) {
  TempDir dir;
  const auto path = dir.path() / "r.out.csr";
  const auto& schema = adjacency_list_schema();
  write_ipc(path, schema,
            {list_batch(schema, {0, 1, 1}, {10}, {1}),
             list_batch(schema, {0, 2, 2, 3}, {11, 12, 13}, {2, 3, 4})});
  const auto csr = read_csr_file(path);
  ASSERT_TRUE(csr.has_value()) << csr.error();
  // The second batch's offsets 0, 2, 2, 3 are moved up by the one entry before them to 1, 3, 3, 4,
  // and the shared boundary is kept once. Two rows and three rows become five.
  EXPECT_EQ(*csr, (CsrAdjacency{{0, 1, 1, 3, 3, 4}, {10, 11, 12, 13}, {1, 2, 3, 4}}));
}

TEST(CsrFileTest, RefusesDamagedOrForeignFiles) {
  TempDir dir;
  const auto good = dir.path() / "good.out.csr";
  ASSERT_TRUE(write_csr_file(good, build_csr({{0, 1, 2}, {1, 2, 0}}, Dir::kOut)).has_value());
  const auto bytes = [&] {
    std::ifstream in(good, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  // Differs from the expected schema just in letting edge_id be null.
  const auto nullable_entry = arrow::schema({arrow::field(
      "adjacency",
      arrow::large_list(arrow::field(
          "item",
          arrow::struct_({arrow::field("edge_id", arrow::uint64(), true),
                          arrow::field("neighbor_id", arrow::uint64(), false)}),
          false)),
      false)});
  // A plain list has 32-bit offsets where the CSR layout uses the 64-bit ones of a large list.
  const auto small_offsets = arrow::schema({arrow::field(
      "adjacency",
      arrow::list(arrow::field("item", arrow::struct_(adjacency_entry_fields()), false)), false)});
  const auto renamed = arrow::schema({arrow::field(
      "adj", adjacency_list_schema()->field(0)->type(), false)});
  for (const auto& schema : {nullable_entry, small_offsets, renamed}) {
    const auto path = dir.path() / "foreign.csr";
    // No batches are written, so the refusal can come from the schema alone and not from bad rows.
    write_ipc(path, schema, {});
    const auto read = read_csr_file(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().message().starts_with("CSR file " + path.string() +
                                                   " has unexpected schema"))
        << read.error();
  }

  struct Case {
    std::string name;
    std::string content;
    std::string prefix;
  };
  // Half a file has lost the footer at its end, which an IPC reader needs to find the batches. All
  // three files can be opened but not parsed, and so share a message that differs from the one for
  // a missing file.
  const Case cases[] = {
      {"truncated.csr", bytes.substr(0, bytes.size() / 2), "invalid CSR file "},
      {"text.csr", "not arrow at all", "invalid CSR file "},
      {"empty.csr", "", "invalid CSR file "},
  };
  for (const auto& c : cases) {
    testing::write_text(dir.path() / c.name, c.content);
    const auto read = read_csr_file(dir.path() / c.name);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_TRUE(read.error().message().starts_with(c.prefix)) << read.error();
  }
  const auto missing = read_csr_file(dir.path() / "missing.csr");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("cannot open CSR file ")) << missing.error();

  // Offsets pointing past the entries are refused, not followed.
  const auto path = dir.path() / "overrun.csr";
  const auto& schema = adjacency_list_schema();
  auto entries = std::make_shared<arrow::StructArray>(
      schema->field(0)->type()->field(0)->type(), 1,
      std::vector<std::shared_ptr<arrow::Array>>{u64_array({1}), u64_array({2})});
  arrow::Int64Builder ob;
  ASSERT_TRUE(ob.AppendValues({0, 5}).ok());
  // Built through the constructor from the raw offsets buffer; buffer 0 would be the validity
  // bitmap. The offsets claim five entries while the child array has one, and following them would
  // read past its end.
  auto lists = std::make_shared<arrow::LargeListArray>(
      schema->field(0)->type(), 1, ob.Finish().ValueOrDie()->data()->buffers[1], entries);
  write_ipc(path, schema, {arrow::RecordBatch::Make(schema, 1, {lists})});
  EXPECT_FALSE(read_csr_file(path).has_value());
}

TEST(AdjacencyManifestTest, RoundTripAndRefusals) {
  TempDir dir;
  // A directory without a manifest reads as an empty list and not as an error. An empty manifest
  // that was written gives the same list, so telling the two apart takes a check for the file.
  EXPECT_TRUE(read_adjacency_manifest(dir.path())->empty());
  const std::vector<AdjacencyManifestEntry> entries = {
      {"KNOWS", Dir::kOut, 7, 1700000000000000, 3, 4},
      {"KNOWS", Dir::kIn, 7, 1700000000000000, 6, 4},
  };
  ASSERT_TRUE(write_adjacency_manifest(dir.path(), entries).has_value());
  EXPECT_EQ(*read_adjacency_manifest(dir.path()), entries);
  ASSERT_TRUE(write_adjacency_manifest(dir.path(), {}).has_value());
  EXPECT_TRUE(std::filesystem::exists(adjacency_manifest_path(dir.path())));
  EXPECT_TRUE(read_adjacency_manifest(dir.path())->empty());

  // A direction spelled in upper case is refused with the text quoted.
  const auto& schema = adjacency_manifest_schema();
  // Takes the timestamp type from the schema so that the column's unit matches what the manifest
  // declares.
  arrow::TimestampBuilder ts(schema->field(3)->type(), arrow::default_memory_pool());
  ASSERT_TRUE(ts.Append(0).ok());
  auto batch = arrow::RecordBatch::Make(
      schema, 1,
      {testing::utf8_array({"A"}), testing::utf8_array({"OUT"}), u64_array({1}),
       ts.Finish().ValueOrDie(), u64_array({1}), u64_array({0})});
  // Written as raw Parquet because the manifest writer takes a direction as an enum value and
  // could not be given this spelling.
  ASSERT_TRUE(write_parquet_layout(adjacency_manifest_path(dir.path()), schema, {batch}, 100)
                  .has_value());
  const auto read = read_adjacency_manifest(dir.path());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "invalid adjacency direction \"OUT\" (expected \"out\" or \"in\")");

  testing::write_text(adjacency_manifest_path(dir.path()), "garbage");
  EXPECT_FALSE(read_adjacency_manifest(dir.path()).has_value());
}


// The buffer comparison the build's check makes answers true only for a file that reads back
// equal to the rows; anything else is left to the full read.
TEST(CsrFileTest, HoldsOnlyWhatReadsBackEqual) {
  TempDir dir;
  const CsrAdjacency rows = build_csr({{0, 1, 2}, {1, 2, 0}, {1, 3, 1}}, Dir::kOut);
  const CsrAdjacency other_neighbor = build_csr({{0, 1, 2}, {1, 2, 0}, {1, 3, 2}}, Dir::kOut);
  // Edge 2 moves from source 1 to source 0, which leaves edge ids and neighbours as in the base
  // rows and changes the offsets from 0, 1, 3 to 0, 2, 3. A comparison that skipped the offsets
  // would call them equal.
  const CsrAdjacency other_offsets = build_csr({{0, 1, 2}, {0, 2, 0}, {1, 3, 1}}, Dir::kOut);
  // Large enough to be compared in several pieces; the two differ only in their last neighbour.
  std::vector<EdgeTriple> many;
  for (uint64_t e = 0; e < 600'000; ++e) many.push_back({e % 1000, e, (e * 7) % 1000});
  const CsrAdjacency large = build_csr(many, Dir::kOut);
  // The last edge, 599,999, runs from 999 to 993 and now ends at 6. It has the highest source and
  // the highest id of that source, so it is the final entry of the outgoing rows, where a
  // comparison that left out the last piece would miss it.
  many.back().dst_id = 999 - many.back().dst_id;
  const CsrAdjacency large_other_last = build_csr(many, Dir::kOut);
  const auto& schema = adjacency_list_schema();
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> write;
    bool holds;
    const CsrAdjacency* against = nullptr;  // `rows` when none
  };
  const std::vector<Case> cases = {
      {"written from the rows", [&](const auto& p) { ASSERT_TRUE(write_csr_file(p, rows)); },
       true},
      {"another neighbour",
       [&](const auto& p) { ASSERT_TRUE(write_csr_file(p, other_neighbor)); }, false},
      {"other row bounds", [&](const auto& p) { ASSERT_TRUE(write_csr_file(p, other_offsets)); },
       false},
      {"the same rows in two batches",
       [&](const auto& p) {
         // Joined, the batches give offsets 0, 1, 3 and the same ids as the base rows. The answer
         // is still false because the values are spread over two sets of buffers.
         write_ipc(p, schema,
                   {list_batch(schema, {0, 1}, {1}, {2}), list_batch(schema, {0, 2}, {2, 3}, {0, 1})});
       },
       false},
      {"not arrow", [](const auto& p) { testing::write_text(p, "not arrow at all"); }, false},
      {"missing", [](const auto&) {}, false},
      {"large rows written from them",
       [&](const auto& p) { ASSERT_TRUE(write_csr_file(p, large)); }, true, &large},
      {"large rows with another last neighbour",
       [&](const auto& p) { ASSERT_TRUE(write_csr_file(p, large_other_last)); }, false, &large},
  };
  for (const auto& c : cases) {
    const CsrAdjacency& expected = c.against != nullptr ? *c.against : rows;
    // Each case has a file of its own, and the file of the two-batch case is opened again by name
    // after the loop.
    const auto path = dir.path() / (c.name + ".csr");
    c.write(path);
    EXPECT_EQ(csr_file_holds(path, expected), c.holds) << c.name;
    // Never true where the full read disagrees.
    const auto read = read_csr_file(path);
    // A false answer promises nothing about the full read, which may fail or even agree, so
    // nothing is checked for it here.
    if (c.holds) {
      EXPECT_TRUE(read.has_value() && *read == expected) << c.name;
    }
  }
  // Two batches read back equal: the full read, not the buffers, proves it.
  const auto split = read_csr_file(dir.path() / "the same rows in two batches.csr");
  ASSERT_TRUE(split.has_value()) << split.error();
  EXPECT_EQ(*split, rows);
}

}  // namespace
}  // namespace kw::storage::csr_files_test
