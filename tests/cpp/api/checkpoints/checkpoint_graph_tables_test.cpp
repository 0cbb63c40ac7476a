/*
 * Holds the reads of nodes and relationships taken straight from the stored tables to the answers
 * of the graph queries: same records, same UUIDs, same errors. Small helpers drain a record stream
 * or a list of UUID pieces into a vector, sorted by UUID where order is not under test. The
 * thread-count test compares unsorted output, with one thread as the baseline, and also breaks off
 * reads by token and by a failing sink. The last test rewrites the Parquet files below an open
 * engine, with nulls, damaged pages or changed types, and expects the straight UUID read to match
 * the record stream in result and in error.
 */
#include "api/checkpoints/checkpoint_graph_tables.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <arrow/compute/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>

#include "api/checkpoints/sorted_runs.h"
#include "api/checkpoints/stored_graph_uuids.h"
#include "api/engine/engine_reset.h"
#include "api/engine/engine_test_util.h"
#include "api/query/statement_entry.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/generation_counters.h"
#include "storage/temp_dir.h"

namespace kw::api::checkpoint_graph_tables_test {
namespace {

using testing::TempDir;

// Takes its argument by value so that callers can move records in. Equal UUIDs have no fixed order
// among themselves, because std::sort is not stable and only the UUID is compared.
std::vector<LogicalGraphRecord> sorted(std::vector<LogicalGraphRecord> records) {
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.record_uuid < b.record_uuid; });
  return records;
}

// The stored-table read of one family; nothing when the tables are left to the query.
std::optional<std::vector<LogicalGraphRecord>> direct(const KnotWright& engine, bool nodes) {
  std::vector<LogicalGraphRecord> records;
  const auto sink = [&records](const LogicalGraphRecord& r) {
    records.push_back(r);
    return ok();
  };
  // The result has three outcomes: an error, false when the stored tables cannot answer, and true
  // once the records have gone to the sink.
  const auto read = nodes ? stream_stored_graph_nodes(engine, nullptr, sink)
                          : stream_stored_graph_edges(engine, nullptr, sink);
  EXPECT_TRUE(read) << read.error().message();
  if (!read || !*read) {
    // A read that declines must not have handed over any record. A caller that then turns to the
    // query would otherwise take those records twice.
    EXPECT_TRUE(records.empty());
    return std::nullopt;
  }
  return sorted(std::move(records));
}

// Reads a family through the entry point that answers whether or not the stored tables can be
// used. A failure is returned through KW_TRY rather than asserted, because some callers compare
// its message with the query's.
Result<std::vector<LogicalGraphRecord>> family(
    const KnotWright& engine, bool nodes,
    GraphRecordContent content = GraphRecordContent::kFingerprinted) {
  std::vector<LogicalGraphRecord> records;
  KW_TRY(stream_logical_graph_family(
      engine, nodes, nullptr,
      [&records](const LogicalGraphRecord& r) {
        records.push_back(r);
        return ok();
      },
      0, content));
  return sorted(std::move(records));
}

// Keeps the order and the duplicates of the records, so comparing two of these lists also compares
// sequence and count.
std::vector<Uuid> uuids_of(const std::vector<LogicalGraphRecord>& records) {
  std::vector<Uuid> out;
  for (const auto& r : records) out.push_back(r.record_uuid);
  return out;
}

// The UUIDs of the pieces in their order.
std::vector<Uuid> uuid_list(const GraphUuidPieces& pieces) {
  std::vector<Uuid> out;
  for (const auto& piece : pieces) {
    for (const auto& key : piece) {
      std::array<uint8_t, 16> bytes;
      // Copies exactly sixteen bytes, so a key must hold at least that many.
      std::memcpy(bytes.data(), key.data(), bytes.size());
      out.push_back(Uuid(bytes));
    }
  }
  return out;
}

// For comparisons with record lists that were sorted by UUID; uuid_list is the one to use where
// the order of the pieces matters.
std::vector<Uuid> sorted_uuids(const GraphUuidPieces& pieces) {
  auto out = uuid_list(pieces);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StoredGraphReadTest, SameRecordsAsTheQueries) {
  // One graph, built by running the statements in turn on a new engine. The ontology, if wanted,
  // is loaded after them, so it meets data that is already there. The two direct flags say whether
  // the stored-table read is expected to answer for that family or to leave it to the query.
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    bool ontology;
    bool direct_nodes;
    bool direct_edges;
  };
  // The literals sit on edges of the value types: 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so an integer that passed through one would come back as ...992; 0.0 / 0.0 is
  // NaN. Mixed kinds in k and w turn both families away from the stored read, while a date on a
  // node turns away the nodes alone. The empty graph still counts as read: the result is an empty
  // list, not nullopt.
  const Case cases[] = {
      {"every plain kind, nulls and labels",
       {"CREATE (:Person {i: 1, f: 0.1, s: 'zoë', b: true, l: [1, 2], ls: ['a', 'b'], "
        "lf: [1.5, -2.0], lb: [true], e: []})",
        "CREATE (:Person:Admin {i: -42, s: ''})",
        "CREATE (:Admin {big: 9007199254740993, f: 1e21, g: -0.0, h: 1.0e-7, z: 0.0 / 0.0})",
        "CREATE ()", "CREATE (:Person)",
        "MATCH (n:Person {i: 1}) SET n.s = null, n.t = 'later'"},
       false, true, true},
      {"relationships with and without properties",
       {"CREATE (a:P {k: 1})-[:R {w: 2.5, s: 'x', l: [1]}]->(b:P {k: 2}), (a)-[:S]->(b), "
        "(b)-[:R {n: 3}]->(a), (a)-[:R]->(a)",
        "MATCH (:P {k: 2})-[r:R]->() SET r.w = 7.5"},
       false, true, true},
      {"a node deleted with its relationships",
       {"CREATE (a:P {k: 1})-[:R {w: 1}]->(b:P {k: 2})-[:R {w: 2}]->(c:P {k: 3})",
        "MATCH (n:P {k: 2}) DETACH DELETE n"},
       false, true, true},
      {"properties holding values of two kinds",
       {"CREATE (:P {k: 1})-[:R {w: 1}]->(:P {k: 'one'})", "MATCH ()-[r:R]->() SET r.w = 'x'",
        "CREATE (:P)-[:R {w: 2}]->(:P)"},
       false, false, false},
      {"a temporal property", {"CREATE (:P {d: date('2020-01-02'), k: 1})"}, false, false, true},
      {"an adopted ontology",
       {"CREATE (a:A {k: 1, s: 'x'})-[:R {w: 1}]->(b:A:B {k: 2})", "CREATE (:C {k: 3})"},
       true, false, false},
      {"an empty graph", {}, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto engine = KnotWright::open_with_defaults(std::nullopt);
    ASSERT_TRUE(engine);
    for (const auto& statement : c.statements) {
      const auto done = execute(*engine, statement);
      ASSERT_TRUE(done) << statement << ": " << done.error().message();
    }
    if (c.ontology) {
      storage::testing::write_file(
          dir.path() / "kg.yaml",
          "ontology_id: kg\nversion: v1\nentity_types:\n  - name: A\n  - name: B\n");
      ASSERT_TRUE(load_ontology(*engine, (dir.path() / "kg.yaml").string()));
    }
    for (const bool nodes : {true, false}) {
      SCOPED_TRACE(nodes ? "nodes" : "edges");
      const auto query = collect_logical_graph_records(
          *engine, nodes ? kLogicalGraphNodeQuery : kLogicalGraphEdgeQuery, nullptr);
      // An error here is already recorded inside direct, which then returns nullopt, so the next
      // line compares only read against declined.
      const auto read = direct(*engine, nodes);
      EXPECT_EQ(read.has_value(), nodes ? c.direct_nodes : c.direct_edges);
      const auto both = family(*engine, nodes);
      // The check's read builds no record text, yet finds the same entities and fails alike.
      const auto uuids = family(*engine, nodes, GraphRecordContent::kUuidsOnly);
      // A value the query cannot carry fails every route alike.
      ASSERT_EQ(both.has_value(), query.has_value());
      ASSERT_EQ(uuids.has_value(), query.has_value());
      if (!query) {
        EXPECT_EQ(both.error().message(), query.error().message());
        EXPECT_EQ(uuids.error().message(), query.error().message());
        // The comparisons below dereference the query's records, which do not exist after a
        // failure.
        continue;
      }
      // The left side was sorted by family and the query's records are not sorted here, so this
      // and the comparisons below hold only if collect_logical_graph_records returns ascending
      // UUIDs.
      EXPECT_EQ(uuids_of(*uuids), uuids_of(*query));
      for (const size_t threads : {size_t{1}, size_t{8}}) {
        const auto straight = read_stored_graph_uuids(*engine, nodes, nullptr, threads);
        ASSERT_TRUE(straight) << straight.error().message();
        // The straight read may also decline, leaving the inner value empty; that is accepted here
        // and there is nothing to compare.
        if (*straight) {
          EXPECT_EQ(sorted_uuids(**straight), uuids_of(*uuids));
        }
      }
      if (read) {
        EXPECT_EQ(*read, *query);
      }
      EXPECT_EQ(*both, *query);
    }
  }
}

// The text of float64_scalar_text must match Arrow's DoubleScalar character for character,
// including signed zero, exponents, the smallest subnormal, infinities and NaN. The literal
// 9007199254740993.0 is rounded to 9007199254740992 before either function sees it.
TEST(StoredGraphReadTest, FloatTextIsTheScalarText) {
  const double values[] = {0.0,
                           -0.0,
                           1.0,
                           0.1,
                           -42.0,
                           1e21,
                           1e-7,
                           123456.789,
                           9007199254740993.0,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (const double v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(float64_scalar_text(v), arrow::DoubleScalar(v).ToString());
  }
}

// Records are built on several threads a window of ranges at a time; every route hands over
// the records of one thread, in the same order, and stops at the same place when cancelled.
TEST(StoredGraphReadTest, SameRecordsInTheSameOrderAtAnyThreadCount) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine);
  // More ranges than one window of every thread count below holds.
  const int nodes = 5 * static_cast<int>(kRecordRangeRows) + 3;
  ASSERT_TRUE(execute(*engine, "UNWIND range(1, " + std::to_string(nodes) +
                                   ") AS i CREATE (:N {i: i, s: toString(i), f: i / 3.0})"
                                   "-[:R {w: i}]->(:M {i: i})"));
  // Gives each way of reading the same signature of thread count, token and sink, so one loop can
  // put them all through the same checks.
  struct Route {
    const char* name;
    std::function<Status(size_t, const CancellationToken*, const LogicalGraphSink&)> read;
  };
  // Builds a route over the stored tables. Errors, cancellation included, leave through the macro;
  // a read that succeeds must also report true, since a declined one would hand over nothing and
  // the route would test nothing.
  const auto stored = [&](bool nodes_family,
                          GraphRecordContent content = GraphRecordContent::kFingerprinted) {
    return [&engine, nodes_family, content](size_t threads, const CancellationToken* token,
                                            const LogicalGraphSink& sink) -> Status {
      KW_ASSIGN_OR_RETURN(
          const bool read,
          nodes_family ? stream_stored_graph_nodes(*engine, token, sink, threads, content)
                       : stream_stored_graph_edges(*engine, token, sink, threads, content));
      EXPECT_TRUE(read);
      return ok();
    };
  };
  const auto query = [&](std::string_view text) {
    // The closure holds a view of the text and not a copy, so the text must outlive the table of
    // routes.
    return [&engine, text](size_t threads, const CancellationToken* token,
                           const LogicalGraphSink& sink) {
      return stream_logical_graph_records(*engine, text, token, sink, threads);
    };
  };
  // The same records a range at a time, made into kept records on the threads that built them.
  const auto in_pieces = [&](bool nodes_family) {
    return [&engine, nodes_family](size_t threads, const CancellationToken* token,
                                   const LogicalGraphSink& sink) -> Status {
      KeptRecordPieces pieces;
      // May run on several building threads at once, so it touches nothing but its two arguments.
      pieces.prepare = [](std::span<const LogicalGraphRecord> records,
                          std::vector<KeptRecord>& kept) {
        for (const auto& r : records) {
          KeptRecord& k = kept.emplace_back();
          k.uuid = r.record_uuid.bytes();
          k.fingerprint = r.record_fingerprint;
        }
      };
      pieces.take = [&sink](std::span<const KeptRecord> kept) -> Status {
        // Turns each kept record back into a UUID and fingerprint, so this route is judged by the
        // same sinks as the others. KW_TRY stops at the first refusal, so a failing consumer ends
        // the read in the middle of a piece and not at its end.
        for (const auto& k : kept) KW_TRY(sink(LogicalGraphRecord{Uuid(k.uuid), k.fingerprint}));
        return ok();
      };
      return stream_logical_graph_family(*engine, nodes_family, token,
                                         GraphRecordSink(std::move(pieces)), threads);
    };
  };
  const Route routes[] = {
      {"stored nodes", stored(true)},
      {"stored edges", stored(false)},
      {"stored nodes in pieces", in_pieces(true)},
      {"stored edges in pieces", in_pieces(false)},
      {"stored node UUIDs", stored(true, GraphRecordContent::kUuidsOnly)},
      {"stored edge UUIDs", stored(false, GraphRecordContent::kUuidsOnly)},
      {"node query", query(kLogicalGraphNodeQuery)},
      {"edge query", query(kLogicalGraphEdgeQuery)},
  };
  // One thread is run again to show that the baseline repeats itself, and the last entry is one
  // more than logical_graph_threads() reports.
  const size_t thread_counts[] = {1, 2, logical_graph_threads() + 1};
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    std::vector<LogicalGraphRecord> one;
    // The baseline is taken per route, because routes are not required to agree with one another
    // on order, only with themselves at other thread counts.
    ASSERT_TRUE(route.read(1, nullptr, [&one](const LogicalGraphRecord& r) {
      one.push_back(r);
      return ok();
    }));
    ASSERT_GE(one.size(), static_cast<size_t>(nodes));
    for (const size_t threads : thread_counts) {
      SCOPED_TRACE(threads);
      std::vector<LogicalGraphRecord> many;
      ASSERT_TRUE(route.read(threads, nullptr, [&many](const LogicalGraphRecord& r) {
        many.push_back(r);
        return ok();
      }));
      EXPECT_EQ(many, one);
      // A token set by the consumer stops the read at the start of the next range.
      CancellationToken token;
      size_t taken = 0;
      const auto cancelled = route.read(threads, &token, [&](const LogicalGraphRecord&) {
        if (++taken == 10) token.cancel();
        return ok();
      });
      ASSERT_FALSE(cancelled);
      EXPECT_EQ(cancelled.error().message(), "operation was cancelled");
      // An upper bound and not an exact count: the token is set at the tenth record, inside the
      // first range, whose remaining records may still arrive, but none of the second range may.
      EXPECT_LE(taken, static_cast<size_t>(kRecordRangeRows));
      // A consumer's failure ends the read with its error, after the records before it.
      size_t seen = 0;
      const auto refused = route.read(threads, nullptr, [&](const LogicalGraphRecord& r) {
        // The refused record is not counted, so seen stops at the number accepted: of 10 records,
        // indexes 0 to 4 pass, the sixth is refused and seen is 5.
        if (seen == one.size() / 2) return Status(fail(KwError::execution("stop")));
        EXPECT_EQ(r, one[seen]);
        ++seen;
        return ok();
      });
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "stop");
      EXPECT_EQ(seen, one.size() / 2);
    }
  }
}

TEST(StoredGraphReadTest, CancelledBeforeTheFirstTable) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(execute(*engine, "CREATE (:P {k: 1})-[:R]->(:P {k: 2})"));
  CancellationToken token;
  token.cancel();
  for (const bool nodes : {true, false}) {
    const auto sink = [](const LogicalGraphRecord&) { return ok(); };
    const auto read = nodes ? stream_stored_graph_nodes(*engine, &token, sink)
                            : stream_stored_graph_edges(*engine, &token, sink);
    // Cancellation has to come back as an error and not as a false result, which would mean that
    // the tables are left to the query.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "operation was cancelled");
  }
}

// A relationship file rewritten under the engine, row groups of `group_rows`: `rows` copies of
// the one relationship it held, each with a UUID of its own, then the changes of `shape`.
struct EdgeFileShape {
  // Row numbers count from 0 over the whole file, not within a group: with groups of 1000 rows,
  // row 1500 lies in group 1. The rows listed must be distinct, because the length of the list is
  // used as the null count.
  std::vector<int64_t> null_uuids;       // rows without an edge UUID
  std::vector<int64_t> null_sources;     // rows without a source UUID
  std::vector<int64_t> unmatched;        // rows whose source is no stored node
  std::optional<std::pair<int64_t, int64_t>> copy;  // uuid[to] = uuid[from]
  std::vector<int> damaged_groups;       // a byte of the edge UUID page flipped
  bool binary_uuids = false;             // the edge UUIDs as variable-length binary
  bool sparse_node_ids = false;          // a node id far beyond the others: matched by UUID
};

// The node file rewritten with its first node's id moved far away.
void spread_node_ids(const KnotWright& engine) {
  const auto path = storage::node_table_path(engine.graph_workspace_path);
  auto opened = storage::open_parquet(path);
  ASSERT_TRUE(opened) << opened.error().message();
  auto table = opened->reader->ReadTable();
  ASSERT_TRUE(table.ok());
  // Joins the chunks first, so that a column is one array and a row number can index it directly.
  auto batch = *(*table)->CombineChunksToBatch();
  const int index = batch->schema()->GetFieldIndex("node_id");
  const auto& ids = static_cast<const arrow::UInt64Array&>(*batch->column(index));
  arrow::UInt64Builder moved;
  for (int64_t r = 0; r < ids.length(); ++r) {
    // Only row 0 moves, so an id of 1 becomes 1'000'000'001. The relationship file keeps the old
    // id, so a relationship at that node can then be matched only by its UUID.
    ASSERT_TRUE(moved.Append(r == 0 ? ids.Value(r) + 1'000'000'000 : ids.Value(r)).ok());
  }
  batch = *batch->SetColumn(index, batch->schema()->field(index), *moved.Finish());
  // Written beside the stored file and renamed over it once closed, so the path never holds a
  // half-written table and the file just read is not overwritten while its data is in use.
  const auto temp = path.string() + ".new";
  {
    auto sink = arrow::io::FileOutputStream::Open(temp);
    ASSERT_TRUE(sink.ok());
    // Stores the Arrow schema in the file, so the columns read back with the Arrow types they had.
    const auto stored = parquet::ArrowWriterProperties::Builder().store_schema()->build();
    ASSERT_TRUE(parquet::arrow::WriteTable(*arrow::Table::FromRecordBatches({batch}).ValueOrDie(),
                                           arrow::default_memory_pool(), *sink, 1024,
                                           parquet::default_writer_properties(), stored)
                    .ok());
    ASSERT_TRUE((*sink)->Close().ok());
  }
  std::filesystem::rename(temp, path);
}

void rewrite_edge_file(const KnotWright& engine, int64_t rows, int64_t group_rows,
                       const EdgeFileShape& shape) {
  const auto path =
      storage::topology_edges_dir(engine.graph_workspace_path) / "_exploratory.parquet";
  auto opened = storage::open_parquet(path);
  ASSERT_TRUE(opened) << opened.error().message();
  auto one = opened->reader->ReadTable();
  ASSERT_TRUE(one.ok());
  // Every new row is a copy of row 0, so the engine must hold exactly one relationship before this
  // is called.
  ASSERT_EQ((*one)->num_rows(), 1);
  auto one_batch = *(*one)->CombineChunksToBatch();
  const auto nulls_at = [rows](const std::vector<int64_t>& at) -> std::shared_ptr<arrow::Buffer> {
    if (at.empty()) return nullptr;
    auto bitmap = *arrow::AllocateBitmap(rows);
    // Marks every row as present before the listed ones are cleared; the bitmap's contents are not
    // set by its allocation.
    std::memset(bitmap->mutable_data(), 0xFF, static_cast<size_t>(bitmap->size()));
    for (const int64_t row : at) arrow::bit_util::ClearBit(bitmap->mutable_data(), row);
    return bitmap;
  };
  const auto repeated = [&](const std::string& name, const std::vector<int64_t>& nulls,
                            const std::function<void(uint8_t*, int64_t)>& value) {
    const auto& column = static_cast<const arrow::FixedSizeBinaryArray&>(
        *one_batch->GetColumnByName(name));
    auto data = *arrow::AllocateBuffer(rows * 16);
    for (int64_t r = 0; r < rows; ++r) {
      std::memcpy(data->mutable_data() + r * 16, column.GetValue(0), 16);
      if (value) value(data->mutable_data() + r * 16, r);
    }
    return std::make_shared<arrow::FixedSizeBinaryArray>(
        arrow::fixed_size_binary(16), rows, std::move(data), nulls_at(nulls),
        nulls.empty() ? 0 : static_cast<int64_t>(nulls.size()));
  };
  // Overwrites the last eight bytes of the UUID with the row number and keeps the first eight,
  // which makes each row distinct. With copy = {5, 299'999}, row 299'999 is written with number 5
  // and so gets the UUID of row 5.
  const auto numbered = [&](uint8_t* uuid, int64_t r) {
    const int64_t n = shape.copy && r == shape.copy->second ? shape.copy->first : r;
    std::memcpy(uuid + 8, &n, sizeof(n));
  };
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (const auto& field : one_batch->schema()->fields()) {
    std::shared_ptr<arrow::Array> column;
    // The Parquet writer refuses nulls in a column declared non-nullable, so the flag follows the
    // lists of null rows.
    bool nullable = false;
    if (field->name() == "edge_uuid") {
      column = repeated("edge_uuid", shape.null_uuids, numbered);
      nullable = !shape.null_uuids.empty();
      if (shape.binary_uuids) {
        arrow::BinaryBuilder binary;
        const auto& fixed = static_cast<const arrow::FixedSizeBinaryArray&>(*column);
        for (int64_t r = 0; r < rows; ++r) {
          // Copies the bytes of each row without looking at its validity, so a null would come out
          // as a value; no case sets binary_uuids together with null_uuids.
          EXPECT_TRUE(binary.Append(fixed.GetValue(r), 16).ok());
        }
        column = *binary.Finish();
      }
    } else if (field->name() == "src_uuid") {
      column = repeated("src_uuid", shape.null_sources, nullptr);
      nullable = !shape.null_sources.empty();
    } else if (field->name() == "src_id" && !shape.unmatched.empty()) {
      // Only the id is changed, to one that neither of the two stored nodes has, while src_uuid
      // stays as it was. The row is therefore without a node only when matching goes by id, and no
      // case combines this with sparse_node_ids.
      arrow::UInt64Builder ids;
      const auto& id = static_cast<const arrow::UInt64Array&>(*one_batch->column(
          one_batch->schema()->GetFieldIndex("src_id")));
      for (int64_t r = 0; r < rows; ++r) {
        const bool away = std::find(shape.unmatched.begin(), shape.unmatched.end(), r) !=
                          shape.unmatched.end();
        EXPECT_TRUE(ids.Append(away ? 1'000'000 : id.Value(0)).ok());
      }
      column = *ids.Finish();
    } else {
      // Taking index 0 for every row repeats the single value whatever the type of the column.
      auto indices = *arrow::MakeArrayFromScalar(arrow::Int64Scalar(0), rows);
      auto taken = arrow::compute::Take(one_batch->GetColumnByName(field->name()), indices);
      ASSERT_TRUE(taken.ok());
      column = taken->make_array();
    }
    // The type is taken from the new array because the edge UUIDs may have changed from fixed-size
    // to variable-length binary.
    fields.push_back(field->WithType(column->type())->WithNullable(nullable));
    columns.push_back(column);
  }
  const auto table = arrow::Table::Make(arrow::schema(fields), columns, rows);
  const auto temp = path.string() + ".new";
  {
    auto sink = arrow::io::FileOutputStream::Open(temp);
    ASSERT_TRUE(sink.ok());
    parquet::WriterProperties::Builder props;
    // The checksum lets a reader notice a changed byte instead of returning a wrong UUID. Without
    // a dictionary the UUIDs themselves lie in the data page, and the chunk starts with that page,
    // which the offset computed for the damage relies on.
    props.enable_page_checksum()->disable_dictionary();
    const auto stored = parquet::ArrowWriterProperties::Builder().store_schema()->build();
    ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *sink, group_rows,
                                           props.build(), stored)
                    .ok());
    ASSERT_TRUE((*sink)->Close().ok());
  }
  if (!shape.damaged_groups.empty()) {
    const auto reader = parquet::ParquetFileReader::OpenFile(temp);
    std::fstream file(temp, std::ios::in | std::ios::out | std::ios::binary);
    for (const int g : shape.damaged_groups) {
      // Column 0 has to be the edge UUID; the loop above keeps the stored column order. Eight
      // bytes before the end of the chunk is the start of the row number in the last UUID: for
      // group 3 of 1000 rows that is row 3999, or 0x0F9F, whose low byte 0x9F becomes 0x5A on a
      // little-endian machine.
      const auto chunk = reader->metadata()->RowGroup(g)->ColumnChunk(0);
      // Near the end of the chunk's only page, inside its values.
      file.seekp(chunk->data_page_offset() + chunk->total_compressed_size() - 8);
      file.put('\x5A');
    }
  }
  // The stream that wrote the damage was closed with its block, so its bytes are in the file
  // before the rename.
  std::filesystem::rename(temp, path);
  if (shape.sparse_node_ids) spread_node_ids(engine);
}

// The relationships read straight as UUIDs give what the record stream gives, or fail as it
// fails, whichever row group is damaged or holds a row that fails, at any thread count.
TEST(StoredGraphReadTest, StraightUuidReadAnswersAsTheStream) {
  constexpr int64_t kGroup = 1000;
  // More rows than one flush of the stream holds, so a failure may lie beyond it.
  constexpr int64_t kRows = 300 * kGroup;
  struct Case {
    const char* name;
    std::function<void(EdgeFileShape&)> shape;
    // Otherwise a part of the error text that the stream must give.
    std::string message;  // empty: read
  };
  const std::string damaged = "could not verify page integrity";
  const std::string invalid = "logical graph UUID is invalid";
  using Shape = std::function<void(EdgeFileShape&)>;
  const auto nulls = [](std::vector<int64_t> rows) {
    return [rows](EdgeFileShape& s) { s.null_uuids = rows; };
  };
  const auto damage = [](std::vector<int> groups) {
    return [groups](EdgeFileShape& s) { s.damaged_groups = groups; };
  };
  // Applies a and then b to the same shape, so b wins if both set the same field.
  const auto both = [](Shape a, Shape b) {
    return [a, b](EdgeFileShape& s) {
      a(s);
      b(s);
    };
  };
  // The pairs fix which error wins. Row 1500 lies in group 1: with group 5 damaged the damage is
  // reported, because both fall before the first flush, but with group 280 damaged the invalid
  // UUID is reported first. A missing edge UUID is no error on a row that has no source or matches
  // no node, since such a row gives no record.
  const Case cases[] = {
      {"sound", [](EdgeFileShape&) {}, ""},
      {"a repeated UUID", [](EdgeFileShape& s) { s.copy = {5, 299'999}; }, ""},
      {"relationships to no stored node",
       [](EdgeFileShape& s) { s.unmatched = {0, 1500, 299'999}; }, ""},
      {"no edge UUID where no source either",
       both(nulls({1500}), [](EdgeFileShape& s) { s.null_sources = {1500}; }), ""},
      {"no edge UUID", nulls({1500, 2500}), invalid},
      {"no edge UUID on a relationship to no node",
       both(nulls({1500}), [](EdgeFileShape& s) { s.unmatched = {1500}; }), ""},
      {"a damaged group", damage({3}), damaged},
      {"a damaged group after a failing row, before the flush", both(nulls({1500}), damage({5})),
       damaged},
      {"a damaged group after a failing row, beyond the flush",
       both(nulls({1500}), damage({280})), invalid},
      {"a failing row after a damaged group", both(nulls({280'500}), damage({2})), damaged},
      {"two damaged groups", damage({7, 290}), damaged},
      {"edge UUIDs of another type", [](EdgeFileShape& s) { s.binary_uuids = true; },
       "logical graph UUID column is incompatible"},
      {"nodes matched by UUID",
       both([](EdgeFileShape& s) { s.sparse_node_ids = true; },
            [](EdgeFileShape& s) { s.null_sources = {10}; }), ""},
      {"nodes matched by UUID, no edge UUID",
       both([](EdgeFileShape& s) { s.sparse_node_ids = true; }, nulls({2500})), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = KnotWright::open_with_defaults(std::nullopt);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(execute(*engine, "CREATE (:P {k: 1})-[:R]->(:P {k: 2})"));
    EdgeFileShape shape;
    c.shape(shape);
    rewrite_edge_file(*engine, kRows, kGroup, shape);
    std::vector<Uuid> streamed;
    // One thread and UUIDs only: this read is first held to the expected outcome and then serves
    // as the reference for the straight reads below.
    const auto stream = stream_stored_graph_edges(
        *engine, nullptr,
        [&streamed](const LogicalGraphRecord& r) {
          streamed.push_back(r.record_uuid);
          return ok();
        },
        1, GraphRecordContent::kUuidsOnly);
    if (c.message.empty()) {
      ASSERT_TRUE(stream) << stream.error().message();
      ASSERT_TRUE(*stream);
    } else {
      ASSERT_FALSE(stream);
      EXPECT_NE(stream.error().message().find(c.message), std::string::npos)
          << stream.error().message();
    }
    for (const size_t threads : {size_t{1}, size_t{2}, size_t{8}}) {
      SCOPED_TRACE(threads);
      const auto straight = read_stored_graph_uuids(*engine, false, nullptr, threads);
      ASSERT_EQ(straight.has_value(), stream.has_value());
      if (!stream) {
        // Code and message must be equal in full, whereas the stream's own message was only
        // searched for the expected part.
        EXPECT_EQ(straight.error().code(), stream.error().code());
        EXPECT_EQ(straight.error().message(), stream.error().message());
        continue;
      }
      ASSERT_TRUE(*straight);
      // Compared without sorting, so the pieces laid end to end must follow the order of the
      // stream at every thread count.
      EXPECT_EQ(uuid_list(**straight), streamed);
      // The pieces are checked for a repeat as they are, one lying across two of them.
      EXPECT_EQ(uuids_repeat(**straight, threads), shape.copy.has_value());
    }
  }
}

}  // namespace
}  // namespace kw::api::checkpoint_graph_tables_test
