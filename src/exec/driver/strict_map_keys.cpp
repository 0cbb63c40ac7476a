#include "exec/driver/strict_map_keys.h"

#include "exec/driver/read_statement.h"
#include "ir/binder/strict_property.h"

namespace kw::exec::driver {

Status check_strict_map_key(const WriteContext& context, const ir::SetMapItem& item,
                            std::string_view key) {
  if (!item.strict_keys || context.session == nullptr ||
      context.session->mode != ir::OntologyMode::kStrict) {
    return ok();
  }
  namespace binder = ir::binder;
  const binder::EntityType owner{item.strict_keys->relationship
                                     ? binder::EntityType::Kind::kRelationship
                                     : binder::EntityType::Kind::kNode,
                                 item.strict_keys->name, item.strict_keys->more_labels};
  if (auto refusal =
          binder::strict_property_refusal(context.session->ontology_lookup.get(), key, owner)) {
    return fail(KwError::bind(std::move(refusal->message), Span{}));
  }
  return ok();
}

}  // namespace kw::exec::driver
