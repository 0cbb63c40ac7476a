#include <fcntl.h>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <fstream>
#include <map>
#include <span>
#include <vector>

#include "algorithms/projection/projection_draws.h"
#include "parquet_test_files.h"
#include "algorithms/projection/projection_reads.h"
#include "exec/adjacency/adjacency_construction.h"
#include "exec/graph_fixture.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/parquet_io.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "contract/uuid/uuid.h"

namespace kw::algorithms::detail::projection_edge_columns_test {
namespace {

using exec::testing::EdgeSpec;
using exec::testing::NodeSpec;
using exec::testing::TempDir;
using exec::testing::scattered_uuid;
using exec::testing::write_graph;

// The writes of this process leave their files' rows decoded, and a file held whole is left to
// the single read; forgetting them makes the files as if another process had written them.
void forget_written_files(const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    storage::DecodedFileCache::shared().forget(entry.path().string());
  }
}

// Every table file decoded whole into the decoded-file cache, as a write of a small table or an
// earlier read of the file leaves it.
void keep_decoded_files(const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".parquet") continue;
    ASSERT_TRUE(storage::read_parquet_batches_if_exists(entry.path()).has_value())
        << entry.path();
  }
}

const std::vector<std::string> kIdentity = {"edge_id", "src_id", "dst_id", "edge_uuid"};

// Every row group read at once, however the groups are split into tasks.
constexpr GroupedRead kEveryFile{0, 1};

// Two reads agree when their columns hold the same fields and values, however they are chunked.
void expect_same_columns(const storage::BatchList& grouped, const storage::BatchList& single,
                         const std::string& name) {
  ASSERT_FALSE(grouped.empty()) << name;
  ASSERT_FALSE(single.empty()) << name;
  ASSERT_EQ(grouped.front()->num_columns(), single.front()->num_columns()) << name;
  for (int c = 0; c < single.front()->num_columns(); ++c) {
    EXPECT_TRUE(grouped.front()->schema()->field(c)->Equals(*single.front()->schema()->field(c)))
        << name << " column " << c;
    arrow::ArrayVector a;
    arrow::ArrayVector b;
    for (const auto& batch : grouped) a.push_back(batch->column(c));
    for (const auto& batch : single) b.push_back(batch->column(c));
    const arrow::ChunkedArray left(a);
    const arrow::ChunkedArray right(b);
    EXPECT_GT(left.length(), 0) << name;
    EXPECT_TRUE(left.Equals(right)) << name << " column " << c;
  }
}

// Over three row groups, UUIDs in no order, two relation types interleaved, self-loops and
// parallel edges among them.
void write_many_edges(const std::filesystem::path& root, bool typed, uint32_t edges = 140000) {
  constexpr uint32_t kNodes = 200;
  const uint32_t kEdges = edges;
  projection_draws::Draws next{3u};
  auto builder = storage::TopologyBuilder::open(root, typed, 1700000000000000);
  ASSERT_TRUE(builder.has_value()) << builder.error().to_string();
  for (uint32_t n = 1; n <= kNodes; ++n) {
    builder->add_topology_node_with_types(scattered_uuid(0x10, n), {});
  }
  for (uint32_t k = 1; k <= kEdges; ++k) {
    const uint32_t src = 1 + next(kNodes);
    const uint32_t dst = k % 7 == 0 ? src : 1 + next(kNodes);
    ASSERT_TRUE(builder->add_topology_edge(scattered_uuid(0x20, k), next(3) == 0 ? "S" : "R",
                                           scattered_uuid(0x10, src),
                                           scattered_uuid(0x10, dst)));
  }
  ASSERT_TRUE(storage::flush_topology_builder(*builder).has_value());
}

using parquet_test_files::write_table_file;

// What the weight of edge k is written as.
enum class WeightForm { kDouble, kInteger };

double weight_of(uint32_t k) { return 1.0 + (k % 97); }

// `edges` relationships "R" among 200 nodes, self-loops and parallel edges among them, each
// with the weight "w" of weight_of(k) but edge `null_at` (0: none), whose weight is null.
void write_weighted_edges(const std::filesystem::path& root, uint32_t edges, uint32_t null_at,
                          WeightForm form = WeightForm::kDouble) {
  constexpr uint32_t kNodes = 200;
  projection_draws::Draws next{5u};
  auto builder = storage::TopologyBuilder::open(root, false, 1700000000000000);
  ASSERT_TRUE(builder.has_value()) << builder.error().to_string();
  for (uint32_t n = 1; n <= kNodes; ++n) {
    builder->add_topology_node_with_types(scattered_uuid(0x10, n), {});
  }
  for (uint32_t k = 1; k <= edges; ++k) {
    const uint32_t src = 1 + next(kNodes);
    const uint32_t dst = k % 7 == 0 ? src : (k % 5 == 0 ? 1 : 1 + next(kNodes));
    ASSERT_TRUE(builder->add_topology_edge(scattered_uuid(0x20, k), "R",
                                           scattered_uuid(0x10, src),
                                           scattered_uuid(0x10, dst)));
    storage::PropertyMap props;
    if (k == null_at) {
      props.emplace("w", storage::PropertyValue::null());
    } else if (form == WeightForm::kInteger) {
      props.emplace("w", storage::PropertyValue::integer(static_cast<int64_t>(weight_of(k))));
    } else {
      props.emplace("w", storage::PropertyValue::floating(weight_of(k)));
    }
    ASSERT_TRUE(builder->add_edge_properties(scattered_uuid(0x20, k), "R", std::move(props)));
  }
  ASSERT_TRUE(storage::flush_topology_builder(*builder).has_value());
}

// The small graph's untyped edge rows appended again `times` times, as packed row groups that
// take fewer bytes than they hold rows.
void append_packed_copies(const std::filesystem::path& root, int times) {
  const auto file = root / "topology" / "edges" / "_exploratory.parquet";
  const auto read = storage::read_parquet_batches_if_exists(file);
  ASSERT_TRUE(read.has_value() && read->has_value());
  const auto one = arrow::ConcatenateRecordBatches(**read).ValueOrDie();
  const std::vector<std::shared_ptr<arrow::RecordBatch>> copies(static_cast<size_t>(times), one);
  const std::vector<std::shared_ptr<arrow::RecordBatch>> more = {
      arrow::ConcatenateRecordBatches(copies).ValueOrDie()};
  const auto grown = root / "grown.parquet";
  const int fd = ::open(grown.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const auto taken =
      storage::append_parquet_row_groups(file, fd, grown, one->schema(), std::span(more), 32);
  ASSERT_TRUE(taken.has_value() && *taken);
  std::filesystem::rename(grown, file);
}

constexpr int kPackedCopies = 60000;
constexpr int64_t kPackedRows = int64_t{5} * (kPackedCopies + 1);

TEST(ProjectionEdgeColumnsTest, RowGroupsReadAtOnceGiveTheSingleRead) {
  struct Case {
    std::string name;
    bool many;
    bool typed;
    std::string rel;
    GroupedRead shape;
    bool packed = false;
  };
  const Case cases[] = {
      {"small untyped", false, false, "*", kEveryFile},
      {"small typed R", false, true, "R", kEveryFile},
      {"many untyped, a group per task", true, false, "*", kEveryFile},
      {"many untyped, two groups per task", true, false, "*", GroupedRead{0, 2}},
      {"many untyped, all groups in one task", true, false, "*", GroupedRead{0, 16}},
      {"many typed S", true, true, "S", kEveryFile},
      // Its footer, not its size, shows that it holds the floor of rows.
      {"packed, fewer bytes than rows", false, false, "*", GroupedRead{kPackedRows, 4}, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.many) {
      write_many_edges(dir.path(), c.typed);
    } else {
      // Parallel edges 1->2, a self-loop on 2, an edge each way between 1 and 3.
      write_graph(dir.path(), 3,
                  {{"R", 1, 2}, {"R", 1, 2}, {"R", 2, 2}, {"S", 1, 3}, {"R", 3, 1}}, c.typed,
                  {NodeSpec{}, NodeSpec{}, NodeSpec{}});
    }
    if (c.packed) {
      append_packed_copies(dir.path(), kPackedCopies);
      const auto file = dir.path() / "topology" / "edges" / "_exploratory.parquet";
      ASSERT_LT(static_cast<int64_t>(std::filesystem::file_size(file)), kPackedRows);
    }
    // The grouped read first: the single read keeps small columns in the decoded-file cache,
    // and a cached column (or the whole file) turns the grouped read down.
    keep_decoded_files(dir.path());
    EXPECT_FALSE(read_edge_columns_by_groups(dir.path(), c.rel, c.typed, kIdentity, c.shape))
        << c.name;
    forget_written_files(dir.path());
    const auto grouped = read_edge_columns_by_groups(dir.path(), c.rel, c.typed, kIdentity,
                                                     c.shape);
    ASSERT_TRUE(grouped.has_value()) << c.name;
    const auto single = exec::read_edge_columns_apart(dir.path(), c.rel, c.typed, kIdentity);
    ASSERT_TRUE(single.has_value()) << c.name << ": " << single.error().to_string();
    expect_same_columns(*grouped, *single, c.name);
  }
}

// A byte flipped inside a data page the grouped read decodes: it either turns the file down
// or gives exactly what the single read gives, and never answers where the single read fails.
TEST(ProjectionEdgeColumnsTest, ADamagedPageGivesNothingTheSingleReadWouldNot) {
  struct Case {
    std::string name;
    std::string column;
    int group;
  };
  const Case cases[] = {
      {"an edge id page", "edge_id", 1},
      {"an edge UUID page", "edge_uuid", 2},
      {"a target id page", "dst_id", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_many_edges(dir.path(), false);
    const auto file = dir.path() / "topology" / "edges" / "_exploratory.parquet";
    int64_t at = -1;
    {
      const auto reader = parquet::ParquetFileReader::OpenFile(file.string());
      const auto metadata = reader->metadata();
      const int leaf = metadata->schema()->ColumnIndex(c.column);
      ASSERT_GE(leaf, 0) << c.name;
      ASSERT_LT(c.group, metadata->num_row_groups()) << c.name;
      const auto chunk = metadata->RowGroup(c.group)->ColumnChunk(leaf);
      // Past the page header, inside the values.
      at = chunk->data_page_offset() + chunk->total_compressed_size() / 2;
    }
    {
      std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
      bytes.seekg(at);
      char byte = 0;
      bytes.read(&byte, 1);
      bytes.seekp(at);
      byte = static_cast<char>(byte ^ 0x5A);
      bytes.write(&byte, 1);
    }
    const auto grouped =
        read_edge_columns_by_groups(dir.path(), "*", false, kIdentity, kEveryFile);
    const auto single = exec::read_edge_columns_apart(dir.path(), "*", false, kIdentity);
    if (!single) {
      EXPECT_FALSE(grouped.has_value()) << c.name;
    } else if (grouped) {
      expect_same_columns(*grouped, *single, c.name);
    }
  }
}

TEST(ProjectionEdgeColumnsTest, LeavesToTheSingleReadWhatItCannotTake) {
  struct Case {
    std::string name;
    bool typed;
    std::string rel;
    std::vector<std::string> names;
    GroupedRead shape;
    // Read once by the single read before, so its columns are cached.
    bool cached;
    bool spoiled;
  };
  const Case cases[] = {
      {"every typed file", true, "*", kIdentity, kEveryFile, false, false},
      {"not a file stem", true, "../R", kIdentity, kEveryFile, false, false},
      {"a string column", false, "*", {"edge_id", "rel_type_name"}, kEveryFile, false, false},
      {"an unknown column", false, "*", {"edge_id", "weight"}, kEveryFile, false, false},
      {"fewer rows than the limit", false, "*", kIdentity, GroupedRead{}, false, false},
      {"columns already decoded", false, "*", kIdentity, kEveryFile, true, false},
      {"a damaged file", false, "*", kIdentity, kEveryFile, false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_graph(dir.path(), 3, {{"R", 1, 2}, {"R", 2, 2}, {"R", 3, 1}}, c.typed,
                {NodeSpec{}, NodeSpec{}, NodeSpec{}});
    if (c.cached) {
      ASSERT_TRUE(exec::read_edge_columns_apart(dir.path(), c.rel, c.typed, c.names).has_value())
          << c.name;
    }
    if (c.spoiled) {
      const auto file = dir.path() / "topology" / "edges" / "_exploratory.parquet";
      std::filesystem::remove(file);
      std::ofstream(file) << "not a table";
    }
    EXPECT_FALSE(
        read_edge_columns_by_groups(dir.path(), c.rel, c.typed, c.names, c.shape).has_value())
        << c.name;
  }
}

TEST(ProjectionEdgeColumnsTest, NodeIdentitiesByRowGroupsGiveTheSingleRead) {
  struct Case {
    std::string name;
    uint32_t nodes;
    GroupedRead shape;
  };
  const Case cases[] = {
      {"one row group", 5, kEveryFile},
      {"three row groups, one per task", 140000, kEveryFile},
      {"three row groups in one task", 140000, GroupedRead{0, 8}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto builder = storage::TopologyBuilder::open(dir.path(), false, 1700000000000000);
    ASSERT_TRUE(builder.has_value()) << builder.error().to_string();
    for (uint32_t n = 1; n <= c.nodes; ++n) {
      builder->add_topology_node_with_types(scattered_uuid(0x10, n),
                                            n % 3 == 0 ? std::vector<uint32_t>{}
                                                       : std::vector<uint32_t>{7, n});
    }
    ASSERT_TRUE(storage::flush_topology_builder(*builder).has_value());
    keep_decoded_files(dir.path());
    EXPECT_FALSE(read_node_identities_by_groups(dir.path(), c.shape).has_value()) << c.name;
    forget_written_files(dir.path());
    const auto grouped = read_node_identities_by_groups(dir.path(), c.shape);
    ASSERT_TRUE(grouped.has_value()) << c.name;
    const auto single = storage::read_node_columns(dir.path(), {"node_uuid", "node_id"});
    ASSERT_TRUE(single.has_value()) << c.name << ": " << single.error().to_string();
    expect_same_columns(*grouped, *single, c.name);
    // Once the single read of the identities with their type lists is cached, it answers.
    ASSERT_TRUE(
        storage::read_node_columns(dir.path(), {"node_uuid", "node_id", "type_ids"}).has_value());
    EXPECT_FALSE(read_node_identities_by_groups(dir.path(), c.shape).has_value()) << c.name;
  }
}

// A node file whose type lists may be null (not one this engine writes) is read by row groups
// only when its footer shows no null list: a null list is null identity data, which the single
// read reports.
TEST(ProjectionEdgeColumnsTest, NullableTypeListsAreReadByGroupsOnlyWithoutANull) {
  for (const bool with_null : {false, true}) {
    TempDir dir;
    const auto path = storage::topology_nodes_path(dir.path());
    std::filesystem::create_directories(path.parent_path());
    arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
    arrow::UInt64Builder ids;
    arrow::ListBuilder lists(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>());
    auto& items = static_cast<arrow::UInt32Builder&>(*lists.value_builder());
    for (uint32_t n = 1; n <= 6; ++n) {
      ASSERT_TRUE(uuids.Append(scattered_uuid(0x10, n).data()).ok());
      ASSERT_TRUE(ids.Append(n).ok());
      if (with_null && n == 4) {
        ASSERT_TRUE(lists.AppendNull().ok());
      } else {
        ASSERT_TRUE(lists.Append().ok());
        if (n % 2 == 0) {
          ASSERT_TRUE(items.Append(7).ok());  // empty lists among them
        }
      }
    }
    const auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
                                       arrow::field("node_id", arrow::uint64(), false),
                                       arrow::field("type_ids", arrow::list(arrow::uint32()))});
    const auto table = arrow::Table::Make(
        schema, {*uuids.Finish(), *ids.Finish(), *lists.Finish()});
    write_table_file(path, *table, 2);

    const auto grouped = read_node_identities_by_groups(dir.path(), kEveryFile);
    EXPECT_EQ(grouped.has_value(), !with_null);
    if (grouped) {
      const auto single = storage::read_node_columns(dir.path(), {"node_uuid", "node_id"});
      ASSERT_TRUE(single.has_value()) << single.error().to_string();
      expect_same_columns(*grouped, *single, "nullable type lists");
    }
  }
}

// The rows' ends decoded by row groups are the single read's "src_id" and "dst_id", however the
// groups are split into tasks; a file whose footer does not show every row's id and UUID
// present is left to the single read, which says which rows lack them.
TEST(ProjectionEdgeColumnsTest, EndsByRowGroupsGiveTheSingleReadWhenNoIdentityIsNull) {
  struct Case {
    std::string name;
    bool typed;
    std::string rel;
    GroupedRead shape;
  };
  const Case cases[] = {
      {"untyped, a group per task", false, "*", kEveryFile},
      {"untyped, all groups in one task", false, "*", GroupedRead{0, 16}},
      {"typed S, two groups per task", true, "S", GroupedRead{0, 2}},
  };
  const std::vector<std::string> ends = {"src_id", "dst_id"};
  for (const auto& c : cases) {
    TempDir dir;
    write_many_edges(dir.path(), c.typed);
    forget_written_files(dir.path());
    const auto grouped = read_edge_ends_by_groups(dir.path(), c.rel, c.typed, c.shape);
    ASSERT_TRUE(grouped.has_value()) << c.name;
    const auto single = exec::read_edge_columns_apart(dir.path(), c.rel, c.typed, ends);
    ASSERT_TRUE(single.has_value()) << c.name << ": " << single.error().to_string();
    expect_same_columns(*grouped, *single, c.name);
    // A column the single read decoded already is found there by it.
    ASSERT_TRUE(exec::read_edge_columns_apart(dir.path(), c.rel, c.typed, {"edge_uuid"}));
    EXPECT_FALSE(read_edge_ends_by_groups(dir.path(), c.rel, c.typed, c.shape)) << c.name;
  }
  struct Nulls {
    std::string name;
    bool null_id;
    bool null_uuid;
  };
  const Nulls files[] = {
      {"nullable columns holding no null", false, false},
      {"a null edge id", true, false},
      {"a null edge UUID", false, true},
  };
  for (const auto& f : files) {
    TempDir dir;
    const auto path = dir.path() / "topology" / "edges" / "_exploratory.parquet";
    std::filesystem::create_directories(path.parent_path());
    arrow::UInt64Builder ids;
    arrow::UInt64Builder srcs;
    arrow::UInt64Builder dsts;
    arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
    for (uint32_t k = 1; k <= 8; ++k) {
      ASSERT_TRUE((f.null_id && k == 5 ? ids.AppendNull() : ids.Append(k)).ok());
      ASSERT_TRUE(srcs.Append(1 + k % 3).ok());
      ASSERT_TRUE(dsts.Append(k % 4 == 0 ? 1 + k % 3 : 1 + k % 2).ok());
      ASSERT_TRUE((f.null_uuid && k == 6 ? uuids.AppendNull()
                                         : uuids.Append(scattered_uuid(0x20, k).data()))
                      .ok());
    }
    const auto schema = arrow::schema({arrow::field("edge_id", arrow::uint64()),
                                       arrow::field("src_id", arrow::uint64(), false),
                                       arrow::field("dst_id", arrow::uint64(), false),
                                       arrow::field("edge_uuid", arrow::fixed_size_binary(16))});
    const auto table = arrow::Table::Make(
        schema, {*ids.Finish(), *srcs.Finish(), *dsts.Finish(), *uuids.Finish()});
    write_table_file(path, *table, 3);
    const auto grouped = read_edge_ends_by_groups(dir.path(), "*", false, kEveryFile);
    EXPECT_EQ(grouped.has_value(), !f.null_id && !f.null_uuid) << f.name;
    if (!grouped) continue;
    const auto single = exec::read_edge_columns_apart(dir.path(), "*", false, ends);
    ASSERT_TRUE(single.has_value()) << f.name << ": " << single.error().to_string();
    expect_same_columns(*grouped, *single, f.name);
  }
}

// Over enough rows to be resolved in several slabs, the rows' ends alone list what the
// projection of the same request lists.
TEST(ProjectionEdgeColumnsTest, ListedEndsOfManyRowsGiveTheProjectionsEntries) {
  struct Case {
    std::string name;
    bool typed;
    std::string rel;
    ProjectionDirection direction;
    // Past the floor of the grouped read, with the written files forgotten: the ends are then
    // decoded by row groups, without the rows' ids and UUIDs.
    uint32_t edges = 140000;
    bool forget = false;
  };
  const Case cases[] = {
      {"untyped, every relationship, outgoing", false, "*", ProjectionDirection::kOutgoing},
      {"untyped R, incoming", false, "R", ProjectionDirection::kIncoming},
      {"typed S, both", true, "S", ProjectionDirection::kBoth},
      {"untyped, by row groups, both", false, "*", ProjectionDirection::kBoth, 300000, true},
      {"typed R, by row groups, outgoing", true, "R", ProjectionDirection::kOutgoing, 300000,
       true},
  };
  using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
  for (const auto& c : cases) {
    TempDir dir;
    write_many_edges(dir.path(), c.typed, c.edges);
    if (c.forget) forget_written_files(dir.path());
    const exec::TopologyAdjacencySource source(dir.path(), c.typed);
    ProjectionRequest request;
    request.relationship = c.rel;
    request.direction = c.direction;
    const auto ends = read_listed_edge_ends(source, dir.path(), c.typed, request);
    ASSERT_TRUE(ends.has_value()) << c.name << ": " << ends.error().to_string();
    ASSERT_TRUE(ends->has_value()) << c.name;
    const auto kept = read_edge_row_projection(source, dir.path(), c.typed, request, false);
    ASSERT_TRUE(kept.has_value()) << c.name << ": " << kept.error().to_string();
    ASSERT_TRUE(kept->has_value()) << c.name;
    const AlgorithmProjection& projection = (*kept)->projection;
    Pairs listed;
    for (size_t row = 0; row < (*ends)->from.size(); ++row) {
      const uint32_t from = (*ends)->from[row];
      const uint32_t to = (*ends)->to[row];
      if (from == ListedEdgeEnds::kUnlisted) continue;
      if (c.direction != ProjectionDirection::kIncoming) listed.emplace_back(from, to);
      if (c.direction != ProjectionDirection::kOutgoing) listed.emplace_back(to, from);
    }
    Pairs projected;
    for (uint64_t u = 0; u < projection.nodes.size(); ++u) {
      for (const auto& entry : projection.neighbours_at(u)) projected.emplace_back(u, entry.target);
    }
    std::ranges::sort(listed);
    std::ranges::sort(projected);
    EXPECT_EQ((*ends)->entries, projection.entries.size()) << c.name;
    EXPECT_FALSE(listed.empty()) << c.name;
    EXPECT_EQ(listed, projected) << c.name;
  }
}

// The weight columns of an edge property table decoded by row groups are the single read's;
// a column the single read must answer for (a null to report, another type to convert) is
// left to it.
TEST(ProjectionEdgeColumnsTest, WeightColumnsByRowGroupsGiveTheSingleRead) {
  struct Case {
    std::string name;
    uint32_t null_at;
    WeightForm form;
    bool grouped;
  };
  const Case cases[] = {
      {"doubles", 0, WeightForm::kDouble, true},
      {"a null weight", 70000, WeightForm::kDouble, false},
      {"integers", 0, WeightForm::kInteger, false},
  };
  const std::vector<std::string> names = {"edge_uuid", "w"};
  for (const auto& c : cases) {
    TempDir dir;
    write_weighted_edges(dir.path(), 140000, c.null_at, c.form);
    forget_written_files(dir.path());
    const auto grouped = read_edge_property_columns_by_groups(dir.path(), "R", names, kEveryFile);
    ASSERT_EQ(grouped.has_value(), c.grouped) << c.name;
    if (!grouped) continue;
    storage::BatchList single;
    const auto read = storage::visit_edge_property_columns(
        dir.path(), "R", names, [&](const std::shared_ptr<arrow::RecordBatch>& batch) -> Status {
          single.push_back(batch);
          return ok();
        });
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().to_string();
    expect_same_columns(*grouped, single, c.name);
  }
}

// Over enough rows that the weight table is matched in parts, on the pool (and, past the floor
// of the grouped read, decoded by row groups), every entry takes its own edge's weight, and a
// null weight is refused naming its edge, whichever part holds it.
TEST(ProjectionEdgeColumnsTest, WeightsOfManyRowsFollowTheirEdges) {
  struct Case {
    std::string name;
    uint32_t edges;
    uint32_t null_at;
  };
  const Case cases[] = {
      {"three row groups", 140000, 0},
      {"three row groups, a null weight in the second", 140000, 70000},
      {"decoded by row groups", 300000, 0},
      {"decoded by row groups, a null weight in the last part", 300000, 290000},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_weighted_edges(dir.path(), c.edges, c.null_at);
    forget_written_files(dir.path());
    const exec::TopologyAdjacencySource source(dir.path(), false);
    ProjectionRequest request;
    request.weight_property = "w";
    request.searched = true;
    const auto kept = read_edge_row_projection(source, dir.path(), false, request, false);
    if (c.null_at != 0) {
      ASSERT_FALSE(kept.has_value()) << c.name;
      EXPECT_EQ(kept.error().message(),
                "edge weight is missing, NULL, NaN, or infinite for edge " +
                    Uuid(scattered_uuid(0x20, c.null_at)).to_string())
          << c.name;
      continue;
    }
    ASSERT_TRUE(kept.has_value()) << c.name << ": " << kept.error().to_string();
    ASSERT_TRUE(kept->has_value()) << c.name;
    const AlgorithmProjection& projection = (*kept)->projection;
    ASSERT_EQ(projection.entries.size(), c.edges) << c.name;
    std::map<UuidBytes, double> want;
    for (uint32_t k = 1; k <= c.edges; ++k) want[scattered_uuid(0x20, k)] = weight_of(k);
    uint64_t wrong = 0;
    for (const auto& entry : projection.entries) wrong += want.at(entry.edge_uuid) != entry.weight;
    EXPECT_EQ(wrong, 0u) << c.name;
    const auto rows = projection.search_rows.rows(projection.entries);
    ASSERT_EQ(rows->entries.size(), c.edges) << c.name;
    for (size_t k = 0; k < c.edges; ++k) {
      ASSERT_EQ(rows->entries[k].weight, projection.entries[k].weight) << c.name << " entry " << k;
    }
  }
}

}  // namespace
}  // namespace kw::algorithms::detail::projection_edge_columns_test
