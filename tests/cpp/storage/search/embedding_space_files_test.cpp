/*
 * Tests the files and directories of an embedding space from the bottom up: the immutable
 * generation directory, the directory chain above it, the small metadata files, the space
 * descriptor and the limits used in discovery. Publishing follows one pattern, in which content is
 * built under a temporary name and renamed into place, and tests check that a failure leaves the
 * old state and no leftovers. Symbolic links are placed where real files or directories belong,
 * and the error must name the link, which shows that it was not followed. Missing paths give
 * storage errors, while entries of the wrong type give corruption errors.
 */
#include "storage/search/embedding_space_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "contract/json/json_reader.h"
#include "storage/project/file_io.h"
#include "storage/search/embedding_generation_files.h"
#include "storage/temp_dir.h"

namespace kw::storage::embedding_space_files_test {
namespace fs = std::filesystem;
namespace {

std::string error_of(const SearchResult<void>& r) { return r ? "" : r.error().to_string(); }

// Descriptors from here differ in the dimension count alone, which is enough to give them
// different compatibility ids in the binding test.
EmbeddingCompatibilityDescriptor descriptor(uint32_t dimensions) {
  EmbeddingCompatibilityDescriptor d;
  d.producer = CallerSuppliedProducer{};
  d.dimensions = dimensions;
  d.input_recipe = JsonValue{{"a", 1}};
  d.source_projection_recipe = JsonValue{{"b", 1}};
  return d;
}

// Lists names without reading files, so a temporary file left by a failed publication shows up in
// the set.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(EmbeddingGenerationFilesTest, GenerationDirectoryContent) {
  testing::TempDir root;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;  // "<dir>" stands for the directory, "<entry>" for `entry`
    std::string entry;
  };
  const auto file = [](const fs::path& p) { testing::write_file(p, "x"); };
  // Counting files is not enough: two files under other names are still reported as missing the
  // required pair, while a third file next to that pair is "unexpected". The single byte 0xff can
  // never occur in valid UTF-8, so the last case is refused for its name.
  const Case cases[] = {
      {"both files", [&](const fs::path& d) { file(d / "manifest.json"); file(d / "vectors.parquet"); }, "", ""},
      {"a third file",
       [&](const fs::path& d) { file(d / "manifest.json"); file(d / "vectors.parquet"); file(d / "x"); },
       "<dir>: immutable embedding generation contains unexpected files", ""},
      {"only the manifest", [&](const fs::path& d) { file(d / "manifest.json"); },
       "<dir>: immutable embedding generation must contain manifest.json and vectors.parquet", ""},
      {"empty", [](const fs::path&) {},
       "<dir>: immutable embedding generation must contain manifest.json and vectors.parquet", ""},
      {"other names", [&](const fs::path& d) { file(d / "a"); file(d / "b"); },
       "<dir>: immutable embedding generation must contain manifest.json and vectors.parquet", ""},
      {"vectors as a directory",
       [&](const fs::path& d) { file(d / "manifest.json"); fs::create_directory(d / "vectors.parquet"); },
       "<entry>: immutable embedding generation entries must be regular files", "vectors.parquet"},
      {"vectors as a link",
       [&](const fs::path& d) {
         file(d / "manifest.json");
         // The link leads to a regular file, so a type check that followed links would accept it.
         fs::create_symlink(d / "manifest.json", d / "vectors.parquet");
       },
       "<entry>: immutable embedding generation entries must be regular files", "vectors.parquet"},
      {"non-UTF-8 name",
       [&](const fs::path& d) { file(d / "manifest.json"); file(d / "\xff"); },
       "<entry>: immutable embedding generation file name must be UTF-8", "\xff"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = root.path() / std::to_string(n++);
    fs::create_directory(dir);
    c.make(dir);
    std::string expected = c.error;
    if (!expected.empty()) {
      const fs::path at = c.entry.empty() ? dir : dir / c.entry;
      // Swaps the placeholder before the first colon for the real path. For the sixth case,
      // "<entry>: immutable..." becomes "corrupt primary vector data at", then the path ending in
      // 5/vectors.parquet, then the text from the colon on. An empty expectation stays empty and
      // means success.
      expected = "corrupt primary vector data at " + at.string() + expected.substr(expected.find(':'));
    }
    EXPECT_EQ(error_of(verify_immutable_generation_dir(dir)), expected) << c.name;
  }
  // A directory that does not exist is a failed scan, not corrupt data, so callers can tell the
  // two apart.
  EXPECT_TRUE(error_of(verify_immutable_generation_dir(root.path() / "none"))
                  .starts_with("search storage scan immutable embedding generation failed at "));
}

TEST(EmbeddingGenerationFilesTest, FilesAreNewAndTreesHoldNoLinks) {
  testing::TempDir root;
  const fs::path build = root.path() / ".build-abc123";
  fs::create_directories(build / "sub");
  ASSERT_TRUE(write_embedding_generation_file(build / "manifest.json", "{}"));
  // The second write must fail at creation, and the read below confirms that the first content was
  // not truncated or replaced.
  const auto again = write_embedding_generation_file(build / "manifest.json", "other");
  EXPECT_TRUE(error_of(again).starts_with("search storage create embedding generation file failed at " +
                                          (build / "manifest.json").string()));
  EXPECT_EQ(testing::read_file(build / "manifest.json"), "{}");
  testing::write_file(build / "sub" / "vectors.parquet", "v");
  EXPECT_TRUE(sync_embedding_generation_tree(build));
  // The link sits one level down, so finding it shows that the sync walks into subdirectories.
  fs::create_symlink(root.path(), build / "sub" / "link");
  EXPECT_EQ(error_of(sync_embedding_generation_tree(build)),
            "corrupt primary vector data at " + (build / "sub" / "link").string() +
                ": embedding generation must not contain symlinks");

  // Renamed into generations/ whole; a failed rename removes the build.
  fs::remove(build / "sub" / "link");
  fs::create_directory(root.path() / "generations");
  const Sha256Digest id = sha256("gen");
  const auto published = publish_embedding_generation_dir(build, root.path() / "generations", id);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->filename(), digest_hex(id));
  const fs::path second = root.path() / ".build-def456";
  fs::create_directory(second);
  // The target is already a non-empty directory, which a rename cannot replace, so publishing a
  // second build under the same id fails. This file then shows that the published generation was
  // left alone, although the failed build was deleted.
  testing::write_file(*published / "keep", "k");
  EXPECT_FALSE(publish_embedding_generation_dir(second, root.path() / "generations", id));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(*published / "keep"));
}

TEST(EmbeddingSpaceFilesTest, DirectoryChainNeverFollowsLinks) {
  testing::TempDir root;
  const Sha256Digest id = sha256("space");
  const fs::path space = space_dir_for_compatibility(root.path(), id);
  EXPECT_EQ(space, root.path() / "embeddings" / "spaces" / digest_hex(id));
  EXPECT_EQ(space_deletion_marker_path(root.path(), id),
            root.path() / "embeddings" / (".deleting-" + digest_hex(id)));
  // Nothing exists yet, and the error names embeddings/, the topmost missing directory, not the
  // space path that was asked for. The chain is thus checked from the root downwards.
  EXPECT_TRUE(error_of(require_space_dir_chain(root.path(), space))
                  .starts_with("search storage inspect embedding directory failed at " +
                               (root.path() / "embeddings").string()));
  ASSERT_EQ(create_space_dir_chain(root.path(), id).value(), space);
  EXPECT_TRUE(require_space_dir_chain(root.path(), space));

  // A space directory that is a link to a real directory is refused by both.
  const fs::path real = root.path() / "real";
  fs::create_directory(real);
  // This works because the space directory is still empty; fs::remove would throw on one with
  // content.
  fs::remove(space);
  fs::create_directory_symlink(real, space);
  const std::string refused =
      "corrupt primary vector data at " + space.string() + ": embedding path must be a real directory";
  EXPECT_EQ(error_of(require_space_dir_chain(root.path(), space)), refused);
  EXPECT_EQ(create_space_dir_chain(root.path(), id).error().to_string(), refused);
  EXPECT_TRUE(embedding_path_exists(space).value());
  fs::remove(space);
  fs::create_symlink(root.path() / "nowhere", space);
  EXPECT_TRUE(embedding_path_exists(space).value());  // a dangling link is an entry
  fs::remove(space);
  EXPECT_FALSE(embedding_path_exists(space).value());
  // A plain file in the place of the directory is refused with the same message as a link, and is
  // not replaced.
  testing::write_file(space, "f");
  EXPECT_EQ(error_of(ensure_embedding_dir(space)), refused);
}

// Covers reading first, then publication. The reader checks the type before the content, and its
// byte limit is inclusive: 4096 bytes pass at a limit of 4096, and 4097 do not.
TEST(EmbeddingSpaceFilesTest, MetadataFiles) {
  testing::TempDir root;
  const fs::path file = root.path() / "active.json";
  const std::string regular =
      "corrupt primary vector data at " + file.string() + ": embedding path must be a regular file";
  fs::create_directory(file);
  EXPECT_EQ(read_embedding_metadata(file, 10).error().to_string(), regular);
  fs::remove(file);
  // The target does not exist, yet the error is about the file type and not about a missing file,
  // so the link itself was inspected.
  fs::create_symlink(root.path() / "x", file);
  EXPECT_EQ(read_embedding_metadata(file, 10).error().to_string(), regular);
  fs::remove(file);
  EXPECT_TRUE(read_embedding_metadata(file, 10).error().to_string().starts_with(
      "search storage inspect embedding file failed at "));
  testing::write_file(file, std::string(4096, 'x'));
  EXPECT_EQ(read_embedding_metadata(file, 4096).value().size(), 4096u);
  testing::write_file(file, std::string(4097, 'x'));
  EXPECT_EQ(read_embedding_metadata(file, 4096).error().to_string(),
            "search resource limit exceeded for embedding_metadata_bytes: limit 4096");

  // The active pointer written whole, or not at all.
  const Sha256Digest space = sha256("s");
  // This first pointer is the state each injected failure has to preserve. Without it, the loop
  // could not tell an untouched pointer from one that was never written.
  ASSERT_TRUE(write_space_active_pointer(root.path(), space, sha256("g1")));
  for (const std::string& kind : {std::string("create"), std::string("write"), std::string("fsync"),
                                  std::string("rename")}) {
    // Fails one kind of operation per pass and lets the rest through, so the publication is
    // interrupted at creation, write, fsync and rename in turn.
    ScopedIoFaultHook fail([&](std::string_view k, const fs::path&) -> std::optional<IoError> {
      if (k != kind) return std::nullopt;
      return IoError::other("injected");
    });
    const auto r = write_space_active_pointer(root.path(), space, sha256("g2"));
    ASSERT_FALSE(r) << kind;
    EXPECT_TRUE(r.error().to_string().ends_with(": injected")) << kind;
    // Parses the pointer instead of just checking that the file exists, so a truncated or
    // half-replaced file would fail here as well.
    EXPECT_EQ(load_active_pointer(root.path() / "active.json").value().generation_id, sha256("g1"))
        << kind;
    EXPECT_EQ(names_in(root.path()), (std::set<std::string>{"active.json"})) << kind;
  }
  // A bare file name has an empty parent path, which leaves no directory for the temporary file.
  // It is reported as a build failure.
  EXPECT_EQ(publish_embedding_metadata("active.json", ".active.json.", "x").error().to_string(),
            "search artifact build failed: publication file has no parent");
}

TEST(EmbeddingSpaceFilesTest, SpaceDescriptorBinding) {
  testing::TempDir root;
  const auto d3 = descriptor(3);
  const Sha256Digest id3 = compatibility_id_of_descriptor(d3).value();
  const fs::path space = create_space_dir_chain(root.path(), id3).value();
  ASSERT_TRUE(bind_space_descriptor(space, d3, id3));
  const std::string first = testing::read_file(space / "space.json");
  // The timestamp catches a rewrite with identical bytes, which the content comparison alone would
  // miss: binding the same descriptor again must leave the file untouched.
  const auto written = fs::last_write_time(space / "space.json");
  ASSERT_TRUE(bind_space_descriptor(space, d3, id3));
  EXPECT_EQ(fs::last_write_time(space / "space.json"), written);
  EXPECT_EQ(testing::read_file(space / "space.json"), first);
  EXPECT_EQ(verify_bound_space_descriptor(space, d3, id3).value(), d3);

  const auto d4 = descriptor(4);
  const Sha256Digest id4 = compatibility_id_of_descriptor(d4).value();
  // The directory is already bound to the three-dimensional descriptor. Binding another one is
  // refused instead of overwriting it, because the stored vectors belong to the first identity.
  EXPECT_EQ(error_of(bind_space_descriptor(space, d4, id4)),
            "corrupt primary vector data at " + (space / "space.json").string() +
                ": compatibility descriptor does not match requested identity");
  // A trailing newline leaves the JSON meaning unchanged, so the refusal shows that the stored
  // bytes have to match exactly.
  testing::write_file(space / "space.json", first + "\n");
  EXPECT_TRUE(error_of(bind_space_descriptor(space, d3, id3))
                  .starts_with("corrupt primary vector data at " + space.string() + ": "));
}

// Failures of the environment (I/O, lock, cancellation, resource limit) keep their kind, so they
// are not mistaken for damaged data. An error that already reports corrupt vectors keeps its own
// path, /x, while a corrupt manifest is wrapped as vector corruption at /g with the original
// message appended.
TEST(EmbeddingSpaceFilesTest, PrimaryVectorErrorKeepsOperationalFailures) {
  using E = SearchStorageError;
  const fs::path at = "/g";
  EXPECT_EQ(primary_vector_error(at, E::io("read", "/x", "boom")).kind(), E::Kind::kIo);
  EXPECT_EQ(primary_vector_error(at, E::lock("/x", "busy")).kind(), E::Kind::kLock);
  EXPECT_EQ(primary_vector_error(at, E::cancelled()).kind(), E::Kind::kCancelled);
  EXPECT_EQ(primary_vector_error(at, E::resource_exhausted("r", 1)).kind(), E::Kind::kResourceExhausted);
  EXPECT_EQ(primary_vector_error(at, E::corrupt_primary_vectors("/x", "bad")).path(), "/x");
  EXPECT_EQ(primary_vector_error(at, E::corrupt_manifest("/x", "bad")).to_string(),
            "corrupt primary vector data at /g: corrupt search manifest at /x: bad");
}

TEST(EmbeddingDiscoveryTest, LimitsOwnedDirectoriesAndDescriptors) {
  // Each entry sets one of the three limits to zero, so none of them can be left out of the check
  // unnoticed. The default limits must pass.
  for (const EmbeddingDiscoveryLimits limits :
       {EmbeddingDiscoveryLimits{0, 1, 1}, EmbeddingDiscoveryLimits{1, 0, 1},
        EmbeddingDiscoveryLimits{1, 1, 0}}) {
    EXPECT_EQ(error_of(validate_discovery_limits(limits)),
              "invalid search embedding discovery limits: must all be non-zero");
  }
  EXPECT_TRUE(validate_discovery_limits({}));

  testing::TempDir root;
  const fs::path space = root.path() / "s";
  fs::create_directory(space);
  EXPECT_TRUE(require_owned_embedding_dir(space));
  const fs::path link = root.path() / "link";
  fs::create_directory_symlink(space, link);
  testing::write_file(root.path() / "file", "x");
  for (const fs::path& p : {link, root.path() / "file"}) {
    EXPECT_EQ(error_of(require_owned_embedding_dir(p)),
              "corrupt primary vector data at " + p.string() + ": expected an owned directory");
  }

  const fs::path path = space / "space.json";
  const auto read = [&](uint64_t max) {
    const auto r = read_embedding_descriptor(space, max);
    return r ? std::string() : r.error().to_string();
  };
  EXPECT_TRUE(read(65536).starts_with("search storage inspect embedding descriptor failed at " +
                                      path.string()));
  fs::create_directory(path);
  EXPECT_EQ(read(65536), "corrupt primary vector data at " + path.string() +
                             ": expected a regular descriptor file");
  fs::remove(path);
  // The validated identity yields the serialized descriptor, which the reader accepts as file
  // content. Its length serves as the exact boundary: a limit of that size passes and one byte
  // less fails.
  const std::string bytes = validate_embedding_identity(descriptor(3)).value();
  testing::write_file(path, bytes);
  EXPECT_EQ(read(bytes.size()), "");
  EXPECT_EQ(read(bytes.size() - 1),
            "search resource limit exceeded for embedding_descriptor_bytes: limit " +
                std::to_string(bytes.size() - 1));
  testing::write_file(path, "{}");
  EXPECT_TRUE(read(65536).starts_with("corrupt primary vector data at " + space.string() + ": "));
  // The search text is 18 characters long and its replacement is too, so just the version digit
  // changes. If the serialized form ever lacked that text, find would return npos and replace
  // would throw. The result is "incompatible", unlike the empty object above, which is "corrupt".
  testing::write_file(path, std::string(bytes).replace(bytes.find("\"schema_version\":1"), 18,
                                                       "\"schema_version\":2"));
  EXPECT_TRUE(read(65536).starts_with("incompatible search manifest at ")) << read(65536);
}

}  // namespace
}  // namespace kw::storage::embedding_space_files_test
