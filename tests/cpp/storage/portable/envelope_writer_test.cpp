/*
 * Tests exporting one generation of a project to a single envelope file. Each test builds the same
 * fixed project under a temporary directory and calls write_portable_export, then looks at the
 * result and at what is on disk. The first pins the bytes and the receipt; the others cause a
 * refusal or an injected I/O failure and check that the destination is untouched or absent. Fault
 * hooks are scoped objects, so a hook has to be alive during the call it is meant to disturb.
 */
#include "storage/portable/envelope_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "contract/hashing/sha256.h"
#include "storage/portable/portable_test_util.h"
#include "storage/project/file_io.h"
#include "storage/project/publication/participants.h"
#include "storage/project/project_test_util.h"

namespace kw::storage::envelope_writer_test {
namespace {

namespace fs = std::filesystem;
using portable_testing::golden_envelope_path;
using portable_testing::make_fixed_project;
using testing::fails_with;
using testing::read_file;
using testing::TempDir;
using testing::tree;
using testing::write_file;

// The streamed file and the in-memory codec give the committed bytes, and the receipt
// describes them.
TEST(PortableEnvelopeWriterTest, GoldenEnvelope) {
  const TempDir dir;
  const GenerationHandle generation = make_fixed_project(dir.path() / "p");
  const fs::path out = dir.path() / "g.kwx";
  const WrittenEnvelope written = write_portable_export(generation, out, EnvelopeLimits{}).value();
  const std::string bytes = read_file(out);
  // With KW_WRITE_GOLDEN set the golden file is rewritten first, so the comparison below passes by
  // construction; the codec and receipt checks still test something.
  if (std::getenv("KW_WRITE_GOLDEN") != nullptr) write_file(golden_envelope_path(), bytes);
  EXPECT_EQ(bytes, read_file(golden_envelope_path()));

  std::vector<PortableSourceParticipant> participants;
  for (const auto& d : generation.manifest->participants) {
    participants.push_back({d, read_participant_bytes(generation, d).value().bytes});
  }
  EXPECT_EQ(write_portable_envelope(generation.generation_uuid, generation.manifest->capabilities,
                                    participants, EnvelopeLimits{})
                .value(),
            bytes);
  EXPECT_EQ(written.envelope_sha256, sha256(bytes));
  EXPECT_EQ(written.byte_length, bytes.size());
  EXPECT_EQ(written.participant_count, 2u);
  EXPECT_EQ(written.source_generation_uuid, portable_testing::fixed_generation_uuid());
  // Nothing but the envelope is left beside it.
  EXPECT_EQ(tree(dir.path()).size(), tree(dir.path() / "p").size() + 2);
}

TEST(PortableEnvelopeWriterTest, NeverReplacesAndLeavesNothingOnFailure) {
  const TempDir dir;
  const GenerationHandle generation = make_fixed_project(dir.path() / "p");
  const fs::path out = dir.path() / "out" / "g.kwx";
  write_file(out, "keep");
  EXPECT_TRUE(fails_with(write_portable_export(generation, out, EnvelopeLimits{}),
                         "KW_UNSUPPORTED_PROJECT_FORMAT", "portable export destination already exists"));
  EXPECT_EQ(read_file(out), "keep");

  // A file that appears between the check and the rename is not replaced either.
  fs::remove(out);
  {
    // The hook sees an operation's kind before the operation runs. Returning nullopt lets the real
    // rename go ahead, so the "File exists" error comes from the file system and appears only if
    // the rename refuses to replace.
    const ScopedIoFaultHook hook([&](std::string_view kind, const fs::path&) -> std::optional<IoError> {
      if (kind == "rename") write_file(out, "raced");
      return std::nullopt;
    });
    auto raced = write_portable_export(generation, out, EnvelopeLimits{});
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error().message().rfind("failed to write portable export: File exists", 0), 0u)
        << raced.error().message();
  }
  EXPECT_EQ(read_file(out), "raced");
  EXPECT_EQ(tree(dir.path() / "out"), std::vector<std::string>{"g.kwx"});

  // An I/O failure at each step leaves no destination and no scratch directory.
  fs::remove(out);
  // Each name is an operation kind reported to the hook, and every operation of that kind fails
  // with EIO. A kind that the export never performs would let it succeed and trip ASSERT_FALSE, so
  // the list also pins the steps themselves.
  for (const std::string step : {"mkdir", "create", "write", "fsync", "rename"}) {
    const ScopedIoFaultHook hook([&](std::string_view kind, const fs::path&) -> std::optional<IoError> {
      if (kind == step) return IoError::from_errno(EIO);
      return std::nullopt;
    });
    auto failed = write_portable_export(generation, out, EnvelopeLimits{});
    ASSERT_FALSE(failed) << step;
    EXPECT_EQ(failed.error().code(), "KW_IO") << step;
    EXPECT_TRUE(tree(dir.path() / "out").empty()) << step;
  }
}

// A participant file that no longer matches the manifest is never copied out as if it did.
TEST(PortableEnvelopeWriterTest, ParticipantChangedUnderTheManifest) {
  const TempDir dir;
  const GenerationHandle generation = make_fixed_project(dir.path() / "p");
  const auto& d = generation.manifest->participants.front();
  const fs::path file = participant_path(generation, d).value();
  std::string bytes = read_file(file);
  // Spaces of the same length can be told only by content; the extra byte changes the size as
  // well. Both derive from the bytes read before the loop, and the manifest in `generation` still
  // describes those.
  for (const std::string& replacement : {std::string(bytes.size(), ' '), bytes + " "}) {
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    write_file(file, replacement);
    const fs::path out = dir.path() / "g.kwx";
    EXPECT_TRUE(fails_with(write_portable_export(generation, out, EnvelopeLimits{}), "KW_PROJECT_CORRUPT",
                           "portable export participant does not match its manifest"));
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(PortableEnvelopeWriterTest, LimitsComeBeforeAnyFile) {
  const TempDir dir;
  const GenerationHandle generation = make_fixed_project(dir.path() / "p");
  struct Case {
    EnvelopeLimits limits;
    std::string message;
  };
  std::vector<Case> cases(4);
  // Every other limit keeps its default, so one limit is tested at a time. The project has two
  // participants, one more than allowed here.
  cases[0].limits.max_participants = 1;
  cases[0].message = "portable participant count exceeds limit";
  cases[1].limits.max_participant_bytes = 1;
  cases[1].message = "portable participant exceeds limit";
  cases[2].limits.max_header_bytes = 64;
  cases[2].message = "portable header exceeds limit";
  // One byte less than the golden envelope of this same project, so the total is over by exactly
  // one.
  cases[3].limits.max_envelope_bytes = read_file(golden_envelope_path()).size() - 1;
  cases[3].message = "portable envelope exceeds limit";
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(write_portable_export(generation, dir.path() / "g.kwx", c.limits),
                           "KW_RESOURCE_LIMIT", c.message));
    EXPECT_FALSE(fs::exists(dir.path() / "g.kwx"));
  }
}

}  // namespace
}  // namespace kw::storage::envelope_writer_test
