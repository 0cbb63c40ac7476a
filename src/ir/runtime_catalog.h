#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"

namespace kw::ir {

// Labels and relation types share one id sequence that starts here, so that a runtime
// label id can never equal an ontology entity-type id (those count up from 0). The stored
// `type_id` columns then name exactly one label whichever of the two assigned it.
inline constexpr uint32_t kRuntimeTypeIdBase = 0x80000000u;
// Plans carry runtime relation-type ids with this bit set.
inline constexpr uint32_t kRuntimeRelationTypeBit = 0x80000000u;

enum class RuntimeEntryKind : uint8_t {
  kEntityType = 0,
  kRelationType = 1,
  kProperty = 2,
};

// "entity_type", "relation_type" or "property".
std::string_view entry_kind_text(RuntimeEntryKind kind);
std::optional<RuntimeEntryKind> parse_entry_kind(std::string_view text);

struct RuntimeCatalogEntry {
  std::string name;
  std::optional<std::string> owner_label;
  uint64_t observation_count = 0;
  int64_t first_seen = 0;  // microseconds since the Unix epoch, UTC
  int64_t last_seen = 0;
  uint32_t runtime_id = 0;
  RuntimeEntryKind kind = RuntimeEntryKind::kEntityType;

  bool operator==(const RuntimeCatalogEntry&) const = default;
};

// The catalog clock: wall-clock microseconds since the epoch, 0 before it, clamped at the top.
int64_t runtime_catalog_now();
int64_t runtime_catalog_micros(int64_t nanos_since_epoch);

// Plan form of a runtime relation-type id.
uint32_t encode_runtime_relation_type_id(uint32_t runtime_id);
// True for ids in the runtime range of labels and relation types.
bool is_runtime_type_id(uint32_t id);

// Where a catalog stands. The epoch moves only when the catalog is replaced whole (a clear, a
// reload, a saved catalog put back, another writer's generation adopted): ids read at an older
// epoch may name other things now. The revision moves with every name gained: a holder whose
// new names took the next ids sees them still next only while it is unchanged.
struct CatalogStamp {
  uint64_t epoch = 0;
  uint64_t revision = 0;
  bool operator==(const CatalogStamp&) const = default;
};

// Interned label, relation-type and property names of one engine. A plain value: no
// internal locking, and a copy is deep and independent. Every change is whole or none: a
// failed allocation leaves the catalog as it was.
class RuntimeCatalog final {
 public:
  RuntimeCatalog() = default;
  // A copy constructed starts at its source's stamp.
  RuntimeCatalog(const RuntimeCatalog&) = default;
  RuntimeCatalog(RuntimeCatalog&&) noexcept = default;
  // Assignment, copy or move, is a replacement: the target's epoch moves past both catalogs'
  // epochs, so `saved = engine_catalog` leaves `saved` at a stamp the engine's catalog never
  // had. A holder that compares stamps reads the source's stamp itself, and a catalog that
  // only gained names goes back through `take_grown`, which keeps the epoch.
  // The copy is made first, so one that runs out of memory leaves this catalog untouched.
  RuntimeCatalog& operator=(const RuntimeCatalog& other);
  RuntimeCatalog& operator=(RuntimeCatalog&& other) noexcept;

  // Takes `grown`, made from this catalog as it is now and since given only more names and
  // counts: the epoch stays, as every id read here still names what it named, and the
  // revision moves by the names gained.
  void take_grown(RuntimeCatalog&& grown) noexcept;

  // Each returns the name's runtime id, registering it on first sight. Fails only when the
  // kind's id sequence is exhausted (possible after reading a table that holds the top id).
  Result<uint32_t> intern_label(std::string_view name);
  Result<uint32_t> intern_relation_type(std::string_view name);
  Result<uint32_t> intern_property(std::string_view name, std::optional<std::string_view> owner);
  // The same with an explicit clock reading.
  Result<uint32_t> intern_label_at(std::string_view name, int64_t now);
  Result<uint32_t> intern_relation_type_at(std::string_view name, int64_t now);
  Result<uint32_t> intern_property_at(std::string_view name,
                                      std::optional<std::string_view> owner, int64_t now);

  // Lookups that register nothing.
  std::optional<uint32_t> find_label(std::string_view name) const;
  std::optional<uint32_t> find_relation_type(std::string_view name) const;
  std::optional<uint32_t> find_property(std::string_view name,
                                        std::optional<std::string_view> owner) const;

  // Names of the relation-type entries, in registration order; they point into the catalog.
  std::vector<std::string_view> relation_type_names() const;

  const std::vector<RuntimeCatalogEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  uint64_t next_type_id() const { return next_type_id_; }
  uint64_t next_property_id() const { return next_property_id_; }
  // Meeting a known name again only counts it and leaves the stamp: no id changes its meaning.
  CatalogStamp stamp() const { return {epoch_, revision_}; }

  // The stored table: the seven columns of `runtime_catalog_schema`, one row per entry.
  std::shared_ptr<arrow::RecordBatch> to_record_batch() const;
  static Result<RuntimeCatalog> from_record_batch(const arrow::RecordBatch& batch);

  bool operator==(const RuntimeCatalog& other) const;

 private:
  // The names and ids only; the epoch and revision are the caller's to set.
  void take_names(RuntimeCatalog&& from) noexcept;
  struct PropertyKey {
    std::string name;
    std::optional<std::string> owner;
  };
  struct PropertyKeyView {
    std::string_view name;
    std::optional<std::string_view> owner;
  };
  struct PropertyKeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      if (a.name != b.name) return a.name < b.name;
      if (a.owner.has_value() != b.owner.has_value()) return !a.owner.has_value();
      return a.owner.has_value() && std::string_view(*a.owner) < std::string_view(*b.owner);
    }
  };
  using NameIndex = std::map<std::string, size_t, std::less<>>;

  Result<uint32_t> intern(RuntimeEntryKind kind, std::string_view name,
                          std::optional<std::string_view> owner, int64_t now);
  std::optional<size_t> position(RuntimeEntryKind kind, std::string_view name,
                                 std::optional<std::string_view> owner) const;
  // Appends an entry, points its index key at it and moves the kind's sequence past its id.
  void append(RuntimeCatalogEntry entry);

  std::vector<RuntimeCatalogEntry> entries_;
  NameIndex label_index_;
  NameIndex relation_type_index_;
  std::map<PropertyKey, size_t, PropertyKeyLess> property_index_;
  // 64-bit so that "past the top id" is representable; the ids themselves are 32-bit.
  uint64_t next_type_id_ = kRuntimeTypeIdBase;
  uint64_t next_property_id_ = 0;
  uint64_t epoch_ = 0;
  uint64_t revision_ = 0;
};

// The shared schema of the stored table.
const std::shared_ptr<arrow::Schema>& runtime_catalog_schema();

// The Storage error (code KW_IO) of the catalog table reader.
KwError storage_error(std::string message);

}  // namespace kw::ir
