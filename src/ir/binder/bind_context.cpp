/*
 * Gathers what one statement is bound against and replays interned names into a catalog. The with_
 * methods run on a temporary context, change it in place and move it on, so calls chain from the
 * constructor and the last result must be kept. The two parameter methods reduce the statement's
 * parameters to name tables that the expression binder consults.
 */
#include "ir/binder/bind_context.h"

#include <utility>
#include <variant>

namespace kw::ir::binder {

// Recursive and stops at the first UUID: a bare UUID gives kDirect, `[1, [uuid]]` gives kNested
// whatever the depth, and `[]` or a map without one gives nothing.
std::optional<TypedParameterClass> classify_uuid_parameter(const LiteralValue& value) {
  if (std::holds_alternative<LiteralValue::Uuid>(value.value)) return TypedParameterClass::kDirect;
  if (const auto* list = std::get_if<LiteralValue::List>(&value.value)) {
    for (const auto& item : list->items) {
      if (classify_uuid_parameter(item)) return TypedParameterClass::kNested;
    }
  } else if (const auto* map = std::get_if<LiteralValue::Map>(&value.value)) {
    for (const auto& [key, item] : map->entries) {
      if (classify_uuid_parameter(item)) return TypedParameterClass::kNested;
    }
  }
  return std::nullopt;
}

BindContext::BindContext(std::shared_ptr<const OntologyLookup> ontology_handle,
                         std::shared_ptr<SharedRuntimeCatalog> runtime_catalog, OntologyMode mode)
    : catalog(std::move(runtime_catalog)),
      procedures(std::make_shared<const ProcedureTable>()),
      ontology(std::move(ontology_handle)),
      ontology_mode(mode) {}

BindContext BindContext::with_procedures(std::shared_ptr<const ProcedureTable> table) && {
  procedures = std::move(table);
  return std::move(*this);
}

BindContext BindContext::with_interned_record(std::shared_ptr<InternedNames> record) && {
  interned = std::move(record);
  return std::move(*this);
}

CatalogPosition position_of(const RuntimeCatalog& catalog) {
  return {catalog.entries().size(), catalog.next_type_id(), catalog.next_property_id(),
          catalog.stamp()};
}

Status intern_names(RuntimeCatalog& catalog, const InternedNames& names) {
  for (const auto& n : names) {
    Result<uint32_t> id = [&]() -> Result<uint32_t> {
      switch (n.kind) {
        case RuntimeEntryKind::kEntityType:
          return catalog.intern_label(n.name);
        case RuntimeEntryKind::kRelationType:
          return catalog.intern_relation_type(n.name);
        // Leaves the switch for the property call below, which alone uses the owner.
        case RuntimeEntryKind::kProperty:
          break;
      }
      return catalog.intern_property(
          n.name, n.owner ? std::optional<std::string_view>(*n.owner) : std::nullopt);
    }();
    // The first failure ends the replay; names before it stay interned.
    if (!id) return fail(std::move(id).error());
  }
  return ok();
}

Status intern_again(SharedRuntimeCatalog& catalog, const InternedNames& names) {
  // Held for the whole list, so other holders of this lock never see it half replayed.
  std::lock_guard lock(catalog.mutex);
  return intern_names(catalog.catalog, names);
}

BindContext BindContext::with_typed_uuid_parameters(const ParameterMap& params) && {
  TypedParameterTable table;
  for (const auto& [name, value] : params) {
    // Parameters without a UUID get no entry, so an empty table means there is nothing to check.
    if (const auto cls = classify_uuid_parameter(value)) table.emplace(name, *cls);
  }
  typed_uuid_params = std::move(table);
  return std::move(*this);
}

BindContext BindContext::with_null_parameters(const ParameterMap& params) && {
  null_params.clear();
  for (const auto& [name, value] : params) {
    if (std::holds_alternative<LiteralValue::Null>(value.value)) null_params.insert(name);
  }
  return std::move(*this);
}

}  // namespace kw::ir::binder
