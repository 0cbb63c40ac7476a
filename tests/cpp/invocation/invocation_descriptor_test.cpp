/*
 * Pins the byte format of invocation descriptors from both sides. Encoding is compared with bytes
 * written by hand and with stored SHA-256 digests, and decoding must give back the same parameters
 * and bytes. The refusal tests then feed bad parameters to the encoder and altered bytes to the
 * decoder, and compare exact messages and codes. Bytes the encoder would refuse to produce are
 * assembled with CanonicalWriter from a field list that holds one change at a time.
 */
#include "invocation/invocation_descriptor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "contract/canonical_bytes.h"
#include "contract/hashing/sha256.h"

namespace kw::invocation::invocation_descriptor_test {
namespace {

// Dereferences the parse result unchecked, so the name must be registered for that family.
AlgorithmId id_of(AlgorithmFamily family, std::string_view name) {
  return *parse_algorithm(family, name);
}

// Fills the digest with 0, 1, 2 and so on, so that a shifted or reversed copy of it in the bytes
// would show up in a comparison.
Digest32 projection_fp() {
  Digest32 d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
  return d;
}

DescriptorParameters rank_parameters() {
  return {{"directed", true}, {"label", std::string("Person")}, {"via", std::string("*")}};
}

// Returns an empty vector when encoding fails. EXPECT is used because the ASSERT macros return
// without a value and do not compile in a function that returns one. Callers that go on to use the
// bytes have to check for empty themselves.
std::vector<uint8_t> encode(AlgorithmId id, const DescriptorParameters& parameters) {
  auto d = encode_invocation_descriptor(id.family, id.index, projection_fp(), parameters);
  EXPECT_TRUE(d) << (d ? "" : d.error().message());
  return d ? d->canonical_bytes : std::vector<uint8_t>{};
}

// The bytes a rank descriptor must have, written out field by field.
std::vector<uint8_t> hand_written_rank_degree(const Digest32& schema) {
  // Field order is part of the format: magic, version, verb, algorithm, second version, projection
  // fingerprint, parameters, third version, schema fingerprint.
  CanonicalWriter w;
  EXPECT_TRUE(w.put_bytes(std::string_view("KWID")));
  EXPECT_TRUE(w.put_u32(1));
  EXPECT_TRUE(w.put_text("rank"));
  EXPECT_TRUE(w.put_text("degree"));
  EXPECT_TRUE(w.put_u32(1));
  EXPECT_TRUE(w.put_bytes(projection_fp()));
  // The count is a u64 and comes before the parameters, which follow in name order. Each is
  // written as name, kind and value, where a bool takes one byte and utf8 is written as text.
  EXPECT_TRUE(w.put_u64(3));
  EXPECT_TRUE(w.put_text("directed"));
  EXPECT_TRUE(w.put_text("bool"));
  EXPECT_TRUE(w.put_u8(1));
  EXPECT_TRUE(w.put_text("label"));
  EXPECT_TRUE(w.put_text("utf8"));
  EXPECT_TRUE(w.put_text("Person"));
  EXPECT_TRUE(w.put_text("via"));
  EXPECT_TRUE(w.put_text("utf8"));
  EXPECT_TRUE(w.put_text("*"));
  EXPECT_TRUE(w.put_u32(1));
  EXPECT_TRUE(w.put_bytes(schema));
  return std::move(w).take_payload();
}

TEST(InvocationDescriptorTest, RankBytesFieldByField) {
  const auto id = id_of(AlgorithmFamily::kRank, "degree");
  // The fingerprint comes from the registry rather than a constant, so this test pins its place in
  // the bytes and not its value.
  const auto schema = result_schema_fingerprint(id);
  ASSERT_TRUE(schema);
  const auto bytes = encode(id, rank_parameters());
  EXPECT_EQ(bytes, hand_written_rank_degree(*schema));
  // The magic is raw bytes without a length prefix, so the letters sit at offsets 0 to 3.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "KWID");
}

TEST(InvocationDescriptorTest, GoldenDigestsPerVerb) {
  // SHA-256 of the canonical bytes; a change here changes every stored descriptor.
  struct Case {
    AlgorithmFamily family;
    std::string algorithm;
    DescriptorParameters parameters;
    std::string bytes_sha256;
  };
  // One algorithm for each of the five families. Together the parameters cover bool, utf8, u64 and
  // uuid values.
  const std::vector<Case> cases = {
      {AlgorithmFamily::kRank, "pagerank", rank_parameters(),
       "2ac7fe71e328b52de128940b72975cd9acfe3d8425143e119a85d6d049992401"},
      {AlgorithmFamily::kCluster, "louvain",
       {{"directed", false}, {"label", std::string("Person")}, {"via", std::string("KNOWS")}},
       "92e140ff1626f3ada058e5b8ae1d6c97ae5bed9fe09a5c4212ab35377795fab4"},
      {AlgorithmFamily::kSimilar, "cosine",
       {{"k", uint64_t{10}}, {"label", std::string("Doc")},
        {"vector_property", std::string("embedding")}},
       "918bccbfeadc7bbcb2a5cf392fc3124435120ae6a488e326ff4883876cc596be"},
      {AlgorithmFamily::kPaths, "dijkstra",
       {{"k", uint64_t{1}}, {"source_uuid", Uuid()}, {"weight", std::string("cost")}},
       "4c26450349e7aa792f30cebf93830f34eaf1ab031b117bd7ed225beab22fe5b8"},
      {AlgorithmFamily::kAnalyze, "minimum_spanning_tree",
       {{"directed", false}, {"weight", std::string("w")}},
       "2abce67a0bad5498fd20b08102bf8b3dd5cd1529901bbaa128d5c413f5f8adf9"},
  };
  for (const auto& c : cases) {
    const auto bytes = encode(id_of(c.family, c.algorithm), c.parameters);
    // An empty result means encode has already reported a failure, and there is nothing to decode.
    ASSERT_FALSE(bytes.empty()) << c.algorithm;
    const auto decoded = decode_invocation_descriptor(bytes);
    ASSERT_TRUE(decoded) << c.algorithm << ": " << decoded.error().message();
    EXPECT_EQ(decoded->canonical_bytes, bytes);
    EXPECT_EQ(decoded->parameters, c.parameters);
    // Encoding the decoded fields again must lead to the same fingerprint, so nothing that feeds
    // the fingerprint is lost on the way through the decoder.
    const auto again = encode_invocation_descriptor(decoded->verb, decoded->algorithm,
                                                    decoded->projection_fingerprint,
                                                    decoded->parameters);
    EXPECT_EQ(again->fingerprint, decoded->fingerprint);
    EXPECT_EQ(digest_hex(sha256(std::span<const uint8_t>(bytes))), c.bytes_sha256)
        << c.algorithm;
  }
}

TEST(InvocationDescriptorTest, EncodingRefusals) {
  const auto rank = id_of(AlgorithmFamily::kRank, "degree");
  const auto paths = id_of(AlgorithmFamily::kPaths, "bfs");
  const auto similar = id_of(AlgorithmFamily::kSimilar, "cosine");
  const auto analyze = id_of(AlgorithmFamily::kAnalyze, "minimum_spanning_tree");
  struct Case {
    std::string name;
    AlgorithmId id;
    DescriptorParameters parameters;
    std::string message;
  };
  // Names are compared exactly. "weight " with its trailing space and the empty name are both
  // reported as unregistered, and both leave two spaces in the expected message. The list of
  // 1'000'001 items is one above the bound, so the encoder refuses what the decoder would not read
  // back.
  const std::vector<Case> cases = {
      {"rank without directed", rank,
       {{"label", std::string("P")}, {"via", std::string("*")}},
       "rank.degree requires parameters [\"directed\", \"label\", \"via\"]; observed "
       "[\"label\", \"via\"]"},
      {"label on paths", paths, {{"label", std::string("P")}},
       "parameter label is not registered for paths.bfs"},
      {"directed on similar", similar, {{"directed", true}},
       "parameter directed is not registered for similar.cosine"},
      {"trailing space", analyze, {{"weight ", std::string("w")}},
       "parameter weight  is not registered for analyze.minimum_spanning_tree"},
      {"empty name", analyze, {{"", std::string("w")}},
       "parameter  is not registered for analyze.minimum_spanning_tree"},
      {"list past the decoder's bound", id_of(AlgorithmFamily::kPaths, "min_steiner_tree"),
       {{"terminal_uuids", UuidList{std::vector<Uuid>(1'000'001)}}},
       "descriptor list has more than 1000000 items"},
  };
  for (const auto& c : cases) {
    const auto d = encode_invocation_descriptor(c.id.family, c.id.index, projection_fp(),
                                                c.parameters);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().message(), "invalid invocation descriptor: " + c.message) << c.name;
    EXPECT_EQ(descriptor_error_code(d.error()), "KW_DESCRIPTOR_INVALID");
  }
  // Non-finite floats, alone and in lists, in a descriptor that is otherwise complete.
  const auto frp = id_of(AlgorithmFamily::kAnalyze, "fast_random_projection");
  // A complete set is needed here, because a missing parameter would be refused with another
  // message before a float could be blamed. The ASSERT below proves that the set encodes before
  // one value is replaced.
  DescriptorParameters complete = {
      {"dimensions", uint64_t{8}},        {"directed", true},
      {"feature_properties", Utf8List{}}, {"feature_weight", 0.0},
      {"iteration_weights", F64List{{1.0}}}, {"label", std::string("P")},
      {"normalization_strength", 0.0},    {"seed", uint64_t{0}},
      {"via", std::string("*")},          {"weight", std::string("w")}};
  ASSERT_TRUE(encode_invocation_descriptor(frp.family, frp.index, projection_fp(), complete));
  // The infinity is the second list item after a finite 1.0, so a check of the first item alone
  // would miss it.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, DescriptorValue>>{
           {"feature_weight", std::nan("")},
           {"iteration_weights", F64List{{1.0, -std::numeric_limits<double>::infinity()}}}}) {
    // A new copy for each round keeps the NaN of the first round out of the second.
    auto bad = complete;
    bad[name] = value;
    const auto d = encode_invocation_descriptor(frp.family, frp.index, projection_fp(), bad);
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(d.error().message(),
              "invalid invocation descriptor: floating-point parameters must be finite");
  }
}

// Rebuilds valid rank bytes with the given changes to the fields.
struct RankFields {
  // Index 0 is the version after the magic, 1 the one after the algorithm name and 2 the one
  // before the schema fingerprint.
  uint32_t versions[3] = {1, 1, 1};
  // A vector keeps the given order and allows repeated names, which a map would sort or drop. Each
  // function writes both the kind and the value, so a test can write a kind or a byte that the
  // encoder has no way to produce.
  std::vector<std::pair<std::string, std::function<void(CanonicalWriter&)>>> parameters;
  // When unset, the number of entries in parameters is written. Setting it lets the count disagree
  // with what follows.
  std::optional<uint64_t> count;
  // When unset, the registry's fingerprint for rank.degree is written.
  std::optional<Digest32> schema;
};

std::vector<uint8_t> rank_bytes(const RankFields& f) {
  CanonicalWriter w;
  (void)w.put_bytes(std::string_view("KWID"));
  (void)w.put_u32(f.versions[0]);
  (void)w.put_text("rank");
  (void)w.put_text("degree");
  (void)w.put_u32(f.versions[1]);
  (void)w.put_bytes(projection_fp());
  (void)w.put_u64(f.count.value_or(f.parameters.size()));
  // Parameters are written as given, without sorting or checks. The order and duplicate cases
  // depend on that.
  for (const auto& [name, write] : f.parameters) {
    (void)w.put_text(name);
    write(w);
  }
  (void)w.put_u32(f.versions[2]);
  (void)w.put_bytes(f.schema.value_or(*result_schema_fingerprint(
      id_of(AlgorithmFamily::kRank, "degree"))));
  return std::move(w).take_payload();
}

// The text is captured by value because the lambda runs later, inside rank_bytes, when the
// argument is gone.
auto utf8(std::string text) {
  return [text](CanonicalWriter& w) {
    (void)w.put_text("utf8");
    (void)w.put_text(text);
  };
}
// Takes a raw byte instead of a bool so that a value such as 2 can be written.
auto boolean(uint8_t byte) {
  return [byte](CanonicalWriter& w) {
    (void)w.put_text("bool");
    (void)w.put_u8(byte);
  };
}

TEST(InvocationDescriptorTest, DecodingRefusals) {
  const auto valid = [] {
    RankFields f;
    f.parameters = {{"directed", boolean(1)}, {"label", utf8("P")}, {"via", utf8("*")}};
    return f;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string code;
    std::string message;
  };
  std::vector<Case> cases;
  {
    // The unchanged bytes must decode first. Otherwise a fault in rank_bytes could make the cases
    // below fail for the wrong reason.
    const auto bytes = rank_bytes(valid());
    ASSERT_TRUE(decode_invocation_descriptor(bytes));
    auto extra = bytes;
    extra.push_back(0);
    cases.push_back({"trailing byte", extra, "KW_DESCRIPTOR_INVALID",
                     "invalid canonical payload: trailing bytes"});
    // Three bytes are too few for the four-byte magic, so the canonical reader reports truncation.
    // Its errors carry another message prefix but map to the same code.
    cases.push_back({"three bytes", {'K', 'W', 'I'}, "KW_DESCRIPTOR_INVALID",
                     "invalid canonical payload: truncated payload"});
    auto magic = bytes;
    // Turns KWID into KWIX, leaving the length and all later fields as they were.
    magic[3] = 'X';
    cases.push_back({"magic", magic, "KW_DESCRIPTOR_INVALID",
                     "invalid invocation descriptor: descriptor magic is not KWID"});
  }
  // Each of the three versions is checked on its own. An unknown version has its own code, which
  // lets a caller tell it from damaged bytes.
  for (int field = 0; field < 3; ++field) {
    auto f = valid();
    f.versions[field] = 2;
    cases.push_back({"version " + std::to_string(field), rank_bytes(f),
                     "KW_UNSUPPORTED_CONTRACT_VERSION",
                     "unsupported invocation descriptor contract version 2"});
  }
  {
    auto f = valid();
    // Gives the order label, directed, via. The fields are readable, but a second byte form of the
    // same parameters must not be accepted.
    std::swap(f.parameters[0], f.parameters[1]);
    cases.push_back({"swapped", rank_bytes(f), "KW_DESCRIPTOR_INVALID",
                     "invalid invocation descriptor: descriptor bytes are not in canonical order"});
  }
  {
    auto f = valid();
    // Gives directed, label, label, via, and the count becomes 4. The equal neighbours must be
    // reported as a duplicate rather than as an order error.
    f.parameters.insert(f.parameters.begin() + 1, {"label", utf8("P")});
    cases.push_back({"repeated", rank_bytes(f), "KW_DESCRIPTOR_INVALID",
                     "invalid invocation descriptor: duplicate parameter label"});
  }
  {
    auto f = valid();
    f.parameters[0].second = boolean(2);
    cases.push_back({"boolean 2", rank_bytes(f), "KW_DESCRIPTOR_INVALID",
                     "invalid invocation descriptor: boolean parameter is not 0 or 1"});
  }
  {
    auto f = valid();
    // The label now holds an f64 instead of text, and the finiteness error is still the one
    // expected, so the value is checked as it is read.
    f.parameters[1].second = [](CanonicalWriter& w) {
      (void)w.put_text("f64");
      (void)w.put_u64(std::bit_cast<uint64_t>(std::nan("")));
    };
    cases.push_back({"nan", rank_bytes(f), "KW_DESCRIPTOR_INVALID",
                     "invalid invocation descriptor: floating-point parameters must be finite"});
  }
  {
    auto f = valid();
    // Writes the length but none of the items. Expecting the limit message and not a truncation
    // error shows that the length is checked before items are read.
    f.parameters[1].second = [](CanonicalWriter& w) {
      (void)w.put_text("u64_list");
      (void)w.put_u64(1'000'001);
    };
    cases.push_back({"1000001 items", rank_bytes(f), "KW_DESCRIPTOR_INVALID",
                     "invalid invocation descriptor: descriptor list has more than 1000000 "
                     "items"});
  }
  {
    auto f = valid();
    f.parameters[1].second = [](CanonicalWriter& w) {
      (void)w.put_text("i64");
      (void)w.put_u64(0);
    };
    cases.push_back({"unknown kind", rank_bytes(f), "KW_DESCRIPTOR_INVALID",
                     "invalid invocation descriptor: parameter kind i64 is not registered"});
  }
  {
    auto f = valid();
    // Claims 65 parameters while three follow. The limit must be applied to the count itself,
    // before the reader runs out of parameters.
    f.count = 65;
    cases.push_back({"65 parameters", rank_bytes(f), "KW_DESCRIPTOR_INVALID",
                     "invalid invocation descriptor: descriptor has more than 64 parameters"});
  }
  {
    auto f = valid();
    Digest32 altered = *result_schema_fingerprint(id_of(AlgorithmFamily::kRank, "degree"));
    // Flipping one bit is enough to differ from the registry, while the field keeps its size and
    // the payload stays well formed.
    altered[0] ^= 1;
    f.schema = altered;
    cases.push_back({"schema fingerprint", rank_bytes(f), "KW_DESCRIPTOR_INVALID",
                     "invalid invocation descriptor: result schema fingerprint does not match "
                     "the registry"});
  }
  for (const auto& c : cases) {
    const auto d = decode_invocation_descriptor(c.bytes);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(descriptor_error_code(d.error()), c.code) << c.name;
    EXPECT_EQ(d.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace kw::invocation::invocation_descriptor_test
