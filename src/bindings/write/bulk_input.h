// Turns the `data` object of the bulk construction methods into the one Arrow record batch the
// engine publishes, and rewrites convenience tables into the canonical bulk layout.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "bindings/module/py_ref.h"

namespace kw::bindings {

struct BulkColumnSpec {
  std::string_view name;  // a name ending in "_uuid" is an identity column
  bool nullable;
};

inline constexpr BulkColumnSpec kBulkNodeColumns[] = {{"node_uuid", true}, {"label", false}};
inline constexpr BulkColumnSpec kBulkEdgeColumns[] = {
    {"edge_uuid", true}, {"rel_type", false}, {"source_uuid", false}, {"target_uuid", false}};

// Every function answers nullptr with a Python error set on failure.

// All batches of an object's Arrow stream joined into one.
std::shared_ptr<arrow::RecordBatch> read_table_as_batch(PyObject* obj);

// A required column under the name the caller gave it before a convenience call renamed it.
struct WrittenColumnName {
  std::string_view column;
  std::string written;
};

// A pyarrow table, an object with `to_arrow()`, a data frame or a list of dicts, as the input of
// a bulk load of `kind` ("node" or "edge"). `identities` names the caller's identity columns,
// whose refusals say what they must hold.
std::shared_ptr<arrow::RecordBatch> coerce_bulk_data_to_table(
    PyObject* data, std::string_view kind, std::span<const WrittenColumnName> identities = {});

// Required columns first (identity columns as 16-byte binary), the rest in byte order of their
// names, and the bulk contract metadata for `kind` ("node" or "edge"). Messages name a renamed
// column as `written` gives it.
std::shared_ptr<arrow::RecordBatch> normalize_bulk_table_columns(
    PyObject* table, std::span<const BulkColumnSpec> specs, std::string_view kind,
    std::span<const WrittenColumnName> written = {});

}  // namespace kw::bindings
