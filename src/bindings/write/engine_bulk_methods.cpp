/*
 * Binds the four bulk loading methods of the engine object to Python. The two convenience methods
 * go through `add_bulk`, which coerces `data` to one Arrow batch, fills in the columns a caller
 * may omit, renames edge endpoints and normalizes the result to the bulk layout. The two publish
 * methods go through `publish_bulk`, which coerces the input and hands it on as it is. Both paths
 * meet in `publish`, which runs the engine call without the interpreter lock and returns the
 * receipt as a pyarrow table. Helpers signal failure by false, an empty value or nullptr with a
 * Python error already set, so callers return at once and raise nothing more.
 */
#include "bindings/write/engine_bulk_methods.h"

#include <arrow/record_batch.h>
#include <arrow/table.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/write/bulk_publication.h"
#include "bindings/module/args.h"
#include "bindings/module/arrow_bridge.h"
#include "bindings/write/bulk_input.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bulk/bulk_input_columns.h"
#include "relational/memory_budget.h"

namespace kw::bindings {

namespace {

constexpr std::string_view kAddNodesPositional[] = {"label", "data"};
// The bodies below read bound arguments by position: the positional names first, then the keywords
// in the order given here. For `add_edges` that makes `rel_type` 0, `data` 1, `operation_uuid` 2,
// `src` 3 and `dst` 4, so reordering these arrays means changing the `get` calls in `add_bulk`.
constexpr KeywordParameter kAddNodesKeywords[] = {{"operation_uuid", true}};
constexpr ParameterTable kAddNodesTable{"KnotWright", "add_nodes", kAddNodesPositional, 2,
                                        kAddNodesKeywords};
constexpr std::string_view kAddEdgesPositional[] = {"rel_type", "data"};
constexpr KeywordParameter kAddEdgesKeywords[] = {{"operation_uuid", true}, {"src"}, {"dst"}};
constexpr ParameterTable kAddEdgesTable{"KnotWright", "add_edges", kAddEdgesPositional, 2,
                                        kAddEdgesKeywords};
// Shared by both publish tables. Here `operation_uuid` comes first and `data` second, while the
// convenience methods take `data` at index 1 and the UUID at index 2.
constexpr std::string_view kPublishPositional[] = {"operation_uuid", "data"};
constexpr ParameterTable kPublishNodesTable{"KnotWright", "publish_bulk_nodes",
                                            kPublishPositional, 2, {}};
constexpr ParameterTable kPublishEdgesTable{"KnotWright", "publish_bulk_edges",
                                            kPublishPositional, 2, {}};

enum class Kind { kNode, kEdge };

// An empty PyRef means Python could not build the string and has set an error, so each caller
// tests the result before using it.
PyRef text(std::string_view s) {
  return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Reads the names from the pyarrow table each time instead of caching them, because
// `append_column` and `rename_endpoint` replace the table between calls.
std::optional<std::vector<std::string>> column_names(PyObject* table) {
  auto names = PyRef::steal(PyObject_GetAttrString(table, "column_names"));
  if (!names) return std::nullopt;
  return extract_string_list_argument(names.get(), "column_names");
}

bool has_column(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The table with `column` appended under `name`; the old table is released.
bool append_column(PyRef& table, std::string_view name, PyObject* column) {
  auto pyname = text(name);
  if (!pyname) return false;
  // pyarrow tables are immutable, so this yields a new table. The caller's reference is replaced
  // only after success; on failure it still holds the table it had.
  auto next =
      PyRef::steal(PyObject_CallMethod(table.get(), "append_column", "OO", pyname.get(), column));
  if (!next) return false;
  table = std::move(next);
  return true;
}

// The prefix and the argument named in the message follow the kind. A node value "City" under
// `add_nodes("Person", ...)` reads: bulk node label column value "City" does not match add_nodes
// label "Person".
std::string name_mismatch(Kind kind, std::string_view got, const std::string& expected) {
  return kind == Kind::kNode ? "bulk node label column value \"" + std::string(got) +
                                   "\" does not match add_nodes label \"" + expected + "\""
                             : "bulk edge rel_type column value \"" + std::string(got) +
                                   "\" does not match add_edges rel_type \"" + expected + "\"";
}

// The type-name column as `add_convenience_columns` left it.
struct NameColumn {
  bool built = false;                    // added by the engine: every value is the expected one
  std::shared_ptr<arrow::Array> given;  // the caller's column, when the engine can read it
};

// A null in the caller's type-name column, refused before pyarrow or the engine meet it so that
// a typed column and a list of dicts get one answer.
bool refuse_null_name(Kind kind, const std::string& expected, int64_t row) {
  const bool node = kind == Kind::kNode;
  const std::string column = node ? "label" : "rel_type";
  // Gives the refusal the engine's own wording and reason code, appended after the friendlier
  // sentence below, so the row and column also appear in the form engine errors use.
  const auto located = bulk::BulkValidationError::at_row(
      static_cast<uint64_t>(row), column, "value is null",
      node ? bulk::EntityKind::kNode : bulk::EntityKind::kEdge,
      bulk::BulkReasonCode::kSchemaMismatch);
  raise_engine_error(KwError::validation(
      "bulk " + std::string(node ? "node" : "edge") + " column \"" + column + "\" is null at row " +
      std::to_string(row) + "; every row must hold \"" + expected + "\", the " +
      (node ? "label given to add_nodes" : "rel_type given to add_edges") +
      ", or the column be left out: " + located.to_string()));
  // Returns false in every case, so that callers can end with `return refuse_null_name(...)`.
  return false;
}

// Checks every value of the type-name column against `expected`, or appends the column holding
// `expected` on every row.
bool check_or_append_name_column(PyRef& table, PyObject* pyarrow, Kind kind,
                                 const std::string& expected, int64_t n, const NameColumn& name) {
  const std::string_view column_name = kind == Kind::kNode ? "label" : "rel_type";
  // Three routes from here: a column the engine built needs no check, a readable text column is
  // checked in Arrow without making Python objects, and anything else is handled through pyarrow
  // further down.
  if (name.built) return true;
  if (const auto& given = name.given) {
    // Another name anywhere is refused first, as the walk below refuses it.
    const auto row = bulk::first_other_text(*given, expected);
    // No row here means that no value differs, yet nulls may remain. With "Person" expected, the
    // column ["Person", null, "City"] is refused for "City" at row 2 and not for the null at row
    // 1; ["Person", null] is refused for the null.
    if (!row) {
      if (given->null_count() == 0) return true;
      // Needs no bound: a non-zero null count guarantees that the loop meets a null before the end
      // of the array.
      int64_t null_row = 0;
      while (given->IsValid(null_row)) ++null_row;
      return refuse_null_name(kind, expected, null_row);
    }
    // The two text types differ in offset width, so the cast must match the real type.
    // `add_convenience_columns` stores only these two in `given`, which is what makes the second
    // cast valid for whatever is not LARGE_STRING.
    const std::string_view got =
        given->type_id() == arrow::Type::LARGE_STRING
            ? static_cast<const arrow::LargeStringArray&>(*given).GetView(*row)
            : static_cast<const arrow::StringArray&>(*given).GetView(*row);
    PyErr_SetString(PyExc_TypeError, name_mismatch(kind, got, expected).c_str());
    return false;
  }
  // Reached when the column is absent because its repeated text would not fit, or when it is
  // present in a form `given` does not cover, such as another type, several chunks or a repeated
  // name.
  auto names = column_names(table.get());
  if (!names) return false;
  auto pyname = text(column_name);
  if (!pyname) return false;
  if (!has_column(*names, column_name)) {
    auto value = text(expected);
    if (!value) return false;
    // One value repeated by Arrow itself: a list of a million references costs more than the load.
    // Its type is given, so that no type inference (and no import it may try) runs.
    auto utf8 = PyRef::steal(PyObject_CallMethod(pyarrow, "utf8", nullptr));
    if (!utf8) return false;
    auto scalar =
        PyRef::steal(PyObject_CallMethod(pyarrow, "scalar", "OO", value.get(), utf8.get()));
    if (!scalar) return false;
    // The "L" in the format reads a C `long long`, hence the cast: a variadic call does not
    // convert the count itself.
    auto array = PyRef::steal(PyObject_CallMethod(pyarrow, "repeat", "OL", scalar.get(),
                                                  static_cast<long long>(n)));
    return array && append_column(table, column_name, array.get());
  }
  auto column = PyRef::steal(PyObject_CallMethod(table.get(), "column", "O", pyname.get()));
  if (!column) return false;
  // Makes one Python object per row, a cost paid only by columns that could not be checked in
  // Arrow above.
  auto values = PyRef::steal(PyObject_CallMethod(column.get(), "to_pylist", nullptr));
  if (!values) return false;
  const Py_ssize_t count = PyList_Size(values.get());
  if (count < 0) return false;
  Py_ssize_t first_null = -1;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // A borrowed reference, valid as long as `values` holds the list.
    PyObject* value = PyList_GetItem(values.get(), i);
    if (value == Py_None) {
      // Only remembered, not refused yet: a different name in a later row has to win, as it does
      // for a column checked in Arrow.
      if (first_null < 0) first_null = i;
      continue;
    }
    auto got = extract_string_argument(value, column_name);
    if (!got) return false;
    if (*got != expected) {
      PyErr_SetString(PyExc_TypeError, name_mismatch(kind, *got, expected).c_str());
      return false;
    }
  }
  return first_null < 0 || refuse_null_name(kind, expected, first_null);
}

// The columns a convenience call may leave out, added to the caller's table before Python sees
// it: an all-null identity column (its cells are derived) and the type-name column, built by
// the engine rather than through pyarrow.
bool add_convenience_columns(std::shared_ptr<arrow::Table>& table, Kind kind,
                             const std::string& expected, NameColumn& name_column) {
  const std::string uuid_name = kind == Kind::kNode ? "node_uuid" : "edge_uuid";
  const std::string type_name = kind == Kind::kNode ? "label" : "rel_type";
  const int64_t n = table->num_rows();
  const auto append = [&](const std::string& name, std::shared_ptr<arrow::Array> column) {
    // The field must be made before `column` is moved into the chunked array below, since it reads
    // the column's type.
    const auto field = arrow::field(name, column->type());
    auto next = table->AddColumn(table->num_columns(), field,
                                 std::make_shared<arrow::ChunkedArray>(std::move(column)));
    if (!next.ok()) {
      PyErr_SetString(PyExc_TypeError, next.status().message().c_str());
      return false;
    }
    table = *std::move(next);
    return true;
  };
  const auto present = [&](const std::string& name) {
    // Counts every field of that name, so a repeated name is present too and no further column is
    // added beside it.
    return !table->schema()->GetAllFieldIndices(name).empty();
  };
  if (!present(uuid_name)) {
    // One null per input row, so the new column has the table's length, which `AddColumn`
    // requires. For an empty input it has no rows.
    auto nulls = bulk::null_identity_column(n);
    if (!nulls) {
      PyErr_NoMemory();
      return false;
    }
    if (!append(uuid_name, std::move(nulls))) return false;
  }
  if (!present(type_name)) {
    // Past Utf8's 2 GiB of text, pyarrow builds the column (or refuses it) as before.
    if (auto repeated = bulk::repeated_text_column(expected, n)) {
      // Tells `check_or_append_name_column` to skip its check. It is set before the append, but a
      // failed append returns false and ends the call, so the flag is never read in that case.
      name_column.built = true;
      return append(type_name, std::move(repeated));
    }
    // Success with neither `built` nor `given` set, which is the signal for
    // `check_or_append_name_column` to append the column through pyarrow.
    return true;
  }
  // A repeated name is left to Python, which refuses it as before.
  const auto given = table->GetColumnByName(type_name);
  // `GetColumnByName` gives null when the name is absent or repeated. Since the name is known to
  // be present here, null means repeated.
  if (!given || given->num_chunks() != 1) return true;
  const auto id = given->type()->id();
  if (id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING) {
    name_column.given = given->chunk(0);
  }
  return true;
}

// Renames the column `from` to `to` unless a column `to` exists already. Both at once name one
// endpoint twice: taking either would store the other as a property. An input of no rows may
// have no columns at all (an empty list of dicts): its endpoints are an empty column, as
// add_nodes takes it.
bool rename_endpoint(PyRef& table, PyObject* pyarrow, std::string_view to,
                     const std::string& from, const std::string& other, bool no_rows_given) {
  // Works on the table as the previous call left it: the source endpoint is renamed first, so the
  // names seen for the target already include `source_uuid`.
  auto names = column_names(table.get());
  if (!names) return false;
  if (has_column(*names, to)) {
    // The canonical column is kept when the caller passed that very name, or when no column `from`
    // stands beside it. With `src` left at "src_id", a table holding only `source_uuid` passes
    // untouched, while one holding both is refused.
    if (from == to || !has_column(*names, from)) return true;
    raise_engine_error(KwError::validation("bulk edge data has both \"" + from + "\" and \"" +
                                           std::string(to) +
                                           "\" endpoint columns; give only one of them"));
    return false;
  }
  if (!has_column(*names, from) && no_rows_given) {
    // With a length argument pyarrow gives a fixed-size binary type, here the 16 bytes of a UUID.
    // The type is passed on because an empty list gives nothing to infer it from.
    auto type = PyRef::steal(PyObject_CallMethod(pyarrow, "binary", "i", 16));
    if (!type) return false;
    auto empty = PyRef::steal(PyList_New(0));
    if (!empty) return false;
    auto column =
        PyRef::steal(PyObject_CallMethod(pyarrow, "array", "OO", empty.get(), type.get()));
    return column && append_column(table, to, column.get());
  }
  if (!has_column(*names, from)) {
    const bool source = to == "source_uuid";
    // `to` is the only thing that tells which endpoint is being handled, so the keyword to suggest
    // and the usual column name both derive from it.
    const std::string argument = source ? "src" : "dst";
    // networkx.to_pandas_edgelist and many edge lists name their endpoints so.
    const std::string usual = source ? "source" : "target";
    std::string lead = "bulk edge data has no column \"" + from + "\" for the " +
                       (source ? "source" : "target") + " node's UUID; ";
    if (has_column(*names, usual)) {
      // For a table with columns "source" and "target" and default arguments, the hint becomes:
      // pass src="source", dst="target". The caller then mends both in one go, rather than meeting
      // a second refusal for the target.
      lead += "to take it from the column \"" + usual + "\", pass " + argument + "=\"" + usual +
              "\"";
      // Both endpoints at once, as such an edge list names both.
      if (source && !has_column(*names, other) && !has_column(*names, "target_uuid") &&
          has_column(*names, "target")) {
        lead += ", dst=\"target\"";
      }
    } else {
      lead += "name the column that holds it with " + argument + "=";
    }
    const std::string message = lead + ": bulk edge data must include " + std::string(to) +
                                " or \"" + from + "\" endpoint column";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
  }
  // `rename_columns` takes the full list of names in column order, so the unchanged ones are
  // copied along with the new one.
  auto renamed = PyRef::steal(PyList_New(0));
  if (!renamed) return false;
  for (const auto& name : *names) {
    auto item = text(name == from ? to : std::string_view(name));
    // `PyList_Append` takes its own reference, so `item` may release its own at the end of each
    // pass.
    if (!item || PyList_Append(renamed.get(), item.get()) != 0) return false;
  }
  auto next =
      PyRef::steal(PyObject_CallMethod(table.get(), "rename_columns", "O", renamed.get()));
  if (!next) return false;
  table = std::move(next);
  return true;
}

// An endpoint refusal of the engine under the column name the caller wrote, led by what that
// column must hold.
KwError caller_error(bulk::BulkError error, std::span<const WrittenColumnName> written) {
  // `error` is a copy owned by this function, so its field can be rewritten without changing the
  // receipt's error, which `publish` reads again afterwards. Errors other than edge endpoint
  // refusals pass through unchanged.
  auto* located = std::get_if<bulk::BulkValidationError>(&error);
  if (located == nullptr || !located->field || located->kind != bulk::EntityKind::kEdge ||
      (*located->field != "source_uuid" && *located->field != "target_uuid")) {
    return bulk::to_kw_error(error);
  }
  // Has to be settled before the loop, which may replace the field by the caller's name, after
  // which it no longer tells source from target.
  const bool source = *located->field == "source_uuid";
  // With `src="from"`, a refusal of `source_uuid` at row 3 begins: bulk edge column "from" at row
  // 3 must hold the source node's UUID. When `written` is empty, as for the publish methods, the
  // engine's name stays.
  for (const auto& w : written) {
    if (w.column == *located->field) located->field = w.written;
  }
  std::string lead = "bulk edge column \"" + *located->field + "\"";
  if (located->row_ordinal) lead += " at row " + std::to_string(*located->row_ordinal);
  lead += std::string(" must hold the ") + (source ? "source" : "target") +
          " node's UUID, a node the graph holds (an entity_uuid of an add_nodes receipt)";
  return KwError::validation(lead + ": " + located->to_string());
}

// add_nodes and add_edges declare every property column nullable, so a non-null property of a
// strict ontology is refused there: the table the caller builds for the publication takes it.
void note_non_null_road(const bulk::BulkError& error, Kind kind) {
  const auto* located = std::get_if<bulk::BulkValidationError>(&error);
  // Other refusals have nothing to do with nullable declarations, and the advice would mislead
  // there.
  if (located == nullptr || located->code != bulk::BulkReasonCode::kNullabilityMismatch) return;
  // Adds to the Python error already raised, so `publish` must call this after
  // `raise_engine_error`.
  note_current_error(
      kind == Kind::kNode
          ? "add_nodes declares every property column nullable. A non-null property loads "
            "through publish_bulk_nodes(operation_uuid, table), the table's schema declaring it "
            "pyarrow.field(name, type, nullable=False) after node_uuid (16 bytes, null derives "
            "it) and label (nullable=False), with the schema metadata "
            "knotwright.bulk_contract_version \"1\", knotwright.bulk_kind \"node\", "
            "knotwright.row_order \"logical_input_order\"."
          : "add_edges declares every property column nullable. A non-null property loads "
            "through publish_bulk_edges(operation_uuid, table), the table's schema declaring it "
            "pyarrow.field(name, type, nullable=False) after edge_uuid (16 bytes, null derives "
            "it), rel_type, source_uuid and target_uuid (nullable=False), with the schema "
            "metadata knotwright.bulk_contract_version \"1\", knotwright.bulk_kind \"edge\", "
            "knotwright.row_order \"logical_input_order\".");
}

// `convenience` switches on the advice about non-null properties, `written` maps endpoint names
// back for messages, and `named` carries the label or relationship type given to the convenience
// methods. `publish_bulk` leaves the last two at their defaults.
PyObject* publish(const EngineCall& call, Kind kind, const Uuid& operation_uuid,
                  std::shared_ptr<arrow::RecordBatch> batch, bool convenience,
                  std::span<const WrittenColumnName> written = {},
                  std::optional<std::string_view> named = std::nullopt) {
  const api::KnotWright& engine = call.engine();
  // Declared outside the lambda, so the batch is held through the unlocked call and released only
  // once the interpreter lock is back.
  const std::vector<std::shared_ptr<arrow::RecordBatch>> batches{std::move(batch)};
  // Other Python threads can run during the load. The lambda must therefore touch no Python object
  // and raise no Python error; failures come back as a value and are raised below.
  auto receipt = without_interpreter_lock([&] {
    return kind == Kind::kNode ? api::publish_bulk_nodes(engine, operation_uuid, batches, named)
                               : api::publish_bulk_edges(engine, operation_uuid, batches, named);
  });
  if (!receipt) {
    raise_engine_error(caller_error(receipt.error(), written));
    if (convenience) note_non_null_road(receipt.error(), kind);
    return nullptr;
  }
  // The receipt is a single record batch, while Python is promised a table, so it is wrapped as a
  // table of one batch.
  auto table = arrow::Table::FromRecordBatches((*receipt)->schema(), {*receipt});
  if (!table.ok()) {
    return raise_engine_error(KwError::execution(table.status().message()));
  }
  return table_to_pyarrow(*table);
}

std::optional<Uuid> operation_uuid_argument(PyObject* obj) {
  auto parsed = py_to_canonical_uuid(obj);
  if (!parsed) {
    raise_canonical_uuid_error(parsed.error(), obj);
    return std::nullopt;
  }
  return *parsed;
}

// The order of steps matters: the missing columns are added in Arrow first, then the name column
// is checked, then endpoints are renamed, and only then does normalization look for the required
// names. Each step relies on the names the one before it leaves.
PyObject* add_bulk(Kind kind, PyObject* self, PyObject* args, PyObject* kwargs) {
  const ParameterTable& spec = kind == Kind::kNode ? kAddNodesTable : kAddEdgesTable;
  auto bound = bind_tuple_dict_arguments(spec, args, kwargs);
  if (!bound) return nullptr;
  auto call = borrow_engine(self);
  if (!call) return nullptr;
  auto type_name = extract_string_argument(bound->get(0), kind == Kind::kNode ? "label"
                                                                              : "rel_type");
  if (!type_name) return nullptr;
  const std::string expected(*type_name);
  // The defaults that the docstring of `add_edges` promises. They are passed on for edges only, so
  // nodes ignore them.
  std::string src = "src_id";
  std::string dst = "dst_id";
  if (kind == Kind::kEdge) {
    // Null when the caller left the keyword out, in which case the default stays.
    if (PyObject* given = bound->get(3)) {
      auto s = extract_string_argument(given, "src");
      if (!s) return nullptr;
      src = std::string(*s);
    }
    if (PyObject* given = bound->get(4)) {
      auto d = extract_string_argument(given, "dst");
      if (!d) return nullptr;
      dst = std::string(*d);
    }
  }
  // Comes after the label, `src` and `dst` are read, so a wrong type in one of those is reported
  // even on a closed engine, but before the UUID and the data are looked at.
  if (!ensure_engine_open(*call)) return nullptr;
  auto operation_uuid = operation_uuid_argument(bound->get(2));
  if (!operation_uuid) return nullptr;
  // Each endpoint is listed twice, under the engine's name and under the caller's, because
  // renaming has not happened yet and either may be the one in the data.
  const std::vector<WrittenColumnName> identities =
      kind == Kind::kNode
          ? std::vector<WrittenColumnName>{{"node_uuid", "node_uuid"}}
          : std::vector<WrittenColumnName>{{"edge_uuid", "edge_uuid"},
                                           {"source_uuid", "source_uuid"},
                                           {"source_uuid", src},
                                           {"target_uuid", "target_uuid"},
                                           {"target_uuid", dst}};
  auto coerced =
      coerce_bulk_data_to_table(bound->get(1), kind == Kind::kNode ? "node" : "edge", identities);
  if (!coerced) return nullptr;
  // Kept for later, when the table is a Python object: it gives the length of a name column built
  // by pyarrow and tells whether the input is empty.
  const int64_t n = coerced->num_rows();
  auto pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return nullptr;
  // `AddColumn` on a table shares the existing columns, so the caller's data is not copied to gain
  // the extra ones.
  auto as_table = arrow::Table::FromRecordBatches(coerced->schema(), {coerced});
  if (!as_table.ok()) {
    PyErr_SetString(PyExc_TypeError, as_table.status().message().c_str());
    return nullptr;
  }
  std::shared_ptr<arrow::Table> with_columns = *as_table;
  NameColumn names;
  if (!add_convenience_columns(with_columns, kind, expected, names)) return nullptr;
  PyRef table = PyRef::steal(table_to_pyarrow(with_columns));
  if (!table) return nullptr;
  if (!check_or_append_name_column(table, pyarrow.get(), kind, expected, n, names)) {
    return nullptr;
  }
  std::vector<WrittenColumnName> written;
  if (kind == Kind::kEdge) {
    // Read before either rename. Afterwards `source_uuid` would be present in every case and the
    // caller's own name for it would be lost to the error messages.
    auto given = column_names(table.get());
    if (!given) return nullptr;
    // A column already named as the engine names it is kept, and the endpoint column left alone.
    written.push_back({"source_uuid", has_column(*given, "source_uuid") ? "source_uuid" : src});
    written.push_back({"target_uuid", has_column(*given, "target_uuid") ? "target_uuid" : dst});
    // Whatever form the empty input takes (a list, a table of no columns).
    const bool no_rows_given = n == 0;
    if (!rename_endpoint(table, pyarrow.get(), "source_uuid", src, dst, no_rows_given) ||
        !rename_endpoint(table, pyarrow.get(), "target_uuid", dst, src, no_rows_given)) {
      return nullptr;
    }
  }
  // Nodes pass no `written` list, since none of their columns is renamed on the way.
  auto normalized =
      kind == Kind::kNode
          ? normalize_bulk_table_columns(table.get(), kBulkNodeColumns, "node")
          : normalize_bulk_table_columns(table.get(), kBulkEdgeColumns, "edge", written);
  if (!normalized) return nullptr;
  // `expected` and `written` are locals that `publish` only views, and they outlive the call.
  return publish(*call, kind, *operation_uuid, std::move(normalized), true, written, expected);
}

// Unlike `add_bulk`, this adds, renames and normalizes nothing: column order, nullability and
// schema metadata reach the engine as the coerced batch has them, which is what lets a property be
// declared non-null here.
PyObject* publish_bulk(Kind kind, PyObject* self, PyObject* args, PyObject* kwargs) {
  auto bound = bind_tuple_dict_arguments(
      kind == Kind::kNode ? kPublishNodesTable : kPublishEdgesTable, args, kwargs);
  if (!bound) return nullptr;
  auto call = borrow_engine(self);
  if (!call || !ensure_engine_open(*call)) return nullptr;
  auto operation_uuid = operation_uuid_argument(bound->get(0));
  if (!operation_uuid) return nullptr;
  // Built once and shared by later calls. `coerce_bulk_data_to_table` gets a span over one of
  // them, so they must stay unmodified.
  static const std::vector<WrittenColumnName> kNodeIdentity{{"node_uuid", "node_uuid"}};
  static const std::vector<WrittenColumnName> kEdgeIdentities{{"edge_uuid", "edge_uuid"},
                                                              {"source_uuid", "source_uuid"},
                                                              {"target_uuid", "target_uuid"}};
  auto batch = coerce_bulk_data_to_table(bound->get(1), kind == Kind::kNode ? "node" : "edge",
                                         kind == Kind::kNode ? kNodeIdentity : kEdgeIdentities);
  if (!batch) return nullptr;
  return publish(*call, kind, *operation_uuid, std::move(batch), false);
}

// Makes one plain function with Python's calling signature for each pair of body and kind, since a
// method table entry cannot carry the kind as an argument.
template <auto Body, Kind K>
PyObject* entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  // No C++ exception may unwind through the interpreter's C frames, so whatever escapes the body
  // is turned into a Python error here.
  try {
    // Every local of the body is destroyed by the time this returns, and that is why the memory
    // release stands here and not inside the bodies. It runs after a refused load as well.
    PyObject* out = Body(K, self, args, kwargs);
    // Once the load's own copies and the input tables it made are gone.
    without_interpreter_lock([] { relational::release_unused_memory(); });
    return out;
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// Holds no null entry at the end, as its length travels with the span that `engine_bulk_methods`
// returns. The signature line before "--" in each docstring is what Python shows as the method's
// text signature, so it must be kept in step with the parameter tables above.
const PyMethodDef kBulkMethods[] = {
    {"add_nodes", as_py_cfunction(&entry<add_bulk, Kind::kNode>), METH_VARARGS | METH_KEYWORDS,
     "add_nodes($self, label, data, *, operation_uuid)\n--\n\n"
     "Load many nodes of `label` as one published generation; returns the receipt, a "
     "`pyarrow.Table` with one row per input row in input order (`row_ordinal`, and the "
     "node's UUID as `entity_uuid`).\n\n"
     "`data` is a `pyarrow.Table` or record batch (or an object with `__arrow_c_stream__` or "
     "`to_arrow()`), a polars or pandas DataFrame, or a list of dicts. Every column becomes a "
     "property but two: `label`, which may be left out and otherwise must hold `label` "
     "on every row (a null is refused), and `node_uuid`, UUIDv7 values (text or 16 bytes) naming the nodes, where "
     "a missing column or a null derives each node's UUID from the operation and its row. "
     "A pandas frame's index that is not a plain range (after `pandas.concat` or `sample`, "
     "or given as `index=`) is a column too, `__index_level_0__` when it has no name: "
     "`frame.reset_index(drop=True)` leaves it out.\n\n"
     "`operation_uuid` (a UUIDv7, as `uuid.UUID` or text) names the load: the same UUID with "
     "the same data again returns the first receipt and writes nothing; with other data it is "
     "refused."},
    {"add_edges", as_py_cfunction(&entry<add_bulk, Kind::kEdge>), METH_VARARGS | METH_KEYWORDS,
     "add_edges($self, rel_type, data, *, operation_uuid, src=\"src_id\", dst=\"dst_id\")\n--\n\n"
     "Load many relationships of `rel_type` as one published generation; returns the "
     "receipt, a `pyarrow.Table` with one row per input row in input order (`row_ordinal`, "
     "and the relationship's UUID as `entity_uuid`).\n\n"
     "`data` takes the forms `add_nodes` takes. The columns named by `src` and `dst` (by "
     "default `src_id` and `dst_id`; `source_uuid` and `target_uuid` serve as well) hold the "
     "UUIDs of the start and end nodes (text or 16 bytes, as `add_nodes` returned them). "
     "Every other column becomes a property but two: `rel_type`, which may be left out and "
     "otherwise must hold `rel_type` on every row (a null is refused), and `edge_uuid`, UUIDv7 values naming "
     "the relationships, where a missing column or a null derives each UUID from the "
     "operation and its row.\n\n"
     "`operation_uuid` (a UUIDv7, as `uuid.UUID` or text) names the load: the same UUID with "
     "the same data again returns the first receipt and writes nothing; with other data it is "
     "refused."},
    {"publish_bulk_edges", as_py_cfunction(&entry<publish_bulk, Kind::kEdge>),
     METH_VARARGS | METH_KEYWORDS,
     "publish_bulk_edges($self, operation_uuid, data)\n--\n\n"
     "Publish one edge input that already follows the bulk contract; returns the receipt."},
    {"publish_bulk_nodes", as_py_cfunction(&entry<publish_bulk, Kind::kNode>),
     METH_VARARGS | METH_KEYWORDS,
     "publish_bulk_nodes($self, operation_uuid, data)\n--\n\n"
     "Publish one node input that already follows the bulk contract; returns the receipt."},
};

}  // namespace

// The span views an array with static lifetime, so it stays valid for as long as the module is
// loaded.
std::span<const PyMethodDef> engine_bulk_methods() { return kBulkMethods; }

}  // namespace kw::bindings
