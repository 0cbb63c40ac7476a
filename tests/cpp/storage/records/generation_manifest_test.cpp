/*
 * Checks how a committed generation is encoded, parsed and found on disk, by exact bytes and exact
 * messages. CURRENT is a one-line JSON record holding a generation UUID and the SHA-256 of that
 * generation's manifest, so reading goes from CURRENT to a pointer and on to the manifest, whose
 * bytes must hash to the pointer's digest. The golden files, kGeneration and sample_manifest()
 * therefore belong together: new manifest bytes mean a new CURRENT too. Most tests edit a good
 * text or manifest and expect the first failing check to be reported; the last one follows the
 * path through real files.
 */
#include "storage/records/generation_manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "record_test_util.h"

namespace kw::storage::generation_manifest_test {
namespace {

using testing::golden;
using testing::replace_once;

// Must equal the UUID in both golden files; it is also the expected UUID handed to the parser and
// the validator, and the directory name in the file test.
const Uuid kGeneration = Uuid::parse("0191d3b2-7c3e-7a10-8b2c-0123456789ab").value();

// Builds the manifest that the golden file encodes. parent_generation_uuid stays unset, which the
// golden text shows as null.
GenerationManifest sample_manifest() {
  GenerationManifest m;
  m.generation_uuid = kGeneration.to_string();
  m.transaction_uuid = "0191d3b2-7c3e-7a10-8b2c-00000000000f";
  m.capabilities = {{"graph", 1}, {"workspace", 1}};
  // Declaring family as std::string converts the literals, so the + expressions below join strings
  // instead of adding pointers.
  for (const std::string family : {"ontology", "configuration"}) {
    // The stand-alone content gives a real length and digest without a file: "configuration-bytes"
    // is 13 + 6 = 19 bytes, the byte_length that ManifestBytesChecks edits.
    const std::string content = family + "-bytes";
    ParticipantDescriptor p;
    p.capability_id = "workspace";
    p.record_family_id = family;
    p.relative_path = "workspace/" + family + ".json";
    p.encoding = "json";
    p.byte_length = content.size();
    p.row_count = 1;
    p.schema_fingerprint = digest_hex(sha256("workspace/" + family + "@1"));
    p.content_sha256 = digest_hex(sha256(content));
    m.participants.push_back(p);
  }
  // Validation accepts the participants in one order only, and the loop pushes ontology ahead of
  // configuration, so the list has to be sorted before it is encoded or compared.
  sort_participants(m.participants);
  return m;
}

TEST(GenerationManifestTest, GoldenBytes) {
  const GenerationManifest m = sample_manifest();
  const std::string manifest = golden("generation_manifest.json");
  EXPECT_EQ(manifest_file_bytes(m), manifest);
  const std::string current = golden("CURRENT");
  // The size is fixed by the fixed-width values: with a 36-character UUID and a 64-digit digest
  // the JSON object takes 203 bytes, and the line feed makes 204.
  EXPECT_EQ(current.size(), 204u);
  // The digest is taken over the golden manifest's bytes as stored, which ties the two golden
  // files to each other.
  EXPECT_EQ(current_file_bytes(make_current_record(kGeneration, sha256(manifest))), current);

  const CurrentPointer pointer = parse_current_bytes(current).value();
  EXPECT_EQ(pointer.generation_uuid, kGeneration);
  // Parsing gets the UUID and digest from outside the manifest, then the result is compared with
  // the struct, so encoding and decoding are checked in both directions.
  EXPECT_EQ(parse_generation_manifest(manifest, kGeneration, pointer.manifest_sha256,
                                      ManifestDigestSource::kCurrent)
                .value(),
            m);
}

TEST(GenerationManifestTest, CurrentLineChecks) {
  const std::string good = golden("CURRENT");
  // CURRENT without its final line feed, for cases that put something else at the end.
  const std::string body = good.substr(0, good.size() - 1);
  struct Case {
    std::string name;
    std::string bytes;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", "", "KW_PROJECT_CORRUPT", "CURRENT is not one canonical JSON line"},
      {"no line feed", body, "KW_PROJECT_CORRUPT", "CURRENT is not one canonical JSON line"},
      {"two line feeds", good + "\n", "KW_PROJECT_CORRUPT", "CURRENT is not one canonical JSON line"},
      {"indented", replace_once(good, ",", ",\n  "), "KW_PROJECT_CORRUPT",
       "CURRENT is not one canonical JSON line"},
      {"carriage return", body + "\r\n", "KW_PROJECT_CORRUPT", "CURRENT is not canonical JSON"},
      {"space after colon", replace_once(good, "\"format\":", "\"format\": "), "KW_PROJECT_CORRUPT",
       "CURRENT is not canonical JSON"},
      {"escaped letter", replace_once(good, "knotwright-project", "\\u006bnotwright-project"),
       "KW_PROJECT_CORRUPT", "CURRENT is not canonical JSON"},
      {"escaped solidus", replace_once(good, "knotwright-project", "knotwright\\/project"),
       "KW_PROJECT_CORRUPT", "CURRENT is not canonical JSON"},
      {"key order",
       replace_once(replace_once(good, "\"format\":\"knotwright-project\",", ""), "}",
                    ",\"format\":\"knotwright-project\"}"),
       "KW_PROJECT_CORRUPT", "CURRENT is not canonical JSON"},
      {"trailing bytes", body + "x\n", "KW_PROJECT_CORRUPT", "CURRENT is invalid JSON"},
      {"repeated key", replace_once(good, "{", "{\"format_version\":1,"), "KW_PROJECT_CORRUPT",
       "CURRENT is invalid JSON"},
      {"undeclared key", replace_once(good, "{", "{\"extra\":1,"), "KW_PROJECT_CORRUPT",
       "CURRENT is invalid JSON"},
      {"float version", replace_once(good, "\"format_version\":1", "\"format_version\":1.0"),
       "KW_PROJECT_CORRUPT", "CURRENT is invalid JSON"},
      {"exponent version", replace_once(good, "\"format_version\":1", "\"format_version\":1e0"),
       "KW_PROJECT_CORRUPT", "CURRENT is invalid JSON"},
      {"negative version", replace_once(good, "\"format_version\":1", "\"format_version\":-1"),
       "KW_PROJECT_CORRUPT", "CURRENT is invalid JSON"},
      {"version 2", replace_once(good, "\"format_version\":1", "\"format_version\":2"),
       "KW_UNSUPPORTED_PROJECT_FORMAT", "project format version is not supported"},
      {"other format", replace_once(good, "knotwright-project", "knotwright-projects"),
       "KW_UNSUPPORTED_PROJECT_FORMAT", "project format version is not supported"},
      {"upper-case uuid", replace_once(good, "0191d3b2", "0191D3B2"), "KW_PROJECT_CORRUPT",
       "UUID is not lowercase canonical hyphenated form"},
      {"bad digest", replace_once(good, "_sha256\":\"", "_sha256\":\"A"), "KW_PROJECT_CORRUPT",
       "SHA-256 is not 64 lowercase hexadecimal bytes"},
  };
  for (const auto& c : cases) {
    auto r = parse_current_bytes(c.bytes);
    // Stops at the first case that parses, since there would be no error to look at.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // The array form reads and then fails the comparison.
  const CurrentRecord rec = decode_current_record(good).value();
  // The line feed lets the array through the line-shape check, so that the later comparison is
  // what rejects it.
  const std::string array = "[\"" + rec.format + "\",1,\"" + rec.generation_uuid + "\",\"" +
                            rec.generation_manifest_sha256 + "\"]\n";
  // Shows that the decoder alone is more lenient than the format: it takes the fields by position
  // as well as by key. A caller that needs the canonical form must go through parse_current_bytes.
  EXPECT_TRUE(decode_current_record(array));
  EXPECT_EQ(parse_current_bytes(array).error().message(), "CURRENT is not canonical JSON");
}

// GCC 12 at -O3 may warn that assigning a short literal to a string copies an impossible length
// (its bug 105651), depending on how much else the translation unit inlines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
TEST(GenerationManifestTest, ManifestValidation) {
  struct Case {
    std::string name;
    // Edits a valid manifest in place. The generic lambdas below are instantiated with
    // GenerationManifest when they are stored here.
    std::function<void(GenerationManifest&)> change;
    std::string message;  // empty: valid
  };
  // Changes are chosen to break one rule while earlier ones hold. "Graph" goes in at the front
  // because capital G sorts before g in ASCII, so the order stays ascending and the identifier is
  // what fails. pop_back removes workspace, which both participants use, and keeps graph, which
  // has a rule of its own. Sixty-five letters a are all lower case, so that message covers length
  // too. "./x.json" and "a/../x.json" are refused, while "a//b.json" and "a/./b.json" are accepted
  // as they stand. csv passes because validation does not judge encoding names.
  const std::vector<Case> cases = {
      {"format", [](auto& m) { m.format = "knotwright-generations"; },
       "generation manifest format is invalid"},
      {"version", [](auto& m) { m.format_version = 2; }, "generation manifest format is invalid"},
      {"other uuid", [](auto& m) { m.generation_uuid = Uuid::new_v7().to_string(); },
       "generation manifest UUID does not match CURRENT"},
      {"bad transaction", [](auto& m) { m.transaction_uuid = "x"; }, "UUID is invalid"},
      {"bad parent", [](auto& m) { m.parent_generation_uuid = "0191D3B2-7C3E-7A10-8B2C-0123456789AB"; },
       "UUID is not lowercase canonical hyphenated form"},
      {"capabilities reversed", [](auto& m) { std::swap(m.capabilities[0], m.capabilities[1]); },
       "generation capabilities are not in canonical order"},
      {"graph twice", [](auto& m) { m.capabilities[1] = {"graph", 1}; },
       "generation capabilities are not in canonical order"},
      {"bad capability id", [](auto& m) { m.capabilities.insert(m.capabilities.begin(), {"Graph", 1}); },
       "machine identifier is not lowercase ASCII"},
      {"capability version 0", [](auto& m) { m.capabilities[1].capability_version = 0; },
       "capability version must be positive"},
      {"graph version 2", [](auto& m) { m.capabilities[0].capability_version = 2; },
       "generation manifest must declare graph capability version 1"},
      {"participants reversed", [](auto& m) { std::swap(m.participants[0], m.participants[1]); },
       "generation participants are not in canonical order"},
      {"duplicate participant", [](auto& m) { m.participants[1] = m.participants[0]; },
       "generation participants are not in canonical order"},
      {"family id", [](auto& m) { m.participants[0].record_family_id = std::string(65, 'a'); },
       "machine identifier is not lowercase ASCII"},
      {"record version 0", [](auto& m) { m.participants[0].record_version = 0; },
       "participant contract versions must be positive"},
      {"undeclared capability", [](auto& m) { m.capabilities.pop_back(); },
       "participant capability is not declared"},
      {"version mismatch", [](auto& m) { m.capabilities[1].capability_version = 2; },
       "participant capability version does not match its declaration"},
      {"empty path", [](auto& m) { m.participants[0].relative_path = ""; },
       "participant path is not a normalized relative path"},
      {"rooted path", [](auto& m) { m.participants[0].relative_path = "/workspace/x.json"; },
       "participant path is not a normalized relative path"},
      {"drive path", [](auto& m) { m.participants[0].relative_path = "C:x.json"; },
       "participant path is not a normalized relative path"},
      {"dot first", [](auto& m) { m.participants[0].relative_path = "./x.json"; },
       "participant path is not a normalized relative path"},
      {"dot dot", [](auto& m) { m.participants[0].relative_path = "a/../x.json"; },
       "participant path is not a normalized relative path"},
      {"doubled separator", [](auto& m) { m.participants[0].relative_path = "a//b.json"; }, ""},
      {"inner dot", [](auto& m) { m.participants[0].relative_path = "a/./b.json"; }, ""},
      {"bad content digest", [](auto& m) { m.participants[0].content_sha256 = "00"; },
       "SHA-256 is not 64 lowercase hexadecimal bytes"},
      {"bad schema digest", [](auto& m) { m.participants[1].schema_fingerprint += "0"; },
       "SHA-256 is not 64 lowercase hexadecimal bytes"},
      {"other encoding", [](auto& m) { m.participants[0].encoding = "csv"; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one case's damage does not reach the next.
    GenerationManifest m = sample_manifest();
    c.change(m);
    auto r = validate_generation_manifest(m, kGeneration);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name;
      // Valid cases must skip the error checks, as their result holds no error.
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), "KW_PROJECT_CORRUPT") << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

#pragma GCC diagnostic pop

TEST(GenerationManifestTest, ManifestBytesChecks) {
  const std::string good = golden("generation_manifest.json");
  // Hashes the edited bytes themselves, so the digest check passes and the JSON checks behind it
  // are reached.
  const auto check = [&](const std::string& bytes, ManifestDigestSource source) {
    return parse_generation_manifest(bytes, kGeneration, sha256(bytes), source);
  };
  // One changed byte no longer matches the digest CURRENT holds, even though it is valid.
  const std::string changed = replace_once(good, "\"byte_length\":19", "\"byte_length\":18");
  // Here the digest is that of the unedited text, so the mismatch is reported before the content
  // is judged.
  EXPECT_EQ(parse_generation_manifest(changed, kGeneration, sha256(good),
                                      ManifestDigestSource::kCurrent)
                .error()
                .message(),
            "selected generation manifest digest does not match CURRENT");
  // The source changes only the wording of the error: the same bytes and digest fail either way,
  // with the message naming where the digest came from.
  EXPECT_EQ(parse_generation_manifest(changed, kGeneration, sha256(good),
                                      ManifestDigestSource::kCheckpoint)
                .error()
                .message(),
            "selected generation manifest digest does not match checkpoint");
  // A missing parent decodes like a null one, but encoding writes the null out again, so the bytes
  // differ from the input. Optional keys must therefore be present in the file.
  EXPECT_EQ(check(replace_once(good, "\"parent_generation_uuid\":null,", ""),
                  ManifestDigestSource::kCurrent)
                .error()
                .message(),
            "generation manifest is not canonical JSON");
  // An undeclared key fails in decoding, before the canonical comparison, hence the other message.
  EXPECT_EQ(check(replace_once(good, "{", "{\"x\":1,"), ManifestDigestSource::kCurrent)
                .error()
                .message(),
            "generation manifest is invalid JSON");
}

// Names are matched by case: "json" is known and "JSON" is an error, with no fallback to a default
// encoding.
TEST(GenerationManifestTest, ParticipantEncodings) {
  EXPECT_EQ(parse_participant_encoding("parquet").value(), ParticipantEncoding::kParquet);
  EXPECT_EQ(parse_participant_encoding("json").value(), ParticipantEncoding::kJson);
  EXPECT_EQ(parse_participant_encoding("JSON").error().to_string(),
            "validation error: committed participant has unsupported encoding");
}

TEST(GenerationManifestTest, ReadsFilesWithoutFollowingLinks) {
  testing::TempDir dir;
  const auto root = dir.path();
  // A missing CURRENT in an existing directory means a project with nothing committed, and has its
  // own code so that callers can tell it from a damaged one.
  EXPECT_EQ(read_current_bytes(root).error().code(), "KW_PROJECT_UNINITIALIZED");
  EXPECT_EQ(read_current_bytes(root).error().message(), "project has no committed generation");

  testing::write_file(root / "real", golden("CURRENT"));
  // The link's target holds valid bytes, so being a link is the only reason left for the refusal.
  ASSERT_EQ(::symlink((root / "real").c_str(), (root / "CURRENT").c_str()), 0);
  EXPECT_EQ(read_current_bytes(root).error().message(),
            "CURRENT is missing, linked, oversized, or unreadable");
  // Removes the link itself and not its target, so that the next write creates a regular file at
  // this path.
  std::filesystem::remove(root / "CURRENT");
  // Blank content would fail parsing too, but the expected message is the reader's own: 1025 bytes
  // are refused before anything is parsed.
  testing::write_file(root / "CURRENT", std::string(1025, ' '));
  EXPECT_EQ(read_current_bytes(root).error().message(),
            "CURRENT is missing, linked, oversized, or unreadable");
  testing::write_file(root / "CURRENT", golden("CURRENT"));
  const auto pointer = parse_current_bytes(read_current_bytes(root).value()).value();

  // CURRENT is valid by now but the generation it names has no manifest yet. That is an error, not
  // an uninitialized project.
  EXPECT_EQ(read_generation_manifest(root, pointer.generation_uuid, pointer.manifest_sha256,
                                     ManifestDigestSource::kCurrent)
                .error()
                .message(),
            "selected generation manifest is missing or invalid");
  // The manifest's place is derived from the UUID: generations, then the UUID in lower-case text,
  // then manifest.json.
  testing::write_file(root / "generations" / kGeneration.to_string() / "manifest.json",
                      golden("generation_manifest.json"));
  // Succeeds only because the stored bytes hash to the digest in CURRENT; other manifest text at
  // this path would be refused.
  EXPECT_TRUE(read_generation_manifest(root, pointer.generation_uuid, pointer.manifest_sha256,
                                       ManifestDigestSource::kCurrent));
}

}  // namespace
}  // namespace kw::storage::generation_manifest_test
