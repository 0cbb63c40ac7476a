// A generation's node and relationship records read straight from its stored tables, column by
// column, instead of through the engine's query path: the same UUIDs and the same fingerprints
// the logical graph queries give, without building a property value per row.
#pragma once

#include <cstdint>
#include <string>

#include "api/checkpoints/checkpoint_graph_diff.h"

namespace kw::api {

// What a read of the graph's records builds. A check that only looks for repeated UUIDs and
// values that do not read needs no record text: with `kUuidsOnly` the stored tables give
// records without a fingerprint (all zero), failing where and as the fingerprinted read does.
enum class GraphRecordContent : uint8_t { kFingerprinted, kUuidsOnly };

// Each hands every record to `sink` (unordered, unchecked for repeats; the same records in the
// same order at any `threads`, 0 taking the engine's CPU pool) and answers true; false,
// with nothing handed over, when the tables hold a shape only the query reads the same way
// (an adopted ontology, property types other than numbers, text, booleans and flat lists of
// them, a property named like a topology column, a node with two property rows).
Result<bool> stream_stored_graph_nodes(
    const KnotWright& engine, const CancellationToken* cancellation,
    const GraphRecordSink& sink, size_t threads = 0,
    GraphRecordContent content = GraphRecordContent::kFingerprinted);
Result<bool> stream_stored_graph_edges(
    const KnotWright& engine, const CancellationToken* cancellation,
    const GraphRecordSink& sink, size_t threads = 0,
    GraphRecordContent content = GraphRecordContent::kFingerprinted);

// The nodes (or relationships) of the engine's generation, from the stored tables when they
// allow it and through the query otherwise (which always fingerprints: its values fail only
// when their text is built).
Status stream_logical_graph_family(
    const KnotWright& engine, bool nodes, const CancellationToken* cancellation,
    const GraphRecordSink& sink, size_t threads = 0,
    GraphRecordContent content = GraphRecordContent::kFingerprinted);

// The text Scalar::ToString gives a float64 value.
std::string float64_scalar_text(double value);

}  // namespace kw::api
