#include "storage/workspace/piecewise_reader.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>

#include <arrow/buffer.h>

#include "storage/project/participants.h"
#include "storage/project/streamed_participant.h"

namespace kw::storage {

namespace {

constexpr size_t kPiece = size_t{4} << 20;
// Below this the digest runs on the reading thread: a thread of its own would cost more than it
// saves.
constexpr uint64_t kHashThreadMinimum = uint64_t{16} << 20;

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
    : fd_(fd), size_(size), identity_(file_identity(fd)), slots_(kSlots), lengths_(kSlots, 0) {
  if (known != nullptr && verified_open_file(fd, size, *known)) known_ = *known;
  if (size_ < kHashThreadMinimum) return;
  // The digest thread starts for a known file too, and then only waits to be stopped: whether a
  // file was checked before does not change which threads a read starts (under an address-space
  // cap a thread that never ran leaves no stack for a later one to reuse).
  try {
    hashing_.emplace([this] { hash_pieces(); });
  } catch (const std::system_error&) {
    // No thread to be had: the pieces are hashed as they are read.
  }
}

PiecewiseReader::~PiecewiseReader() {
  if (!hashing_) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  hashing_->join();
}

void PiecewiseReader::hash_pieces() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || submitted_ > hashed_; });
    if (submitted_ == hashed_) return;
    const size_t slot = static_cast<size_t>(hashed_ % kSlots);
    const size_t length = lengths_[slot];
    lock.unlock();
    hasher_.update(std::span<const uint8_t>(slots_[slot]->data(), length));
    lock.lock();
    ++hashed_;
    changed_.notify_all();
  }
}

void PiecewiseReader::wait_for_slot(uint64_t piece) {
  if (piece < kSlots) return;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return hashed_ + kSlots > piece; });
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

Status PiecewiseReader::read_to(uint64_t to, const Sink* sink) {
  to = std::min(to, size_);
  while (position_ < to) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kPiece, to - position_));
    const uint64_t piece = submitted_;
    if (!known_) wait_for_slot(piece);
    auto& slot = slots_[piece % kSlots];
    if (slot == nullptr || static_cast<size_t>(slot->size()) < length) {
      slot = piece_buffer(std::max(length, std::min<size_t>(kPiece, size_)));
    }
    KW_TRY(fill(slot->mutable_data(), position_, length));
    const std::span<const uint8_t> bytes(slot->data(), length);
    if (known_) {
      // Nothing goes to the digest thread: it never sees a piece to hash.
    } else if (hashing_) {
      {
        const std::lock_guard lock(mutex_);
        lengths_[piece % kSlots] = length;
        ++submitted_;
      }
      changed_.notify_all();
    } else {
      hasher_.update(bytes);
      ++submitted_;
      ++hashed_;
    }
    position_ += length;
    // The slot is not reused before the digest has it and this sink has returned.
    if (sink != nullptr) KW_TRY((*sink)(bytes));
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
    changed_.wait(lock, [&] { return hashed_ == submitted_; });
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
