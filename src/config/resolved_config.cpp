/*
 * Turns a configuration into JSON with defaults filled in and with sources, secrets, targets and
 * capabilities in a fixed order, so that reordering those lists does not change the text.
 * resolve_project_config loads and builds, canonical_json_text makes the text, and
 * resolved_config_sha256 hashes that text. The defaults are part of it, so changing one changes
 * the hash of configurations that omit the key.
 */
#include "config/resolved_config.h"

#include <algorithm>

#include "config/config_json.h"
#include "config/config_validation.h"
#include "contract/hashing/sha256.h"

namespace kw::config {
namespace {

using nlohmann::json;

// Adds the default keys an object lacks; given keys, and values that are not objects, stay.
void complete(json& object, const json& defaults) {
  if (!object.is_object()) return;
  for (const auto& [key, value] : defaults.items()) {
    // A key given as null counts as present and keeps its null.
    if (!object.contains(key)) object[key] = value;
  }
}

json resolve_target(const std::string& id, const Target& target) {
  json out = serialize_target(target);
  out["id"] = id;
  out["ownership"] = enum_json(effective_ownership(target));
  out["topology"] = to_json(effective_topology(target));
  std::vector<CapabilityRequirement> capabilities = target.capabilities;
  // Sorts a copy, since the target is const: b version 1, a version 2, a version 1 becomes a 1, a
  // 2, b 1.
  std::sort(capabilities.begin(), capabilities.end(),
            [](const CapabilityRequirement& a, const CapabilityRequirement& b) {
              return a.id != b.id ? a.id < b.id : a.version < b.version;
            });
  json capability_array = json::array();
  for (const auto& capability : capabilities) capability_array.push_back(to_json(capability));
  out["capabilities"] = std::move(capability_array);
  const json network_defaults = {{"exposure", "none"}, {"tls_required", false}};
  const json observability_defaults = {{"logs", true}, {"metrics", false}, {"traces", false}};
  const json backup_defaults = {{"checkpoints", false}};
  // No defaults are added to resources, so an omitted section stays an empty object.
  if (!out.contains("resources")) out["resources"] = json::object();
  if (!out.contains("health")) out["health"] = {{"timeout_seconds", 30}};
  // The objects must exist before complete runs: out["network"] on a missing key would insert
  // null, which complete leaves alone. A network with just port 8080 gains exposure "none" and
  // tls_required false.
  if (!out.contains("network")) out["network"] = json::object();
  if (!out.contains("observability")) out["observability"] = json::object();
  if (!out.contains("backup")) out["backup"] = json::object();
  complete(out["network"], network_defaults);
  complete(out["observability"], observability_defaults);
  complete(out["backup"], backup_defaults);
  return out;
}

template <typename T>
json sorted_by_id(std::vector<T> records) {
  // std::sort may reorder equal elements, so the ids must be unique for the output to be fixed.
  std::sort(records.begin(), records.end(),
            [](const T& a, const T& b) { return a.id < b.id; });
  json out = json::array();
  for (const T& record : records) out.push_back(to_json(record));
  return out;
}

}  // namespace

Result<json> build_resolved_config(const ProjectConfig& config) {
  json targets = json::array();
  // The map already iterates in ascending id order, so the targets need no sort.
  for (const auto& [id, target] : config.targets) targets.push_back(resolve_target(id, target));
  const DefinitionPaths& paths = config.project;
  // The "state" entry repeats the location set in RepositoryContext::at; change both together.
  json project = {{"integration_root", ".knotwright"},
                  {"state", ".knotwright/state"},
                  {"imports", ".knotwright/imports"},
                  {"exports", ".knotwright/exports"},
                  {"ontology", paths.ontology},
                  {"schemas", paths.schemas},
                  {"seeds", paths.seeds},
                  {"migrations", paths.migrations}};
  return json{{"contract", std::string(kResolvedConfigContract)},
              {"project", std::move(project)},
              {"sources", sorted_by_id(config.sources)},
              {"secrets", sorted_by_id(config.secrets)},
              {"targets", std::move(targets)}};
}

Result<json> resolve_project_config(const RepositoryContext& context) {
  KW_ASSIGN_OR_RETURN(const ProjectConfig config, load_project_config(context));
  return build_resolved_config(config);
}

Result<std::string> canonical_json_text(const json& value) {
  try {
    // dump throws on a string that is not valid UTF-8; the catch turns that into a validation
    // error.
    return value.dump();
  } catch (const json::exception& error) {
    return fail(KwError::validation(std::string("cannot encode resolved config: ") + error.what()));
  }
}

Result<std::string> resolved_config_sha256(const json& value) {
  KW_ASSIGN_OR_RETURN(const std::string text, canonical_json_text(value));
  return digest_hex(sha256(text));
}

}  // namespace kw::config
