#include "ontology/ontology_doc.h"

#include <array>

#include "contract/json_writer.h"

namespace kw::ontology {

std::string_view to_text(PropertyValueType type) {
  return kPropertyValueTypeNames[static_cast<size_t>(type)];
}

std::string_view to_text(ConstraintKind kind) {
  return kConstraintKindNames[static_cast<size_t>(kind)];
}

namespace {

// Writes the members of one record, placing the separating commas.
class RecordWriter final {
 public:
  explicit RecordWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~RecordWriter() { out_.push_back('}'); }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    kw::append_json_string(out_, name);
    out_.push_back(':');
    return out_;
  }
  void text(std::string_view name, std::string_view value) { kw::append_json_string(key(name), value); }
  void flag(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <typename T, typename WriteOne>
void write_list(RecordWriter& record, std::string_view name, const std::vector<T>& items,
                WriteOne write_one) {
  std::string& out = record.key(name);
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_one(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

void write_compact_ontology_json(const OntologyDoc& doc, std::string& out) {
  RecordWriter root(out);
  root.text("ontology_id", doc.ontology_id);
  root.text("version", doc.version);
  write_list(root, "entity_types", doc.entity_types, [](std::string& o, const EntityTypeDef& e) {
    RecordWriter r(o);
    r.text("name", e.name);
    r.flag("abstract", e.abstract);
    r.optional_text("parent", e.parent);
  });
  write_list(root, "relation_types", doc.relation_types,
             [](std::string& o, const RelationTypeDef& rel) {
               RecordWriter r(o);
               r.text("name", rel.name);
               r.text("src", rel.src);
               r.text("dst", rel.dst);
               r.optional_text("inverse", rel.inverse);
               RecordWriter s(r.key("semantic"));
               s.flag("transitive", rel.semantic.transitive);
               s.flag("symmetric", rel.semantic.symmetric);
               s.flag("reflexive", rel.semantic.reflexive);
               s.flag("functional", rel.semantic.functional);
               s.flag("inverse_functional", rel.semantic.inverse_functional);
               s.flag("acyclic", rel.semantic.acyclic);
             });
  write_list(root, "properties", doc.properties, [](std::string& o, const PropertyDef& p) {
    RecordWriter r(o);
    r.text("owner", p.owner);
    r.text("name", p.name);
    r.text("type", to_text(p.type));
    r.flag("nullable", p.nullable);
    r.flag("multivalued", p.multivalued);
    r.optional_text("default_json", p.default_json);
  });
  write_list(root, "constraints", doc.constraints, [](std::string& o, const ConstraintDef& c) {
    RecordWriter r(o);
    r.text("owner", c.owner);
    r.text("kind", to_text(c.kind));
    r.optional_text("expr_json", c.expr_json);
  });
  write_list(root, "migrations", doc.migrations, [](std::string& o, const MigrationDef& m) {
    RecordWriter r(o);
    r.text("from_version", m.from_version);
    r.text("to_version", m.to_version);
    r.text("transform_kind", m.transform_kind);
    r.optional_text("script_ref", m.script_ref);
    r.optional_text("checksum", m.checksum);
  });
}

}  // namespace kw::ontology
