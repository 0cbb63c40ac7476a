/*
 * Each fixture-based test writes small ontology files into its own temporary directory, passes
 * their paths to load_ontology_document, and checks either the parsed document or the kind and
 * text of the error. Most tests run over a table whose rows create their files while the table is
 * being built, so the loop that follows just loads and compares. Errors are then passed through
 * load_error or compile_error, which show the code and message that the engine reports for the
 * same failure.
 */
#include "ontology/load_document.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kw::ontology::load_document_test {
namespace {

class OntologyLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters inside the buffer it is given, so the template must be
    // a writable string, and dir_ may be set from it after the call, not before.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kw_ontology_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is returned to a loader. Binary mode keeps the bytes as given.
  std::string write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  std::filesystem::path dir_;
};

// Both texts describe the same document with one entity type, so one size check serves every row
// below. kYaml also serves as input that the JSON reader must reject.
constexpr char kYaml[] = "ontology_id: kg\nversion: v\nentity_types:\n  - name: A\n";
constexpr char kJson[] = R"({"ontology_id": "kg", "version": "v", "entity_types": [{"name": "A"}]})";

TEST(OntologyFileExtension, LastComponentLowerCased) {
  struct Case {
    std::string path;
    std::string extension;
  };
  // The last dot of the last path component decides: "x.yaml.bak" gives "bak", and the dot in
  // "dir.yaml/noext" does not count. A name that starts with its sole dot has no extension.
  // Lower-casing reaches beyond ASCII, as the bytes C3 8B become C3 AB, while an extension that is
  // not valid UTF-8 gives the empty string.
  const Case cases[] = {
      {"a/b.YAML", "yaml"}, {"x.Yml", "yml"},  {"x.JSON", "json"},      {"x.yaml.bak", "bak"},
      {".json", ""},        {"noext", ""},     {"dir.yaml/noext", ""},  {"..", ""},
      {"x.", ""},           {"x.T\xC3\x8bST", "t\xC3\xABst"},            {"x.\xff", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ontology_file_extension(c.path), c.extension) << c.path;
}

TEST_F(OntologyLoadTest, ChoosesTheReaderByExtension) {
  for (const auto& [name, content] :
       {std::pair{"a.yaml", kYaml}, {"b.YML", kYaml}, {"c.Json", kJson}}) {
    const auto doc = load_ontology_document(write(name, content));
    ASSERT_TRUE(doc.has_value()) << name << ": " << doc.error().to_string();
    EXPECT_EQ(doc->entity_types.size(), 1u);
  }
}

TEST_F(OntologyLoadTest, Failures) {
  using K = OntologyModelError::Kind;
  struct Case {
    std::string path;
    K kind;
    std::string text;  // the full text, or a prefix when `prefix_only`
    bool prefix_only = false;
  };
  const std::string missing = (dir_ / "missing.txt").string();
  // The first row has an unknown extension and no file behind it, and it expects the I/O error, so
  // a missing file is reported ahead of an unknown format. The second shows that the message
  // quotes the lower-cased extension.
  const Case cases[] = {
      {missing, K::kFileIo, "I/O error reading ontology: No such file or directory", true},
      {write("o.Txt", kYaml), K::kUnknownFormat,
       "unknown ontology file format 'txt' \xE2\x80\x94 expected .yaml, .yml, or .json"},
      {write("noext", kYaml), K::kUnknownFormat,
       "unknown ontology file format '' \xE2\x80\x94 expected .yaml, .yml, or .json"},
      {write("j.json", kYaml), K::kJsonParse, "JSON parse error: ", true},
      {write("y.yaml", "ontology_id: [\n"), K::kYamlParse, "YAML parse error: ", true},
      {dir_.string() + "/sub.yaml", K::kYamlParse, "YAML parse error: failed to read", true},
      {write("bad.yaml", "ontology_id: kg\nversion: v\nrelation_types:\n"
                         "  - {name: R, src: A, dst: Nowhere}\nentity_types: [{name: A}]\n"),
       K::kValidationFailed, "1 validation error(s) in ontology 'kg'"},
  };
  // The directory must exist before the loop, because its row expects the YAML reader's read
  // failure and not the missing-file error of the first row.
  std::filesystem::create_directory(dir_ / "sub.yaml");
  for (const auto& c : cases) {
    const auto doc = load_ontology_document(c.path);
    ASSERT_FALSE(doc.has_value()) << c.path;
    EXPECT_EQ(doc.error().kind(), c.kind) << c.path;
    const std::string text = doc.error().to_string();
    if (c.prefix_only) {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

// Paths that are not plain files are refused without blocking or reading without end, and a
// file or document past the bounds is refused before anything is built from it.
TEST_F(OntologyLoadTest, HostileFilesAndBounds) {
  using K = OntologyModelError::Kind;
  const auto fifo = dir_ / "pipe.yaml";
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a loader
  // that opened it plainly would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = dir_ / "zero.json";
  std::filesystem::create_symlink("/dev/zero", zero);
  const auto sparse = write("big.json", "");
  // Growing the file by size avoids writing 64 MiB of data. One byte past the limit, 67108865, is
  // the smallest size that must be refused.
  std::filesystem::resize_file(sparse, kOntologyFileByteLimit + 1);
  std::string many = R"({"ontology_id": "kg", "version": "v", "entity_types": [)";
  // The inclusive bound gives one record too many, T0 to T1000000. At no more than 20 bytes a
  // record the text stays near 20 MB, well below the byte limit, so the record limit is what
  // refuses it.
  for (uint64_t i = 0; i <= kOntologyRecordLimit; ++i) {
    if (i > 0) many += ',';
    many += R"({"name":"T)" + std::to_string(i) + "\"}";
  }
  many += "]}";
  struct Case {
    std::string path;
    K kind;
    std::string text;
  };
  const Case cases[] = {
      {fifo.string(), K::kYamlParse,
       "YAML parse error: failed to read the file: not a regular file"},
      {zero.string(), K::kJsonParse,
       "JSON parse error: failed to read the file: not a regular file"},
      {sparse, K::kResourceLimit, "ontology file exceeds the limit of 67108864 bytes"},
      {write("many.json", many), K::kResourceLimit,
       "ontology document exceeds the limit of 1000000 records"},
  };
  for (const auto& c : cases) {
    const auto doc = load_ontology_document(c.path);
    ASSERT_FALSE(doc.has_value()) << c.path;
    EXPECT_EQ(doc.error().kind(), c.kind) << c.path;
    EXPECT_EQ(doc.error().to_string(), c.text);
    // A resource limit keeps its own engine code, while the parse failures share KW_ONTOLOGY. The
    // message is the original text behind a fixed prefix.
    const KwError engine = load_error(doc.error());
    EXPECT_EQ(engine.code(), c.kind == K::kResourceLimit ? "KW_RESOURCE_LIMIT" : "KW_ONTOLOGY");
    EXPECT_EQ(engine.message(), "failed to load ontology: " + c.text);
  }
}

TEST_F(OntologyLoadTest, ValidationFindingsTravelWithTheError) {
  const auto doc = load_ontology_document(write(
      "v.json", R"({"ontology_id": "kg", "version": "v", "entity_types": [{"name": "A"},
        {"name": "A"}, {"name": "B", "parent": "X"}]})"));
  ASSERT_FALSE(doc.has_value());
  // The second A is a duplicate name and the undeclared parent X is the other finding. Duplicates
  // come first, which puts the parent at index 1.
  EXPECT_EQ(doc.error().count(), 2u);
  ASSERT_EQ(doc.error().findings().size(), 2u);
  EXPECT_EQ(doc.error().findings()[1].location, "entity_types[2].parent");
  const KwError engine = load_error(doc.error());
  EXPECT_EQ(engine.code(), "KW_ONTOLOGY");
  EXPECT_EQ(engine.message(), "failed to load ontology: 2 validation error(s) in ontology 'kg'");
}

TEST(OntologyErrors, Texts) {
  // Casting from 3 pins the enumerator's numeric value as well as its text.
  EXPECT_EQ(to_text(static_cast<OntologyValidationKind>(3)), "InverseInconsistency");
  EXPECT_EQ(OntologyModelError::arrow_build("boom").to_string(),
            "Arrow error building ontology runtime: boom");
  EXPECT_EQ(compile_error(OntologyModelError::arrow_build("boom")).message(),
            "failed to compile ontology: Arrow error building ontology runtime: boom");
}

}  // namespace
}  // namespace kw::ontology::load_document_test
