#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
  std::mutex mutex;
  RuntimeCatalog catalog;
};

using ProcedureTable = std::map<std::string, ProcedureDefinition, std::less<>>;

// Direct: the value is a UUID. Nested: a list or map that holds one at some depth.
enum class TypedParameterClass : uint8_t { kDirect = 0, kNested = 1 };

using TypedParameterTable = std::map<std::string, TypedParameterClass, std::less<>>;

// Direct, Nested, or nothing for a value without a UUID.
std::optional<TypedParameterClass> classify_uuid_parameter(const LiteralValue& value);

// What one statement is bound against. The binder reads it and only interns names into the
// catalog.
class BindContext final {
 public:
  BindContext(std::shared_ptr<const OntologyLookup> ontology,
              std::shared_ptr<SharedRuntimeCatalog> catalog, OntologyMode mode);

  BindContext with_procedures(std::shared_ptr<const ProcedureTable> table) &&;
  // Replaces the typed UUID parameter table by the UUID-holding parameters of `params`.
  BindContext with_typed_uuid_parameters(const ParameterMap& params) &&;

  std::shared_ptr<SharedRuntimeCatalog> catalog;
  std::shared_ptr<const ProcedureTable> procedures;
  TypedParameterTable typed_uuid_params;
  std::shared_ptr<const OntologyLookup> ontology;
  OntologyMode ontology_mode = OntologyMode::kExploratory;
};

}  // namespace kw::ir::binder
