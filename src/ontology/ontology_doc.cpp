#include "ontology/ontology_doc.h"

#include <algorithm>
#include <array>
#include <span>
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

std::string_view flag_text(bool v) { return v ? "true" : "false"; }

// Up to `N` members, the optional ones only when present, written in one call.
template <size_t N>
struct MemberList {
  std::array<JsonMember, N> items;
  size_t size = 0;
  void add(std::string_view name, std::string_view text) { items[size++] = {name, text, true}; }
  void flag(std::string_view name, bool v) { items[size++] = {name, flag_text(v), false}; }
  void optional(std::string_view name, const std::optional<std::string>& text) {
    if (text) add(name, *text);
  }
  void write(JsonWriter& w) const { w.members(std::span<const JsonMember>(items.data(), size)); }
};

void write_doc(const OntologyDoc& doc, JsonWriter& w) {
  w.begin_object();
  w.field("ontology_id", doc.ontology_id);
  w.field("version", doc.version);
  list_field(w, "entity_types", doc.entity_types, [&](const EntityTypeDef& e) {
    MemberList<3> m;
    m.add("name", e.name);
    m.flag("abstract", e.abstract);
    m.optional("parent", e.parent);
    m.write(w);
  });
  list_field(w, "relation_types", doc.relation_types, [&](const RelationTypeDef& r) {
    MemberList<4> m;
    m.add("name", r.name);
    m.add("src", r.src);
    m.add("dst", r.dst);
    m.optional("inverse", r.inverse);
    m.write(w);
    w.key("semantic").begin_object();
    MemberList<6> flags;
    flags.flag("transitive", r.semantic.transitive);
    flags.flag("symmetric", r.semantic.symmetric);
    flags.flag("reflexive", r.semantic.reflexive);
    flags.flag("functional", r.semantic.functional);
    flags.flag("inverse_functional", r.semantic.inverse_functional);
    flags.flag("acyclic", r.semantic.acyclic);
    flags.write(w);
    w.end_object();
  });
  list_field(w, "properties", doc.properties, [&](const PropertyDef& p) {
    MemberList<6> m;
    m.add("owner", p.owner);
    m.add("name", p.name);
    m.add("type", to_text(p.type));
    m.flag("nullable", p.nullable);
    m.flag("multivalued", p.multivalued);
    m.optional("default_json", p.default_json);
    m.write(w);
  });
  list_field(w, "constraints", doc.constraints, [&](const ConstraintDef& c) {
    MemberList<3> m;
    m.add("owner", c.owner);
    m.add("kind", to_text(c.kind));
    m.optional("expr_json", c.expr_json);
    m.write(w);
  });
  list_field(w, "migrations", doc.migrations, [&](const MigrationDef& m) {
    MemberList<5> list;
    list.add("from_version", m.from_version);
    list.add("to_version", m.to_version);
    list.add("transform_kind", m.transform_kind);
    list.optional("script_ref", m.script_ref);
    list.optional("checksum", m.checksum);
    list.write(w);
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

namespace {

// About the size of the pretty text, so that a large document is written into one buffer
// instead of growing it by doubling: the fixed part of each record plus its texts.
size_t pretty_size_estimate(const OntologyDoc& doc) {
  const auto opt = [](const std::optional<std::string>& t) { return t ? t->size() + 24 : 0; };
  size_t n = 256 + doc.ontology_id.size() + doc.version.size();
  for (const auto& e : doc.entity_types) n += 64 + e.name.size() + opt(e.parent);
  for (const auto& r : doc.relation_types) {
    n += 320 + r.name.size() + r.src.size() + r.dst.size() + opt(r.inverse);
  }
  for (const auto& p : doc.properties) {
    n += 128 + p.owner.size() + p.name.size() + opt(p.default_json);
  }
  for (const auto& c : doc.constraints) n += 80 + c.owner.size() + opt(c.expr_json);
  for (const auto& m : doc.migrations) {
    n += 160 + m.from_version.size() + m.to_version.size() + m.transform_kind.size() +
         opt(m.script_ref) + opt(m.checksum);
  }
  return n;
}

}  // namespace

void write_ontology_doc_pretty(const OntologyDoc& doc, std::string& out) {
  out.reserve(out.size() + pretty_size_estimate(doc));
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
