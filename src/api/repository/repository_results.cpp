/*
 * Copies the reports of the init, remove, sync and skill operations field by field into JSON
 * objects, without reading the disk or deciding anything. An optional field passes through one
 * helper that chooses between its converted value and null, while UUIDs and enum states are
 * written as text. The object for a skill change is also nested in the one for init, so a new key
 * there shows up in both.
 */
#include "api/repository/repository_results.h"

namespace kw::api {

namespace {

// `show` runs on a present value alone and turns it into something JSON can hold. Both arms are
// spelled as json so that the conditional has a single type.
template <typename T, typename Show>
nlohmann::json optional_json(const std::optional<T>& value, Show show) {
  return value ? nlohmann::json(show(*value)) : nlohmann::json(nullptr);
}

std::string uuid_text(const Uuid& uuid) { return uuid.to_string(); }

}  // namespace

nlohmann::json skill_mutation_json(const SkillMutationReport& report) {
  return {{"bundle_version", optional_json(report.bundle_version, [](uint32_t v) { return v; })},
          {"changed", report.changed},
          {"installed_files", report.installed_files}};
}

nlohmann::json init_result_json(const InitReport& report,
                                const std::optional<SkillMutationReport>& skills) {
  return {{"created_config", report.created_config},
          {"ignore_changed", report.ignore_changed},
          {"root", "."},
          {"skills", skills ? skill_mutation_json(*skills) : nlohmann::json(nullptr)},
          {"state", ".knotwright/state"}};
}

nlohmann::json remove_result_json(const RemoveReport& report) {
  return {{"removed", report.removed}, {"target", ".knotwright/state"}};
}

nlohmann::json sync_result_json(const RepositorySyncOutcome& outcome) {
  // Starts as an explicit array because a default-constructed json is null: with no entries it
  // prints as [] and not as null.
  nlohmann::json definitions = nlohmann::json::array();
  for (const auto& d : outcome.inputs.definitions) {
    definitions.push_back({{"definition_id", d.definition_id}, {"sha256", d.sha256}});
  }
  nlohmann::json sources = nlohmann::json::array();
  for (const auto& s : outcome.inputs.sources) {
    sources.push_back({{"sha256", s.sha256}, {"source_id", s.source_id}});
  }
  const auto& git = outcome.inputs.git;
  // The requested UUID is null after a check, and the snapshot operation UUID is null after a
  // check that finds no recorded snapshot.
  return {
      {"definitions", std::move(definitions)},
      {"generation_uuid", uuid_text(outcome.generation_uuid)},
      {"git",
       {{"dirty", git.dirty},
        {"sha", optional_json(git.commit_sha, [](const std::string& s) { return s; })}}},
      {"idempotent_replay", outcome.idempotent_replay},
      {"prior_generation_uuid", uuid_text(outcome.prior_generation_uuid)},
      {"requested_operation_uuid", optional_json(outcome.requested_operation_uuid, uuid_text)},
      {"resolved_config_sha256", outcome.inputs.resolved_config_sha256},
      {"snapshot_actor_uuid", optional_json(outcome.snapshot_actor_uuid, uuid_text)},
      {"snapshot_operation_uuid", optional_json(outcome.snapshot_operation_uuid, uuid_text)},
      {"sources", std::move(sources)},
      {"status", std::string(repository_sync_status_name(outcome.status))}};
}

nlohmann::json skill_status_json(const SkillStatusReport& report) {
  return {{"bundle_version", optional_json(report.bundle_version, [](uint32_t v) { return v; })},
          {"edited_files", report.edited_files},
          {"expected_bundle_version", report.expected_bundle_version},
          {"status", std::string(managed_skill_state_name(report.status))}};
}

}  // namespace kw::api
