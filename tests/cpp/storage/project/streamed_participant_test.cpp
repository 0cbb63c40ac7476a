#include "storage/project/streamed_participant.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "storage/project/publication/participants.h"
#include "storage/project/publication_test_util.h"
#include "storage/project/recovery/recovery.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::storage::streamed_participant_test {
namespace {

namespace fs = std::filesystem;
using testing::NewProject;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> staging_names(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "staging", ec)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string pattern_bytes(size_t size, char seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 131) % 251);
  return out;
}

// Streamed and captured in memory, the snapshot has the same bytes and digest, also where the
// files cross the streamed file's internal pieces.
TEST(StreamedParticipantTest, StreamedSnapshotEqualsTheCapturedOne) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, size_t>> files;
  };
  const Case cases[] = {
      {"empty workspace", {}},
      {"empty and small files", {{"a/empty.bin", 0}, {"a/small.bin", 17}, {"b.bin", 4096}}},
      {"files across pieces",
       {{"big.bin", (size_t{9} << 20) + 5}, {"mid.bin", (size_t{3} << 20) + 1}, {"z.bin", 1}}},
      // Large enough to be flushed in the background several times while it is written.
      {"files across background flushes",
       {{"a.bin", (size_t{23} << 20) + 7}, {"b.bin", (size_t{19} << 20) + 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewProject f;
    TempDir workspace;
    char seed = 'a';
    for (const auto& [name, size] : c.files) {
      write_file(workspace.path() / name, pattern_bytes(size, seed++));
    }
    auto captured = capture_graph_workspace_snapshot(workspace.path());
    ASSERT_TRUE(captured) << captured.error();
    auto streamed = stream_graph_workspace_snapshot(workspace.path(), f.root);
    ASSERT_TRUE(streamed) << streamed.error();
    ASSERT_TRUE(streamed->streamed_file);
    EXPECT_TRUE(streamed->bytes.empty());
    EXPECT_EQ(read_file(streamed->streamed_file->path()), captured->bytes);
    EXPECT_EQ(participant_byte_length(*streamed), captured->bytes.size());
    EXPECT_EQ(participant_content_digest(*streamed), sha256(captured->bytes));
    EXPECT_EQ(describe_participant(*streamed), describe_participant(*captured));
    // Dropped unstaged, the file goes with it.
    streamed->streamed_file.reset();
    EXPECT_TRUE(staging_names(f.root).empty());
  }
}

// Bytes copied in by the kernel land where the calls put them, between buffered bytes on either
// side, and the digest covers the file as written, also when it is taken from a stable source
// beside the copy; a source that ends early gives fewer bytes (and a stable one that does fails
// the stream), and one the kernel cannot copy from gives none and leaves the file as it was.
TEST(StreamedParticipantTest, KernelCopiesKeepTheOrderAndTheDigest) {
  struct Step {
    enum Kind { kWrite, kCopy } kind;
    size_t size;   // bytes written, or asked of the source
    size_t from;   // where the copy starts in the source
  };
  struct Case {
    const char* name;
    size_t source_size;
    std::vector<Step> steps;
    size_t expected_copied;  // by the last copy
  };
  const size_t mib = size_t{1} << 20;
  const Case cases[] = {
      {"one copy", 3 * mib + 7, {{Step::kCopy, 3 * mib + 7, 0}}, 3 * mib + 7},
      {"copies across pieces and background flushes", 19 * mib + 3,
       {{Step::kCopy, 19 * mib + 3, 0}, {Step::kCopy, 9 * mib, 5}}, 9 * mib},
      {"between a partly filled buffer and the next bytes", 5 * mib + 1,
       {{Step::kWrite, 1000, 0}, {Step::kCopy, 5 * mib + 1, 0}, {Step::kWrite, 4 * mib + 9, 0}},
       5 * mib + 1},
      {"after whole buffers, from an offset", 3 * mib,
       {{Step::kWrite, 8 * mib, 0}, {Step::kCopy, mib, mib + 3}, {Step::kWrite, 5, 0}}, mib},
      // Read back in more pieces than are ever in flight at once, between buffered bytes that
      // also outnumber their buffers: the digest still takes every piece in file order.
      {"copies and writes each longer than their buffers, in turn", 14 * mib + 5,
       {{Step::kWrite, 17 * mib + 3, 0},
        {Step::kCopy, 14 * mib + 5, 0},
        {Step::kWrite, 18 * mib, 0},
        {Step::kCopy, 13 * mib, mib + 1},
        {Step::kWrite, 2, 0}},
       13 * mib},
      {"a source that ends first", mib + 11,
       {{Step::kWrite, 3, 0}, {Step::kCopy, 2 * mib, 0}}, mib + 11},
      {"nothing asked", mib, {{Step::kCopy, 0, 0}}, 0},
      // Copies of many steps between writes of a few bytes, so no step starts or ends on a page.
      {"long copies between bytes that leave them unaligned", 33 * mib + 4093,
       {{Step::kWrite, 1000, 0},
        {Step::kCopy, 17 * mib + 5, 3},
        {Step::kWrite, 4095, 0},
        {Step::kCopy, 16 * mib, 17 * mib + 4093},
        {Step::kWrite, 7, 0}},
       16 * mib},
      {"a long copy from a source that ends first", 18 * mib + 1,
       {{Step::kWrite, 5, 0}, {Step::kCopy, 20 * mib, 0}}, 18 * mib + 1},
  };
  // In a volatile tree nothing is sent to the disk early: the bytes and the digest stay the same.
  for (const bool stable : {false, true}) {
  for (const bool held : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (held ? ", volatile" : "") +
                   (stable ? ", hashed from the source" : ""));
      NewProject f;
      std::optional<VolatileTree> tree;
      if (held) tree.emplace(f.root);
      TempDir dir;
      const std::string source = pattern_bytes(c.source_size, 's');
      write_file(dir.path() / "source.bin", source);
      const int fd = ::open((dir.path() / "source.bin").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      FileDescriptor source_file(fd);
      auto file = StreamedParticipantFile::create(f.root);
      ASSERT_TRUE(file) << file.error();
      const auto identity = identity_of_open_file(source_file.get());
      ASSERT_TRUE(identity) << identity.error();
      std::string expected;
      char seed = 'A';
      std::optional<uint64_t> copied;
      bool ended_early = false;
      for (const Step& step : c.steps) {
        if (step.kind == Step::kWrite) {
          const std::string bytes = pattern_bytes(step.size, seed++);
          ASSERT_TRUE((*file)->write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()),
                                               bytes.size())));
          expected += bytes;
          continue;
        }
        auto result = stable ? (*file)->copy_from(source_file.get(), step.from, step.size, *identity)
                             : (*file)->copy_from(source_file.get(), step.from, step.size);
        ASSERT_TRUE(result) << result.error();
        copied = *result;
        ASSERT_TRUE(copied.has_value());
        if (*copied < step.size) ended_early = true;
        expected += source.substr(std::min(step.from, source.size()), *copied);
      }
      EXPECT_EQ(copied, std::optional<uint64_t>(c.expected_copied));
      if (stable && ended_early) {
        const Status finished = (*file)->finish();
        ASSERT_FALSE(finished);
        EXPECT_NE(finished.error().message().find("changed while it was copied"),
                  std::string::npos)
            << finished.error().message();
        continue;
      }
      ASSERT_TRUE((*file)->finish());
      EXPECT_EQ((*file)->byte_length(), expected.size());
      EXPECT_EQ(read_file((*file)->path()), expected);
      EXPECT_EQ((*file)->content_sha256(), sha256(expected));
    }
  }
  }
}

TEST(StreamedParticipantTest, ASourceTheKernelCannotCopyFromGivesNothing) {
  NewProject f;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  FileDescriptor read_end(ends[0]);
  FileDescriptor write_end(ends[1]);
  ASSERT_EQ(::write(write_end.get(), "pipe", 4), 4);
  auto file = StreamedParticipantFile::create(f.root);
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE((*file)->write(std::span(reinterpret_cast<const uint8_t*>("head"), 4)));
  auto copied = (*file)->copy_from(read_end.get(), 0, 4);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_FALSE(copied->has_value());
  ASSERT_TRUE((*file)->write(std::span(reinterpret_cast<const uint8_t*>("tail"), 4)));
  ASSERT_TRUE((*file)->finish());
  EXPECT_EQ(read_file((*file)->path()), "headtail");
  EXPECT_EQ((*file)->content_sha256(), sha256(std::string("headtail")));
}

// A workspace file that changes between the layout and its copy is refused, whether the kernel
// copies it or it is read, and whether it shrank, grew or was rewritten in place at its length
// (the copied file is hashed apart from its copy); nothing stays behind.
TEST(StreamedParticipantTest, AWorkspaceFileChangingWhileStreamedIsRefused) {
  struct Case {
    const char* name;
    const char* changed;  // a.bin is copied by the kernel, b.bin read after it
    long delta;           // 0: rewritten in place
  };
  const Case cases[] = {
      {"copied file shrinks", "a.bin", -5},
      {"copied file grows", "a.bin", 1},
      {"copied file rewritten in place", "a.bin", 0},
      {"read file shrinks", "b.bin", -1},
      {"read file grows", "b.bin", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewProject f;
    TempDir workspace;
    write_file(workspace.path() / "a.bin", pattern_bytes((size_t{6} << 20) + 1, 'a'));
    write_file(workspace.path() / "b.bin", pattern_bytes(100, 'b'));
    const fs::path changed = workspace.path() / c.changed;
    bool done = false;
    Result<StagedParticipant> streamed = fail(KwError::execution("not run"));
    {
      // The first step that writes the streamed file comes after the layout took the lengths.
      ScopedIoFaultHook hook([&](std::string_view kind, const fs::path& path) {
        if (!done && kind == "write" && path.parent_path() == f.root / "staging") {
          done = true;
          const auto size = static_cast<long>(fs::file_size(changed));
          if (c.delta < 0) {
            fs::resize_file(changed, static_cast<uintmax_t>(size + c.delta));
          } else if (c.delta == 0) {
            const int fd = ::open(changed.c_str(), O_WRONLY | O_CLOEXEC);
            const std::string other(4096, 'z');
            EXPECT_EQ(::pwrite(fd, other.data(), other.size(), 0),
                      static_cast<ssize_t>(other.size()));
            ::close(fd);
          } else {
            // Appended in place: the stream holds the file open already.
            const int fd = ::open(changed.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            const std::string more(static_cast<size_t>(c.delta), 'x');
            EXPECT_EQ(::write(fd, more.data(), more.size()), c.delta);
            ::close(fd);
          }
        }
        return std::optional<IoError>();
      });
      streamed = stream_graph_workspace_snapshot(workspace.path(), f.root);
    }
    ASSERT_TRUE(done);
    ASSERT_FALSE(streamed);
    EXPECT_NE(streamed.error().message().find("changed while it was captured"), std::string::npos)
        << streamed.error().message();
    EXPECT_TRUE(staging_names(f.root).empty());
  }
}

PublicationRequest streamed_request(const fs::path& root, std::string_view bytes) {
  auto file = StreamedParticipantFile::create(root);
  EXPECT_TRUE(file) << file.error();
  EXPECT_TRUE((*file)->write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size())));
  EXPECT_TRUE((*file)->finish());
  PublicationRequest request = testing::request_with("");
  request.participants[0].streamed_file = std::move(*file);
  return request;
}

// A file dropped before it is placed is removed, whether or not it was finished and whether or
// not a background flush of it has begun; its threads stop with it.
TEST(StreamedParticipantTest, AFileDroppedBeforeItIsPlacedIsRemoved) {
  struct Case {
    const char* name;
    size_t size;
    bool finished;
  };
  const Case cases[] = {
      {"empty, unfinished", 0, false},
      {"one piece, unfinished", 17, false},
      {"past background flushes, unfinished", (size_t{41} << 20) + 9, false},
      {"past background flushes, finished", (size_t{41} << 20) + 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewProject f;
    const std::string bytes = pattern_bytes(c.size, 'd');
    {
      auto file = StreamedParticipantFile::create(f.root);
      ASSERT_TRUE(file) << file.error();
      ASSERT_TRUE((*file)->write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()),
                                           bytes.size())));
      if (c.finished) {
        ASSERT_TRUE((*file)->finish());
        EXPECT_EQ(read_file((*file)->path()), bytes);
        EXPECT_EQ((*file)->content_sha256(), sha256(bytes));
      }
      EXPECT_EQ(staging_names(f.root).size(), 1u);
    }
    EXPECT_TRUE(staging_names(f.root).empty());
  }
}

// Placing never replaces what is at the target: the file there keeps its bytes and the streamed
// file stays where it was, still removed when dropped.
TEST(StreamedParticipantTest, PlacingOverAnExistingFileIsRefused) {
  NewProject f;
  const fs::path target = f.root / "placed.arrow";
  write_file(target, "already here");
  {
    auto file = StreamedParticipantFile::create(f.root);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE((*file)->write(std::span(reinterpret_cast<const uint8_t*>("rows"), 4)));
    ASSERT_TRUE((*file)->finish());
    const auto placed = (*file)->place(target);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().code(), "KW_IO");
    EXPECT_EQ(read_file(target), "already here");
    EXPECT_EQ(read_file((*file)->path()), "rows");
  }
  EXPECT_TRUE(staging_names(f.root).empty());
}

// A participant held in memory and moved into a streamed file is described as before, and its
// file holds exactly its bytes, also where they cross the streamed file's internal pieces.
TEST(StreamedParticipantTest, BytesMovedIntoAStreamedFileKeepTheirDescription) {
  struct Case {
    const char* name;
    size_t size;
  };
  const Case cases[] = {{"empty", 0}, {"small", 17}, {"several pieces", (size_t{9} << 20) + 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewProject f;
    const std::string bytes = pattern_bytes(c.size, 'k');
    RequestParticipant held = testing::knowledge_participant(bytes);
    RequestParticipant moved = testing::knowledge_participant(bytes);
    ASSERT_TRUE(stream_participant_bytes(f.root, moved));
    ASSERT_TRUE(moved.streamed_file);
    EXPECT_TRUE(moved.bytes.empty());
    EXPECT_EQ(read_file(moved.streamed_file->path()), bytes);
    EXPECT_EQ(describe_participant(moved), describe_participant(held));
  }
}

// A streamed participant is published by moving its file into the generation; the manifest
// describes it like any other, and nothing stays behind in the staging directory.
TEST(StreamedParticipantTest, PublishesByMovingTheFile) {
  NewProject f;
  const std::string bytes = pattern_bytes((size_t{5} << 20) + 3, 'q');
  const PublicationRequest request = streamed_request(f.root, bytes);
  auto receipt = testing::publish_request(f.root, request, f.first);
  ASSERT_TRUE(receipt) << receipt.error();
  auto current = open_project_current(f.root);
  ASSERT_TRUE(current);
  ASSERT_TRUE(verify_participant_inventory(*current));
  auto loaded = find_participant(*current, "knowledge", "assertions");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->bytes, bytes);
  EXPECT_EQ(current->manifest->participants[0].content_sha256, sha256_hex(sha256(bytes)));
  EXPECT_TRUE(staging_names(f.root).empty());
  // Hashed as it was written, the published file is known to this process by its identity.
  const fs::path published = current->generation_dir / "participants" / "knowledge" /
                             "assertions.parquet";
  const int fd = ::open(published.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const auto identity = identity_of_open_file(fd);
  ::close(fd);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(verified_file(*identity, sha256(bytes)));
}

// The durable step does not hash a streamed file again; it still refuses one that was replaced
// or rewritten after it was placed.
TEST(StreamedParticipantTest, AStagedStreamedFileChangedBeforeCommitIsCaught) {
  struct Case {
    const char* name;
    bool new_inode;
    std::string replacement;
  };
  const Case cases[] = {
      {"renamed over, same length", true, "abcdeX"},
      {"rewritten in place, same length", false, "abcdeX"},
      {"rewritten in place, longer", false, "abcdefg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewProject f;
    const PublicationRequest request = streamed_request(f.root, "abcdef");
    auto begun = acquire_writer_lock(f.root, request);
    ASSERT_TRUE(begun) << begun.error();
    auto pending = std::get<PendingPublication>(std::move(*begun));
    const fs::path staged =
        pending.attempt_dir / "participants" / "knowledge" / "assertions.parquet";
    ASSERT_EQ(read_file(staged), "abcdef");
    auto validated = validate_publication(std::move(pending), nullptr);
    ASSERT_TRUE(validated) << validated.error();
    // Past any coarse clock tick, so an in-place rewrite shows in the modification time.
    ::usleep(20000);
    if (c.new_inode) {
      write_file(staged.string() + ".other", c.replacement);
      fs::rename(staged.string() + ".other", staged);
    } else {
      fs::permissions(staged, fs::perms::owner_write, fs::perm_options::add);
      write_file(staged, c.replacement);
    }
    const std::string current = read_file(f.root / "CURRENT");
    auto published = publish_generation(std::move(*validated));
    ASSERT_FALSE(published);
    EXPECT_EQ(read_file(f.root / "CURRENT"), current);
  }
}

// A writer killed while its file is half written leaves it behind; recovery removes it, but
// never the file of a writer that is still at work.
TEST(StreamedParticipantTest, RecoveryRemovesOnlyFilesOfWritersThatAreGone) {
  NewProject f;
  const int status = testing::run_in_child([&] {
    auto file = StreamedParticipantFile::create(f.root);
    if (!file) return 2;
    const std::string half = pattern_bytes(size_t{6} << 20, 'k');
    if (!(*file)->write(std::span(reinterpret_cast<const uint8_t*>(half.data()), half.size()))) {
      return 3;
    }
    ::raise(SIGKILL);
    return 4;
  });
  ASSERT_EQ(status, 128 + SIGKILL);
  const auto abandoned = staging_names(f.root);
  ASSERT_EQ(abandoned.size(), 1u);

  auto live = StreamedParticipantFile::create(f.root);
  ASSERT_TRUE(live) << live.error();
  const std::string live_name = (*live)->path().filename().string();

  auto recovered = recover_interrupted_transactions(f.root);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(staging_names(f.root), std::vector<std::string>{live_name});

  // The live writer finishes and publishes; its file went into the generation.
  ASSERT_TRUE((*live)->write(std::span(reinterpret_cast<const uint8_t*>("rows"), 4)));
  ASSERT_TRUE((*live)->finish());
  PublicationRequest request = testing::request_with("");
  request.participants[0].streamed_file = std::move(*live);
  auto receipt = testing::publish_request(f.root, request, f.first);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_TRUE(staging_names(f.root).empty());
}

// Killed while its file is being flushed in the background, a writer leaves a file that
// recovery removes like any other; a publication after it is unaffected.
TEST(StreamedParticipantTest, AWriterKilledDuringBackgroundFlushesLeavesNothingAfterRecovery) {
  struct Case {
    const char* name;
    bool copied;  // by the kernel from a file, rather than written from memory
  };
  const Case cases[] = {{"written", false}, {"copied", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewProject f;
    TempDir dir;
    const std::string bytes = pattern_bytes((size_t{40} << 20) + 5, 'w');
    write_file(dir.path() / "source.bin", bytes);
    const int status = testing::run_in_child([&] {
      auto file = StreamedParticipantFile::create(f.root);
      if (!file) return 2;
      if (c.copied) {
        const int fd = ::open((dir.path() / "source.bin").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 3;
        auto copied = (*file)->copy_from(fd, 0, bytes.size());
        if (!copied || *copied != std::optional<uint64_t>(bytes.size())) return 3;
      } else if (!(*file)->write(
                     std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))) {
        return 3;
      }
      ::raise(SIGKILL);
      return 4;
    });
    ASSERT_EQ(status, 128 + SIGKILL);
    ASSERT_EQ(staging_names(f.root).size(), 1u);
    auto recovered = recover_interrupted_transactions(f.root);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_TRUE(staging_names(f.root).empty());
    const std::string next = pattern_bytes((size_t{9} << 20) + 1, 'v');
    auto receipt = testing::publish_request(f.root, streamed_request(f.root, next), f.first);
    ASSERT_TRUE(receipt) << receipt.error();
    auto current = open_project_current(f.root);
    ASSERT_TRUE(current);
    auto loaded = find_participant(*current, "knowledge", "assertions");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->bytes, next);
    EXPECT_TRUE(staging_names(f.root).empty());
  }
}

}  // namespace
}  // namespace kw::storage::streamed_participant_test
