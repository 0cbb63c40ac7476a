// The graph snapshot read from a generation's participant file in pieces: the same files as the
// snapshot read in memory, and a file that is not the manifest's reported as such first.
#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "contract/hashing/sha256.h"
#include "storage/project/project_test_util.h"
#include "storage/project/publication_request.h"
#include "storage/project/streamed_participant.h"
#include "storage/workspace/graph_workspace.h"
#include "storage/workspace/piecewise_reader.h"

namespace kw::storage::snapshot_file_read_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::files_under;
using testing::write_file;

using Rows = std::vector<std::pair<std::string, std::string>>;

// A snapshot table written as an IPC file, one record batch per entry of `batches`.
std::string snapshot_file(const std::vector<Rows>& batches) {
  auto sink = *arrow::io::BufferOutputStream::Create();
  auto writer = *arrow::ipc::MakeFileWriter(sink, graph_snapshot_schema());
  for (const auto& rows : batches) {
    arrow::StringBuilder paths;
    arrow::BinaryBuilder contents;
    for (const auto& [path, content] : rows) {
      EXPECT_TRUE(paths.Append(path).ok());
      EXPECT_TRUE(contents.Append(content).ok());
    }
    auto batch = arrow::RecordBatch::Make(graph_snapshot_schema(),
                                          static_cast<int64_t>(rows.size()),
                                          {*paths.Finish(), *contents.Finish()});
    EXPECT_TRUE(writer->WriteRecordBatch(*batch).ok());
  }
  EXPECT_TRUE(writer->Close().ok());
  return (*sink->Finish())->ToString();
}

std::string pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out[i] = static_cast<char>(seed >> 24);
  }
  return out;
}

// The snapshot of files "a" ("ab") and "b" ("cdef") with the content column's offsets, 0, 2 and
// 6 in the file, replaced by `offsets`: no writer would lay out such a table.
std::string snapshot_with_content_offsets(const std::array<int32_t, 3>& offsets) {
  std::string bytes = snapshot_file({{{"a", "ab"}, {"b", "cdef"}}});
  const std::array<int32_t, 3> written = {0, 2, 6};
  const std::string from(reinterpret_cast<const char*>(written.data()), sizeof(written));
  const size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.find(from, at + 1), std::string::npos);
  if (at != std::string::npos) bytes.replace(at, sizeof(offsets), reinterpret_cast<const char*>(offsets.data()), sizeof(offsets));
  return bytes;
}

// A generation whose only participant is a graph snapshot; `describe` may change its manifest
// entry and `damage` its file after the digest was taken.
struct SnapshotGeneration {
  TempDir dir;
  GenerationManifest manifest;

  SnapshotGeneration(std::string bytes, const std::function<void(ParticipantDescriptor&)>& describe,
                     const std::function<void(const fs::path&)>& damage) {
    RequestParticipant participant;
    participant.capability_id = "graph";
    participant.capability_version = 1;
    participant.record_family_id = "snapshot";
    participant.record_version = 1;
    participant.encoding = ParticipantEncoding::kArrow;
    participant.bytes = std::move(bytes);
    ParticipantDescriptor descriptor = describe_participant(participant);
    if (describe) describe(descriptor);
    const fs::path path = dir.path() / "participants" / descriptor.relative_path;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << participant.bytes;
    if (damage) damage(path);
    manifest.participants.push_back(descriptor);
  }
  GenerationHandle handle() const {
    GenerationHandle h;
    h.root = dir.path();
    h.generation_dir = dir.path();
    h.manifest = std::make_shared<const GenerationManifest>(manifest);
    return h;
  }
};

// Workspaces made while it lives go to a directory of its own, so a test can see what is left.
struct PrivateTemporaryDirectory {
  TempDir dir;
  std::string previous;
  bool had_previous = false;
  PrivateTemporaryDirectory() {
    if (const char* value = std::getenv("TMPDIR")) {
      previous = value;
      had_previous = true;
    }
    ::setenv("TMPDIR", dir.path().c_str(), 1);
  }
  ~PrivateTemporaryDirectory() {
    if (had_previous) {
      ::setenv("TMPDIR", previous.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
};

TEST(SnapshotFileReadTest, FilesMatchTheSnapshotReadInMemory) {
  struct Case {
    std::string name;
    std::vector<Rows> batches;
  };
  const std::vector<Case> cases = {
      {"no file", {{}}},
      {"small files", {{{"a.d", "dot"}, {"a/x", std::string("\0\x01zero", 6)}, {"e", ""}}}},
      // Larger than a piece and than the size from which the digest runs on a thread of its own.
      {"large file among small ones",
       {{{"edges/r.parquet", pattern(20 << 20, 1)}, {"nodes/p.parquet", pattern(4099, 2)},
         {"z", "last"}}}},
      {"rows in several batches",
       {{{"a", pattern(5 << 20, 3)}}, {}, {{"b", "bee"}, {"c/d", pattern(9 << 20, 4)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = snapshot_file(c.batches);
    TempDir in_memory;
    ASSERT_TRUE(hydrate_graph_workspace(bytes, in_memory.path()));
    SnapshotGeneration generation(bytes, nullptr, nullptr);
    auto workspace = create_graph_workspace_dir(generation.handle());
    ASSERT_TRUE(workspace) << workspace.error();
    EXPECT_EQ(files_under((*workspace)->path()), files_under(in_memory.path()));

    // A restore from the file empties the workspace first, as a restore from memory does.
    write_file((*workspace)->path() / "stale" / "file", "gone after the restore");
    write_file((*workspace)->path() / "writer.lock", "");
    auto opened = open_participant_file(generation.handle(), "graph", "snapshot");
    ASSERT_TRUE(opened && *opened);
    ASSERT_TRUE(apply_graph_workspace_participant(**opened, (*workspace)->path()));
    EXPECT_EQ(files_under((*workspace)->path()), files_under(in_memory.path()));
  }
}

TEST(SnapshotFileReadTest, AFileThatIsNotTheManifestsIsReportedAsSuch) {
  const std::string good = snapshot_file({{{"a", "alpha"}, {"big", pattern(17 << 20, 5)}}});
  const auto flip_at = [](int64_t from_end) {
    return [from_end](const fs::path& path) {
      const int fd = ::open(path.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      const off_t at = ::lseek(fd, 0, SEEK_END) - from_end;
      char byte = 0;
      ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
      byte = static_cast<char>(byte ^ 0x20);
      ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
      ::close(fd);
    };
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::function<void(ParticipantDescriptor&)> describe;
    std::function<void(const fs::path&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a byte of a file's content", good, nullptr, flip_at(1 << 20),
       "participant content digest does not match manifest"},
      // The table's own checks would refuse these bytes; the digest speaks first.
      {"a byte of the footer", good, nullptr, flip_at(3),
       "participant content digest does not match manifest"},
      {"a byte of the file's head", good, nullptr, flip_at(static_cast<int64_t>(good.size())),
       "participant content digest does not match manifest"},
      {"a file shorter than the manifest says", good, nullptr,
       [](const fs::path& path) { fs::resize_file(path, fs::file_size(path) - 1); },
       "participant byte length does not match manifest"},
      {"other record version", good,
       [](ParticipantDescriptor& d) { d.record_version = 2; }, nullptr,
       "unsupported graph snapshot participant contract"},
      {"other record version and a damaged file", good,
       [](ParticipantDescriptor& d) { d.record_version = 2; }, flip_at(1),
       "participant content digest does not match manifest"},
      {"not an IPC file, as the manifest says", "not an arrow file", nullptr, nullptr,
       "invalid graph snapshot IPC: "},
      {"rows out of order, as the manifest says", snapshot_file({{{"b", "1"}, {"a", "2"}}}),
       nullptr, nullptr, "graph snapshot paths are duplicate or non-canonical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotGeneration generation(c.bytes, c.describe, c.damage);
    PrivateTemporaryDirectory temporary;
    auto workspace = create_graph_workspace_dir(generation.handle());
    ASSERT_FALSE(workspace);
    EXPECT_EQ(workspace.error().message().substr(0, c.message.size()), c.message);
    // Nothing it unpacked is left behind.
    EXPECT_TRUE(fs::is_empty(temporary.dir.path()));
  }
}

// Offsets that would send a value before its predecessor or past the column's data are refused
// before any value is read, from memory and from the file alike.
TEST(SnapshotFileReadTest, ContentOffsetsAreCheckedBeforeUse) {
  struct Case {
    std::string name;
    std::array<int32_t, 3> offsets;
  };
  const std::vector<Case> cases = {
      {"backwards", {{0, 6, 2}}},
      {"past the data", {{0, 2, 64}}},
      {"negative", {{-4, 2, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = snapshot_with_content_offsets(c.offsets);
    TempDir in_memory;
    const auto from_memory = hydrate_graph_workspace(bytes, in_memory.path());
    ASSERT_FALSE(from_memory);
    EXPECT_TRUE(from_memory.error().message().starts_with("invalid graph snapshot batch: "))
        << from_memory.error().message();
    EXPECT_TRUE(fs::is_empty(in_memory.path()));
    SnapshotGeneration generation(bytes, nullptr, nullptr);
    const auto from_file = create_graph_workspace_dir(generation.handle());
    ASSERT_FALSE(from_file);
    EXPECT_EQ(from_file.error().message(), from_memory.error().message());
  }
}

// A large file another workspace holds byte for byte is linked from it; anything else, however
// close, is written from the snapshot. Either way the files are the snapshot's.
TEST(SnapshotFileReadTest, LargeFilesADonorHoldsAreLinkedFromIt) {
  const std::string big = pattern(3 << 20, 11);
  const std::string bytes = snapshot_file({{{"a", "small"}, {"edges/e.parquet", big}}});
  std::string last_byte_differs = big;
  last_byte_differs.back() = static_cast<char>(last_byte_differs.back() ^ 1);
  struct Case {
    std::string name;
    std::function<void(const fs::path& donor)> build;
    bool linked;
  };
  const std::vector<Case> cases = {
      {"the same bytes", [&](const fs::path& d) { write_file(d / "edges" / "e.parquet", big); }, true},
      {"the last byte differs",
       [&](const fs::path& d) { write_file(d / "edges" / "e.parquet", last_byte_differs); }, false},
      {"one byte more",
       [&](const fs::path& d) { write_file(d / "edges" / "e.parquet", big + "x"); }, false},
      {"a link to the same bytes",
       [&](const fs::path& d) {
         write_file(d / "elsewhere", big);
         fs::create_directories(d / "edges");
         fs::create_symlink(d / "elsewhere", d / "edges" / "e.parquet");
       },
       false},
      {"no such file", [](const fs::path& d) { write_file(d / "a", "small"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir donor;
    c.build(donor.path());
    SnapshotGeneration generation(bytes, nullptr, nullptr);
    const fs::path donor_path = donor.path();
    auto workspace = create_graph_workspace_dir(generation.handle(), &donor_path);
    ASSERT_TRUE(workspace) << workspace.error();
    EXPECT_EQ(files_under((*workspace)->path()),
              (std::map<std::string, std::string>{{"a", "small"}, {"edges/e.parquet", big}}));
    struct stat theirs {};
    struct stat ours {};
    const bool donor_has = ::lstat((donor.path() / "edges" / "e.parquet").c_str(), &theirs) == 0;
    ASSERT_EQ(::lstat(((*workspace)->path() / "edges" / "e.parquet").c_str(), &ours), 0);
    EXPECT_EQ(donor_has && theirs.st_ino == ours.st_ino, c.linked);
    // Small files are always written.
    struct stat small {};
    ASSERT_EQ(::lstat(((*workspace)->path() / "a").c_str(), &small), 0);
    EXPECT_EQ(small.st_nlink, 1u);
  }
  // A donor does not spare the digest.
  TempDir donor;
  write_file(donor.path() / "edges" / "e.parquet", big);
  SnapshotGeneration damaged(bytes, nullptr, [](const fs::path& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(10);
    file.put('!');
  });
  const fs::path donor_path = donor.path();
  const auto refused = create_graph_workspace_dir(damaged.handle(), &donor_path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "participant content digest does not match manifest");
}

TEST(SnapshotFileReadTest, PiecewiseReaderHashesEveryByteOnce) {
  struct Case {
    std::string name;
    size_t size;
    // Read to these positions in turn, keeping what the pieces give; then read [again.first,
    // again.first + again.second) once more.
    std::vector<uint64_t> stops;
    std::pair<uint64_t, uint64_t> again;
  };
  const std::vector<Case> cases = {
      {"empty", 0, {}, {0, 0}},
      {"one byte", 1, {1}, {0, 1}},
      {"pieces on the reading thread", (4 << 20) + 3, {10, 10, 4 << 20, (4 << 20) + 3}, {5, 100}},
      {"pieces on a thread of their own", (18 << 20) + 1, {1, 9 << 20, 17 << 20},
       {(4 << 20) - 1, 3 << 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string bytes = pattern(c.size, 9);
    write_file(dir.path() / "f", bytes);
    const int fd = ::open((dir.path() / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
      PiecewiseReader reader(fd, bytes.size());
      std::string seen;
      const PiecewiseReader::Sink keep = [&](std::span<const uint8_t> piece) -> Status {
        seen.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return ok();
      };
      uint64_t from = 0;
      for (const uint64_t stop : c.stops) {
        ASSERT_TRUE(reader.read_to(stop, &keep));
        EXPECT_EQ(seen, bytes.substr(from, stop - from));
        EXPECT_EQ(reader.position(), stop);
        from = stop;
        seen.clear();
      }
      ASSERT_TRUE(reader.read_again(c.again.first, c.again.second, keep));
      EXPECT_EQ(seen, bytes.substr(c.again.first, c.again.second));
      EXPECT_TRUE(reader.verify(sha256(bytes))) << "the bytes read again are not hashed twice";
    }
    {
      PiecewiseReader reader(fd, bytes.size());
      const auto wrong = reader.verify(sha256(bytes + "x"));
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error().message(), "participant content digest does not match manifest");
    }
    // A file that grew, or shrank, since its length was taken.
    {
      PiecewiseReader reader(fd, bytes.size() + 1);
      const auto shorter = reader.verify(sha256(bytes));
      ASSERT_FALSE(shorter);
      EXPECT_EQ(shorter.error().message(), "participant byte length changed while reading");
    }
    if (!bytes.empty()) {
      PiecewiseReader reader(fd, bytes.size() - 1);
      const auto longer = reader.verify(sha256(bytes.substr(0, bytes.size() - 1)));
      ASSERT_FALSE(longer);
      EXPECT_EQ(longer.error().message(), "participant byte length changed while reading");
    }
    // Rewritten in place, even with its own bytes, while it was read.
    if (!bytes.empty()) {
      // An old modification time first, so the rewrite's shows even within one clock tick.
      const struct timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
      ASSERT_EQ(::futimens(fd, old_times), 0);
      PiecewiseReader reader(fd, bytes.size());
      ASSERT_TRUE(reader.read_to(1, nullptr));
      const int writer = ::open((dir.path() / "f").c_str(), O_WRONLY);
      ASSERT_GE(writer, 0);
      ASSERT_EQ(::pwrite(writer, bytes.data(), 1, 0), 1);
      ::close(writer);
      const auto rewritten = reader.verify(sha256(bytes));
      ASSERT_FALSE(rewritten);
      EXPECT_EQ(rewritten.error().message(), "participant changed while it was read");
    }
    ::close(fd);
  }
}


// A large file is read ahead while the caller still holds a piece: the disk and the digest go on
// meanwhile, up to the slots the reader has, and the held piece is never overwritten by one read
// after it. A sink that fails, or a reader dropped half way, stops the reading thread.
TEST(SnapshotFileReadTest, PiecesAreReadAheadWhileTheCallerHoldsOne) {
  constexpr uint64_t kPiece = uint64_t{4} << 20;
  TempDir dir;
  const std::string bytes = pattern((6 * kPiece) + 7, 5);
  write_file(dir.path() / "f", bytes);
  const int fd = ::open((dir.path() / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    PiecewiseReader reader(fd, bytes.size());
    uint64_t ahead = 0;
    bool intact = false;
    std::string seen;
    const PiecewiseReader::Sink hold = [&](std::span<const uint8_t> piece) -> Status {
      if (seen.empty()) {
        // Four slots: the one held and three read after it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((ahead = reader.read_ahead_to()) < 4 * kPiece &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ahead = reader.read_ahead_to();
        intact = std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()) ==
                 std::string_view(bytes).substr(0, piece.size());
      }
      seen.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return ok();
    };
    ASSERT_TRUE(reader.read_to(bytes.size(), &hold));
    EXPECT_EQ(ahead, 4 * kPiece) << "the pieces after the held one are read meanwhile, no further";
    EXPECT_TRUE(intact);
    EXPECT_TRUE(seen == bytes);
    EXPECT_TRUE(reader.verify(sha256(bytes)));
  }
  {
    PiecewiseReader reader(fd, bytes.size());
    const PiecewiseReader::Sink refuse = [](std::span<const uint8_t>) -> Status {
      return fail(KwError::storage("sink refused"));
    };
    const auto refused = reader.read_to(bytes.size(), &refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "sink refused");
  }
  {
    PiecewiseReader reader(fd, bytes.size());
    ASSERT_TRUE(reader.read_to(kPiece + 1, nullptr));
  }
  ::close(fd);
}


// A file found whole to match its digest is remembered as checked only for the identity it had
// then and for that digest: a rewrite gives it another identity.
TEST(SnapshotFileReadTest, AFileCheckedWholeIsRememberedUntilItChanges) {
  TempDir dir;
  const std::string bytes = pattern((17 << 20) + 5, 3);
  const fs::path path = dir.path() / "f";
  write_file(path, bytes);
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // An old modification time first, so the rewrite's shows even within one clock tick.
  const struct timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(::futimens(fd, old_times), 0);
  const Sha256Digest digest = sha256(bytes);
  const Sha256Digest other = sha256(bytes + "x");
  const auto read_whole = [&](const Sha256Digest& expected) {
    PiecewiseReader reader(fd, bytes.size());
    std::string seen;
    const PiecewiseReader::Sink keep = [&](std::span<const uint8_t> piece) -> Status {
      seen.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return ok();
    };
    EXPECT_TRUE(reader.read_to(bytes.size(), &keep));
    EXPECT_EQ(seen.size(), bytes.size());
    return reader.verify(expected);
  };
  ASSERT_TRUE(read_whole(digest));
  const auto identity = identity_of_open_file(fd);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(verified_file(*identity, digest));
  EXPECT_FALSE(verified_file(*identity, other));
  ASSERT_TRUE(read_whole(digest));
  const auto wrong = read_whole(other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "participant content digest does not match manifest");

  ASSERT_EQ(::pwrite(fd, "?", 1, 1 << 20), 1);
  const auto now = identity_of_open_file(fd);
  ASSERT_TRUE(now);
  EXPECT_NE(*now, *identity);
  EXPECT_FALSE(verified_file(*now, digest));
  const auto rewritten = read_whole(digest);
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error().message(), "participant content digest does not match manifest");
  ::close(fd);
}

// A file remembered as checked is read without hashing while it keeps its identity: the digest
// it is taken for is the remembered one (a stand-in here, which its bytes do not hash to, shows
// that nothing was hashed), every byte still reaches the sinks, and once the file is rewritten
// it is hashed again and refused.
TEST(SnapshotFileReadTest, AKnownFileIsReadWithoutHashingUntilItChanges) {
  const size_t sizes[] = {(size_t{1} << 20) + 3, (size_t{17} << 20) + 5};
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string bytes = pattern(size, 7);
    const fs::path path = dir.path() / "f";
    write_file(path, bytes);
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const struct timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(::futimens(fd, old_times), 0);
    const Sha256Digest real = sha256(bytes);
    const Sha256Digest stand_in = sha256(std::string("not these bytes"));
    const auto identity = identity_of_open_file(fd);
    ASSERT_TRUE(identity);
    remember_verified_file(*identity, stand_in);
    const auto read_whole = [&](const Sha256Digest& known, const Sha256Digest& expected) {
      PiecewiseReader reader(fd, bytes.size(), &known);
      std::string seen;
      const PiecewiseReader::Sink keep = [&](std::span<const uint8_t> piece) -> Status {
        seen.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return ok();
      };
      EXPECT_TRUE(reader.read_to(bytes.size() / 3, &keep));
      EXPECT_TRUE(reader.read_to(bytes.size(), &keep));
      EXPECT_TRUE(seen == bytes);
      return reader.verify(expected);
    };
    EXPECT_TRUE(read_whole(stand_in, stand_in));
    // Known for one digest, the file answers for that one alone.
    EXPECT_FALSE(read_whole(stand_in, real));
    // Not known for the digest it is read against: hashed.
    EXPECT_TRUE(read_whole(real, real));

    ASSERT_EQ(::pwrite(fd, bytes.data(), 1, 0), 1);
    const auto rewritten = read_whole(stand_in, stand_in);
    ASSERT_FALSE(rewritten);
    EXPECT_EQ(rewritten.error().message(), "participant content digest does not match manifest");
    ::close(fd);
  }
}

}  // namespace
}  // namespace kw::storage::snapshot_file_read_test
