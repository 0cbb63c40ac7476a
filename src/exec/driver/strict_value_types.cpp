#include "exec/driver/strict_value_types.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/type.h>

#include "contract/type_name.h"
#include "ontology/value_type_columns.h"
#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/value_kind.h"
#include "storage/catalog/parquet_io.h"
#include "storage/properties/property_files.h"

namespace kw::exec::driver {
namespace {

namespace fs = std::filesystem;

// The column types a write's values of one declared type are staged as: the plain columns bulk
// input takes too, and the engine's own encodings of the kinds it alone writes. An all-null
// column (type Null) fits every declaration.
bool fits(std::string_view declared, const arrow::DataType& type) {
  using T = ontology::PropertyValueType;
  const auto id = type.id();
  if (id == arrow::Type::NA) return true;
  const auto value_type = ontology::property_value_type_named(declared);
  if (!value_type) return false;
  if (ontology::plain_column_holds(*value_type, id)) return true;
  switch (*value_type) {
    case T::kDateTime:
      return id == arrow::Type::TIMESTAMP || rel::is_datetime_struct_type(type);
    case T::kDuration:
      return rel::is_duration_struct_type(type);
    case T::kList:
      return id == arrow::Type::LARGE_STRING;
    case T::kMap:
      return (id == arrow::Type::STRUCT && !rel::is_het_value_type(&type) &&
              !rel::is_temporal_struct_type(type)) ||
             id == arrow::Type::LARGE_STRING;
    default:
      return false;
  }
}

struct Declaration {
  std::string owner;
  std::string type;
};

// The declarations a column of the table of `key` answers to. A node's properties are kept in the
// table of its first label, while the binder let any of its labels declare one: where the table's
// own type declares nothing, every entity type that declares the name stands for it.
std::vector<Declaration> declarations(const ir::binder::OntologyLookup& ontology, bool node,
                                      const std::string& key, uint32_t type_id,
                                      const std::string& name) {
  if (!node) {
    if (auto type = ontology.relation_property_value_type(type_id, name)) {
      return {{key, std::move(*type)}};
    }
    return {};
  }
  if (auto type = ontology.entity_property_value_type(type_id, name)) {
    return {{key, std::move(*type)}};
  }
  std::vector<Declaration> out;
  for (const auto& [owner, property] : ontology.any_entity_property_declarations(name)) {
    auto owner_name = ontology.entity_type_name(owner);
    auto type = ontology.entity_property_value_type(owner, name);
    if (owner_name && type) out.push_back({std::move(*owner_name), std::move(*type)});
  }
  return out;
}

bool fits_one(const std::vector<Declaration>& decls, const arrow::DataType& type) {
  return std::any_of(decls.begin(), decls.end(),
                     [&](const Declaration& d) { return fits(d.type, type); });
}

// A column whose cells are all null is kept untyped, and untyped columns are stored as Utf8: such a
// column only removes the property, which strict mode allows as it allows REMOVE.
bool holds_only_nulls(const std::optional<std::shared_ptr<arrow::RecordBatch>>& rows,
                              const std::string& name) {
  if (!rows || *rows == nullptr) return false;
  const auto column = (*rows)->GetColumnByName(name);
  return column != nullptr && column->null_count() == column->length();
}

// A column of mixed kinds holds the table's stored values beside the write's: the kind named is
// the first that fits no declaration, which the stored values (they fit) cannot be. Each cell is
// decoded, as the tag means a kind only in one of the two layouts such a column takes.
std::string written(const arrow::DataType& type,
                    const std::optional<std::shared_ptr<arrow::RecordBatch>>& rows,
                    const std::string& name, const std::vector<Declaration>& decls) {
  if (!rel::is_het_value_type(&type)) return "a value of type " + type_name(type);
  const auto column = rows && *rows != nullptr ? (*rows)->GetColumnByName(name) : nullptr;
  if (column != nullptr) {
    for (int64_t row = 0; row < column->length(); ++row) {
      if (column->IsNull(row)) continue;
      auto cell = column->GetScalar(row);
      if (!cell.ok()) break;
      const auto value = rel::decode_het_scalar(**cell);
      if (!value || *value == nullptr || !(*value)->is_valid) continue;
      const auto& kind = *(*value)->type;
      if (!fits_one(decls, kind)) return "a value of type " + rel::value_type_text(kind);
    }
  }
  return "values of mixed types";
}

}  // namespace

Status check_strict_value_types(const ir::binder::OntologyLookup& ontology,
                                const storage::StagedList& staged, const fs::path& root) {
  const fs::path node_dir = root / storage::kNodePropertyDir;
  const fs::path edge_dir = root / storage::kEdgePropertyDir;
  for (const auto& file : staged.entries()) {
    const fs::path dir = file.target.parent_path();
    const bool node = dir == node_dir;
    if ((!node && dir != edge_dir) || file.target.extension() != ".parquet") continue;
    const std::string key = file.target.stem().string();
    const auto type_id = node ? ontology.entity_type_id(key) : ontology.relation_type_id(key);
    if (!type_id) continue;  // the shared untyped tables and names strict mode refused already
    const auto schema = storage::read_parquet_schema(file.temp);
    if (schema == nullptr) continue;  // the commit reads it again and reports what it meets
    std::shared_ptr<arrow::Schema> committed;
    bool committed_read = false;
    std::optional<std::optional<std::shared_ptr<arrow::RecordBatch>>> staged_rows;
    for (const auto& field : schema->fields()) {
      const auto decls = declarations(ontology, node, key, *type_id, field->name());
      if (decls.empty() || fits_one(decls, *field->type())) continue;
      if (field->type()->id() == arrow::Type::STRING) {
        if (!staged_rows) {
          KW_ASSIGN_OR_RETURN(auto rows, storage::read_parquet_if_exists(file.temp));
          staged_rows = std::move(rows);
        }
        if (holds_only_nulls(*staged_rows, field->name())) continue;
      }
      if (!std::exchange(committed_read, true)) {
        committed = storage::read_parquet_schema(file.target);
      }
      if (committed != nullptr) {
        const auto before = committed->GetFieldByName(field->name());
        if (before != nullptr && !fits_one(decls, *before->type())) continue;
      }
      if (rel::is_het_value_type(field->type().get()) && !staged_rows) {
        KW_ASSIGN_OR_RETURN(auto rows, storage::read_parquet_if_exists(file.temp));
        staged_rows = std::move(rows);
      }
      const auto& decl = decls.front();
      const auto gives =
          written(*field->type(), staged_rows ? *staged_rows : std::nullopt, field->name(), decls);
      return fail(KwError::validation("property `" + field->name() + "` of " +
                                      (node ? "entity `" : "relationship `") + decl.owner +
                                      "` is declared " + decl.type + ", but the write gives it " +
                                      gives + " (strict mode)"));
    }
  }
  return ok();
}

}  // namespace kw::exec::driver
