#include "storage/project/streamed_participant.h"
#include "runtime/fork_safe_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "runtime/side_thread.h"
#include "storage/project/machine_files.h"
#include "storage/project/storage_errors.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunkSize = size_t{4} << 20;
constexpr size_t kChunkCount = 4;
// Copied ranges are read back in smaller pieces: the hashing thread only needs the next one.
constexpr size_t kReadBackSize = size_t{1} << 20;
// A kernel copy is queued for hashing in pieces of this size, so hashing follows it closely.
constexpr size_t kCopyStep = kReadBackSize;
constexpr size_t kFirstStableStep = size_t{64} << 10;
constexpr std::string_view kStreamPrefix = "stream-";
constexpr std::string_view kStreamSuffix = ".partial";
constexpr size_t kRandomLength = 12;

std::string stream_file_name() {
  return std::string(kStreamPrefix) + random_alphanumerics(kRandomLength) +
         std::string(kStreamSuffix);
}

bool is_stream_file_name(std::string_view name) {
  return name.size() == kStreamPrefix.size() + kRandomLength + kStreamSuffix.size() &&
         name.starts_with(kStreamPrefix) && name.ends_with(kStreamSuffix);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The streamed files this process holds open and locked under their staging names: a settle
// would only find their locks taken, so it passes them by without opening them.
struct LiveStreamedFiles {
  runtime::ForkSafeMutex mutex;  // "live streamed files lock"
  std::set<std::string> paths;
};

LiveStreamedFiles& live_streamed_files() {
  static LiveStreamedFiles* const files = std::make_unique<LiveStreamedFiles>().release();
  return *files;
}
[[maybe_unused]] LiveStreamedFiles& g_live_streamed_files_at_load = live_streamed_files();

void set_live(const fs::path& path, bool live) {
  LiveStreamedFiles& files = live_streamed_files();
  const std::lock_guard lock(files.mutex);
  if (live) {
    files.paths.insert(path.native());
  } else {
    files.paths.erase(path.native());
  }
}

bool is_live(const fs::path& path) {
  LiveStreamedFiles& files = live_streamed_files();
  const std::lock_guard lock(files.mutex);
  return files.paths.contains(path.native());
}

}  // namespace

Result<StreamedFileIdentity> identity_of_open_file(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(storage_error_from_io(IoError::from_errno(errno)));
  return identity_of_status(st);
}

StreamedFileIdentity identity_of_status(const struct stat& st) {
  return StreamedFileIdentity{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                              static_cast<uint64_t>(st.st_size)};
}

namespace {

struct VerifiedFiles {
  static constexpr size_t kKept = 256;
  runtime::ForkSafeMutex mutex;  // "verified participant files lock"
  std::deque<std::pair<StreamedFileIdentity, Sha256Digest>> files;
};

VerifiedFiles& verified_files() {
  static VerifiedFiles files;
  return files;
}
[[maybe_unused]] VerifiedFiles& g_verified_files_at_load = verified_files();

}  // namespace

void remember_verified_file(const StreamedFileIdentity& identity, const Sha256Digest& digest) {
  VerifiedFiles& verified = verified_files();
  const std::lock_guard lock(verified.mutex);
  std::erase_if(verified.files, [&](const auto& entry) { return entry.first == identity; });
  verified.files.emplace_back(identity, digest);
  if (verified.files.size() > VerifiedFiles::kKept) verified.files.pop_front();
}

bool verified_file(const StreamedFileIdentity& identity, const Sha256Digest& digest) {
  VerifiedFiles& verified = verified_files();
  const std::lock_guard lock(verified.mutex);
  return std::any_of(verified.files.begin(), verified.files.end(), [&](const auto& entry) {
    return entry.first == identity && entry.second == digest;
  });
}

bool verified_open_file(int fd, uint64_t size, const Sha256Digest& digest) {
  const auto identity = identity_of_open_file(fd);
  return identity && identity->byte_length == size && verified_file(*identity, digest);
}

Result<std::unique_ptr<StreamedParticipantFile>> StreamedParticipantFile::create(
    const fs::path& root) {
  KW_ASSIGN_OR_RETURN(const fs::path dir,
                      ensure_machine_directory(root, fs::path(kStreamStagingDirectory)));
  auto out = std::make_unique<StreamedParticipantFile>(ConstructionKey{});
  for (int attempt = 0;; ++attempt) {
    if (attempt == 64) return fail(KwError::storage("too many streamed participant files exist"));
    const fs::path path = dir / stream_file_name();
    auto file = create_new_file(path);
    if (!file) {
      if (file.error().code == EEXIST) continue;
      return fail(storage_error_from_io(file.error()));
    }
    // Recovery may have taken the lock of the new file before its writer did, and removed it:
    // the writer keeps a file only once it holds the lock and the name still leads to it.
    auto locked = try_lock_exclusive(file->get(), path);
    if (!locked) {
      (void)remove_file(path);
      return fail(storage_error_from_io(locked.error()));
    }
    if (*locked == LockOutcome::kBusy) continue;
    struct stat opened{};
    // A file this writer holds is not left behind for recovery when it cannot be used.
    const auto abandon = [&path](int error) {
      (void)remove_file(path);
      return fail(storage_error_from_io(IoError::from_errno(error)));
    };
    if (::fstat(file->get(), &opened) != 0) return abandon(errno);
    // Copied ranges are read back through a descriptor of their own: the file's is write-only.
    // Opened by name, it also shows whether the name still leads to the locked file.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (reader < 0 && (errno == ENOENT || errno == ELOOP)) continue;
    if (reader < 0) return abandon(errno);
    FileDescriptor read_back(reader);
    struct stat read_opened{};
    if (::fstat(reader, &read_opened) != 0) return abandon(errno);
    if (!same_file(read_opened, opened)) continue;
    out->path_ = path;
    out->file_ = std::move(*file);
    out->read_file_ = std::move(read_back);
    set_live(path, true);
    break;
  }
  return out;
}

Status StreamedParticipantFile::start_threads() {
  if (reading_.joinable()) return ok();
  try {
    reading_ = runtime::SideThread([this] { read_loop(); });
    hashing_ = runtime::SideThread([this] { hash_loop(); });
  } catch (const std::system_error& e) {
    // No thread to spare: the file goes with this object, whose threads stop.
    return fail(KwError::api(ApiErrorCode::kResourceLimit,
                             std::string("cannot start a thread to write the snapshot: ") +
                                 e.code().message()));
  }
  return ok();
}

StreamedParticipantFile::~StreamedParticipantFile() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (reading_.joinable()) reading_.join();
  if (hashing_.joinable()) hashing_.join();
  {
    const std::lock_guard lock(mutex_);
    flush_closing_ = true;
    flush_wanted_ = false;
  }
  changed_.notify_all();
  if (flushing_.joinable()) flushing_.join();
  // Removed before its lock goes with the descriptor, so recovery never meets it unlocked.
  if (!placed_ && !path_.empty()) {
    (void)::unlink(path_.c_str());
    set_live(path_, false);
  }
}

void StreamedParticipantFile::send_copied_ranges(std::unique_lock<std::mutex>& lock) {
  while (!to_send_.empty()) {
    const auto [offset, size] = to_send_.front();
    to_send_.pop_front();
    lock.unlock();
    start_writeback(file_.get(), path_, offset, size);
    if (offset + size >= kChunkSize && durable_path(path_)) request_flush();
    lock.lock();
  }
}

void StreamedParticipantFile::read_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !to_read_.empty() || !to_send_.empty(); });
    send_copied_ranges(lock);
    if (to_read_.empty()) {
      if (closing_) break;
      continue;
    }
    Chunk chunk = std::move(to_read_.front());
    to_read_.pop_front();
    const bool failed = hash_error_.has_value();
    lock.unlock();
    const uint64_t end = chunk.offset + chunk.size;
    if (chunk.data) {
      // Started here rather than by the writer, which would otherwise wait whenever the disk's
      // queue is full.
      start_writeback(file_.get(), path_, chunk.offset, chunk.size);
      {
        const std::lock_guard hold(mutex_);
        to_hash_.push_back(std::move(chunk));
      }
      changed_.notify_all();
    } else if (chunk.source.valid()) {
      if (!failed && read_range_for_hashing(chunk.source.get(), chunk.source_from, chunk.size,
                                            chunk.offset)) {
        // Read in full while the copy may still run: a source that moved since its caller
        // looked may have given the digest other bytes than the copy.
        const auto now = identity_of_open_file(chunk.source.get());
        if (!now || *now != chunk.source_identity) {
          const std::lock_guard hold(mutex_);
          if (!hash_error_) {
            hash_error_ = IoError::other("a file changed while it was copied into the project");
          }
        }
      }
      chunk.source.reset();
    } else if (!failed) {
      // The copier sent the range on to the disk: waiting here for the disk's queue would hold
      // up the digest.
      (void)read_copied_range(chunk.offset, chunk.size);
    }
    // Only once the file has a whole chunk: a file that never fills one is left to the durable
    // step. In a volatile tree, where that step skips its flush, no thread waits on the disk.
    if (end >= kChunkSize && durable_path(path_)) request_flush();
    lock.lock();
  }
  reading_done_ = true;
  changed_.notify_all();
}

bool StreamedParticipantFile::read_copied_range(uint64_t offset, uint64_t size) {
  return read_range_for_hashing(read_file_.get(), offset, size, offset);
}

bool StreamedParticipantFile::read_range_for_hashing(int from, uint64_t offset, uint64_t size,
                                                     uint64_t file_offset) {
  const uint64_t end = offset + size;
  while (offset < end) {
    std::unique_ptr<uint8_t[]> buffer;
    {
      std::unique_lock lock(mutex_);
      // Ranges the copier has finished are sent on to the disk between pieces, also while the
      // digest falls behind: a long stable range would otherwise hold them back to its end.
      send_copied_ranges(lock);
      if (free_read_backs_.empty() && read_backs_made_ < kChunkCount) {
        ++read_backs_made_;
      } else {
        for (;;) {
          changed_.wait(lock, [&] { return !free_read_backs_.empty() || !to_send_.empty(); });
          if (!free_read_backs_.empty()) break;
          send_copied_ranges(lock);
        }
        buffer = std::move(free_read_backs_.back());
        free_read_backs_.pop_back();
      }
    }
    if (!buffer) {
      // This thread must not end the process on a failed allocation: the stream fails instead.
      try {
        buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadBackSize);
      } catch (const std::bad_alloc&) {
        const std::lock_guard lock(mutex_);
        --read_backs_made_;
        hash_error_ =
            IoError{ENOMEM, "out of memory reading back the streamed participant file"};
        return false;
      }
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(end - offset, kReadBackSize));
    size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(from, buffer.get() + got, want - got,
                                static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = errno;
        const std::lock_guard lock(mutex_);
        hash_error_ = n < 0 ? IoError::from_errno(error)
                      : from == read_file_.get()
                          ? IoError::other("streamed participant file is shorter than written")
                          : IoError::other("a file changed while it was copied into the project");
        free_read_backs_.push_back(std::move(buffer));
        return false;
      }
      got += static_cast<size_t>(n);
    }
    {
      const std::lock_guard lock(mutex_);
      Chunk piece;
      piece.data = std::move(buffer);
      piece.size = want;
      piece.offset = file_offset;
      piece.read_back = true;
      to_hash_.push_back(std::move(piece));
    }
    changed_.notify_all();
    offset += want;
    file_offset += want;
  }
  return true;
}

void StreamedParticipantFile::hash_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return reading_done_ || !to_hash_.empty(); });
    if (to_hash_.empty()) break;
    Chunk chunk = std::move(to_hash_.front());
    to_hash_.pop_front();
    lock.unlock();
    hasher_.update(std::span<const uint8_t>(chunk.data.get(), chunk.size));
    chunk.size = 0;
    lock.lock();
    if (chunk.read_back) {
      free_read_backs_.push_back(std::move(chunk.data));
    } else {
      free_.push_back(std::move(chunk));
    }
    changed_.notify_all();
  }
  hashing_done_ = true;
  changed_.notify_all();
}

void StreamedParticipantFile::request_flush() {
  {
    const std::lock_guard lock(mutex_);
    if (flush_closing_ || flush_error_) return;
    // One flush at a time: a request made while one runs is served by the next, which covers
    // everything written by then.
    flush_wanted_ = true;
    if (!flushing_.joinable()) {
      try {
        flushing_ = runtime::SideThread([this] { flush_loop(); });
      } catch (const std::system_error&) {
        // No thread to spare: the durable step flushes the whole file, as it always does.
        flush_wanted_ = false;
        flush_closing_ = true;
      }
    }
  }
  changed_.notify_all();
}

void StreamedParticipantFile::flush_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return flush_closing_ || flush_wanted_; });
    if (!flush_wanted_) break;
    flush_wanted_ = false;
    lock.unlock();
    // Not a fault step: it makes nothing durable that the durable step does not flush again.
    const int flushed = ::fdatasync(file_.get());
    const int error = errno;
    lock.lock();
    // The error is reported here: once this flush has seen it, a later flush of the file may
    // not see it again.
    if (flushed != 0 && !flush_error_) flush_error_ = IoError::from_errno(error);
  }
}

Result<StreamedParticipantFile::Chunk> StreamedParticipantFile::take_free_chunk() {
  std::unique_lock lock(mutex_);
  if (free_.empty() && chunks_made_ < kChunkCount) {
    // The write runs outside any statement's allocation guard: a refused buffer is this write's
    // resource error, not an exception through the encoder that called it.
    try {
      Chunk chunk;
      chunk.data = std::make_unique_for_overwrite<uint8_t[]>(kChunkSize);
      ++chunks_made_;
      return chunk;
    } catch (const std::bad_alloc&) {
      if (chunks_made_ == 0) {
        return fail(KwError::project(ProjectErrorCode::kResourceLimit,
                                     "out of memory: no buffer for the snapshot write"));
      }
    }
  }
  changed_.wait(lock, [&] { return !free_.empty(); });
  Chunk chunk = std::move(free_.back());
  free_.pop_back();
  return chunk;
}

Status StreamedParticipantFile::commit_chunk(Chunk chunk) {
  KW_TRY(start_threads());
  chunk.offset = written_;
  if (auto w = write_all(file_.get(),
                         std::string_view(reinterpret_cast<const char*>(chunk.data.get()),
                                          chunk.size),
                         path_);
      !w) {
    chunk.size = 0;
    {
      const std::lock_guard lock(mutex_);
      free_.push_back(std::move(chunk));
    }
    return fail(storage_error_from_io(w.error()));
  }
  written_ += chunk.size;
  {
    const std::lock_guard lock(mutex_);
    to_read_.push_back(std::move(chunk));
  }
  changed_.notify_all();
  return ok();
}

Result<std::span<uint8_t>> StreamedParticipantFile::writable() {
  if (finished_) return fail(KwError::execution("streamed participant file is finished"));
  if (!pending_.data) {
    KW_ASSIGN_OR_RETURN(pending_, take_free_chunk());
  }
  return std::span<uint8_t>(pending_.data.get() + pending_.size, kChunkSize - pending_.size);
}

Status StreamedParticipantFile::wrote(size_t count) {
  pending_.size += count;
  if (pending_.size < kChunkSize) return ok();
  return commit_chunk(std::exchange(pending_, Chunk{}));
}

Result<std::optional<uint64_t>> StreamedParticipantFile::copy_from(int source, uint64_t from,
                                                                  uint64_t length) {
  return copy_range(source, from, length, nullptr);
}

Result<std::optional<uint64_t>> StreamedParticipantFile::copy_from(
    int source, uint64_t from, uint64_t length, const StreamedFileIdentity& stable) {
  return copy_range(source, from, length, &stable);
}

Result<std::optional<uint64_t>> StreamedParticipantFile::copy_range(
    int source, uint64_t from, uint64_t length, const StreamedFileIdentity* stable) {
  if (finished_) return fail(KwError::execution("streamed participant file is finished"));
  // What is buffered goes first, so the file keeps the order of the calls.
  if (pending_.data && pending_.size > 0) KW_TRY(commit_chunk(std::exchange(pending_, Chunk{})));
  if (auto fault = io_fault_point("write", path_); !fault)
    return fail(storage_error_from_io(fault.error()));
  KW_TRY(start_threads());
  // Through the page cache with each step's writeback started as it is copied, the disk has many
  // writes queued at once; a copy past the page cache waited for each of its writes in turn and
  // took twice as long to become durable.
  uint64_t copied = 0;
  auto in = static_cast<loff_t>(from);
  bool handed_on = false;  // the whole range, to be hashed from a stable source
  while (copied < length) {
    // From a stable source the digest waits only for the first step, which shows whether the
    // kernel copies between the two files at all: it is a short one.
    const uint64_t step_limit = stable != nullptr && !handed_on ? kFirstStableStep : kCopyStep;
    const size_t step = static_cast<size_t>(std::min<uint64_t>(length - copied, step_limit));
    // The file's own position is used and moved, as by the writes of buffered bytes.
    const ssize_t n = ::copy_file_range(source, &in, file_.get(), nullptr, step, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                               errno == EOPNOTSUPP || errno == EBADF;
      if (copied == 0 && unsupported) return std::optional<uint64_t>();
      return fail(storage_error_from_io(IoError::from_errno(errno)));
    }
    // Some file systems copy nothing where the source has bytes: the read route takes the file,
    // and still finds one that really ended early.
    if (n == 0 && copied == 0) return std::optional<uint64_t>();
    if (n == 0) break;
    if (stable == nullptr) {
      const std::lock_guard lock(mutex_);
      Chunk range;
      range.size = static_cast<size_t>(n);
      range.offset = written_;
      to_read_.push_back(std::move(range));
    } else if (!handed_on) {
      KW_TRY(hash_from_source(source, from, length, *stable));
      handed_on = true;
    }
    if (stable != nullptr) {
      const std::lock_guard lock(mutex_);
      to_send_.emplace_back(written_, static_cast<uint64_t>(n));
    }
    changed_.notify_all();
    // Copies outrun the disk: waiting for its queue here holds up only the next copy, while the
    // bytes already copied are hashed. The reading thread starts it for a stable source, whose
    // digest needs no bytes read back.
    if (stable == nullptr) start_writeback(file_.get(), path_, written_, static_cast<uint64_t>(n));
    written_ += static_cast<uint64_t>(n);
    copied += static_cast<uint64_t>(n);
  }
  return std::optional<uint64_t>(copied);
}

Status StreamedParticipantFile::hash_from_source(int source, uint64_t from, uint64_t length,
                                                const StreamedFileIdentity& stable) {
  // The source's own descriptor may be closed once the copy returns; the digest reads through
  // one of its own.
  const int own = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(storage_error_from_io(IoError::from_errno(errno)));
  Chunk range;
  range.size = static_cast<size_t>(length);
  range.offset = written_;
  range.source = FileDescriptor(own);
  range.source_from = from;
  range.source_identity = stable;
  const std::lock_guard lock(mutex_);
  to_read_.push_back(std::move(range));
  return ok();
}

Status StreamedParticipantFile::write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    KW_ASSIGN_OR_RETURN(const std::span<uint8_t> room, writable());
    const size_t n = std::min(room.size(), bytes.size());
    std::copy_n(bytes.data(), n, room.data());
    bytes = bytes.subspan(n);
    KW_TRY(wrote(n));
  }
  return ok();
}

Status StreamedParticipantFile::finish() {
  if (finished_) return fail(KwError::execution("streamed participant file is finished"));
  if (!reading_.joinable()) {
    // Nothing was handed on: what is buffered is all there is, small enough that two threads
    // would cost more than writing and hashing it here.
    if (pending_.data && pending_.size > 0) {
      const std::string_view bytes(reinterpret_cast<const char*>(pending_.data.get()),
                                   pending_.size);
      if (auto w = write_all(file_.get(), bytes, path_); !w) {
        return fail(storage_error_from_io(w.error()));
      }
      written_ += pending_.size;
      hasher_.update(std::span<const uint8_t>(pending_.data.get(), pending_.size));
    }
    pending_ = Chunk{};
    finished_ = true;
    digest_ = hasher_.finish();
    return ok();
  }
  if (pending_.data && pending_.size > 0) KW_TRY(commit_chunk(std::exchange(pending_, Chunk{})));
  finished_ = true;
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return hashing_done_; });
    // No further background flush; one still running is waited for by `place`, so the caller
    // takes the publication's next steps (lock, journal) while the disk finishes it.
    flush_closing_ = true;
    flush_wanted_ = false;
  }
  changed_.notify_all();
  if (hash_error_) return fail(storage_error_from_io(*hash_error_));
  digest_ = hasher_.finish();
  return ok();
}

Status StreamedParticipantFile::settle_background_flush() {
  if (flushing_.joinable()) flushing_.join();
  // Read without the lock: the flushing thread that wrote it has ended.
  if (flush_error_) return fail(storage_error_from_io(*flush_error_));
  return ok();
}

Result<StreamedFileIdentity> StreamedParticipantFile::place(const fs::path& target) {
  if (!finished_ || placed_) {
    return fail(KwError::execution("streamed participant file is not ready to be placed"));
  }
  // A failed background flush may not show in the durable step's own flush of the file.
  KW_TRY(settle_background_flush());
  // The rename itself refuses an existing target; only a file system that cannot tell
  // (EINVAL) has it looked at first.
  auto moved = rename_path_no_replace(path_, target);
  if (!moved && moved.error().code == EINVAL) {
    if (const auto existing = stat_no_follow(target); existing) {
      return fail(storage_error_from_io(IoError::from_errno(EEXIST)));
    }
    moved = rename_path(path_, target);
  }
  if (!moved) return fail(storage_error_from_io(moved.error()));
  placed_ = true;
  set_live(path_, false);
  return identity_of_open_file(file_.get());
}

Status stream_participant_bytes(const fs::path& root, RequestParticipant& participant) {
  if (participant.committed_file || participant.streamed_file) {
    return fail(KwError::execution("participant is not held in memory"));
  }
  KW_ASSIGN_OR_RETURN(std::shared_ptr<StreamedParticipantFile> file,
                      StreamedParticipantFile::create(root));
  KW_TRY(file->write(std::span(reinterpret_cast<const uint8_t*>(participant.bytes.data()),
                               participant.bytes.size())));
  KW_TRY(file->finish());
  participant.streamed_file = std::move(file);
  participant.content_sha256.reset();
  std::string().swap(participant.bytes);
  return ok();
}

Status remove_abandoned_streamed_files(const fs::path& root) {
  const fs::path dir = root / kStreamStagingDirectory;
  auto entries = list_directory(dir);
  if (!entries) {
    if (entries.error().code == ENOENT) return ok();
    return fail(storage_error_from_io(entries.error()));
  }
  for (const auto& entry : *entries) {
    if (!is_stream_file_name(entry.name)) continue;
    const fs::path path = dir / entry.name;
    if (is_live(path)) continue;
    // Gone (placed or removed by its writer since the listing) or not a plain file: not ours
    // to remove.
    auto file = open_regular_file(path);
    if (!file) continue;
    auto locked = try_lock_exclusive(file->get(), path);
    if (!locked) return fail(storage_error_from_io(locked.error()));
    if (*locked == LockOutcome::kBusy) continue;
    struct stat opened{};
    if (::fstat(file->get(), &opened) != 0)
      return fail(storage_error_from_io(IoError::from_errno(errno)));
    const auto named = stat_no_follow(path);
    if (named && same_file(*named, opened)) {
      if (auto removed = remove_file(path); !removed && removed.error().code != ENOENT) {
        return fail(storage_error_from_io(removed.error()));
      }
    }
  }
  return ok();
}

}  // namespace kw::storage
