// The UUIDs of a generation's nodes or relationships read straight from its stored tables,
// without building a record for each: what a check for repeated UUIDs needs and no more.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "contract/cancellation.h"
#include "contract/error.h"

namespace kw::api {

class KnotWright;

// The UUIDs a `kUuidsOnly` read of the stored tables hands over, in its order piece after
// piece, or the failure it meets first; none when that read would check a list cell or leave
// the family to the query, which the caller then reads as `stream_logical_graph_family` does.
// A relationship file's row groups are decoded side by side on `threads` threads (0: the
// engine's CPU pool): the same answer at any count.
using GraphUuidKey = std::array<uint64_t, 2>;
using GraphUuidPieces = std::vector<std::vector<GraphUuidKey>>;
Result<std::optional<GraphUuidPieces>> read_stored_graph_uuids(
    const KnotWright& engine, bool nodes, const CancellationToken* cancellation,
    size_t threads = 0);

}  // namespace kw::api
