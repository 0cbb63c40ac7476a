#include "storage/text/text_rows.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

#include "storage/catalog/topology_reads.h"
#include "storage/properties/node_property_order.h"
#include "storage/properties/property_files.h"
#include "storage/text/text_format.h"

namespace kw::storage {
namespace {

using E = SearchStorageError;
namespace fs = std::filesystem;

std::unexpected<SearchStorageError> snapshot_fail(std::string reason) {
  return search_fail(E::source_snapshot(std::move(reason)));
}

// How a column carries strings: a plain Utf8 column, the five-field mixed struct (tag 2 is its
// string), or a tagged variant with a Utf8 member.
struct StringColumn {
  const arrow::Array* array = nullptr;
  const arrow::Int8Array* tags = nullptr;  // mixed forms only
  const arrow::StringArray* strings = nullptr;
  int8_t string_tag = 0;

  std::optional<std::string_view> value(int64_t row) const {
    if (array->IsNull(row)) return std::nullopt;
    if (tags != nullptr) {
      if (tags->IsNull(row) || tags->Value(row) != string_tag) return std::nullopt;
      if (strings->IsNull(row)) return std::nullopt;
    }
    return strings->GetView(row);
  }
};

// None for columns that cannot hold a string; an error for a string column of another shape.
SearchResult<std::optional<StringColumn>> string_column(const arrow::Array& array,
                                                        const fs::path& path,
                                                        const std::string& name) {
  if (array.type_id() == arrow::Type::STRING) {
    const auto* strings = dynamic_cast<const arrow::StringArray*>(&array);
    if (strings == nullptr) return snapshot_fail(path.string() + " field " + name + " is malformed");
    return StringColumn{&array, nullptr, strings, 0};
  }
  if (array.type_id() != arrow::Type::STRUCT) return std::optional<StringColumn>();
  const auto& st = static_cast<const arrow::StructArray&>(array);
  const auto& type = *st.struct_type();
  if (type.num_fields() < 2 || type.field(0)->name() != "__het_tag" ||
      st.field(0)->type_id() != arrow::Type::INT8) {
    return std::optional<StringColumn>();
  }
  const auto* tags = static_cast<const arrow::Int8Array*>(st.field(0).get());
  for (int i = 1; i < type.num_fields(); ++i) {
    const auto& field_name = type.field(i)->name();
    int8_t tag = 0;
    if (field_name == "__het_str") {
      tag = 2;
    } else if (field_name.starts_with("__het_value_")) {
      tag = static_cast<int8_t>(std::atoi(field_name.c_str() + 12));
    } else {
      continue;
    }
    if (st.field(i)->type_id() != arrow::Type::STRING) continue;
    const auto* strings = dynamic_cast<const arrow::StringArray*>(st.field(i).get());
    if (strings == nullptr) return snapshot_fail(path.string() + " field " + name + " is malformed");
    return StringColumn{&array, tags, strings, tag};
  }
  return std::optional<StringColumn>();
}

SearchResult<void> run_check(const TextCancelCheck* check) {
  if (check == nullptr) return {};
  return (*check)();
}

SearchResult<TextSourceRows> read_rows(const fs::path& workspace, uint32_t label_id,
                                       std::span<const std::string> names,
                                       const TextLimits& limits, const TextCancelCheck* check,
                                       bool keep_values = true) {
  if (auto ok = run_check(check); !ok) return std::unexpected(ok.error());
  std::optional<std::vector<std::string>> selection;
  if (!names.empty()) {
    auto normalised = normalize_text_properties(names, limits);
    if (!normalised) return std::unexpected(normalised.error());
    selection = std::move(*normalised);
  }
  const std::set<std::string, std::less<>> selected =
      selection ? std::set<std::string, std::less<>>(selection->begin(), selection->end())
                : std::set<std::string, std::less<>>();

  TextSourceRows out;
  if (auto measured = measure_text_source(topology_nodes_path(workspace), out.source_bytes, limits);
      !measured) {
    return std::unexpected(measured.error());
  }
  auto nodes = read_label_scan_columns(workspace);
  if (!nodes) return snapshot_fail(nodes.error().message());
  ScanCheck scan_check;
  if (check != nullptr) scan_check = *check;
  LabelScanBounds bounds{"text_topology_rows", limits.text_topology_rows, {}};
  // The bound is on the documents the build would read, not on the size of the graph.
  bounds.count_members_only = true;
  auto scanned = scan_label_nodes(*nodes, label_id, bounds, scan_check);
  if (!scanned) return std::unexpected(scanned.error());
  EligibleNodes eligible = std::move(*scanned);
  if (eligible.size() > limits.text_documents) {
    return search_fail(E::resource_exhausted("text_documents", limits.text_documents));
  }
  if (eligible.empty()) {
    if (selection) out.properties = std::move(*selection);
    return out;
  }

  auto tables = list_property_tables(workspace);
  if (!tables) return snapshot_fail(tables.error().message());
  // A node stored before an ontology was adopted keeps a row in "_untyped" beside the one its
  // label's table gets for what is written later: the tables are read in the order Cypher reads
  // them, so that a value written under the ontology wins.
  *tables = node_property_read_order(std::move(*tables));
  // The documents in UUID order, filled in place: a property row finds its document by a
  // binary search over the ordered identities.
  const std::vector<NodeUuidBytes> order = std::move(eligible);
  if (keep_values) {
    out.documents.reserve(order.size());
    for (const auto& uuid : order) out.documents.push_back(TextDocument{uuid, {}});
  }
  // Per document, whether a row of a label's table (1) and of "_untyped" (2) has been met.
  std::vector<uint8_t> has_row(order.size(), 0);
  // Per document, its row in a label's table: a property that row holds, of whatever kind, is the
  // document's value, and "_untyped" read after it gives none. The batches stay alive for it.
  std::vector<std::pair<const arrow::RecordBatch*, int64_t>> label_row(order.size(), {nullptr, 0});
  std::vector<std::shared_ptr<arrow::RecordBatch>> label_batches;
  const auto label_row_holds = [&](size_t index, const std::string& name) {
    const auto& [batch, row] = label_row[index];
    if (batch == nullptr) return false;
    for (int c = 0; c < batch->num_columns(); ++c) {
      if (batch->schema()->field(c)->name() == name && batch->column(c)->IsValid(row)) {
        return true;
      }
    }
    return false;
  };
  uint64_t property_rows = 0;
  std::set<std::string> discovered;
  // Tables hold their rows in UUID order as a rule, so the document after the last one found is
  // tried before a search.
  size_t next = 0;
  for (const auto& table : *tables) {
    const uint8_t table_kind = table == kUntypedTableKey ? 2 : 1;
    if (auto ok = run_check(check); !ok) return std::unexpected(ok.error());
    const fs::path path = workspace / "properties" / (table + ".parquet");
    const std::string shown = path.string();
    if (auto measured = measure_text_source(path, out.source_bytes, limits); !measured) {
      return std::unexpected(measured.error());
    }
    auto batches = read_property_file(workspace, table);
    if (!batches) return snapshot_fail("read " + shown + ": " + batches.error().message());
    // A table that opened but holds no rows (all its nodes deleted) adds nothing.
    if (table_kind == 1) {
      label_batches.insert(label_batches.end(), batches->begin(), batches->end());
    }
    for (const auto& batch : *batches) {
      if (auto ok = run_check(check); !ok) return std::unexpected(ok.error());
      const auto uuid_column = batch->GetColumnByName("node_uuid");
      if (uuid_column == nullptr || uuid_column->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
        return snapshot_fail(shown + " node_uuid is malformed");
      }
      const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*uuid_column);
      // The string-carrying columns of the batch, in schema order; a column's name is checked
      // at its first value, as it is only then a text property.
      struct Column {
        std::string name;
        StringColumn strings;
        bool named = false;
        bool repeats_name = false;  // an earlier column of the batch has the same name
      };
      std::vector<Column> columns;
      for (int c = 0; c < batch->num_columns(); ++c) {
        const std::string& name = batch->schema()->field(c)->name();
        if (name == kTextUuidField) continue;
        if (selection && !selected.contains(name)) continue;
        auto column = string_column(*batch->column(c), path, name);
        if (!column) return std::unexpected(column.error());
        if (*column) {
          const bool repeats = std::any_of(columns.begin(), columns.end(),
                                           [&](const Column& c) { return c.name == name; });
          columns.push_back(Column{name, **column, false, repeats});
        }
      }
      for (int64_t row = 0; row < batch->num_rows(); ++row) {
        if (auto ok = run_check(check); !ok) return std::unexpected(ok.error());
        if (uuids.IsNull(row)) return snapshot_fail(shown + " contains null node_uuid");
        if (uuids.byte_width() != 16) return snapshot_fail(shown + " node_uuid is not 16 bytes");
        NodeUuidBytes uuid;
        std::memcpy(uuid.data(), uuids.GetValue(row), 16);
        auto found = order.begin() + static_cast<std::ptrdiff_t>(next);
        if (found == order.end() || *found != uuid) {
          found = std::lower_bound(order.begin(), order.end(), uuid, node_uuid_before);
          if (found == order.end() || *found != uuid) continue;
        }
        next = static_cast<size_t>(found - order.begin()) + 1;
        // The bound is on the rows whose values the build copies: other labels' rows and tables
        // without a selected string column cost one lookup each, however large the graph.
        if (!columns.empty()) {
          if (property_rows != std::numeric_limits<uint64_t>::max()) ++property_rows;
          if (property_rows > limits.text_property_rows) {
            return search_fail(
                E::resource_exhausted("text_property_rows", limits.text_property_rows));
          }
        }
        const size_t index = static_cast<size_t>(found - order.begin());
        if ((has_row[index] & table_kind) != 0) {
          return snapshot_fail("eligible UUID " + uuid_byte_list(uuid) +
                               " has duplicate property rows");
        }
        // The label's row, read first, keeps the values it gave the document.
        const bool earlier_row = has_row[index] != 0;
        has_row[index] |= table_kind;
        if (table_kind == 1) label_row[index] = {batch.get(), row};
        for (size_t k = 0; k < columns.size(); ++k) {
          auto& column = columns[k];
          const auto value = column.strings.value(row);
          if (!value) continue;
          if (earlier_row && label_row_holds(index, column.name)) continue;
          if (!column.named) {
            if (auto valid = validate_text_property_name(column.name, limits); !valid) {
              return std::unexpected(valid.error());
            }
            discovered.insert(column.name);
            column.named = true;
          }
          // Only a name held by two columns of one row repeats; a name an earlier table's row
          // gave the document keeps that value.
          bool repeated = column.repeats_name &&
                          std::any_of(columns.begin(), columns.begin() + k,
                                      [&](const Column& earlier) {
                                        return earlier.name == column.name &&
                                               earlier.strings.value(row).has_value();
                                      });
          if (!repeated && keep_values) {
            const bool placed =
                out.documents[index].values.emplace(column.name, std::string(*value)).second;
            repeated = !placed && !earlier_row;
          }
          if (repeated) {
            return snapshot_fail("eligible UUID " + uuid_byte_list(uuid) + " repeats property " +
                                 column.name);
          }
        }
      }
    }
  }
  out.properties = selection ? std::move(*selection)
                             : std::vector<std::string>(discovered.begin(), discovered.end());
  if (out.properties.empty()) out.documents.clear();
  return out;
}

}  // namespace

SearchResult<void> measure_text_source(const fs::path& path, uint64_t& total,
                                       const TextLimits& limits) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return search_fail(E::io("inspect text source", path, std::strerror(errno), errno));
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > std::numeric_limits<uint64_t>::max() - total) {
    return search_fail(E::resource_exhausted("text_source_bytes", limits.text_source_bytes));
  }
  total += size;
  if (total > limits.text_source_bytes) {
    return search_fail(E::resource_exhausted("text_source_bytes", limits.text_source_bytes));
  }
  return {};
}

SearchResult<void> require_observed_text_properties(std::span<const std::string> selection,
                                                    std::span<const TextDocument> rows) {
  for (const auto& name : selection) {
    const bool observed = std::any_of(rows.begin(), rows.end(), [&](const TextDocument& row) {
      return row.values.contains(name);
    });
    if (!observed) {
      return search_fail(E::invalid_selector(
          "property", quote_text_property_name(name) +
                          " is not observed as a string for the selected label"));
    }
  }
  return {};
}

SearchResult<TextSourceRows> text_source_rows(const fs::path& workspace, uint32_t label_id,
                                              std::span<const std::string> selection,
                                              const TextLimits& limits) {
  return read_rows(workspace, label_id, selection, limits, nullptr);
}

SearchResult<TextSourceRows> text_source_properties(const fs::path& workspace, uint32_t label_id,
                                                    const TextLimits& limits,
                                                    const TextCancelCheck* check) {
  return read_rows(workspace, label_id, {}, limits, check, /*keep_values=*/false);
}

SearchResult<TextSourceRows> text_source_rows_checked(const fs::path& workspace,
                                                      uint32_t label_id,
                                                      std::span<const std::string> selection,
                                                      const TextLimits& limits,
                                                      const TextCancelCheck& check) {
  return read_rows(workspace, label_id, selection, limits, &check);
}

}  // namespace kw::storage
