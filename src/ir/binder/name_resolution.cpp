// Labels, relation types and property names become ids: from the ontology when it declares
// them, otherwise from the statement's staged runtime catalog, as the ontology mode allows.

#include <mutex>

#include "contract/hashing/fingerprint.h"
#include "ir/binder/binder.h"
#include "ir/binder/strict_property.h"
#include "ir/runtime_catalog.h"

namespace kw::ir::binder {
namespace {

// The largest uint32_t, returned as an id once the failure has been reported, so a caller that
// sees it can stop without reporting again.
constexpr uint32_t kUnresolved = 4294967295u;

// These two names are interned without an owner in every mode and skip the strict check against
// the ontology.
bool is_identity_field(std::string_view name) {
  return name == "node_uuid" || name == "edge_uuid";
}

// A bind that keeps a record of its names notes each successful intern call.
void note_interned(const BindContext& ctx, RuntimeEntryKind kind, std::string_view name,
                   std::optional<std::string_view> owner, const Result<uint32_t>& id) {
  // Callers run this before they move the error out of `id`. The strings are copied, as the views
  // belong to the caller and the record may outlive them.
  if (!ctx.interned || !id) return;
  ctx.interned->push_back(InternedName{
      kind, std::string(name), owner ? std::optional<std::string>(*owner) : std::nullopt});
}

}  // namespace

// An ontology id wins in every mode. Failing that, strict mode reports an error, advisory mode
// reports an advisory and goes on, and any other mode goes on silently to the runtime catalog.
// Without an ontology, strict mode therefore refuses every label.
TypeId Binder::resolve_label(std::string_view label, Span span) {
  if (ctx->ontology) {
    if (const auto id = ctx->ontology->entity_type_id(label)) return TypeId{*id};
  }
  if (ctx->ontology_mode == OntologyMode::kStrict) {
    error(strict_unknown_label(label), span,
          DiagnosticKind::kUnknownLabel);
    return TypeId{kUnresolved};
  }
  if (ctx->ontology_mode == OntologyMode::kAdvisory) {
    advisory("unknown label `" + std::string(label) + "` \u2014 using runtime catalog", span,
             DiagnosticKind::kUnknownLabel);
  }
  // The lambda limits the lock to the intern call, so the mutex is free again before the name is
  // noted or a failure is reported.
  Result<uint32_t> id = [&] {
    std::lock_guard lock(ctx->catalog->mutex);
    return ctx->catalog->catalog.intern_label(label);
  }();
  note_interned(*ctx, RuntimeEntryKind::kEntityType, label, std::nullopt, id);
  if (!id) {
    internal_failure(std::move(id).error());
    return TypeId{kUnresolved};
  }
  return TypeId{*id};
}

// Gives a label that is written to the graph a runtime id, even when the ontology declares it.
// resolve_label runs first so that the mode's errors and advisories apply; an ontology id it
// returns is then swapped for the one interned here.
TypeId Binder::resolve_written_label(std::string_view label, Span span) {
  // An empty name (two backquotes) is refused as add_node refuses it.
  if (label.empty()) {
    error(std::string(kInvalidWrittenName) + "label " + quote_literal(label), span,
          DiagnosticKind::kInvalidWriteTarget);
    return TypeId{kUnresolved};
  }
  const TypeId id = resolve_label(label, span);
  // A runtime id was already interned and noted by resolve_label, so going on would put the same
  // name in the record twice.
  if (id.value == kUnresolved || is_runtime_type_id(id.value)) return id;
  // Stored nodes carry runtime ids: the runtime catalog is stored with the graph and names
  // them after the ontology is cleared or replaced, whose ids mean nothing without it.
  Result<uint32_t> runtime = [&] {
    std::lock_guard lock(ctx->catalog->mutex);
    return ctx->catalog->catalog.intern_label(label);
  }();
  note_interned(*ctx, RuntimeEntryKind::kEntityType, label, std::nullopt, runtime);
  if (!runtime) {
    internal_failure(std::move(runtime).error());
    return TypeId{kUnresolved};
  }
  return TypeId{*runtime};
}

TypeId Binder::resolve_relation_type(std::string_view type, Span span) {
  if (ctx->ontology) {
    if (const auto id = ctx->ontology->relation_type_id(type)) return TypeId{*id};
  }
  if (ctx->ontology_mode == OntologyMode::kStrict) {
    error("unknown relation type `" + std::string(type) + "` (strict mode)", span,
          DiagnosticKind::kUnknownRelationType);
    return TypeId{kUnresolved};
  }
  if (ctx->ontology_mode == OntologyMode::kAdvisory) {
    advisory("unknown relation type `" + std::string(type) + "` \u2014 using runtime catalog",
             span, DiagnosticKind::kUnknownRelationType);
  }
  Result<uint32_t> id = [&] {
    std::lock_guard lock(ctx->catalog->mutex);
    return ctx->catalog->catalog.intern_relation_type(type);
  }();
  note_interned(*ctx, RuntimeEntryKind::kRelationType, type, std::nullopt, id);
  if (!id) {
    internal_failure(std::move(id).error());
    return TypeId{kUnresolved};
  }
  // Unlike a label's id, the catalog's number is encoded before use, which lets
  // resolve_written_relation_type tell it from an ontology id by kRuntimeRelationTypeBit.
  return TypeId{encode_runtime_relation_type_id(*id)};
}

TypeId Binder::resolve_written_relation_type(std::string_view type, Span span) {
  if (type.empty()) {
    error(std::string(kInvalidWrittenName) + "relationship type " + quote_literal(type), span,
          DiagnosticKind::kInvalidWriteTarget);
    return TypeId{kUnresolved};
  }
  const TypeId id = resolve_relation_type(type, span);
  // kUnresolved has all 32 bits set and would pass the bit test too; naming it keeps the failure
  // case plain.
  if (id.value == kUnresolved || (id.value & kRuntimeRelationTypeBit) != 0) return id;
  // Edges store their type by name; the runtime catalog, stored with the graph, is what lists
  // the type's table once the ontology is cleared or replaced.
  Result<uint32_t> runtime = [&] {
    std::lock_guard lock(ctx->catalog->mutex);
    return ctx->catalog->catalog.intern_relation_type(type);
  }();
  note_interned(*ctx, RuntimeEntryKind::kRelationType, type, std::nullopt, runtime);
  if (!runtime) {
    internal_failure(std::move(runtime).error());
    return TypeId{kUnresolved};
  }
  // The ontology id is kept, unlike in resolve_written_label: the intern above matters for its
  // catalog entry, and its number is used only to detect failure.
  return id;
}

// Failures are reported here, so a caller may drop the result, as observe_written_property does.
PropId Binder::intern_property(std::string_view name,
                               std::optional<std::string_view> owner_label) {
  Result<uint32_t> id = [&] {
    std::lock_guard lock(ctx->catalog->mutex);
    return ctx->catalog->catalog.intern_property(name, owner_label);
  }();
  note_interned(*ctx, RuntimeEntryKind::kProperty, name, owner_label, id);
  if (!id) {
    internal_failure(std::move(id).error());
    return PropId{kUnresolved};
  }
  return PropId{*id};
}

void Binder::observe_written_property(std::string_view name, const EntityType& owner) {
  if (ctx->ontology_mode == OntologyMode::kStrict || is_identity_field(name) || !owner.name) {
    return;
  }
  intern_property(name, *owner.name);
  // Interns the property once per label: "age" written to a node with labels A, B and C is
  // interned under A above, then under B and C here.
  for (const auto& label : owner.more_labels) intern_property(name, label);
}

// The id comes from the runtime catalog in every mode; the ontology only decides, in strict mode,
// whether the name is accepted and which owner it is interned under.
PropId Binder::resolve_property(std::string_view name, Span span, const EntityType& owner) {
  const auto intern = [&](std::optional<std::string_view> owner_label) {
    return intern_property(name, owner_label);
  };
  if (is_identity_field(name)) return intern(std::nullopt);
  if (ctx->ontology_mode != OntologyMode::kStrict) {
    if (ctx->ontology_mode == OntologyMode::kAdvisory) {
      advisory("unknown property `" + std::string(name) + "` \u2014 using runtime catalog", span,
               DiagnosticKind::kUnknownProperty);
    }
    return intern(std::nullopt);
  }
  // The owner used from here on is the one declaring_owner returns, which need not be the type the
  // property was read from.
  const EntityType declaring = declaring_owner(ctx->ontology.get(), name, owner);
  if (auto refusal = strict_property_refusal(ctx->ontology.get(), name, declaring)) {
    error(std::move(refusal->message), span,
          refusal->ambiguous ? DiagnosticKind::kAmbiguousProperty
                             : DiagnosticKind::kUnknownProperty);
    return PropId{kUnresolved};
  }
  // The view points into the local `declaring`, which lives until the intern call has returned.
  return declaring.name ? intern(std::string_view(*declaring.name)) : intern(std::nullopt);
}

}  // namespace kw::ir::binder
