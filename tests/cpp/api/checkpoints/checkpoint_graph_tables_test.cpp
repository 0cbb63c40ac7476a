#include "api/checkpoints/checkpoint_graph_tables.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "api/engine/engine_reset.h"
#include "api/engine/engine_test_util.h"
#include "api/query/statement_entry.h"
#include "storage/temp_dir.h"

namespace kw::api::checkpoint_graph_tables_test {
namespace {

using testing::TempDir;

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
  const auto read = nodes ? stream_stored_graph_nodes(engine, nullptr, sink)
                          : stream_stored_graph_edges(engine, nullptr, sink);
  EXPECT_TRUE(read) << read.error().message();
  if (!read || !*read) {
    EXPECT_TRUE(records.empty());
    return std::nullopt;
  }
  return sorted(std::move(records));
}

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

std::vector<Uuid> uuids_of(const std::vector<LogicalGraphRecord>& records) {
  std::vector<Uuid> out;
  for (const auto& r : records) out.push_back(r.record_uuid);
  return out;
}

TEST(StoredGraphReadTest, SameRecordsAsTheQueries) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    bool ontology;
    bool direct_nodes;
    bool direct_edges;
  };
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
        continue;
      }
      EXPECT_EQ(uuids_of(*uuids), uuids_of(*query));
      if (read) {
        EXPECT_EQ(*read, *query);
      }
      EXPECT_EQ(*both, *query);
    }
  }
}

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
  struct Route {
    const char* name;
    std::function<Status(size_t, const CancellationToken*, const LogicalGraphSink&)> read;
  };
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
      pieces.prepare = [](std::span<const LogicalGraphRecord> records,
                          std::vector<KeptRecord>& kept) {
        for (const auto& r : records) {
          KeptRecord& k = kept.emplace_back();
          k.uuid = r.record_uuid.bytes();
          k.fingerprint = r.record_fingerprint;
        }
      };
      pieces.take = [&sink](std::span<const KeptRecord> kept) -> Status {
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
  const size_t thread_counts[] = {1, 2, logical_graph_threads() + 1};
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    std::vector<LogicalGraphRecord> one;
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
      EXPECT_LE(taken, static_cast<size_t>(kRecordRangeRows));
      // A consumer's failure ends the read with its error, after the records before it.
      size_t seen = 0;
      const auto refused = route.read(threads, nullptr, [&](const LogicalGraphRecord& r) {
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
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "operation was cancelled");
  }
}

}  // namespace
}  // namespace kw::api::checkpoint_graph_tables_test
