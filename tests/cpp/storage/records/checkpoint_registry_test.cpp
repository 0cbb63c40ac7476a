/*
 * Tests the checkpoint registry, a JSON file of active and deleted checkpoints with a checksum
 * file beside it. The builders at the top make records whose UUIDs and digests agree with each
 * other, because encoder and parser refuse records where they do not. Tests then usually change
 * one thing and compare the exact message, which also shows which check speaks first. Encoding is
 * canonical: a registry has one accepted spelling, and parsing followed by encoding must give back
 * the same bytes. Further tests cover the size limit, the rules for names and descriptions,
 * creating and deleting in memory, and reading from a directory.
 */
#include "storage/records/checkpoint_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "record_test_util.h"

namespace kw::storage::checkpoint_registry_test {
namespace {

using testing::golden;
using testing::replace_once;

// Stands in every record built here as a well-formed digest; no test opens a manifest.
const std::string kManifestSha = digest_hex(sha256(std::string_view("manifest")));

// Fills the fields in the order they depend on each other: the operation UUID, then the request
// digest over that UUID, the name, the description and the actor, then the checkpoint UUID from
// operation and digest. Changing one of these afterwards breaks the chain, so a test that wants a
// valid record with another name must build a new one. The UUIDs are new on each call, so two
// calls with equal arguments give different records.
CheckpointRecord make_active(const std::string& name, uint64_t revision,
                             std::optional<std::string> description = std::nullopt,
                             std::optional<Uuid> actor = std::nullopt) {
  CheckpointRecord r;
  r.name = name;
  r.generation_uuid = Uuid::new_v7();
  r.generation_manifest_sha256 = kManifestSha;
  r.description = std::move(description);
  r.created_by = actor;
  r.create_operation_uuid = Uuid::new_v7();
  const auto digest =
      checkpoint_create_request_digest(r.create_operation_uuid, r.name, r.description, actor);
  r.create_request_sha256 = digest_hex(digest);
  r.checkpoint_uuid = derive_checkpoint_uuid(r.create_operation_uuid, digest);
  r.created_revision = revision;
  return r;
}

// The two revisions are taken as given and not compared, which lets tests ask for impossible pairs
// such as created 4 and deleted 4. The delete digest covers the delete operation's UUID and the
// name, so the UUID has to be set before it.
CheckpointTombstone make_tombstone(const std::string& name, uint64_t created, uint64_t deleted,
                                   std::optional<std::string> description = std::nullopt) {
  CheckpointTombstone t;
  t.checkpoint = make_active(name, created, std::move(description));
  t.delete_operation_uuid = Uuid::new_v7();
  t.delete_request_sha256 =
      digest_hex(checkpoint_delete_request_digest(t.delete_operation_uuid, name, std::nullopt));
  t.deleted_revision = deleted;
  return t;
}

// Gives a valid registry at revision 5, the highest revision used in it, so that a changed copy is
// wrong in the changed place only. The name "a" is held by one active checkpoint and by both
// tombstones, which is allowed. The tombstones are sorted because the encoder insists on their
// order.
Registry sample() {
  Registry reg;
  reg.revision = 5;
  reg.active = {make_active("a", 1), make_active("b", 2, "d")};
  reg.tombstones = {make_tombstone("a", 3, 4), make_tombstone("a", 1, 5)};
  std::sort(reg.tombstones.begin(), reg.tombstones.end(), checkpoint_tombstone_less);
  return reg;
}

TEST(CheckpointRegistryTest, GoldenBytes) {
  const std::string bytes = golden("checkpoint_registry.json");
  const std::string checksum = golden("checkpoint_registry.json.sha256");
  EXPECT_EQ(registry_checksum_file_bytes(bytes), checksum);
  const Registry reg = parse_checkpoint_registry(bytes, checksum).value();
  ASSERT_EQ(reg.active.size(), 2u);
  EXPECT_EQ(reg.active[1].description, "say \"hi\" – é");
  ASSERT_EQ(reg.tombstones.size(), 1u);
  // An empty description is kept apart from a missing one, which would be null in the file and
  // compare unequal here.
  EXPECT_EQ(reg.tombstones[0].checkpoint.description, "");
  // The checksum covers the exact bytes, so an encoder that spelled anything differently would no
  // longer match the stored checksum.
  EXPECT_EQ(encode_checkpoint_registry(reg).value(), bytes);
  EXPECT_EQ(encode_checkpoint_registry(Registry{}).value(),
            "{\"format\":\"knotwright-checkpoints\",\"format_version\":1,\"revision\":0,"
            "\"active\":[],\"tombstones\":[]}\n");
}

TEST(CheckpointRegistryTest, LoaderRefusesNonCanonicalFiles) {
  const std::string good = golden("checkpoint_registry.json");
  const std::string checksum = golden("checkpoint_registry.json.sha256");
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  const std::string kMalformed = "registry JSON is malformed";
  const std::string kNoncanonical = "registry JSON is noncanonical";
  // "Noncanonical" is for text that can be read but is not what the encoder would write, such as
  // an added space, a moved key or a null left out. "Malformed" is for text that does not give a
  // registry at all, such as an unknown or repeated key or a number of the wrong type. The changed
  // description reads well and is spelled canonically; it is caught because the description is
  // part of the create digest.
  const std::vector<Case> cases = {
      {"space after colon", replace_once(good, "\"revision\":", "\"revision\": "), kNoncanonical},
      {"upper-case uuid", replace_once(good, "d2b47c39", "D2B47C39"), kNoncanonical},
      {"description key left out", replace_once(good, "\"description\":null,", ""), kNoncanonical},
      {"second line feed", good + "\n", kNoncanonical},
      {"key order",
       replace_once(replace_once(good, "\"format_version\":1,", ""), "\"revision\":4,",
                    "\"revision\":4,\"format_version\":1,"),
       kNoncanonical},
      {"undeclared key", replace_once(good, "\"revision\":4,", "\"revision\":4,\"x\":1,"), kMalformed},
      {"doubled key", replace_once(good, "\"revision\":4,", "\"revision\":4,\"revision\":4,"), kMalformed},
      {"float revision", replace_once(good, "\"revision\":4", "\"revision\":4.0"), kMalformed},
      {"negative created_revision", replace_once(good, "\"created_revision\":1", "\"created_revision\":-1"),
       kMalformed},
      {"not a uuid", replace_once(good, "d2b47c39-", "d2b47c3x-"), kMalformed},
      {"null name", replace_once(good, "\"name\":\"a b\"", "\"name\":null"), kMalformed},
      {"changed description", replace_once(good, "say \\\"hi\\\"", "say \\\"ho\\\""),
       "checkpoint deterministic identity or create request digest is inconsistent"},
      {"version 2", replace_once(good, "\"format_version\":1", "\"format_version\":2"),
       "checkpoint registry header or bounds are invalid"},
  };
  for (const auto& c : cases) {
    // Each altered text gets a checksum computed for it, so a checksum mismatch cannot be the
    // reason for the refusal.
    auto r = parse_checkpoint_registry(c.bytes, registry_checksum_file_bytes(c.bytes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), "KW_CHECKPOINT_REGISTRY_CORRUPT") << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  const std::string digits = checksum.substr(0, 64);
  std::string upper = digits;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // The digits are right in all four, apart from the capitals in the first. What fails is the
  // form: the checksum file must hold 64 lowercase digits and exactly one line feed, with no
  // carriage return.
  for (const std::string& bad : {upper + "\n", digits, digits + "\r\n", digits + "\n\n"}) {
    EXPECT_EQ(parse_checkpoint_registry(good, bad).error().message(),
              "registry checksum does not match exact bytes");
  }
}

// GCC 12 at -O3 may warn that assigning a short literal to a string copies an impossible length
// (its bug 105651), depending on how much else the translation unit inlines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
TEST(CheckpointRegistryTest, EncoderValidation) {
  struct Case {
    std::string name;
    std::function<void(Registry&)> change;
    std::string message;  // empty: valid
  };
  // Where a change breaks two rules, the message tells which is checked first. Filling up to 1025
  // active entries with copies also breaks the strict order, yet the bounds message comes back, so
  // the counts are checked before the order. 1025 and 4097 are each one above the limit.
  const std::vector<Case> cases = {
      {"format", [](Registry& r) { r.format = "x"; }, "checkpoint registry header or bounds are invalid"},
      {"too many active",
       [](Registry& r) { r.active.resize(1025, r.active[0]); },
       "checkpoint registry header or bounds are invalid"},
      {"too many tombstones",
       [](Registry& r) { r.tombstones.resize(4097, r.tombstones[0]); },
       "checkpoint registry header or bounds are invalid"},
      {"active order", [](Registry& r) { std::swap(r.active[0], r.active[1]); },
       "active checkpoints are not strictly sorted"},
      {"tombstone order", [](Registry& r) { std::swap(r.tombstones[0], r.tombstones[1]); },
       "checkpoint tombstones are not strictly sorted"},
      {"active name", [](Registry& r) { r.active[0] = make_active(" a", 1); },
       "active checkpoint name is invalid"},
      {"active description", [](Registry& r) { r.active[0] = make_active("a", 1, "tab\there"); },
       "active checkpoint description is invalid"},
      {"digest", [](Registry& r) { r.active[0].generation_manifest_sha256 = "AB"; },
       "checkpoint digest is noncanonical"},
      {"identity", [](Registry& r) { r.active[0].checkpoint_uuid = Uuid::new_v4(); },
       "checkpoint deterministic identity or create request digest is inconsistent"},
      {"created revision 0", [](Registry& r) { r.active[0] = make_active("a", 0); },
       "active checkpoint identities or revision are inconsistent"},
      {"created revision above", [](Registry& r) { r.active[0] = make_active("a", 6); },
       "active checkpoint identities or revision are inconsistent"},
      {"same active name", [](Registry& r) {
         // Sorting again puts the two entries named "a" in valid order, so the repeated name is
         // left as the reason for the refusal.
         r.active[1] = make_active("a", 2);
         std::sort(r.active.begin(), r.active.end(), active_checkpoint_less);
       },
       "active checkpoint identities or revision are inconsistent"},
      {"tombstone name", [](Registry& r) { r.tombstones[0].checkpoint.name = ".."; },
       "checkpoint tombstone name is invalid"},
      {"tombstone delete digest", [](Registry& r) {
         auto& digest = r.tombstones[0].delete_request_sha256;
         // Swaps in another hex digit, so the digest stays well formed and just no longer matches
         // its request.
         digest[0] = digest[0] == '0' ? '1' : '0';
       },
       "checkpoint tombstone identities or revisions are inconsistent"},
      {"tombstone created equals deleted", [](Registry& r) { r.tombstones[0] = make_tombstone("a", 4, 4); },
       "checkpoint tombstone identities or revisions are inconsistent"},
      {"tombstone above revision", [](Registry& r) { r.tombstones[1] = make_tombstone("a", 1, 6); },
       "checkpoint tombstone identities or revisions are inconsistent"},
      {"delete operation reused as create",
       [](Registry& r) {
         auto& t = r.tombstones[1];
         t.delete_operation_uuid = r.active[0].create_operation_uuid;
         // The digest is computed again for the borrowed UUID. Otherwise the mismatch would be
         // refused with the same message and the reuse would go untested.
         t.delete_request_sha256 = digest_hex(
             checkpoint_delete_request_digest(t.delete_operation_uuid, t.checkpoint.name, std::nullopt));
       },
       "checkpoint tombstone identities or revisions are inconsistent"},
      {"tombstones may share names", [](Registry&) {}, ""},
  };
  for (const auto& c : cases) {
    // Each change works on a new sample, so no case inherits the damage of an earlier one.
    Registry reg = sample();
    c.change(reg);
    auto r = encode_checkpoint_registry(reg);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      // What the encoder accepts, the parser must accept too and turn back into an equal registry.
      EXPECT_EQ(parse_checkpoint_registry(*r, registry_checksum_file_bytes(*r)).value(), reg);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), "KW_CHECKPOINT_REGISTRY_CORRUPT") << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

#pragma GCC diagnostic pop

TEST(CheckpointRegistryTest, SizeLimitIsInclusive) {
  // Build a registry of exactly 8 MiB: full descriptions everywhere, then the last tombstones
  // sized to fill the remaining room byte for byte.
  Registry reg;
  // Higher than any revision handed out below, since a tombstone above the registry's revision is
  // refused.
  reg.revision = 999999;
  for (int i = 0; i < 1024; ++i) {
    char name[8];
    // Padding with zeros makes all names equally long and keeps them in sorted order as they are
    // added, from a0000 to a1023.
    std::snprintf(name, sizeof name, "a%04d", i);
    reg.active.push_back(make_active(name, 1, std::string(1024, 'x')));
  }
  // Revisions rise from 100000, which keeps the tombstones in the order the encoder demands. They
  // also stay at six digits, so tombstones with equally long descriptions take equally many bytes,
  // and the arithmetic below relies on that.
  uint64_t next_revision = 100000;
  const auto tombstone = [&](size_t description) {
    return make_tombstone("t", 1, next_revision++, std::string(description, 'y'));
  };
  const auto size = [](const Registry& r) { return encode_checkpoint_registry(r).value().size(); };
  reg.tombstones.push_back(tombstone(1024));
  const size_t one = size(reg);
  reg.tombstones.push_back(tombstone(1024));
  // The cost of each further tombstone, including the comma before it, which the size with a
  // single tombstone does not show.
  const size_t step = size(reg) - one;
  // The division rounds down, and the 1 is the tombstone already counted in "one". With a limit of
  // 1250, one = 1000 and step = 100, this gives 2 + 1 = 3 tombstones, a size of 1200 and 50 bytes
  // of room.
  const size_t full = (kRegistryReadLimit - one) / step + 1;
  while (reg.tombstones.size() < full) reg.tombstones.push_back(tombstone(1024));
  // Both branches below add one more tombstone, so there must be a free place under the count
  // limit.
  ASSERT_LE(reg.tombstones.size(), kMaxCheckpointTombstones - 1);
  const size_t room = kRegistryReadLimit - size(reg);
  // What a tombstone costs when its description is empty, as each "y" takes one byte in the file.
  const size_t empty_step = step - 1024;
  // Here the last tombstone fits, and its description takes up the rest. With empty_step = 476 and
  // room = 600 the description is 124 bytes long. Room is less than a full step, so the length
  // stays below 1024.
  if (room >= empty_step) {
    reg.tombstones.push_back(tombstone(room - empty_step));
  } else {
    // Here not even an empty tombstone fits, so the one before it gives up the missing bytes. With
    // empty_step = 476 and room = 400 its description shrinks by 76 to 948, and an empty tombstone
    // then fills the file exactly.
    const size_t shrink = empty_step - room;
    // Kept for the rebuilt tombstone, so that it holds its place in the order and its number of
    // digits.
    const uint64_t revision = reg.tombstones.back().deleted_revision;
    reg.tombstones.back() = make_tombstone("t", 1, revision, std::string(1024 - shrink, 'y'));
    reg.tombstones.push_back(tombstone(0));
  }
  EXPECT_EQ(size(reg), kRegistryReadLimit);

  const uint64_t revision = reg.tombstones.back().deleted_revision;
  const size_t length = reg.tombstones.back().checkpoint.description->size();
  // One more byte goes over the limit. The description is still no longer than 1024 bytes, so the
  // total size is the only rule broken, and it has its own error code, not the one for a corrupt
  // registry.
  reg.tombstones.back() = make_tombstone("t", 1, revision, std::string(length + 1, 'y'));
  auto over = encode_checkpoint_registry(reg);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), "KW_RESOURCE_LIMIT");
  EXPECT_EQ(over.error().message(), "checkpoint registry exceeds 8 MiB");
}

TEST(CheckpointRegistryTest, NameAndDescriptionRules) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Spaces are allowed singly and inside the name, and of the names made of dots only "." and ".."
  // are refused. The two spellings of é look alike but differ in bytes: the composed one passes,
  // while e with a combining accent is refused, not converted.
  const std::vector<Case> names = {
      {"...", true},
      {"a b", true},
      {"release_1.0-rc", true},
      {"Ⅻ ٣ ²", true},
      {"", false},
      {"a  b", false},
      {" a", false},
      {"a ", false},
      {".", false},
      {"..", false},
      {"e\xCC\x81", false},  // decomposed é
      {"\xC3\xA9", true},
      {"a/b", false},
      {"a\tb", false},
      {std::string(129, 'a'), false},
  };
  // The limit counts bytes, not characters: 64 times é is 128 bytes and passes, and one more
  // letter makes 129.
  std::string two_byte_128;
  for (int i = 0; i < 64; ++i) two_byte_128 += "\xC3\xA9";
  EXPECT_TRUE(validate_checkpoint_name(two_byte_128));
  EXPECT_FALSE(validate_checkpoint_name(two_byte_128 + "a"));
  for (const auto& c : names) {
    auto r = validate_checkpoint_name(c.name);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().to_string(),
                "validation error: checkpoint name is not canonical NFC content or violates the "
                "1-128 byte grammar");
    }
  }
  EXPECT_TRUE(validate_checkpoint_description(std::nullopt));
  EXPECT_TRUE(validate_checkpoint_description(std::string()));
  EXPECT_TRUE(validate_checkpoint_description(std::string(1024, 'x')));
  // The last text ends in U+0085, a control character outside ASCII, so checking for bytes below
  // 0x20 would not be enough.
  for (const std::string& bad : {std::string(1025, 'x'), std::string("a\tb"), std::string("a\xC2\x85")}) {
    auto r = validate_checkpoint_description(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "checkpoint description exceeds 1024 UTF-8 bytes or contains controls");
  }
}

TEST(CheckpointRegistryTest, CreateAndDelete) {
  Registry reg;
  // Works on reg by reference, so the calls further down act on whatever reg has been swapped with
  // or set to by then.
  const auto create = [&](const std::string& name) {
    CheckpointCreate c;
    c.create_operation_uuid = Uuid::new_v7();
    c.name = name;
    c.generation_uuid = Uuid::new_v7();
    c.generation_manifest_sha256 = kManifestSha;
    return registry_create_checkpoint(reg, c);
  };
  ASSERT_TRUE(create("b"));
  const auto a = create("a").value();
  // Every successful create raises the revision by one, so "b" took 1 and "a" takes 2. The entry
  // for "a" is still placed first, because the active list is kept sorted and does not follow the
  // order of creation.
  EXPECT_EQ(a.created_revision, 2u);
  EXPECT_EQ(reg.active[0].name, "a");
  // A refused create leaves the revision alone; the delete that follows gets 3, not 4.
  EXPECT_EQ(create(" bad").error().code(), "KW_VALIDATION");
  const auto t = registry_delete_checkpoint(reg, 0, Uuid::new_v7(), std::nullopt, 7).value();
  EXPECT_EQ(t.checkpoint, a);
  EXPECT_EQ(t.deleted_revision, 3u);
  EXPECT_TRUE(encode_checkpoint_registry(reg));

  // Past 4096 tombstones the oldest deletion is dropped.
  reg.tombstones.assign(kMaxCheckpointTombstones, t);
  // The entries are copies of one tombstone, told apart just by their revisions, which run from 10
  // to 4105. Deleting "b", the one checkpoint still active, drops revision 10 and leaves 11 at the
  // front.
  for (size_t i = 0; i < reg.tombstones.size(); ++i) reg.tombstones[i].deleted_revision = 10 + i;
  reg.revision = 10 + kMaxCheckpointTombstones;
  ASSERT_TRUE(registry_delete_checkpoint(reg, 0, Uuid::new_v7(), std::nullopt, 8));
  EXPECT_EQ(reg.tombstones.size(), kMaxCheckpointTombstones);
  EXPECT_EQ(reg.tombstones.front().deleted_revision, 11u);

  Registry full;
  // Blank records are enough, since the refusal depends on how many there are. The name "z" is
  // valid and cannot be the cause.
  full.active.resize(kMaxActiveCheckpoints);
  std::swap(full, reg);
  EXPECT_EQ(create("z").error().message(), "active checkpoint limit is 1024");
  reg = Registry{};
  // The next revision would wrap round to 0, so the create is refused instead.
  reg.revision = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(create("z").error().message(), "checkpoint registry revision overflow");
}

TEST(CheckpointRegistryTest, ReadsFiles) {
  testing::TempDir dir;
  const auto registry = dir.path() / "registry.json";
  const auto checksum = dir.path() / "registry.json.sha256";
  // With neither file present the directory reads as an empty registry. Once one of the two
  // exists, the lack of the other is an error, as the next step shows.
  EXPECT_EQ(read_checkpoint_registry(dir.path()).value(), Registry{});

  testing::write_file(registry, golden("checkpoint_registry.json"));
  EXPECT_EQ(read_checkpoint_registry(dir.path()).error().message(),
            "checkpoint registry file is missing");
  testing::write_file(checksum, golden("checkpoint_registry.json.sha256"));
  EXPECT_EQ(read_checkpoint_registry(dir.path()).value().revision, 4u);

  std::filesystem::rename(checksum, dir.path() / "real.sha256");
  // The link leads to the right bytes, which were accepted a moment ago under the real name; being
  // a link is what gets it refused.
  ASSERT_EQ(::symlink("real.sha256", checksum.c_str()), 0);
  EXPECT_EQ(read_checkpoint_registry(dir.path()).error().message(),
            "checkpoint registry file is linked, special, or oversized");
  // Removes the link and not its target. If it stayed, the oversized text would be written through
  // it, and the link would still be the reason for the refusal.
  std::filesystem::remove(checksum);
  // A proper checksum file has 65 bytes, the digits and a line feed; 129 bytes are refused for
  // their size, before the content matters to the message.
  testing::write_file(checksum, std::string(129, 'a'));
  EXPECT_EQ(read_checkpoint_registry(dir.path()).error().message(),
            "checkpoint registry file is linked, special, or oversized");
}

}  // namespace
}  // namespace kw::storage::checkpoint_registry_test
