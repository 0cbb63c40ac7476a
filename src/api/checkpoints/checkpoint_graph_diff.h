// The logical content of a generation's property graph: every node and relationship read
// through the engine's own query path and reduced to its UUID and a fingerprint of what the
// query returns for it, so two endpoints compare by content rather than by storage bytes.
#pragma once

#include <arrow/type_fwd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/cancellation.h"
#include "contract/error.h"
#include "contract/sha256.h"
#include "contract/uuid.h"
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

// One query read once as a stream; the (UUID, fingerprint) pairs are sorted afterwards, which
// is where a UUID returned twice is found.
Result<std::vector<LogicalGraphRecord>> collect_logical_graph_records(
    const KnotWright& engine, std::string_view query, const CancellationToken* cancellation);

// The same query's records handed to `sink` as they come, unordered and unchecked for repeats.
using LogicalGraphSink = std::function<Status(const LogicalGraphRecord&)>;
Status stream_logical_graph_records(const KnotWright& engine, std::string_view query,
                                    const CancellationToken* cancellation,
                                    const LogicalGraphSink& sink);

// The fingerprint of row `row` of a result batch.
Result<Sha256Digest> logical_graph_record_fingerprint(const arrow::RecordBatch& batch,
                                                      int64_t row);

// Appends the text Scalar::ToString gives `array[row]` (not null) for integers, booleans, text,
// bytes, and the lists, maps and dense unions made of them; false (with `out` partly written)
// for anything else, which only a scalar renders.
bool append_scalar_text(const arrow::Array& array, int64_t row, std::string& out);

// Appends the value encoding of `array[row]` typed by `type`. The entries of a heterogeneous
// map are visited in key order, so the order properties were stored in does not matter.
Status hash_logical_graph_value(Sha256Hasher& hasher, const arrow::DataType& type,
                                const arrow::Array& array, int64_t row);

}  // namespace kw::api
