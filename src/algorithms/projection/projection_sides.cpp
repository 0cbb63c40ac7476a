/*
 * Derives one direction of a kept projection in two passes over its side flags, which must hold
 * one value per entry: the first counts what each node keeps, the second copies those entries to
 * the places the summed counts give. The nodes keep their positions, so the UUID index is taken
 * over as it is.
 */
#include "algorithms/projection/projection_sides.h"

#include <algorithm>

#include "algorithms/projection/projection_order.h"
#include "algorithms/projection/projection_reads.h"
#include "relational/parallel.h"

namespace kw::algorithms::detail {

// Ranges of node positions on the CPU pool; each range writes only its own nodes' rows.
constexpr size_t kNodeRange = size_t{1} << 15;

AlgorithmProjection one_side_of(const KeptProjection& both, ProjectionDirection side) {
  const AlgorithmProjection& from = both.projection;
  AlgorithmProjection out;
  out.nodes = from.nodes;
  out.node_uuids = from.node_uuids;
  out.adopt_uuid_index(from.uuid_index());
  out.directed = true;
  const size_t n = from.nodes.size();
  const uint8_t keep = side == ProjectionDirection::kOutgoing ? 1 : 0;
  std::vector<uint64_t> offsets(n + 1, 0);
  const auto count = [&](uint64_t low, uint64_t high) {
    for (uint64_t p = low; p < high; ++p) {
      uint64_t kept = 0;
      for (uint64_t i = from.offsets[p]; i < from.offsets[p + 1]; ++i) {
        kept += both.outgoing[i] == keep ? 1 : 0;
      }
      offsets[p + 1] = kept;
    }
  };
  // Every listed edge has one entry at each end, so each side holds half the entries.
  const size_t total = from.entries.size() / 2;
  run_together({[&] { resize_in_large_room(out.entries, total); },
                [&] { relational::parallel_ranges(n, kNodeRange, count); }});
  // The running sum turns counts into row starts: from offsets 0, 3, 4 with flags 1, 0, 1, 0, the
  // outgoing counts 2, 0 become 0, 2, 2.
  for (size_t p = 0; p < n; ++p) offsets[p + 1] += offsets[p];
  if (out.entries.size() != offsets[n]) out.entries.resize(offsets[n]);
  relational::parallel_ranges(n, kNodeRange, [&](uint64_t low, uint64_t high) {
    uint64_t at = offsets[low];
    for (uint64_t i = from.offsets[low]; i < from.offsets[high]; ++i) {
      if (both.outgoing[i] == keep) out.entries[at++] = from.entries[i];
    }
  });
  out.offsets = std::move(offsets);
  // Both calls below describe the projection as it stands, so they follow the final entries and
  // offsets.
  note_edge_ids_name_one_uuid(out);
  carry_side_order(from, both.outgoing, keep, out);
  return out;
}

}  // namespace kw::algorithms::detail
