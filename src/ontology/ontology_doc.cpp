#include "ontology/ontology_doc.h"

#include <algorithm>
#include <tuple>

namespace kw::ontology {

std::string_view to_text(PropertyValueType type) {
  return kPropertyValueTypeNames[static_cast<size_t>(type)];
}

std::string_view to_text(ConstraintKind kind) {
  return kConstraintKindNames[static_cast<size_t>(kind)];
}

namespace {

// One walk of the document for the compact and pretty texts: both are the same calls into the
// writer, which alone knows the layout.
void optional_field(JsonWriter& w, std::string_view name, const std::optional<std::string>& text) {
  if (text) w.field(name, *text);
}

template <typename T, typename WriteOne>
void list_field(JsonWriter& w, std::string_view name, const std::vector<T>& items,
                WriteOne write_one) {
  w.key(name).begin_array();
  for (const T& item : items) {
    w.begin_object();
    write_one(item);
    w.end_object();
  }
  w.end_array();
}

void write_doc(const OntologyDoc& doc, JsonWriter& w) {
  w.begin_object();
  w.field("ontology_id", doc.ontology_id);
  w.field("version", doc.version);
  list_field(w, "entity_types", doc.entity_types, [&](const EntityTypeDef& e) {
    w.field("name", e.name).field_bool("abstract", e.abstract);
    optional_field(w, "parent", e.parent);
  });
  list_field(w, "relation_types", doc.relation_types, [&](const RelationTypeDef& r) {
    w.field("name", r.name).field("src", r.src).field("dst", r.dst);
    optional_field(w, "inverse", r.inverse);
    w.key("semantic").begin_object();
    w.field_bool("transitive", r.semantic.transitive)
        .field_bool("symmetric", r.semantic.symmetric)
        .field_bool("reflexive", r.semantic.reflexive)
        .field_bool("functional", r.semantic.functional)
        .field_bool("inverse_functional", r.semantic.inverse_functional)
        .field_bool("acyclic", r.semantic.acyclic);
    w.end_object();
  });
  list_field(w, "properties", doc.properties, [&](const PropertyDef& p) {
    w.field("owner", p.owner).field("name", p.name).field("type", to_text(p.type));
    w.field_bool("nullable", p.nullable).field_bool("multivalued", p.multivalued);
    optional_field(w, "default_json", p.default_json);
  });
  list_field(w, "constraints", doc.constraints, [&](const ConstraintDef& c) {
    w.field("owner", c.owner).field("kind", to_text(c.kind));
    optional_field(w, "expr_json", c.expr_json);
  });
  list_field(w, "migrations", doc.migrations, [&](const MigrationDef& m) {
    w.field("from_version", m.from_version)
        .field("to_version", m.to_version)
        .field("transform_kind", m.transform_kind);
    optional_field(w, "script_ref", m.script_ref);
    optional_field(w, "checksum", m.checksum);
  });
  w.end_object();
}

void put_optional(JsonValue& object, const char* name, const std::optional<std::string>& text) {
  if (text) object[name] = *text;
}

template <typename T, typename Convert>
JsonValue value_list(const std::vector<T>& items, Convert convert) {
  JsonValue out = JsonValue::array();
  for (const T& item : items) out.push_back(convert(item));
  return out;
}

}  // namespace

void write_compact_ontology_json(const OntologyDoc& doc, std::string& out) {
  JsonWriter w(out, JsonStyle::kCompact);
  write_doc(doc, w);
}

void write_ontology_doc_pretty(const OntologyDoc& doc, std::string& out) {
  JsonWriter w(out, JsonStyle::kPretty);
  write_doc(doc, w);
}

JsonValue ontology_doc_to_json_value(const OntologyDoc& doc) {
  JsonValue out = JsonValue::object();
  out["ontology_id"] = doc.ontology_id;
  out["version"] = doc.version;
  out["entity_types"] = value_list(doc.entity_types, [](const EntityTypeDef& e) {
    JsonValue o = {{"name", e.name}, {"abstract", e.abstract}};
    put_optional(o, "parent", e.parent);
    return o;
  });
  out["relation_types"] = value_list(doc.relation_types, [](const RelationTypeDef& r) {
    JsonValue o = {{"name", r.name}, {"src", r.src}, {"dst", r.dst}};
    put_optional(o, "inverse", r.inverse);
    o["semantic"] = {{"transitive", r.semantic.transitive},
                     {"symmetric", r.semantic.symmetric},
                     {"reflexive", r.semantic.reflexive},
                     {"functional", r.semantic.functional},
                     {"inverse_functional", r.semantic.inverse_functional},
                     {"acyclic", r.semantic.acyclic}};
    return o;
  });
  out["properties"] = value_list(doc.properties, [](const PropertyDef& p) {
    JsonValue o = {{"owner", p.owner},
                   {"name", p.name},
                   {"type", std::string(to_text(p.type))},
                   {"nullable", p.nullable},
                   {"multivalued", p.multivalued}};
    put_optional(o, "default_json", p.default_json);
    return o;
  });
  out["constraints"] = value_list(doc.constraints, [](const ConstraintDef& c) {
    JsonValue o = {{"owner", c.owner}, {"kind", std::string(to_text(c.kind))}};
    put_optional(o, "expr_json", c.expr_json);
    return o;
  });
  out["migrations"] = value_list(doc.migrations, [](const MigrationDef& m) {
    JsonValue o = {{"from_version", m.from_version},
                   {"to_version", m.to_version},
                   {"transform_kind", m.transform_kind}};
    put_optional(o, "script_ref", m.script_ref);
    put_optional(o, "checksum", m.checksum);
    return o;
  });
  return out;
}

namespace {

// A stable sort that moves each record once: the order is found over indices, and a list that
// is in order already is left alone.
template <typename T, typename Less>
void stable_sort_records(std::vector<T>& items, Less less) {
  if (std::is_sorted(items.begin(), items.end(), less)) return;
  std::vector<uint32_t> order(items.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return less(items[a], items[b]); });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const uint32_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace

OntologyDoc canonicalize_ontology_order(OntologyDoc doc) {
  stable_sort_records(doc.entity_types, [](const auto& a, const auto& b) { return a.name < b.name; });
  stable_sort_records(doc.relation_types, [](const auto& a, const auto& b) {
    return std::tie(a.name, a.src, a.dst) < std::tie(b.name, b.src, b.dst);
  });
  stable_sort_records(doc.properties, [](const auto& a, const auto& b) {
    return std::tie(a.owner, a.name) < std::tie(b.owner, b.name);
  });
  stable_sort_records(doc.constraints, [](const auto& a, const auto& b) {
    // std::optional orders an absent expression before any present one.
    return std::tie(a.owner, a.kind, a.expr_json) < std::tie(b.owner, b.kind, b.expr_json);
  });
  return doc;
}

}  // namespace kw::ontology
