/*
 * Checks the scan that collects the nodes carrying one label from topology batches. Most tests
 * build Arrow batches in memory and hand them to scan_label_nodes, then compare either the members
 * or the exact error text. The last two go through collect_label_nodes, which starts from a root
 * directory and so also covers a missing, older or unreadable table. The on-disk test relies on
 * the shared decoded-file cache, so the order of its reads matters.
 */
#include "storage/search/label_scan.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/parquet_file_write.h"
#include "storage/catalog/topology_reads.h"
#include "storage/temp_dir.h"
#include "storage/topology/topology_test_nodes.h"

namespace kw::storage::label_scan_test {
namespace {

NodeUuidBytes uuid(uint8_t id) {
  NodeUuidBytes u{};
  u[15] = id;
  return u;
}

// The labels have three levels of absence: no vector is a null list, an empty vector is a valid
// list without labels, and an empty optional inside the vector is a null label within a valid
// list.
struct Node {
  uint8_t id;
  std::optional<std::vector<std::optional<uint32_t>>> labels;  // none: a null list
  bool null_uuid = false;
};

// Builds the two columns a scan reads, node_uuid and type_ids. The id goes into the last byte
// whatever the width, so a width of 15 gives a column that is well formed except for its size.
std::shared_ptr<arrow::RecordBatch> batch_of(const std::vector<Node>& nodes, int width = 16) {
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(width));
  arrow::ListBuilder lists(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>());
  // The list builder owns this child builder. Values appended here belong to the list opened last,
  // so lists.Append() has to come before the labels of its row.
  auto& ids = static_cast<arrow::UInt32Builder&>(*lists.value_builder());
  for (const auto& n : nodes) {
    std::vector<uint8_t> bytes(static_cast<size_t>(width), 0);
    bytes.back() = n.id;
    // A null UUID still takes up a slot. Without it the two columns would differ in length and
    // later rows would pair the wrong UUID and labels.
    EXPECT_TRUE((n.null_uuid ? uuids.AppendNull() : uuids.Append(bytes.data())).ok());
    if (!n.labels) {
      EXPECT_TRUE(lists.AppendNull().ok());
      continue;
    }
    EXPECT_TRUE(lists.Append().ok());
    for (const auto& l : *n.labels) EXPECT_TRUE((l ? ids.Append(*l) : ids.AppendNull()).ok());
  }
  auto u = uuids.Finish().ValueOrDie();
  auto l = lists.Finish().ValueOrDie();
  auto schema = arrow::schema({arrow::field("node_uuid", u->type()), arrow::field("type_ids", l->type())});
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(nodes.size()), {u, l});
}

TEST(LabelScanTest, Scans) {
  // At most 3 rows and 2 eligible nodes, small enough for a few literal rows to pass either bound.
  // The name is the one that appears in the error when the row bound is passed.
  const LabelScanBounds bounds{"vector_topology_rows", 3, 2};
  struct Case {
    std::string name;
    BatchList batches;
    uint32_t label;
    EligibleNodes eligible;  // when `error` is empty
    std::string error;
  };
  const std::string snapshot = "search source snapshot failed: ";
  // Rows count towards the first bound over all batches, whatever their labels: two batches of two
  // rows make 4, over the limit of 3, though none has label 9. Duplicates are likewise found among
  // rows without the asked label. A null label is refused even when the asked label stands before
  // it in the same list.
  const Case cases[] = {
      {"two labels", {batch_of({{2, {{3, 7}}}, {1, {{7}}}, {3, {{}}}})}, 3, {uuid(2)}, ""},
      {"either label", {batch_of({{2, {{3, 7}}}, {1, {{7}}}})}, 7, {uuid(1), uuid(2)}, ""},
      {"without the label", {batch_of({{1, {{4}}}})}, 9, {}, ""},
      {"no table", {}, 1, {}, ""},
      {"rows over the bound without the label", {batch_of({{1, {{4}}}, {2, {{4}}}}), batch_of({{3, {{4}}}, {4, {{4}}}})},
       9, {}, "search resource limit exceeded for vector_topology_rows: limit 3"},
      {"eligible over the bound", {batch_of({{1, {{4}}}, {2, {{4}}}, {3, {{4}}}})}, 4, {},
       "search resource limit exceeded for eligible_nodes: limit 2"},
      {"duplicate across batches", {batch_of({{1, {{4}}}}), batch_of({{1, {{5}}}})}, 9, {},
       snapshot + "topology contains duplicate node UUIDs"},
      // A scan that stops at a later row answers a duplicate met before it, and a fault met
      // before a duplicate is answered first.
      {"duplicate before rows over the bound",
       {batch_of({{1, {{4}}}, {1, {{4}}}}), batch_of({{2, {{4}}}, {3, {{4}}}})}, 9, {},
       snapshot + "topology contains duplicate node UUIDs"},
      {"duplicate before a null list", {batch_of({{5, {{4}}}, {5, {{4}}}, {6, std::nullopt}})}, 9,
       {}, snapshot + "topology contains duplicate node UUIDs"},
      {"null list before a duplicate", {batch_of({{5, {{4}}}, {6, std::nullopt}, {5, {{4}}}})}, 9,
       {}, snapshot + "topology contains null node identity data"},
      {"duplicate member before the eligible bound",
       {batch_of({{1, {{4}}}, {2, {{4}}}, {1, {{4}}}, {3, {{4}}}})}, 4, {},
       snapshot + "topology contains duplicate node UUIDs"},
      {"null label beside the asked one", {batch_of({{1, {{4, std::nullopt}}}})}, 4, {},
       snapshot + "topology type_ids contains null labels"},
      {"null list", {batch_of({{1, std::nullopt}})}, 4, {},
       snapshot + "topology contains null node identity data"},
      {"null uuid", {batch_of({{1, {{4}}, true}})}, 4, {},
       snapshot + "topology contains null node identity data"},
      {"narrow uuid", {batch_of({{1, {{4}}}}, 15)}, 4, {},
       snapshot + "topology node_uuid is not 16 bytes"},
  };
  for (const auto& c : cases) {
    const auto r = scan_label_nodes(c.batches, c.label, bounds);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.eligible) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
  }
}

// The members are counted and bounded the same way whether every row so far was one or a row
// without the label came first, wherever that row stands, sorted or not.
TEST(LabelScanTest, MembersAroundRowsWithoutTheLabel) {
  // With count_members_only the row bound applies just to rows that have the label, so three rows
  // with two members pass a limit of 2. The empty third value sets no separate bound on eligible
  // nodes.
  LabelScanBounds members_only{"text_topology_rows", 2, {}};
  members_only.count_members_only = true;
  // The row bound of 9 is out of reach for these cases, so the eligible bound of 2 is the one that
  // can fail.
  const LabelScanBounds eligible_two{"vector_topology_rows", 9, 2};
  struct Case {
    std::string name;
    LabelScanBounds bounds;
    std::vector<Node> nodes;
    EligibleNodes eligible;  // when `error` is empty
    std::string error;
  };
  const std::string rows_over = "search resource limit exceeded for text_topology_rows: limit 2";
  const std::string eligible_over = "search resource limit exceeded for eligible_nodes: limit 2";
  // Each case is scanned for label 4, and label 5 marks a row that is no member. In the fourth-row
  // failures the members are counted 1, 2, 3 with the other row skipped, and the third one passes
  // the limit. The error then names text_topology_rows, not eligible_nodes.
  const Case cases[] = {
      {"non-member first", members_only, {{1, {{5}}}, {3, {{4}}}, {2, {{4}}}}, {uuid(2), uuid(3)},
       ""},
      {"non-member between", members_only, {{3, {{4}}}, {2, {{5}}}, {1, {{4}}}},
       {uuid(1), uuid(3)}, ""},
      {"non-member last", members_only, {{3, {{4}}}, {1, {{4}}}, {2, {{5}}}}, {uuid(1), uuid(3)},
       ""},
      {"members only, unsorted", members_only, {{2, {{4}}}, {1, {{4}}}}, {uuid(1), uuid(2)}, ""},
      {"third member, all members", members_only, {{1, {{4}}}, {2, {{4}}}, {3, {{4}}}}, {},
       rows_over},
      {"third member after a non-member", members_only,
       {{1, {{4}}}, {2, {{4}}}, {3, {{5}}}, {4, {{4}}}}, {}, rows_over},
      {"third member after a leading non-member", members_only,
       {{9, {{5}}}, {1, {{4}}}, {2, {{4}}}, {4, {{4}}}}, {}, rows_over},
      {"eligible over after a non-member", eligible_two,
       {{1, {{4}}}, {2, {{5}}}, {3, {{4}}}, {4, {{4}}}}, {}, eligible_over},
      {"two eligible after a non-member", eligible_two, {{1, {{4}}}, {2, {{5}}}, {3, {{4}}}},
       {uuid(1), uuid(3)}, ""},
  };
  for (const auto& c : cases) {
    const auto r = scan_label_nodes({batch_of(c.nodes)}, 4, c.bounds);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.eligible) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
  }
}

// A batch with a wrong column layout has to be refused with a message that tells which column is
// wrong, and for type_ids whether the list or its child type is at fault.
TEST(LabelScanTest, ColumnShapes) {
  auto uuids = batch_of({{1, {{1}}}})->column(0);
  arrow::Int64Builder other;
  ASSERT_TRUE(other.Append(1).ok());
  auto int_column = other.Finish().ValueOrDie();
  // Makes a batch from freely chosen columns, which batch_of cannot do. The row count is fixed at
  // 1, so each array passed in must hold exactly one value.
  auto make = [](std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns) {
    arrow::FieldVector fields;
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    for (auto& [name, a] : columns) {
      fields.push_back(arrow::field(name, a->type()));
      arrays.push_back(a);
    }
    return arrow::RecordBatch::Make(arrow::schema(fields), 1, arrays);
  };
  const LabelScanBounds bounds{"rows", 10, std::nullopt};
  const std::string snapshot = "search source snapshot failed: ";
  // There is no node_uuid column here at all. A missing column gets the same message as one of the
  // wrong type.
  EXPECT_EQ(scan_label_nodes({make({{"type_ids", batch_of({{1, {{1}}}})->column(1)}})}, 1, bounds)
                .error().to_string(),
            snapshot + "topology node_uuid is not FixedSizeBinary(16)");
  EXPECT_EQ(scan_label_nodes({make({{"node_uuid", uuids}, {"type_ids", int_column}})}, 1, bounds)
                .error().to_string(),
            snapshot + "topology type_ids is not List<UInt32>");
  // A real list, but of signed 32-bit values. The outer type passes, so this reaches the separate
  // check of the child type.
  arrow::ListBuilder lists(arrow::default_memory_pool(), std::make_shared<arrow::Int32Builder>());
  ASSERT_TRUE(lists.Append().ok());
  ASSERT_TRUE(static_cast<arrow::Int32Builder&>(*lists.value_builder()).Append(1).ok());
  EXPECT_EQ(scan_label_nodes({make({{"node_uuid", uuids}, {"type_ids", lists.Finish().ValueOrDie()}})},
                             1, bounds)
                .error().to_string(),
            snapshot + "topology type_ids child is not UInt32");

  // The check runs before each batch and row, and its error comes back unchanged.
  int calls = 0;
  // For one batch of two rows the calls are the batch, the first row and the second row. Failing
  // on the third call therefore stops the scan in the middle of a batch, after one row has been
  // taken.
  const ScanCheck check = [&]() -> SearchResult<void> {
    if (++calls == 3) return search_fail(SearchStorageError::cancelled());
    return {};
  };
  const auto stopped = scan_label_nodes({batch_of({{1, {{1}}}, {2, {{1}}}})}, 1, bounds, check);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), SearchStorageError::Kind::kCancelled);
}

TEST(LabelScanTest, MissingNodeTableIsEmpty) {
  const testing::TempDir root;
  // The directory is empty. A node table that does not exist means no nodes, not a failed
  // snapshot.
  const auto r = collect_label_nodes(root.path(), 1, {"vector_topology_rows", 10, 10});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->empty());
  NodeUuidBytes u{};
  // 17 * 15 is 255, so the products fit a byte and span its whole range. Values from 136 up would
  // show as negative numbers if the bytes were printed as signed.
  for (size_t i = 0; i < 16; ++i) u[i] = static_cast<uint8_t>(17 * i);
  EXPECT_EQ(uuid_byte_list(u),
            "[0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255]");
}

// A scan of the table on disk reads what it needs and keeps none of it; a table of the older
// layout (a single type_id) is upgraded, and a table that cannot be read fails as the whole
// read does.
TEST(LabelScanTest, NodeTableOnDisk) {
  namespace fs = std::filesystem;
  using topology_testing::TestNodeRow;
  // Node 1 is the one with two labels, which makes the layouts differ: a table without type_ids
  // can keep only one of them.
  const std::vector<TestNodeRow> rows = {
      {uuid(3), 3, {7}}, {uuid(1), 1, {4, 7}}, {uuid(2), 2, {4}}};
  const auto current = [&](const fs::path& file) { topology_testing::write_node_table(file, rows); };
  // Writes a current table beside the target, drops its type_ids column and writes the rest as the
  // node table. The helper file is removed afterwards so that only the older table remains. The
  // lambda returns nothing because a failing ASSERT leaves by a plain return.
  const auto legacy = [&](const fs::path& file) {
    const fs::path whole = file.parent_path() / "whole.parquet";
    topology_testing::write_node_table(whole, rows);
    auto read = read_parquet_batches(whole, topology_node_schema());
    ASSERT_TRUE(read);
    auto old = read->front()->RemoveColumn(read->front()->schema()->GetFieldIndex("type_ids"));
    ASSERT_TRUE(old.ok());
    ASSERT_TRUE(write_parquet_layout(file, (*old)->schema(), {*old}, 1 << 20));
    fs::remove(whole);
  };
  const auto garbage = [](const fs::path& file) {
    // An output stream does not create missing directories, so the parent has to exist before the
    // file is opened.
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "not a table";
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;
    uint32_t label;
    EligibleNodes members;  // when the whole read succeeds
    bool read_selectively;  // the older layout is read whole and kept, as an upgrade needs
  };
  // In the older layout node 1 is found under 4 but no longer under 7, since its second label went
  // with type_ids. That is why label 7 gives node 3 alone there. The members of the unreadable
  // case are not compared.
  const Case cases[] = {
      {"current layout", current, 4, {uuid(1), uuid(2)}, true},
      {"older layout", legacy, 7, {uuid(3)}, false},
      {"older layout, second label", legacy, 4, {uuid(1), uuid(2)}, false},
      {"unreadable", garbage, 4, {}, false},
  };
  const LabelScanBounds bounds{"vector_topology_rows", 10, 10};
  for (const auto& c : cases) {
    const testing::TempDir root;
    const fs::path file = topology_nodes_path(root.path());
    c.write(file);
    auto& cache = DecodedFileCache::shared();
    // The cache is shared by the whole process and may already hold tables from earlier cases, so
    // the test compares its size before and after the scan instead of expecting zero.
    const uint64_t kept = cache.bytes();
    // This scan must come before read_topology_nodes below. The whole read leaves the decoded
    // table in the cache, so the other order would hide whether the scan itself keeps anything.
    const auto r = collect_label_nodes(root.path(), c.label, bounds);
    if (c.read_selectively) {
      EXPECT_EQ(cache.bytes(), kept) << c.name;
    }
    // The whole read serves as the reference. Its own message is expected behind the snapshot
    // prefix, so the test does not depend on how a Parquet reader words its errors.
    const auto whole = read_topology_nodes(root.path());
    if (!whole) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(),
                "search source snapshot failed: " + whole.error().message()) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.members) << c.name;
    // The whole read kept the table decoded; a scan now takes its columns from there.
    ASSERT_TRUE(cached_parquet_batches(file)) << c.name;
    // The same question again, now with the table cached. Both ways of reading must give the same
    // members.
    const auto again = collect_label_nodes(root.path(), c.label, bounds);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, c.members) << c.name;
  }
}

}  // namespace
}  // namespace kw::storage::label_scan_test
