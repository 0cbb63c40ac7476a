/*
 * Checks the portable envelope writer and reader against exact bytes and exact errors. envelope()
 * writes a small envelope with two participants; header_of() cuts out its JSON header, and
 * with_header() puts an edited header back in front of the same payloads. Both helpers rely on one
 * layout: a 16-byte magic, an 8-byte big-endian header length, the header line, then the payloads
 * end to end. ReaderChecks expects the first failing check to be the one reported, so its table
 * also fixes the order of the checks. Limits then lowers one bound at a time.
 */
#include "storage/records/envelope_header.h"

#include <gtest/gtest.h>

#include "contract/hashing/sha256.h"
#include "record_test_util.h"

namespace kw::storage::envelope_header_test {
namespace {

using testing::replace_once;

// The text of this UUID is repeated in RoundTrip's expected header and in two ReaderChecks cases,
// so they must change together. It needs letters as well as digits, or the upper-case case would
// leave it unaltered.
const Uuid kSource = Uuid::parse("0191d3b2-7c3e-7a10-8b2c-000000000040").value();
const std::string kSchema = digest_hex(sha256(std::string_view("schema")));

// Leaves byte_length and content_sha256 unset. RoundTrip shows the writer filling them from the
// payload: 5 and the digest of "GRAPH" for the first participant.
PortableSourceParticipant participant(std::string capability, std::string family, std::string bytes) {
  ParticipantDescriptor d;
  d.capability_id = std::move(capability);
  d.record_family_id = std::move(family);
  // Built from the members because the parameters have already been moved from.
  d.relative_path = d.capability_id + "/" + d.record_family_id;
  d.encoding = "json";
  d.row_count = 1;
  d.schema_fingerprint = kSchema;
  return {d, std::move(bytes)};
}

// Both lists run in ascending order, graph before workspace, because the reader refuses a reversed
// inventory. The payloads are 5 and 3 bytes long.
std::string envelope() {
  return write_portable_envelope(kSource, {{"graph", 1}, {"workspace", 1}},
                                 {participant("graph", "snapshot", "GRAPH"),
                                  participant("workspace", "configuration", "{}\n")},
                                 EnvelopeLimits{})
      .value();
}

// Rebuilds an envelope around an edited header and the same payloads.
std::string with_header(const std::string& env, const std::string& header_line) {
  uint64_t length = 0;
  // Reads the most significant byte first: a prefix ending in 01 2C gives 1 * 256 + 44 = 300. The
  // cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the higher bits
  // where char is signed.
  for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(env[16 + i]);
  std::string out = env.substr(0, 16);
  // The length is written anew so that a longer or shorter header is still read whole and the case
  // fails on the header's content, not on truncation. The shifts run from 56 down to 0, which puts
  // the top byte first.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<uint64_t>(header_line.size()) >> (56 - 8 * i)));
  return out + header_line + env.substr(24 + length);
}

std::string header_of(const std::string& env) {
  uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(env[16 + i]);
  return env.substr(24, length);
}

TEST(EnvelopeHeaderTest, RoundTrip) {
  const std::string env = envelope();
  // The explicit 16 is needed because the magic has a NUL at index 14, where a string built from
  // the bare literal would end.
  EXPECT_EQ(env.substr(0, 16), std::string("knotwright-exp\0\n", 16));
  const std::string header = header_of(env);
  // Comparing the whole header pins the key order, the absence of spaces and the closing line
  // feed. The relative_path that participant() sets has no key here.
  EXPECT_EQ(header,
            "{\"format\":\"knotwright-portable-export\",\"format_version\":1,\"source_generation_uuid\":"
            "\"0191d3b2-7c3e-7a10-8b2c-000000000040\",\"capabilities\":[{\"capability_id\":\"graph\","
            "\"capability_version\":1},{\"capability_id\":\"workspace\",\"capability_version\":1}],"
            "\"participants\":[{\"capability_id\":\"graph\",\"capability_version\":1,\"record_family_id\":"
            "\"snapshot\",\"record_version\":1,\"encoding\":\"json\",\"schema_fingerprint\":\"" + kSchema +
            "\",\"row_count\":1,\"byte_length\":5,\"content_sha256\":\"" +
            digest_hex(sha256(std::string_view("GRAPH"))) +
            "\"},{\"capability_id\":\"workspace\",\"capability_version\":1,\"record_family_id\":"
            "\"configuration\",\"record_version\":1,\"encoding\":\"json\",\"schema_fingerprint\":\"" +
            kSchema + "\",\"row_count\":1,\"byte_length\":3,\"content_sha256\":\"" +
            digest_hex(sha256(std::string_view("{}\n"))) + "\"}]}\n");
  // The payload area carries no separators, so "GRAPH{}\n" can only be split by the byte_length
  // values, 5 and then 3, in header order.
  const auto read = read_portable_envelope(env, EnvelopeLimits{}).value();
  ASSERT_EQ(read.payloads.size(), 2u);
  EXPECT_EQ(read.payloads[0], "GRAPH");
  EXPECT_EQ(read.payloads[1], "{}\n");
}

TEST(EnvelopeHeaderTest, ReaderChecks) {
  const std::string env = envelope();
  const std::string h = header_of(env);
  const std::string graph_digest = digest_hex(sha256(std::string_view("GRAPH")));
  std::string upper_digest = graph_digest;
  for (auto& ch : upper_digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto rehead = [&](const std::string& header) { return with_header(env, header); };
  struct Case {
    std::string name;
    std::string bytes;
    std::string code;
    std::string message;
  };
  const std::string kCorrupt = "KW_PROJECT_CORRUPT";
  // Entries are arranged to pass the checks ahead of the one they name. "short" keeps the whole
  // magic but ends inside the length field, and still gets the magic error; 30 bytes leave 6 of
  // the header. zeta sorts after graph, so the order check passes and support is what fails.
  // Patterns ending in "1}" match a capability entry alone, since a participant's version is
  // followed by record_family_id. GRAPh is as long as GRAPH, which is in upper case only in the
  // payload, so the digest is what differs.
  const std::vector<Case> cases = {
      {"magic", "x" + env.substr(1), kCorrupt, "portable envelope magic is invalid"},
      {"short", env.substr(0, 20), kCorrupt, "portable envelope magic is invalid"},
      {"header truncated", env.substr(0, 30), kCorrupt, "portable envelope header is truncated"},
      {"space after colon", rehead(replace_once(h, "\"format\":", "\"format\": ")), kCorrupt,
       "portable envelope header is not canonical"},
      {"no line feed", rehead(h.substr(0, h.size() - 1)), kCorrupt, "portable envelope header is not canonical"},
      {"undeclared key", rehead(replace_once(h, "\"encoding\":\"json\"", "\"encoding\":\"json\",\"comment\":\"x\"")),
       kCorrupt, "portable envelope header is not valid canonical JSON"},
      {"version 2", rehead(replace_once(h, "\"format_version\":1", "\"format_version\":2")),
       "KW_UNSUPPORTED_PROJECT_FORMAT", "portable envelope format or version is unsupported"},
      {"uuid not a uuid", rehead(replace_once(h, "0191d3b2-7c3e-7a10-8b2c-000000000040", "nope")), kCorrupt,
       "portable envelope generation UUID is invalid"},
      {"uuid upper case", rehead(replace_once(h, "0191d3b2-7c3e-7a10-8b2c-000000000040", "0191D3B2-7C3E-7A10-8B2C-000000000040")),
       kCorrupt, "portable envelope generation UUID is not canonical"},
      {"capabilities reversed",
       rehead(replace_once(h, "\"capability_id\":\"graph\",\"capability_version\":1},{\"capability_id\":\"workspace\"",
                           "\"capability_id\":\"workspace\",\"capability_version\":1},{\"capability_id\":\"graph\"")),
       kCorrupt, "portable capability inventory is not canonical"},
      {"capability version 0", rehead(replace_once(h, "\"capability_id\":\"workspace\",\"capability_version\":1}",
                                                   "\"capability_id\":\"workspace\",\"capability_version\":0}")),
       kCorrupt, "portable capability inventory is not canonical"},
      {"unsupported capability", rehead(replace_once(h, "\"capability_id\":\"workspace\",\"capability_version\":1}",
                                                     "\"capability_id\":\"zeta\",\"capability_version\":1}")),
       "KW_UNSUPPORTED_CAPABILITY_VERSION", "portable capability zeta@1 is unsupported"},
      {"bad identifier", rehead(replace_once(h, "\"record_family_id\":\"snapshot\"", "\"record_family_id\":\"Snap\"")),
       kCorrupt, "portable envelope contains an invalid machine identifier"},
      {"same pair twice", rehead(replace_once(h, "\"capability_id\":\"workspace\",\"capability_version\":1,\"record_family_id\":\"configuration\"",
                                              "\"capability_id\":\"graph\",\"capability_version\":1,\"record_family_id\":\"snapshot\"")),
       kCorrupt, "portable participant inventory is not canonical"},
      {"upper-case digest", rehead(replace_once(h, graph_digest, upper_digest)), kCorrupt,
       "portable envelope digest is invalid"},
      {"payload altered", replace_once(env, "GRAPH", "GRAPh"), kCorrupt,
       "portable participant content digest does not match"},
      {"csv", rehead(replace_once(h, "\"encoding\":\"json\"", "\"encoding\":\"csv\"")), kCorrupt,
       "portable participant encoding is unsupported"},
      {"capability version differs",
       rehead(replace_once(h, "\"capability_version\":1,\"record_family_id\":\"snapshot\"",
                           "\"capability_version\":2,\"record_family_id\":\"snapshot\"")),
       kCorrupt, "portable participant capability is not declared"},
      {"trailing byte", env + "x", kCorrupt, "portable envelope has trailing bytes"},
      {"truncated payload", env.substr(0, env.size() - 1), kCorrupt, "portable participant is truncated"},
  };
  for (const auto& c : cases) {
    auto r = read_portable_envelope(c.bytes, EnvelopeLimits{});
    // Fatal, so that error() is not asked of a result that holds a value.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(EnvelopeHeaderTest, Limits) {
  EnvelopeLimits small;
  small.max_participants = 1;
  EXPECT_EQ(read_portable_envelope(envelope(), small).error().message(),
            "portable participant count exceeds limit");
  // Back to the defaults, or the participant count limit of 1 would still be in force for the next
  // check.
  small = {};
  // One less than the 5 bytes of GRAPH.
  small.max_participant_bytes = 4;
  EXPECT_EQ(read_portable_envelope(envelope(), small).error().message(), "portable participant exceeds limit");
  small = {};
  small.max_header_bytes = 100;
  EXPECT_EQ(read_portable_envelope(envelope(), small).error().code(), "KW_RESOURCE_LIMIT");
  // The writer enforces the header limit as well. Its two 64-digit digests alone take even this
  // one-participant header past 100 bytes.
  EXPECT_EQ(write_portable_envelope(kSource, {{"graph", 1}}, {participant("graph", "snapshot", "GRAPH")}, small)
                .error()
                .message(),
            "portable header exceeds limit");
  small = {};
  small.max_envelope_bytes = 10;
  EXPECT_EQ(read_portable_envelope(envelope(), small).error().message(), "portable envelope exceeds limit");
  EnvelopeLimits exact;
  // The limit is inclusive: an envelope of exactly the maximum size is still read.
  exact.max_envelope_bytes = envelope().size();
  EXPECT_TRUE(read_portable_envelope(envelope(), exact));
}

}  // namespace
}  // namespace kw::storage::envelope_header_test
