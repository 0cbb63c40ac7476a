/*
 * Takes an analyze request from option checks to a result table or to a digest of its input. Both
 * routes start with `prepare_analyze_projection`, which validates the options, tests the graph's
 * size against the limits, obtains the projection and reads the partition labels if a property was
 * named. `run_analyze_family` then hands the prepared value to `run_analyze_member`, while
 * `fingerprint_analyze_projection` hands it to `analyze_projection_digest` and runs no algorithm.
 * The order matters: options are checked before storage is touched, and size before the projection
 * is built. Failures travel back as error results at each step.
 */
#include "algorithms/analyze/analyze_family.h"

#include <algorithm>
#include <span>

#include <arrow/api.h>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/analyze/analyze_objects.h"
#include "algorithms/analyze/analyze_modularity_cache.h"
#include "algorithms/projection/node_property_projection.h"
#include "algorithms/projection/projection_fingerprint.h"
#include "algorithms/framework/selector_text.h"
#include "contract/hashing/fingerprint.h"
#include "exec/adjacency/adjacency_csr.h"
#include "storage/catalog/file_utils.h"
#include "storage/catalog/topology_reads.h"

namespace kw::algorithms {

namespace {

namespace ix = analyze_index;

// Marks a fault in the request itself; storage faults met while counting nodes are reported as
// execution errors instead.
KwError invalid(std::string message) { return KwError::validation(std::move(message)); }

// Hashed ahead of everything else in `analyze_projection_digest`, so changing this text changes
// all the digests it produces.
constexpr std::string_view kFingerprintTag = "knotwright_analyze_projection_v1";

// Writes eight bytes, highest first, so the digest does not depend on the host's byte order. The
// value 258 is hashed as 0, 0, 0, 0, 0, 0, 1, 2.
void put_u64_be(Sha256Hasher& hasher, uint64_t value) {
  std::array<uint8_t, 8> bytes;
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  hasher.update(std::span<const uint8_t>(bytes));
}

// Selected nodes counted in the stored node batches, without a per-node copy.
Result<uint64_t> count_selected_nodes(const std::filesystem::path& workspace,
                                      std::optional<uint32_t> label) {
  auto batches = storage::read_topology_nodes(workspace);
  if (!batches) return fail(KwError::execution(batches.error().message()));
  uint64_t count = 0;
  for (const auto& batch : *batches) {
    const auto ids = batch->GetColumnByName("node_id");
    const auto types = batch->GetColumnByName("type_ids");
    // A batch without the id column adds nothing to the count and is not an error.
    if (ids == nullptr) continue;
    if (!label) {
      // With no label, rows with a null id are left out: 10 rows with 2 null ids add 8.
      count += static_cast<uint64_t>(batch->num_rows() - ids->null_count());
      continue;
    }
    // The casts below are unchecked, so both the list type and its value type are tested first; a
    // batch of another shape counts as holding no labelled node.
    if (types == nullptr || types->type_id() != arrow::Type::LIST) continue;
    const auto& lists = static_cast<const arrow::ListArray&>(*types);
    if (lists.values()->type_id() != arrow::Type::UINT32) continue;
    const auto& values = static_cast<const arrow::UInt32Array&>(*lists.values());
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (ids->IsNull(row) || lists.IsNull(row)) continue;
      // The offsets index one value array shared by all rows. With offsets 0, 2, 5, row 1 reads
      // values 2, 3 and 4.
      for (int64_t k = lists.value_offset(row); k < lists.value_offset(row + 1); ++k) {
        if (!values.IsNull(k) && values.Value(k) == *label) {
          ++count;
          // Stops at the first match, so a node that lists the label twice is still counted once.
          break;
        }
      }
    }
  }
  return count;
}

// Row totals before any filtering; `edges` is a sum over several files that stops at `UINT64_MAX`
// instead of wrapping.
struct StoredRowBounds {
  uint64_t nodes = 0;
  uint64_t edges = 0;
};

// A file that does not exist counts as 0 rows and leaves `readable` alone, while a failed open or
// a negative row count clears it. The flag is not set back to true here, so the caller starts it
// as true and can test it once after many files.
uint64_t footer_rows(const std::filesystem::path& path, bool& readable) {
  auto opened = storage::open_parquet_if_exists(path);
  if (!opened) {
    readable = false;
    return 0;
  }
  if (!*opened) return 0;
  const int64_t rows = (*opened)->reader->parquet_reader()->metadata()->num_rows();
  if (rows < 0) readable = false;
  return rows < 0 ? 0 : static_cast<uint64_t>(rows);
}

// The rows the node file and every edge file hold, from their footers alone: upper bounds on the
// selected nodes and on the selected edges whatever the label, relation type or deleted rows (a
// read yields exactly the rows its footer counts). None when a footer cannot be read, so that
// the full count meets the fault and reports it as it always has.
std::optional<StoredRowBounds> stored_row_bounds(const std::filesystem::path& workspace) {
  bool readable = true;
  StoredRowBounds bounds;
  bounds.nodes = footer_rows(storage::topology_nodes_path(workspace), readable);
  auto files = storage::list_parquet_files(workspace, storage::topology_edges_relative());
  if (!files) return std::nullopt;
  for (const auto& file : *files) {
    const uint64_t rows = footer_rows(file, readable);
    // The comparison is made by subtraction because the sum itself could wrap, and a wrapped total
    // would look like a small graph and pass the limit.
    bounds.edges = rows > UINT64_MAX - bounds.edges ? UINT64_MAX : bounds.edges + rows;
  }
  if (!readable) return std::nullopt;
  return bounds;
}

// An over-limit graph is refused from the stored counts alone, before the projection's arrays
// are sized: the node rows, then the adjacency. The file footers bound both from above, so a
// graph inside the limits passes without a column read or an adjacency built; past a footer
// bound the selected nodes are counted, and past it for the edges the sum over every list is a
// closer bound, with the selected entries counted exactly only when that passes the limit too.
Status check_projection_size(const exec::AdjacencyProvider& adjacency,
                             const std::filesystem::path& workspace, AnalyzeSelection selection,
                             const std::string& selector, ProjectionDirection direction,
                             const AlgorithmLimits& limits) {
  const auto bounds = stored_row_bounds(workspace);
  // The costlier count runs when the footers are unreadable or exceed the limit. With a limit of
  // 100, a footer of 150 and a label on 40 nodes, the count gives 40 and the graph passes.
  if (!bounds || bounds->nodes > limits.max_nodes) {
    KW_ASSIGN_OR_RETURN(const uint64_t node_count,
                        count_selected_nodes(workspace, selection.label_id));
    if (node_count > limits.max_nodes) {
      return fail(
          map_algorithm_error(AlgorithmError::node_limit_exceeded(node_count, limits.max_nodes)));
    }
  }
  if (bounds) {
    // Both directions list an edge at each end (a self-loop twice at its node).
    const uint64_t per_edge = direction == ProjectionDirection::kBoth ? 2 : 1;
    // 600 stored edges read in both directions bound the entries at 1200; a limit of 1000 then
    // sends the check on to the adjacency. The division guards the product against overflow.
    const uint64_t entry_bound =
        bounds->edges > UINT64_MAX / per_edge ? UINT64_MAX : bounds->edges * per_edge;
    // The early success that spares opening the adjacency at all.
    if (entry_bound <= limits.max_edges) return ok();
  }
  // Compressed rows where the engine keeps them (shared with Cypher's expansions): counting
  // their entries needs no map of lists.
  KW_ASSIGN_OR_RETURN(const auto lists,
                      exec::open_adjacency(adjacency, selector, static_cast<uint8_t>(direction)));
  // The lists come either as compressed rows or as a map. If both are null, `bound` stays 0 and
  // the check passes.
  const exec::AdjacencyMap* map = lists.map();
  uint64_t bound = 0;
  if (lists.csr() != nullptr) {
    bound = lists.csr()->entries.size();
  } else if (map != nullptr) {
    for (const auto& [source, list] : *map) {
      bound += list.size();
      // The sum may be left partial here, which is enough because it is used just to compare with
      // the limit; the number reported in an error comes from `exact`.
      if (bound > limits.max_edges) break;
    }
  }
  if (bound <= limits.max_edges) return ok();
  KW_ASSIGN_OR_RETURN(const auto nodes, read_node_topology(workspace, selection.label_id));
  // The earlier count may have been skipped because the footers were within the limit, so the
  // nodes actually read are tested again.
  if (nodes.size() > limits.max_nodes) {
    return fail(map_algorithm_error(
        AlgorithmError::node_limit_exceeded(nodes.size(), limits.max_nodes)));
  }
  // The binary search is right only while `nodes` is in ascending order.
  const auto selected = [&](uint64_t id) { return std::ranges::binary_search(nodes, id); };
  uint64_t exact = 0;
  const auto count_list = [&](uint64_t source, std::span<const exec::AdjacencyEntry> list) {
    // An entry counts when both its ends are selected, so the list of an unselected source is
    // skipped whole.
    if (!selected(source)) return;
    for (const auto& entry : list) {
      if (selected(entry.second)) ++exact;
    }
  };
  // Reaching this point means `bound` exceeded the limit, so at least one form of the lists exists
  // and the other branch can use `csr()` without a null test.
  if (map != nullptr) {
    for (const auto& [source, list] : *map) count_list(source, list);
  } else {
    // Row numbers of the compressed form serve directly as the node ids looked up in `nodes`.
    for (uint64_t source = 0; source < lists.csr()->node_count(); ++source) {
      count_list(source, lists.csr()->list_of(source));
    }
  }
  if (exact > limits.max_edges) {
    return fail(map_algorithm_error(AlgorithmError::edge_limit_exceeded(exact, limits.max_edges)));
  }
  return ok();
}

}  // namespace

// The first failing check decides the message. A topological_sort request with `k` set and
// `directed` false is refused for `k`, since that test comes before the direction rule.
Result<std::optional<uint64_t>> check_analyze_options(const AnalyzeRequest& request) {
  const uint8_t index = request.algorithm;
  // Tested against the rule table and not the longer name table, which also keeps the later lookup
  // in `kAnalyzeOptionRules` within bounds.
  if (index >= kAnalyzeOptionRules.size()) {
    return fail(invalid("unknown analyze algorithm index " + std::to_string(index)));
  }
  const std::string by(analyze_algorithm_name(index));
  std::optional<uint64_t> k = request.k;
  if (index == ix::kMinimumKSpanningTree) {
    // The default is applied before the zero test, so a missing `k` becomes 1 while an explicit 0
    // is refused. For other members the result stays empty.
    if (!k) k = 1;
    if (*k == 0) return fail(invalid("minimum_k_spanning_tree requires k greater than zero"));
  } else if (k) {
    return fail(invalid(by + " does not accept k"));
  }
  const auto& partition = request.partition_property;
  switch (index) {
    case ix::kMaxBipartiteMatching:
      if (partition && partition->empty()) {
        return fail(invalid(
            "max_bipartite_matching requires a non-empty partition_property when supplied"));
      }
      break;
    case ix::kConductance:
    case ix::kModularity:
      if (!partition || partition->empty()) {
        return fail(invalid(by + " requires a non-empty partition_property"));
      }
      break;
    // Members not named above refuse a partition property even when it is an empty string.
    default:
      if (partition) return fail(invalid(by + " does not accept partition_property"));
  }
  const AnalyzeOptionRule rule = kAnalyzeOptionRules[index];
  if (rule.direction == AnalyzeDirection::kUndirected && request.directed) {
    return fail(invalid(by + " requires directed=false"));
  }
  if (rule.direction == AnalyzeDirection::kDirected && !request.directed) {
    return fail(invalid(by + " requires directed=true"));
  }
  if (rule.weight == AnalyzeWeight::kRefused && request.weight) {
    return fail(invalid(by + " does not accept an edge weight property"));
  }
  if (rule.weight == AnalyzeWeight::kRequired && !request.weight) {
    return fail(invalid(by + " requires an edge weight property"));
  }
  // A request without `via` stands for "*"; `prepare_analyze_projection` applies the same default,
  // and the two must agree for the checked text to be the one used.
  const std::string selector = request.via.value_or("*");
  if (is_invalid_selector_text(selector)) {
    return fail(invalid("invalid analyze relationship selector " + quote_literal(selector)));
  }
  if (request.weight && is_invalid_selector_text(*request.weight)) {
    return fail(invalid("invalid analyze weight property " + quote_literal(*request.weight)));
  }
  // Partition names select a column only: the same plain-name rule as every other name.
  if (partition && is_invalid_selector_text(*partition)) {
    return fail(invalid("invalid analyze partition property " + quote_literal(*partition)));
  }
  return k;
}

// The returned value carries copies of the request's options with `k` normalised, so later steps
// need not see the request again.
Result<PreparedAnalyzeProjection> prepare_analyze_projection(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    bool typed_edges, AnalyzeSelection selection, const AnalyzeRequest& request,
    const AlgorithmLimits& limits) {
  KW_ASSIGN_OR_RETURN(const auto k, check_analyze_options(request));
  PreparedAnalyzeProjection prepared;
  prepared.k = k;
  prepared.via = request.via;
  prepared.weight = request.weight;
  prepared.partition_property = request.partition_property;
  prepared.directed = request.directed;
  prepared.algorithm = request.algorithm;

  // A directed run lists an edge once, at its source; an undirected run lists it at both ends,
  // which is why the size check doubles its bound.
  const auto direction = request.directed ? ProjectionDirection::kOutgoing : ProjectionDirection::kBoth;
  // The lone offset 0 describes a graph with no rows. Storage is not read for it, and `kept` stays
  // null, so `graph()` returns this empty projection.
  if (selection.label_given && !selection.label_id) {
    // A label the runtime catalog does not know selects no node.
    prepared.projection.offsets.assign(1, 0);
    prepared.projection.directed = request.directed;
  } else {
    ProjectionRequest projection_request;
    projection_request.label = selection.label_given ? selection.label_id : std::nullopt;
    projection_request.relationship = request.via.value_or("*");
    projection_request.weight_property = request.weight;
    projection_request.direction = direction;
    KW_TRY(check_projection_size(adjacency, workspace, selection, projection_request.relationship,
                                 direction, limits));
    // Once `kept` is set, `graph()` returns it and the `projection` member stays empty. It is
    // shared and const, so it must not be altered for one call.
    KW_ASSIGN_OR_RETURN(prepared.kept, share_algorithm_projection(adjacency, workspace,
                                                                  typed_edges,
                                                                  projection_request));
  }
  // Modularity with a kept projection takes its labels and its edge slot from the state held
  // alongside that projection, so both must belong to the same `prepared.kept`.
  if (request.partition_property && request.algorithm == ix::kModularity && prepared.kept) {
    KW_ASSIGN_OR_RETURN(auto inputs, kept_modularity_inputs(adjacency, workspace, prepared.kept,
                                                            *request.partition_property));
    prepared.partition_labels = std::move(inputs.partition);
    prepared.modularity_edges = std::move(inputs.edges);
  } else if (request.partition_property && request.algorithm == ix::kModularity) {
    // Reached when the label is unknown, as that is the branch that sets no kept projection; the
    // labels are then read for an empty graph and no edge slot is set.
    KW_ASSIGN_OR_RETURN(auto labels, read_partition_column(prepared.graph(), workspace,
                                                           *request.partition_property));
    prepared.partition_labels = std::make_shared<const PartitionColumn>(std::move(labels));
  } else if (request.partition_property) {
    // After the option checks, conductance and max_bipartite_matching are the members that can
    // arrive here; they get the labels as a map instead of flat lists.
    KW_ASSIGN_OR_RETURN(prepared.partition,
                        read_partition_node_property(prepared.graph(), workspace,
                                                     *request.partition_property));
  }
  return prepared;
}

// `prepared` is taken by value and lives until the function returns, which the reference from
// `graph()` passed to the registry depends on. The registry is built afresh for the call, so
// objects registered for one request do not reach another.
Result<std::shared_ptr<arrow::RecordBatch>> run_analyze_member(PreparedAnalyzeProjection prepared,
                                                               const AlgorithmLimits& limits) {
  const uint8_t index = prepared.algorithm;
  AlgorithmRegistry registry;
  if (auto st = register_analyze_objects(registry, prepared); !st) {
    return fail(map_algorithm_error(std::move(st).error()));
  }
  const AlgorithmExecutionContext context(limits);
  const AlgorithmId id{AlgorithmFamily::kAnalyze, index};
  auto output = registry.execute(id, prepared.graph(), context);
  if (!output) return fail(map_algorithm_error(std::move(output).error()));
  // The member's raw output becomes a record batch using the same family and index it was run
  // under.
  auto table = build_algorithm_output(id.family, id.index, std::move(*output));
  if (!table) return fail(map_algorithm_error(std::move(table).error()));
  return std::move(*table);
}

// Both calls leave `limits` at its default, so the size check and the run work under the same
// values.
Result<std::shared_ptr<arrow::RecordBatch>> run_analyze_family(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    bool typed_edges, AnalyzeSelection selection, const AnalyzeRequest& request) {
  KW_ASSIGN_OR_RETURN(auto prepared, prepare_analyze_projection(adjacency, workspace, typed_edges,
                                                                selection, request));
  return run_analyze_member(std::move(prepared));
}

// Hashes the tag, the projection's own digest, the partition property's name and then the labels,
// in that order. The algorithm index and `k` are not added here, so two members over an equal
// projection and partition get the same digest.
Result<Sha256Digest> analyze_projection_digest(const PreparedAnalyzeProjection& prepared) {
  KW_ASSIGN_OR_RETURN(const auto projection_digest,
                      algorithm_projection_fingerprint(prepared.graph()));
  Sha256Hasher hasher;
  hasher.update(kFingerprintTag);
  hasher.update(std::span<const uint8_t>(projection_digest));
  if (!prepared.partition_property) {
    // A length of 0 stands for no property. It cannot be confused with an empty name, because the
    // option checks refuse one.
    put_u64_be(hasher, 0);
  } else {
    put_u64_be(hasher, prepared.partition_property->size());
    hasher.update(*prepared.partition_property);
  }
  const auto put_label = [&](const UuidBytes& uuid, const std::string& value) {
    hasher.update(std::span<const uint8_t>(uuid));
    // The length ahead of the text keeps neighbouring fields apart; the UUID has a fixed width and
    // needs none.
    put_u64_be(hasher, value.size());
    hasher.update(value);
  };
  if (prepared.partition) {
    // The map yields its entries in key order, so the digest does not depend on the order in which
    // labels were read.
    for (const auto& [uuid, value] : *prepared.partition) put_label(uuid, value);
  } else if (prepared.partition_labels) {
    const auto& flat = *prepared.partition_labels;
    // `uuids` and `labels` are parallel lists, paired by index. They are hashed in the order they
    // are stored, so a different order would give a different digest.
    for (size_t i = 0; i < flat.uuids.size(); ++i) put_label(flat.uuids[i], flat.labels[i]);
  }
  return hasher.finish();
}

// Goes through the full preparation, so a refused option or a graph over the default limits gives
// an error here just as it would for a run.
Result<Sha256Digest> fingerprint_analyze_projection(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    bool typed_edges, AnalyzeSelection selection, const AnalyzeRequest& request) {
  KW_ASSIGN_OR_RETURN(const auto prepared, prepare_analyze_projection(adjacency, workspace,
                                                                      typed_edges, selection,
                                                                      request));
  return analyze_projection_digest(prepared);
}

}  // namespace kw::algorithms
