#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relational/error.h"

namespace kw::relational {

// A column reference: an optional relation qualifier and a name.
struct Column {
  std::optional<std::string> relation;
  std::string name;

  Column() = default;
  Column(std::optional<std::string> relation, std::string name)
      : relation(std::move(relation)), name(std::move(name)) {}
  // "a.b" is column b of relation a; a name without a dot is unqualified. The split is at the
  // first dot, so "a.b.c" is column "b.c" of relation a.
  static Column from_qualified_name(std::string_view text);
  // "relation.name" or "name".
  std::string flat_name() const;

  bool operator==(const Column&) const = default;
  auto operator<=>(const Column&) const = default;
};

struct QualifiedField {
  std::optional<std::string> qualifier;
  std::shared_ptr<arrow::Field> field;
};

class PlanSchema;
using SchemaPtr = std::shared_ptr<const PlanSchema>;

// The schema of a logical plan: Arrow fields, each with an optional relation qualifier, and
// schema metadata.
class PlanSchema final {
 public:
  // Refuses two fields with the same qualified name, and an unqualified field whose name
  // equals the name of a qualified one.
  static RelResult<SchemaPtr> make(std::vector<QualifiedField> fields,
                                   std::shared_ptr<const arrow::KeyValueMetadata> metadata = {});
  static SchemaPtr empty();
  // Every field of the Arrow schema under the given qualifier (or none).
  static RelResult<SchemaPtr> from_arrow(const std::optional<std::string>& qualifier,
                                         const arrow::Schema& schema);

  const std::vector<QualifiedField>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  const QualifiedField& at(size_t i) const { return fields_[i]; }
  const std::shared_ptr<arrow::Field>& field(size_t i) const { return fields_[i].field; }
  const std::shared_ptr<const arrow::KeyValueMetadata>& metadata() const { return metadata_; }
  Column column(size_t i) const { return Column(fields_[i].qualifier, field_name(i)); }
  const std::string& field_name(size_t i) const;

  // The position of a column. A qualified column matches the field with that qualifier and
  // name, or else an unqualified field named "relation.name"; an unqualified column matches
  // the single field of that name (several are ambiguous).
  RelResult<size_t> index_of_column(const Column& column) const;
  std::optional<size_t> maybe_index_of_column(const Column& column) const;
  // The position of the field with exactly this qualifier (or none) and name.
  std::optional<size_t> index_of(const std::optional<std::string>& qualifier,
                                 std::string_view name) const;
  bool has_column(const Column& column) const { return maybe_index_of_column(column).has_value(); }

  std::shared_ptr<arrow::Schema> to_arrow() const;
  // The fields of this schema followed by those of the other (a join's output).
  RelResult<SchemaPtr> join(const PlanSchema& other) const;
  // The same fields under one qualifier (SubqueryAlias).
  RelResult<SchemaPtr> with_qualifier(const std::optional<std::string>& qualifier) const;
  // The same schema with every field nullable.
  SchemaPtr as_nullable() const;
  RelResult<SchemaPtr> with_metadata(std::shared_ptr<const arrow::KeyValueMetadata> metadata) const;

  bool equals(const PlanSchema& other) const;
  // Same names and types position by position, qualifiers and nullability aside.
  bool equivalent_names_and_types(const PlanSchema& other) const;
  size_t hash() const;
  // "[a.x:Int64, b:Utf8;N]", the form EXPLAIN prints.
  std::string to_string() const;
  // A number no other schema of the process carries: a schema never changes, so what was
  // worked out against it may be remembered under this number.
  uint64_t serial() const { return serial_; }

 private:
  PlanSchema(std::vector<QualifiedField> fields,
             std::shared_ptr<const arrow::KeyValueMetadata> metadata);

  std::vector<QualifiedField> fields_;
  std::shared_ptr<const arrow::KeyValueMetadata> metadata_;
  uint64_t serial_;
};

// The system's own spelling of an Arrow type in messages and EXPLAIN ("Int64", "Utf8",
// "List(Int64)", "FixedSizeBinary(16)", "Timestamp(Microsecond, Some(\"UTC\"))").
std::string type_display(const arrow::DataType& type);

}  // namespace kw::relational
