/*
 * Follows a project configuration from YAML through decoding to the resolved JSON document, then
 * to its digest and the infrastructure report. The resolve helper covers the first two stages for
 * most tests. The remaining tests serialise a decoded target directly, or enter through
 * validate_infrastructure_intent, which starts from a repository context.
 */
#include "config/resolved_config.h"

#include <gtest/gtest.h>

#include "config/config_decoder.h"
#include "config/config_json.h"
#include "config/infra_validation.h"
#include "config_fixtures.h"

namespace kw::config::resolved_config_test {
namespace {

using nlohmann::json;

// Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// returning json. The early return keeps a failed decode from being dereferenced; the caller then
// gets a null document.
json resolve(const std::string& yaml) {
  const auto config = decode_project_config(yaml);
  EXPECT_TRUE(config) << config.error();
  if (!config) return {};
  const auto resolved = build_resolved_config(*config);
  EXPECT_TRUE(resolved);
  return resolved ? *resolved : json();
}

TEST(ResolvedConfig, DefaultConfigMakesEveryDefaultExplicit) {
  const json resolved = resolve(testing::default_config_yaml());
  // Both sides are compared as parsed JSON, so key order and spacing here do not matter. An empty
  // resources object and empty lists are still expected to be present.
  const json expected_target = json::parse(R"({
    "id": "local", "kind": "embedded", "ownership": "embedded",
    "artifact": {"kind": "native_binary", "version": "0.5.0-dev", "sha256": ")" +
                                           testing::kZeros + R"("},
    "topology": {"execution": "process", "replicas": 1, "scheduling": "long_running"},
    "capabilities": [], "source_ids": [], "secret_ids": [],
    "write": {"mode": "single_writer"}, "storage": {"kind": "local", "persistent": true},
    "resources": {}, "network": {"exposure": "none", "tls_required": false},
    "health": {"timeout_seconds": 30},
    "observability": {"logs": true, "metrics": false, "traces": false},
    "backup": {"checkpoints": false}})");
  EXPECT_EQ(resolved["contract"], "knotwright-resolved-config/1");
  EXPECT_EQ(resolved["project"]["state"], ".knotwright/state");
  EXPECT_EQ(resolved["project"]["ontology"], ".knotwright/ontology");
  ASSERT_EQ(resolved["targets"].size(), 1u);
  EXPECT_EQ(resolved["targets"][0], expected_target);
}

TEST(ResolvedConfig, DeclaredValuesWinAndMissingDefaultsAreAdded) {
  // Defaults are merged key by key inside each object: declaring metrics leaves logs and traces at
  // their defaults. A port or retention_count has no default and appears only when declared.
  // Capabilities are sorted by id and then version, so b1, a2, a1 becomes a1, a2, b1.
  const json resolved = resolve(testing::web_config_yaml(
      "    network: {exposure: public, port: 80}\n"
      "    observability: {metrics: true}\n"
      "    backup: {retention_count: 7}\n"
      "    capabilities: [{id: b, version: 1}, {id: a, version: 2}, {id: a, version: 1}]\n"));
  const json& web = resolved["targets"][0];
  EXPECT_EQ(web["ownership"], "external");
  EXPECT_EQ(web["topology"]["execution"], "container");
  EXPECT_EQ(web["network"], json::parse(R"({"exposure":"public","port":80,"tls_required":false})"));
  EXPECT_EQ(web["observability"], json::parse(R"({"logs":true,"metrics":true,"traces":false})"));
  EXPECT_EQ(web["backup"], json::parse(R"({"checkpoints":false,"retention_count":7})"));
  EXPECT_EQ(web["capabilities"],
            json::parse(R"([{"id":"a","version":1},{"id":"a","version":2},{"id":"b","version":1}])"));
}

TEST(ResolvedConfig, SerialisedTargetLeavesAbsentKeysOut) {
  const auto config = decode_project_config(testing::default_config_yaml());
  ASSERT_TRUE(config);
  const json target = serialize_target(config->targets.at("local"));
  // Compared as text, so key order counts here; nlohmann::json keeps object keys sorted. Unlike
  // the resolved target, this form has no id and no defaulted sections such as health or network.
  EXPECT_EQ(target.dump(),
            R"({"artifact":{"kind":"native_binary","sha256":")" + testing::kZeros +
                R"(","version":"0.5.0-dev"},"capabilities":[],"kind":"embedded","secret_ids":[],)"
                R"("source_ids":[],"storage":{"kind":"local","persistent":true},)"
                R"("write":{"mode":"single_writer"}})");
  EXPECT_EQ(to_json(Backup{std::nullopt, 7}).dump(), R"({"retention_count":7})");
  EXPECT_EQ(to_json(Source{"a", "u", "x", std::nullopt}).dump(),
            R"({"id":"a","sha256":"x","uri":"u"})");
}

TEST(ResolvedConfig, DigestIgnoresOrderThatCarriesNoMeaning) {
  const std::string z = testing::kZeros;
  // The indentation decides ownership: capabilities stays inside the target, while sources at
  // column zero starts a top-level key.
  auto doc = [&](const std::string& sources, const std::string& caps) {
    return testing::web_config_yaml("    network: {port: 1}\n    capabilities: " + caps + "\n") +
           "sources: " + sources + "\n";
  };
  const std::string a = "{id: a, uri: u, sha256: " + z + "}";
  const std::string b = "{id: b, uri: u, sha256: " + z + "}";
  const auto first = resolved_config_sha256(
      resolve(doc("[" + a + ", " + b + "]", "[{id: x, version: 1}, {id: w, version: 1}]")));
  // Reverses both lists and also the keys of one capability. All three differences must vanish
  // before hashing.
  const auto second = resolved_config_sha256(
      resolve(doc("[" + b + ", " + a + "]", "[{version: 1, id: w}, {id: x, version: 1}]")));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->size(), 64u);
}

TEST(InfraValidation, ReportsThePlannedInfrastructureOfOneTarget) {
  // The two-space indent makes batch a second target beside the first. It declares no topology or
  // ownership, so the scheduling, execution, ownership and replicas checked below are filled in by
  // resolving.
  const json resolved = resolve(testing::web_config_yaml(
      "    network: {port: 1}\n"
      "  batch:\n    kind: job\n    artifact: {kind: oci_image, version: v, sha256: " +
      testing::kZeros + "}\n    write: {mode: single_writer}\n    storage: {kind: object}\n"));
  const auto report = infrastructure_report(resolved, "d", "batch");
  ASSERT_TRUE(report) << report.error().message();
  const json out = report->to_json();
  EXPECT_EQ(out["contract"], "knotwright-infra-validation/1");
  EXPECT_EQ(out["planned_infrastructure"]["scheduling"], "on_demand");
  EXPECT_EQ(out["planned_infrastructure"]["execution"], "container");
  EXPECT_EQ(out["planned_infrastructure"]["ownership"], "external");
  EXPECT_EQ(out["planned_infrastructure"]["replicas"], 1);
  EXPECT_EQ(out["capability_compatibility"]["requirements"], json::array());
  EXPECT_EQ(out["target"]["id"], "batch");
  const auto unknown = infrastructure_report(resolved, "d", "prod");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown infrastructure target: prod");
}

TEST(InfraValidation, TargetIdIsCheckedBeforeTheConfigurationIsRead) {
  // The context points nowhere: a read would fail with a storage error.
  const auto context = RepositoryContext::at("/nonexistent-kw-repository");
  // One id has a capital letter, the other ends in a hyphen. Getting the id error instead of a
  // storage error shows that the check comes first.
  for (const char* id : {"Local", "local-"}) {
    const auto report = validate_infrastructure_intent(context, id);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "invalid stable id");
  }
  // A well-formed id passes the check and reaches the read, which fails on the absent directory.
  // This confirms that the context really is unreadable, giving the loop above its meaning.
  const auto missing = validate_infrastructure_intent(context, "local");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "KW_IO");
}

}  // namespace
}  // namespace kw::config::resolved_config_test
