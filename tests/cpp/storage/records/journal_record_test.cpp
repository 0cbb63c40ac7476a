/*
 * Pins the transaction journal's form: the bytes written, the texts refused, and how the file is
 * read and replaced on disk. The record from staged() and the golden file journal_staged.json
 * describe the same journal, and the tests vary one or the other. Bad contents give one error code
 * with two messages, which the table of malformed files tells apart. The last test goes through
 * real files, where links, directories and oversized files are refused as well.
 */
#include "storage/records/journal_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "contract/hashing/sha256.h"
#include "record_test_util.h"

namespace kw::storage::journal_record_test {
namespace {

using testing::golden;
using testing::replace_once;

// Must stay equal to journal_staged.json, since GoldenBytes compares both ways. The fields left
// unset are written in two manners: the parent generation and the manifest digest as null, the
// operation fingerprint and the revert by leaving the key out.
JournalRecord staged() {
  JournalRecord j;
  j.transaction_uuid = "0191d3b2-7c3e-7a10-8b2c-00000000000f";
  j.generation_uuid = "0191d3b2-7c3e-7a10-8b2c-0123456789ab";
  j.phase = JournalPhase::kStaged;
  j.request_fingerprint = digest_hex(sha256(std::string_view("request")));
  j.participant_paths = {"workspace/configuration.json", "workspace/ontology.json"};
  return j;
}

// Each golden file is checked in both directions, so an encoder and a parser that drifted together
// would still be caught.
TEST(JournalRecordTest, GoldenBytes) {
  const JournalRecord j = staged();
  EXPECT_EQ(encode_project_record(j).value(), golden("journal_staged.json"));
  EXPECT_EQ(parse_journal_bytes(golden("journal_staged.json")).value(), j);

  // The revert file holds edge values: a negative time, quotes that need escaping, and
  // 18446744073709551615, the largest 64-bit unsigned number, which a signed integer or a double
  // could not hold exactly.
  const std::string revert = golden("journal_revert.json");
  const JournalRecord r = parse_journal_bytes(revert).value();
  EXPECT_EQ(r.phase, JournalPhase::kPublished);
  ASSERT_TRUE(r.revert);
  EXPECT_EQ(r.revert->restored_at, -5);
  EXPECT_EQ(r.revert->checkpoint_name, "before \"big\" change");
  EXPECT_EQ(r.revert->registry_revision, 18446744073709551615ull);
  EXPECT_FALSE(r.revert->actor_uuid);
  // Encoding the parsed record again shows that nothing was lost, the null actor included.
  EXPECT_EQ(encode_project_record(r).value(), revert);
}

// Each case changes a text that GoldenBytes accepts. replace_once gives the text back unchanged
// when its pattern is not found, so a pattern that no longer fits the golden file shows up here as
// a case that parses.
TEST(JournalRecordTest, MalformedFiles) {
  const std::string good = golden("journal_staged.json");
  const std::string revert = golden("journal_revert.json");
  // The golden text without its last character, the final line feed.
  const std::string body = good.substr(0, good.size() - 1);
  // This message is for text that cannot be read as a journal: broken syntax, an undeclared,
  // doubled or missing key, a number of the wrong kind or range. The other is for text that can be
  // read but breaks the fixed form, such as an extra space, a left-out null or version 2.
  const std::string kJson = "transaction journal is not canonical JSON";
  const std::string kBytes = "transaction journal is not canonical";
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // In "63 digits" the key with its quotes, colon and opening quote is 23 characters long, so
  // find() + 23 is the first digit, and replacing it with nothing leaves 63 of 64. In "restored_at
  // out of range" the number is one below the smallest 64-bit signed integer.
  const std::vector<Case> cases = {
      {"null operation fingerprint",
       replace_once(good, "\"participant_paths\"", "\"operation_fingerprint\":null,\"participant_paths\""),
       kBytes},
      {"null revert", replace_once(good, "null}", "null,\"revert\":null}"), kBytes},
      {"parent left out", replace_once(good, "\"parent_generation_uuid\":null,", ""), kBytes},
      {"digest left out", replace_once(good, ",\"generation_manifest_sha256\":null", ""), kBytes},
      {"lower-case phase", replace_once(good, "STAGED", "staged"), kJson},
      {"title-case phase", replace_once(good, "STAGED", "Staged"), kJson},
      {"object phase", replace_once(good, "\"STAGED\"", "{\"STAGED\":null}"), kBytes},
      {"undeclared key", replace_once(good, "{", "{\"x\":1,"), kJson},
      {"doubled key", replace_once(good, "{", "{\"format_version\":1,"), kJson},
      {"missing paths", replace_once(good, "\"participant_paths\":[\"workspace/configuration.json\",\"workspace/ontology.json\"],", ""), kJson},
      {"float version", replace_once(good, "\"format_version\":1", "\"format_version\":1.0"), kJson},
      {"negative version", replace_once(good, "\"format_version\":1", "\"format_version\":-1"), kJson},
      {"restored_at out of range",
       replace_once(revert, "\"restored_at\":-5", "\"restored_at\":-9223372036854775809"), kJson},
      {"trailing bytes", body + " x\n", kJson},
      {"version 2", replace_once(good, "\"format_version\":1", "\"format_version\":2"), kBytes},
      {"format longer", replace_once(good, "knotwright-transaction", "knotwright-transactions"), kBytes},
      {"format shorter", replace_once(good, "knotwright-transaction", "knotwright-transactio"), kBytes},
      {"upper-case fingerprint", replace_once(good, "\"request_fingerprint\":\"", "\"request_fingerprint\":\"A"), kBytes},
      {"63 digits", replace_once(good, "\"request_fingerprint\":\"", "\"request_fingerprint\":\"").replace(good.find("\"request_fingerprint\":\"") + 23, 1, ""), kBytes},
      {"65 digits", replace_once(good, "\"request_fingerprint\":\"", "\"request_fingerprint\":\"0"), kBytes},
      {"no final line feed", body, kBytes},
      {"carriage return", body + "\r\n", kBytes},
      {"second line feed", good + "\n", kBytes},
      {"space between tokens", replace_once(good, ",", ", "), kBytes},
      {"revert actor left out", replace_once(revert, "\"actor_uuid\":null,", ""), kBytes},
  };
  for (const auto& c : cases) {
    auto r = parse_journal_bytes(c.bytes);
    // Stops at the first text that is accepted, because there is no error to read after a success.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), "KW_PROJECT_CORRUPT") << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // The loader leaves UUID texts to the consumers.
  EXPECT_TRUE(parse_journal_bytes(replace_once(good, "0191d3b2-7c3e-7a10-8b2c-0123456789ab",
                                               "0191D3B2-7C3E-7A10-8B2C-0123456789AB")));
}

// Sets the optional fields that staged() leaves out and empties the path list. An empty list must
// be written as `[]`; leaving the key out would make the file unreadable, as the "missing paths"
// case shows.
TEST(JournalRecordTest, OptionalFieldsRoundTrip) {
  JournalRecord j = staged();
  j.participant_paths.clear();
  j.operation_fingerprint = digest_hex(sha256(std::string_view("op")));
  j.generation_manifest_sha256 = digest_hex(sha256(std::string_view("m")));
  j.parent_generation_uuid = "0191d3b2-7c3e-7a10-8b2c-000000000001";
  const std::string bytes = encode_project_record(j).value();
  EXPECT_NE(bytes.find("\"participant_paths\":[]"), std::string::npos);
  EXPECT_EQ(parse_journal_bytes(bytes).value(), j);
}

TEST(JournalRecordTest, LoaderAndWriter) {
  testing::TempDir dir;
  const auto transactions = dir.path() / "transactions";
  std::filesystem::create_directories(transactions);
  const auto path = transactions / "0191d3b2-7c3e-7a10-8b2c-00000000000f.json";

  // The directory exists but the file does not: that is KW_IO, which callers can tell from the
  // KW_PROJECT_CORRUPT given for bad contents.
  EXPECT_EQ(read_journal_record(path).error().code(), "KW_IO");
  ASSERT_TRUE(write_journal_record(path, staged()));
  EXPECT_EQ(read_journal_record(path).value(), staged());
  // The second write goes to a path that already holds a journal and must replace it whole.
  JournalRecord next = staged();
  next.phase = JournalPhase::kAborted;
  ASSERT_TRUE(write_journal_record(path, next));
  EXPECT_EQ(read_journal_record(path).value().phase, JournalPhase::kAborted);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(transactions)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  // The link points at a valid journal, so what is refused is the link itself.
  const auto link = transactions / "link.json";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  const auto big = transactions / "big.json";
  // One byte more than the bound of 1,048,576.
  testing::write_file(big, std::string(1'048'577, ' '));
  const auto exact = transactions / "exact.json";
  std::string padded = golden("journal_staged.json");
  // The spaces go in before the final line feed and fill the file to exactly 1,048,576 bytes. It
  // still ends as a journal should, and the padding alone makes it not canonical.
  padded.insert(padded.size() - 1, std::string(1'048'576 - padded.size(), ' '));
  testing::write_file(exact, padded);
  // All three share a message that differs from both parsing messages, so a refusal of the file
  // can be told from a refusal of its contents.
  for (const auto& p : {link, big, transactions}) {
    auto r = read_journal_record(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "transaction journal is invalid") << p;
  }
  // A file of exactly the bound is read (and then found not canonical).
  EXPECT_EQ(read_journal_record(exact).error().message(), "transaction journal is not canonical");
}

}  // namespace
}  // namespace kw::storage::journal_record_test
