/*
 * Writes an ontology document as compact or pretty JSON, builds the matching JSON value, and puts
 * the document's lists into canonical order. The text forms share one set of member writers, so
 * they differ in layout and in when text leaves the buffer, not in content. For piecewise output
 * the JSON writer appends to a sink's buffer, which is drained between records and once more at
 * the end. The same comparators sort the lists, check their order and stop a fed document that is
 * out of order, so all three agree on what canonical means.
 */
#include "ontology/ontology_doc.h"

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <tuple>
#include <vector>

#include "ontology/record_feed.h"

namespace kw::ontology {

// The enumerator's value is the index, so the enum and its name table must keep the same order and
// length: kFloat64 is 2 and gives "float64".
std::string_view to_text(PropertyValueType type) {
  return kPropertyValueTypeNames[static_cast<size_t>(type)];
}

std::string_view to_text(ConstraintKind kind) {
  return kConstraintKindNames[static_cast<size_t>(kind)];
}

namespace {

std::string_view flag_text(bool v) { return v ? "true" : "false"; }

// Up to `N` members, the optional ones only when present, written in one call.
template <size_t N>
struct MemberList {
  // `N` must cover every call made on the list, since the slots are filled without a bounds check.
  // An entity type without a parent fills two of its three slots, and `size` keeps the third out
  // of the text.
  std::array<JsonMember, N> items;
  size_t size = 0;
  void add(std::string_view name, std::string_view text) { items[size++] = {name, text, true}; }
  void flag(std::string_view name, bool v) { items[size++] = {name, flag_text(v), false}; }
  void optional(std::string_view name, const std::optional<std::string>& text) {
    if (text) add(name, *text);
  }
  void write(JsonWriter& w) const { w.members(std::span<const JsonMember>(items.data(), size)); }
};

// The members of each record, and about the size of its pretty text (the fixed part plus its
// texts), so that a piece is written into one buffer instead of growing it by doubling.
size_t optional_size(const std::optional<std::string>& t) { return t ? t->size() + 24 : 0; }

// The order of these calls is the order in the text. The ontology checksum covers the compact
// bytes, so moving or renaming a member changes it even for an unchanged document.
void write_members(JsonWriter& w, const EntityTypeDef& e) {
  MemberList<3> m;
  m.add("name", e.name);
  m.flag("abstract", e.abstract);
  m.optional("parent", e.parent);
  m.write(w);
}
// Serves only to reserve memory, so it may be off: escaped characters can make the real text
// longer, and the string then grows. A 6-byte name with a 5-byte parent counts as 64 + 6 + 29 =
// 99.
size_t pretty_size(const EntityTypeDef& e) { return 64 + e.name.size() + optional_size(e.parent); }

void write_members(JsonWriter& w, const RelationTypeDef& r) {
  MemberList<4> m;
  m.add("name", r.name);
  m.add("src", r.src);
  m.add("dst", r.dst);
  m.optional("inverse", r.inverse);
  m.write(w);
  w.key("semantic").begin_object();
  // Flags that are false are written as well, so the nested object has the same six members for
  // each relation type.
  MemberList<6> flags;
  flags.flag("transitive", r.semantic.transitive);
  flags.flag("symmetric", r.semantic.symmetric);
  flags.flag("reflexive", r.semantic.reflexive);
  flags.flag("functional", r.semantic.functional);
  flags.flag("inverse_functional", r.semantic.inverse_functional);
  flags.flag("acyclic", r.semantic.acyclic);
  flags.write(w);
  w.end_object();
}
size_t pretty_size(const RelationTypeDef& r) {
  return 320 + r.name.size() + r.src.size() + r.dst.size() + optional_size(r.inverse);
}

void write_members(JsonWriter& w, const PropertyDef& p) {
  MemberList<6> m;
  m.add("owner", p.owner);
  m.add("name", p.name);
  m.add("type", to_text(p.type));
  m.flag("nullable", p.nullable);
  m.flag("multivalued", p.multivalued);
  m.optional("default_json", p.default_json);
  m.write(w);
}
size_t pretty_size(const PropertyDef& p) {
  return 128 + p.owner.size() + p.name.size() + optional_size(p.default_json);
}

void write_members(JsonWriter& w, const ConstraintDef& c) {
  MemberList<3> m;
  m.add("owner", c.owner);
  m.add("kind", to_text(c.kind));
  m.optional("expr_json", c.expr_json);
  m.write(w);
}
size_t pretty_size(const ConstraintDef& c) {
  return 80 + c.owner.size() + optional_size(c.expr_json);
}

void write_members(JsonWriter& w, const MigrationDef& m) {
  MemberList<5> list;
  list.add("from_version", m.from_version);
  list.add("to_version", m.to_version);
  list.add("transform_kind", m.transform_kind);
  list.optional("script_ref", m.script_ref);
  list.optional("checksum", m.checksum);
  list.write(w);
}
size_t pretty_size(const MigrationDef& m) {
  return 160 + m.from_version.size() + m.to_version.size() + m.transform_kind.size() +
         optional_size(m.script_ref) + optional_size(m.checksum);
}

template <typename T>
size_t pretty_size(std::span<const T> items) {
  size_t n = 0;
  for (const T& item : items) n += pretty_size(item);
  return n;
}

// The pretty export's text handed on in pieces: after each record, a buffer past its size is
// passed to `emit` and cleared, so the whole text is never held at once and the buffer's memory
// is reused. The first failure of `emit` stops the walk.
class PieceSink final {
 public:
  PieceSink(size_t piece_bytes, const std::function<Status(std::string_view)>& emit)
      : piece_bytes_(piece_bytes), emit_(emit) {
    // The spare room lets the record that crosses the piece size usually finish without growing
    // the buffer.
    buffer.reserve(piece_bytes + 4096);
  }

  // Public because the JSON writer appends to it directly. Draining empties the string but does
  // not replace it, so the writer can go on with the same object.
  std::string buffer;

  bool failed() const { return !status_; }
  // Runs between records, so no piece ends inside one. With a piece size of 1000 and records of
  // about 400 bytes, nothing leaves at 400 or 800, and the third record sends about 1200.
  void after_record() {
    if (buffer.size() >= piece_bytes_) drain();
  }
  // Must follow the last write, because the closing brackets are still in the buffer. After a
  // failure it emits nothing and just returns the stored error.
  Status finish() {
    drain();
    return status_;
  }

 private:
  void drain() {
    // An empty piece is not emitted, and neither is anything after a failure. The buffer is
    // cleared even then, so text written before the walk notices does not pile up.
    if (status_ && !buffer.empty()) status_ = emit_(buffer);
    buffer.clear();
  }

  size_t piece_bytes_;
  // Held by reference, so the caller's function must outlive the sink.
  const std::function<Status(std::string_view)>& emit_;
  Status status_ = ok();
};

template <typename T>
void list_field(JsonWriter& w, std::string_view name, const std::vector<T>& items,
                PieceSink* pieces) {
  w.key(name).begin_array();
  for (const T& item : items) {
    w.begin_object();
    write_members(w, item);
    w.end_object();
    if (pieces != nullptr) {
      // Leaves the array open, which does no harm because the text is already lost. The walk still
      // enters the remaining lists, and each writes at most one record before stopping here.
      if (pieces->failed()) return;
      pieces->after_record();
    }
  }
  w.end_array();
}

// One walk of the document for the compact and pretty texts: both are the same calls into the
// writer, which alone knows the layout. With `pieces` the text is handed on as it grows.
void write_doc(const OntologyDoc& doc, JsonWriter& w, PieceSink* pieces = nullptr) {
  w.begin_object();
  w.field("ontology_id", doc.ontology_id);
  w.field("version", doc.version);
  list_field(w, "entity_types", doc.entity_types, pieces);
  list_field(w, "relation_types", doc.relation_types, pieces);
  list_field(w, "properties", doc.properties, pieces);
  list_field(w, "constraints", doc.constraints, pieces);
  list_field(w, "migrations", doc.migrations, pieces);
  w.end_object();
}

// An absent text leaves the key out instead of storing null, as the text writers do.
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

// The spans are spelled out because the template cannot deduce its record type from a vector.
size_t pretty_size_estimate(const OntologyDoc& doc) {
  return 256 + doc.ontology_id.size() + doc.version.size() +
         pretty_size(std::span<const EntityTypeDef>(doc.entity_types)) +
         pretty_size(std::span<const RelationTypeDef>(doc.relation_types)) +
         pretty_size(std::span<const PropertyDef>(doc.properties)) +
         pretty_size(std::span<const ConstraintDef>(doc.constraints)) +
         pretty_size(std::span<const MigrationDef>(doc.migrations));
}

}  // namespace

void write_ontology_doc_pretty(const OntologyDoc& doc, std::string& out) {
  out.reserve(out.size() + pretty_size_estimate(doc));
  JsonWriter w(out, JsonStyle::kPretty);
  write_doc(doc, w);
}

// The sink is built before the writer that appends to its buffer, and so outlives it.
Status write_ontology_doc_pretty(const OntologyDoc& doc, size_t piece_bytes,
                                 const std::function<Status(std::string_view)>& emit) {
  PieceSink pieces(piece_bytes, emit);
  JsonWriter w(pieces.buffer, JsonStyle::kPretty);
  write_doc(doc, w, &pieces);
  return pieces.finish();
}

// Builds the members separately from the `write_members` overloads, so a member added to a record
// must be added in both places.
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
  // Indices are 32 bits wide, so a list must stay below 2^32 records; the loader admits at most a
  // million in all.
  std::vector<uint32_t> order(items.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return less(items[a], items[b]); });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  // Moving starts only after the sort, whose comparisons still read `items`. For names c, a, b the
  // order is 1, 2, 0, and each index occurs once, so no record is moved from twice.
  for (const uint32_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// Only the name counts, so entity types sharing a name tie and keep their given order.
constexpr auto kEntityBefore = [](const EntityTypeDef& a, const EntityTypeDef& b) {
  return a.name < b.name;
};
constexpr auto kRelationBefore = [](const RelationTypeDef& a, const RelationTypeDef& b) {
  return std::tie(a.name, a.src, a.dst) < std::tie(b.name, b.src, b.dst);
};
constexpr auto kPropertyBefore = [](const PropertyDef& a, const PropertyDef& b) {
  return std::tie(a.owner, a.name) < std::tie(b.owner, b.name);
};
// std::optional orders an absent expression before any present one.
constexpr auto kConstraintBefore = [](const ConstraintDef& a, const ConstraintDef& b) {
  // The kind compares by enumerator value, not by spelling: kUniqueProperty comes before
  // kCustomExpr although "custom_expr" is the smaller text. Reordering the enum would change the
  // canonical order.
  return std::tie(a.owner, a.kind, a.expr_json) < std::tie(b.owner, b.kind, b.expr_json);
};

}  // namespace

// Takes the document by value, so a caller that moves it in pays for no copy of the records.
OntologyDoc canonicalize_ontology_order(OntologyDoc doc) {
  stable_sort_records(doc.entity_types, kEntityBefore);
  stable_sort_records(doc.relation_types, kRelationBefore);
  stable_sort_records(doc.properties, kPropertyBefore);
  stable_sort_records(doc.constraints, kConstraintBefore);
  return doc;
}

// Must use the same comparators, and leave out migrations, just as the sort does. Equal neighbours
// count as sorted, which fits a stable sort that would not move them.
bool in_canonical_ontology_order(const OntologyDoc& doc) {
  return std::ranges::is_sorted(doc.entity_types, kEntityBefore) &&
         std::ranges::is_sorted(doc.relation_types, kRelationBefore) &&
         std::ranges::is_sorted(doc.properties, kPropertyBefore) &&
         std::ranges::is_sorted(doc.constraints, kConstraintBefore);
}

namespace {

// Never puts one migration before another, so the order check in the fed walk cannot fail for
// them.
constexpr auto kMigrationsAsGiven = [](const MigrationDef&, const MigrationDef&) { return false; };

// One list as its records arrive; false when the read was abandoned, a record comes before the
// one ahead of it, or a piece could not be handed on.
template <typename T, typename Less>
bool fed_list_field(JsonWriter& w, std::string_view name, OntologyRecordFeed& feed,
                    PieceSink& pieces, Less less) {
  w.key(name).begin_array();
  // Points into the feed and is read after the next wait, so records already delivered must stay
  // in place.
  const T* previous = nullptr;
  for (size_t i = 0;; ++i) {
    const T* item = feed.wait<T>(i);
    if (item == nullptr) break;
    // Ties pass: names a, a, b are all written, while a, c, b stops at b, when a and c may already
    // have been emitted.
    if (previous != nullptr && less(*item, *previous)) return false;
    w.begin_object();
    write_members(w, *item);
    w.end_object();
    if (pieces.failed()) return false;
    pieces.after_record();
    previous = item;
  }
  // A null record ends the loop both at the end of a list and when the read gave up; this tells
  // the two apart before the array is closed.
  if (feed.abandoned()) return false;
  w.end_array();
  return true;
}

}  // namespace

Result<bool> write_ontology_doc_pretty(std::string_view ontology_id, std::string_view version,
                                       OntologyRecordFeed& feed, size_t piece_bytes,
                                       const std::function<Status(std::string_view)>& emit) {
  // The destructor tells the feed that the writer is finished on every way out, including the
  // early returns and an exception.
  struct Done {
    OntologyRecordFeed& feed;
    ~Done() { feed.writer_done(); }
  } done{feed};
  PieceSink pieces(piece_bytes, emit);
  JsonWriter w(pieces.buffer, JsonStyle::kPretty);
  w.begin_object();
  w.field("ontology_id", ontology_id);
  w.field("version", version);
  // The first list that fails stops the chain, so no later list is waited for.
  const bool whole =
      fed_list_field<EntityTypeDef>(w, "entity_types", feed, pieces, kEntityBefore) &&
      fed_list_field<RelationTypeDef>(w, "relation_types", feed, pieces, kRelationBefore) &&
      fed_list_field<PropertyDef>(w, "properties", feed, pieces, kPropertyBefore) &&
      fed_list_field<ConstraintDef>(w, "constraints", feed, pieces, kConstraintBefore) &&
      fed_list_field<MigrationDef>(w, "migrations", feed, pieces, kMigrationsAsGiven);
  // Asked before `whole`, because a failed emit also makes a list return false and would otherwise
  // pass for an abandoned read. It also catches a failure on the very last record, where `whole`
  // is still true.
  if (pieces.failed()) return fail(pieces.finish().error());
  // Not an error, but pieces already emitted are not taken back, and what is left in the buffer is
  // dropped.
  if (!whole) return false;
  w.end_object();
  // The tail can fail to be handed on too, so true is returned only after it has gone out.
  KW_TRY(pieces.finish());
  return true;
}

}  // namespace kw::ontology
