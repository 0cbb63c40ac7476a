/*
 * Checks references by elimination: the UUIDs a request names go into one set for nodes and one
 * for edges, the two removers strike out those found in the workspace's stored tables, and
 * whatever remains does not exist. The removers change the caller's set in place, so a caller that
 * still needs the full list keeps its own copy.
 */
#include "api/knowledge/assertion_graph_check.h"

#include <algorithm>
#include <string>
#include <vector>

#include "storage/catalog/file_utils.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/table_schemas.h"

namespace kw::api {

Status remove_found_node_uuids(const KnotWright& engine, std::set<Uuid>& uuids) {
  return storage::remove_held_uuids(storage::topology_nodes_path(engine.graph_workspace_path),
                                    storage::topology_node_schema(), "node_uuid", uuids);
}

Status remove_found_edge_uuids(const KnotWright& engine, std::set<Uuid>& uuids) {
  // Returns before the directory is listed, so a request without edges costs no file access here.
  if (uuids.empty()) return ok();
  auto files = storage::list_parquet_files(engine.graph_workspace_path,
                                           storage::topology_edges_relative());
  if (!files) return fail(KwError::storage(files.error().message()));
  // A fixed order makes the files read, and the first one to fail, independent of how the listing
  // came back.
  std::sort(files->begin(), files->end());
  for (const auto& file : *files) {
    // Once the last UUID is found the remaining files cannot change the answer, so they are not
    // opened.
    if (uuids.empty()) break;
    KW_TRY(storage::remove_held_uuids(file, storage::topology_edge_schema(), "edge_uuid", uuids));
  }
  return ok();
}

Status check_assertion_graph_refs(const KnotWright& engine, std::span<const GraphRefInput> refs) {
  if (refs.empty()) {
    return fail(KwError::validation("assertion requires at least one graph reference"));
  }
  // Sets fold repeats: a node named as two participants of one assertion is looked up once.
  std::set<Uuid> nodes;
  std::set<Uuid> edges;
  for (const auto& ref : refs) {
    if (ref.graph_uuid.is_nil()) return fail(KwError::validation("graph_uuid must not be nil"));
    (ref.graph_kind == knowledge::GraphRefKind::kEdge ? edges : nodes).insert(ref.graph_uuid);
  }
  KW_TRY(remove_found_node_uuids(engine, nodes));
  KW_TRY(remove_found_edge_uuids(engine, edges));
  if (!nodes.empty() || !edges.empty()) {
    return fail(KwError::api(ApiErrorCode::kNotFound, "assertion graph UUID was not found"));
  }
  return ok();
}

}  // namespace kw::api
