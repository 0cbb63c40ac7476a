/*
 * Moves whole projects through export and import on temporary directories and checks what ends up
 * as the target's current generation. The flow is mostly the same: build a small source project,
 * export it to an envelope file, import that file under a fixed key, then read the target back
 * from disk. Damaged envelopes come from editing the header line or payloads of a sound one. Races
 * and crashes are staged with an I/O hook that the store calls during its file work, so a swap, a
 * competing write or an exit happens at a chosen step. Engines are confined to short scopes,
 * because an ordinary open can itself publish a generation.
 */
#include "api/portable/portable_envelopes.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/checkpoints/checkpoints.h"
#include "api/engine/capabilities.h"
#include "api/engine/engine.h"
#include "api/knowledge/algorithm_run_registry.h"
#include "api/query/statement_entry.h"
#include "contract/hashing/sha256.h"
#include "knowledge/runs/algorithm_runs.h"
#include "storage/portable/import_target.h"
#include "storage/portable/portable_test_util.h"
#include "storage/project/file_io.h"
#include "storage/project/generation_handle.h"
#include "storage/project/project_test_util.h"
#include "storage/project/reclaim_removal.h"
#include "storage/records/envelope_header.h"

namespace kw::api::portable_envelopes_test {
namespace {

namespace fs = std::filesystem;
using storage::testing::fails_with;
using storage::testing::read_file;
using storage::testing::run_in_child;
using storage::testing::TempDir;
using storage::testing::write_file;

// Builds a fixed key that differs from the others only in its last byte: key(1) is
// 01000000-0000-7000-8000-000000000001. Version 7 and the variant bits are set, so it has the form
// of a real UUID, and a test can recompute imported_generation_uuid(key(1)) at any point.
Uuid key(uint8_t n) {
  Uuid::Bytes b{};
  b[0] = 0x01;
  b[6] = 0x70;
  b[8] = 0x80;
  b[15] = n;
  return Uuid(b);
}

// Creates the directory first, so the same call serves both a new project and a reopened one. The
// streamed error() is evaluated only when the expectation fails, so it is not touched on success.
KnotWright open_engine(const fs::path& root) {
  fs::create_directories(root);
  auto engine = KnotWright::open(root.string(), WriteOptions{});
  EXPECT_TRUE(engine) << engine.error().to_string();
  return std::move(*engine);
}

// Goes through an ordinary open, which may close a run left open and publish on top. Use it only
// after checks that depend on the current generation or on open runs. The count is a single int64
// in the first column of the first batch.
int64_t node_count(const fs::path& root) {
  const KnotWright engine = open_engine(root);
  auto counted = execute(engine, "MATCH (n) RETURN count(n) AS c");
  EXPECT_TRUE(counted) << counted.error().to_string();
  return std::static_pointer_cast<arrow::Int64Array>(counted->batches.at(0)->column(0))->Value(0);
}

// Reads the current generation from the directory without opening an engine, so looking does not
// change what is looked at.
Uuid current_of(const fs::path& root) {
  return storage::resolve_current_generation(root).value().generation_uuid;
}

// A project with a graph snapshot and the knowledge tables: every kind of participant.
void make_source(const fs::path& root) {
  const KnotWright engine = open_engine(root);
  // Two nodes and one relationship: this is the 2 that node_count expects in the targets further
  // down.
  ASSERT_TRUE(execute(engine, "CREATE (:P {n: 1})-[:R]->(:P {n: 2})"));
  ASSERT_TRUE(enable_capability(engine, {ProjectCapability::kKnowledge, 1, key(200), std::nullopt}));
}

PortableExportReceipt export_current(const fs::path& root, const fs::path& out) {
  // With no checkpoint name given, the export takes the current generation, and the receipt's
  // source reads "current".
  auto exported = export_portable_envelope(root, {out, std::nullopt});
  EXPECT_TRUE(exported) << exported.error().to_string();
  return *exported;
}

// Hands back the Result unchecked, because many callers expect a refusal and look at its code and
// message.
Result<PortableImportReceipt> import_into(const fs::path& root, const fs::path& input, const Uuid& k) {
  return import_portable_envelope(root, {input, k});
}

// The envelope rebuilt after `edit` changed its header and payloads; lengths and digests follow
// the payloads, so the result is valid by digest.
std::string rebuilt(const std::string& envelope,
                    const std::function<void(storage::EnvelopeHeader&, std::vector<std::string>&)>& edit) {
  const auto read = storage::read_portable_envelope(envelope, {}).value();
  storage::EnvelopeHeader header = read.header;
  // Copies the payloads into strings of their own, so that edit may change their length.
  std::vector<std::string> payloads(read.payloads.begin(), read.payloads.end());
  edit(header, payloads);
  // Header entry i describes payload i, so an edit that reorders one list must reorder the other.
  // Without new lengths and digests the reader would refuse the envelope before it tried to decode
  // the changed payload.
  for (size_t i = 0; i < payloads.size(); ++i) {
    header.participants[i].byte_length = payloads[i].size();
    header.participants[i].content_sha256 = digest_hex(sha256(payloads[i]));
  }
  // Passes on only the first 24 bytes and the header line, newline included, and then appends the
  // edited payloads. Handing over the whole envelope would leave the old payloads in front of the
  // new ones.
  std::string out = storage::portable_testing::with_header_line(
      envelope.substr(0, 24 + storage::portable_testing::envelope_header_line(envelope).size()),
      storage::encode_envelope_header(header) + "\n");
  for (const auto& p : payloads) out += p;
  return out;
}

// Two exports of an unchanged project must give the same digest, so nothing such as a clock
// reading or a random value may enter the envelope.
TEST(PortableEnvelopesTest, ExportImportExport) {
  const TempDir dir;
  const fs::path source = dir.path() / "source";
  make_source(source);
  const PortableExportReceipt first = export_current(source, dir.path() / "g1.kwx");
  const PortableExportReceipt second = export_current(source, dir.path() / "g2.kwx");
  EXPECT_EQ(first.contract, "knotwright-portable-export/1");
  EXPECT_EQ(first.source, "current");
  EXPECT_EQ(first.checkpoint, std::nullopt);
  EXPECT_EQ(first.generation_uuid, current_of(source));
  EXPECT_EQ(first.output, dir.path() / "g1.kwx");
  EXPECT_EQ(first.envelope_sha256, second.envelope_sha256);
  EXPECT_EQ(first.participant_count, second.participant_count);
  const std::string bytes = read_file(dir.path() / "g1.kwx");
  EXPECT_EQ(first.byte_length, bytes.size());
  EXPECT_EQ(first.envelope_sha256, digest_hex(sha256(bytes)));

  // Neither "missing" nor "target" exists yet, so the import has to create the parent directory as
  // well.
  const fs::path target = dir.path() / "missing" / "target";
  const PortableImportReceipt imported = import_into(target, dir.path() / "g1.kwx", key(1)).value();
  EXPECT_EQ(imported.contract, "knotwright-portable-import/1");
  EXPECT_EQ(imported.source_generation_uuid, first.generation_uuid);
  // The new generation's UUID is derived from the key alone, not taken from the source. This is
  // what lets a later call with the same key recognise its own work.
  EXPECT_EQ(imported.generation_uuid, imported_generation_uuid(key(1)));
  EXPECT_EQ(imported.generation_uuid.version(), 5);
  EXPECT_EQ(imported.envelope_sha256, first.envelope_sha256);
  EXPECT_FALSE(imported.idempotent_replay);
  EXPECT_EQ(current_of(target), imported.generation_uuid);
  EXPECT_EQ(node_count(target), 2);

  // Exported again, the envelope differs only in the source generation it names.
  const PortableExportReceipt again = export_current(target, dir.path() / "g3.kwx");
  // Both UUID texts have the same length, so the replacement shifts no bytes. Only the first
  // occurrence is replaced, so the comparison also requires that the source generation is named
  // just once.
  std::string expected = bytes;
  const std::string from = first.generation_uuid.to_string();
  expected.replace(expected.find(from), from.size(), imported.generation_uuid.to_string());
  EXPECT_EQ(read_file(dir.path() / "g3.kwx"), expected);
  EXPECT_EQ(again.participant_count, first.participant_count);

  // The same key into another directory gives the same generation.
  const auto elsewhere = import_into(dir.path() / "other", dir.path() / "g1.kwx", key(1)).value();
  EXPECT_EQ(elsewhere.generation_uuid, imported.generation_uuid);
}

TEST(PortableEnvelopesTest, CheckpointExport) {
  const TempDir dir;
  const fs::path source = dir.path() / "source";
  make_source(source);
  // Taken before the checkpoint and the extra node, this is the generation the checkpoint has to
  // name. The later write moves the current generation on, so the two exports would differ.
  const Uuid pinned = current_of(source);
  {
    const KnotWright engine = open_engine(source);
    ASSERT_TRUE(checkpoint(engine, {"before", std::nullopt, key(50), std::nullopt}));
    ASSERT_TRUE(execute(engine, "CREATE (:P {n: 3})"));
  }
  const fs::path cwd = fs::current_path();
  // A relative output path is resolved against the working directory, so the test moves there for
  // the two exports. The old directory is restored before the first ASSERT, because an early
  // return would otherwise leave the process in a directory that TempDir is about to remove.
  fs::current_path(dir.path());
  auto exported = export_portable_envelope(source, {"c.kwx", std::string("before")});
  auto missing = export_portable_envelope(source, {"c.kwx", std::string("nope")});
  fs::current_path(cwd);
  ASSERT_TRUE(exported) << exported.error().to_string();
  EXPECT_EQ(exported->source, "checkpoint");
  EXPECT_EQ(exported->checkpoint, "before");
  EXPECT_EQ(exported->generation_uuid, pinned);
  EXPECT_NE(exported->generation_uuid, current_of(source));
  // The receipt repeats the path as the caller gave it and does not make it absolute.
  EXPECT_EQ(exported->output, fs::path("c.kwx"));
  // The source is looked up before the destination, which exists by now.
  EXPECT_TRUE(fails_with(missing, "KW_CHECKPOINT_NOT_FOUND", "checkpoint name does not exist"));
  const auto imported = import_into(dir.path() / "t", dir.path() / "c.kwx", key(2)).value();
  EXPECT_EQ(imported.source_generation_uuid, pinned);
  // Two nodes, not three: the import holds the checkpoint's state without the node created after
  // it.
  EXPECT_EQ(node_count(dir.path() / "t"), 2);
}

// Every message the envelope reader gives, and every truncation of a small envelope: nothing is
// created, not even the missing target directory.
TEST(PortableEnvelopesTest, BadEnvelopesCreateNothing) {
  const TempDir dir;
  const std::string golden = read_file(storage::portable_testing::golden_envelope_path());
  const std::string h = storage::portable_testing::envelope_header_line(golden);
  // Replaces the first occurrence in the header line and puts the line back into the golden
  // envelope. If the text is not found, std::string::replace throws on the npos position, so a
  // stale pattern stops the test instead of passing with an unchanged envelope.
  const auto rehead = [&](const std::string& from, const std::string& to) {
    std::string line = h;
    line.replace(line.find(from), from.size(), to);
    return storage::portable_testing::with_header_line(golden, line);
  };
  // The 105 bytes right after the header line are a payload whose digest stands in the header.
  // Computing the digest here lets a case swap it for its uppercase form, which names the same
  // value but is refused as a spelling.
  const std::string digest = digest_hex(sha256(golden.substr(24 + h.size(), 105)));
  std::string upper = digest;
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string kCorrupt = "KW_PROJECT_CORRUPT";
  struct Case {
    std::string bytes;
    // An empty code and message mean that only the refusal itself is checked, as the truncations
    // do.
    std::string code;
    std::string message;
  };
  // Each edit is small enough to trip one particular check. Dropping the last byte breaks the
  // length, while replacing it with "x" keeps the length and breaks the digest. A final "Z" is no
  // hex digit, whereas the uppercase UUID parses but is not canonical. The capability zzz sorts
  // after workspace, so the order stays canonical and only the unknown name is refused. Renaming
  // ontology to configuration yields a duplicate, reported as an inventory that is not canonical.
  std::vector<Case> cases = {
      {"x" + golden.substr(1), kCorrupt, "portable envelope magic is invalid"},
      {golden.substr(0, 40), kCorrupt, "portable envelope header is truncated"},
      {rehead("\"format\":", "\"format\": "), kCorrupt, "portable envelope header is not canonical"},
      {rehead("\"row_count\":1", "\"row_count\":1,\"x\":1"), kCorrupt,
       "portable envelope header is not valid canonical JSON"},
      {rehead("\"format_version\":1", "\"format_version\":2"), "KW_UNSUPPORTED_PROJECT_FORMAT",
       "portable envelope format or version is unsupported"},
      {rehead("0191d3b2-7c3e-7a10-8b2c-0000000000e1", "0191d3b2-7c3e-7a10-8b2c-0000000000eZ"), kCorrupt,
       "portable envelope generation UUID is invalid"},
      {rehead("0191d3b2-7c3e-7a10-8b2c-0000000000e1", "0191D3B2-7C3E-7A10-8B2C-0000000000E1"), kCorrupt,
       "portable envelope generation UUID is not canonical"},
      {rehead("{\"capability_id\":\"graph\",\"capability_version\":1},{\"capability_id\":\"workspace\",\"capability_version\":1}",
              "{\"capability_id\":\"workspace\",\"capability_version\":1},{\"capability_id\":\"graph\",\"capability_version\":1}"),
       kCorrupt, "portable capability inventory is not canonical"},
      {rehead("\"capability_id\":\"graph\",\"capability_version\":1", "\"capability_id\":\"graph\",\"capability_version\":2"),
       "KW_UNSUPPORTED_CAPABILITY_VERSION", "portable capability graph@2 is unsupported"},
      {rehead("\"record_family_id\":\"ontology\"", "\"record_family_id\":\"Ontology\""), kCorrupt,
       "portable envelope contains an invalid machine identifier"},
      {rehead("\"record_family_id\":\"ontology\"", "\"record_family_id\":\"configuration\""), kCorrupt,
       "portable participant inventory is not canonical"},
      {golden.substr(0, golden.size() - 1), kCorrupt, "portable participant is truncated"},
      {rehead(digest, upper), kCorrupt, "portable envelope digest is invalid"},
      {golden.substr(0, golden.size() - 1) + "x", kCorrupt, "portable participant content digest does not match"},
      {rehead("\"encoding\":\"json\"", "\"encoding\":\"csv\""), kCorrupt, "portable participant encoding is unsupported"},
      {rehead("\"capability_id\":\"workspace\",\"capability_version\":1}", "\"capability_id\":\"workspace\",\"capability_version\":1},{\"capability_id\":\"zzz\",\"capability_version\":1}"),
       "KW_UNSUPPORTED_CAPABILITY_VERSION", "portable capability zzz@1 is unsupported"},
      {golden + "x", kCorrupt, "portable envelope has trailing bytes"},
      // Sound as an envelope, but no generation the store publishes.
      {rehead("{\"capability_id\":\"graph\",\"capability_version\":1},", ""), "KW_PUBLICATION_FAILED",
       "every generation must declare graph capability version 1"},
  };
  // Cuts the golden envelope at each length from zero to one byte short of complete. Which message
  // appears depends on where the cut falls, so none is given.
  for (size_t n = 0; n < golden.size(); ++n) cases.push_back({golden.substr(0, n), "", ""});
  const fs::path target = dir.path() / "missing" / "target";
  const fs::path input = dir.path() / "e.kwx";
  for (const auto& c : cases) {
    write_file(input, c.bytes);
    const auto imported = import_into(target, input, key(1));
    ASSERT_FALSE(imported) << c.message << " (" << c.bytes.size() << " bytes)";
    if (!c.message.empty()) {
      EXPECT_TRUE(fails_with(imported, c.code, c.message)) << c.message;
    }
    // The cases share one target path. The loop stops here at once, since a directory left behind
    // would change the conditions for the cases that follow.
    ASSERT_FALSE(fs::exists(dir.path() / "missing")) << c.message;
  }
  write_file(input, golden);
  struct LimitCase {
    std::function<void(PortableLimits&)> set;
    std::string message;
  };
  // Each case lowers one limit and leaves the others at their defaults. The first is a single byte
  // below the real size, so it also pins the boundary from the refusing side.
  const std::vector<LimitCase> limits = {
      {[&](PortableLimits& l) { l.max_envelope_bytes = golden.size() - 1; }, "portable envelope exceeds limit"},
      {[](PortableLimits& l) { l.max_header_bytes = 100; }, "portable header exceeds limit"},
      {[](PortableLimits& l) { l.max_participants = 1; }, "portable participant count exceeds limit"},
      {[](PortableLimits& l) { l.max_participant_bytes = 100; }, "portable participant exceeds limit"},
  };
  for (const auto& c : limits) {
    PortableLimits l;
    c.set(l);
    // The input is now the unchanged golden envelope, so only the lowered limit can be the cause
    // of the refusal.
    EXPECT_TRUE(fails_with(import_portable_envelope(target, {input, key(1)}, l), "KW_RESOURCE_LIMIT", c.message));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  }
  // Sound, it imports.
  EXPECT_TRUE(import_into(target, input, key(1)));
}

// Payloads that match their digests but do not decode are refused before publication: the
// target keeps its generation and takes a sound envelope afterwards.
TEST(PortableEnvelopesTest, UndecodablePayloadsNeverBecomeCurrent) {
  const TempDir dir;
  const fs::path source = dir.path() / "source";
  make_source(source);
  export_current(source, dir.path() / "good.kwx");
  const std::string good = read_file(dir.path() / "good.kwx");
  // The returned lambda captures by value because the two strings are parameters that end with
  // this call. An empty family matches any family of the capability.
  const auto select = [](std::string capability, std::string family) {
    return [=](const storage::EnvelopeParticipant& p) {
      return p.capability_id == capability && (family.empty() || p.record_family_id == family);
    };
  };
  struct Case {
    std::string name;
    // Picks the participant to damage; the first match in header order is the one replaced.
    std::function<bool(const storage::EnvelopeParticipant&)> which;
    std::string payload;
    std::string refusal;  // how the message starts
    bool whole = false;   // the refusal is the whole message
  };
  const std::vector<Case> cases = {
      {"configuration", select("workspace", "configuration"), "{\"not\":\"a configuration\"}\n",
       "workspace configuration is malformed"},
      {"ontology", select("workspace", "ontology"), "not json", "workspace ontology is not canonical JSON"},
      {"graph snapshot", select("graph", "snapshot"), "ARROW1 but not really", "invalid graph snapshot"},
      // Names the import's own source, never a checkpoint, and carries no reader's text.
      {"a knowledge table", select("knowledge", "assertions"), "PAR1garbagePAR1",
       "imported generation has an unreadable knowledge@assertions participant", true},
  };
  const fs::path target = dir.path() / "target";
  { const KnotWright created = open_engine(target); }
  // The opened and closed target is pristine but already has a generation. That gives each refused
  // import something to leave in place.
  const Uuid initial = current_of(target);
  // Each attempt uses a fresh key so that no case can be answered as a replay of another. The four
  // cases take keys 10 to 13, and the sound import at the end takes 14.
  uint8_t k = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool replaced = false;
    const std::string bad = rebuilt(good, [&](storage::EnvelopeHeader& header, std::vector<std::string>& payloads) {
      for (size_t i = 0; i < payloads.size() && !replaced; ++i) {
        if (c.which(header.participants[i])) {
          payloads[i] = c.payload;
          replaced = true;
        }
      }
    });
    // If the selector matched nothing, the rebuilt envelope would still be sound, and the import
    // would be tested against the wrong input.
    ASSERT_TRUE(replaced);
    write_file(dir.path() / "bad.kwx", bad);
    const auto imported = import_into(target, dir.path() / "bad.kwx", key(k++));
    ASSERT_FALSE(imported);
    // rfind with start position 0 can only match at the beginning, so this is a prefix test. The
    // rest of the message may vary.
    EXPECT_EQ(imported.error().message().rfind(c.refusal, 0), 0u) << imported.error().to_string();
    if (c.whole) {
      EXPECT_EQ(imported.error().message(), c.refusal);
    }
    EXPECT_EQ(current_of(target), initial);
  }
  // The same target accepts the sound envelope, so the refused attempts left nothing that makes it
  // count as written to.
  const auto imported = import_into(target, dir.path() / "good.kwx", key(k));
  ASSERT_TRUE(imported) << imported.error().to_string();
  EXPECT_EQ(node_count(target), 2);
}

TEST(PortableEnvelopesTest, ReplaysAndRefusals) {
  const TempDir dir;
  const fs::path source = dir.path() / "source";
  make_source(source);
  export_current(source, dir.path() / "g.kwx");
  const fs::path target = dir.path() / "target";
  // Created and reopened, never written: accepted.
  { const KnotWright created = open_engine(target); }
  { const KnotWright reopened = open_engine(target); }
  const auto first = import_into(target, dir.path() / "g.kwx", key(1));
  ASSERT_TRUE(first) << first.error().to_string();
  // Recorded after the first import and compared after a replay and two refusals, so none of the
  // three may add or remove a file under generations.
  const auto files = storage::testing::files_under(target / "generations");
  const auto replay = import_into(target, dir.path() / "g.kwx", key(1));
  ASSERT_TRUE(replay) << replay.error().to_string();
  EXPECT_TRUE(replay->idempotent_replay);
  EXPECT_EQ(replay->generation_uuid, first->generation_uuid);
  EXPECT_EQ(replay->envelope_sha256, first->envelope_sha256);
  // The envelope is the same, but a second key asks for a generation of its own, and the target
  // already holds an import.
  EXPECT_TRUE(fails_with(import_into(target, dir.path() / "g.kwx", key(2)), "KW_UNSUPPORTED_PROJECT_FORMAT",
                         "portable import target must be empty or pristine"));
  // The key with another envelope is a conflict, not a replay.
  const auto other = import_into(target, storage::portable_testing::golden_envelope_path(), key(1));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), "KW_IDEMPOTENCY_CONFLICT") << other.error().to_string();
  EXPECT_EQ(storage::testing::files_under(target / "generations"), files);
  // After a write on top, the key no longer names the current generation.
  { ASSERT_TRUE(execute(open_engine(target), "CREATE (:Q)")); }
  EXPECT_TRUE(fails_with(import_into(target, dir.path() / "g.kwx", key(1)), "KW_UNSUPPORTED_PROJECT_FORMAT",
                         "portable import target must be empty or pristine"));
  // The byte 0xFF never occurs in valid UTF-8. The envelope is sound and the key has not been
  // used, which leaves the path as the reason for the refusal.
  EXPECT_FALSE(import_portable_envelope(fs::path(std::string("bad-\xff")), {dir.path() / "g.kwx", key(3)}));
  EXPECT_TRUE(fails_with(import_portable_envelope(fs::path(std::string("bad-\xff")), {dir.path() / "g.kwx", key(3)}),
                         "KW_VALIDATION", "project path must be valid UTF-8"));
}

// A run the source left open travels as it is: proving the imported generation opens it pinned,
// so nothing closes the run there or publishes on top; an ordinary open of the target later does.
TEST(PortableEnvelopesTest, AnUnfinishedRunIsImportedOpen) {
  const TempDir dir;
  const fs::path source = dir.path() / "source";
  make_source(source);
  const Uuid run = Uuid::new_v7();
  {
    // The engine has to be closed before the runs are read and exported. From here on the source
    // is not opened again, because an ordinary open would close the run.
    const KnotWright engine = open_engine(source);
    ASSERT_TRUE(enable_capability(engine, {ProjectCapability::kProvenance, 1, key(201), std::nullopt}));
    invocation::InvocationDescriptor descriptor;
    const std::string text = "descriptor-bytes";
    descriptor.canonical_bytes.assign(text.begin(), text.end());
    descriptor.projection_fingerprint.fill(0x5a);
    descriptor.verb = AlgorithmFamily::kRank;
    descriptor.algorithm = 0;
    // The lease goes with this scope: the run is left open with no owner, as a crash leaves it.
    auto lease = start_algorithm_run(engine, {Uuid::new_v7(), run, std::nullopt, std::nullopt, descriptor});
    ASSERT_TRUE(lease) << lease.error().to_string();
  }
  // Reads the run records straight from the current generation. Opening an engine to ask would
  // close the very runs being looked for. On a load failure it reports the error and returns an
  // empty list instead of dereferencing the failed result.
  const auto open_runs = [](const fs::path& root) {
    std::vector<Uuid> out;
    auto current = storage::resolve_current_generation(root);
    EXPECT_TRUE(current);
    auto set = knowledge::load_algorithm_run_participants(*current);
    EXPECT_TRUE(set) << set.error().to_string();
    if (!set) return out;
    for (const auto& r : knowledge::open_algorithm_runs(*set)) out.push_back(r.run_uuid);
    return out;
  };
  ASSERT_EQ(open_runs(source), std::vector<Uuid>{run});
  export_current(source, dir.path() / "g.kwx");

  const fs::path target = dir.path() / "target";
  const auto imported = import_into(target, dir.path() / "g.kwx", key(1));
  ASSERT_TRUE(imported) << imported.error().to_string();
  EXPECT_EQ(current_of(target), imported->generation_uuid);
  EXPECT_EQ(open_runs(target), std::vector<Uuid>{run});
  // A replay has to prove the generation as well, and it must do so without closing the run.
  const auto replay = import_into(target, dir.path() / "g.kwx", key(1));
  ASSERT_TRUE(replay) << replay.error().to_string();
  EXPECT_TRUE(replay->idempotent_replay);
  EXPECT_EQ(open_runs(target), std::vector<Uuid>{run});

  // The run is one an ordinary open closes: the imported state was not already closed.
  { const KnotWright reopened = open_engine(target); }
  // Closing the run publishes a new generation, so the current one is no longer the one the import
  // made.
  EXPECT_NE(current_of(target), imported->generation_uuid);
  EXPECT_TRUE(open_runs(target).empty());
}

// A write that lands between the target check and the publication is never built upon.
TEST(PortableEnvelopesTest, NeverLandsOnAnotherPublication) {
  const TempDir dir;
  const fs::path source = dir.path() / "source";
  make_source(source);
  export_current(source, dir.path() / "g.kwx");
  const fs::path target = dir.path() / "target";
  { const KnotWright created = open_engine(target); }
  std::optional<Uuid> other;
  // Starts as a failure because the result is declared outside the hook's scope and assigned
  // inside it. The checks then run after the hook has been removed.
  Result<PortableImportReceipt> imported = fail(KwError::lifecycle("not run"));
  {
    const storage::ScopedIoFaultHook hook([&](std::string_view, const fs::path& path) -> std::optional<storage::IoError> {
      // The hook serves as a trigger, not as a fault: returning nullopt lets the operation go on.
      // The first path containing "staging" marks the moment when the import has begun to write.
      // Once `other` holds a value the hook does nothing more, so the nested write does not start
      // a further one.
      if (other || path.string().find("staging") == std::string::npos) return std::nullopt;
      other = Uuid{};  // the write below passes this hook too
      EXPECT_TRUE(execute(open_engine(target), "CREATE (:Other)"));
      other = current_of(target);
      return std::nullopt;
    });
    imported = import_into(target, dir.path() / "g.kwx", key(1));
  }
  // Without this, a hook that never fired would leave the race untested.
  ASSERT_TRUE(other);
  EXPECT_TRUE(fails_with(imported, "KW_VALIDATION", "project generation changed before portable import publication"));
  // The competing write stays current: the refused import neither replaced it nor published on top
  // of it.
  EXPECT_EQ(current_of(target), *other);
}

// Every file under `root` by its relative path, with its bytes; directories map to "/".
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // The map sorts by relative path, so two trees compare equal whatever order the directories are
  // listed in. A file added, removed or changed makes the maps differ.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).string();
    out[name] = e.is_directory() ? "/" : read_file(e.path());
  }
  return out;
}

// A parent component of the target swapped for a link to another project of the same generation
// once the import has begun to write: nothing lands in the other project, the import fails by the
// caller's path, and the original directory is importable once the path is restored.
TEST(PortableEnvelopesTest, ParentSwappedForALinkAfterTheCheck) {
  struct Case {
    std::string name;
    // True lets the import work through a descriptor path under /proc/self/fd; false makes such
    // paths unusable, so it has to work by the plain path.
    bool descriptor_root;
  };
  const std::vector<Case> cases = {{"through the descriptor", true},
                                   {"by path, checked again", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first case needs descriptor paths. Where the system has none, the loop goes on to
    // the second.
    if (c.descriptor_root && !fs::is_directory("/proc/self/fd")) continue;
    const TempDir dir;
    const fs::path source = dir.path() / "source";
    make_source(source);
    export_current(source, dir.path() / "g.kwx");
    const fs::path target = dir.path() / "a" / "target";
    storage::portable_testing::make_fixed_project(target);
    // Both projects carry the same generation UUID, so comparing generations cannot reveal the
    // swap. The import has to notice the changed path itself.
    storage::portable_testing::make_fixed_project(dir.path() / "other" / "target");
    const auto other_before = tree_of(dir.path() / "other");
    const Uuid initial = storage::portable_testing::fixed_generation_uuid();
    // The optional lets one case hold the scoped object and the other go without. It lasts to the
    // end of the iteration, so the retry further down works in the same mode.
    std::optional<storage::ScopedDescriptorRootsUnusable> by_path;
    if (!c.descriptor_root) by_path.emplace();
    Result<PortableImportReceipt> imported = fail(KwError::lifecycle("not run"));
    {
      bool swapped = false;
      const storage::ScopedIoFaultHook hook([&](std::string_view, const fs::path& path) -> std::optional<storage::IoError> {
        if (swapped || path.string().find("staging") == std::string::npos) return std::nullopt;
        swapped = true;
        // The rename frees the name for the link. Afterwards a/target leads to other/target, while
        // the directory the import started in is a-moved/target.
        fs::rename(dir.path() / "a", dir.path() / "a-moved");
        fs::create_directory_symlink(dir.path() / "other", dir.path() / "a");
        return std::nullopt;
      });
      imported = import_into(target, dir.path() / "g.kwx", key(1));
      ASSERT_TRUE(swapped);
    }
    EXPECT_TRUE(fails_with(imported, "KW_UNSUPPORTED_FILESYSTEM",
                           "portable import target has a symbolic-link path component"));
    // The caller never passed a descriptor path, so the message must not show one.
    EXPECT_EQ(imported.error().to_string().find("/proc/self/fd"), std::string::npos);
    EXPECT_EQ(current_of(dir.path() / "other" / "target"), initial);
    // By path, the staged work may have gone there, but it was never published.
    if (c.descriptor_root) {
      EXPECT_EQ(tree_of(dir.path() / "other"), other_before);
    }
    EXPECT_EQ(current_of(dir.path() / "a-moved" / "target"), initial);

    // fs::remove takes away the link and leaves the directory it points to. It has to come first,
    // since a directory cannot be renamed onto a symbolic link.
    fs::remove(dir.path() / "a");
    fs::rename(dir.path() / "a-moved", dir.path() / "a");
    // The same key is usable again because the failed attempt published nothing under it.
    const auto again = import_into(target, dir.path() / "g.kwx", key(1));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(current_of(target), imported_generation_uuid(key(1)));
    EXPECT_EQ(current_of(dir.path() / "other" / "target"), initial);
    // The descriptor path is where the store worked, never what it recorded.
    for (const auto& [name, bytes] : tree_of(target)) {
      EXPECT_EQ(bytes.find("/proc/self/fd"), std::string::npos) << name;
    }
  }
}

// The path swapped as CURRENT is replaced, for a link to a copy of the target: the proving open
// by the caller's path finds the published generation, but in another directory, and refuses.
TEST(PortableEnvelopesTest, TheProofMustOpenTheDirectoryImportedInto) {
  // The test depends on the import continuing in the moved directory, which only a descriptor path
  // allows, so the whole test is skipped without one.
  if (!fs::is_directory("/proc/self/fd")) GTEST_SKIP() << "no descriptor paths here";
  const TempDir dir;
  const fs::path source = dir.path() / "source";
  make_source(source);
  export_current(source, dir.path() / "g.kwx");
  const fs::path target = dir.path() / "a" / "target";
  storage::portable_testing::make_fixed_project(target);
  Result<PortableImportReceipt> imported = fail(KwError::lifecycle("not run"));
  {
    bool swapped = false;
    const storage::ScopedIoFaultHook hook([&](std::string_view kind, const fs::path& path) -> std::optional<storage::IoError> {
      // The hook runs before the rename it announces takes effect. The copy made here therefore
      // still has the old CURRENT, while the import's own rename goes on to land in the moved
      // directory.
      if (swapped || kind != "rename" || path.filename() != "CURRENT") return std::nullopt;
      swapped = true;
      fs::create_directories(dir.path() / "copy");
      // Without the recursive option, fs::copy would copy only the files at the top level and
      // leave out the contents of the subdirectories.
      fs::copy(target, dir.path() / "copy" / "target", fs::copy_options::recursive);
      fs::rename(dir.path() / "a", dir.path() / "a-moved");
      fs::create_directory_symlink(dir.path() / "copy", dir.path() / "a");
      return std::nullopt;
    });
    imported = import_into(target, dir.path() / "g.kwx", key(1));
    ASSERT_TRUE(swapped);
  }
  EXPECT_TRUE(fails_with(imported, "KW_UNSUPPORTED_FILESYSTEM",
                         "portable import target was replaced during the import"));
  // Published where the import worked, and only there.
  EXPECT_EQ(current_of(dir.path() / "a-moved" / "target"), imported_generation_uuid(key(1)));
  EXPECT_EQ(current_of(dir.path() / "copy" / "target"),
            storage::portable_testing::fixed_generation_uuid());
}

// An import killed at each step of its work, then run again with its key or another: the key's
// generation is published once, a second key lands only where the first never committed, and
// neither depends on how soon the removal helper gets to what the retry's settle retired.
TEST(PortableEnvelopesTest, KilledImportsPublishOnce) {
  const TempDir dir;
  const fs::path source = dir.path() / "source";
  make_source(source);
  export_current(source, dir.path() / "g.kwx");
  const fs::path input = dir.path() / "g.kwx";
  // A complete import into a separate directory counts the hook calls, and that number bounds the
  // loop. This relies on an import into a new directory taking the same number of steps each time.
  size_t steps = 0;
  {
    const storage::ScopedIoFaultHook hook([&](std::string_view, const fs::path&) -> std::optional<storage::IoError> {
      ++steps;
      return std::nullopt;
    });
    ASSERT_TRUE(import_into(dir.path() / "count", input, key(1)));
  }
  // Guards against a hook that sees little or nothing, which would let the loop below pass without
  // testing anything.
  ASSERT_GT(steps, 5u);
  for (size_t stop = 0; stop < steps; ++stop) {
    SCOPED_TRACE("killed at step " + std::to_string(stop));
    const fs::path target = dir.path() / ("t" + std::to_string(stop));
    const int status = run_in_child([&] {
      size_t seen = 0;
      const storage::ScopedIoFaultHook hook([&](std::string_view, const fs::path&) -> std::optional<storage::IoError> {
        // _exit ends the child without running destructors or exit handlers, so nothing is tidied
        // up, much as with a kill. Counting starts at zero: stop 0 ends the child at its first
        // step, and steps - 1 at its last.
        if (seen++ == stop) ::_exit(9);
        return std::nullopt;
      });
      return import_into(target, input, key(1)) ? 0 : 1;
    });
    // A child that finishes its import returns 0 or 1, so 9 shows that it really ended at the
    // chosen step.
    ASSERT_EQ(status, 9);
    // What the retry's settle retires goes to the removal helper, held up here as on a loaded
    // machine: none of it is gone yet when the retry looks at the target.
    const storage::ScopedReclaimRemovalsDeferred slow_removals;
    // Odd steps retry with the second key and even ones with the first: after stop 3 the retry
    // uses key(2), after stop 4 key(1).
    const bool other_key = stop % 2 == 1;
    const Uuid retry = other_key ? key(2) : key(1);
    const auto again = import_into(target, input, retry);
    if (again) {
      EXPECT_EQ(current_of(target), imported_generation_uuid(retry));
    } else {
      // Only a second key meets the generation the killed import committed.
      ASSERT_TRUE(other_key) << again.error().to_string();
      EXPECT_TRUE(fails_with(again, "KW_UNSUPPORTED_PROJECT_FORMAT",
                             "portable import target must be empty or pristine"));
      EXPECT_EQ(current_of(target), imported_generation_uuid(key(1)));
    }
    const Uuid landed = current_of(target);
    // Works out which key won from the current generation, so that the replay below is asked for
    // with the key that is actually in place.
    const Uuid landed_key = landed == imported_generation_uuid(key(1)) ? key(1) : key(2);
    const auto replay = import_into(target, input, landed_key);
    ASSERT_TRUE(replay) << replay.error().to_string();
    EXPECT_TRUE(replay->idempotent_replay);
    size_t generations = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(target / "generations")) ++generations;
    // A third directory would mean that the killed attempt left something under generations or
    // that the import was published twice. The count holds while removals are still deferred, so
    // retired work must already be out of this directory.
    EXPECT_EQ(generations, 2u);
    EXPECT_EQ(node_count(target), 2);
  }
}

}  // namespace
}  // namespace kw::api::portable_envelopes_test
