/*
 * Checks configuration rules from the smallest unit outward: single ids and digests, one target, a
 * whole document, and at last a file loaded from a repository. Target cases start from a valid
 * target and change as little as the rule needs, so the expected message can come from that change
 * alone. Document cases pass through the decoder first, which must accept them. An empty expected
 * message stands for success throughout. Tests that need a directory make their own temporary
 * repository, and the order in which errors are reported is part of what is checked.
 */
#include "config/config_validation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "config/config_decoder.h"
#include "config_fixtures.h"
#include "temp_dir.h"

namespace kw::config::config_validation_test {
namespace {

namespace fs = std::filesystem;

// A repository root with its configuration file.
class TempRepo final {
 public:
  const fs::path& root() const { return dir_.root(); }
  // Built anew on each call from the same root, so its config_path names the file that
  // write_config writes.
  RepositoryContext context() const { return RepositoryContext::at(dir_.root()); }
  void write_config(const std::string& text) const { dir_.write(".knotwright/knotwright.yaml", text); }

 private:
  testing::TempDir dir_;
};

// Turns success into an empty string, so one comparison covers both the passing and the failing
// cases of a table.
std::string message_of(const Status& status) { return status ? "" : status.error().message(); }

TEST(ConfigValidation, StableIdsAndDigests) {
  // An id starts with a lower-case letter, goes on with lower-case letters, digits and single - or
  // _ separators, and may be 64 bytes long.
  for (const std::string& id : std::vector<std::string>{"a", "web-1", "db_primary2", "raw_data-set", std::string(64, 'a')}) {
    EXPECT_TRUE(check_stable_id(id)) << id;
  }
  // Each of these breaks one rule, such as a leading digit, an upper-case letter, a separator at
  // the end or two in a row, even if they differ as in a_-b. The last one has 65 bytes, one too
  // many.
  for (const std::string& id : std::vector<std::string>{"", "1a", "A", "Docs", "a-", "a--b", "a_-b", "a.b",
                               std::string(65, 'a')}) {
    EXPECT_EQ(message_of(check_stable_id(id)), "invalid stable id") << id;
  }
  EXPECT_TRUE(check_sha256_digest(std::string(64, 'a')));
  // Upper-case hex is refused, and so are 63 and 65 characters: the length is exactly 64.
  for (const std::string& digest : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, '0')}) {
    EXPECT_EQ(message_of(check_sha256_digest(digest)), "invalid sha256 digest");
  }
}

// The smallest service that passes both target checks. The port is needed, since a service without
// one is refused, and the write settings stay at their defaults, which count as single_writer in
// the cases below.
Target service_target() {
  Target t;
  t.kind = TargetKind::kService;
  t.artifact = {ArtifactKind::kOciImage, "1.0", testing::kZeros};
  t.storage.kind = StorageKind::kVolume;
  // The members are exposure, port and TLS in that order. Exposure and TLS stay unset, so cases
  // can set them one at a time.
  t.network = Network{std::nullopt, 8080, std::nullopt};
  return t;
}

// Kind and storage keep their default values, and with these the target passes as an embedded one
// on local storage.
Target embedded_target() {
  Target t;
  t.artifact = {ArtifactKind::kNativeBinary, "1.0", testing::kZeros};
  return t;
}

TEST(ConfigValidation, TargetBoundsAndRules) {
  struct Case {
    const char* name;
    std::function<Target()> make;
    std::string error;  // empty: valid
  };
  const std::string bounds = "target value exceeds contract bounds";
  const std::string scheduling = "job targets are on-demand and other targets are long-running";
  const std::string embedded = "embedded targets require one long-running process, local "
                               "storage, and no network exposure";
  auto service = [](std::function<void(Target&)> edit) {
    // The edit is captured by value because the parameter is gone by the time the returned
    // function runs. Each run starts from a new target, so edits don't add up.
    return [edit] { Target t = service_target(); edit(t); return t; };
  };
  auto local = [](std::function<void(Target&)> edit) {
    return [edit] { Target t = embedded_target(); edit(t); return t; };
  };
  // Limits are tested at or next to their edge: 65537 queue places, 65 rebase attempts, 301
  // seconds and 1025 replicas fail, while 1024 replicas pass. For capacity 2^53 itself is already
  // too large. Settings left out are judged by the target's kind, so a host or job without a
  // topology passes, and only an explicit contradiction is refused.
  const std::vector<Case> cases = {
      {"service", service([](Target&) {}), ""},
      {"embedded", local([](Target&) {}), ""},
      {"queue 0", service([](Target& t) { t.write.queue_capacity = 0; }), bounds},
      {"queue 65537", service([](Target& t) { t.write.queue_capacity = 65537; }), bounds},
      {"rebase 65", service([](Target& t) { t.write.max_rebase_attempts = 65; }), bounds},
      {"rebase 0 optimistic",
       service([](Target& t) {
         t.write.mode = WriteMode::kOptimisticMultiWriter;
         // Zero attempts is a setting in its own right: it satisfies the rule that this mode needs
         // max_rebase_attempts, which an unset value does not.
         t.write.max_rebase_attempts = 0;
       }),
       ""},
      {"timeout 301", service([](Target& t) { t.health = Health{301}; }), bounds},
      {"timeout 0", service([](Target& t) { t.health = Health{0}; }), bounds},
      {"replicas 1025", service([](Target& t) { t.topology = Topology{{}, {}, 1025}; }), bounds},
      {"replicas 1024", service([](Target& t) { t.topology = Topology{{}, {}, 1024}; }), ""},
      {"capacity 2^53",
       service([](Target& t) { t.storage.capacity_bytes = 9007199254740992ULL; }), bounds},
      {"class 128", service([](Target& t) { t.storage.storage_class = std::string(128, 'c'); }), ""},
      {"class 129", service([](Target& t) { t.storage.storage_class = std::string(129, 'c'); }),
       "storage class exceeds contract bounds"},
      {"class empty", service([](Target& t) { t.storage.storage_class = ""; }),
       "storage class exceeds contract bounds"},
      {"local ownership on embedded",
       local([](Target& t) { t.ownership = TargetOwnership::kLocal; }),
       "embedded ownership is valid only for an embedded target"},
      {"embedded oci", local([](Target& t) { t.artifact.kind = ArtifactKind::kOciImage; }),
       embedded},
      {"embedded replicas", local([](Target& t) { t.topology = Topology{{}, {}, 2}; }), embedded},
      {"embedded volume", local([](Target& t) { t.storage.kind = StorageKind::kVolume; }),
       embedded},
      {"embedded private",
       local([](Target& t) { t.network = Network{Exposure::kPrivate, {}, {}}; }), embedded},
      {"embedded port only", local([](Target& t) { t.network = Network{{}, 80, {}}; }), ""},
      {"host default", service([](Target& t) { t.kind = TargetKind::kHost; }), ""},
      {"host container",
       service([](Target& t) {
         t.kind = TargetKind::kHost;
         // A container is named outright here, which clashes with the host kind; the case before
         // it leaves execution unset and passes.
         t.topology = Topology{ExecutionKind::kContainer, {}, {}};
       }),
       "host targets require host execution"},
      {"service host execution",
       service([](Target& t) { t.topology = Topology{ExecutionKind::kHost, {}, {}}; }),
       "host execution requires a host target"},
      {"job default", service([](Target& t) { t.kind = TargetKind::kJob; }), ""},
      {"worker on demand",
       service([](Target& t) {
         t.kind = TargetKind::kWorker;
         t.topology = Topology{{}, SchedulingKind::kOnDemand, {}};
       }),
       scheduling},
      {"service no port", service([](Target& t) { t.network->port.reset(); }),
       "service targets require a network port"},
      {"public no tls", service([](Target& t) { t.network->exposure = Exposure::kPublic; }),
       "public targets require TLS"},
      {"public tls",
       service([](Target& t) {
         t.network->exposure = Exposure::kPublic;
         // TLS must be set to true. Left unset, as in the case before, it does not count as given.
         t.network->tls_required = true;
       }),
       ""},
      {"single with queue", service([](Target& t) { t.write.queue_capacity = 4; }),
       "single_writer does not accept queue or rebase settings"},
      {"queued without queue", service([](Target& t) { t.write.mode = WriteMode::kQueuedWriter; }),
       "queued_writer requires queue_capacity"},
      {"optimistic without rebase",
       service([](Target& t) { t.write.mode = WriteMode::kOptimisticMultiWriter; }),
       "optimistic_multi_writer requires max_rebase_attempts"},
      {"retention without checkpoints", service([](Target& t) { t.backup = Backup{{}, 7}; }),
       "backup retention requires checkpoint backups"},
  };
  for (const auto& c : cases) {
    const Target target = c.make();
    Status status = check_target_values(target);
    // The semantic rules run only on values within bounds, and this order decides the message.
    // "queue 0" breaks two rules, as single_writer takes no queue at all, but the bounds error
    // comes first and is the one expected.
    if (status) status = check_target_semantics(target);
    EXPECT_EQ(message_of(status), c.error) << c.name;
  }
}

TEST(ConfigValidation, DocumentRulesInOrder) {
  const TempRepo repo;
  auto validate = [&](const std::string& extra) {
    const auto config = decode_project_config(testing::web_config_yaml(extra));
    EXPECT_TRUE(config) << config.error();
    // If the text does not decode, the failure is already recorded and an empty string is
    // returned, so no validation runs on a missing configuration.
    return config ? message_of(validate_project_config(*config, repo.context())) : "";
  };
  std::string many_sources = "sources:\n";
  // All 257 entries share a malformed id and a malformed digest. The expected error is about the
  // size of the collection, so its size has to be checked before its items.
  for (int i = 0; i < 257; ++i) many_sources += "  - {id: Bad, uri: u, sha256: x}\n";
  const std::string zeros = testing::kZeros;
  struct Case {
    std::string extra;
    std::string error;
  };
  // The fixture's web service has no port, which is an error by itself. Cases about sources and
  // secrets leave it so, which shows that these are checked before that target rule; cases meant
  // to pass or to reach a later target rule add a port. Target aa is written after web, yet its
  // digest error is reported ahead of web's missing port. An @ counts as credentials in the host
  // part, u:p@h, but not in the path, h/x@y.
  const std::vector<Case> cases = {
      {"    network: {port: 1}\n", ""},
      {many_sources, "configuration collection exceeds contract bounds"},
      {"sources: [{id: a, uri: u, sha256: " + zeros + "}, {id: a, uri: u, sha256: " + zeros +
           "}]\n",
       "duplicate source id"},
      {"sources: [{id: a, uri: 'https://u:p@h/x', sha256: " + zeros + "}]\n",
       "source URI must not contain inline credentials"},
      {"    network: {port: 1}\nsources: [{id: a, uri: 'https://h/x@y', sha256: " + zeros +
           "}]\n",
       ""},
      {"sources: [{id: a, uri: '', sha256: " + zeros + "}]\n",
       "source URI exceeds contract bounds"},
      {"secrets: [{id: a, source: pulumi}, {id: a, source: pulumi}]\n", "duplicate secret id"},
      {"  aa:\n    kind: job\n    artifact: {kind: oci_image, version: v, sha256: X}\n"
       "    write: {mode: single_writer}\n    storage: {kind: local}\n",
       "invalid sha256 digest"},
      {"    network: {port: 1}\n    source_ids: [x, x]\n", "target references must be unique"},
      {"    network: {port: 1}\n    capabilities: [{id: a, version: 0}]\n",
       "target capability requirements must have unique ids and positive versions"},
      {"    network: {port: 1}\n    secret_ids: [nope]\n", "target references an unknown secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate(c.extra), c.error) << c.extra;
}

TEST(ConfigValidation, DefinitionPathsStayInsideTheRepository) {
  const TempRepo repo;
  fs::create_directories(repo.root() / "real");
  // The link leads to a directory inside the repository, so it is refused for being a link and not
  // for leading outside.
  fs::create_directory_symlink(repo.root() / "real", repo.root() / "linked");
  // Paths need not exist: defs/ontology is never created and still passes. A link is refused in a
  // parent directory too, as linked/ontology shows.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"defs/ontology", ""},
      {"./defs", ""},
      {"", "definition path exceeds contract bounds"},
      {"a\\b", "definition paths must use '/' separators"},
      {"../x", "path must be repository-relative and contained"},
      {"/abs", "path must be repository-relative and contained"},
      {"linked/ontology", "symlinks are not allowed in managed paths"},
  };
  for (const auto& c : cases) {
    auto config = decode_project_config(testing::default_config_yaml());
    ASSERT_TRUE(config);
    // Only this one path is replaced. The others keep valid defaults, so any error must come from
    // it.
    config->project.seeds = c.path;
    EXPECT_EQ(message_of(validate_project_config(*config, repo.context())), c.error) << c.path;
  }
}

TEST(ConfigValidation, LoadReportsReadAndDecodeFailures) {
  const TempRepo repo;
  // Nothing has been written yet, so the file is absent. That is an I/O error, unlike a file that
  // can be read but does not decode.
  const auto missing = load_project_config(repo.context());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "KW_IO");
  // The byte 0xFF never occurs in UTF-8. The text is refused while reading, so the message starts
  // with "cannot read" and not with "invalid knotwright.yaml".
  repo.write_config("schema_version: 1\nproject: \xff\n");
  const auto not_utf8 = load_project_config(repo.context());
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "cannot read " + repo.context().config_path.string() +
                                            ": stream did not contain valid UTF-8");
  // An empty file reads without trouble and fails in the decoder, whose message is passed on
  // behind a prefix with the file's name.
  repo.write_config("");
  const auto empty = load_project_config(repo.context());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), "KW_VALIDATION");
  EXPECT_EQ(empty.error().message(), "invalid knotwright.yaml: missing field `schema_version`");
  repo.write_config(testing::default_config_yaml());
  EXPECT_TRUE(load_project_config(repo.context()));
  // A FIFO in its place is refused at once rather than waited on.
  std::filesystem::remove(repo.context().config_path);
  // Creating the FIFO needs a free name, hence the removal before it. Opening a FIFO for reading
  // normally blocks until a writer appears, and none ever does here, so a loader that simply
  // opened the path would hang the test.
  ASSERT_EQ(::mkfifo(repo.context().config_path.c_str(), 0600), 0);
  const auto fifo = load_project_config(repo.context());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(),
            "cannot read " + repo.context().config_path.string() + ": not a regular file");
}

// The configuration file is bounded as a definition file is, and never read through a link:
// neither the file itself nor the directory it lies in.
TEST(ConfigValidation, LoadRefusesLinksAndFilesPastTheBound) {
  const std::string config = testing::default_config_yaml();
  // A valid configuration padded with a comment to `size` bytes.
  auto padded = [&](uint64_t size) {
    // The # starts a comment that swallows the padding. The text is filled to size - 1 and the
    // newline brings it to exactly size, which must be larger than the configuration or resize
    // would cut it off.
    std::string text = config + "#";
    text.resize(size - 1, 'x');
    return text + "\n";
  };
  const std::string kLinked = "symlinks are not allowed in managed paths";
  const std::string kOversized = "knotwright.yaml exceeds byte bound";
  struct Case {
    std::string name;
    std::function<void(const TempRepo&)> arrange;
    std::string error;  // empty: loaded
  };
  // The bound is 1'048'576 bytes, 2^20, and a file of exactly that size still loads. All the
  // refusals are validation errors, including the dangling link, which must not be reported as a
  // missing file.
  const std::vector<Case> cases = {
      {"exactly the bound", [&](const TempRepo& r) { r.write_config(padded(1'048'576)); }, ""},
      {"one byte more", [&](const TempRepo& r) { r.write_config(padded(1'048'577)); }, kOversized},
      {"a sparse giant",
       [&](const TempRepo& r) {
         r.write_config(config);
         // Extends the file to 2^40 bytes, 1 TiB, without writing them. The loader has to give up
         // at the bound; reading to the end first would exhaust time or memory.
         fs::resize_file(r.context().config_path, uint64_t{1} << 40);
       },
       kOversized},
      {"a link to a valid file",
       [&](const TempRepo& r) {
         r.write_config(config);
         fs::rename(r.context().config_path, r.root() / "elsewhere.yaml");
         // The file behind the link is the valid configuration just moved there, so the link is
         // the only thing left to refuse.
         fs::create_symlink(r.root() / "elsewhere.yaml", r.context().config_path);
       },
       kLinked},
      {"a dangling link",
       [&](const TempRepo& r) {
         // write_config is not called in this case, so the directory that will hold the link has
         // to be made first.
         fs::create_directories(r.root() / ".knotwright");
         fs::create_symlink(r.root() / "gone.yaml", r.context().config_path);
       },
       kLinked},
      {"a linked directory",
       [&](const TempRepo& r) {
         r.write_config(config);
         fs::rename(r.root() / ".knotwright", r.root() / "real");
         // The configuration file itself is a regular one here; the link is its parent directory,
         // which a check of the last path component alone would miss.
         fs::create_directory_symlink(r.root() / "real", r.root() / ".knotwright");
       },
       kLinked},
  };
  for (const auto& c : cases) {
    // Each case gets its own repository, because they move files and leave links that would
    // disturb the next one.
    const TempRepo repo;
    c.arrange(repo);
    const auto loaded = load_project_config(repo.context());
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << c.name << ": " << loaded.error().to_string();
      continue;
    }
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().code(), "KW_VALIDATION") << c.name;
    EXPECT_EQ(loaded.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kw::config::config_validation_test
