/*
 * Checks how field names in stored records are matched to positions, and how digests are written
 * as text. Journal keys are strict, so an unknown one gives an error listing the accepted names,
 * whereas the producer matchers ignore names they do not know. The digest test writes to both a
 * string and a stream.
 */
#include <iomanip>
#include <sstream>

#include <gtest/gtest.h>

#include "storage/catalog/record_field_readers.h"

namespace kw::storage::record_field_readers_test {
namespace {

// Listed in position order, 0 to 12, and compared as part of the whole error text, so adding,
// renaming or reordering a field means changing this string too.
constexpr char kAllNames[] =
    "`journal_version`, `compatibility_id`, `generation_id`, `recorded_source_fingerprint`, "
    "`current_source_fingerprint`, `current_graph_generation`, "
    "`current_label_membership_digest`, `current_dependency_input_digest`, "
    "`current_eligible_uuid_count`, `changed_uuids`, `relevant_committed_batches`, "
    "`structural_mutation`, `scope_proven`";

TEST(RecordFieldReadersTest, JournalKeysMatchExactly) {
  struct Case {
    std::string key;
    int position;  // -1: unknown
  };
  // A match needs the exact bytes: another case, a space at either end, a mere prefix or an empty
  // key is unknown. The error quotes the key as given, without trimming.
  const Case cases[] = {
      {"journal_version", 0},
      {"generation_id", 2},
      {"recorded_source_fingerprint", 3},
      {"current_source_fingerprint", 4},
      {"current_label_membership_digest", 6},
      {"current_dependency_input_digest", 7},
      {"current_eligible_uuid_count", 8},
      {"changed_uuids", 9},
      {"relevant_committed_batches", 10},
      {"scope_proven", 12},
      {"Journal_version", -1},
      {" journal_version", -1},
      {"journal_version ", -1},
      {"journal", -1},
      {"", -1},
      {"kind", -1},
  };
  for (const auto& c : cases) {
    const auto match = match_raw_journal_field(c.key);
    if (c.position >= 0) {
      ASSERT_TRUE(match.has_value()) << c.key;
      EXPECT_EQ(*match, c.position) << c.key;
    } else {
      ASSERT_FALSE(match.has_value()) << c.key;
      EXPECT_EQ(match.error(), "unknown field `" + c.key + "`, expected one of " + kAllNames);
    }
  }
  std::string sink;
  describe_raw_journal(sink);
  EXPECT_EQ(sink, "struct RawJournal");
}

TEST(RecordFieldReadersTest, ProducerVariantsKeepTheirOwnPositions) {
  using Matcher = FieldMatch (*)(std::string);
  struct Case {
    Matcher matcher;
    std::string key;
    FieldMatch expected;
  };
  const auto f = FieldMatch::field;
  const FieldMatch ignored = FieldMatch::ignored();
  // The same name can sit at different positions: "contract_version" is 3 for local, 1 for
  // callback and 0 for caller-supplied, while the remote and m18 matchers ignore it. Reusing one
  // matcher for another variant would therefore put a value in the wrong field or drop it.
  const Case cases[] = {
      {match_local_field, "model", f(1)},
      {match_local_field, "Model", ignored},
      {match_remote_field, "model", f(1)},
      {match_local_field, "contract_version", f(3)},
      {match_callback_field, "contract_version", f(1)},
      {match_caller_supplied_field, "contract_version", f(0)},
      {match_m18_field, "contract_version", ignored},
      {match_remote_field, "contract_version", ignored},
      {match_remote_field, "response_contract_version", f(3)},
      {match_local_field, "response_contract_version", ignored},
      {match_callback_field, "callback_contract", f(0)},
      {match_m18_field, "algorithm_version", f(1)},
      {match_callback_field, "algorithm_version", ignored},
      {match_m18_field, "kind", ignored},
  };
  for (const auto& c : cases) EXPECT_EQ(c.matcher(c.key), c.expected) << c.key;
}

TEST(RecordFieldReadersTest, DigestTextIsAlways64Digits) {
  // Each of the 32 bytes gives two digits, so leading zeros are kept, even when the whole digest
  // is zero.
  Digest32 zero{};
  std::string text;
  write_digest_text(zero, text);
  EXPECT_EQ(text, std::string(64, '0'));
  Digest32 digest{};
  digest[0] = 0xAB;
  digest[1] = 0x01;
  std::ostringstream out;
  // The stream is left with a width of 80 and a '*' fill. The text must still be 64 characters
  // with no padding, so the caller's formatting may not leak into it. Byte 0x01 has to appear as
  // "01", and 0xAB in lower case.
  out << std::setw(80) << std::setfill('*');
  write_digest_text(digest, out);
  EXPECT_EQ(out.str().size(), 64u);
  EXPECT_TRUE(out.str().starts_with("ab01"));
}

}  // namespace
}  // namespace kw::storage::record_field_readers_test
