/*
 * Exercises two small JSON files: a catalog that maps display names to embedding space digests
 * with an optional default, and a pointer that names the active space and generation under a
 * checksum. Each is encoded to exact canonical bytes, parsed back, then damaged in one respect to
 * pin the error text. The later part of each group goes through real files in a temporary
 * directory to cover missing, oversized and non-regular paths. Catalog calls take a limits value
 * holding a byte bound and an entry bound; the pointer functions take none.
 */
#include "storage/records/embedding_catalog.h"
#include "storage/records/active_pointer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "record_test_util.h"

namespace kw::storage::embedding_catalog_test {
namespace {

using testing::replace_once;

// Digests of short strings stand for space ids. The tests rely on the two being different and on
// their hex form containing letters.
const Sha256Digest kSpaceA = sha256(std::string_view("a"));
const Sha256Digest kSpaceB = sha256(std::string_view("b"));
// The default limits, with a byte bound of 65536. Where a test writes a pair such as {65536, 1},
// the byte bound comes first and the entry bound second.
const EmbeddingCatalogLimits kLimits;

TEST(EmbeddingCatalogTest, CanonicalBytes) {
  EmbeddingCatalog empty;
  const std::string empty_bytes = encode_embedding_catalog(empty, kLimits).value();
  // An unset default is written as null and not left out. The loader depends on this, since it
  // refuses a text without the key.
  EXPECT_EQ(empty_bytes, "{\"catalog_version\":1,\"default\":null,\"spaces\":[]}");
  EXPECT_EQ(empty_bytes.size(), 48u);
  EXPECT_EQ(parse_embedding_catalog("c", empty_bytes, kLimits).value(), empty);

  EmbeddingCatalog one;
  one.spaces["docs"] = kSpaceA;
  // The empty catalog takes 48 bytes and an entry with a four-letter name takes 109, of which 64
  // are the hex digest: 48 + 109 = 157.
  EXPECT_EQ(encode_embedding_catalog(one, kLimits).value().size(), 157u);

  EmbeddingCatalog two;
  // Two names may point to the same space. Binding comes before set_default_space, which accepts
  // only a name already in the catalog.
  ASSERT_TRUE(bind_display_name(two, "docs", kSpaceA, kLimits).value());
  ASSERT_TRUE(bind_display_name(two, "all docs", kSpaceA, kLimits).value());
  ASSERT_TRUE(set_default_space(two, "docs").value());
  const std::string bytes = encode_embedding_catalog(two, kLimits).value();
  // Entries are sorted by display name, so "all docs" comes first although it was bound second.
  // Inside an entry, display_name precedes compatibility_id, so these keys do not follow
  // alphabetical order.
  EXPECT_EQ(bytes, "{\"catalog_version\":1,\"default\":\"docs\",\"spaces\":[{\"display_name\":\"all docs\","
                   "\"compatibility_id\":\"" + digest_hex(kSpaceA) +
                   "\"},{\"display_name\":\"docs\",\"compatibility_id\":\"" + digest_hex(kSpaceA) + "\"}]}");
  const auto loaded = parse_embedding_catalog("c", bytes, kLimits).value();
  EXPECT_EQ(loaded.spaces.at("docs"), loaded.spaces.at("all docs"));
}

TEST(EmbeddingCatalogTest, LoaderFailures) {
  EmbeddingCatalog two;
  two.spaces["a"] = kSpaceA;
  two.spaces["b"] = kSpaceB;
  const std::string good = encode_embedding_catalog(two, kLimits).value();
  const std::string id_a = digest_hex(kSpaceA);
  const std::string prefix = "corrupt search manifest at c: ";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // a trailing "*" matches any reader message
  };
  // Names are normalised before duplicates are looked for, so a composed and a decomposed accent
  // collide. A missing default key parses as if it were null and is caught by the byte comparison.
  // The upper-case case replaces one character of the id and keeps its length at 64, so letter
  // case is its one fault.
  const std::vector<Case> cases = {
      {"trailing newline", good + "\n", prefix + "catalog bytes are not exact canonical JSON"},
      {"entries out of order",
       "{\"catalog_version\":1,\"default\":null,\"spaces\":[{\"display_name\":\"b\",\"compatibility_id\":\"" +
           digest_hex(kSpaceB) + "\"},{\"display_name\":\"a\",\"compatibility_id\":\"" + id_a + "\"}]}",
       prefix + "catalog bytes are not exact canonical JSON"},
      {"default key missing", replace_once(good, "\"default\":null,", ""),
       prefix + "catalog bytes are not exact canonical JSON"},
      {"duplicate name", replace_once(good, "\"display_name\":\"b\"", "\"display_name\":\"a\""),
       prefix + "duplicate embedding display name"},
      {"duplicate after NFC",
       "{\"catalog_version\":1,\"default\":null,\"spaces\":[{\"display_name\":\"\u00e9\",\"compatibility_id\":\"" +
           id_a + "\"},{\"display_name\":\"e\u0301\",\"compatibility_id\":\"" + id_a + "\"}]}",
       prefix + "duplicate embedding display name"},
      {"extra key", replace_once(good, "\"display_name\":\"a\",", "\"display_name\":\"a\",\"extra\":1,"), prefix + "*"},
      {"version 2", replace_once(good, "\"catalog_version\":1", "\"catalog_version\":2"),
       "incompatible search manifest at c: version 2, supported 1"},
      {"version -1", replace_once(good, "\"catalog_version\":1", "\"catalog_version\":-1"), prefix + "*"},
      {"version 1.0", replace_once(good, "\"catalog_version\":1", "\"catalog_version\":1.0"), prefix + "*"},
      {"default names nothing", replace_once(good, "\"default\":null", "\"default\":\"c\""),
       prefix + "default does not name a catalog entry"},
      {"path name", replace_once(good, "\"display_name\":\"b\"", "\"display_name\":\"a/b\""),
       prefix + "invalid search embedding display name: must not be a path or contain path separators"},
      {"upper-case id", replace_once(good, id_a, "A" + id_a.substr(1)),
       prefix + "invalid search embedding digest: must be exactly 64 lowercase hexadecimal digits"},
  };
  for (const auto& c : cases) {
    auto r = parse_embedding_catalog("c", c.bytes, kLimits);
    ASSERT_FALSE(r) << c.name;
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(r.error().to_string().starts_with(c.error.substr(0, c.error.size() - 1))) << c.name;
    } else {
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
  }
  // The valid two-entry text exceeds an entry bound of 1, so the bound applies on reading as well
  // as on binding.
  EXPECT_EQ(parse_embedding_catalog("c", good, {65536, 1}).error().to_string(),
            "search resource limit exceeded for embedding_space_catalog_entries: limit 1");
  // Limits are checked before the path is looked at; a missing file would otherwise load as no
  // catalog, without an error.
  EXPECT_EQ(load_embedding_catalog("c", {0, 1}).error().to_string(),
            "invalid search embedding space catalog limits: must be non-zero");
}

TEST(EmbeddingCatalogTest, Operations) {
  EmbeddingCatalog c;
  // The returned flag tells whether the catalog changed: true for a new name, false when the same
  // pair is bound again. Binding the name to another digest is an error and does not overwrite the
  // entry.
  EXPECT_TRUE(bind_display_name(c, "docs", kSpaceA, kLimits).value());
  EXPECT_FALSE(bind_display_name(c, "docs", kSpaceA, kLimits).value());
  EXPECT_EQ(bind_display_name(c, "docs", kSpaceB, kLimits).error().to_string(),
            "invalid search embedding display name: is already bound to a different compatibility identity");
  EXPECT_EQ(bind_display_name(c, "more", kSpaceB, {65536, 1}).error().to_string(),
            "search resource limit exceeded for embedding_space_catalog_entries: limit 1");
  EXPECT_EQ(set_default_space(c, "nope").error().to_string(),
            "invalid search embedding default space: must name an existing catalog entry");
  EXPECT_TRUE(set_default_space(c, "docs").value());
  // Removing the name that is the default also clears the default. Without that, the catalog would
  // encode to a text its own loader refuses, because the default must name an entry.
  EXPECT_TRUE(remove_display_name(c, "docs").value());
  EXPECT_FALSE(c.default_name);
}

TEST(EmbeddingCatalogTest, ByteBoundStopsGrowth) {
  EmbeddingCatalog c;
  Sha256Digest id{};
  size_t bound = 0;
  for (int i = 0; i < 1024; ++i) {
    // Spreads the counter over two bytes so that ids stay distinct past 255; for i = 300 they are
    // 44 and 1. The names 1000 to 2023 all have four digits, which keeps entries equal in size.
    id[0] = static_cast<uint8_t>(i);
    id[1] = static_cast<uint8_t>(i >> 8);
    ASSERT_TRUE(bind_display_name(c, std::to_string(1000 + i), id, kLimits).value());
    auto bytes = encode_embedding_catalog(c, kLimits);
    // Binding does not look at the byte bound, so the entry that overflows is still added and
    // encoding is what fails. Entries cost 110 bytes with their comma, so 595 of them give 65497
    // bytes and the 596th gives 65607, past 65536.
    if (!bytes) {
      EXPECT_EQ(bytes.error().to_string(),
                "search resource limit exceeded for embedding_space_catalog_bytes: limit 65536");
      bound = c.spaces.size();
      break;
    }
  }
  // The range is wide on purpose of tolerance, but it also catches a loop that ends without an
  // overflow, because bound would still be 0.
  EXPECT_GT(bound, 500u);
  EXPECT_LT(bound, 700u);
}

TEST(EmbeddingCatalogTest, Files) {
  testing::TempDir dir;
  const auto path = dir.path() / "catalog.json";
  // A missing catalog is a success that holds no value, which callers can tell apart from a
  // damaged one.
  EXPECT_FALSE(load_embedding_catalog(path, kLimits).value());
  EmbeddingCatalog c;
  c.spaces["docs"] = kSpaceA;
  ASSERT_TRUE(write_embedding_catalog(path, c, kLimits));
  EXPECT_EQ(load_embedding_catalog(path, kLimits).value(), c);
  // Exactly 65536 bytes pass the size check and fail in the parser; one byte more, below, is
  // refused for its size.
  testing::write_file(path, std::string(65'536, ' '));
  EXPECT_TRUE(load_embedding_catalog(path, kLimits).error().to_string().starts_with(
      "corrupt search manifest at " + path.string()));
  testing::write_file(path, std::string(65'537, ' '));
  EXPECT_EQ(load_embedding_catalog(path, kLimits).error().to_string(),
            "search resource limit exceeded for embedding_space_catalog_bytes: limit 65536");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(load_embedding_catalog(path, kLimits).error().to_string(),
            "corrupt search manifest at " + path.string() + ": expected a regular file");
}

TEST(ActivePointerTest, BytesAndChecks) {
  // The first digest is the space and the second the generation; swapping them changes the
  // checksum.
  const ActivePointer p{kSpaceA, kSpaceB};
  const std::string bytes = encode_active_pointer(p);
  EXPECT_EQ(bytes.size(), 268u);
  // The checksum covers a 30-byte tag, a zero byte and both ids as hex text: 30 + 1 + 64 + 64 =
  // 159. The zero byte is pushed separately because appending a C string stops at the first zero.
  std::string preimage = "knotwright.embedding.active.v1";
  preimage.push_back('\0');
  preimage += digest_hex(kSpaceA) + digest_hex(kSpaceB);
  EXPECT_EQ(preimage.size(), 159u);
  EXPECT_EQ(bytes, "{\"checksum\":\"" + digest_hex(sha256(preimage)) + "\",\"compatibility_id\":\"" +
                       digest_hex(kSpaceA) + "\",\"generation_id\":\"" + digest_hex(kSpaceB) +
                       "\",\"pointer_version\":1}");
  EXPECT_EQ(parse_active_pointer("p", bytes).value(), p);

  const std::string checksum = active_pointer_checksum(kSpaceA, kSpaceB);
  std::string changed = checksum;
  // Swaps the first digit for another valid one, so the text stays well formed and the checksum
  // comparison is what fails.
  changed[0] = changed[0] == '0' ? '1' : '0';
  std::string upper_b = digest_hex(kSpaceB);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& ch : upper_b) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string prefix = "corrupt primary vector data at p: ";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"checksum digit", replace_once(bytes, checksum, changed), prefix + "active pointer checksum mismatch"},
      {"upper-case id", replace_once(bytes, digest_hex(kSpaceB), upper_b),
       prefix + "invalid search embedding digest: must be exactly 64 lowercase hexadecimal digits"},
      {"declaration order",
       "{\"pointer_version\":1,\"compatibility_id\":\"" + digest_hex(kSpaceA) + "\",\"generation_id\":\"" +
           digest_hex(kSpaceB) + "\",\"checksum\":\"" + checksum + "\"}",
       prefix + "active pointer bytes are not exact canonical JSON"},
      {"version 2", replace_once(bytes, "\"pointer_version\":1", "\"pointer_version\":2"),
       prefix + "unsupported active pointer version"},
  };
  for (const auto& c : cases) {
    auto r = parse_active_pointer("p", c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  // 4294967296 is 2^32, one more than a 32-bit unsigned integer can hold. It has to be refused;
  // the message is left open.
  EXPECT_FALSE(parse_active_pointer("p", replace_once(bytes, "\"pointer_version\":1",
                                                      "\"pointer_version\":4294967296")));

  testing::TempDir dir;
  const auto path = dir.path() / "active.json";
  ASSERT_TRUE(write_active_pointer(path, p));
  EXPECT_EQ(load_active_pointer(path).value(), p);
  testing::write_file(path, std::string(4097, ' '));
  EXPECT_EQ(load_active_pointer(path).error().to_string(),
            "search resource limit exceeded for embedding_metadata_bytes: limit 4096");
  // Unlike the catalog, a missing pointer file is an error.
  std::filesystem::remove(path);
  EXPECT_TRUE(load_active_pointer(path).error().to_string().starts_with(
      "search storage inspect embedding file failed at " + path.string()));
}

}  // namespace
}  // namespace kw::storage::embedding_catalog_test
