/*
 * Builds JSON values from configuration records, with larger records nesting the results of the
 * smaller ones. Required fields are written in the initial braces and so are present in the
 * result, while optional fields go through put, which adds a key only when there is a value. Enums
 * are written as their names, and lists become arrays even when empty. Nothing is validated here:
 * the records are written as they stand.
 */
#include "config/config_json.h"

namespace kw::config {
namespace {

using nlohmann::json;

template <typename T>
void put(json& object, const char* key, const std::optional<T>& value) {
  // An absent value leaves the key out instead of writing null, so "not given" stays distinct from
  // an explicit false or 0.
  if (!value) return;
  // The branch is chosen at compile time from the field's type. std::string is a class too, but it
  // is excluded from the to_json branch and stored directly as a JSON string.
  if constexpr (std::is_enum_v<T>) {
    object[key] = enum_json(*value);
  } else if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) {
    object[key] = to_json(*value);
  } else {
    object[key] = *value;
  }
}

template <typename T>
json array_of(const std::vector<T>& values) {
  // A default-constructed json is null, so without this an empty list would come out as null
  // instead of [].
  json out = json::array();
  for (const T& value : values) {
    if constexpr (std::is_same_v<T, std::string>) {
      out.push_back(value);
    } else {
      out.push_back(to_json(value));
    }
  }
  return out;
}

}  // namespace

json to_json(const Source& source) {
  // The library turns a braced list into an object when every element is a pair that starts with a
  // string.
  json out = {{"id", source.id}, {"uri", source.uri}, {"sha256", source.sha256}};
  put(out, "media_type", source.media_type);
  return out;
}

json to_json(const SecretReference& secret) {
  return {{"id", secret.id}, {"source", enum_json(secret.source)}};
}

json to_json(const CapabilityRequirement& capability) {
  return {{"id", capability.id}, {"version", capability.version}};
}

json to_json(const Artifact& artifact) {
  return {{"kind", enum_json(artifact.kind)},
          {"version", artifact.version},
          {"sha256", artifact.sha256}};
}

json to_json(const Topology& topology) {
  // Starting from an object makes a topology with nothing set come out as {} and not null.
  json out = json::object();
  put(out, "execution", topology.execution);
  put(out, "scheduling", topology.scheduling);
  put(out, "replicas", topology.replicas);
  return out;
}

// These fields are not optional, so all three keys are present, unlike in the declared Topology
// form above.
json to_json(const ResolvedTopology& topology) {
  return {{"execution", enum_json(topology.execution)},
          {"scheduling", enum_json(topology.scheduling)},
          {"replicas", topology.replicas}};
}

json to_json(const WriteConfig& write) {
  json out = {{"mode", enum_json(write.mode)}};
  put(out, "queue_capacity", write.queue_capacity);
  put(out, "max_rebase_attempts", write.max_rebase_attempts);
  return out;
}

json to_json(const StorageConfig& storage) {
  json out = {{"kind", enum_json(storage.kind)}};
  put(out, "persistent", storage.persistent);
  // `class` is a C++ keyword and cannot name a member, so the key differs from the field.
  put(out, "class", storage.storage_class);
  put(out, "capacity_bytes", storage.capacity_bytes);
  return out;
}

json to_json(const Resources& resources) {
  json out = json::object();
  put(out, "cpu_millis", resources.cpu_millis);
  put(out, "memory_bytes", resources.memory_bytes);
  return out;
}

json to_json(const Network& network) {
  json out = json::object();
  put(out, "exposure", network.exposure);
  put(out, "port", network.port);
  put(out, "tls_required", network.tls_required);
  return out;
}

json to_json(const Health& health) { return {{"timeout_seconds", health.timeout_seconds}}; }

json to_json(const Observability& observability) {
  json out = json::object();
  put(out, "logs", observability.logs);
  put(out, "metrics", observability.metrics);
  put(out, "traces", observability.traces);
  return out;
}

json to_json(const Backup& backup) {
  json out = json::object();
  put(out, "checkpoints", backup.checkpoints);
  put(out, "retention_count", backup.retention_count);
  return out;
}

// The target's id is not part of the object; a caller that needs it must add it.
json serialize_target(const Target& target) {
  json out = {{"kind", enum_json(target.kind)},
              {"artifact", to_json(target.artifact)},
              {"capabilities", array_of(target.capabilities)},
              {"write", to_json(target.write)},
              {"storage", to_json(target.storage)},
              {"source_ids", array_of(target.source_ids)},
              {"secret_ids", array_of(target.secret_ids)}};
  // Writes the ownership as declared. When it is unset the key is missing, and no effective value
  // is filled in.
  put(out, "ownership", target.ownership);
  put(out, "topology", target.topology);
  put(out, "resources", target.resources);
  put(out, "network", target.network);
  put(out, "health", target.health);
  put(out, "observability", target.observability);
  put(out, "backup", target.backup);
  return out;
}

namespace {

// Takes records only, since each item goes through to_json; plain strings have their own loop in
// texts_to_json.
template <typename T>
nlohmann::json list_to_json(const std::vector<T>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

nlohmann::json sources_to_json(const std::vector<Source>& sources) { return list_to_json(sources); }

nlohmann::json secret_references_to_json(const std::vector<SecretReference>& secrets) {
  return list_to_json(secrets);
}

nlohmann::json texts_to_json(const std::vector<std::string>& texts) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

}  // namespace kw::config
