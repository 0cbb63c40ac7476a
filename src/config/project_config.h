// The project configuration held in memory after `.knotwright/knotwright.yaml` was decoded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config_enums.h"

namespace kw::config {

// Path texts from the configuration; build_resolved_config copies them unchanged into its
// "project" object.
struct DefinitionPaths final {
  std::string ontology;
  std::string schemas;
  std::string seeds;
  std::string migrations;
};

struct Source final {
  std::string id;
  std::string uri;
  std::string sha256;
  std::optional<std::string> media_type;
};

// Names a secret and its source. The secret's value is not held here, which keeps it out of the
// resolved JSON.
struct SecretReference final {
  std::string id;
  SecretSource source = SecretSource::kEnvironment;
};

struct Artifact final {
  ArtifactKind kind = ArtifactKind::kPythonWheel;
  std::string version;
  std::string sha256;
};

// An empty field means that nothing was declared, and effective_topology then chooses the value.
// Keep the fields optional, since a plain default could not be told from a declared one.
struct Topology final {
  std::optional<ExecutionKind> execution;
  std::optional<SchedulingKind> scheduling;
  std::optional<uint16_t> replicas;
};

struct ResolvedTopology final {
  ExecutionKind execution = ExecutionKind::kProcess;
  SchedulingKind scheduling = SchedulingKind::kLongRunning;
  uint16_t replicas = 1;
};

// One id may occur with several versions; resolve_target orders them by id, then by version.
struct CapabilityRequirement final {
  std::string id;
  uint16_t version = 0;
};

struct WriteConfig final {
  WriteMode mode = WriteMode::kSingleWriter;
  std::optional<uint32_t> queue_capacity;
  std::optional<uint8_t> max_rebase_attempts;
};

struct StorageConfig final {
  StorageKind kind = StorageKind::kLocal;
  std::optional<bool> persistent;
  std::optional<std::string> storage_class;  // the key `class`
  std::optional<uint64_t> capacity_bytes;
};

struct Resources final {
  std::optional<uint64_t> cpu_millis;
  std::optional<uint64_t> memory_bytes;
};

struct Network final {
  std::optional<Exposure> exposure;
  std::optional<uint16_t> port;
  std::optional<bool> tls_required;
};

// The 0 is not the effective default: a target without a health object resolves to 30 seconds.
struct Health final {
  uint16_t timeout_seconds = 0;
};

// Fields left out resolve to logs on, metrics off and traces off.
struct Observability final {
  std::optional<bool> logs;
  std::optional<bool> metrics;
  std::optional<bool> traces;
};

struct Backup final {
  std::optional<bool> checkpoints;
  std::optional<uint16_t> retention_count;
};

// Holds no id of its own: the id is the key in ProjectConfig::targets, and resolve_target adds it
// to the JSON. The optional sections keep an omitted one distinct from one declared empty.
struct Target final {
  TargetKind kind = TargetKind::kEmbedded;
  std::optional<TargetOwnership> ownership;
  Artifact artifact;
  std::optional<Topology> topology;
  std::vector<CapabilityRequirement> capabilities;
  WriteConfig write;
  StorageConfig storage;
  std::optional<Resources> resources;
  std::optional<Network> network;
  std::optional<Health> health;
  std::optional<Observability> observability;
  std::optional<Backup> backup;
  std::vector<std::string> source_ids;
  std::vector<std::string> secret_ids;
};

struct ProjectConfig final {
  uint32_t schema_version = 0;
  DefinitionPaths project;
  std::vector<Source> sources;
  std::vector<SecretReference> secrets;
  // std::less<> on std::string is ascending byte order of the ids.
  std::map<std::string, Target, std::less<>> targets;
};

// Effective values of a target: declared values, else the defaults its kind and artifact imply.
TargetOwnership effective_ownership(const Target& target);
ResolvedTopology effective_topology(const Target& target);

}  // namespace kw::config
