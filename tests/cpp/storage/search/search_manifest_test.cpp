/*
 * Checks the JSON manifest stored with a search index, the rules that call an index stale, and the
 * fingerprint that stands for its source data. The manifest tests take a canonical key through
 * validate_search_manifest and compare the encoded bytes or the exact error text. Decoding starts
 * from one well-formed text manifest that the cases edit. A manifest carries a source identity,
 * made of a fingerprint and a generation, and the freshness tests compare it with a current one.
 * The fingerprint tests build that identity from named parts held in memory or on disk.
 */
#include "storage/search/search_manifest.h"

#include <gtest/gtest.h>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/search/source_fingerprint.h"
#include "storage/temp_dir.h"

namespace kw::storage::search_manifest_test {
namespace {

// The manifest tests need a value of the right shape, not a digest of real data: the prefix, a
// colon and 64 lowercase hexadecimal digits, 76 characters in all.
const std::string kFingerprint = "kw-fnv1a256:" + std::string(64, 'a');

// The properties go in as title, body and leave canonical_text_key sorted, which is why the
// expected bytes list body before title.
SearchArtifactKey text_key() {
  return canonical_text_key("Doc", std::vector<std::string>{"title", "body"}).value();
}
SearchArtifactKey vector_key() { return canonical_vector_key("Doc", "space").value(); }

// Member names stand in ascending order with no white space between tokens, and dimension and
// space are left out for a text index instead of being written as null. The decode cases edit this
// text by exact substring, so a change of spacing here breaks their patterns too.
std::string text_manifest_bytes() {
  return R"({"backend_version":"xapian-1.4","completed":true,"contract_version":"knotwright_text_v1",)"
         R"("index_kind":"text","label":"Doc","manifest_version":1,"properties":["body","title"],)"
         R"("source_fingerprint":")" +
         kFingerprint + R"(","source_generation":7})";
}

// Changes the first occurrence of from. A pattern that is not found fails the test and leaves the
// text as it was, so a case whose edit no longer applies is reported instead of silently testing
// an unedited manifest.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SearchManifestTest, EncodingIsCanonical) {
  // Validation trims the blanks around the backend version, since the expected bytes hold it
  // without them. The decoder is stricter and refuses a stored version that still has a trailing
  // blank.
  const auto text = validate_search_manifest(text_key(), " xapian-1.4 ", "knotwright_text_v1",
                                             std::nullopt, {kFingerprint, 7}, true)
                        .value();
  EXPECT_EQ(encode_search_manifest(text).value(), text_manifest_bytes());
  EXPECT_EQ(decode_search_manifest("m", text_manifest_bytes()).value(), text);

  // A vector manifest carries dimension and space where a text one carries properties. One that is
  // not completed can still be built, encoded and decoded; it is the freshness check and the
  // publication loader that refuse it.
  const auto vector = validate_search_manifest(vector_key(), "arrow", "v1", 3, {kFingerprint, 0}, false)
                          .value();
  const std::string vector_bytes = encode_search_manifest(vector).value();
  EXPECT_EQ(vector_bytes,
            R"({"backend_version":"arrow","completed":false,"contract_version":"v1","dimension":3,)"
            R"("index_kind":"vector","label":"Doc","manifest_version":1,"source_fingerprint":")" +
                kFingerprint + R"(","source_generation":0,"space":"space"})");
  EXPECT_EQ(decode_search_manifest("m", vector_bytes).value(), vector);
}

TEST(SearchManifestTest, ConstructionRules) {
  struct Case {
    SearchArtifactKey key;
    std::string fingerprint;
    std::optional<uint32_t> dimension;
    std::string error;
  };
  // For a vector key, an absent dimension and a dimension of 0 draw the same message. In the last
  // case a 65th digit takes the place of the colon, so the length is 11 + 65 = 76 as in a valid
  // fingerprint, and a length check alone would let it through.
  const Case cases[] = {
      {vector_key(), kFingerprint, std::nullopt,
       "invalid search dimension: vector manifests require a non-zero dimension"},
      {vector_key(), kFingerprint, 0, "invalid search dimension: vector manifests require a non-zero dimension"},
      {text_key(), kFingerprint, 4, "invalid search dimension: text manifests omit dimension"},
      {text_key(), "kw-fnv1a256:" + std::string(64, 'A'), std::nullopt,
       "invalid search source_fingerprint: must be kw-fnv1a256 followed by 64 lowercase "
       "hexadecimal digits"},
      {text_key(), "kw-fnv1a256" + std::string(65, 'a'), std::nullopt,
       "invalid search source_fingerprint: must be kw-fnv1a256 followed by 64 lowercase "
       "hexadecimal digits"},
  };
  for (const auto& c : cases) {
    // Backend, contract and generation are valid in each case, so the fault under test is the one
    // that gets reported.
    const auto r = validate_search_manifest(c.key, "b", "c", c.dimension, {c.fingerprint, 1}, true);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A backend version of one blank counts as empty because it is trimmed before the test for
  // emptiness.
  EXPECT_EQ(validate_search_manifest(text_key(), " ", "c", std::nullopt, {kFingerprint, 1}, true)
                .error()
                .to_string(),
            "invalid search backend_version: must not be empty");
}

TEST(SearchManifestTest, StoredManifestFixtures) {
  const std::string good = text_manifest_bytes();
  // Faults found in stored bytes are reported behind this prefix, including those raised by the
  // construction rules. An unsupported version and an oversized input have messages of their own.
  const std::string prefix = "corrupt search manifest at m: ";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: accepted
  };
  // Unknown members and free layout are accepted, but selectors must already be canonical:
  // unsorted, repeated or untrimmed ones are reported, not repaired. Numbers are checked by type
  // and range, so 7.0 is not a generation, and 4294967296, one more than a uint32_t can hold, is
  // not a dimension. Changing index_kind to vector leaves the properties in place, yet the missing
  // space is what gets reported. The size cases pad with trailing blanks: 65536 bytes in total
  // still decode, 65537 do not.
  const Case cases[] = {
      {"extra member and layout", replaced(good, "{", "{ \"x\" : [1],\n "), ""},
      {"not an object", "[1]", prefix + "expected a JSON object"},
      {"version 2", replaced(good, "\"manifest_version\":1", "\"manifest_version\":2"),
       "incompatible search manifest at m: version 2, supported 1"},
      {"version negative", replaced(good, "\"manifest_version\":1", "\"manifest_version\":-1"),
       prefix + "missing or non-u64 manifest_version"},
      {"unknown kind", replaced(good, "\"index_kind\":\"text\"", "\"index_kind\":\"gr\\\"aph\""),
       prefix + "unknown index_kind \"gr\\\"aph\""},
      {"label missing", replaced(good, "\"label\":\"Doc\",", ""), prefix + "missing or non-string label"},
      {"properties not array", replaced(good, "[\"body\",\"title\"]", "\"body\""),
       prefix + "properties must be an array"},
      {"property not string", replaced(good, "[\"body\",\"title\"]", "[\"body\",1]"),
       prefix + "properties must contain strings"},
      {"properties unsorted", replaced(good, "[\"body\",\"title\"]", "[\"title\",\"body\"]"),
       prefix + "artifact selectors are not in canonical normalized order"},
      {"properties repeated", replaced(good, "[\"body\",\"title\"]", "[\"body\",\"body\",\"title\"]"),
       prefix + "artifact selectors are not in canonical normalized order"},
      {"label untrimmed", replaced(good, "\"label\":\"Doc\"", "\"label\":\"Doc \""),
       prefix + "artifact selectors are not in canonical normalized order"},
      {"text with space", replaced(good, "\"label\"", "\"space\":\"s\",\"label\""),
       prefix + "artifact selectors are not in canonical normalized order"},
      {"text without properties", replaced(good, ",\"properties\":[\"body\",\"title\"]", ""),
       prefix + "text manifest omits properties"},
      {"vector without space", replaced(good, "\"index_kind\":\"text\"", "\"index_kind\":\"vector\""),
       prefix + "vector manifest omits space"},
      {"blank property", replaced(good, "[\"body\",\"title\"]", "[\" \"]"),
       prefix + "invalid search property: must not be empty"},
      {"backend trailing space", replaced(good, "\"xapian-1.4\"", "\"xapian-1.4 \""),
       prefix + "version fields are not normalized"},
      {"dimension past u32", replaced(good, "\"completed\":true", "\"completed\":true,\"dimension\":4294967296"),
       prefix + "dimension exceeds u32 range"},
      {"text with dimension", replaced(good, "\"completed\":true", "\"completed\":true,\"dimension\":3"),
       prefix + "invalid search dimension: text manifests omit dimension"},
      {"dimension string", replaced(good, "\"completed\":true", "\"completed\":true,\"dimension\":\"3\""),
       prefix + "dimension must be a u64"},
      {"completed string", replaced(good, "\"completed\":true", "\"completed\":\"true\""),
       prefix + "missing or non-boolean completed"},
      {"generation float", replaced(good, "\"source_generation\":7", "\"source_generation\":7.0"),
       prefix + "missing or non-u64 source_generation"},
      {"fingerprint without colon", replaced(good, "kw-fnv1a256:", "kw-fnv1a256a"),
       prefix + "invalid search source_fingerprint: must be kw-fnv1a256 followed by 64 lowercase "
                "hexadecimal digits"},
      {"past the bound", good + std::string(65537 - good.size(), ' '),
       "search resource limit exceeded for manifest_bytes: limit 65536"},
      {"at the bound", good + std::string(65536 - good.size(), ' '), ""},
  };
  for (const auto& c : cases) {
    const auto r = decode_search_manifest("m", c.bytes);
    // An accepted result maps to the empty string, so one comparison covers both outcomes and a
    // wrongly accepted input shows the error it should have given.
    EXPECT_EQ(r ? "" : r.error().to_string(), c.error) << c.name;
  }
  // Broken JSON is compared by prefix alone, which leaves the wording of the parse error open.
  EXPECT_TRUE(decode_search_manifest("m", "{").error().to_string().starts_with(prefix));
}

TEST(SearchManifestTest, FreshnessNamesTheFirstDifference) {
  const SearchSourceIdentity source{kFingerprint, 7};
  const auto published =
      validate_search_manifest(vector_key(), "arrow", "v1", 3, source, true).value();
  struct Case {
    std::string name;
    SearchIndexManifest published;
    SearchArtifactKey key;
    std::string backend;
    std::optional<uint32_t> dimension;
    SearchSourceIdentity current;
    std::string error;  // empty: fresh
  };
  // Two fields differ from the request here, and the expected message names the incomplete state,
  // which fixes that check ahead of the backend one. Assigning the fields directly skips the
  // validation that built published.
  auto incomplete = published;
  incomplete.completed = false;
  incomplete.backend_version = "other";
  const std::string other_fp = "kw-fnv1a256:" + std::string(64, 'b');
  // The generation case changes the fingerprint as well, yet the generation is reported, so it is
  // compared first; the fingerprint message needs equal generations. The last case asks for a
  // vector index without a dimension and is refused as an invalid request, not called stale.
  const Case cases[] = {
      {"same", published, vector_key(), "arrow", 3, source, ""},
      {"incomplete first", incomplete, vector_key(), "arrow", 3, source,
       "stale search artifact: manifest is incomplete"},
      {"key", published, canonical_vector_key("Doc", "other").value(), "arrow", 3, source,
       "stale search artifact: normalized artifact key changed"},
      {"backend", published, vector_key(), "arrow2", 3, source,
       "stale search artifact: backend version changed"},
      {"dimension", published, vector_key(), "arrow", 4, source,
       "stale search artifact: vector dimension changed"},
      {"generation", published, vector_key(), "arrow", 3, {other_fp, 8},
       "stale search artifact: source generation changed from 7 to 8"},
      {"fingerprint", published, vector_key(), "arrow", 3, {other_fp, 7},
       "stale search artifact: source fingerprint changed"},
      {"invalid request", published, vector_key(), "arrow", std::nullopt, source,
       "invalid search dimension: vector manifests require a non-zero dimension"},
  };
  for (const auto& c : cases) {
    const auto r = check_search_freshness(c.published, c.key, c.backend, "v1", c.dimension, c.current);
    EXPECT_EQ(r ? "" : r.error().to_string(), c.error) << c.name;
  }
  // The loop holds the contract version at v1, so a changed one is tried here.
  EXPECT_EQ(check_search_freshness(published, vector_key(), "arrow", "v2", 3, source)
                .error()
                .to_string(),
            "stale search artifact: search contract version changed");
}

TEST(SourceFingerprintTest, GoldensAndPartRules) {
  // An empty list of parts is valid and has a fingerprint of its own. The literal values pin the
  // algorithm: if it changed, unchanged sources would no longer match the fingerprints in
  // manifests already stored.
  EXPECT_EQ(search_source_fingerprint({}).value(),
            "kw-fnv1a256:cbf29ce48422232584222325cbf29ce49e3779b97f4a7c15d6e8feb86659fd93");
  const SearchSourcePart abc[] = {{"a", std::string_view("abc")}};
  EXPECT_EQ(search_source_fingerprint(abc).value(),
            "kw-fnv1a256:a9c292cab3e51ace2023b1ca03033d65efc5832cb855219af0321185a1564dda");

  // The order in which a caller lists the parts must not matter, so both arrays have to give one
  // value.
  const SearchSourcePart forward[] = {{"x", std::string_view("1")}, {"y", std::string_view("2")}};
  const SearchSourcePart backward[] = {{"y", std::string_view("2")}, {"x", std::string_view("1")}};
  EXPECT_EQ(search_source_fingerprint(forward).value(), search_source_fingerprint(backward).value());
  // The length prefixes keep a moved boundary apart.
  const SearchSourcePart moved[] = {{"x", std::string_view("12")}, {"y", std::string_view("")}};
  EXPECT_NE(search_source_fingerprint(forward).value(), search_source_fingerprint(moved).value());

  // The contents differ, but a repeated name is enough to refuse the whole list.
  const SearchSourcePart twice[] = {{"x", std::string_view("1")}, {"x", std::string_view("2")}};
  EXPECT_EQ(search_source_fingerprint(twice).error().to_string(),
            "invalid search source fingerprint: duplicate source part \"x\"");
  // The two names cover both halves of the rule: one is empty, the other holds a newline, which is
  // a control character.
  for (const std::string& name : {std::string(), std::string("a\nb")}) {
    const SearchSourcePart bad[] = {{name, std::string_view("1")}};
    EXPECT_EQ(search_source_fingerprint(bad).error().to_string(),
              "invalid search source fingerprint: logical part names must be non-empty and "
              "control-free");
  }
}

TEST(SourceFingerprintTest, FilesStreamLikeBytesWithAndWithoutCache) {
  testing::TempDir dir;
  const auto nodes = dir.path() / "nodes.parquet";
  // The file has 3145728 bytes, three times the number the cache below is constructed with.
  std::string big(3 << 20, '\0');
  // 131 and 251 share no factor, so the bytes run 0, 131, 11, 142 and so on and repeat after 251
  // positions. That period does not divide a power of two, so blocks of such a size read twice or
  // in the wrong order would change the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  testing::write_file(nodes, big);
  testing::write_file(dir.path() / "edges.parquet", "edges");
  const SearchSourcePart in_memory[] = {{"topology/nodes.parquet", std::string_view(big)},
                                        {"topology/edges.parquet", std::string_view("edges")}};
  // The logical names equal those of the in-memory parts while the paths lie in a temporary
  // directory. The fingerprints can agree only if the path itself stays out of them.
  const SearchSourcePart on_disk[] = {{"topology/nodes.parquet", nodes},
                                      {"topology/edges.parquet", dir.path() / "edges.parquet"}};
  const std::string expected = search_source_fingerprint(in_memory).value();
  DecodedFileCache cache(1 << 20);
  // Each setting runs twice, so the second call with the cache meets whatever the first one
  // stored. The cast gives both list elements the same pointer type.
  for (DecodedFileCache* c : {static_cast<DecodedFileCache*>(nullptr), &cache}) {
    EXPECT_EQ(search_source_fingerprint(on_disk, c).value(), expected);
    EXPECT_EQ(search_source_fingerprint(on_disk, c).value(), expected);
  }
  // Shows that the cache did keep something, without which the cached runs would prove nothing.
  EXPECT_GT(cache.bytes(), 0u);
  // A file replaced by a rename is read again, whatever the cache holds.
  testing::write_file(dir.path() / "next", "EDGES");
  // The new content has the same five-byte length as the old, so file size alone cannot reveal the
  // change.
  std::filesystem::rename(dir.path() / "next", dir.path() / "edges.parquet");
  const SearchSourcePart changed[] = {{"topology/nodes.parquet", std::string_view(big)},
                                      {"topology/edges.parquet", std::string_view("EDGES")}};
  EXPECT_EQ(search_source_fingerprint(on_disk, &cache).value(),
            search_source_fingerprint(changed).value());

  // The link leads to a file that was fingerprinted without trouble above, so the refusal is due
  // to the link itself.
  std::filesystem::create_symlink(nodes, dir.path() / "link.parquet");
  const SearchSourcePart link[] = {{"l", dir.path() / "link.parquet"}};
  EXPECT_TRUE(search_source_fingerprint(link).error().to_string().starts_with(
      "search source snapshot failed: source file "));
}

TEST(SourceFingerprintTest, IdentityReadsTheSearchGeneration) {
  testing::TempDir dir;
  const SearchSourcePart none[] = {{"a", std::string_view("abc")}};
  // A directory without topology/generation.json counts as generation 0 and is not an error.
  EXPECT_EQ(search_source_identity(dir.path(), none).value().generation, 0u);
  // The two counters differ so that reading the wrong one shows: 5 is expected, not 4.
  testing::write_file(dir.path() / "topology" / "generation.json",
                      R"({"search_generation":5,"topology_generation":4})");
  EXPECT_EQ(search_source_identity(dir.path(), none).value().generation, 5u);
  // A file that exists but does not parse must fail; falling back to 0 would pass it off as a
  // missing one.
  testing::write_file(dir.path() / "topology" / "generation.json", "{");
  const auto broken = search_source_identity(dir.path(), none);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().to_string().starts_with("search source snapshot failed: storage error: "))
      << broken.error().to_string();
}

}  // namespace
}  // namespace kw::storage::search_manifest_test
