/*
 * Builds, checks and searches the immutable schemas that logical plans carry, and spells them out
 * as text. Schemas that come from outside or whose names may clash go through make, which enforces
 * the naming rules; the lookups then rely on those rules to find a single field. Operations such
 * as join or with_qualifier copy the field list, change the copy and build a new schema, so a
 * shared schema is not altered. Each construction draws a new serial from a process-wide counter,
 * so two schemas with equal content still have different serials.
 */
#include "relational/plan_schema.h"

#include <arrow/api.h>
#include <arrow/util/key_value_metadata.h>

#include <atomic>
#include <set>

#include "relational/functions/function_util.h"

namespace kw::relational {

// Text with its first dot at either end is not split: ".a" and "a." become unqualified names, dot
// included.
Column Column::from_qualified_name(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) {
    return Column(std::nullopt, std::string(text));
  }
  return Column(std::string(text.substr(0, dot)), std::string(text.substr(dot + 1)));
}

// The result can't be split back reliably: column b of relation a and an unqualified column named
// "a.b" both give "a.b".
std::string Column::flat_name() const { return relation ? *relation + "." + name : name; }

namespace {
// Relaxed ordering is enough, because the number has to be unique but orders no other memory
// access.
std::atomic<uint64_t> next_schema_serial{1};
}  // namespace

// Checks nothing. Code that calls it directly instead of make must already know that the names
// obey make's rules.
PlanSchema::PlanSchema(std::vector<QualifiedField> fields,
                       std::shared_ptr<const arrow::KeyValueMetadata> metadata)
    : fields_(std::move(fields)),
      metadata_(std::move(metadata)),
      serial_(next_schema_serial.fetch_add(1, std::memory_order_relaxed)) {}

RelResult<SchemaPtr> PlanSchema::make(std::vector<QualifiedField> fields,
                                      std::shared_ptr<const arrow::KeyValueMetadata> metadata) {
  std::set<std::pair<std::string, std::string>> qualified;
  std::set<std::string> unqualified;
  for (const auto& f : fields) {
    // This has to come first, as the checks below dereference the field.
    if (!f.field) return rel_fail(EngineError::internal("plan schema field is null"));
    if (f.qualifier) {
      if (!qualified.emplace(*f.qualifier, f.field->name()).second) {
        return rel_fail(EngineError::plan("Schema contains duplicate qualified field name " +
                                          *f.qualifier + "." + f.field->name()));
      }
    } else if (!unqualified.insert(f.field->name()).second) {
      return rel_fail(EngineError::plan("Schema contains duplicate unqualified field name " +
                                        f.field->name()));
    }
  }
  // This waits until all fields are collected, because the clash counts in either order: x before
  // a.x or after it. The pair a.x and b.x passes, and a bare x then becomes ambiguous only at
  // lookup.
  for (const auto& [q, name] : qualified) {
    if (unqualified.contains(name)) {
      return rel_fail(EngineError::plan("Schema contains qualified field name " + q + "." + name +
                                        " and unqualified field name " + name +
                                        " which would be ambiguous"));
    }
  }
  // Plain new is used because the constructor is private and std::make_shared could not call it.
  return SchemaPtr(new PlanSchema(std::move(fields), std::move(metadata)));
}

// Built once, on first use; all callers share the one object and so its serial.
SchemaPtr PlanSchema::empty() {
  static const SchemaPtr kEmpty(new PlanSchema({}, nullptr));
  return kEmpty;
}

// Arrow allows repeated field names, but here they end up under the same qualifier, so make
// refuses them.
RelResult<SchemaPtr> PlanSchema::from_arrow(const std::optional<std::string>& qualifier,
                                            const arrow::Schema& schema) {
  std::vector<QualifiedField> fields;
  fields.reserve(schema.num_fields());
  for (const auto& f : schema.fields()) fields.push_back({qualifier, f});
  std::shared_ptr<const arrow::KeyValueMetadata> md = schema.metadata();
  return make(std::move(fields), md);
}

const std::string& PlanSchema::field_name(size_t i) const { return fields_[i].field->name(); }

// Unlike index_of_column, no qualifier here means an unqualified field: looking for x does not
// find a.x. The first match is the only one, since make refuses duplicates.
std::optional<size_t> PlanSchema::index_of(const std::optional<std::string>& qualifier,
                                           std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].qualifier == qualifier && fields_[i].field->name() == name) return i;
  }
  return std::nullopt;
}

// A missing column and an ambiguous one both give nullopt, so has_column is false for an ambiguous
// name too. Call index_of_column where the difference matters.
std::optional<size_t> PlanSchema::maybe_index_of_column(const Column& column) const {
  auto r = index_of_column(column);
  if (!r) return std::nullopt;
  return *r;
}

RelResult<size_t> PlanSchema::index_of_column(const Column& column) const {
  if (column.relation) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].qualifier == column.relation && fields_[i].field->name() == column.name) {
        return i;
      }
    }
    // A field whose own name holds the dot.
    const std::string flat = column.flat_name();
    // Reached when no qualified field matched. Text such as "a.b" may have been split into
    // relation a and name b although the field is unqualified and really named "a.b"; comparing
    // the joined name finds it.
    std::optional<size_t> found;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!fields_[i].qualifier && fields_[i].field->name() == flat) {
        found = i;
        break;
      }
    }
    if (found) return *found;
  } else {
    // The scan goes on after a hit to notice a second one. With fields a.x and b.x, the name x
    // fails, while with a.x and b.y it gives 0.
    std::optional<size_t> found;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].field->name() != column.name) continue;
      if (found) {
        return rel_fail(EngineError::plan("Schema error: Ambiguous reference to unqualified field " +
                                          column.name));
      }
      found = i;
    }
    if (found) return *found;
  }
  std::string valid;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) valid += ", ";
    valid += this->column(i).flat_name();
  }
  return rel_fail(EngineError::plan("Schema error: No field named " + column.flat_name() +
                                    ". Valid fields are [" + valid + "]."));
}

// Qualifiers are lost here, so a.x and b.x become two Arrow fields both named x. Positions stay
// the same, so an index found in this schema is valid in the Arrow one. The metadata is copied
// because arrow::schema takes a non-const pointer.
std::shared_ptr<arrow::Schema> PlanSchema::to_arrow() const {
  arrow::FieldVector fields;
  fields.reserve(fields_.size());
  for (const auto& f : fields_) fields.push_back(f.field);
  return arrow::schema(std::move(fields),
                       metadata_ ? metadata_->Copy() : std::shared_ptr<arrow::KeyValueMetadata>());
}

// Field i of the other schema lands at size() + i. The other schema's metadata is dropped. Joining
// fails when both sides hold the same qualified name, as when a relation is joined to itself
// without a new alias.
RelResult<SchemaPtr> PlanSchema::join(const PlanSchema& other) const {
  std::vector<QualifiedField> fields = fields_;
  fields.insert(fields.end(), other.fields_.begin(), other.fields_.end());
  return make(std::move(fields), metadata_);
}

// This can fail on a valid schema: a.x and b.x both turn into c.x under the qualifier c.
RelResult<SchemaPtr> PlanSchema::with_qualifier(const std::optional<std::string>& qualifier) const {
  std::vector<QualifiedField> fields = fields_;
  for (auto& f : fields) f.qualifier = qualifier;
  return make(std::move(fields), metadata_);
}

// Names and qualifiers don't change, so make's rules still hold and the check is skipped; that is
// why this returns no error. WithNullable gives a new field and leaves the shared one as it was.
SchemaPtr PlanSchema::as_nullable() const {
  std::vector<QualifiedField> fields = fields_;
  for (auto& f : fields) f.field = f.field->WithNullable(true);
  return SchemaPtr(new PlanSchema(std::move(fields), metadata_));
}

RelResult<SchemaPtr> PlanSchema::with_metadata(
    std::shared_ptr<const arrow::KeyValueMetadata> metadata) const {
  return make(fields_, std::move(metadata));
}

bool PlanSchema::equals(const PlanSchema& other) const {
  if (this == &other) return true;
  if (fields_.size() != other.fields_.size()) return false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].qualifier != other.fields_[i].qualifier) return false;
    if (!fields_[i].field->Equals(*other.fields_[i].field, /*check_metadata=*/true)) return false;
  }
  // Absent metadata and metadata without entries count as equal. When both flags are false the
  // comparison below is skipped, so a null pointer is not dereferenced.
  const bool a = metadata_ && metadata_->size() > 0;
  const bool b = other.metadata_ && other.metadata_->size() > 0;
  if (a != b) return false;
  return !a || metadata_->Equals(*other.metadata_);
}

bool PlanSchema::equivalent_names_and_types(const PlanSchema& other) const {
  if (fields_.size() != other.fields_.size()) return false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].field->name() != other.fields_[i].field->name()) return false;
    if (!fields_[i].field->type()->Equals(*other.fields_[i].field->type())) return false;
  }
  return true;
}

// Schemas that are equal must hash alike, so anything added here must also be compared in equals.
// Nullability and field metadata are left out and schema metadata adds just its size, which is 0
// for both null and empty; schemas differing only in these collide and need equals to tell them
// apart.
size_t PlanSchema::hash() const {
  size_t h = fields_.size();
  for (const auto& f : fields_) {
    h = h * 31 + std::hash<std::string>()(f.qualifier.value_or("")) ;
    h = h * 31 + std::hash<std::string>()(f.field->name());
    h = h * 31 + f.field->type()->Hash();
  }
  return h * 31 + (metadata_ ? metadata_->size() : 0);
}

std::string PlanSchema::to_string() const {
  std::string out = "[";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    out += column(i).flat_name();
    out += ":";
    out += type_display(*fields_[i].field->type());
    if (fields_[i].field->nullable()) out += ";N";
  }
  return out + "]";
}

namespace {

std::string unit_name(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND:
      return "Second";
    case arrow::TimeUnit::MILLI:
      return "Millisecond";
    case arrow::TimeUnit::MICRO:
      return "Microsecond";
    case arrow::TimeUnit::NANO:
      return "Nanosecond";
  }
  // Reached only for a value outside the four units.
  return "?";
}

// Nested fields mark the opposite case from PlanSchema::to_string: there nullable fields get ";N",
// here the non-nullable ones get " non-null".
std::string field_display(const arrow::Field& f) {
  return "\"" + f.name() + "\": " + type_display(*f.type()) + (f.nullable() ? "" : " non-null");
}

}  // namespace

// The type id decides which Arrow class each cast goes to, so the two must stay in step. Nested
// types recurse through field_display: a list of non-null 64-bit integers whose field is called
// item reads List("item": Int64 non-null).
std::string type_display(const arrow::DataType& type) {
  using arrow::Type;
  switch (type.id()) {
    case Type::NA:
      return "Null";
    case Type::BOOL:
      return "Boolean";
    case Type::INT8:
      return "Int8";
    case Type::INT16:
      return "Int16";
    case Type::INT32:
      return "Int32";
    case Type::INT64:
      return "Int64";
    case Type::UINT8:
      return "UInt8";
    case Type::UINT16:
      return "UInt16";
    case Type::UINT32:
      return "UInt32";
    case Type::UINT64:
      return "UInt64";
    case Type::HALF_FLOAT:
      return "Float16";
    case Type::FLOAT:
      return "Float32";
    case Type::DOUBLE:
      return "Float64";
    case Type::STRING:
      return "Utf8";
    case Type::LARGE_STRING:
      return "LargeUtf8";
    case Type::STRING_VIEW:
      return "Utf8View";
    case Type::BINARY:
      return "Binary";
    case Type::LARGE_BINARY:
      return "LargeBinary";
    case Type::FIXED_SIZE_BINARY:
      return "FixedSizeBinary(" +
             std::to_string(static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width()) +
             ")";
    case Type::DATE32:
      return "Date32";
    case Type::DATE64:
      return "Date64";
    case Type::TIME32:
      return "Time32(" + unit_name(static_cast<const arrow::Time32Type&>(type).unit()) + ")";
    case Type::TIME64:
      return "Time64(" + unit_name(static_cast<const arrow::Time64Type&>(type).unit()) + ")";
    case Type::TIMESTAMP: {
      const auto& t = static_cast<const arrow::TimestampType&>(type);
      // Without a time zone this reads, for example, Timestamp(Microsecond, None).
      return "Timestamp(" + unit_name(t.unit()) + ", " +
             (t.timezone().empty() ? std::string("None") : "Some(\"" + t.timezone() + "\")") +
             ")";
    }
    case Type::DURATION:
      return "Duration(" + unit_name(static_cast<const arrow::DurationType&>(type).unit()) + ")";
    case Type::LIST:
      return "List(" + field_display(*static_cast<const arrow::ListType&>(type).value_field()) +
             ")";
    case Type::LARGE_LIST:
      return "LargeList(" +
             field_display(*static_cast<const arrow::LargeListType&>(type).value_field()) + ")";
    case Type::FIXED_SIZE_LIST: {
      const auto& t = static_cast<const arrow::FixedSizeListType&>(type);
      return "FixedSizeList(" + std::to_string(t.list_size()) + " x " +
             field_display(*t.value_field()) + ")";
    }
    case Type::STRUCT: {
      // A value of mixed kinds is one Cypher value to the user; its tagged layout is ours.
      // A user's map of those names is a map all the same.
      if (is_mixed_value_type(type)) return "Any";
      std::string out = "Struct(";
      for (int i = 0; i < type.num_fields(); ++i) {
        if (i) out += ", ";
        out += field_display(*type.field(i));
      }
      return out + ")";
    }
    case Type::MAP:
      // The text inside the brackets is Arrow's own spelling, so key and value types are not named
      // as elsewhere here.
      return "Map(" + type.ToString() + ")";
    case Type::DICTIONARY: {
      const auto& t = static_cast<const arrow::DictionaryType&>(type);
      return "Dictionary(" + type_display(*t.index_type()) + ", " +
             type_display(*t.value_type()) + ")";
    }
    default:
      return type.ToString();
  }
}

}  // namespace kw::relational
