/*
 * Checks the intent record that lets an interrupted registry update be settled, and the settlement
 * itself. An intent names the previous and next registry by revision and digest, together with the
 * two staged files of its transaction. The first tests pin its exact bytes and the refusal of
 * altered ones. The fixture tests then lay out a directory as an interruption could leave it, call
 * resolve_registry_intent, and look at which registry remains and whether the leftovers are gone.
 * Where the state matches neither side of the intent, the call must fail and keep the intent.
 */
#include "storage/records/registry_intent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "record_test_util.h"

namespace kw::storage::registry_intent_test {
namespace {

using testing::replace_once;
using testing::write_file;

// Fixed so that the encoded intent and the staged file names can be written out literally below.
const Uuid kTxn = Uuid::parse("0191d3b2-7c3e-7a10-8b2c-000000000020").value();

// Builds a registry with one active checkpoint. The generation and operation ids are new on each
// call, so two calls with equal arguments still give different bytes; keep the encoded text if it
// is needed twice.
Registry registry_with(const std::string& name, uint64_t revision) {
  Registry reg;
  reg.revision = revision;
  CheckpointRecord r;
  r.name = name;
  r.generation_uuid = Uuid::new_v7();
  r.generation_manifest_sha256 = std::string(64, '0');
  r.create_operation_uuid = Uuid::new_v7();
  // The request digest comes from the operation id and the name, and the checkpoint id from the
  // operation id and that digest. Changing the name or the operation id afterwards would leave
  // both values out of step with the record.
  const auto digest = checkpoint_create_request_digest(r.create_operation_uuid, name, std::nullopt,
                                                       std::nullopt);
  r.create_request_sha256 = digest_hex(digest);
  r.checkpoint_uuid = derive_checkpoint_uuid(r.create_operation_uuid, digest);
  r.created_revision = revision;
  reg.active.push_back(r);
  return reg;
}

// The previous bytes and the previous revision belong together: pass both, or neither for a first
// transaction. The digests are taken over the exact registry bytes, so callers must install or
// stage the same string they pass here.
RegistryIntent intent_for(const std::optional<std::string>& previous_bytes,
                          std::optional<uint64_t> previous_revision, const std::string& next_bytes,
                          uint64_t next_revision) {
  RegistryIntent intent;
  intent.transaction_uuid = kTxn;
  intent.previous_revision = previous_revision;
  if (previous_bytes) intent.previous_sha256 = digest_hex(sha256(*previous_bytes));
  intent.next_revision = next_revision;
  intent.next_sha256 = digest_hex(sha256(next_bytes));
  intent.registry_temp = registry_temp_name(kTxn);
  intent.checksum_temp = checksum_temp_name(kTxn);
  return intent;
}

std::string intent_bytes(const RegistryIntent& intent) {
  // The encoder returns the JSON without its line feed, but the stored form includes one, and the
  // parser refuses an intent that lacks it.
  return encode_registry_intent(intent).value() + "\n";
}

TEST(RegistryIntentTest, CanonicalBytes) {
  const RegistryIntent first = intent_for(std::nullopt, std::nullopt, "next", 1);
  const std::string bytes = intent_bytes(first);
  EXPECT_EQ(bytes,
            "{\"transaction_uuid\":\"0191d3b2-7c3e-7a10-8b2c-000000000020\",\"previous_revision\":"
            "null,\"previous_sha256\":null,\"next_revision\":1,\"next_sha256\":\"" +
                first.next_sha256 +
                "\",\"registry_temp\":\".registry.0191d3b2-7c3e-7a10-8b2c-000000000020.json.next\","
                "\"checksum_temp\":\".registry.0191d3b2-7c3e-7a10-8b2c-000000000020.sha256.next\"}\n");
  EXPECT_EQ(parse_registry_intent(bytes).value(), first);
  // The first intent has both previous fields null; this one fills them, so both forms are shown
  // to survive a round trip.
  const RegistryIntent later = intent_for(std::string("prev"), 7, "next", 8);
  EXPECT_EQ(parse_registry_intent(intent_bytes(later)).value(), later);
}

TEST(RegistryIntentTest, MalformedIntents) {
  const std::string good = intent_bytes(intent_for(std::nullopt, std::nullopt, "next", 1));
  const std::string body = good.substr(0, good.size() - 1);
  // This message is for text that does not decode into an intent, such as an unknown key, a
  // negative revision or stray bytes after the object.
  const std::string kMalformed = "registry intent is malformed";
  // This one is for text that decodes but is not the exact encoding, or whose staged names do not
  // belong to its transaction. A missing previous_sha256 reads as null and so lands here, as does
  // a carriage return, which JSON treats as white space.
  const std::string kUnsafe = "registry intent is noncanonical or names unsafe files";
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // The id also occurs in both staged names, so the rows below match it together with the start of
  // the next key to edit transaction_uuid alone.
  const std::string uuid_text = kTxn.to_string();
  const std::vector<Case> cases = {
      {"previous_sha256 left out", replace_once(good, "\"previous_sha256\":null,", ""), kUnsafe},
      {"upper-case uuid", replace_once(good, "0191d3b2-7c3e-7a10-8b2c-000000000020\",\"prev",
                                       "0191D3B2-7C3E-7A10-8B2C-000000000020\",\"prev"), kUnsafe},
      {"unhyphenated uuid", replace_once(good, uuid_text + "\",\"prev", kTxn.to_simple_string() + "\",\"prev"),
       kUnsafe},
      {"not a uuid", replace_once(good, uuid_text + "\",\"prev", "nope\",\"prev"), kMalformed},
      {"registry temp is the registry",
       replace_once(good, "\".registry." + uuid_text + ".json.next\"", "\"registry.json\""), kUnsafe},
      {"temp with directory",
       replace_once(good, "\".registry." + uuid_text + ".json.next\"",
                    "\"../.registry." + uuid_text + ".json.next\""),
       kUnsafe},
      {"temp of another uuid",
       replace_once(good, ".registry." + uuid_text + ".sha256.next",
                    ".registry.0191d3b2-7c3e-7a10-8b2c-000000000021.sha256.next"),
       kUnsafe},
      {"undeclared key", replace_once(good, "{", "{\"x\":1,"), kMalformed},
      {"doubled key", replace_once(good, "{", "{\"next_revision\":1,"), kMalformed},
      {"missing next_sha256", replace_once(good, "\"next_sha256\"", "\"x_sha256\""), kMalformed},
      {"negative revision", replace_once(good, "\"next_revision\":1", "\"next_revision\":-1"), kMalformed},
      {"float revision", replace_once(good, "\"next_revision\":1", "\"next_revision\":1.0"), kMalformed},
      {"trailing bytes", body + "x\n", kMalformed},
      {"no line feed", body, kUnsafe},
      {"carriage return", body + "\r\n", kUnsafe},
  };
  for (const auto& c : cases) {
    auto r = parse_registry_intent(c.bytes);
    ASSERT_FALSE(r) << c.name;
    // Both kinds of refusal share one code, so the message is what tells them apart.
    EXPECT_EQ(r.error().code(), "KW_CHECKPOINT_REGISTRY_CORRUPT") << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// Gives each test its own empty directory and two encoded registries, and offers the steps of an
// update as separate calls, so a test can stop between any two of them.
class RegistryTransactionTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return tmp_.path(); }
  // Writes the registry and its checksum file as a matching pair, replacing what was there.
  void install(const std::string& bytes) {
    write_file(dir() / "registry.json", bytes);
    write_file(dir() / "registry.json.sha256", registry_checksum_file_bytes(bytes));
  }
  // Writes both staged files before the intent that names them. The assertion inside returns from
  // this helper alone, so a test would carry on after it fails.
  void stage(const RegistryIntent& intent, const std::string& bytes) {
    write_file(dir() / intent.registry_temp, bytes);
    write_file(dir() / intent.checksum_temp, registry_checksum_file_bytes(bytes));
    ASSERT_TRUE(write_registry_intent(dir(), intent));
  }
  // Counts everything in the directory. After settlement 2 means the registry and its checksum
  // alone, and 0 means nothing is left; a staged file or intent that was not removed would raise
  // the number.
  size_t entries() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      (void)e;
      ++n;
    }
    return n;
  }

  testing::TempDir tmp_;
  // Encoded once per test because a second call would produce other ids and thus another digest.
  const std::string previous_ = encode_checkpoint_registry(registry_with("a", 1)).value();
  const std::string next_ = encode_checkpoint_registry(registry_with("b", 2)).value();
};

TEST_F(RegistryTransactionTest, WithoutIntentTheRegistryIsVerified) {
  // An empty directory is a valid state: no intent and no registry.
  EXPECT_TRUE(resolve_registry_intent(dir()));
  install(previous_);
  EXPECT_TRUE(resolve_registry_intent(dir()));
  // Even with no transaction pending, settlement compares the registry with its checksum file.
  write_file(dir() / "registry.json.sha256", "0\n");
  EXPECT_EQ(resolve_registry_intent(dir()).error().message(),
            "registry checksum does not match exact bytes");
}

TEST_F(RegistryTransactionTest, RollsBackToThePreviousRegistry) {
  install(previous_);
  const auto intent = intent_for(previous_, 1, next_, 2);
  stage(intent, next_);
  // The installed pair still equals the previous side of the intent, so the staged files are
  // dropped and revision 1 stays.
  ASSERT_TRUE(resolve_registry_intent(dir()));
  EXPECT_EQ(read_checkpoint_registry(dir()).value().revision, 1u);
  EXPECT_EQ(entries(), 2u);
}

TEST_F(RegistryTransactionTest, FirstTransactionRollsBackToNoRegistry) {
  const auto intent = intent_for(std::nullopt, std::nullopt, next_, 2);
  stage(intent, next_);
  ASSERT_TRUE(resolve_registry_intent(dir()));
  // With no previous registry, undoing the transaction means leaving the directory empty rather
  // than installing the staged files.
  EXPECT_EQ(entries(), 0u);
}

TEST_F(RegistryTransactionTest, CompletedTransactionIsCleanedUp) {
  const auto intent = intent_for(previous_, 1, next_, 2);
  stage(intent, next_);
  // The installed pair already equals the next side while the staged files and the intent are
  // still present, so cleaning up is all that remains.
  install(next_);
  ASSERT_TRUE(resolve_registry_intent(dir()));
  EXPECT_EQ(read_checkpoint_registry(dir()).value().revision, 2u);
  EXPECT_EQ(entries(), 2u);
}

TEST_F(RegistryTransactionTest, RollsForwardWhenOnlyTheChecksumIsMissing) {
  install(previous_);
  const auto intent = intent_for(previous_, 1, next_, 2);
  stage(intent, next_);
  // Imitates a stop between the two renames: registry.json already holds the next bytes while
  // registry.json.sha256 still describes the previous ones. The staged checksum completes the
  // pair, giving revision 2.
  std::filesystem::rename(dir() / intent.registry_temp, dir() / "registry.json");
  ASSERT_TRUE(resolve_registry_intent(dir()));
  EXPECT_EQ(read_checkpoint_registry(dir()).value().revision, 2u);
  EXPECT_EQ(entries(), 2u);
}

// A roll-back killed between the removals of its staged files leaves one of them beside the
// intent; the next settlement finishes it instead of refusing every later checkpoint operation.
TEST_F(RegistryTransactionTest, RollBackWithPartOfItsStagedPairGoneFinishes) {
  struct Case {
    const char* name;
    bool first_transaction;
    bool keep_registry;
    bool keep_checksum;
  };
  const Case cases[] = {
      {"staged checksum left", false, false, true},
      {"staged registry left", false, true, false},
      {"first transaction, staged checksum left", true, false, true},
      {"first transaction, staged registry left", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the directory of this one test, so each starts by emptying it.
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      std::filesystem::remove(e.path());
    }
    if (!c.first_transaction) install(previous_);
    // The intent has to agree with what was installed: null previous fields when there is no
    // registry, revision 1 otherwise.
    const auto intent = c.first_transaction ? intent_for(std::nullopt, std::nullopt, next_, 2)
                                            : intent_for(previous_, 1, next_, 2);
    stage(intent, next_);
    // Removing one staged file after the intent is written produces the half-finished state; the
    // intent itself stays in place.
    if (!c.keep_registry) std::filesystem::remove(dir() / intent.registry_temp);
    if (!c.keep_checksum) std::filesystem::remove(dir() / intent.checksum_temp);
    const Status settled = resolve_registry_intent(dir());
    ASSERT_TRUE(settled) << settled.error().to_string();
    if (c.first_transaction) {
      EXPECT_EQ(entries(), 0u);
    } else {
      EXPECT_EQ(read_checkpoint_registry(dir()).value().revision, 1u);
      EXPECT_EQ(entries(), 2u);
    }
  }
  // What is left must still be the staged file the intent names.
  install(previous_);
  const auto intent = intent_for(previous_, 1, next_, 2);
  stage(intent, next_);
  std::filesystem::remove(dir() / intent.registry_temp);
  // The checksum file is well formed but describes the previous registry, so its presence under
  // the right name is not enough.
  write_file(dir() / intent.checksum_temp, registry_checksum_file_bytes(previous_));
  EXPECT_EQ(resolve_registry_intent(dir()).error().message(),
            "registry staged pair does not match its durable intent");
  // Now the other half: the staged registry is the one left, with the wrong bytes. This relies on
  // the refusal above having kept the intent, since nothing is staged again.
  std::filesystem::remove(dir() / intent.checksum_temp);
  write_file(dir() / intent.registry_temp, previous_);
  EXPECT_EQ(resolve_registry_intent(dir()).error().message(),
            "registry staged pair does not match its durable intent");
  EXPECT_TRUE(std::filesystem::exists(dir() / "registry.txn.json"));
}

TEST_F(RegistryTransactionTest, RefusesWhatItCannotSettle) {
  // Revision 1 matches the intent, but the bytes differ from previous_, so the digest must decide
  // and not the revision number.
  install(encode_checkpoint_registry(registry_with("c", 1)).value());
  const auto intent = intent_for(previous_, 1, next_, 2);
  stage(intent, next_);
  EXPECT_EQ(resolve_registry_intent(dir()).error().message(),
            "registry transaction is not a validated previous or staged next state");
  EXPECT_TRUE(std::filesystem::exists(dir() / "registry.txn.json"));

  // A staged pair that does not match the intent is refused, and the intent stays.
  install(previous_);
  write_file(dir() / intent.checksum_temp, "x\n");
  EXPECT_EQ(resolve_registry_intent(dir()).error().message(),
            "registry staged pair does not match its durable intent");
  EXPECT_TRUE(std::filesystem::exists(dir() / "registry.txn.json"));
}

TEST_F(RegistryTransactionTest, IntentFileBounds) {
  const auto intent = intent_for(std::nullopt, std::nullopt, next_, 2);
  std::string bytes = intent_bytes(intent);
  // Pads the intent with spaces before its line feed to exactly 16384 bytes. With 400 bytes, 399
  // are kept, 15984 spaces and one line feed are added. That size is still read, so the refusal is
  // about form.
  write_file(dir() / "registry.txn.json", bytes.substr(0, bytes.size() - 1) +
                                              std::string(16'384 - bytes.size(), ' ') + "\n");
  EXPECT_EQ(resolve_registry_intent(dir()).error().message(),
            "registry intent is noncanonical or names unsafe files");
  // One byte more is refused for its size, without a verdict on the content.
  write_file(dir() / "registry.txn.json", std::string(16'385, ' '));
  EXPECT_EQ(resolve_registry_intent(dir()).error().message(),
            "checkpoint registry file is linked, special, or oversized");
  std::filesystem::remove(dir() / "registry.txn.json");
  // A directory occupies the temporary name the writer needs, and the writer must report it rather
  // than replace it.
  std::filesystem::create_directory(dir() / intent_temp_name(kTxn));
  EXPECT_EQ(write_registry_intent(dir(), intent).error().message(),
            "checkpoint registry temporary path is linked or special");
}

}  // namespace
}  // namespace kw::storage::registry_intent_test
