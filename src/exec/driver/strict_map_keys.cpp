#include "exec/driver/strict_map_keys.h"

#include <set>

#include "exec/driver/read_statement.h"
#include "ir/binder/strict_property.h"

namespace kw::exec::driver {

Status check_strict_map_keys(const WriteContext& context, const ir::SetMapItem& item,
                             const std::vector<std::string>& keys) {
  if (!item.strict_keys || context.session == nullptr ||
      context.session->mode != ir::OntologyMode::kStrict) {
    return ok();
  }
  namespace binder = ir::binder;
  const binder::EntityType owner{item.strict_keys->relationship
                                     ? binder::EntityType::Kind::kRelationship
                                     : binder::EntityType::Kind::kNode,
                                 item.strict_keys->name, item.strict_keys->more_labels};
  std::vector<std::string> refusals;
  std::set<std::string> told;
  for (const auto& key : keys) {
    if (!told.insert(key).second) continue;
    if (auto refusal =
            binder::strict_property_refusal(context.session->ontology_lookup.get(), key, owner)) {
      refusals.push_back(std::move(refusal->message));
    }
  }
  if (refusals.empty()) return ok();
  std::string message;
  for (const auto& refusal : refusals) {
    if (!message.empty()) message += "; ";
    message += refusal;
  }
  return fail(KwError::bind(std::move(message), Span{}));
}

}  // namespace kw::exec::driver
