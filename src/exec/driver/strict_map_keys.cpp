/*
 * Checks SET map keys against the adopted ontology while a statement runs, by describing the owner
 * recorded in the plan item and handing it with the keys to the binder's own check.
 */
#include "exec/driver/strict_map_keys.h"

#include "exec/driver/read_statement.h"
#include "ir/binder/strict_property.h"

namespace kw::exec::driver {

Status check_strict_map_keys(const WriteContext& context, const ir::SetMapItem& item,
                             const std::vector<std::string>& keys) {
  // The session's null test must precede the mode test, which reads through the pointer.
  if (!item.strict_keys || context.session == nullptr ||
      context.session->mode != ir::OntologyMode::kStrict) {
    return ok();
  }
  namespace binder = ir::binder;
  const binder::EntityType owner{item.strict_keys->relationship
                                     ? binder::EntityType::Kind::kRelationship
                                     : binder::EntityType::Kind::kNode,
                                 item.strict_keys->name, item.strict_keys->more_labels};
  return binder::check_strict_properties(context.session->ontology_lookup.get(), keys, owner);
}

}  // namespace kw::exec::driver
