/*
 * Drives the file-based envelope reader through its steps: open the source, verify it in one pass,
 * then stream its payloads into a project. Outcomes are held against the in-memory reader for
 * damaged input, and against exact error codes and messages for unsuitable sources, sizes and
 * headers. Where timing matters, a scoped I/O hook sees operations by kind, such as "open" or
 * "read", and either counts them or changes the file at that moment. The envelopes tested are
 * built from one golden file.
 */
#include "storage/portable/envelope_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "contract/hashing/sha256.h"
#include "storage/portable/portable_test_util.h"
#include "storage/project/file_io.h"
#include "storage/project/project_test_util.h"

namespace kw::storage::envelope_reader_test {
namespace {

namespace fs = std::filesystem;
using portable_testing::golden_envelope_path;
using testing::fails_with;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs open and verify under the same limits. A failed open returns at once with its own error, so
// a caller comparing messages may be seeing either step's refusal.
Result<VerifiedEnvelope> read_file_envelope(const fs::path& path, const EnvelopeLimits& limits = {}) {
  KW_ASSIGN_OR_RETURN(const PortableImportSource source, open_portable_import_source(path, limits));
  return verify_portable_envelope(source, limits);
}

// The file reader hashes and keeps what it needs in one pass; for every truncation and every
// flipped byte of the golden envelope it decides exactly as the in-memory reader does.
TEST(PortableEnvelopeReaderTest, AgreesWithTheInMemoryReader) {
  const TempDir dir;
  const std::string golden = read_file(golden_envelope_path());
  const fs::path path = dir.path() / "e.kwx";
  // Writes the bytes to the one shared path and compares both readers on them. When both refuse,
  // the error texts must match as well; when both accept, the header, digest and length are
  // compared. A failed ASSERT leaves only this lambda, so the loops below go on to their next
  // input.
  const auto same_outcome = [&](const std::string& bytes, const std::string& what) {
    write_file(path, bytes);
    const auto streamed = read_file_envelope(path);
    const auto in_memory = read_portable_envelope(bytes, EnvelopeLimits{});
    ASSERT_EQ(streamed.has_value(), in_memory.has_value()) << what;
    if (!in_memory) {
      EXPECT_EQ(streamed.error().to_string(), in_memory.error().to_string()) << what;
      return;
    }
    EXPECT_EQ(streamed->envelope.header, in_memory->header) << what;
    EXPECT_EQ(streamed->envelope_sha256, sha256(bytes)) << what;
    EXPECT_EQ(streamed->byte_length, bytes.size()) << what;
  };
  same_outcome(golden, "whole");
  // Prefix lengths run from 0 to one byte short of the whole, since the full file was compared
  // just above.
  for (size_t n = 0; n < golden.size(); ++n) same_outcome(golden.substr(0, n), "first " + std::to_string(n));
  for (size_t i = 0; i < golden.size(); ++i) {
    std::string flipped = golden;
    // Flipping the lowest bit always gives a different byte and keeps the length, so these inputs
    // differ from the truncations in content only.
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    same_outcome(flipped, "flip at " + std::to_string(i));
  }
}

TEST(PortableEnvelopeReaderTest, SourceKindsAndLimits) {
  const TempDir dir;
  const std::string golden = read_file(golden_envelope_path());
  write_file(dir.path() / "e.kwx", golden);
  fs::create_symlink(dir.path() / "e.kwx", dir.path() / "link.kwx");
  fs::create_directories(dir.path() / "dir.kwx");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // reader that opened it plainly would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.kwx").c_str(), 0600), 0);
  const std::string kFs = "KW_UNSUPPORTED_FILESYSTEM";
  EXPECT_TRUE(fails_with(read_file_envelope(dir.path() / "link.kwx"), kFs,
                         "portable import source has a symbolic-link path component"));
  EXPECT_TRUE(fails_with(read_file_envelope(dir.path() / "dir.kwx"), kFs,
                         "portable import source is linked or not a regular file"));
  EXPECT_TRUE(fails_with(read_file_envelope(dir.path() / "fifo.kwx"), kFs,
                         "portable import source is linked or not a regular file"));
  EXPECT_TRUE(fails_with(read_file_envelope(dir.path() / "missing.kwx"), "KW_IO",
                         "failed to inspect portable import source: No such file or directory (os error 2)"));
  // The limit is inclusive: an envelope of exactly max_envelope_bytes is accepted, and lowering
  // the limit by one refuses the same file.
  EnvelopeLimits exact;
  exact.max_envelope_bytes = golden.size();
  EXPECT_TRUE(read_file_envelope(dir.path() / "e.kwx", exact));
  exact.max_envelope_bytes = golden.size() - 1;
  EXPECT_TRUE(fails_with(read_file_envelope(dir.path() / "e.kwx", exact), "KW_RESOURCE_LIMIT",
                         "portable envelope exceeds limit"));
}

// A file refused by its preamble or header is refused before the rest of it is read: a sparse
// 4 GiB file holds no disk, and the whole pass, which reads through the seam, never starts.
TEST(PortableEnvelopeReaderTest, HeaderIsCheckedBeforeTheRestIsRead) {
  const TempDir dir;
  const std::string golden = read_file(golden_envelope_path());
  std::string huge_header = envelope_magic();
  // Appends the header length as eight bytes, most significant first. 4194305 is 0x400001, one
  // more than 4 MiB, so the bytes are 00 00 00 00 00 40 00 01.
  for (int shift = 56; shift >= 0; shift -= 8) {
    huge_header.push_back(static_cast<char>((uint64_t{4'194'305} >> shift) & 0xff));
  }
  struct Case {
    std::string name;
    std::string start;  // the bytes before the zeros
    std::string code;
    std::string message;
  };
  // The last case keeps the golden preamble and spoils only what follows it, so the refusal comes
  // from parsing the header rather than from the magic or the length.
  const std::vector<Case> cases = {
      {"zeros", "", "KW_PROJECT_CORRUPT", "portable envelope magic is invalid"},
      {"header past its limit", huge_header, "KW_RESOURCE_LIMIT", "portable header exceeds limit"},
      {"header not JSON", golden.substr(0, kEnvelopePreambleSize) + "{", "KW_PROJECT_CORRUPT",
       "portable envelope header is not valid canonical JSON"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / (c.name + ".kwx");
    write_file(path, c.start);
    // Extends the file with a hole that reads as zeros. The shift is done in off_t because 4 << 30
    // is 4294967296, which does not fit a 32-bit int.
    ASSERT_EQ(::truncate(path.c_str(), off_t{4} << 30), 0) << c.name;
    size_t reads = 0;
    // Installed after the file is set up, so the count covers the reader alone. Returning nullopt
    // injects no error and lets the operation go ahead.
    const ScopedIoFaultHook hook(
        [&](std::string_view kind, const fs::path&) -> std::optional<IoError> {
          if (kind == "read") ++reads;
          return std::nullopt;
        });
    EXPECT_TRUE(fails_with(read_file_envelope(path), c.code, c.message)) << c.name;
    EXPECT_EQ(reads, 0u) << c.name;
  }
}

// Through the seam: a file put in the source's place between inspection and open, one that
// grows while it is read, and one rewritten between the two passes.
TEST(PortableEnvelopeReaderTest, SourceChangingUnderTheReader) {
  const TempDir dir;
  const std::string golden = read_file(golden_envelope_path());
  const fs::path path = dir.path() / "e.kwx";
  {
    write_file(path, golden);
    const ScopedIoFaultHook hook([&](std::string_view kind, const fs::path&) -> std::optional<IoError> {
      if (kind == "open") {
        write_file(dir.path() / "other", golden);
        // The rename puts another file under the same path with identical bytes, so comparing
        // contents or length could not reveal the swap; only the file's identity differs.
        fs::rename(dir.path() / "other", path);
      }
      return std::nullopt;
    });
    EXPECT_TRUE(fails_with(open_portable_import_source(path, EnvelopeLimits{}), "KW_UNSUPPORTED_FILESYSTEM",
                           "portable import source changed while it was being opened"));
  }
  {
    write_file(path, golden);
    EnvelopeLimits limits;
    // Ten bytes of slack let the original file pass the size check at open. The 1 MiB appended
    // later goes well past it, so the refusal has to come from the verifying pass itself.
    limits.max_envelope_bytes = golden.size() + 10;
    const PortableImportSource source = open_portable_import_source(path, limits).value();
    bool grown = false;
    const ScopedIoFaultHook hook([&](std::string_view kind, const fs::path&) -> std::optional<IoError> {
      // The flag limits the growth to the first read; without it, every further read would append
      // another 1 MiB.
      if (kind == "read" && !grown) {
        grown = true;
        std::ofstream(path, std::ios::app) << std::string(1 << 20, 'x');
      }
      return std::nullopt;
    });
    EXPECT_TRUE(fails_with(verify_portable_envelope(source, limits), "KW_RESOURCE_LIMIT",
                           "portable envelope exceeds limit"));
  }
  {
    write_file(path, golden);
    const PortableImportSource source = open_portable_import_source(path, EnvelopeLimits{}).value();
    // Verification finishes on the unchanged bytes, so its result describes content that the
    // rewrite below replaces before the payload pass starts.
    const VerifiedEnvelope verified = verify_portable_envelope(source, EnvelopeLimits{}).value();
    // Same length, last payload byte changed in place.
    std::string changed = golden;
    changed.back() = static_cast<char>(changed.back() ^ 0x20);
    {
      // Opening with both in and out neither truncates nor replaces the file, so the already
      // opened source sees the new bytes. The inner scope closes the stream, which flushes the
      // write before streaming begins.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.write(changed.data(), static_cast<std::streamsize>(changed.size()));
    }
    const TempDir project;
    EXPECT_TRUE(fails_with(stream_portable_payloads(source, verified, project.path()),
                           "KW_UNSUPPORTED_FILESYSTEM",
                           "portable import source changed while it was being read"));
    // The failed streaming must leave nothing behind under the project's staging directory.
    EXPECT_TRUE(testing::tree(project.path() / "staging").empty());
  }
}

}  // namespace
}  // namespace kw::storage::envelope_reader_test
