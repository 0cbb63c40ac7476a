#include "config/config_decoder.h"

#include <gtest/gtest.h>

#include "config_fixtures.h"

namespace kw::config::config_decoder_test {
namespace {

using testing::default_config_yaml;
using testing::web_config_yaml;

TEST(ConfigDecoder, DefaultConfigDecodes) {
  const auto config = decode_project_config(default_config_yaml());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->schema_version, 1u);
  EXPECT_EQ(config->project.migrations, ".knotwright/migrations");
  EXPECT_TRUE(config->sources.empty());
  EXPECT_TRUE(config->secrets.empty());
  ASSERT_EQ(config->targets.size(), 1u);
  const Target& local = config->targets.at("local");
  EXPECT_EQ(local.kind, TargetKind::kEmbedded);
  EXPECT_EQ(local.artifact.version, "0.5.0-dev");
  EXPECT_EQ(local.storage.persistent, true);
  // A section left out of the text stays an empty optional, so later code can tell "not given"
  // from "given but empty". Left-out lists are simply empty.
  EXPECT_FALSE(local.ownership || local.topology || local.network || local.health);
  EXPECT_TRUE(local.capabilities.empty() && local.source_ids.empty() && local.secret_ids.empty());
}

TEST(ConfigDecoder, ValueForms) {
  // Packs the accepted spellings into one document: a hex integer, an upper-case boolean, an enum
  // given as a tag, the largest u64, and sections with no value, with ~ and with {}.
  const auto config = decode_project_config(web_config_yaml(
      "    network:\n      port: 0x1F90\n      tls_required: TRUE\n      exposure: !public\n"
      "    resources: {cpu_millis: 18446744073709551615}\n"
      "    topology:\n"
      "    backup: ~\n"
      "    observability: {}\n"
      "    capabilities:\n"
      "      - {id: b, version: 1}\n"
      "      - {id: b, version: 0}\n"
      "    source_ids: [1.10, null, '']\n"
      "sources:\n"
      "  - {id: a, uri: u, sha256: 0123, media_type: ~}\n"
      "  - {id: b, uri: u, sha256: x, media_type: \"\"}\n"
      "secrets:\n"
      "  - {id: s, source: !!str secret_manager}\n"));
  ASSERT_TRUE(config) << config.error();
  const Target& web = config->targets.at("web");
  // Hex is read as a number: 0x1F90 = 4096 + 3840 + 144 = 8080, which fits u16.
  EXPECT_EQ(web.network->port, 8080);
  EXPECT_EQ(web.network->tls_required, true);
  EXPECT_EQ(web.network->exposure, Exposure::kPublic);
  EXPECT_EQ(web.resources->cpu_millis, UINT64_MAX);
  // A section with no value and one set to ~ both count as absent. An empty mapping is different:
  // observability is present, with its own fields unset.
  EXPECT_FALSE(web.topology);
  EXPECT_FALSE(web.backup);
  ASSERT_TRUE(web.observability);
  EXPECT_FALSE(web.observability->logs);
  // Both entries have the id b and one has version 0. The decoder keeps them as written.
  ASSERT_EQ(web.capabilities.size(), 2u);
  EXPECT_EQ(web.capabilities[1].version, 0);
  // For a string field, plain scalars keep their text: 1.10 does not become 1.1, null is the word
  // and not an absent item, and 0123 below keeps its leading zero.
  EXPECT_EQ(web.source_ids, (std::vector<std::string>{"1.10", "null", ""}));
  EXPECT_EQ(config->sources[0].sha256, "0123");
  // For an optional string ~ means absent, while "" is a value that happens to be empty. The next
  // line holds the two apart.
  EXPECT_FALSE(config->sources[0].media_type);
  EXPECT_EQ(config->sources[1].media_type, "");
  EXPECT_EQ(config->secrets[0].source, SecretSource::kSecretManager);
}

TEST(ConfigDecoder, AliasesCopyAnchoredNodes) {
  const auto config = decode_project_config(
      web_config_yaml("    resources: &r {memory_bytes: 5}\n"
                      "  api:\n"
                      "    kind: &k worker\n"
                      "    artifact: {kind: python_wheel, version: v, sha256: x}\n"
                      "    write: {mode: single_writer}\n"
                      "    storage: {kind: local}\n"
                      "    resources: *r\n"
                      "  copy: *k\n"));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "targets.copy: invalid type: string \"worker\", expected struct Target at line 15 column 11");
  const auto ok = decode_project_config(
      web_config_yaml("    resources: &r {memory_bytes: 5}\n"
                      "  api: &api\n"
                      "    kind: &k worker\n"
                      "    artifact: {kind: python_wheel, version: v, sha256: x}\n"
                      "    write: {mode: single_writer}\n"
                      "    storage: {kind: local}\n"
                      "    resources: *r\n"
                      "  copy: *api\n"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->targets.at("copy").kind, TargetKind::kWorker);
  // The value comes through two aliases: copy takes all of api, and api takes its resources from
  // the anchor under web.
  EXPECT_EQ(ok->targets.at("copy").resources->memory_bytes, 5u);
}

// Target ids are map keys, and a repeated one replaces the earlier entry: web starts as a service
// and ends as a job. Repeated fields of a struct are treated otherwise and give a "duplicate
// field" error, as the error table further down shows.
TEST(ConfigDecoder, DuplicateTargetIdKeepsTheLaterEntry) {
  const auto config = decode_project_config(web_config_yaml(
      "  web:\n    kind: job\n    artifact: {kind: oci_image, version: v, sha256: x}\n"
      "    write: {mode: single_writer}\n    storage: {kind: local}\n"));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->targets.at("web").kind, TargetKind::kJob);
}

// The error is compared whole, so wording, path and position all belong to the contract.
struct ErrorCase {
  std::string yaml;
  std::string error;
};

TEST(ConfigDecoder, ErrorsCarryPathMessageAndPosition) {
  // The field list appears in the error in this fixed order. A new target field changes the text
  // for both cases that use it.
  const std::string target_keys =
      "one of `kind`, `ownership`, `artifact`, `topology`, `capabilities`, `write`, `storage`, "
      "`resources`, `network`, `health`, `observability`, `backup`, `source_ids`, `secret_ids`";
  const std::vector<ErrorCase> cases = {
      {"", "missing field `schema_version`"},
      {"# only a comment\n", "missing field `schema_version`"},
      {"target: 1\n",
       "unknown field `target`, expected one of `schema_version`, `project`, `sources`, "
       "`secrets`, `targets`"},
      {"schema_version: 1\nschema_version: 1\n", "duplicate field `schema_version`"},
      {"schema_version: '1'\n",
       "schema_version: invalid type: string \"1\", expected u32 at line 1 column 17"},
      {"schema_version: 4294967296\n",
       "schema_version: invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {"schema_version: -1\n",
       "schema_version: invalid type: integer `-1`, expected u32 at line 1 column 17"},
      {"schema_version: 01\n",
       "schema_version: invalid type: string \"01\", expected u32 at line 1 column 17"},
      {"schema_version: 1.5\n",
       "schema_version: invalid type: floating point `1.5`, expected u32 at line 1 column 17"},
      {"schema_version: 1\nproject: {ontology: o, schemas: s, seeds: d, migrations: m}\n",
       "missing field `targets`"},
      {"[1]\n", "invalid type: sequence, expected struct ProjectConfig"},
      {"schema_version: 1\nsources: ~\n",
       "sources: invalid type: unit value, expected a sequence at line 2 column 10"},
      {"schema_version: 1\nsources:\n  - id: a\n    uri: u\n",
       "sources[0]: missing field `sha256` at line 3 column 5"},
      {"schema_version: 1\nsecrets:\n  - {id: a, source: vault}\n",
       "secrets[0].source: unknown variant `vault`, expected one of `environment`, `pulumi`, "
       "`terraform`, `secret_manager` at line 3 column 21"},
      {"schema_version: 1\nsecrets:\n  - {id: a, name: b}\n",
       "secrets[0]: unknown field `name`, expected `id` or `source` at line 3 column 13"},
      {"schema_version: 1\n<<: {a: 1}\n",
       "unknown field `<<`, expected one of `schema_version`, `project`, `sources`, `secrets`, "
       "`targets` at line 2 column 1"},
      {"schema_version: *nothing\n", "schema_version: unknown anchor at line 1 column 17"},
      {"target: 1\nb: [\n",
       "unknown field `target`, expected one of `schema_version`, `project`, `sources`, "
       "`secrets`, `targets`"},
      {web_config_yaml("---\n"),
       "deserializing from YAML containing more than one document is not supported"},
      {web_config_yaml("    Kind: x\n"),
       "targets.web: unknown field `Kind`, expected " + target_keys + " at line 13 column 5"},
      {web_config_yaml("    kind: job\n"), "targets.web: duplicate field `kind` at line 9 column 5"},
      {web_config_yaml("    network: {port: 70000}\n"),
       "targets.web.network.port: invalid value: integer `70000`, expected u16 at line 13 "
       "column 21"},
      {web_config_yaml("    network: {port: \"8080\"}\n"),
       "targets.web.network.port: invalid type: string \"8080\", expected u16 at line 13 "
       "column 21"},
      {web_config_yaml("    write2: {}\n"),
       "targets.web: unknown field `write2`, expected " + target_keys + " at line 13 column 5"},
      {web_config_yaml("    topology: {replica: 2}\n"),
       "targets.web.topology: unknown field `replica`, expected one of `execution`, "
       "`scheduling`, `replicas` at line 13 column 16"},
      {web_config_yaml("    network: {tls_required: yes}\n"),
       "targets.web.network.tls_required: invalid type: string \"yes\", expected a boolean at "
       "line 13 column 29"},
      {web_config_yaml("    health: {}\n"),
       "targets.web.health: missing field `timeout_seconds` at line 13 column 13"},
      {web_config_yaml("    capabilities: ~\n"),
       "targets.web.capabilities: invalid type: unit value, expected a sequence at line 13 "
       "column 19"},
      {web_config_yaml("    capabilities: [{id: a}]\n"),
       "targets.web.capabilities[0]: missing field `version` at line 13 column 20"},
      {web_config_yaml("    resources: {cpu_millis: 18446744073709551616}\n"),
       "targets.web.resources.cpu_millis: invalid type: integer `18446744073709551616`, expected "
       "u64 at line 13 column 29"},
      {web_config_yaml("    network:\n      exposure: !Public\n"),
       "targets.web.network: unknown variant `Public`, expected one of `none`, `private`, "
       "`public` at line 14 column 7"},
      {web_config_yaml("    network: {exposure: {public: ~}}\n"),
       "targets.web.network.exposure: invalid type: map, expected a YAML tag starting with '!' "
       "at line 13 column 25"},
      {web_config_yaml("    topology: {scheduling: daily}\n"),
       "targets.web.topology.scheduling: unknown variant `daily`, expected `long_running` or "
       "`on_demand` at line 13 column 28"},
      {web_config_yaml("    ownership: host\n"),
       "targets.web.ownership: unknown variant `host`, expected one of `embedded`, `local`, "
       "`external` at line 13 column 16"},
  };
  for (const auto& c : cases) {
    const auto result = decode_project_config(c.yaml);
    // The input is printed on failure, since the cases have no names.
    ASSERT_FALSE(result) << c.yaml;
    EXPECT_EQ(result.error(), c.error) << c.yaml;
  }
}

TEST(ConfigDecoder, ClosedValueForms) {
  struct Case {
    std::string kind;
    std::string error;  // empty: decodes to `service`
  };
  // Enum names must match exactly, with case and spaces. The block form |- drops the final newline
  // and decodes, while | keeps it, so the name becomes "service" plus a newline and is unknown. ~
  // and an empty value are taken as names too, not as absent. A tag can name the variant, as in
  // !service, but then its content must be null, so {} and yes are refused.
  const std::vector<Case> cases = {
      {"service", ""},
      {"\"service\"", ""},
      {"!!str service", ""},
      {"|-\n      service", ""},
      {"Service", "unknown variant `Service`"},
      {"\" service\"", "unknown variant ` service`"},
      {"|\n      service", "unknown variant `service\n`"},
      {"", "unknown variant ``"},
      {"~", "unknown variant `~`"},
      {"! service", "unknown variant `!`"},
      {"[service]", "invalid type: sequence, expected a YAML tag starting with '!'"},
      {"!service {}", "invalid type: map, expected unit"},
      {"!service", ""},
      {"!service yes", "invalid value: string \"yes\", expected null"},
  };
  for (const auto& c : cases) {
    // The form is pasted straight after "kind: ". The block scalars therefore bring their own
    // six-space indent, deeper than the key, or their text would not belong to it.
    const std::string yaml =
        "schema_version: 1\nproject: {ontology: o, schemas: s, seeds: d, migrations: m}\n"
        "targets:\n  web:\n    kind: " + c.kind +
        "\n    artifact: {kind: oci_image, version: v, sha256: x}\n"
        "    write: {mode: single_writer}\n    storage: {kind: local}\n";
    const auto result = decode_project_config(yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.kind << ": " << result.error();
      EXPECT_EQ(result->targets.at("web").kind, TargetKind::kService);
    } else {
      ASSERT_FALSE(result) << c.kind;
      // Only a part of the message is looked for, because path and position are covered by the
      // table of full errors above.
      EXPECT_NE(result.error().find(c.error), std::string::npos) << c.kind << ": " << result.error();
    }
  }
}

}  // namespace
}  // namespace kw::config::config_decoder_test
