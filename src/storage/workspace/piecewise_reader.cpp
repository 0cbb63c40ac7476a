#include "storage/workspace/piecewise_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>

#include <arrow/buffer.h>

#include "runtime/side_thread.h"
#include "storage/project/publication/participants.h"
#include "storage/project/streamed_participant.h"

namespace kw::storage {

namespace {

constexpr size_t kPiece = size_t{4} << 20;
// Below this the caller reads and hashes the pieces itself: threads of their own would cost more
// than they save.
constexpr uint64_t kHashThreadMinimum = uint64_t{16} << 20;
// How many pieces past the one being read the disk is asked for: the kernel's own read-ahead
// reaches a few MiB, and a disk shared with other work falls behind that.
constexpr uint64_t kReadAheadPieces = 8;

}  // namespace

std::unique_ptr<arrow::ResizableBuffer> piece_buffer(size_t size) {
  auto buffer = arrow::AllocateResizableBuffer(static_cast<int64_t>(size));
  if (!buffer.ok()) throw std::bad_alloc();
  return std::move(*buffer);
}

namespace {

// What tells a file rewritten in place while it was read from the same file left alone: size,
// inode, modification and change times, and the link count.
std::optional<std::array<int64_t, 7>> file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return std::array<int64_t, 7>{static_cast<int64_t>(st.st_size),
                                static_cast<int64_t>(st.st_ino),
                                static_cast<int64_t>(st.st_mtim.tv_sec),
                                static_cast<int64_t>(st.st_mtim.tv_nsec),
                                static_cast<int64_t>(st.st_ctim.tv_sec),
                                static_cast<int64_t>(st.st_ctim.tv_nsec),
                                static_cast<int64_t>(st.st_nlink)};
}

// Generations share participants by hard link, and removing an old generation's link moves the
// file's change time: a change time that moved with the link count is not a rewrite.
bool same_file_contents(const std::array<int64_t, 7>& was, const std::array<int64_t, 7>& now) {
  if (!std::equal(was.begin(), was.begin() + 4, now.begin())) return false;
  return was[6] != now[6] || (was[4] == now[4] && was[5] == now[5]);
}

}  // namespace

PiecewiseReader::PiecewiseReader(int fd, uint64_t size, const Sha256Digest* known)
    : fd_(fd), size_(size), identity_(file_identity(fd)), slots_(kSlots) {
  if (known != nullptr && verified_open_file(fd, size, *known)) known_ = *known;
  if (size_ < kHashThreadMinimum) return;
  // Both threads start for a known file too, the digest's only to wait to be stopped: whether a
  // file was checked before does not change which threads a read starts (under an address-space
  // cap a thread that never ran leaves no stack for a later one to reuse). The slots are taken
  // here, where a refused allocation reaches the caller.
  for (auto& slot : slots_) slot = piece_buffer(kPiece);
  try {
    hashing_.emplace(runtime::SideThread([this] { hash_pieces(); }));
  } catch (const std::system_error&) {
    // No thread to be had: the pieces are hashed as they are read.
  }
  try {
    reading_.emplace(runtime::SideThread([this] { read_pieces(); }));
  } catch (const std::system_error&) {
    // The caller reads the pieces as it needs them.
  }
}

PiecewiseReader::~PiecewiseReader() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (reading_) reading_->join();
  if (hashing_) hashing_->join();
}

uint64_t PiecewiseReader::piece_count() const { return (size_ + kPiece - 1) / kPiece; }

size_t PiecewiseReader::piece_length(uint64_t piece) const {
  return static_cast<size_t>(std::min<uint64_t>(kPiece, size_ - piece * kPiece));
}

bool PiecewiseReader::slot_free(uint64_t piece) const {
  return piece < passed_ + kSlots && (known_ || !hashing_ || piece < hashed_ + kSlots);
}

Status PiecewiseReader::read_piece(uint64_t piece) {
  const size_t length = piece_length(piece);
  auto& slot = slots_[piece % kSlots];
  if (slot == nullptr) slot = piece_buffer(std::min<uint64_t>(kPiece, size_));
  Status filled = fill(slot->mutable_data(), piece * kPiece, length);
  if (filled && !known_ && !hashing_) {
    hasher_.update(std::span<const uint8_t>(slot->data(), length));
  }
  {
    const std::lock_guard lock(mutex_);
    if (!filled) {
      read_error_ = filled.error();
    } else {
      ++read_;
      if (!hashing_) hashed_ = read_;
    }
  }
  changed_.notify_all();
  return filled;
}

void PiecewiseReader::read_pieces() {
  const uint64_t count = piece_count();
  for (uint64_t piece = 0; piece < count; ++piece) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || slot_free(piece); });
      if (stopping_) return;
    }
    // The disk is asked for the bytes past the slots too, so it keeps reading while every slot
    // waits for the digest or the caller.
    const uint64_t ahead = (piece + kReadAheadPieces) * kPiece;
    if (ahead < size_) {
      // Advice only: a file system that ignores it is read as before.
      (void)::posix_fadvise(fd_, static_cast<off_t>(ahead),
                            static_cast<off_t>(std::min<uint64_t>(kPiece, size_ - ahead)),
                            POSIX_FADV_WILLNEED);
    }
    if (!read_piece(piece)) return;
  }
}

void PiecewiseReader::hash_pieces() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || (!known_ && read_ > hashed_); });
    if (known_ || read_ == hashed_) return;
    const uint64_t piece = hashed_;
    lock.unlock();
    hasher_.update(std::span<const uint8_t>(slots_[piece % kSlots]->data(), piece_length(piece)));
    lock.lock();
    ++hashed_;
    changed_.notify_all();
  }
}

uint64_t PiecewiseReader::read_ahead_to() {
  const std::lock_guard lock(mutex_);
  return std::min(size_, read_ * kPiece);
}

Status PiecewiseReader::fill(uint8_t* out, uint64_t at, size_t length) const {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(participant_unreadable());
    }
    // The file is shorter than when its length was checked.
    if (n == 0) return fail(participant_length_changed());
    done += static_cast<size_t>(n);
  }
  return ok();
}

Status PiecewiseReader::take_piece(uint64_t piece) {
  std::unique_lock lock(mutex_);
  if (!reading_) {
    if (read_ > piece) return ok();
    if (read_error_) return fail(*read_error_);
    changed_.wait(lock, [&] { return slot_free(piece); });
    lock.unlock();
    return read_piece(piece);
  }
  changed_.wait(lock, [&] { return read_ > piece || read_error_.has_value(); });
  if (read_ > piece) return ok();
  return fail(*read_error_);
}

Status PiecewiseReader::read_to(uint64_t to, const Sink* sink) {
  to = std::min(to, size_);
  while (position_ < to) {
    const uint64_t piece = position_ / kPiece;
    KW_TRY(take_piece(piece));
    const uint64_t start = piece * kPiece;
    const uint64_t end = start + piece_length(piece);
    const uint64_t until = std::min(to, end);
    const std::span<const uint8_t> bytes(slots_[piece % kSlots]->data() + (position_ - start),
                                         static_cast<size_t>(until - position_));
    // The slot is not reused before the digest has it and this sink has returned.
    if (sink != nullptr) KW_TRY((*sink)(bytes));
    position_ = until;
    if (position_ == end) {
      {
        const std::lock_guard lock(mutex_);
        ++passed_;
      }
      changed_.notify_all();
    }
  }
  return ok();
}

Status PiecewiseReader::read_again(uint64_t at, uint64_t length, const Sink& sink) {
  const auto buffer = piece_buffer(static_cast<size_t>(std::min<uint64_t>(kPiece, length)));
  uint64_t done = 0;
  while (done < length) {
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(buffer->size()), length - done));
    KW_TRY(fill(buffer->mutable_data(), at + done, n));
    KW_TRY(sink(std::span<const uint8_t>(buffer->data(), n)));
    done += n;
  }
  return ok();
}

Status PiecewiseReader::verify(const Sha256Digest& expected) {
  if (finished_) return fail(KwError::execution("participant digest was already taken"));
  KW_TRY(read_to(size_, nullptr));
  if (hashing_ && !known_) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return hashed_ == read_; });
  }
  finished_ = true;
  // A file that grew since its length was checked is not the participant the manifest names.
  uint8_t probe = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, &probe, 1, static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(participant_unreadable());
    if (n > 0) return fail(participant_length_changed());
    break;
  }
  const Sha256Digest digest = known_ ? *known_ : hasher_.finish();
  if (digest != expected) return fail(participant_digest_mismatch());
  // The table's layout is read through a mapping of the file, its bytes through the digest:
  // both are the same bytes only if nothing rewrote the file meanwhile.
  const auto identity_now = file_identity(fd_);
  if (!identity_ || !identity_now || !same_file_contents(*identity_, *identity_now)) {
    return fail(participant_changed());
  }
  if (auto identity = identity_of_open_file(fd_)) remember_verified_file(*identity, expected);
  return ok();
}

}  // namespace kw::storage
