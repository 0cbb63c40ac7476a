/*
 * Exercises, in a temporary root, the on-disk rules around embedding spaces: when a lineage counts
 * as published, how catalog mutations are applied in memory and then written to catalog.json, and
 * which refresh temporaries may be removed. The steps of a test build on the files or the catalog
 * left by earlier steps, so moving one changes what the later ones check. Errors are compared as
 * text, either whole or by prefix, which makes the wording and the reported path part of the
 * expected behaviour.
 */
#include <gtest/gtest.h>

#include <set>

#include "storage/project/file_io.h"
#include "storage/search/embedding_catalog_files.h"
#include "storage/search/refresh_files.h"
#include "storage/temp_dir.h"

namespace kw::storage::catalog_refresh_files_test {
namespace fs = std::filesystem;
namespace {

// Success becomes an empty string, so comparing the result with an expected message also fails
// when the call unexpectedly succeeds.
std::string error_of(const SearchResult<void>& r) { return r ? "" : r.error().to_string(); }

const Sha256Digest kSpace = sha256("space");
const EmbeddingCatalogLimits kLimits;

// Walks one lineage through its states: absent, directory without space.json, published, marked
// for deletion, then two wrong file types. An absent directory is an ordinary "not published"
// answer, while a directory lacking space.json is a storage error that names the missing file.
TEST(EmbeddingCatalogFilesTest, PublishedLineage) {
  testing::TempDir root;
  const fs::path embeddings = root.path() / "embeddings";
  const fs::path lineage = embeddings / "spaces" / digest_hex(kSpace);
  const fs::path marker = embeddings / (".deleting-" + digest_hex(kSpace));
  const std::string invalid = "invalid search embedding compatibility identity: ";
  EXPECT_EQ(error_of(check_published_lineage(root.path(), kSpace)), invalid + "is not a published lineage");
  fs::create_directories(lineage);
  EXPECT_TRUE(error_of(check_published_lineage(root.path(), kSpace))
                  .starts_with("search storage inspect embedding space catalog failed at " +
                               (lineage / "space.json").string()));
  // An empty JSON object is enough here: the check looks at the presence and type of space.json
  // and does not reject its content.
  testing::write_file(lineage / "space.json", "{}");
  EXPECT_TRUE(check_published_lineage(root.path(), kSpace));
  // The marker sits beside spaces/, not inside the lineage, and overrides a lineage that is
  // otherwise complete. It has to be removed again below, or the later cases could report the
  // deletion instead.
  testing::write_file(marker, digest_hex(kSpace));
  EXPECT_EQ(error_of(check_published_lineage(root.path(), kSpace)), invalid + "deletion is in progress");
  fs::remove(marker);
  fs::remove(lineage / "space.json");
  fs::create_directory(lineage / "space.json");
  EXPECT_EQ(error_of(check_published_lineage(root.path(), kSpace)),
            "corrupt search manifest at " + (lineage / "space.json").string() + ": expected a regular file");
  fs::remove_all(lineage);
  // The link points at a real directory, so a check that followed it would get past the directory
  // test. The expected error names the lineage path itself, not space.json below it.
  fs::create_directory_symlink(root.path(), lineage);
  EXPECT_EQ(error_of(check_published_lineage(root.path(), kSpace)),
            "corrupt search manifest at " + lineage.string() +
                ": expected an owned embedding lineage directory");
}

TEST(EmbeddingCatalogFilesTest, DirectoryMutationsAndLookups) {
  testing::TempDir root;
  // The parent "deep" does not exist yet, so the call has to create the whole chain. The repeated
  // call on the second path shows that an existing directory counts as success.
  ASSERT_TRUE(ensure_embedding_catalog_dir(root.path() / "deep" / "embeddings"));
  const fs::path embeddings = root.path() / "embeddings";
  ASSERT_TRUE(ensure_embedding_catalog_dir(embeddings));
  EXPECT_TRUE(ensure_embedding_catalog_dir(embeddings));
  testing::write_file(root.path() / "file", "x");
  EXPECT_EQ(error_of(ensure_embedding_catalog_dir(root.path() / "file")),
            "corrupt search manifest at " + (root.path() / "file").string() +
                ": expected an owned directory");
  EXPECT_EQ(error_of(embedding_catalog_limits({0, 1})),
            "invalid search embedding space catalog limits: must be non-zero");

  // No catalog has been written yet, and a missing file reads as an empty catalog, not as an
  // error.
  const fs::path path = embedding_catalog_path(root.path());
  EXPECT_EQ(read_embedding_catalog(path, kLimits).value(), EmbeddingCatalog{});

  // A full catalog still rebinds a name with `replace`, but takes no new one.
  const EmbeddingCatalogLimits two{65536, 2};
  EmbeddingCatalog c;
  ASSERT_TRUE(apply_catalog_mutation(c, CatalogBind{"docs", kSpace, false}, two).value());
  ASSERT_TRUE(apply_catalog_mutation(c, CatalogBind{"all", kSpace, false}, two).value());
  EXPECT_EQ(apply_catalog_mutation(c, CatalogBind{"docs", sha256("b"), false}, two).error().to_string(),
            "invalid search embedding display name: is already bound to a different compatibility "
            "identity");
  // Rebinding "docs" keeps the count at 2, within the limit. Adding "third" would make 3 and is
  // refused even though its replace flag is set.
  EXPECT_TRUE(apply_catalog_mutation(c, CatalogBind{"docs", sha256("b"), true}, two).value());
  EXPECT_EQ(find_catalog_entry(c, "docs"), sha256("b"));
  EXPECT_EQ(apply_catalog_mutation(c, CatalogBind{"third", kSpace, true}, two).error().to_string(),
            "search resource limit exceeded for embedding_space_catalog_entries: limit 2");
  EXPECT_FALSE(default_catalog_entry(c).has_value());
  ASSERT_TRUE(apply_catalog_mutation(c, CatalogSetDefault{"docs"}, two).value());
  EXPECT_EQ(default_catalog_entry(c), (std::pair<std::string, Sha256Digest>{"docs", sha256("b")}));
  // Removing the name that is the default also clears the default, so the catalog never points at
  // a missing entry here; "all" is left in place.
  ASSERT_TRUE(apply_catalog_mutation(c, CatalogRemove{"docs"}, two).value());
  EXPECT_FALSE(c.default_name.has_value());
  EXPECT_EQ(catalog_entries(c), (std::vector<std::pair<std::string, Sha256Digest>>{{"all", kSpace}}));
  // Lookup is exact: the leading space is not trimmed, so the bound name "all" is not found.
  EXPECT_EQ(find_catalog_entry(c, " all"), std::nullopt);

  // A failed write leaves the old catalog and no temporary file.
  ASSERT_TRUE(write_embedding_catalog(path, c, kLimits));
  const std::string before = testing::read_file(path);
  // The new catalog must differ from the stored one, otherwise the byte comparison below could not
  // tell a failed write from a completed one.
  EmbeddingCatalog next = c;
  ASSERT_TRUE(bind_display_name(next, "new", kSpace, kLimits).value());
  for (const std::string& kind : {std::string("create"), std::string("write"), std::string("fsync"),
                                  std::string("rename")}) {
    // The hook lives for one loop pass and fails a single kind of operation; returning nullopt
    // lets the others proceed, so the write gets as far as the stage under test.
    ScopedIoFaultHook fail([&](std::string_view k, const fs::path&) -> std::optional<IoError> {
      if (k != kind) return std::nullopt;
      return IoError::other("injected");
    });
    EXPECT_FALSE(write_embedding_catalog(path, next, kLimits)) << kind;
    EXPECT_EQ(testing::read_file(path), before) << kind;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(embeddings)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"catalog.json"})) << kind;
  }
}

TEST(RefreshFilesTest, DirectoryAndLeftoverTemporaries) {
  testing::TempDir root;
  const fs::path dir = root.path() / "a" / "embeddings";
  // Neither the directory nor its parent exists yet, and that still answers false instead of an
  // error.
  EXPECT_FALSE(refresh_path_exists(dir / ".refresh.lock").value());
  ASSERT_TRUE(ensure_embedding_refresh_dir(dir));
  const auto make = [&](const std::string& name) { testing::write_file(dir / name, "x"); };
  // Of these seven names just the first two qualify for removal. The part between ".refresh.json."
  // and ".tmp" must be non-empty and, as "ab-c" shows, may not hold a hyphen; the catalog's own
  // temporary has another prefix and stays.
  for (const std::string& name :
       {std::string(".refresh.json.a1B2c3.tmp"), std::string(".refresh.json.x.tmp"),
        std::string(".refresh.json..tmp"), std::string(".refresh.json.ab-c.tmp"),
        std::string("refresh.json"), std::string(".refresh.lock"),
        std::string(".catalog.json.a1B2c3.tmp")}) {
    make(name);
  }
  // This directory and the link below have qualifying names but are not regular files, so cleanup
  // leaves both.
  fs::create_directory(dir / ".refresh.json.abc.tmp");
  fs::create_symlink(dir / "refresh.json", dir / ".refresh.json.lnk.tmp");
  EXPECT_TRUE(refresh_path_exists(dir / ".refresh.lock").value());
  EXPECT_EQ(cleanup_embedding_refresh_temps(dir, 100).value(), 2u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".refresh.json..tmp", ".refresh.json.ab-c.tmp",
                                          "refresh.json", ".refresh.lock", ".catalog.json.a1B2c3.tmp",
                                          ".refresh.json.abc.tmp", ".refresh.json.lnk.tmp"}));
  // The limit counts all directory entries, not just the matching ones. Nine entries minus the two
  // removed leaves seven, so 7 passes with nothing to do and 6 fails.
  EXPECT_EQ(cleanup_embedding_refresh_temps(dir, 7).value(), 0u);
  EXPECT_EQ(cleanup_embedding_refresh_temps(dir, 6).error().to_string(),
            "search resource limit exceeded for embedding_refresh_cleanup_entries: limit 6");
  EXPECT_EQ(cleanup_embedding_refresh_temps(dir, 0).error().to_string(),
            "invalid search embedding refresh cleanup_entries: must be non-zero");
  EXPECT_EQ(error_of(ensure_embedding_refresh_dir(dir / "refresh.json")),
            "corrupt search manifest at " + (dir / "refresh.json").string() +
                ": expected an owned directory");
}

// Unset policy fields fall back one by one: b turns proactive off and gets the default debounce of
// 500, while a sets 2000 and keeps proactive on by default.
TEST(RefreshFilesTest, EntriesInIdentityOrder) {
  RefreshDocument doc;
  RefreshSpaceState quiet;
  quiet.policy = RefreshSpacePolicy{false, std::nullopt};
  const Sha256Digest a = sha256("a"), b = sha256("b");
  // Inserted as b, then a; the entries must still come back in ascending digest order.
  doc.spaces[b] = quiet;
  doc.spaces[a] = RefreshSpaceState{RefreshSpacePolicy{std::nullopt, 2000}, std::nullopt};
  const auto entries = embedding_refresh_entries(doc);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_LT(entries[0].first, entries[1].first);
  const auto resolved = resolve_embedding_refresh_policy(doc, b);
  EXPECT_FALSE(resolved.proactive);
  EXPECT_EQ(resolved.debounce_millis, 500u);
  EXPECT_EQ(resolve_embedding_refresh_policy(doc, a).debounce_millis, 2000u);
  EXPECT_TRUE(resolve_embedding_refresh_policy(doc, a).proactive);
}

}  // namespace
}  // namespace kw::storage::catalog_refresh_files_test
