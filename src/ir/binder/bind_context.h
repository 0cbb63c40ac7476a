#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/error.h"
#include "ir/expr_arena.h"
#include "ir/ids.h"
#include "ir/literal_value.h"
#include "ir/plan_items.h"
#include "ir/runtime_catalog.h"
#include "ir/binder/ontology_lookup.h"

namespace kw::ir::binder {

// A runtime catalog behind the lock that guards it. The engine keeps one per engine; a bind
// stages a private copy of it.
struct SharedRuntimeCatalog {
  SharedRuntimeCatalog() = default;
  // Constructed, not assigned: the copy starts at the stamp of the catalog it copies.
  explicit SharedRuntimeCatalog(RuntimeCatalog copy) : catalog(std::move(copy)) {}

  std::mutex mutex;
  RuntimeCatalog catalog;
};

using ProcedureTable = std::map<std::string, ProcedureDefinition, std::less<>>;

// Direct: the value is a UUID. Nested: a list or map that holds one at some depth.
enum class TypedParameterClass : uint8_t { kDirect = 0, kNested = 1 };

using TypedParameterTable = std::map<std::string, TypedParameterClass, std::less<>>;

// Direct, Nested, or nothing for a value without a UUID.
std::optional<TypedParameterClass> classify_uuid_parameter(const LiteralValue& value);

// One name a bind interned, in the order of the bind's calls: a statement prepared once and
// run again interns its names again, so the catalog's counts of them stay those of every run.
struct InternedName {
  RuntimeEntryKind kind = RuntimeEntryKind::kEntityType;
  std::string name;
  std::optional<std::string> owner;
};
using InternedNames = std::vector<InternedName>;

// Interns `names` again, in order, into a catalog the caller holds.
Status intern_names(RuntimeCatalog& catalog, const InternedNames& names);
// The same under the catalog's lock.
Status intern_again(SharedRuntimeCatalog& catalog, const InternedNames& names);

// How far a catalog has gone: a catalog that gains a name moves on, and so does one cleared,
// reloaded or put back, whatever its counts are then; one whose names are only met again stays
// where it was.
struct CatalogPosition {
  size_t entries = 0;
  uint64_t next_type_id = 0;
  uint64_t next_property_id = 0;
  CatalogStamp stamp;
  bool operator==(const CatalogPosition&) const = default;
};
CatalogPosition position_of(const RuntimeCatalog& catalog);

// What one statement is bound against. The binder reads it and only interns names into the
// catalog.
class BindContext final {
 public:
  BindContext(std::shared_ptr<const OntologyLookup> ontology,
              std::shared_ptr<SharedRuntimeCatalog> catalog, OntologyMode mode);

  BindContext with_procedures(std::shared_ptr<const ProcedureTable> table) &&;
  // Replaces the typed UUID parameter table by the UUID-holding parameters of `params`.
  BindContext with_typed_uuid_parameters(const ParameterMap& params) &&;
  // Records which parameters of `params` are null: a null argument does not decide what kind
  // of value a coalesce or CASE gives.
  BindContext with_null_parameters(const ParameterMap& params) &&;
  // Appends every name the bind interns to `record`.
  BindContext with_interned_record(std::shared_ptr<InternedNames> record) &&;

  std::shared_ptr<SharedRuntimeCatalog> catalog;
  std::shared_ptr<const ProcedureTable> procedures;
  TypedParameterTable typed_uuid_params;
  std::set<std::string, std::less<>> null_params;
  std::shared_ptr<const OntologyLookup> ontology;
  OntologyMode ontology_mode = OntologyMode::kExploratory;
  std::shared_ptr<InternedNames> interned;
};

}  // namespace kw::ir::binder
