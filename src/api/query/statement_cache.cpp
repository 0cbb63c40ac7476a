#include "api/query/statement_cache.h"

#include <arrow/array.h>
#include <arrow/type.h>

#include <string>
#include <utility>

#include "api/engine/engine.h"
#include "ir/binder/bind_context.h"

namespace kw::api {

Result<StatementState> current_statement_state(const KnotWright& engine) {
  StatementState state;
  // The invalidation count is read first: a write that lands between the reads below moves it
  // past what was read, so the state taken can only be older than what it describes.
  state.adjacency = engine.adjacency;
  if (engine.adjacency) state.invalidations = engine.adjacency->invalidations();
  {
    KW_ASSIGN_OR_RETURN(auto guard, engine.lock_generation_uuid());
    state.generation = *guard;
  }
  {
    KW_ASSIGN_OR_RETURN(auto catalog, engine.lock_runtime_catalog());
    state.catalog_entries = catalog->entries().size();
    state.next_type_id = catalog->next_type_id();
    state.next_property_id = catalog->next_property_id();
    state.catalog_epoch = catalog->stamp().epoch;
  }
  state.ontology = engine.live_ontology.handle;
  state.mode = engine.live_ontology.mode;
  return state;
}

namespace {

// The makings of a value's Arrow type: its kinds, map keys and zone names, nested as the value
// nests (a value's Arrow type is made from these alone). A run of items of one shape adds nothing
// to a list's type and is written once, so a long list of like rows keys as one row; the shape is
// read without making the Arrow value, which the run makes.
void append_shape(std::string& out, const ir::LiteralValue& value) {
  using L = ir::LiteralValue;
  out.push_back(static_cast<char>('A' + value.value.index()));
  if (const auto* list = std::get_if<L::List>(&value.value)) {
    out.push_back('[');
    std::string last;
    std::string item;
    bool first = true;
    for (const auto& v : list->items) {
      item.clear();
      append_shape(item, v);
      if (!first && item == last) continue;
      first = false;
      out.append(item);
      out.push_back(',');
      last.swap(item);
    }
    out.push_back(']');
  } else if (const auto* map = std::get_if<L::Map>(&value.value)) {
    out.push_back('{');
    for (const auto& [key, item] : map->entries) {
      out.append(std::to_string(key.size()));
      out.push_back(':');
      out.append(key);
      append_shape(out, item);
    }
    out.push_back('}');
  } else if (const auto* rows = std::get_if<L::Rows>(&value.value)) {
    out.append(rows->rows ? rows->rows->type()->ToString(/*show_metadata=*/true) : "-");
  } else if (const auto* zoned = std::get_if<L::ZonedDateTime>(&value.value)) {
    if (zoned->zone) {
      out.append(std::to_string(zoned->zone->size()));
      out.push_back(':');
      out.append(*zoned->zone);
    }
  }
}

template <typename T>
bool same_handle(const std::weak_ptr<T>& a, const std::weak_ptr<T>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

bool StatementState::same_as(const StatementState& other) const {
  return generation == other.generation && same_handle(adjacency, other.adjacency) &&
         invalidations == other.invalidations && same_handle(ontology, other.ontology) &&
         mode == other.mode && catalog_entries == other.catalog_entries &&
         next_type_id == other.next_type_id && next_property_id == other.next_property_id &&
         catalog_epoch == other.catalog_epoch;
}

std::string statement_cache_key(uint8_t road, std::string_view text,
                                const ir::ParameterMap& params) {
  std::string key;
  key.reserve(text.size() + 8 + params.size() * 16);
  key.push_back(static_cast<char>('0' + road));
  key.append(text);
  for (const auto& [name, value] : params) {
    key.push_back('\0');
    key.append(name);
    key.push_back('\0');
    key.append(std::to_string(value.value.index()));
    // A statement is lowered for the kinds of its values, nested ones too: a list or map is
    // kept apart by what its whole type is made from.
    if (std::holds_alternative<ir::LiteralValue::List>(value.value) ||
        std::holds_alternative<ir::LiteralValue::Map>(value.value) ||
        std::holds_alternative<ir::LiteralValue::Rows>(value.value)) {
      key.push_back(':');
      append_shape(key, value);
    }
    // A UUID changes how the statement is checked, so it is part of the value's kind.
    if (const auto uuid = ir::binder::classify_uuid_parameter(value)) {
      key.push_back(*uuid == ir::binder::TypedParameterClass::kDirect ? 'u' : 'n');
    }
  }
  return key;
}

std::shared_ptr<const PreparedStatement> StatementCache::find(const std::string& key,
                                                              const StatementState& state) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) {
    ++misses_;
    return nullptr;
  }
  if (!it->second.entry->state.same_as(state)) {
    recent_.erase(it->second.recent);
    entries_.erase(it);
    ++misses_;
    return nullptr;
  }
  recent_.splice(recent_.begin(), recent_, it->second.recent);
  ++hits_;
  return it->second.entry;
}

void StatementCache::store(const std::string& key,
                           std::shared_ptr<const PreparedStatement> entry) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  // Entries prepared in another state can never be used again: they go first.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.entry->state.same_as(entry->state)) {
      ++it;
      continue;
    }
    recent_.erase(it->second.recent);
    it = entries_.erase(it);
  }
  if (const auto it = entries_.find(key); it != entries_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second.recent);
    it->second.entry = std::move(entry);
    return;
  }
  while (entries_.size() >= capacity_ && !recent_.empty()) {
    entries_.erase(recent_.back());
    recent_.pop_back();
  }
  recent_.push_front(key);
  entries_.emplace(key, Slot{std::move(entry), recent_.begin()});
}

StatementCache::Counts StatementCache::counts() const {
  std::lock_guard lock(mutex_);
  return Counts{hits_, misses_, entries_.size()};
}

}  // namespace kw::api
