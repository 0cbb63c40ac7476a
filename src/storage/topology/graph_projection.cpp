/*
 * Copies a chosen subgraph from one workspace directory into another that is missing or holds no
 * graph rows. project_graph resolves both paths, checks the target and looks up the wanted nodes
 * and edges in the source; then it clears the target, writes the filtered tables, the runtime
 * catalog and the YAML files, and takes the fingerprint of the result. The order matters:
 * duplicates, missing identities and missing endpoints are settled while the target is still as it
 * was. The steps share local tables keyed by UUID, and a failing step ends the call with its
 * error.
 */
#include "storage/topology/graph_projection.h"

#include <algorithm>
#include <string>
#include <vector>

#include <cstring>

#include <arrow/api.h>

#include "storage/catalog/parquet_io.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/topology/graph_fingerprint.h"
#include "storage/topology/runtime_catalog_projection.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

KwError fs_error(const std::error_code& ec, const fs::path& path) {
  return KwError::system(ec, ec.message() + ": " + path.string());
}

// Compares whole path components, not characters, so /a/bc is not inside /a/b, while /a/b/c is.
// Equal paths count as inside. Both arguments must be canonical already, since links and ".." are
// not resolved here.
bool inside(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Resolves a target that may not exist yet. An existing one is made canonical directly; for a
// missing one the parent is made canonical and the last name is put back, so the parent has to
// exist. With /link/out, where /link points to /data, the result is /data/out, which inside() can
// then compare with the source.
Result<fs::path> canonical_target(const fs::path& target) {
  std::error_code ec;
  fs::path resolved = fs::canonical(target, ec);
  if (!ec) return resolved;
  const fs::path absolute = fs::absolute(target, ec);
  if (!absolute.has_parent_path() || absolute.parent_path() == absolute) {
    return fail(KwError::storage("target has no parent"));
  }
  fs::path parent = fs::canonical(absolute.parent_path(), ec);
  if (ec) return fail(fs_error(ec, absolute.parent_path()));
  return absolute.has_filename() ? parent / absolute.filename() : parent;
}

// A regular file judged from the listing: neither a directory nor a symbolic link.
Status require_regular(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_status status = entry.symlink_status(ec);
  if (ec || fs::is_symlink(status) || fs::is_directory(status)) {
    return fail(KwError::validation("graph target metadata is not a regular file"));
  }
  return ok();
}

// The null test comes before the bytes are read, because the slot behind a null has no defined
// content. The cast relies on the caller having passed the column through checked_uuid_column.
Result<EntityUuid> read_graph_uuid(const arrow::Array& column, int64_t row) {
  if (column.IsNull(row)) return fail(KwError::validation("graph UUID column contains null"));
  const auto& values = static_cast<const arrow::FixedSizeBinaryArray&>(column);
  if (values.byte_width() != 16) return fail(KwError::validation("graph UUID has invalid width"));
  EntityUuid uuid;
  std::memcpy(uuid.data(), values.GetValue(row), 16);
  return uuid;
}

// Establishes the type that the unchecked casts in read_graph_uuid and append_graph_uuids depend
// on. A column that is absent and one of another type or width give the same error. Nulls are not
// looked for here; the readers do that.
Result<std::shared_ptr<arrow::Array>> checked_uuid_column(const arrow::RecordBatch& batch,
                                                          const std::string& name) {
  const auto column = batch.GetColumnByName(name);
  if (!column || column->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*column->type()).byte_width() != 16) {
    return fail(KwError::validation("graph column " + name + " must be FixedSizeBinary(16)"));
  }
  return column;
}

// Accepts a missing target, or a directory made up solely of known names whose graph tables have
// no rows. The metadata files and the runtime catalog need only be regular files; their content is
// not read. An unknown name fails, which keeps clear_projection_target from being run on a
// directory that holds something else.
Status check_target(const fs::path& target) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(target, ec);
  // A missing path may be reported through the error code as well as the status, so that one code
  // is let through to the exists test below.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(fs_error(ec, target));
  if (!fs::exists(status)) return ok();
  if (fs::is_symlink(status) || !fs::is_directory(status)) {
    return fail(KwError::validation("graph projection target must be a directory"));
  }
  fs::directory_iterator it(target, ec);
  if (ec) return fail(fs_error(ec, target));
  // A failed increment turns the iterator into the end iterator, so the loop stops just as it does
  // after the last entry. The test of ec after the loop tells the two apart.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "topology") {
      fs::directory_iterator inner(it->path(), ec);
      if (ec) return fail(fs_error(ec, it->path()));
      for (; inner != fs::directory_iterator(); inner.increment(ec)) {
        const std::string inner_name = inner->path().filename().string();
        if (inner_name == "edges") {
          KW_TRY(require_empty_graph_directory(inner->path()));
        } else if (inner_name == "nodes.parquet") {
          KW_TRY(require_empty_graph_table(inner->path()));
        } else if (inner_name == "generation.json" || inner_name == "runtime_catalog.parquet") {
          KW_TRY(require_regular(*inner));
        } else {
          return fail(KwError::validation("graph projection target topology is not empty"));
        }
      }
      if (ec) return fail(fs_error(ec, it->path()));
    } else if (name == "properties" || name == "edge_properties") {
      KW_TRY(require_empty_graph_directory(it->path()));
    } else if (name == "ontology.yaml" || name == "knotwright.yaml") {
      KW_TRY(require_regular(*it));
    } else {
      return fail(KwError::validation(
          "graph projection target contains non-graph or non-empty state"));
    }
  }
  if (ec) return fail(fs_error(ec, target));
  return ok();
}

}  // namespace

// Stricter than list_graph_parquet_files: a subdirectory, a symbolic link or a file with another
// extension fails here, where a listing for reading would skip subdirectories and other files.
// Parquet files may be present as long as they have zero rows.
Status require_empty_graph_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(fs_error(ec, dir));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return fail(fs_error(ec, it->path()));
    if (fs::is_symlink(status) || fs::is_directory(status) ||
        it->path().extension() != ".parquet") {
      return fail(KwError::validation("graph projection target graph directory is not empty"));
    }
    KW_TRY(require_empty_graph_table(it->path()));
  }
  if (ec) return fail(fs_error(ec, dir));
  return ok();
}

// A missing source is no error and leaves the target path untouched, since the metadata files are
// optional. The status is taken without following links, so a link to a regular file is refused
// too. An existing target file is overwritten.
Status copy_graph_metadata_file(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(source, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(fs_error(ec, source));
  if (!fs::exists(status)) return ok();
  if (fs::is_symlink(status) || fs::is_directory(status)) {
    return fail(KwError::validation("graph metadata must be a regular file"));
  }
  if (!target.has_parent_path()) {
    return fail(KwError::validation("graph metadata target has no parent"));
  }
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(fs_error(ec, target.parent_path()));
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(fs_error(ec, target));
  return ok();
}

Result<GraphProjection> project_graph(const fs::path& source, const fs::path& target,
                                      const GraphSelection& selection) {
  std::error_code ec;
  const fs::path source_canonical = fs::canonical(source, ec);
  if (ec) return fail(fs_error(ec, source));
  KW_ASSIGN_OR_RETURN(const fs::path target_canonical, canonical_target(target));
  // Tested both ways because either nesting does harm: clearing a target that encloses the source
  // would delete the source's tables, and a target within the source would add files to the tree
  // being read. The same directory on both sides fails as well.
  if (inside(source_canonical, target_canonical) || inside(target_canonical, source_canonical)) {
    return fail(KwError::validation("graph projection source and target must be disjoint"));
  }
  KW_TRY(check_target(target));

  // Only the wanted identities (the selection and the endpoints of its edges) are looked up
  // in the graph's: sorting or indexing millions of rows to find a few would cost more than
  // the whole projection. A duplicate is found where it matters, among the wanted.
  const fs::path nodes_file = source / "topology" / "nodes.parquet";
  // Only a missing node table means no nodes; a damaged one fails the projection.
  KW_ASSIGN_OR_RETURN(const bool has_nodes, table_file_exists(nodes_file));
  std::vector<EntityUuid> source_nodes;
  if (has_nodes) {
    const auto schema = read_parquet_schema(nodes_file);
    if (schema == nullptr) {
      return fail(KwError::validation("cannot discover graph schema for " + nodes_file.string()));
    }
    // The whole table, as the node table's copy below reads it: one decode serves both.
    KW_ASSIGN_OR_RETURN(const auto batches, read_parquet_batches(nodes_file, schema));
    for (const auto& batch : batches) {
      KW_ASSIGN_OR_RETURN(const auto column, checked_uuid_column(*batch, "node_uuid"));
      KW_TRY(append_graph_uuids(*column, source_nodes));
    }
  }

  // The part of an edge row needed to check it and to find its endpoints; the full row is copied
  // later by project_graph_table_dir.
  struct SourceEdge {
    EntityUuid id;
    EntityUuid src;
    EntityUuid dst;
  };
  UuidCountTable wanted_edges(selection.edge_uuids.size());
  for (const EntityUuid& uuid : selection.edge_uuids) wanted_edges.insert(uuid);
  std::vector<SourceEdge> edges;
  // Without selected edges no edge file is opened, so `edges` stays empty and the checks on it
  // below pass trivially.
  if (!wanted_edges.empty()) {
    KW_ASSIGN_OR_RETURN(const auto edge_files,
                        list_graph_parquet_files(source / "topology" / "edges"));
    const std::vector<std::string> names = {"edge_uuid", "src_uuid", "dst_uuid"};
    for (const fs::path& file : edge_files) {
      KW_ASSIGN_OR_RETURN(const auto read, read_graph_columns(file, names));
      for (const auto& batch : read) {
        KW_ASSIGN_OR_RETURN(const auto ids, checked_uuid_column(*batch, "edge_uuid"));
        KW_ASSIGN_OR_RETURN(const auto srcs, checked_uuid_column(*batch, "src_uuid"));
        KW_ASSIGN_OR_RETURN(const auto dsts, checked_uuid_column(*batch, "dst_uuid"));
        for (int64_t row = 0; row < batch->num_rows(); ++row) {
          KW_ASSIGN_OR_RETURN(const EntityUuid id, read_graph_uuid(*ids, row));
          // Skipping comes before the endpoints are read, so a null src_uuid or dst_uuid fails the
          // projection only in a wanted row. A null edge_uuid fails in whichever row it stands,
          // because the identity is needed to decide.
          if (!wanted_edges.contains(id)) continue;
          KW_ASSIGN_OR_RETURN(const EntityUuid src, read_graph_uuid(*srcs, row));
          KW_ASSIGN_OR_RETURN(const EntityUuid dst, read_graph_uuid(*dsts, row));
          edges.push_back({id, src, dst});
        }
      }
    }
  }

  // How often the graph holds each wanted node.
  UuidCountTable node_counts(selection.node_uuids.size() + 2 * edges.size());
  for (const EntityUuid& uuid : selection.node_uuids) node_counts.insert(uuid);
  for (const SourceEdge& edge : edges) {
    node_counts.insert(edge.src);
    node_counts.insert(edge.dst);
  }
  if (!node_counts.empty()) {
    // Inserting leaves an entry's count at zero; this scan alone raises it. Afterwards 0 means the
    // node is wanted but absent, 1 means present, and 2 or more means the node table repeats it. A
    // repeated node that nobody wants has no entry and goes unreported.
    for (const EntityUuid& uuid : source_nodes) {
      const size_t slot = node_counts.find(uuid);
      if (slot != UuidCountTable::kAbsent) ++node_counts.count(slot);
    }
  }
  if (node_counts.max_count() > 1) {
    return fail(KwError::validation("graph contains a duplicate node_uuid"));
  }
  const auto has_node = [&](const EntityUuid& uuid) { return node_counts.count_of(uuid) > 0; };
  for (const EntityUuid& uuid : selection.node_uuids) {
    if (!has_node(uuid)) {
      return fail(KwError::validation("graph projection references a missing node UUID"));
    }
  }

  const auto by_id = [](const SourceEdge& a, const SourceEdge& b) { return uuid_less(a.id, b.id); };
  // Sorting serves two purposes: equal ids become neighbours for the duplicate test, also when
  // they come from different edge files, and find_edge can use a binary search.
  std::sort(edges.begin(), edges.end(), by_id);
  if (std::adjacent_find(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
        return a.id == b.id;
      }) != edges.end()) {
    return fail(KwError::validation("graph contains a duplicate edge UUID"));
  }
  // Requires `edges` to stay sorted and unchanged, because the returned pointer refers to an
  // element of the vector.
  const auto find_edge = [&](const EntityUuid& uuid) -> const SourceEdge* {
    const auto it = std::lower_bound(edges.begin(), edges.end(), SourceEdge{uuid, {}, {}}, by_id);
    return it != edges.end() && it->id == uuid ? &*it : nullptr;
  };
  for (const EntityUuid& uuid : selection.edge_uuids) {
    if (find_edge(uuid) == nullptr) {
      return fail(KwError::validation("graph projection references a missing edge UUID"));
    }
  }

  // The selected nodes alone unless edges bring endpoints (copying a large set costs).
  UuidSelection with_endpoints;
  if (!selection.edge_uuids.empty()) {
    with_endpoints = selection.node_uuids;
    for (const EntityUuid& uuid : selection.edge_uuids) {
      // The loop above has found every selected edge, so the pointer cannot be null here.
      const SourceEdge& edge = *find_edge(uuid);
      if (!has_node(edge.src) || !has_node(edge.dst)) return fail(missing_endpoint_error());
      with_endpoints.insert(edge.src);
      with_endpoints.insert(edge.dst);
    }
  }
  // Binds to one of the two sets without copying. Its address is compared below to tell whether
  // endpoints were added, so making this a value would break that test.
  const UuidSelection& projected =
      selection.edge_uuids.empty() ? selection.node_uuids : with_endpoints;

  // The first step that changes the target. Clearing it keeps an empty table from an earlier
  // state, with no counterpart in the source, from remaining among the new ones.
  KW_TRY(clear_projection_target(target));
  fs::create_directories(target, ec);
  if (ec) return fail(fs_error(ec, target));
  // Node rows and node properties are filtered by the set with endpoints, edge rows and edge
  // properties by the selected edges, so a copied edge has both its nodes in the target.
  KW_TRY(project_graph_table(nodes_file, target / "topology" / "nodes.parquet", "node_uuid",
                             projected));
  KW_TRY(project_graph_table_dir(source / "topology" / "edges", target / "topology" / "edges",
                                 "edge_uuid", selection.edge_uuids));
  KW_TRY(project_graph_table_dir(source / "properties", target / "properties", "node_uuid",
                                 projected));
  KW_TRY(project_graph_table_dir(source / "edge_properties", target / "edge_properties",
                                 "edge_uuid", selection.edge_uuids));
  KW_TRY(project_runtime_catalog(source, target));
  for (const char* name : {"knotwright.yaml", "ontology.yaml"}) {
    KW_TRY(copy_graph_metadata_file(source / name, target / name));
  }
  // Computed from the files just written rather than from the source, so it has to follow the
  // tables and the catalog.
  KW_ASSIGN_OR_RETURN(const Sha256Digest fingerprint, graph_projection_fingerprint(target));

  GraphProjection result;
  result.node_uuids.assign(projected.begin(), projected.end());
  result.edge_uuids.assign(selection.edge_uuids.begin(), selection.edge_uuids.end());
  // Selecting node A and the edge A to B projects A and B, and B alone is reported as implied.
  // Without selected edges both names refer to the same set and the list stays empty.
  if (&projected != &selection.node_uuids) {
    for (const EntityUuid& uuid : projected) {
      if (!selection.node_uuids.contains(uuid)) result.implied_node_uuids.push_back(uuid);
    }
  }
  result.fingerprint = fingerprint;
  return result;
}

}  // namespace kw::storage
