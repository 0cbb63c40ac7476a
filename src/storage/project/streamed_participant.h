// A participant file its producer writes straight into the project, in pieces, hashed while it
// is written: a large participant is then never held in memory whole, and its bytes are hashed
// once. Staging moves the finished file into the new generation by a rename.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "storage/project/file_io.h"
#include "storage/project/publication_request.h"
#include "runtime/side_thread.h"

namespace kw::storage {

// The directory of the project that holds streamed files until staging moves them.
inline constexpr std::string_view kStreamStagingDirectory = "staging";

// What the durable step compares instead of hashing a streamed file again: a file renamed over
// it is another inode, one rewritten in place has another modification time or length.
struct StreamedFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t modified_seconds = 0;
  int64_t modified_nanoseconds = 0;
  uint64_t byte_length = 0;

  bool operator==(const StreamedFileIdentity&) const = default;
};

Result<StreamedFileIdentity> identity_of_open_file(int fd);
// The same from metadata the caller already holds.
StreamedFileIdentity identity_of_status(const struct stat& st);

// Files whose every byte this process read and found to match `digest`, by that identity. The
// store never changes a committed file in place and any write moves its modification time, so a
// file that still shows the identity holds the bytes that were checked: a later step that would
// only hash it again (a second name of it staged for a new generation) may take it as checked.
// Only the most recent few hundred are kept.
void remember_verified_file(const StreamedFileIdentity& identity, const Sha256Digest& digest);
bool verified_file(const StreamedFileIdentity& identity, const Sha256Digest& digest);
// The same for an open file that must be `size` bytes long.
bool verified_open_file(int fd, uint64_t size, const Sha256Digest& digest);

class StreamedParticipantFile final {
 public:
  // A new file below <root>/staging, locked for as long as this object lives: recovery removes
  // only the files whose lock it can take, those of writers that died.
  static Result<std::unique_ptr<StreamedParticipantFile>> create(const std::filesystem::path& root);
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };
  explicit StreamedParticipantFile(ConstructionKey) {}
  ~StreamedParticipantFile();
  StreamedParticipantFile(const StreamedParticipantFile&) = delete;
  StreamedParticipantFile& operator=(const StreamedParticipantFile&) = delete;

  Status write(std::span<const uint8_t> bytes);
  // Room to read into directly, then how much of it was filled: file contents pass through
  // without a copy of their own.
  Result<std::span<uint8_t>> writable();
  Status wrote(size_t count);
  // Copies `length` bytes of the open file `source`, from its offset `from`, onto the end of
  // this file inside the kernel: they never pass through user memory on the way in, and are
  // read back from this file's cached pages to be hashed, so the digest covers the bytes as
  // they lie in the file. Returns how many were copied, fewer when the source ended first, or
  // nothing when the kernel cannot copy between the two files and nothing was copied: the
  // caller then reads the source itself.
  Result<std::optional<uint64_t>> copy_from(int source, uint64_t from, uint64_t length);
  // The same for a source that holds still, `stable` its identity as the caller inspected it:
  // the copied bytes are hashed as read from `source` from the first one on, beside the copy,
  // rather than read back behind it. The source's identity is checked once it has been read for
  // the digest, and the stream fails if it moved: copy and digest then need not agree.
  Result<std::optional<uint64_t>> copy_from(int source, uint64_t from, uint64_t length,
                                            const StreamedFileIdentity& stable);
  // Writes what is buffered and waits for the digest; nothing may be written after it. A
  // background flush still running goes on: `place` waits for it and reports its failure.
  Status finish();

  uint64_t byte_length() const { return written_; }
  const Sha256Digest& content_sha256() const { return digest_; }
  const std::filesystem::path& path() const { return path_; }

  // Moves the finished file to `target` (no file may exist there) and returns what it is.
  Result<StreamedFileIdentity> place(const std::filesystem::path& target);

 private:
  // Bytes written from a buffer, or without one a range copied by the kernel, which the
  // reading thread reads back from the file.
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    uint64_t offset = 0;  // where the chunk's bytes lie in the file, once written
    bool read_back = false;  // `data` is a read-back buffer, not one of the writer's
    // A range to hash from a stable source rather than from this file: read from `source` at
    // `source_from`, which must still show `source_identity` once read.
    FileDescriptor source;
    uint64_t source_from = 0;
    StreamedFileIdentity source_identity;
  };

  Result<Chunk> take_free_chunk();
  // Starts the reading and hashing threads, once: with the first chunk handed on before
  // `finish`. A file that never fills a chunk is written and hashed by `finish` itself.
  Status start_threads();
  Status commit_chunk(Chunk chunk);
  void read_loop();
  // Starts the writeback of the copied ranges queued so far; `lock` holds `mutex_`.
  void send_copied_ranges(std::unique_lock<std::mutex>& lock);
  void hash_loop();
  // Reads a copied range back from the file and passes it on to be hashed; false once it cannot
  // be read back.
  bool read_copied_range(uint64_t offset, uint64_t size);
  // Reads `size` bytes of `from` at `offset`, which lie in this file at `file_offset`, into
  // read-back buffers and passes them on to be hashed; false once they cannot be read.
  bool read_range_for_hashing(int from, uint64_t offset, uint64_t size, uint64_t file_offset);
  // Copies by the kernel; `stable`, when given, has the copied bytes hashed from `source`.
  Result<std::optional<uint64_t>> copy_range(int source, uint64_t from, uint64_t length,
                                             const StreamedFileIdentity* stable);
  // Queues `length` bytes of `source` from `from`, to be written at the file's current end, for
  // the digest to read from the source itself.
  Status hash_from_source(int source, uint64_t from, uint64_t length,
                          const StreamedFileIdentity& stable);
  void request_flush();
  void flush_loop();
  // Waits for the background flush, once `finish` stopped it, and gives its failure.
  Status settle_background_flush();

  std::filesystem::path path_;
  FileDescriptor file_;
  FileDescriptor read_file_;
  bool placed_ = false;
  bool finished_ = false;
  uint64_t written_ = 0;
  Sha256Digest digest_{};
  Chunk pending_;

  // Chunks written to the file pass in order through a reading thread, which starts each
  // chunk's way to the disk (so the flush before the generation becomes durable finds little
  // left to write) and reads copied ranges back, and on to a hashing thread. The digest is one
  // pass in order that no other thread can share, so its thread does nothing else: copying the
  // bytes out of the file on that thread made it the slowest step of a large stream. At most
  // kChunkCount chunks of either kind exist at once.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> to_read_;
  std::deque<Chunk> to_hash_;
  // Copied ranges of a stable source, whose digest needs nothing of them: the reading thread
  // only starts their way to the disk, ahead of any reading it has queued.
  std::deque<std::pair<uint64_t, uint64_t>> to_send_;
  std::vector<Chunk> free_;
  std::vector<std::unique_ptr<uint8_t[]>> free_read_backs_;
  size_t chunks_made_ = 0;
  size_t read_backs_made_ = 0;
  bool closing_ = false;
  bool reading_done_ = false;
  bool hashing_done_ = false;
  Sha256Hasher hasher_;
  std::optional<IoError> hash_error_;  // a copied range that could not be read back
  runtime::SideThread reading_;
  runtime::SideThread hashing_;

  // A file larger than a chunk is flushed in the background after each chunk while it is still
  // being written (one flush at a time, each covering all written by its start), so the disk
  // works through it during the stream rather than all at once when the durable step flushes
  // it; that flush then finds little left. Its thread starts with the first such flush: small
  // files never have one. A failure is reported by `finish`.
  bool flush_wanted_ = false;
  bool flush_closing_ = false;
  std::optional<IoError> flush_error_;
  runtime::SideThread flushing_;
};

// Moves a participant's bytes into a streamed file below `root`, hashed as they are written, and
// releases them: staging then moves the file instead of writing it, and the durable step flushes
// it without reading it back.
Status stream_participant_bytes(const std::filesystem::path& root,
                                RequestParticipant& participant);

// Removes the streamed files of writers that are gone; the caller holds the writer lock.
Status remove_abandoned_streamed_files(const std::filesystem::path& root);

}  // namespace kw::storage
