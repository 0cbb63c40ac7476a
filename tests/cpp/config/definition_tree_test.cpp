/*
 * Checks which directories of definition files get a digest and which get an error. The tests
 * write a tree into a temporary directory, pass its root and a kind to definition_tree_digest, and
 * compare the digest or the error message. In the table tests an empty expected message stands for
 * success, and each case has its own directory, so one case's fault cannot leak into another.
 */
#include "config/definition_tree.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace kw::config::definition_tree_test {
namespace {

using testing::TempDir;

TEST(DefinitionTree, DigestDependsOnNamesAndContentOnly) {
  const TempDir empty;
  const auto nothing = definition_tree_digest(empty.root(), DefinitionKind::kSchemas);
  ASSERT_TRUE(nothing);
  // No file adds any bytes, so this is the SHA-256 of empty input: an empty tree is valid, not an
  // error.
  EXPECT_EQ(*nothing, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const TempDir a;
  a.write("b.json", "{}");
  a.write("a/x.yaml", "k: v\n");
  a.write("SCHEMA.JSON", "{\"k\": 1}");
  const TempDir b;  // same files, created in another order
  b.write("SCHEMA.JSON", "{\"k\": 1}");
  b.write("b.json", "{}");
  b.write("a/x.yaml", "k: v\n");
  // Only b.json becomes c.json. Contents and relative order stay the same, so a digest over
  // contents alone would miss the change.
  const TempDir renamed;
  renamed.write("SCHEMA.JSON", "{\"k\": 1}");
  renamed.write("c.json", "{}");
  renamed.write("a/x.yaml", "k: v\n");
  const auto first = definition_tree_digest(a.root(), DefinitionKind::kSchemas);
  const auto second = definition_tree_digest(b.root(), DefinitionKind::kSchemas);
  const auto third = definition_tree_digest(renamed.root(), DefinitionKind::kSchemas);
  ASSERT_TRUE(first && second && third) << first.error().message();
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, *third);
}

TEST(DefinitionTree, FileChecks) {
  struct Case {
    DefinitionKind kind;
    std::string name;
    std::string content;
    std::string error;
  };
  // The last two rows sit on either side of 1 MiB: the prefix takes 3 bytes, so 3 + 1048573 =
  // 1048576 passes and 1048577 fails. The row with a NUL gives the length 5 explicitly, because a
  // string built from the bare literal would end at the NUL.
  const std::vector<Case> cases = {
      {DefinitionKind::kMigrations, "001.cypher", "CREATE (n)", ""},
      {DefinitionKind::kMigrations, "001.cypher", " \n\t\n", "Cypher migration definition is empty"},
      {DefinitionKind::kSeeds, "001.cypher", "CREATE (n)", "seeds definitions do not allow .cypher files"},
      {DefinitionKind::kSeeds, "README", "x", "definition files require a registered extension"},
      {DefinitionKind::kSeeds, "a.json", "[1]", "JSON definition must be an object"},
      {DefinitionKind::kSeeds, "a.json", "{} {}", "JSON definition is malformed"},
      {DefinitionKind::kSeeds, "a.yml", "- 1\n", "YAML definition must be a mapping"},
      {DefinitionKind::kSeeds, "a.yml", "a: [\n", "YAML definition is malformed"},
      {DefinitionKind::kSeeds, "a.yaml", std::string("a: \0\n", 5), "definition file contains binary data"},
      {DefinitionKind::kSeeds, "a.yaml", "a: \xff\n", "definition file must be canonical UTF-8 text"},
      {DefinitionKind::kSeeds, "a.yaml", "a: " + std::string(1048573, 'x'), ""},
      {DefinitionKind::kSeeds, "a.yaml", "a: " + std::string(1048574, 'x'),
       "definition file exceeds byte bound"},
  };
  for (const auto& c : cases) {
    const TempDir tree;
    tree.write(c.name, c.content);
    const auto digest = definition_tree_digest(tree.root(), c.kind);
    EXPECT_EQ(digest ? "" : digest.error().message(), c.error) << c.name;
  }
}

TEST(DefinitionTree, SymlinksAreRefused) {
  const TempDir tree;
  tree.write("sub/a.json", "{}");
  // The link leads to a valid directory in the same tree, so the refusal comes from the link
  // itself, not from its target.
  std::filesystem::create_directory_symlink(tree.root() / "sub", tree.root() / "link");
  const auto digest = definition_tree_digest(tree.root(), DefinitionKind::kOntology);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(), "symlinks are not allowed in definitions");
}

// Neither a FIFO without a writer nor a sparse giant may be waited on or read whole.
TEST(DefinitionTree, OnlyRegularFilesWithinTheBoundAreRead) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string error;
  };
  // Opening a FIFO for reading normally blocks until a writer appears, so its type must be known
  // first. The dangling link must be examined without following it, or it would look like a
  // missing file.
  const std::vector<Case> cases = {
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "definition file must be a regular file"},
      {"sparse",
       [](const auto& p) {
         // The temporary stream closes at the end of this statement, so the text is written out
         // before the file is resized.
         std::ofstream(p, std::ios::binary) << "a: b\n";
         std::filesystem::resize_file(p, uint64_t{8} << 30);
       },
       "definition file exceeds byte bound"},
      {"dangling link",
       [](const auto& p) { std::filesystem::create_symlink(p.string() + ".gone", p); },
       "symlinks are not allowed in definitions"},
  };
  for (const auto& c : cases) {
    const TempDir tree;
    c.make(tree.root() / "a.yaml");
    const auto digest = definition_tree_digest(tree.root(), DefinitionKind::kSeeds);
    EXPECT_EQ(digest ? "" : digest.error().message(), c.error) << c.name;
  }
}


// Files are checked ahead of the digest, several at once: the failure reported is still the one
// of the first file in path order, and the tree's byte bound still cuts before a later file's
// own failure.
TEST(DefinitionTree, TheFirstFailureInPathOrderIsReported) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> faults;  // name, content
    std::string error;
  };
  // Each large file has 1000003 bytes, below the 1048576 allowed for one file, so only the sum can
  // fail: 17 of them plus 500 bytes of k files make 17000551.
  const std::string large = "a: " + std::string(1000000, 'x');
  std::vector<std::pair<std::string, std::string>> over_bound;
  for (int i = 0; i < 17; ++i) {
    // Starting at 10 gives m10 to m26, all with two digits, so path order equals number order and
    // z.yaml comes last.
    over_bound.emplace_back("m" + std::to_string(10 + i) + ".yaml", large);
  }
  over_bound.emplace_back("z.yaml", "a: [\n");
  // The first three rows list the later path first, so reporting in creation order would fail. In
  // the first, k05.yaml sorts before k90.yaml, which makes the syntax error win over the mapping
  // error.
  const std::vector<Case> cases = {
      {"a late malformed file after an early one", {{"k90.yaml", "- 1\n"}, {"k05.yaml", "a: [\n"}},
       "YAML definition is malformed"},
      {"a bad name after a bad text", {{"k70.txt", "x"}, {"k03.json", "[1]"}},
       "JSON definition must be an object"},
      {"a bad text after a bad name", {{"k99.json", "[1]"}, {"k02.txt", "x"}},
       "schemas definitions do not allow .txt files"},
      {"the tree bound before a later failure", over_bound, "definition tree exceeds byte bound"},
  };
  for (const auto& c : cases) {
    const TempDir tree;
    for (int i = 0; i < 100; ++i) {
      tree.write("k" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".yaml", "k: v\n");
    }
    // Faults are written after the valid files because k90.yaml and k05.yaml reuse names from that
    // loop, and the faulty text has to remain.
    for (const auto& [name, content] : c.faults) tree.write(name, content);
    const auto digest = definition_tree_digest(tree.root(), DefinitionKind::kSchemas);
    EXPECT_EQ(digest ? "" : digest.error().message(), c.error) << c.label;
  }
}

}  // namespace
}  // namespace kw::config::definition_tree_test
