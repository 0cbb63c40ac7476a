// Prepared statements kept by statement text and parameter types, so that a statement run again
// pays only for its execution. An entry holds for one state of the engine: the generation, the
// workspace's changes since it was opened, the runtime catalog and the ontology it was bound
// against; once any of them moves on the entry is never used again.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "contract/error.h"
#include "contract/fill_once.h"
#include "contract/uuid/uuid.h"
#include "cypher/parser/parser.h"
#include "exec/driver/lowered_read_slot.h"
#include "ir/binder/bind_context.h"
#include "ir/graph_plan.h"
#include "ontology/ontology_handle.h"
#include "storage/catalog/graph_catalog.h"

namespace kw::api {

struct KnotWright;
class EngineAdjacency;

// What a prepared statement depends on besides its text. The adjacency and ontology are known
// by the identity of their handles, held weakly: an entry never keeps an old index or ontology
// in memory, and a handle's identity is not reused while a weak reference to it lives.
struct StatementState {
  Uuid generation;
  std::weak_ptr<const EngineAdjacency> adjacency;
  uint64_t invalidations = 0;
  std::weak_ptr<const ontology::OntologyHandle> ontology;
  ir::OntologyMode mode = ir::OntologyMode::kExploratory;
  size_t catalog_entries = 0;
  uint64_t next_type_id = 0;
  uint64_t next_property_id = 0;
  // Moves when the catalog is cleared or reloaded, whatever the counts are then.
  uint64_t catalog_epoch = 0;

  bool same_as(const StatementState& other) const;
};

Result<StatementState> current_statement_state(const KnotWright& engine);

// The key of a statement: its road, text, parameter names and the kind of each value.
std::string statement_cache_key(uint8_t road, std::string_view text,
                                const ir::ParameterMap& params);

// A read's table catalog, made by its first run: while the entry's state holds, it names the
// same files and schemas every later run would find.
using KeptCatalog = contract::FillOnce<std::shared_ptr<storage::GraphCatalog>>;

struct PreparedStatement {
  StatementState state;
  std::shared_ptr<const ir::GraphPlan> plan;
  // The names the bind interned. They join the engine's catalog only when a run succeeds:
  // the first run's and every run's taken from the cache.
  ir::binder::InternedNames interned;
  // Set on a statement bound afresh: the copy of the catalog it was bound against, with its
  // own new names, and where the engine's catalog stood when it was copied. Unset on an entry
  // taken from the cache, whose names the engine's catalog holds.
  std::shared_ptr<ir::binder::SharedRuntimeCatalog> staged;
  ir::binder::CatalogPosition base;
  // Whether the bind gave a name an id the engine's catalog did not have.
  bool new_names = false;
  // A read bound afresh that may be kept once it has run: its key and the engine's state
  // before the bind.
  std::string keep_key;
  std::optional<StatementState> keep_from;
  // Filled by the first execution of a read whose lowering does not depend on its values.
  std::shared_ptr<exec::driver::LoweredReadSlot> lowered;
  std::shared_ptr<KeptCatalog> catalog;
  // The deepest nesting and tallest expression of the text: a thread whose stack holds less
  // prepares the statement again, and is refused.
  cypher::NestingBounds nesting{0, 0};
};

class StatementCache final {
 public:
  explicit StatementCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // The entry prepared for `key` in `state`, if any; an entry of another state is dropped.
  std::shared_ptr<const PreparedStatement> find(const std::string& key,
                                                const StatementState& state);
  void store(const std::string& key, std::shared_ptr<const PreparedStatement> entry);

  struct Counts {
    uint64_t hits = 0;
    uint64_t misses = 0;
    size_t entries = 0;
  };
  Counts counts() const;

  static constexpr size_t kDefaultCapacity = 256;

 private:
  struct Slot {
    std::shared_ptr<const PreparedStatement> entry;
    std::list<std::string>::iterator recent;
  };
  mutable std::mutex mutex_;  // "statement cache lock"
  size_t capacity_;
  std::map<std::string, Slot, std::less<>> entries_;
  std::list<std::string> recent_;  // most recently used first
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

}  // namespace kw::api
