/*
 * Exercises the embedding refresh config from the outside: encoding, strict parsing, loading and
 * writing a file, and the calls that change a document in memory. Most tests build a
 * RefreshDocument, encode it, and then either compare the bytes or damage them and compare the
 * exact error text. Because a checksum closes the encoded text, an edited body usually has to be
 * signed again before the parser can reach the rule being tested. The mutating calls return a
 * result whose true or false says whether the document changed, and their errors are compared as
 * full strings.
 */
#include "storage/records/refresh_document.h"

#include <gtest/gtest.h>

#include "record_test_util.h"

namespace kw::storage::refresh_document_test {
namespace {

using testing::replace_once;

// Default limits. The expectations below pin them at 262144 encoded bytes and 1024 spaces.
const RefreshLimits kLimits;
const Sha256Digest kSpaceA = sha256(std::string_view("a"));
const Sha256Digest kSpaceB = sha256(std::string_view("b"));

// Builds a successful outcome, so the failure class stays null. Calls that keep the default
// fingerprint agree with each other; passing "g" stands for a source that changed.
RefreshOutcome outcome(uint64_t generation, int64_t at, std::string_view fingerprint = "f") {
  return RefreshOutcome{"succeeded", std::nullopt, generation, sha256(fingerprint), at};
}

// Re-signs an edited body so that only the check under test can fail.
std::string resign(std::string bytes) {
  // Searches from the end because the checksum is the last member. The signed body is everything
  // before that comma plus a closing brace, so {"a":1,"checksum":"…"} is signed as {"a":1}.
  const size_t at = bytes.rfind(",\"checksum\":\"");
  const std::string body = bytes.substr(0, at) + "}";
  return bytes.substr(0, at) + ",\"checksum\":\"" + refresh_checksum(body) + "\"}";
}

TEST(RefreshDocumentTest, DefaultDocument) {
  const RefreshDocument doc;
  const std::string bytes = encode_refresh_document(doc, kLimits).value();
  // Spelled out in full so that a change of key order, default value or spacing fails here. Such a
  // change would also alter the checksum of files already written.
  const std::string body =
      "{\"config_version\":1,\"project\":{\"proactive\":true,\"debounce_millis\":500,"
      "\"max_concurrent_jobs\":2},\"spaces\":[]}";
  // The signed text is this tag, one zero byte, then the body. The zero byte is pushed separately
  // because a string built from a C literal stops at the first one.
  std::string preimage = "knotwright.embedding.refresh-config.v1";
  preimage.push_back('\0');
  EXPECT_EQ(bytes, body.substr(0, body.size() - 1) + ",\"checksum\":\"" +
                       digest_hex(sha256(preimage + body)) + "\"}");
  EXPECT_EQ(parse_refresh_document("r", bytes, kLimits).value(), doc);

  testing::TempDir dir;
  const auto path = dir.path() / "refresh.json";
  // Nothing has been written at this path yet, and a missing file loads as the default document
  // rather than as an error.
  EXPECT_EQ(load_refresh_document(path, kLimits).value(), doc);
  RefreshDocument changed;
  ASSERT_TRUE(set_refresh_space_policy(changed, kSpaceA, RefreshSpacePolicy{false, std::nullopt}, kLimits).value());
  ASSERT_TRUE(record_refresh_outcome(changed, kSpaceB, outcome(3, 9), kLimits).value());
  ASSERT_TRUE(write_refresh_document(path, changed, kLimits));
  EXPECT_EQ(load_refresh_document(path, kLimits).value(), changed);
  // Space A overrides proactive with false. Space B holds an outcome but no policy, so the project
  // value, true, applies to it.
  EXPECT_FALSE(effective_refresh_policy(changed, kSpaceA).proactive);
  EXPECT_TRUE(effective_refresh_policy(changed, kSpaceB).proactive);
  // One byte over the limit. Spaces alone are not valid JSON either, so getting the size error
  // shows that the bound is applied before parsing.
  testing::write_file(path, std::string(262'145, ' '));
  EXPECT_EQ(load_refresh_document(path, kLimits).error().to_string(),
            "search resource limit exceeded for embedding_refresh_config_bytes: limit 262144");
  // The file has to go first, since a directory cannot be created where a regular file already
  // stands.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(load_refresh_document(path, kLimits).error().to_string(),
            "corrupt search manifest at " + path.string() + ": expected a regular file");
}

TEST(RefreshDocumentTest, LoaderFailures) {
  RefreshDocument doc;
  // Each space carries one half of the state, A a policy and B an outcome. Every text replaced
  // below therefore belongs to a known entry; for instance, "failure_class":null comes from B.
  doc.spaces[kSpaceA].policy = RefreshSpacePolicy{std::nullopt, 100};
  doc.spaces[kSpaceB].last_outcome = outcome(1, 1);
  const std::string good = encode_refresh_document(doc, kLimits).value();
  const std::string prefix = "corrupt search manifest at r: ";
  const std::string a = digest_hex(kSpaceA);
  const std::string b = digest_hex(kSpaceB);
  // Ends with the comma after the policy member, so cutting that member out still leaves valid
  // JSON.
  const auto space_b_policy = "{\"compatibility_id\":\"" + b + "\",\"policy\":null,";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // The text ends with 64 hex digits, a quote and a brace, so the digits start 66 characters from
  // the end.
  const std::string checksum = good.substr(good.size() - 66, 64);
  std::string changed_checksum = checksum;
  // Swaps the first digit for another valid one, so the value stays well-formed hex and differs in
  // a single place.
  changed_checksum[0] = checksum[0] == '0' ? '1' : '0';
  // Rows without resign rely on the stored checksum. The trailing newline leaves the body alone,
  // so it gets past the checksum and fails on exact bytes. The version 2 row has a stale checksum
  // yet reports the version, which means the version is judged before the checksum. The resigned
  // rows reach the checks on values.
  const std::vector<Case> cases = {
      {"checksum digit", replace_once(good, checksum, changed_checksum),
       prefix + "embedding refresh config checksum mismatch"},
      {"trailing newline", good + "\n", prefix + "embedding refresh config bytes are not exact canonical JSON"},
      {"debounce 0", resign(replace_once(good, "\"debounce_millis\":500", "\"debounce_millis\":0")),
       prefix + "invalid search embedding refresh debounce: must be in 1 millisecond..=1 hour"},
      {"debounce too long", resign(replace_once(good, "\"debounce_millis\":500", "\"debounce_millis\":3600001")),
       prefix + "invalid search embedding refresh debounce: must be in 1 millisecond..=1 hour"},
      {"jobs 3", resign(replace_once(good, "\"max_concurrent_jobs\":2", "\"max_concurrent_jobs\":3")),
       prefix + "invalid search embedding refresh max_concurrent_jobs: must be in 1..=2"},
      {"duplicate space", resign(replace_once(good, "\"compatibility_id\":\"" + b, "\"compatibility_id\":\"" + a)),
       prefix + "duplicate refresh compatibility identity"},
      {"empty state", resign(replace_once(good, "\"policy\":{\"proactive\":null,\"debounce_millis\":100}", "\"policy\":null")),
       prefix + "invalid search embedding refresh space state: must retain a policy or outcome"},
      {"empty policy", resign(replace_once(good, "\"debounce_millis\":100", "\"debounce_millis\":null")),
       prefix + "invalid search embedding refresh space policy: must override proactive or debounce"},
      {"failed without class", resign(replace_once(good, "\"succeeded\"", "\"failed\"")),
       prefix + "invalid search embedding refresh outcome status: status and failure_class are inconsistent"},
      {"succeeded with class",
       resign(replace_once(good, "\"failure_class\":null", "\"failure_class\":\"storage\"")),
       prefix + "invalid search embedding refresh outcome status: status and failure_class are inconsistent"},
      {"unknown class",
       resign(replace_once(replace_once(good, "\"succeeded\"", "\"failed\""), "\"failure_class\":null",
                           "\"failure_class\":\"timeout\"")),
       prefix + "invalid search embedding refresh failure_class: is not a supported token"},
      {"done", resign(replace_once(good, "\"succeeded\"", "\"done\"")),
       prefix + "invalid search embedding refresh outcome status: status and failure_class are inconsistent"},
      {"negative completion", resign(replace_once(good, "\"completed_at_micros\":1", "\"completed_at_micros\":-1")),
       prefix + "invalid search embedding refresh completed_at_micros: must be non-negative"},
      // The checksum covers the canonical body, so the original one still matches.
      {"missing policy key", replace_once(good, space_b_policy, "{\"compatibility_id\":\"" + b + "\","),
       prefix + "embedding refresh config bytes are not exact canonical JSON"},
      {"version 2", replace_once(good, "\"config_version\":1", "\"config_version\":2"),
       "incompatible search manifest at r: version 2, supported 1"},
  };
  for (const auto& c : cases) {
    // The first argument is the label that appears in the error text after "at"; no file is opened
    // here.
    auto r = parse_refresh_document("r", c.bytes, kLimits);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  // The debounce range includes both ends: 3600000 and 1 are accepted, while 3600001 and 0 are
  // refused in the table above.
  EXPECT_TRUE(parse_refresh_document(
      "r", resign(replace_once(good, "\"debounce_millis\":500", "\"debounce_millis\":3600000")), kLimits));
  EXPECT_TRUE(parse_refresh_document("r", resign(replace_once(good, "\"debounce_millis\":500", "\"debounce_millis\":1")),
                                     kLimits));
}

// A file that recorded a client-identity refusal as "invalid_request" still opens, as the
// validation failure it stands for, and what is written again holds only the eight classes.
TEST(RefreshDocumentTest, AnInvalidRequestClassIsReadAsValidationAndNeverWritten) {
  RefreshDocument doc;
  doc.spaces[kSpaceA].last_outcome =
      RefreshOutcome{"failed", "validation", 2, sha256(std::string_view("f")), 5};
  const std::string validation = encode_refresh_document(doc, kLimits).value();
  // Signed over the older token, so the checksum matches the text as it stands in the file.
  // Parsing must accept this text although encoding the result gives different bytes.
  const std::string older =
      resign(replace_once(validation, "\"failure_class\":\"validation\"",
                          "\"failure_class\":\"invalid_request\""));
  const auto read = parse_refresh_document("r", older, kLimits);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, doc);
  EXPECT_EQ(encode_refresh_document(*read, kLimits).value(), validation);

  RefreshDocument fresh;
  // Recording is stricter than reading: the token accepted from a file is refused when it comes
  // from a caller.
  const RefreshOutcome refused{"failed", "invalid_request", 2, sha256(std::string_view("f")), 5};
  EXPECT_EQ(record_refresh_outcome(fresh, kSpaceA, refused, kLimits).error().to_string(),
            "invalid search embedding refresh failure_class: is not a supported token");
  // A refused outcome must not leave an empty entry behind, because a space with neither policy
  // nor outcome does not pass the parser.
  EXPECT_TRUE(fresh.spaces.empty());
}

TEST(RefreshDocumentTest, Operations) {
  RefreshDocument doc;
  EXPECT_TRUE(record_refresh_outcome(doc, kSpaceA, outcome(5, 100), kLimits).value());
  // Repeating the stored outcome succeeds but reports no change.
  EXPECT_FALSE(record_refresh_outcome(doc, kSpaceA, outcome(5, 100), kLimits).value());
  // A higher generation does not excuse an earlier completion time: 99 comes before the stored
  // 100.
  EXPECT_EQ(record_refresh_outcome(doc, kSpaceA, outcome(6, 99), kLimits).error().to_string(),
            "invalid search embedding refresh outcome: completion timestamp regressed");
  // Within generation 5 the fingerprint must stay "f". A later time with the same fingerprint is
  // accepted next, and "g" is accepted once the generation rises to 6.
  EXPECT_EQ(record_refresh_outcome(doc, kSpaceA, outcome(5, 101, "g"), kLimits).error().to_string(),
            "invalid search embedding refresh outcome: source fingerprint conflicts at the same graph generation");
  EXPECT_TRUE(record_refresh_outcome(doc, kSpaceA, outcome(5, 101), kLimits).value());
  EXPECT_EQ(record_refresh_outcome(doc, kSpaceA, outcome(4, 102), kLimits).error().to_string(),
            "invalid search embedding refresh outcome: graph generation regressed");
  EXPECT_TRUE(record_refresh_outcome(doc, kSpaceA, outcome(6, 102, "g"), kLimits).value());

  EXPECT_EQ(set_refresh_space_policy(doc, kSpaceB, RefreshSpacePolicy{}, kLimits).error().to_string(),
            "invalid search embedding refresh space policy: must override proactive or debounce");
  // The document already holds space A, so with room for one entry a second space is refused.
  EXPECT_EQ(set_refresh_space_policy(doc, kSpaceB, RefreshSpacePolicy{true, std::nullopt}, {262144, 1, 1})
                .error()
                .to_string(),
            "search resource limit exceeded for embedding_refresh_config_entries: limit 1");
  EXPECT_TRUE(set_refresh_space_policy(doc, kSpaceB, RefreshSpacePolicy{true, 20}, kLimits).value());
  EXPECT_FALSE(set_refresh_space_policy(doc, kSpaceB, RefreshSpacePolicy{true, 20}, kLimits).value());
  // Clearing the policy of a space that has no outcome removes the whole entry, as the next check
  // confirms.
  EXPECT_TRUE(set_refresh_space_policy(doc, kSpaceB, std::nullopt, kLimits).value());
  EXPECT_FALSE(doc.spaces.contains(kSpaceB));
  EXPECT_EQ(set_refresh_project_policy(doc, {true, 500, 0}).error().to_string(),
            "invalid search embedding refresh max_concurrent_jobs: must be in 1..=2");
  // 1500 microseconds is 1.5 milliseconds, which is refused rather than rounded.
  EXPECT_EQ(refresh_debounce_millis(std::chrono::microseconds(1500)).error().to_string(),
            "invalid search embedding refresh debounce: must use whole milliseconds");
  EXPECT_EQ(refresh_debounce_millis(std::chrono::seconds(2)).value(), 2000u);
}

TEST(RefreshDocumentTest, EntryBound) {
  RefreshDocument doc;
  Sha256Digest id{};
  for (int i = 0; i < 1024; ++i) {
    // Spreads the counter over two bytes so that all 1024 ids differ; 300 becomes 44 in byte 0 and
    // 1 in byte 1.
    id[0] = static_cast<uint8_t>(i);
    id[1] = static_cast<uint8_t>(i >> 8);
    ASSERT_TRUE(set_refresh_space_policy(doc, id, RefreshSpacePolicy{true, std::nullopt}, kLimits).value());
  }
  const std::string bytes = encode_refresh_document(doc, kLimits).value();
  // A full document is large but must still fit the byte limit, so the two limits have to be
  // changed together.
  EXPECT_GT(bytes.size(), 150'000u);
  EXPECT_EQ(parse_refresh_document("r", bytes, kLimits).value(), doc);
  // Byte 2 was zero in all earlier ids, so this one is new and would be entry 1025.
  id[2] = 1;
  EXPECT_EQ(set_refresh_space_policy(doc, id, RefreshSpacePolicy{true, std::nullopt}, kLimits).error().to_string(),
            "search resource limit exceeded for embedding_refresh_config_entries: limit 1024");
}

}  // namespace
}  // namespace kw::storage::refresh_document_test
