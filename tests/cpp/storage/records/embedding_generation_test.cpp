/*
 * Exercises the manifest of a stored embedding generation, the content digest over its vectors,
 * and the journal of mutations committed since. The tests rebuild hash preimages byte by byte, so
 * the binary layout is fixed independently of the library code. A shared builder supplies a valid
 * manifest; decoder cases edit its encoded text, place checks compare it with facts about its
 * surroundings, and journal tests link a journal to it. A journal must be started and written
 * before a batch can be recorded, and it is read against the manifest it belongs to.
 */
#include <bit>

#include <gtest/gtest.h>

#include "record_test_util.h"
#include "storage/records/embedding_generation_manifest.h"
#include "contract/json/json_reader.h"
#include "storage/records/mutation_journal.h"
#include "storage/records/search_file.h"

namespace kw::storage::embedding_generation_test {
namespace {

using testing::replace_once;

// Turns a word into a repeatable digest: the same word gives the same value anywhere in the file,
// and different words give different ones.
Sha256Digest d(std::string_view s) { return sha256(s); }

// Builds the baseline manifest. Both counts are 2 and both timestamps are 10, so the rules on
// equal counts and on time order hold at their tightest, and a change of one step in a case is
// enough to break them.
EmbeddingGenerationManifest manifest() {
  EmbeddingGenerationManifest m;
  m.compatibility_id = d("space");
  m.graph_generation = 7;
  m.label_membership_digest = d("labels");
  m.dependency_input_digest = d("deps");
  m.eligible_uuid_count = 2;
  // The arguments repeat the generation 7, the two digests and the count 2 stored in the fields.
  // The decoder recomputes this value, so they have to agree.
  m.source_fingerprint = embedding_source_fingerprint(7, m.label_membership_digest,
                                                      m.dependency_input_digest, 2);
  m.content_digest = d("content");
  m.vector_count = 2;
  m.dimension = 3;
  m.generated_at_micros = 10;
  m.committed_at_micros = 10;
  m.publication_fingerprint = d("parquet");
  // No generation_id is assigned above; the manifest that validation returns carries the derived
  // one, which is why the result is used and not m itself.
  return validate_embedding_generation_manifest(m).value();
}

TEST(EmbeddingGenerationManifestTest, DerivedDigests) {
  const auto m = manifest();
  // The source fingerprint hashes a 30-byte tag, the graph generation, two raw digests and the
  // eligible count, with no separators: 30 + 8 + 32 + 32 + 8 = 110 bytes. Integers are 64-bit
  // little-endian, so 7 is the byte 07 followed by seven zeros. The explicit length 8 is needed
  // because the literals contain zero bytes.
  std::string preimage = "knotwright_embedding_source_v1";
  preimage.append("\x07\0\0\0\0\0\0\0", 8);
  preimage.append(reinterpret_cast<const char*>(m.label_membership_digest.data()), 32);
  preimage.append(reinterpret_cast<const char*>(m.dependency_input_digest.data()), 32);
  preimage.append("\x02\0\0\0\0\0\0\0", 8);
  ASSERT_EQ(preimage.size(), 110u);
  EXPECT_EQ(m.source_fingerprint, sha256(preimage));
  std::string id_preimage;
  // The generation id hashes 96 raw bytes in this order: space, source, content. The digests go in
  // as binary, not as the hex text used by the active pointer checksum.
  for (const auto* digest : {&m.compatibility_id, &m.source_fingerprint, &m.content_digest}) {
    id_preimage.append(reinterpret_cast<const char*>(digest->data()), 32);
  }
  EXPECT_EQ(m.generation_id, sha256(id_preimage));

  const std::string bytes = encode_embedding_generation_manifest(m);
  // Keys are sorted, which puts committed_at_micros first and vector_count last.
  EXPECT_TRUE(bytes.starts_with("{\"committed_at_micros\":10,\"compatibility_id\":\""));
  EXPECT_TRUE(bytes.ends_with(",\"vector_count\":2}"));
  EXPECT_EQ(decode_embedding_generation_manifest("m", bytes).value(), m);
}

TEST(EmbeddingGenerationManifestTest, FieldRules) {
  struct Case {
    std::function<void(EmbeddingGenerationManifest&)> change;
    std::string error;
  };
  // Equal timestamps are allowed, as the baseline shows; a commit time of 9 against a generation
  // time of 10 is the nearest failing value.
  const std::vector<Case> cases = {
      {[](auto& m) { m.vector_count = 3; },
       "invalid search embedding generation: vector_count must equal eligible_uuid_count"},
      {[](auto& m) { m.dimension = 0; },
       "invalid search embedding generation dimension: must be greater than zero"},
      {[](auto& m) { m.generated_at_micros = -1; },
       "invalid search embedding generation timestamp: must be non-negative UTC microseconds"},
      {[](auto& m) { m.committed_at_micros = 9; },
       "invalid search embedding generation timestamp: committed_at_micros must not precede "
       "generated_at_micros"},
  };
  for (const auto& c : cases) {
    auto m = manifest();
    c.change(m);
    EXPECT_EQ(validate_embedding_generation_manifest(m).error().to_string(), c.error);
  }
  auto empty = manifest();
  // A generation without rows is valid as long as both counts are zero together.
  empty.vector_count = empty.eligible_uuid_count = 0;
  EXPECT_TRUE(validate_embedding_generation_manifest(empty));
}

TEST(EmbeddingGenerationManifestTest, DecoderFailures) {
  const auto m = manifest();
  const std::string good = encode_embedding_generation_manifest(m);
  const std::string prefix = "corrupt search manifest at m: ";
  std::string upper_space = digest_hex(m.compatibility_id);
  for (auto& ch : upper_space) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string upper_labels = digest_hex(m.label_membership_digest);
  for (auto& ch : upper_labels) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Writes the same keys and values in a different order, with each value encoded by the library.
  // Key order is then the sole difference from the good text, and the canonical comparison has to
  // catch it.
  std::string declaration_order = "{\"manifest_version\":1";
  const auto parsed = parse_json_value(good).value();
  for (auto key : {"compatibility_id", "generation_id", "source_fingerprint", "graph_generation",
                   "label_membership_digest", "dependency_input_digest", "eligible_uuid_count",
                   "content_digest", "vector_count", "dimension", "generated_at_micros",
                   "committed_at_micros", "publication_fingerprint"}) {
    declaration_order += ",\"" + std::string(key) + "\":" + encode_json_value(parsed.at(key));
  }
  declaration_order += "}";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // The version is judged before unknown keys, so a version 2 text with a foreign key is reported
  // as incompatible, not corrupt. Changing graph_generation leaves the stored fingerprint stale,
  // while changing the content digest leaves the source intact and breaks the generation id.
  // Upper-case digests are refused with wording that depends on the field.
  const std::vector<Case> cases = {
      {"declaration order", declaration_order, prefix + "manifest bytes are not exact canonical JSON"},
      {"line feed", good + "\n", prefix + "manifest bytes are not exact canonical JSON"},
      {"version 2 with unknown key", "{\"manifest_version\":2,\"x\":1}",
       "incompatible search manifest at m: version 2, supported 1"},
      {"version string", replace_once(good, "\"manifest_version\":1", "\"manifest_version\":\"1\""),
       prefix + "manifest_version must be an unsigned integer"},
      {"version -1", replace_once(good, "\"manifest_version\":1", "\"manifest_version\":-1"),
       prefix + "manifest_version must be an unsigned integer"},
      {"version 1.0", replace_once(good, "\"manifest_version\":1", "\"manifest_version\":1.0"),
       prefix + "manifest_version must be an unsigned integer"},
      {"array", "[1]", prefix + "expected a JSON object"},
      {"upper-case compatibility id", replace_once(good, digest_hex(m.compatibility_id), upper_space),
       prefix + "invalid search embedding digest: must be exactly 64 lowercase hexadecimal digits"},
      {"upper-case label digest", replace_once(good, digest_hex(m.label_membership_digest), upper_labels),
       prefix + "invalid search label_membership_digest: must be exactly 64 lowercase hexadecimal digits"},
      {"graph generation changed", replace_once(good, "\"graph_generation\":7", "\"graph_generation\":8"),
       prefix + "source_fingerprint does not match source state"},
      {"content changed", replace_once(good, digest_hex(m.content_digest), digest_hex(d("other"))),
       prefix + "generation_id does not match compatibility, source, and content"},
      {"vector count", replace_once(good, "\"vector_count\":2", "\"vector_count\":3"),
       prefix + "invalid search embedding generation: vector_count must equal eligible_uuid_count"},
      {"repeated key", replace_once(good, "\"dimension\":3", "\"dimension\":3,\"dimension\":3"),
       prefix + "manifest bytes are not exact canonical JSON"},
  };
  for (const auto& c : cases) {
    auto r = decode_embedding_generation_manifest("m", c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  // One byte over 65536 is refused for its size, while a text of exactly 65536 spaces gets as far
  // as parsing.
  EXPECT_EQ(decode_embedding_generation_manifest("m", std::string(65'537, ' ')).error().to_string(),
            "search resource limit exceeded for embedding_generation_manifest_bytes: limit 65536");
  EXPECT_TRUE(decode_embedding_generation_manifest("m", std::string(65'536, ' ')).error().to_string().starts_with(prefix));
}

// The digest's preimage is each row's UUID then its values as little-endian bytes, a missing
// value as zero, whatever the row count: batches that fill the hash buffer several times over
// and end inside it.
TEST(EmbeddingGenerationManifestTest, ContentDigestOfManyRows) {
  struct Case {
    size_t rows;
    uint32_t dimension;
    size_t missing;  // values short of rows * dimension
  };
  // The sizes cover an empty input, a single row of 280016 bytes, and many rows of 416 or 164
  // bytes that add up to over a million. In the last case four of six values are missing, so the
  // first row loses its third value and the second row consists of zeros.
  const std::vector<Case> cases = {{0, 4, 0}, {3, 1, 0}, {2'600, 100, 0}, {7'000, 37, 5},
                                   {1, 70'000, 0}, {2, 3, 4}};
  for (const auto& c : cases) {
    std::vector<Uuid> uuids;
    std::vector<float> components;
    std::string preimage;
    for (size_t r = 0; r < c.rows; ++r) {
      Uuid::Bytes b{};
      // The cast keeps the low eight bits, so row 256 repeats the UUID of row 0. The digest works
      // on rows as given and does not need them to be unique.
      for (size_t k = 0; k < 16; ++k) b[k] = static_cast<uint8_t>(r * 31 + k);
      uuids.emplace_back(b);
      preimage.append(reinterpret_cast<const char*>(b.data()), 16);
      for (uint32_t k = 0; k < c.dimension; ++k) {
        const size_t at = r * c.dimension + k;
        // Missing values are those at the end. With 2 rows of 3 and 4 missing, positions 0 and 1
        // are present and 2 to 5 are not.
        const bool present = at + c.missing < c.rows * c.dimension;
        // Multiples of a quarter are exact in a float at these magnitudes, and the first values
        // are negative, so sign bits are covered too.
        const float v = static_cast<float>(at) * 0.25f - 3.0f;
        if (present) components.push_back(v);
        // A missing value still adds four zero bytes to the preimage, although nothing is pushed
        // to components for it.
        const uint32_t bits = present ? std::bit_cast<uint32_t>(v) : 0;
        // Emits the lowest byte first by shifting, so the expected bytes do not depend on the byte
        // order of the machine running the test.
        for (int shift = 0; shift < 32; shift += 8) {
          preimage.push_back(static_cast<char>((bits >> shift) & 0xff));
        }
      }
    }
    EXPECT_EQ(embedding_content_digest(uuids, components, c.dimension), sha256(preimage))
        << c.rows << " x " << c.dimension;
  }
}

TEST(EmbeddingGenerationManifestTest, PlaceChecks) {
  const Uuid u = Uuid::parse("00112233445566778899aabbccddeeff").value();
  const std::vector<Uuid> uuids = {u};
  const std::vector<float> components = {1.0f, -2.0f};
  std::string preimage(reinterpret_cast<const char*>(u.bytes().data()), 16);
  // As little-endian floats, 1.0 is 0x3f800000 and gives 00 00 80 3f, and -2.0 is 0xc0000000 and
  // gives 00 00 00 c0. The length is passed because of the embedded zeros.
  preimage.append("\x00\x00\x80\x3f\x00\x00\x00\xc0", 8);
  EXPECT_EQ(embedding_content_digest(uuids, components, 2), sha256(preimage));

  const auto m = manifest();
  // Holds what is known from outside the manifest: the space and generation from the paths, the
  // dimension from the descriptor, and the hash, row count and content digest of the vector file.
  // The initialiser is positional, and the file hash is matched against publication_fingerprint.
  // Copying everything from the manifest gives a place that agrees with it.
  EmbeddingGenerationPlace place{m.compatibility_id, m.generation_id, m.dimension,
                                 m.publication_fingerprint, m.vector_count, m.content_digest};
  EXPECT_TRUE(check_embedding_generation_place("g", m, place));
  struct Case {
    std::function<void(EmbeddingGenerationPlace&)> change;
    std::string reason;
  };
  // Each case disturbs one fact, so the reason identifies the comparison that failed.
  const std::vector<Case> cases = {
      {[](auto& p) { p.space_compatibility_id = d("x"); },
       "manifest compatibility identity does not match its space path"},
      {[](auto& p) { p.directory_generation_id = d("x"); },
       "manifest generation identity does not match its generation path"},
      {[](auto& p) { p.descriptor_dimension = 4; }, "manifest dimension does not match compatibility descriptor"},
      {[](auto& p) { p.vector_file_sha256 = d("x"); }, "vector file fingerprint does not match generation manifest"},
      {[](auto& p) { p.vector_file_rows = 1; }, "vector row count does not match generation manifest"},
      {[](auto& p) { p.vector_content_digest = d("x"); },
       "canonical UUID/vector content digest does not match generation manifest"},
  };
  for (const auto& c : cases) {
    auto changed = place;
    c.change(changed);
    EXPECT_EQ(check_embedding_generation_place("g", m, changed).error().to_string(),
              "corrupt primary vector data at g: " + c.reason);
  }
}

TEST(MutationJournalTest, StartRecordAndValidate) {
  testing::TempDir dir;
  const auto m = manifest();
  const auto path = dir.path() / "mutations.json";
  // Reading a missing journal succeeds with no value, whereas recording into one fails: a batch
  // does not create the file.
  EXPECT_FALSE(validate_mutation_journal(path, m, kMutationJournalUuidLimit, kMutationJournalByteLimit).value());
  EXPECT_EQ(record_mutation_batch(path, m, {}, 10, kMutationJournalByteLimit).error().to_string(),
            "search artifact is missing at " + path.string());

  const auto start = start_mutation_journal(m);
  ASSERT_TRUE(write_mutation_journal(path, encode_mutation_journal(start, kMutationJournalByteLimit).value()));
  EXPECT_EQ(validate_mutation_journal(path, m, 10, kMutationJournalByteLimit).value(), start);

  // The batch moves the graph from generation 7, which the manifest covers, to 8. Its counts and
  // digests describe the state after the batch.
  CommittedMutationBatch batch;
  batch.graph_generation = 8;
  batch.label_membership_digest = d("labels2");
  batch.dependency_input_digest = d("deps");
  batch.eligible_uuid_count = 3;
  const Uuid a = Uuid::parse("00000000000000000000000000000002").value();
  const Uuid b = Uuid::parse("00000000000000000000000000000001").value();
  // The UUIDs are unsorted and one is repeated. The journal stores them sorted and once each, so
  // b, ending in 1, comes before a, ending in 2.
  batch.changed_uuids = {a, b, a};
  batch.scope_proven = false;
  const auto recorded = record_mutation_batch(path, m, batch, 10, kMutationJournalByteLimit).value();
  EXPECT_EQ(recorded.relevant_committed_batches, 1u);
  EXPECT_FALSE(recorded.scope_proven);
  const std::string bytes = testing::read_file(path);
  EXPECT_TRUE(bytes.starts_with("{\"changed_uuids\":[\"00000000000000000000000000000001\","
                                "\"00000000000000000000000000000002\"],\"compatibility_id\""));
  EXPECT_EQ(validate_mutation_journal(path, m, 10, kMutationJournalByteLimit).value(), recorded);
  // Recording the same batch again is refused, because generation 8 does not exceed the 8 already
  // in the journal. A caller that retries has to expect this error.
  EXPECT_EQ(record_mutation_batch(path, m, batch, 10, kMutationJournalByteLimit).error().to_string(),
            "invalid search embedding mutation batch: current graph generation must increase");
  // Generation 9 satisfies the ordering rule, so the UUID limit is what fails: two distinct UUIDs
  // against a limit of 1.
  batch.graph_generation = 9;
  EXPECT_EQ(record_mutation_batch(path, m, batch, 1, kMutationJournalByteLimit).error().to_string(),
            "search resource limit exceeded for embedding_mutation_changed_uuids: limit 1");
}

TEST(MutationJournalTest, ValidationFailures) {
  const auto m = manifest();
  auto j = start_mutation_journal(m);
  // Changed UUIDs require at least one relevant batch, so the counter is set along with them to
  // keep the baseline valid.
  j.relevant_committed_batches = 1;
  j.changed_uuids = {Uuid::parse("00000000000000000000000000000001").value(),
                     Uuid::parse("00000000000000000000000000000002").value()};
  const std::string good = encode_mutation_journal(j, kMutationJournalByteLimit).value();
  const std::string prefix = "corrupt search manifest at p: ";
  const std::string fp = digest_hex(j.current_source_fingerprint);
  std::string upper_fp = fp;
  const size_t letter = fp.find_first_of("abcdef");
  // Changes the case of one letter, which leaves the hex value the same. The journal still reports
  // a mismatch, so the fingerprint is compared as written.
  upper_fp[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(fp[letter])));
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // Repeated UUIDs have their own message, while wrong order is left to the canonical comparison.
  // Hyphenated UUIDs are refused, not converted. The fingerprint edit includes the key in its
  // search text so that it hits that field and not another holding the same digest.
  const std::vector<Case> cases = {
      {"uuids out of order",
       replace_once(good, "\"00000000000000000000000000000001\",\"00000000000000000000000000000002\"",
                    "\"00000000000000000000000000000002\",\"00000000000000000000000000000001\""),
       prefix + "journal bytes are not exact canonical JSON"},
      {"same uuid twice",
       replace_once(good, "\"00000000000000000000000000000002\"", "\"00000000000000000000000000000001\""),
       prefix + "duplicate changed UUID"},
      {"hyphenated uuid",
       replace_once(good, "\"00000000000000000000000000000002\"", "\"00000000-0000-0000-0000-000000000002\""),
       prefix + "invalid lowercase hexadecimal field"},
      {"upper-case current fingerprint",
       replace_once(good, "\"current_source_fingerprint\":\"" + fp, "\"current_source_fingerprint\":\"" + upper_fp),
       prefix + "current source fingerprint mismatch"},
      {"no batch but structural",
       replace_once(replace_once(good, "\"relevant_committed_batches\":1", "\"relevant_committed_batches\":0"),
                    "\"structural_mutation\":false", "\"structural_mutation\":true"),
       prefix + "invalid search embedding mutation observation: changed UUID and structural evidence "
                "require a committed relevant batch"},
      {"version 2", replace_once(good, "\"journal_version\":1", "\"journal_version\":2"),
       "incompatible search manifest at p: version 2, supported 1"},
      {"linkage", replace_once(good, digest_hex(m.generation_id), digest_hex(d("x"))),
       prefix + "journal linkage does not match active generation"},
      {"line feed", good + "\n", prefix + "journal bytes are not exact canonical JSON"},
  };
  for (const auto& c : cases) {
    auto r = parse_mutation_journal("p", c.bytes, m, 10, kMutationJournalByteLimit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  // The limit also applies when reading: the valid text holds two UUIDs, so a limit of 1 refuses
  // it.
  EXPECT_EQ(parse_mutation_journal("p", good, m, 1, kMutationJournalByteLimit).error().to_string(),
            "search resource limit exceeded for embedding_mutation_changed_uuids: limit 1");
  // Here an unknown key makes a version 2 text corrupt, not incompatible. The generation manifest
  // decoder decides the other way round.
  EXPECT_TRUE(parse_mutation_journal("p", replace_once(good, "\"journal_version\":1", "\"journal_version\":2,\"x\":1"),
                                     m, 10, kMutationJournalByteLimit)
                  .error()
                  .to_string()
                  .starts_with(prefix));
  // An empty journal whose scope is not proven is valid.
  auto unproven = start_mutation_journal(m);
  unproven.scope_proven = false;
  EXPECT_TRUE(parse_mutation_journal("p", encode_mutation_journal(unproven, kMutationJournalByteLimit).value(),
                                     m, 10, kMutationJournalByteLimit));
  testing::TempDir dir;
  // A directory in place of the journal is reported as corruption and is not taken for a missing
  // journal.
  std::filesystem::create_directory(dir.path() / "mutations.json");
  EXPECT_EQ(validate_mutation_journal(dir.path() / "mutations.json", m, 10, kMutationJournalByteLimit)
                .error()
                .to_string(),
            "corrupt search manifest at " + (dir.path() / "mutations.json").string() +
                ": journal must be a regular file");
}

}  // namespace
}  // namespace kw::storage::embedding_generation_test
