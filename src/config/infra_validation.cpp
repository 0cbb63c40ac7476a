/*
 * Picks one deployment target out of a resolved project configuration and copies its declared
 * infrastructure into a report. Control runs from the ID check through resolving and digesting the
 * configuration to the lookup, which can also be entered directly with a configuration and digest
 * already at hand. The first missing or mistyped field ends the work with an error, so a partly
 * filled report is not returned.
 */
#include "config/infra_validation.h"

#include "config/config_validation.h"
#include "config/resolved_config.h"

namespace kw::config {
namespace {

using nlohmann::json;

Result<std::string> infra_text_field(const json& object, const char* key, std::string_view owner) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    return config_invalid("resolved " + std::string(owner) + " is missing " + key);
  }
  return found->get<std::string>();
}

}  // namespace

// The status words are constants that rest on infrastructure_report having returned the record; a
// report filled in by hand would print `valid` as well.
json InfraValidationReport::to_json() const {
  return {{"contract", std::string(kInfraValidationContract)},
          {"resolved_config_sha256", resolved_config_sha256},
          {"target", target},
          {"static_validity", "valid"},
          {"planned_infrastructure",
           {{"status", "validated"},
            {"mutation", "none"},
            {"ownership", ownership},
            {"kind", kind},
            {"execution", execution},
            {"scheduling", scheduling},
            {"replicas", replicas},
            {"artifact", artifact}}},
          {"connectivity", "not_checked"},
          {"readiness", "not_checked"},
          {"capability_compatibility",
           {{"status", "requirements_declared"}, {"requirements", requirements}}}};
}

Result<InfraValidationReport> infrastructure_report(const json& resolved,
                                                    std::string resolved_sha256,
                                                    std::string_view target_id) {
  const json* target = nullptr;
  const auto targets = resolved.find("targets");
  if (targets != resolved.end() && targets->is_array()) {
    for (const json& candidate : *targets) {
      // An entry that is not an object yields its own end iterator, so the test below skips it
      // without a lookup. If two entries share the ID, the first one wins.
      const auto id = candidate.is_object() ? candidate.find("id") : candidate.end();
      if (id != candidate.end() && id->is_string() && id->get<std::string>() == target_id) {
        target = &candidate;
        break;
      }
    }
  }
  if (target == nullptr)
    return config_invalid("unknown infrastructure target: " + std::string(target_id));
  if (!target->is_object()) return config_invalid("resolved target must be an object");
  const auto topology = target->find("topology");
  if (topology == target->end() || !topology->is_object()) {
    return config_invalid("resolved target is missing topology");
  }
  const auto replicas = topology->find("replicas");
  // Only unsigned integers pass: a parsed 0 or 3 is accepted, while -1, 3.0 and "3" are refused.
  if (replicas == topology->end() || !replicas->is_number_unsigned()) {
    return config_invalid("resolved topology is missing replicas");
  }
  const auto artifact = target->find("artifact");
  // The artifact need only be present; its value, even null, is copied as it stands.
  if (artifact == target->end()) return config_invalid("resolved target is missing artifact");
  const auto capabilities = target->find("capabilities");
  if (capabilities == target->end() || !capabilities->is_array()) {
    return config_invalid("resolved target is missing capabilities");
  }
  InfraValidationReport report;
  KW_ASSIGN_OR_RETURN(report.ownership, infra_text_field(*target, "ownership", "target"));
  KW_ASSIGN_OR_RETURN(report.kind, infra_text_field(*target, "kind", "target"));
  KW_ASSIGN_OR_RETURN(report.execution, infra_text_field(*topology, "execution", "topology"));
  KW_ASSIGN_OR_RETURN(report.scheduling, infra_text_field(*topology, "scheduling", "topology"));
  report.resolved_config_sha256 = std::move(resolved_sha256);
  // The JSON parts are copied, so the report does not depend on `resolved` staying alive.
  report.target = *target;
  report.replicas = replicas->get<uint64_t>();
  report.artifact = *artifact;
  report.requirements = *capabilities;
  return report;
}

Result<InfraValidationReport> validate_infrastructure_intent(const RepositoryContext& context,
                                                             std::string_view target_id) {
  // A rejected ID ends the call before the configuration is resolved.
  KW_TRY(check_stable_id(target_id));
  KW_ASSIGN_OR_RETURN(const json resolved, resolve_project_config(context));
  // The digest is taken from the same value the report is drawn from, so the two describe one
  // configuration.
  KW_ASSIGN_OR_RETURN(std::string digest, resolved_config_sha256(resolved));
  return infrastructure_report(resolved, std::move(digest), target_id);
}

}  // namespace kw::config
