// Reads a participant's file from front to back in pieces of a few MiB, hashing every byte once,
// so a large file is checked against its manifest digest while it is being used and never sits
// in memory whole. A large file is read ahead on a thread of its own and hashed on another, so
// the disk, the digest and the caller's use of the pieces all go on at once.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "runtime/side_thread.h"

namespace kw::storage {

// A buffer for pieces of a file, from Arrow's pool: its large regions are backed by huge pages,
// so a fresh process does not fault each 4 KiB of them in on its own. Throws `std::bad_alloc`
// when none can be had, as a vector would.
std::unique_ptr<arrow::ResizableBuffer> piece_buffer(size_t size);

class PiecewiseReader final {
 public:
  using Sink = std::function<Status(std::span<const uint8_t>)>;

  // `fd` stays owned by the caller and open while the reader is used; `size` is the length the
  // manifest records (already compared with the file's). A file this process has already found
  // (or written) whole to match `known`, and that still shows the same identity, is read without
  // hashing: its pieces then reach the sinks as they are read.
  PiecewiseReader(int fd, uint64_t size, const Sha256Digest* known = nullptr);
  ~PiecewiseReader();
  PiecewiseReader(const PiecewiseReader&) = delete;
  PiecewiseReader& operator=(const PiecewiseReader&) = delete;

  // How far the caller has read (every byte before it goes to the digest).
  uint64_t position() const { return position_; }
  uint64_t size() const { return size_; }
  // How many bytes from the start are in hand, read ahead of `position()` or not.
  uint64_t read_ahead_to();

  // Reads on from `position()` to `to`, handing each piece to `sink` when one is given.
  Status read_to(uint64_t to, const Sink* sink);
  // Reads `length` bytes at `at`, before `position()`, without taking them into the digest (they
  // were, or will be, hashed in their place); for a table whose values are not laid out in order.
  Status read_again(uint64_t at, uint64_t length, const Sink& sink);
  // Reads the rest, then checks that the file ends where the manifest says and that the digest
  // matches; a match is remembered for the file's identity. The reader cannot be used afterwards.
  Status verify(const Sha256Digest& expected);

 private:
  static constexpr size_t kSlots = 4;
  uint64_t piece_count() const;
  size_t piece_length(uint64_t piece) const;
  Status fill(uint8_t* out, uint64_t at, size_t length) const;
  // Whether piece `piece` may go into its slot: the piece that held it before has been hashed
  // and read past.
  bool slot_free(uint64_t piece) const;
  // Reads `piece` into its slot on the calling thread (hashing it too when no thread does).
  Status read_piece(uint64_t piece);
  // Waits until `piece` is in its slot, reading it here when no thread reads ahead.
  Status take_piece(uint64_t piece);
  void read_pieces();
  void hash_pieces();

  int fd_;
  uint64_t size_;
  uint64_t position_ = 0;
  std::optional<std::array<int64_t, 7>> identity_;
  Sha256Hasher hasher_;
  std::vector<std::unique_ptr<arrow::ResizableBuffer>> slots_;
  // Pieces are the file's consecutive kPiece bytes; piece p lives in slot p % kSlots. Counted
  // from the first and guarded by `mutex_`: pieces in their slots, pieces hashed and pieces the
  // caller has read past.
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t read_ = 0;
  uint64_t hashed_ = 0;
  uint64_t passed_ = 0;
  std::optional<KwError> read_error_;  // why the piece after the last one read is missing
  bool stopping_ = false;
  std::optional<runtime::SideThread> reading_;
  std::optional<runtime::SideThread> hashing_;
  bool finished_ = false;
  std::optional<Sha256Digest> known_;  // checked whole before: nothing is hashed
};

}  // namespace kw::storage
