#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/catalog/filtered_read.h"
#include "storage/catalog/parquet_reading.h"

namespace kw::storage {

// Relation type name that stands for every relation type at once.
inline constexpr std::string_view kAnyRelation = "*";
inline constexpr std::string_view kExploratoryStem = "_exploratory";

std::filesystem::path topology_nodes_path(const std::filesystem::path& root);
std::filesystem::path topology_edges_dir(const std::filesystem::path& root);
// "topology/edges", the edge directory below a workspace root.
const std::filesystem::path& topology_edges_relative();
// `topology_edges_dir(root) / (stem + ".parquet")` for a plain file stem.
std::filesystem::path topology_edge_file(const std::filesystem::path& root, std::string_view stem);

// The identities of the node table and then of each property table of `stems`, as the files are
// now: what a reader that keeps rows it decoded from them checks them by. None when one is missing
// or not a plain file (a property table not written yet included).
std::optional<std::vector<FileIdentity>> node_table_identities(
    const std::filesystem::path& root, const std::vector<std::string>& stems);

// The refusal of a relation type name that cannot be a file name.
KwError invalid_relation_name(std::string_view name);

// topology/nodes.parquet as one batch, upgraded to carry "type_ids".
Result<BatchList> read_topology_nodes(const std::filesystem::path& root);
Result<BatchList> upgrade_node_batches(const BatchList& batches);

// The edges of one relation type (`typed` layout), of all types ("*"), or the exploratory file
// whatever the name (`typed` false).
// True when edges sit in a type's own table: written while an ontology typed the tables.
// Reads of the exploratory layout then read those tables too, as `read_union_edges`.
Result<bool> has_typed_edge_tables(const std::filesystem::path& root);
Result<BatchList> read_edge_batches(const std::filesystem::path& root, std::string_view rel,
                                    bool typed);

// Every edge file in file-name order as batches of `topology_union_edge_schema`; with `keys`
// only the rows whose edge id is in the set.
Result<BatchList> read_union_edges(const std::filesystem::path& root,
                                   const std::shared_ptr<const KeySet>& keys = nullptr,
                                   const std::shared_ptr<ScanObserver>& observer = nullptr);

// properties/LABEL.parquet and edge_properties/REL.parquet; a missing file gives no batch.
Result<BatchList> read_property_file(const std::filesystem::path& root, std::string_view label);
Result<BatchList> read_edge_property_file(const std::filesystem::path& root,
                                          std::string_view rel);
// The named columns of edge_properties/REL.parquet a batch at a time, as
// `visit_parquet_columns` gives them; false when the table has no file.
Result<bool> visit_edge_property_columns(const std::filesystem::path& root, std::string_view rel,
                                         const std::vector<std::string>& names,
                                         const ParquetBatchVisit& visit);
// Where `read_property_file` looks for a label's table.
std::filesystem::path property_file_path(const std::filesystem::path& root,
                                         std::string_view label);

// Sorted table stems; a missing directory lists nothing, any other failure is an error.
Result<std::vector<std::string>> list_property_tables(const std::filesystem::path& root);
Result<std::vector<std::string>> list_edge_property_tables(const std::filesystem::path& root);
// The node property tables that may hold a row of a node beside its row in `table`: a node
// stored before an ontology was adopted or cleared has one in "_untyped" and one in its label's
// table. "_untyped" for a label's table, every label's table for "_untyped".
Result<std::vector<std::string>> other_node_property_tables(const std::filesystem::path& root,
                                                            std::string_view table);

// The largest "edge_id" in any edge file, 0 when there is none. Any edge file that cannot be
// read fails the call: skipping it could hand out an edge id that is already taken.
Result<uint64_t> max_edge_id(const std::filesystem::path& root);

}  // namespace kw::storage
