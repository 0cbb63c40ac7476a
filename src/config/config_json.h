// JSON value forms of the configuration records; objects keep their keys in ascending byte order.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/project_config.h"

namespace kw::config {

template <typename E>
nlohmann::json enum_json(E value) {
  return std::string(enum_name(value));
}

nlohmann::json to_json(const Source& source);
nlohmann::json to_json(const SecretReference& secret);
nlohmann::json to_json(const CapabilityRequirement& capability);
nlohmann::json to_json(const Artifact& artifact);
nlohmann::json to_json(const Topology& topology);
nlohmann::json to_json(const ResolvedTopology& topology);
nlohmann::json to_json(const WriteConfig& write);
nlohmann::json to_json(const StorageConfig& storage);
nlohmann::json to_json(const Resources& resources);
nlohmann::json to_json(const Network& network);
nlohmann::json to_json(const Health& health);
nlohmann::json to_json(const Observability& observability);
nlohmann::json to_json(const Backup& backup);
// Lists as arrays in list order, one element per entry; empty lists give empty arrays.
nlohmann::json sources_to_json(const std::vector<Source>& sources);
nlohmann::json secret_references_to_json(const std::vector<SecretReference>& secrets);
nlohmann::json texts_to_json(const std::vector<std::string>& texts);
// Present optional records only; the lists always.
nlohmann::json serialize_target(const Target& target);

}  // namespace kw::config
