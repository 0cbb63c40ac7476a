/*
 * Checks that a failed file write leaves the old file as it was, for the mutation journal, the
 * space metadata and the refresh document. For each file and each of four I/O steps, the test
 * writes version 1, makes version 2 fail at that step through a fault hook, and compares the bytes
 * and the directory listing. It then writes version 2 again without the hook, to show that a
 * failed attempt does not block the next one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "contract/json/json_reader.h"
#include "storage/project/file_io.h"
#include "storage/records/mutation_journal.h"
#include "storage/records/refresh_document.h"
#include "storage/records/search_file.h"
#include "storage/search/embedding_space_files.h"
#include "storage/temp_dir.h"

namespace kw::storage::stored_file_writes_test {
namespace fs = std::filesystem;
namespace {

// Builds the manifest that the journal starts from. The source fingerprint is computed from the
// same generation 3, digests and count 1 that the fields hold, so change these values together.
EmbeddingGenerationManifest generation() {
  EmbeddingGenerationManifest m;
  m.compatibility_id = sha256("space");
  m.label_membership_digest = sha256("labels");
  m.dependency_input_digest = sha256("deps");
  m.eligible_uuid_count = 1;
  m.source_fingerprint = embedding_source_fingerprint(3, m.label_membership_digest,
                                                      m.dependency_input_digest, 1);
  m.graph_generation = 3;
  m.content_digest = sha256("content");
  m.vector_count = 1;
  m.dimension = 2;
  return validate_embedding_generation_manifest(m).value();
}

// The files not covered beside their own readers: each write failed at each step leaves the
// previous bytes and no temporary file.
TEST(StoredFileWritesTest, FailedStepsKeepThePreviousFile) {
  struct Case {
    std::string file;
    // The version picks the content. Versions 1 and 2 must encode to different bytes, or an
    // unchanged file would prove nothing and the last check would fail.
    std::function<SearchResult<void>(const fs::path&, int version)> write;
  };
  const Case cases[] = {
      {"mutations.json",
       [](const fs::path& path, int version) {
         auto journal = start_mutation_journal(generation());
         journal.scope_proven = version == 1;
         return write_mutation_journal(
             path, encode_mutation_journal(journal, kMutationJournalByteLimit).value());
       }},
      {"space.json",
       [](const fs::path& path, int version) {
         EmbeddingCompatibilityDescriptor d;
         d.producer = CallerSuppliedProducer{};
         // Version 1 gives 2 dimensions and version 2 gives 3, which is the only difference
         // between the two descriptors.
         d.dimensions = static_cast<uint32_t>(version + 1);
         d.input_recipe = JsonValue{{"a", 1}};
         d.source_projection_recipe = JsonValue{{"b", 1}};
         return publish_embedding_metadata(path, ".space.json.",
                                           validate_embedding_identity(d).value());
       }},
      {"refresh.json",
       [](const fs::path& path, int version) {
         RefreshDocument doc;
         doc.project.debounce_millis = version == 1 ? 500 : 900;
         return write_refresh_document(path, doc, RefreshLimits{});
       }},
  };
  for (const auto& c : cases) {
    for (const std::string& kind : {std::string("create"), std::string("write"),
                                    std::string("fsync"), std::string("rename")}) {
      // A new directory for each step keeps the leftovers of one case out of the listing of the
      // next.
      testing::TempDir dir;
      const fs::path path = dir.path() / c.file;
      ASSERT_TRUE(c.write(path, 1)) << c.file;
      const std::string before = testing::read_file(path);
      {
        // Only the chosen step fails; for other steps the hook returns nothing and the real call
        // goes ahead. With "rename", for example, the earlier steps have really run by the time
        // the error comes. The enclosing block ends the hook before the retry below.
        ScopedIoFaultHook fail([&](std::string_view k, const fs::path&) -> std::optional<IoError> {
          if (k != kind) return std::nullopt;
          return IoError::other("injected");
        });
        const auto r = c.write(path, 2);
        ASSERT_FALSE(r) << c.file << " " << kind;
        // The message must end with the path of the target file, so an error that named a
        // temporary file would not match.
        EXPECT_TRUE(r.error().to_string().ends_with("failed at " + path.string() + ": injected"))
            << r.error().to_string();
      }
      EXPECT_EQ(testing::read_file(path), before) << c.file << " " << kind;
      std::set<std::string> names;
      // The whole directory is listed, so a leftover shows up whatever its name.
      for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename());
      EXPECT_EQ(names, (std::set<std::string>{c.file})) << c.file << " " << kind;
      ASSERT_TRUE(c.write(path, 2)) << c.file;
      EXPECT_NE(testing::read_file(path), before) << c.file;
    }
  }
}

}  // namespace
}  // namespace kw::storage::stored_file_writes_test
