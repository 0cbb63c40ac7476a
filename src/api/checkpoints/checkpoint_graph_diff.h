// The logical content of a generation's property graph: every node and relationship read
// through the engine's own query path and reduced to its UUID and a fingerprint of what the
// query returns for it, so two endpoints compare by content rather than by storage bytes.
#pragma once

#include <arrow/type_fwd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/checkpoints/kept_record.h"
#include "contract/cancellation.h"
#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "storage/project/generation_handle.h"

namespace kw::api {

class KnotWright;

struct LogicalGraphRecord {
  Uuid record_uuid{};
  Sha256Digest record_fingerprint{};
  friend bool operator==(const LogicalGraphRecord&, const LogicalGraphRecord&) = default;
};

// Each list ascending by UUID bytes, no UUID twice.
struct LogicalGraphSnapshot {
  std::vector<LogicalGraphRecord> nodes;
  std::vector<LogicalGraphRecord> edges;
};

inline constexpr std::string_view kLogicalGraphRecordContract =
    "knotwright-checkpoint-logical-graph-record/1";
inline constexpr std::string_view kLogicalGraphNodeQuery =
    "MATCH (n) RETURN n.node_uuid AS record_uuid, labels(n) AS labels, properties(n) AS properties";
inline constexpr std::string_view kLogicalGraphEdgeQuery =
    "MATCH (src)-[r]->(dst) RETURN r.edge_uuid AS record_uuid, src.node_uuid AS source_uuid, "
    "dst.node_uuid AS target_uuid, type(r) AS relationship_type, properties(r) AS properties";

// Opens a private pinned engine over the generation (no run reconciliation, so nothing is ever
// published) and reads both queries; the engine is released on every path.
Result<LogicalGraphSnapshot> collect_logical_graph(const storage::GenerationHandle& generation,
                                                   const CancellationToken* cancellation);
// Both queries over an engine already open over the generation's unpacked snapshot.
Result<LogicalGraphSnapshot> collect_logical_graph(const KnotWright& engine,
                                                   const CancellationToken* cancellation);

// Takes the records of a family one at a time.
using LogicalGraphSink = std::function<Status(const LogicalGraphRecord&)>;

// Takes the records of a family a range at a time, as kept records: `prepare` makes them on the
// thread that built the range, so the caller's thread only takes them, range by range in order.
struct KeptRecordPieces {
  std::function<void(std::span<const LogicalGraphRecord>, std::vector<KeptRecord>&)> prepare;
  std::function<Status(std::span<const KeptRecord>)> take;
};

// Where a family's records go: one at a time, or a range at a time.
struct GraphRecordSink {
  template <typename Each>
    requires std::is_invocable_r_v<Status, const Each&, const LogicalGraphRecord&>
  GraphRecordSink(Each each) : each(std::move(each)) {}  // NOLINT: a sink is its function
  explicit GraphRecordSink(KeptRecordPieces pieces) : pieces(std::move(pieces)) {}
  LogicalGraphSink each;
  KeptRecordPieces pieces;
};

// One stretch of rows of one batch whose records are built together: at most
// `kRecordRangeRows` rows, starting at a multiple of it within the batch.
struct RecordRange {
  size_t batch = 0;
  int64_t begin = 0;
  int64_t end = 0;
};
inline constexpr int64_t kRecordRangeRows = 4096;

// The ranges covering batches of the given row counts, in order.
std::vector<RecordRange> record_ranges(std::span<const int64_t> batch_rows);

// Builds the records of row `row` of batch `batch` into `out` (none, when the row is not an
// entity of the family). `bytes` is the caller thread's scratch for the record text.
using RecordRowBuilder = std::function<Status(size_t batch, int64_t row, std::string& bytes,
                                              std::vector<LogicalGraphRecord>& out)>;

// Threads that build and hash records when a caller names none: the engine's CPU pool.
size_t logical_graph_threads();

// Builds every range's records on up to `threads` threads (0: `logical_graph_threads()`), a
// bounded window of ranges at a time, and hands them to `sink` in range and row order. The
// token is polled at the start of each range; the first failure in that order is answered,
// after the records before it, as on one thread.
Status build_records_in_ranges(std::span<const RecordRange> ranges, size_t threads,
                               const CancellationToken* cancellation,
                               const RecordRowBuilder& build, const GraphRecordSink& sink);

// One query read once as a stream; the (UUID, fingerprint) pairs are sorted afterwards, which
// is where a UUID returned twice is found.
Result<std::vector<LogicalGraphRecord>> collect_logical_graph_records(
    const KnotWright& engine, std::string_view query, const CancellationToken* cancellation,
    size_t threads = 0);

// The same query's records handed to `sink` as they come, unordered and unchecked for repeats;
// each batch's records are built on `threads` threads (0: `logical_graph_threads()`).
Status stream_logical_graph_records(const KnotWright& engine, std::string_view query,
                                    const CancellationToken* cancellation,
                                    const GraphRecordSink& sink, size_t threads = 0);

// The fingerprint of row `row` of a result batch.
Result<Sha256Digest> logical_graph_record_fingerprint(const arrow::RecordBatch& batch,
                                                      int64_t row);

// Appends the text Scalar::ToString gives `array[row]` (not null) for scalars and the lists,
// maps and dense unions made of them, except that a map's entries go in ascending byte-wise
// order of their keys' text (equal keys keep their stored order): a property map's order is
// only the order its table's columns happen to have. False (with `out` partly written) for any
// other nesting, which only a scalar renders.
bool append_scalar_text(const arrow::Array& array, int64_t row, std::string& out);
// Appends the text Scalar::ToString gives a float64 `value`.
void append_float64_text(std::string& out, double value);

// Appends the value encoding of `array[row]` typed by `type`. The entries of a heterogeneous
// map are visited in key order, so the order properties were stored in does not matter.
Status hash_logical_graph_value(Sha256Hasher& hasher, const arrow::DataType& type,
                                const arrow::Array& array, int64_t row);

}  // namespace kw::api
