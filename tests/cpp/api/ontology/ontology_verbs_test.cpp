/*
 * Exercises adopting, clearing, reading back, validating and exporting an ontology against real
 * projects in temporary directories. Adoption and clearing are followed through three places that
 * must agree: the generation on disk, the stored workspace record and the engine's live state.
 * Failing calls are checked for their message and for what they leave untouched. The export tests
 * go from document sources down to write_ontology_export, where a hook injects an error at a
 * chosen step and the directory is then searched for partial files.
 */
#include "api/ontology/ontology_verbs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/engine/engine_reset.h"
#include "api/engine/engine_test_util.h"
#include "contract/hashing/sha256.h"
#include "storage/project/publication/participants.h"
#include "storage/records/partial_file.h"

namespace kw::api::ontology_verbs_test {
namespace {

namespace fs = std::filesystem;
using storage::OntologySourceFormat;
using storage::WorkspaceOntologyMode;
using storage::testing::read_file;
using storage::testing::write_file;
using testing::TempDir;

// Person stands before Book on purpose: the export tests rely on this not being the sorted order,
// to tell a sorted copy from the document as it was loaded.
constexpr std::string_view kLibrary =
    "ontology_id: lib\nversion: '1'\nentity_types:\n  - name: Person\n  - name: Book\n"
    "relation_types:\n  - {name: WROTE, src: Person, dst: Book}\n"
    "properties:\n  - {owner: Person, name: name, type: utf8}\n";

// Member order matters. root is built from dir and engine is opened on root, so they must be
// declared in this sequence; on destruction the engine goes first, while its directory still
// exists.
struct Project {
  TempDir dir;
  fs::path root = dir.path() / "project";
  KnotWright engine;

  Project() : engine(open()) {}
  // May be called again on the same root: create_directories accepts an existing directory, and
  // each call gives a separate engine. Tests use this both to reopen a project and to have a
  // second engine publish behind the first one's back.
  KnotWright open() {
    fs::create_directories(root);
    auto engine = KnotWright::open_with_defaults(root.string());
    EXPECT_TRUE(engine) << engine.error();
    return std::move(*engine);
  }
  // Input files are put beside the project directory, not inside it, so they do not mix with the
  // engine's own storage.
  std::string file(const std::string& name, std::string_view text) {
    write_file(dir.path() / name, text);
    return (dir.path() / name).string();
  }
};

// The default argument is evaluated at each call, so a request without an explicit op is a new
// operation. Pass the same op twice to get a replay.
AdoptOntologyRequest adopt_request(std::string path, ir::OntologyMode mode,
                                   Uuid op = Uuid::new_v7()) {
  return {std::move(path), mode, op, std::nullopt};
}

TEST(OntologyVerbsTest, AdoptFailuresChangeNothing) {
  Project p;
  const std::string good = p.file("lib.yaml", kLibrary);
  const std::string duplicate =
      p.file("dup.yaml", "ontology_id: d\nversion: '1'\nentity_types: [{name: A}, {name: A}]\n");
  struct Case {
    std::string path;
    ir::OntologyMode mode;
    std::string code;
    std::string message;  // a prefix
  };
  // Shows which check wins when several could fail. "absent.txt" does not exist, but its extension
  // is refused first; "lib.yaml.txt" is wrong in both extension and mode, and the extension is
  // what gets reported. Only the final extension counts. A missing file with a good extension and
  // a duplicate entity name both surface as load failures.
  const std::vector<Case> cases = {
      {(p.dir.path() / "absent.txt").string(), ir::OntologyMode::kStrict, "KW_VALIDATION",
       "ontology input must use .yaml, .yml, or .json"},
      {(p.dir.path() / "lib.yaml.txt").string(), ir::OntologyMode::kExploratory, "KW_VALIDATION",
       "ontology input must use .yaml, .yml, or .json"},
      {good, ir::OntologyMode::kExploratory, "KW_VALIDATION",
       "ontology adoption mode must be advisory or strict"},
      {(p.dir.path() / "absent.yaml").string(), ir::OntologyMode::kStrict, "KW_ONTOLOGY",
       "failed to load ontology: "},
      {duplicate, ir::OntologyMode::kAdvisory, "KW_ONTOLOGY", "failed to load ontology: "},
  };
  // Taken once before the loop, so a publication by an earlier case would also show up in the
  // later ones.
  const Uuid before = testing::current_generation(p.root);
  for (const auto& c : cases) {
    auto st = adopt_ontology(p.engine, adopt_request(c.path, c.mode));
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().code(), c.code) << c.path;
    EXPECT_TRUE(st.error().message().starts_with(c.message)) << st.error().message();
    // Exploratory mode with no handle is the state of an engine that has no ontology, so these two
    // checks say that a failed adoption installed nothing, not even the mode.
    EXPECT_EQ(p.engine.live_ontology.mode, ir::OntologyMode::kExploratory);
    EXPECT_FALSE(p.engine.live_ontology.handle);
    EXPECT_EQ(testing::current_generation(p.root), before);
  }
}

TEST(OntologyVerbsTest, AdoptedAuthorityIsPublishedInstalledAndReopened) {
  struct Case {
    std::string name;
    ir::OntologyMode mode;
    OntologySourceFormat format;
  };
  // "lib.YML" checks that the extension is matched without regard to case and still recorded as
  // YAML.
  const std::vector<Case> cases = {
      {"lib.yaml", ir::OntologyMode::kStrict, OntologySourceFormat::kYaml},
      {"lib.YML", ir::OntologyMode::kStrict, OntologySourceFormat::kYaml},
      {"lib.json", ir::OntologyMode::kAdvisory, OntologySourceFormat::kJson},
  };
  for (const auto& c : cases) {
    Project p;
    const std::string text =
        c.format == OntologySourceFormat::kJson
            ? R"({"ontology_id":"lib","version":"1","entity_types":[{"name":"Person"}]})"
            : std::string(kLibrary);
    const std::string path = p.file(c.name, text);
    // Kept in a variable because the same operation is sent again further down.
    const Uuid op = Uuid::new_v7();
    ASSERT_TRUE(adopt_ontology(p.engine, adopt_request(path, c.mode, op)));
    EXPECT_EQ(p.engine.live_ontology.mode, c.mode);
    ASSERT_TRUE(p.engine.live_ontology.handle);
    // The adjacency carries its own copy of the mode, so installing an ontology has to update it
    // along with live_ontology.
    EXPECT_EQ(p.engine.adjacency->mode(), c.mode);
    // The engine's handle and its generation field must both name the generation that is now
    // current on disk. An engine left on the old one would have its next adoption or clear refused
    // as out of date.
    EXPECT_EQ(testing::engine_generation(p.engine), testing::current_generation(p.root));
    EXPECT_EQ(p.engine.generation.generation_uuid, testing::current_generation(p.root));

    auto record = workspace_ontology(p.engine);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->contract_version, 1u);
    EXPECT_EQ(record->mode, c.mode == ir::OntologyMode::kStrict ? WorkspaceOntologyMode::kStrict
                                                                : WorkspaceOntologyMode::kAdvisory);
    EXPECT_EQ(record->source_format, c.format);
    ASSERT_TRUE(record->canonical_ontology);
    // The stored hash covers the encoded JSON of the canonical document, not the bytes of the
    // source file. YAML and JSON inputs are therefore checked in the same way.
    EXPECT_EQ(record->canonical_ontology_sha256,
              digest_hex(sha256(encode_json_value(*record->canonical_ontology))));
    auto configuration = load_workspace_configuration(p.engine);
    ASSERT_TRUE(configuration);
    // The mode is held in the workspace configuration as well as in the record, and the two must
    // be published in step.
    EXPECT_EQ(configuration->ontology_mode, record->mode);

    // A repeat of the operation replays: no new generation.
    const Uuid published = testing::current_generation(p.root);
    // The path and mode are unchanged too, so this is a true repeat of the first request.
    ASSERT_TRUE(adopt_ontology(p.engine, adopt_request(path, c.mode, op)));
    EXPECT_EQ(testing::current_generation(p.root), published);

    // A second engine opened on the same root has to rebuild the live ontology from storage, as it
    // shares no memory with p.engine.
    KnotWright reopened = p.open();
    EXPECT_EQ(reopened.live_ontology.mode, c.mode);
    ASSERT_TRUE(reopened.live_ontology.document);
    // Dereferenced so that the contents are compared: the two engines hold separate documents.
    EXPECT_EQ(*reopened.live_ontology.document, *p.engine.live_ontology.document);
    auto again = workspace_ontology(reopened);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->canonical_ontology_sha256, record->canonical_ontology_sha256);
  }
}

TEST(OntologyVerbsTest, ClearPublishesAbsence) {
  Project p;
  ASSERT_TRUE(adopt_ontology(p.engine, adopt_request(p.file("lib.yaml", kLibrary),
                                                     ir::OntologyMode::kStrict)));
  const Uuid adopted = testing::current_generation(p.root);
  // The second member is filled here and empty in the later call; the clear publishes a new
  // generation in both forms.
  ASSERT_TRUE(clear_ontology(p.engine, {Uuid::new_v7(), Uuid::new_v7()}));
  EXPECT_NE(testing::current_generation(p.root), adopted);
  auto record = workspace_ontology(p.engine);
  ASSERT_TRUE(record);
  // A cleared workspace still yields a record. Its mode is kNone, and the format, hash and
  // document are all empty, so callers must test the optionals before using them.
  EXPECT_EQ(record->mode, WorkspaceOntologyMode::kNone);
  EXPECT_FALSE(record->source_format);
  EXPECT_FALSE(record->canonical_ontology_sha256);
  EXPECT_FALSE(record->canonical_ontology);
  EXPECT_EQ(p.engine.live_ontology.mode, ir::OntologyMode::kExploratory);
  EXPECT_FALSE(p.engine.live_ontology.handle);
  EXPECT_EQ(p.engine.adjacency->mode(), ir::OntologyMode::kExploratory);

  // The loaded source reads the live state and the adopted source reads the stored record, hence
  // the two messages. After a clear both are empty, and neither attempt may create the file.
  const fs::path out = p.dir.path() / "out.json";
  auto loaded = export_ontology(p.engine, {OntologyExportKind::kLoaded, {}}, out,
                                OntologySourceFormat::kJson);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "no ontology is loaded in this facade");
  auto adopted_export = export_ontology(p.engine, {OntologyExportKind::kAdopted, {}}, out,
                                        OntologySourceFormat::kJson);
  ASSERT_FALSE(adopted_export);
  EXPECT_EQ(adopted_export.error().message(), "the current workspace has no adopted ontology");
  EXPECT_FALSE(fs::exists(out));
  // Clearing an exploratory workspace publishes all the same.
  const Uuid cleared = testing::current_generation(p.root);
  ASSERT_TRUE(clear_ontology(p.engine, {Uuid::new_v7(), std::nullopt}));
  EXPECT_NE(testing::current_generation(p.root), cleared);
}

TEST(OntologyVerbsTest, ANewerGenerationRefusesAdoptionAndKeepsTheLiveState) {
  Project p;
  // Opened before the adoption below, so p.engine is still on the first generation when this
  // engine publishes the next one.
  KnotWright other = p.open();
  const std::string path = p.file("lib.yaml", kLibrary);
  ASSERT_TRUE(adopt_ontology(other, adopt_request(path, ir::OntologyMode::kAdvisory)));
  const Uuid newer = testing::current_generation(p.root);
  // Both verbs have to make the same check. Without it, p.engine would publish over an ontology it
  // has never seen.
  for (const bool clear : {false, true}) {
    auto st = clear ? clear_ontology(p.engine, {Uuid::new_v7(), std::nullopt})
                    : adopt_ontology(p.engine, adopt_request(path, ir::OntologyMode::kStrict));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), "KW_VALIDATION");
    EXPECT_EQ(st.error().message(), "project generation changed before ontology publication");
    EXPECT_EQ(p.engine.live_ontology.mode, ir::OntologyMode::kExploratory);
    EXPECT_FALSE(p.engine.live_ontology.handle);
    // The generation published by the other engine is still current, so the refusal came before
    // anything was written.
    EXPECT_EQ(testing::current_generation(p.root), newer);
  }
}

// The publication stands once it is made: the live state follows it even when the kept
// handle cannot be resolved again, and the failure is still reported.
TEST(OntologyVerbsTest, AFailureAfterPublishingStillInstallsTheLiveState) {
  Project p;
  WorkspacePublicationSeams seams;
  // Replaces the step that resolves the current generation after publishing and makes it fail each
  // time. The publication itself is not disturbed.
  seams.resolve_again = [](const fs::path&) -> Result<storage::GenerationHandle> {
    return fail(KwError::storage("current pointer unreadable"));
  };
  auto st = adopt_ontology(
      p.engine, adopt_request(p.file("lib.yaml", kLibrary), ir::OntologyMode::kStrict), seams);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "current pointer unreadable");
  EXPECT_EQ(p.engine.live_ontology.mode, ir::OntologyMode::kStrict);
  EXPECT_TRUE(p.engine.live_ontology.handle);
  // Although the call returned an error, the engine has moved on to the generation it published.
  EXPECT_EQ(testing::engine_generation(p.engine), testing::current_generation(p.root));

  // This clear gets past the generation check only because the failed adoption above left the
  // engine on the current generation. It then fails at the same late step, and the live state is
  // cleared all the same.
  auto cleared = clear_ontology(p.engine, {Uuid::new_v7(), std::nullopt}, seams);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(p.engine.live_ontology.mode, ir::OntologyMode::kExploratory);
  EXPECT_FALSE(p.engine.live_ontology.handle);
}

// A stored value that is not a document (adoption never stores one) fails the adopted export.
TEST(OntologyVerbsTest, AnAdoptedValueThatIsNotADocumentFailsTheExport) {
  Project p;
  auto configuration = load_workspace_configuration(p.engine);
  ASSERT_TRUE(configuration);
  // The configuration is given the same mode as the record, so that the two agree and the stored
  // value is the one thing wrong.
  configuration->ontology_mode = WorkspaceOntologyMode::kAdvisory;
  // Builds the record directly around a JSON string. Going through adopt_ontology would not work,
  // since it has to load a document from a file first.
  const auto record = storage::adopted_workspace_ontology(
      WorkspaceOntologyMode::kAdvisory, OntologySourceFormat::kJson, JsonValue("not a document"));
  ASSERT_TRUE(publish_workspace_ontology(p.engine, Uuid::new_v7(), std::nullopt, record,
                                         *configuration, [] {}));
  const fs::path out = p.dir.path() / "out.json";
  auto st = export_ontology(p.engine, {OntologyExportKind::kAdopted, {}}, out,
                            OntologySourceFormat::kJson);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "KW_ONTOLOGY");
  EXPECT_EQ(st.error().message(),
            "invalid adopted ontology: invalid type: string \"not a document\", expected struct "
            "OntologyDoc");
  EXPECT_FALSE(fs::exists(out));
}

// Finds files that carry the prefix of partial files, directly in dir and not below it. An empty
// result after an export means its temporary file was renamed or removed.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(storage::kPartialFilePrefix)) out.push_back(name);
  }
  return out;
}

// Both lists are in reverse of the written order, B before A, so an export that forgot to sort
// would show it.
ontology::OntologyDoc small_doc() {
  ontology::OntologyDoc doc{.ontology_id = "o", .version = "1"};
  doc.entity_types = {{"B", false, std::nullopt}, {"A", false, std::nullopt}};
  doc.properties = {{"B", "y", ontology::PropertyValueType::kUtf8, true, false, std::nullopt},
                    {"A", "x", ontology::PropertyValueType::kInt64, true, false, "1"}};
  return doc;
}

TEST(OntologyVerbsTest, ExportWritesCanonicalOrderAndRefusesInvalidDocuments) {
  Project p;
  const fs::path out = p.dir.path() / "o.json";
  ontology::OntologyDoc doc = small_doc();
  ASSERT_TRUE(export_ontology(p.engine, {OntologyExportKind::kExplicit, doc}, out,
                              OntologySourceFormat::kJson));
  const std::string first = read_file(out);
  // The JSON text ends at its closing brace, with no newline after it.
  EXPECT_TRUE(first.ends_with("}"));
  // Reversing both lists gives the same document in another order. Equal bytes then show that the
  // output does not depend on the order of the input.
  std::reverse(doc.entity_types.begin(), doc.entity_types.end());
  std::reverse(doc.properties.begin(), doc.properties.end());
  ASSERT_TRUE(export_ontology(p.engine, {OntologyExportKind::kExplicit, doc}, out,
                              OntologySourceFormat::kJson));
  EXPECT_EQ(read_file(out), first);
  EXPECT_LT(first.find("\"A\""), first.find("\"B\""));

  ontology::OntologyDoc invalid = doc;
  // One added entity gives two findings: a second "A" is a duplicate name, and "Missing" is a
  // reference to nothing. That is the 2 in the message.
  invalid.entity_types.push_back({"A", false, "Missing"});
  const fs::path rejected = p.dir.path() / "bad.yaml";
  auto st = export_ontology(p.engine, {OntologyExportKind::kExplicit, invalid}, rejected,
                            OntologySourceFormat::kYaml);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ontology export rejected 2 validation diagnostic(s)");
  EXPECT_FALSE(fs::exists(rejected));
  EXPECT_TRUE(leftovers(p.dir.path()).empty());

  // A loaded document out of canonical order is exported sorted and stays as it was loaded.
  ASSERT_TRUE(load_ontology(p.engine, p.file("loaded.yaml", kLibrary)));
  // Kept to show that sorting for the export works on a copy. Sorting in place would change the
  // live document that the engine goes on using.
  const auto loaded_before = p.engine.live_ontology.document;
  const fs::path loaded = p.dir.path() / "loaded.json";
  ASSERT_TRUE(export_ontology(p.engine, {OntologyExportKind::kLoaded, {}}, loaded,
                              OntologySourceFormat::kJson));
  const std::string loaded_text = read_file(loaded);
  EXPECT_LT(loaded_text.find("\"Book\""), loaded_text.find("\"Person\""));
  EXPECT_EQ(p.engine.live_ontology.document, loaded_before);
  EXPECT_EQ(p.engine.live_ontology.document->entity_types.front().name, "Person");

  // The adopted source reads the stored value back and writes it in declared order.
  ASSERT_TRUE(adopt_ontology(p.engine, adopt_request(p.file("lib.yaml", kLibrary),
                                                     ir::OntologyMode::kAdvisory)));
  const fs::path adopted = p.dir.path() / "adopted.yml";
  ASSERT_TRUE(export_ontology(p.engine, {OntologyExportKind::kAdopted, {}}, adopted,
                              OntologySourceFormat::kYaml));
  // Book comes first although the adopted file lists Person first. The version stays quoted in
  // YAML, as a bare 1 would read back as a number.
  EXPECT_TRUE(read_file(adopted).starts_with("ontology_id: lib\nversion: '1'\nentity_types:\n"
                                             "- name: Book\n"));
}

// A large document is validated beside the writing of its text: the file holds the same text
// as a small export would, and an invalid one is refused before any error of the file, with
// nothing left behind.
TEST(OntologyVerbsTest, LargeExportsMatchTheTextAndRefuseInvalidDocumentsFirst) {
  Project p;
  ontology::OntologyDoc doc{.ontology_id = "big", .version = "1"};
  doc.entity_types = {{"T", false, std::nullopt}};
  // Starting at 100000 keeps each name at six digits, from p100000 to p105999, so text order
  // equals number order. The document is thus already in canonical order, and the expected text
  // can be written from it without sorting.
  for (int i = 0; i < 6000; ++i) {
    doc.properties.push_back({"T", "p" + std::to_string(100000 + i),
                              ontology::PropertyValueType::kUtf8, true, false, std::nullopt});
  }
  std::string pretty;
  ontology::write_ontology_doc_pretty(doc, pretty);
  const auto yaml = ontology::write_ontology_doc_yaml(doc);
  ASSERT_TRUE(yaml);
  // Both formats go to the same path, so the second export also replaces the first one's file.
  for (const auto& [format, text] : {std::pair{OntologySourceFormat::kJson, pretty},
                                     std::pair{OntologySourceFormat::kYaml, *yaml}}) {
    const fs::path out = p.dir.path() / "big.out";
    ASSERT_TRUE(export_ontology(p.engine, {OntologyExportKind::kExplicit, doc}, out, format));
    EXPECT_EQ(read_file(out), text);
  }

  ontology::OntologyDoc invalid = doc;
  // The owner "Missing" is not declared, which gives exactly one finding.
  invalid.properties.push_back({"Missing", "x", ontology::PropertyValueType::kUtf8, true, false,
                                std::nullopt});
  struct Case {
    fs::path destination;
    std::optional<ExportStep> fault;
  };
  // Apart from the first, each case would fail on its own with a file error: an injected write or
  // sync error, or a parent directory that does not exist. The validation message must win in all
  // of them, whichever side finishes first.
  const std::vector<Case> cases = {
      {p.dir.path() / "bad.json", std::nullopt},
      {p.dir.path() / "bad.json", ExportStep::kWrite},
      {p.dir.path() / "bad.json", ExportStep::kSync},
      {p.dir.path() / "missing" / "bad.json", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const auto format : {OntologySourceFormat::kJson, OntologySourceFormat::kYaml}) {
      // The hook returns an errno value to fail a step, or 0 to let it go on. An empty fault
      // compares unequal to any step, so such a case injects nothing.
      const auto st = export_ontology(
          p.engine, {OntologyExportKind::kExplicit, invalid}, c.destination, format,
          [&](ExportStep step) { return c.fault == step ? EIO : 0; });
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "ontology export rejected 1 validation diagnostic(s)");
      EXPECT_FALSE(fs::exists(c.destination));
      EXPECT_TRUE(leftovers(p.dir.path()).empty());
    }
  }
}

TEST(OntologyVerbsTest, ExportFileReplacesTheDestinationOrLeavesItAlone) {
  TempDir dir;
  const fs::path dest = dir.path() / "out.json";
  write_file(dest, "old");
  ASSERT_TRUE(write_ontology_export(dest, "new"));
  EXPECT_EQ(read_file(dest), "new");

  struct Case {
    ExportStep step;
    std::string prefix;
    bool replaced;  // the destination already holds the new bytes
  };
  // The rename is the dividing line. A fault up to and including it leaves the old bytes; a failed
  // directory sync comes after it, so the new bytes are in place although the call reports an
  // error. Callers cannot take an error to mean that the file is unchanged.
  const std::vector<Case> cases = {
      {ExportStep::kCreate, "create ontology export temporary file: ", false},
      {ExportStep::kWrite, "write ontology export: ", false},
      {ExportStep::kSync, "write ontology export: ", false},
      {ExportStep::kRename, "replace ontology export " + dest.string() + ": ", false},
      {ExportStep::kSyncDirectory, "replace ontology export " + dest.string() + ": ", true},
  };
  for (const auto& c : cases) {
    // Written afresh for each case, so the result does not depend on what the case before it left
    // behind.
    write_file(dest, "old");
    auto st = write_ontology_export(dest, "new", [&](ExportStep step) {
      return step == c.step ? EIO : 0;
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), "KW_IO");
    EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
    EXPECT_EQ(read_file(dest), c.replaced ? "new" : "old");
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
  // A missing parent directory is an error; the export does not create it.
  EXPECT_FALSE(write_ontology_export(dir.path() / "missing" / "out.json", "x"));
}

// What is not a file is refused before anything is written and stays what it was: a link too,
// whether its target is a file (which keeps its bytes) or nothing.
TEST(OntologyVerbsTest, ExportRefusesDestinationsThatAreNotFiles) {
  TempDir dir;
  const fs::path fifo = dir.path() / "pipe.json";
  // Renaming over a pipe would succeed and quietly turn it into a plain file, so the kind of the
  // destination has to be checked beforehand.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path taken = dir.path() / "taken";
  fs::create_directory(taken);
  const fs::path target = dir.path() / "target.json";
  write_file(target, "target");
  const fs::path link = dir.path() / "link.json";
  fs::create_symlink(target, link);
  const fs::path dangling = dir.path() / "dangling.json";
  fs::create_symlink(dir.path() / "nowhere.json", dangling);
  struct Case {
    fs::path path;
    std::string reason;
    fs::file_type kind;
  };
  // A directory gets its own reason, while pipes and links share one. The kind is stored to
  // confirm afterwards that the path was not replaced.
  const Case cases[] = {
      {fifo, "not a regular file", fs::file_type::fifo},
      {taken, "Is a directory", fs::file_type::directory},
      {link, "not a regular file", fs::file_type::symlink},
      {dangling, "not a regular file", fs::file_type::symlink},
  };
  for (const auto& c : cases) {
    const Status st = write_ontology_export(c.path, "x");
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().code(), "KW_IO");
    EXPECT_EQ(st.error().message(), "replace ontology export " + c.path.string() + ": " + c.reason);
    // symlink_status looks at the link itself. fs::status would follow it and report the target,
    // so a link replaced by a plain file could go unnoticed.
    EXPECT_EQ(fs::symlink_status(c.path).type(), c.kind);
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
  EXPECT_EQ(read_file(target), "target");
  // The dangling link must not be followed either, as that would create its target.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere.json"));
}

// A bare name has an empty parent path, which cannot be opened as a directory, so the writer has
// to take the current directory in its place for the temporary file and the sync.
TEST(OntologyVerbsTest, ExportToABareNameUsesTheCurrentDirectory) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  write_file(dir.path() / "bare.yaml", "old");
  const Status st = write_ontology_export("bare.yaml", "new");
  // The working directory belongs to the whole process. It is put back before the first assertion,
  // because a failed ASSERT returns at once and would leave later tests in a directory that
  // TempDir removes.
  fs::current_path(before);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(read_file(dir.path() / "bare.yaml"), "new");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(OntologyVerbsTest, ValidationReportsEveryFindingInOrder) {
  ontology::OntologyDoc doc{.ontology_id = "o", .version = "1"};
  // An identifier and a version are enough; a document with no lists is valid.
  EXPECT_TRUE(validate_ontology(doc).valid);
  // The first "A" holds the unresolved reference and the second is the duplicate, yet the
  // duplicate is reported first. Findings are ordered by kind of check here, not by position in
  // the document.
  doc.entity_types = {{"A", false, "Nowhere"}, {"A", false, std::nullopt}};
  const auto report = validate_ontology(doc);
  EXPECT_FALSE(report.valid);
  ASSERT_EQ(report.diagnostics.size(), 2u);
  EXPECT_EQ(report.diagnostics[0].kind, ontology::OntologyValidationKind::kDuplicateName);
  EXPECT_EQ(report.diagnostics[1].kind, ontology::OntologyValidationKind::kUnresolvedReference);
}

}  // namespace
}  // namespace kw::api::ontology_verbs_test
