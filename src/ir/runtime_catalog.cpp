/*
 * Keeps an append-only vector of named entries, with ordered indexes from name to vector position
 * for each kind. The public intern calls all go through intern, which counts a known name again or
 * takes the next id and hands a new entry to append. Whole-catalog replacement goes through
 * assignment or take_grown, which share take_names and differ in how they move the epoch and
 * revision.
 */
#include "ir/runtime_catalog.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace kw::ir {

namespace {

// One past the largest 32-bit id; a sequence that has reached this value has no id left to give.
constexpr uint64_t kIdSpace = uint64_t{1} << 32;

}  // namespace

std::string_view entry_kind_text(RuntimeEntryKind kind) {
  switch (kind) {
    case RuntimeEntryKind::kEntityType:
      return "entity_type";
    case RuntimeEntryKind::kRelationType:
      return "relation_type";
    case RuntimeEntryKind::kProperty:
      return "property";
  }
  // Reached only by a value outside the enumerators, as a cast could produce; the switch covers
  // the named ones.
  return "property";
}

// The inverse of entry_kind_text. The match is exact and case-sensitive, and other text gives
// nullopt, so a caller can tell an unknown kind from a property.
std::optional<RuntimeEntryKind> parse_entry_kind(std::string_view text) {
  if (text == "entity_type") return RuntimeEntryKind::kEntityType;
  if (text == "relation_type") return RuntimeEntryKind::kRelationType;
  if (text == "property") return RuntimeEntryKind::kProperty;
  return std::nullopt;
}

// Division drops the remainder, so 1999 ns becomes 1 microsecond, and readings at or before the
// epoch become 0.
int64_t runtime_catalog_micros(int64_t nanos_since_epoch) {
  if (nanos_since_epoch <= 0) return 0;
  // Nanoseconds in 64 bits already bound the result far below the clamp.
  return nanos_since_epoch / 1000;
}

int64_t runtime_catalog_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch);
  return runtime_catalog_micros(nanos.count());
}

// Setting the bit is idempotent: 5 becomes 0x80000005, and an id already in the runtime range is
// unchanged.
uint32_t encode_runtime_relation_type_id(uint32_t runtime_id) {
  return runtime_id | kRuntimeRelationTypeBit;
}

bool is_runtime_type_id(uint32_t id) { return id >= kRuntimeTypeIdBase; }

Result<uint32_t> RuntimeCatalog::intern_label(std::string_view name) {
  return intern(RuntimeEntryKind::kEntityType, name, std::nullopt, runtime_catalog_now());
}

Result<uint32_t> RuntimeCatalog::intern_relation_type(std::string_view name) {
  return intern(RuntimeEntryKind::kRelationType, name, std::nullopt, runtime_catalog_now());
}

Result<uint32_t> RuntimeCatalog::intern_property(std::string_view name,
                                                 std::optional<std::string_view> owner) {
  return intern(RuntimeEntryKind::kProperty, name, owner, runtime_catalog_now());
}

Result<uint32_t> RuntimeCatalog::intern_label_at(std::string_view name, int64_t now) {
  return intern(RuntimeEntryKind::kEntityType, name, std::nullopt, now);
}

Result<uint32_t> RuntimeCatalog::intern_relation_type_at(std::string_view name, int64_t now) {
  return intern(RuntimeEntryKind::kRelationType, name, std::nullopt, now);
}

Result<uint32_t> RuntimeCatalog::intern_property_at(std::string_view name,
                                                    std::optional<std::string_view> owner,
                                                    int64_t now) {
  return intern(RuntimeEntryKind::kProperty, name, owner, now);
}

std::optional<uint32_t> RuntimeCatalog::find_label(std::string_view name) const {
  const auto pos = position(RuntimeEntryKind::kEntityType, name, std::nullopt);
  if (!pos) return std::nullopt;
  return entries_[*pos].runtime_id;
}

std::optional<uint32_t> RuntimeCatalog::find_relation_type(std::string_view name) const {
  const auto pos = position(RuntimeEntryKind::kRelationType, name, std::nullopt);
  if (!pos) return std::nullopt;
  return entries_[*pos].runtime_id;
}

std::optional<uint32_t> RuntimeCatalog::find_property(
    std::string_view name, std::optional<std::string_view> owner) const {
  const auto pos = position(RuntimeEntryKind::kProperty, name, owner);
  if (!pos) return std::nullopt;
  return entries_[*pos].runtime_id;
}

std::vector<std::string_view> RuntimeCatalog::relation_type_names() const {
  // Index positions, not entries: a name read twice from a table is listed once.
  std::vector<size_t> positions;
  positions.reserve(relation_type_index_.size());
  for (const auto& [name, pos] : relation_type_index_) positions.push_back(pos);
  // The index iterates in name order; sorting the positions restores registration order.
  std::sort(positions.begin(), positions.end(), std::less<size_t>());
  std::vector<std::string_view> names;
  names.reserve(positions.size());
  for (const size_t pos : positions) names.emplace_back(entries_[pos].name);
  return names;
}

RuntimeCatalog& RuntimeCatalog::operator=(const RuntimeCatalog& other) {
  if (this != &other) {
    RuntimeCatalog copy(other);
    *this = std::move(copy);
  }
  return *this;
}

RuntimeCatalog& RuntimeCatalog::operator=(RuntimeCatalog&& other) noexcept {
  if (this == &other) return *this;
  // Epochs 3 and 5 give 6, a value neither catalog has had, so a stamp taken from either before
  // the assignment no longer matches. The revision is taken over as it is, since the epoch alone
  // already marks the change.
  const uint64_t after = std::max(epoch_, other.epoch_) + 1;
  take_names(std::move(other));
  epoch_ = after;
  revision_ = other.revision_;
  return *this;
}

void RuntimeCatalog::take_grown(RuntimeCatalog&& grown) noexcept {
  // Counted before take_names, which replaces the entries both sizes are read from. Going from 10
  // entries to 13 moves the revision by 3; a catalog that gained only observation counts moves it
  // by 0.
  const size_t gained =
      grown.entries_.size() > entries_.size() ? grown.entries_.size() - entries_.size() : 0;
  take_names(std::move(grown));
  revision_ += gained;
}

void RuntimeCatalog::take_names(RuntimeCatalog&& from) noexcept {
  entries_ = std::move(from.entries_);
  label_index_ = std::move(from.label_index_);
  relation_type_index_ = std::move(from.relation_type_index_);
  property_index_ = std::move(from.property_index_);
  next_type_id_ = from.next_type_id_;
  next_property_id_ = from.next_property_id_;
}

// The stamp is left out, so a copy that was assigned still equals its source despite its newer
// epoch. Observation counts and times do take part through the entries.
bool RuntimeCatalog::operator==(const RuntimeCatalog& other) const {
  // The indexes are a function of the entries.
  return entries_ == other.entries_ && next_type_id_ == other.next_type_id_ &&
         next_property_id_ == other.next_property_id_;
}

std::optional<size_t> RuntimeCatalog::position(RuntimeEntryKind kind, std::string_view name,
                                               std::optional<std::string_view> owner) const {
  switch (kind) {
    case RuntimeEntryKind::kEntityType: {
      const auto it = label_index_.find(name);
      if (it == label_index_.end()) return std::nullopt;
      return it->second;
    }
    case RuntimeEntryKind::kRelationType: {
      const auto it = relation_type_index_.find(name);
      if (it == relation_type_index_.end()) return std::nullopt;
      return it->second;
    }
    case RuntimeEntryKind::kProperty: {
      // The view key lets the map be searched without building strings. The owner is part of the
      // key: a name with no owner and the same name under an owner are separate properties with
      // separate ids.
      const auto it = property_index_.find(PropertyKeyView{name, owner});
      if (it == property_index_.end()) return std::nullopt;
      return it->second;
    }
  }
  return std::nullopt;
}

Result<uint32_t> RuntimeCatalog::intern(RuntimeEntryKind kind, std::string_view name,
                                        std::optional<std::string_view> owner, int64_t now) {
  if (const auto pos = position(kind, name, owner)) {
    RuntimeCatalogEntry& entry = entries_[*pos];
    // The count stops at its maximum instead of wrapping to 0. The id and the revision stay as
    // they are on this path, so ids already handed out remain valid.
    if (entry.observation_count < std::numeric_limits<uint64_t>::max()) {
      ++entry.observation_count;
    }
    entry.last_seen = now;
    return entry.runtime_id;
  }
  const bool is_property = kind == RuntimeEntryKind::kProperty;
  const uint64_t next = is_property ? next_property_id_ : next_type_id_;
  // Checked in 64 bits before anything changes, so a failure leaves the catalog as it was.
  // Narrowing next to 32 bits below therefore loses nothing.
  if (next >= kIdSpace) {
    return fail(KwError::project(
        ProjectErrorCode::kResourceLimit,
        std::string(is_property ? "runtime catalog property id sequence is exhausted"
                                : "runtime catalog type id sequence is exhausted")));
  }
  RuntimeCatalogEntry entry;
  entry.name = std::string(name);
  // An owner is kept only for properties; labels and relation types are identified by name alone.
  if (is_property && owner) entry.owner_label = std::string(*owner);
  entry.observation_count = 1;
  entry.first_seen = now;
  entry.last_seen = now;
  entry.runtime_id = static_cast<uint32_t>(next);
  entry.kind = kind;
  append(std::move(entry));
  return static_cast<uint32_t>(next);
}

void RuntimeCatalog::append(RuntimeCatalogEntry entry) {
  const size_t pos = entries_.size();
  // Room first and the entry last, so an allocation that fails leaves the catalog as it was.
  if (entries_.size() == entries_.capacity()) {
    // Capacity grows 16, 32, 64 and so on, which keeps appends cheap on average. With room
    // reserved, the push_back at the end only moves the entry and cannot fail after the index has
    // been changed.
    entries_.reserve(std::max<size_t>(16, entries_.capacity() * 2));
  }
  // A stored type id below the runtime range still occupies its plan form (bit 31 set), so
  // new ids start above that too and no two relation types meet in one plan id.
  const uint64_t after_type = uint64_t{entry.runtime_id | kRuntimeTypeIdBase} + 1;
  // A type id of 5 gives after_type 0x80000006, and the top id 0xFFFFFFFF gives 2^32, after which
  // intern refuses new types. Taking the maximum means that an entry with a lower id never moves
  // the sequence back. If a key is already indexed, it now points to the newer entry, while the
  // older one stays in the vector.
  switch (entry.kind) {
    case RuntimeEntryKind::kEntityType:
      label_index_.insert_or_assign(entry.name, pos);
      next_type_id_ = std::max(next_type_id_, after_type);
      break;
    case RuntimeEntryKind::kRelationType:
      relation_type_index_.insert_or_assign(entry.name, pos);
      next_type_id_ = std::max(next_type_id_, after_type);
      break;
    case RuntimeEntryKind::kProperty:
      property_index_.insert_or_assign(PropertyKey{entry.name, entry.owner_label}, pos);
      // Property ids have no reserved range, so the sequence simply continues after the highest
      // id: 7 leads to 8.
      next_property_id_ = std::max(next_property_id_, uint64_t{entry.runtime_id} + 1);
      break;
  }
  entries_.push_back(std::move(entry));
  ++revision_;
}

KwError storage_error(std::string message) { return KwError::storage(std::move(message)); }

}  // namespace kw::ir
