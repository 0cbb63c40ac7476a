/*
 * Exercises the JSON record that identifies an embedding space, along with the checks on embedding
 * display names and digests. One builder supplies a valid descriptor; tests alter a copy and pass
 * it to validate_embedding_producer for the field rules or to validate_embedding_identity for the
 * canonical bytes. Those bytes are both what the compatibility id hashes and what
 * decode_compatibility_descriptor accepts, so the reader tests take them as a starting point and
 * edit the text. Error messages are largely compared as full strings, so rewording one in the
 * library fails these tests.
 */
#include "storage/records/compatibility_descriptor.h"

#include <gtest/gtest.h>

#include "record_test_util.h"
#include "storage/records/embedding_text.h"
#include "contract/json/json_reader.h"

namespace kw::storage::compatibility_descriptor_test {
namespace {

using testing::replace_once;

// Serves as a label in error texts. The decoder receives its bytes directly, so no file has to
// exist here.
const std::filesystem::path kPath = "embeddings/spaces/x/space.json";

// Returns a valid descriptor by value, so a change made for one case does not carry into the next.
// The numbers respect the rules between fields: a chunk of 512 tokens fits the tokenizer's 8192,
// and the overlap of 64 is below 512. Changing a value here shifts the boundary cases in
// ValidationRules and the literal in CanonicalBytesAndId.
EmbeddingCompatibilityDescriptor remote() {
  EmbeddingCompatibilityDescriptor d;
  d.producer = RemoteProducer{"openrouter", "text-embed", "2024-01", "v1"};
  d.dimensions = 3;
  d.normalization = EmbeddingNormalization::kL2;
  d.tokenizer = TokenizerIdentity{"cl100k", "1", TokenCountClass::kProviderReported, 8192, "nfc"};
  d.chunking = ChunkingIdentity{512, 64, "mean", "reject"};
  d.input_recipe = parse_json_value(R"({"format":"canonical-property-json-v1","properties":["name"]})").value();
  d.source_projection_recipe = parse_json_value(R"({"label":"Doc","properties":["name"]})").value();
  return d;
}

TEST(CompatibilityDescriptorTest, CanonicalBytesAndId) {
  // The expected text has its keys in alphabetical order at every level and no whitespace. It also
  // carries values that the builder does not set, such as distance, schema_version and value_type,
  // so a changed default would alter the id too.
  const std::string bytes = validate_embedding_identity(remote()).value();
  EXPECT_EQ(bytes,
            R"({"chunking":{"aggregation":"mean","chunk_size_tokens":512,"overlap_tokens":64,)"
            R"("truncation_policy":"reject"},"dimensions":3,"distance":"cosine","hyperparameters":{},)"
            R"("input_recipe":{"format":"canonical-property-json-v1","properties":["name"]},)"
            R"("normalization":"l2","producer":{"kind":"remote","model":"text-embed",)"
            R"("provider":"openrouter","response_contract_version":"v1","revision":"2024-01"},)"
            R"("schema_version":1,"source_projection_recipe":{"label":"Doc","properties":["name"]},)"
            R"("tokenizer":{"count_class":"provider_reported","identifier":"cl100k",)"
            R"("max_input_tokens":8192,"normalization":"nfc","version":"1"},"value_type":"float32"})");
  // The id is the SHA-256 of exactly these bytes. A change in key order or spacing would therefore
  // give an unchanged descriptor a new id.
  EXPECT_EQ(compatibility_id_of_descriptor(remote()).value(), sha256(bytes));
  EXPECT_EQ(decode_compatibility_descriptor(kPath, bytes).value(), remote());

  // Hyperparameters belong to the identity: one added key, even with the value 0, has to produce a
  // different id.
  auto changed = remote();
  changed.hyperparameters["temperature"] = 0;
  EXPECT_NE(compatibility_id_of_descriptor(changed).value(), sha256(bytes));

  // A caller-supplied producer may do without tokenizer and chunking. The missing tokenizer is
  // left out of the text, not written as null. The 1.5 checks that a fractional number survives
  // encoding and decoding.
  EmbeddingCompatibilityDescriptor plain;
  plain.producer = CallerSuppliedProducer{};
  plain.dimensions = 2;
  plain.input_recipe = JsonValue{{"a", 1}};
  plain.source_projection_recipe = JsonValue{{"b", 1.5}};
  const std::string plain_bytes = validate_embedding_identity(plain).value();
  EXPECT_EQ(plain_bytes.find("tokenizer"), std::string::npos);
  EXPECT_EQ(decode_compatibility_descriptor(kPath, plain_bytes).value(), plain);
}

// Reserved names are matched against whole keys at any depth reached here, including inside an
// array, and upper case does not hide them: API_KEY and a nested token are refused. Near matches
// such as api-key, tokens and my_alias pass, and so does the word token when it is a value.
TEST(CompatibilityDescriptorTest, ValidationRules) {
  struct Case {
    std::string name;
    std::function<void(EmbeddingCompatibilityDescriptor&)> change;
    std::string error;  // empty: valid
  };
  // Builds 32 arrays around the number 1. The hyperparameters object counts as a level itself, so
  // storing the full text gives 33 levels and fails, while the "depth 32" case takes element [0],
  // which has 31 arrays, and lands exactly on the limit.
  std::string nested = "1";
  for (int i = 0; i < 32; ++i) nested = "[" + nested + "]";
  // Several cases sit on both sides of a limit: a chunk of 8192 passes and 8193 fails, an overlap
  // of 511 passes and 512 fails, an identifier of 1024 bytes passes and 1025 fails. The
  // "dimensions first" case breaks two rules at once and expects the dimensions message, which
  // pins the order of those checks.
  const std::vector<Case> cases = {
      {"remote without tokenizer", [](auto& d) { d.tokenizer.reset(); d.chunking.reset(); },
       "invalid search embedding tokenizer: remote producers require an explicit tokenizer contract"},
      {"m18 without tokenizer", [](auto& d) {
         // Chunking has to go along with the tokenizer, because chunking alone is refused, as the
         // next case shows. What remains tests that this producer type, unlike a remote one, needs
         // no tokenizer.
         d.producer = M18Producer{"node2vec", "1"};
         d.tokenizer.reset();
         d.chunking.reset();
       }, ""},
      {"chunking without tokenizer", [](auto& d) { d.tokenizer.reset(); },
       "invalid search embedding chunking: requires an explicit tokenizer contract"},
      {"empty producer field", [](auto& d) { std::get<RemoteProducer>(d.producer).model = ""; },
       "invalid search model: must not be empty"},
      {"dimensions first", [](auto& d) { d.dimensions = 0; d.tokenizer->max_input_tokens = 0; },
       "invalid search embedding dimensions: must be greater than zero"},
      {"max tokens", [](auto& d) { d.tokenizer->max_input_tokens = 0; },
       "invalid search tokenizer max_input_tokens: must be greater than zero"},
      {"chunk equals max", [](auto& d) { d.chunking->chunk_size_tokens = 8192; }, ""},
      {"chunk above max", [](auto& d) { d.chunking->chunk_size_tokens = 8193; },
       "invalid search chunk_size_tokens: must be within the tokenizer input limit"},
      {"chunk zero", [](auto& d) { d.chunking->chunk_size_tokens = 0; },
       "invalid search chunk_size_tokens: must be within the tokenizer input limit"},
      {"overlap equal", [](auto& d) { d.chunking->overlap_tokens = 512; },
       "invalid search overlap_tokens: must be smaller than chunk_size_tokens"},
      {"overlap one less", [](auto& d) { d.chunking->overlap_tokens = 511; }, ""},
      {"truncation", [](auto& d) { d.chunking->truncation_policy = "Reject"; },
       "invalid search truncation_policy: must be reject; silent truncation is forbidden"},
      {"nbsp", [](auto& d) { d.tokenizer->version = "1\u00a0"; },
       "invalid search tokenizer version: must not have surrounding whitespace"},
      {"decomposed", [](auto& d) { d.tokenizer->identifier = "e\u0301"; },
       "invalid search tokenizer identifier: must be normalized to Unicode NFC"},
      {"precomposed", [](auto& d) { d.tokenizer->identifier = "\u00e9"; }, ""},
      {"control", [](auto& d) { d.tokenizer->identifier = "a\x7f"; },
       "invalid search tokenizer identifier: must not contain control characters"},
      {"1024 bytes", [](auto& d) { d.tokenizer->identifier = std::string(1024, 'a'); }, ""},
      {"1025 bytes", [](auto& d) { d.tokenizer->identifier = std::string(1025, 'a'); },
       "invalid search tokenizer identifier: 1025 UTF-8 bytes exceeds 1024"},
      {"empty input recipe", [](auto& d) { d.input_recipe = JsonValue::object(); },
       "invalid search embedding input recipe: must not be empty"},
      {"reserved key", [](auto& d) { d.input_recipe["API_KEY"] = "x"; },
       "invalid search embedding input recipe: reserved non-compatibility field API_KEY"},
      {"reserved key in array", [](auto& d) { d.hyperparameters["list"] = JsonValue::array({JsonValue{{"token", 1}}}); },
       "invalid search embedding hyperparameters: reserved non-compatibility field token"},
      {"similar keys", [](auto& d) { d.hyperparameters = JsonValue{{"api-key", "token"}, {"tokens", 1}, {"my_alias", 2}}; }, ""},
      {"empty string value", [](auto& d) { d.source_projection_recipe["x"] = JsonValue::array({""}); },
       "invalid search embedding source projection recipe: must not be empty"},
      {"depth 32", [&](auto& d) { d.hyperparameters["deep"] = parse_json_value(nested).value()[0]; }, ""},
      {"depth 33", [&](auto& d) { d.hyperparameters["deep"] = parse_json_value(nested).value(); },
       "invalid search embedding hyperparameters: exceeds maximum JSON nesting depth"},
  };
  for (const auto& c : cases) {
    auto d = remote();
    c.change(d);
    auto r = validate_embedding_producer(d);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
      continue;
    }
    // An unexpected success ends the test here, because the next line reads the error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

TEST(CompatibilityDescriptorTest, IdentitySizeLimit) {
  // Grow a list of identity texts until the canonical bytes are exactly 64 KiB.
  auto d = remote();
  d.hyperparameters["p"] = JsonValue::array();
  // Encodes the whole descriptor again on each call and takes value(), so it may be used only
  // while the descriptor is within the limit. The loop condition ensures that: a further
  // 1000-character text costs 1003 bytes, counting two quotes and a comma.
  const auto size = [&] { return validate_embedding_identity(d).value().size(); };
  while (size() + 1003 <= kDescriptorByteLimit) d.hyperparameters["p"].push_back(std::string(1000, 'x'));
  // The closing text costs its length plus 3 bytes and must hold at least one character, since
  // empty strings are refused. A gap under 4 bytes cannot fit it, so one long text is dropped to
  // free 1003 bytes.
  if (kDescriptorByteLimit - size() < 4) d.hyperparameters["p"].erase(d.hyperparameters["p"].size() - 1);
  // Fills the remaining gap exactly. With 10 bytes left, the text has 7 characters, and the quotes
  // and comma take the other 3.
  d.hyperparameters["p"].push_back(std::string(kDescriptorByteLimit - size() - 3, 'x'));
  const std::string exact = validate_embedding_identity(d).value();
  ASSERT_EQ(exact.size(), kDescriptorByteLimit);
  EXPECT_TRUE(decode_compatibility_descriptor(kPath, exact));
  // One more character makes 65537 bytes, which the encoder reports with the actual count.
  d.hyperparameters["p"].back() = d.hyperparameters["p"].back().get<std::string>() + "x";
  EXPECT_EQ(validate_embedding_identity(d).error().to_string(),
            "invalid search embedding identity: 65537 canonical JSON bytes exceeds 65536");
  // The added space would also break the canonical form, but the resource limit is reported, so
  // size is checked before content.
  EXPECT_EQ(decode_compatibility_descriptor(kPath, exact + " ").error().to_string(),
            "search resource limit exceeded for embedding_descriptor_bytes: limit 65536");
}

TEST(CompatibilityDescriptorTest, ReaderFailures) {
  const std::string good = validate_embedding_identity(remote()).value();
  const std::string prefix = "corrupt search manifest at " + kPath.string() + ": ";
  // The decoder gives this reason when the input parses and validates but differs from its own
  // canonical encoding.
  const std::string kNotExact = prefix + "descriptor bytes are not exact canonical JSON";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // full text, or a prefix ending in "*"
  };
  // Extra keys are treated differently by level. One at the top level gets its own message, while
  // one inside producer is caught by the byte comparison, as are a repeated key and 1e2 in a
  // recipe. Rule violations found after parsing, such as the truncation policy, keep their usual
  // wording behind the manifest prefix.
  const std::vector<Case> cases = {
      {"trailing newline", good + "\n", kNotExact},
      {"extra top-level key", replace_once(good, "\"schema_version\":1,", "\"schema_version\":1,\"zz\":1,"), prefix + "*"},
      {"keys out of order",
       replace_once(replace_once(good, ",\"value_type\":\"float32\"}", "}"), "{\"chunking\"",
                    "{\"value_type\":\"float32\",\"chunking\""),
       kNotExact},
      {"extra producer key", replace_once(good, "\"kind\":\"remote\"", "\"kind\":\"remote\",\"extra\":\"x\""), kNotExact},
      {"duplicate key", replace_once(good, "\"dimensions\":3", "\"dimensions\":3,\"dimensions\":3"), kNotExact},
      {"1e2 in recipe", replace_once(good, "\"label\":\"Doc\"", "\"label\":\"Doc\",\"n\":1e2"), kNotExact},
      {"array", "[1]", prefix + "expected a JSON object"},
      {"trailing characters", good + "x", prefix + "*"},
      {"version 2", replace_once(good, "\"schema_version\":1", "\"schema_version\":2"),
       "incompatible search manifest at " + kPath.string() + ": version 2, supported 1"},
      {"version string", replace_once(good, "\"schema_version\":1", "\"schema_version\":\"1\""),
       prefix + "schema_version must be an unsigned integer"},
      {"version float", replace_once(good, "\"schema_version\":1", "\"schema_version\":1.0"),
       prefix + "schema_version must be an unsigned integer"},
      {"capital kind", replace_once(good, "\"kind\":\"remote\"", "\"kind\":\"Remote\""), prefix + "*"},
      {"truncation", replace_once(good, "\"reject\"", "\"truncate\""),
       prefix + "invalid search truncation_policy: must be reject; silent truncation is forbidden"},
  };
  for (const auto& c : cases) {
    auto r = decode_compatibility_descriptor(kPath, c.bytes);
    ASSERT_FALSE(r) << c.name;
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(r.error().to_string().starts_with(c.error.substr(0, c.error.size() - 1))) << c.name;
      // A wildcard would also match the byte-comparison message, which shares the prefix. This
      // line makes sure the input was refused for a more specific reason.
      EXPECT_NE(r.error().to_string(), kNotExact) << c.name;
    } else {
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
  }
  // "tokenizer": null reads as no tokenizer and then fails the exact-bytes comparison.
  EmbeddingCompatibilityDescriptor m18;
  m18.producer = M18Producer{"node2vec", "1"};
  m18.dimensions = 4;
  m18.input_recipe = JsonValue{{"a", 1}};
  // The integer 100 is there to be swapped for 100.0 and 1e2 further down.
  m18.source_projection_recipe = JsonValue{{"b", 100}};
  const std::string m18_bytes = validate_embedding_identity(m18).value();
  // The null is inserted at its alphabetical place, between source_projection_recipe and
  // value_type, so key order cannot be the cause of the failure.
  EXPECT_EQ(decode_compatibility_descriptor(
                kPath, replace_once(m18_bytes, ",\"value_type\"", ",\"tokenizer\":null,\"value_type\""))
                .error()
                .to_string(),
            kNotExact);
  // 100.0 is a float in canonical form; 1e2 is the same float in another form.
  EXPECT_TRUE(decode_compatibility_descriptor(kPath, replace_once(m18_bytes, "\"b\":100", "\"b\":100.0")));
  EXPECT_EQ(decode_compatibility_descriptor(kPath, replace_once(m18_bytes, "\"b\":100", "\"b\":1e2"))
                .error()
                .to_string(),
            kNotExact);
}

TEST(EmbeddingTextTest, DisplayNamesAndDigests) {
  struct Case {
    std::string name;
    std::string result;  // the normalised name, or the error text
  };
  // Names are checked as single path components: ".." is refused, yet "..." is an ordinary name. A
  // decomposed accent is accepted and returned composed, whereas the tokenizer identifier in
  // ValidationRules is refused for the same input. The length limit counts UTF-8 bytes, with 255
  // the last accepted.
  const std::vector<Case> cases = {
      {"docs", "docs"},
      {"...", "..."},
      {"e\u0301", "\u00e9"},
      {"", "invalid search embedding display name: must not be empty"},
      {" docs", "invalid search embedding display name: must not have leading or trailing whitespace"},
      {"a\tb", "invalid search embedding display name: must not contain control characters"},
      {"a/b", "invalid search embedding display name: must not be a path or contain path separators"},
      {"..", "invalid search embedding display name: must not be a path or contain path separators"},
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(256, 'a'), "invalid search embedding display name: 256 UTF-8 bytes exceeds 255"},
  };
  for (const auto& c : cases) {
    auto r = validate_embedding_display_name(c.name);
    // Folds success and failure into one string, so a single column can hold either the normalised
    // name or the error.
    EXPECT_EQ(r ? *r : r.error().to_string(), c.result) << c.name;
  }
  EXPECT_EQ(parse_digest(std::string(63, 'a')).error().to_string(),
            "invalid search embedding digest: must be exactly 64 lowercase hexadecimal digits");
  EXPECT_TRUE(parse_digest(std::string(64, 'a')));
  // Upper-case hex is refused, not folded to lower case, which leaves one spelling per digest.
  EXPECT_FALSE(parse_digest(std::string(64, 'A')));
}

}  // namespace
}  // namespace kw::storage::compatibility_descriptor_test
