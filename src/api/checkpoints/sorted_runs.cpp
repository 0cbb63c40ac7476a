/*
 * Provides a parallel test for repeated 128-bit keys and the scratch files of a checkpoint diff.
 * The key test sorts small inputs; larger ones are split by hash into parts that are checked apart
 * from each other. For scratch files, SpillArea hands out paths, SpillWriter fills a new file
 * through a 1 MiB buffer and SpillReader reads exact byte counts back. A writer must be closed
 * successfully before its file is read, since its destructor closes the descriptor without
 * flushing the buffer.
 */
#include "api/checkpoints/sorted_runs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

namespace kw::api {

namespace {

// Zero means that no size is forced, and sorted_run_bytes then returns the default.
std::atomic<size_t> run_bytes_for_tests{0};

KwError spill_error(std::string_view operation, int error_number) {
  return KwError::system(error_number,
      "failed to " + std::string(operation) + " a checkpoint diff spill file: " +
                          std::generic_category().message(error_number));
}

constexpr size_t kWriteBufferBytes = size_t{1} << 20;

}  // namespace

bool uuids_repeat(const std::vector<std::array<uint64_t, 2>>& keys, size_t threads) {
  return uuids_repeat(std::span(&keys, 1), threads);
}

// Equal keys have equal hashes and so fall into the same part, which is why no part needs to look
// at another. Different keys with the same hash cost only extra probes, because whole keys are
// compared.
bool uuids_repeat(std::span<const std::vector<std::array<uint64_t, 2>>> pieces, size_t threads) {
  using Key = std::array<uint64_t, 2>;
  constexpr size_t kSmall = size_t{1} << 16;
  // Where each piece starts among all the keys.
  std::vector<size_t> piece_start(pieces.size() + 1, 0);
  // Pieces of 3, 0 and 5 keys give the starts 0, 3, 3, 8, the last being the total.
  for (size_t p = 0; p < pieces.size(); ++p) piece_start[p + 1] = piece_start[p] + pieces[p].size();
  const size_t total = piece_start.back();
  // Calls `each` on the keys [begin, end) of all the pieces taken together, in order.
  const auto for_each_key = [&](size_t begin, size_t end, const auto& each) {
    // Finds the last piece that starts at or before `begin`. With starts 0, 3, 3, 8 and `begin` 3
    // this is piece 2, so the empty piece 1 is passed over.
    size_t p = static_cast<size_t>(
        std::upper_bound(piece_start.begin(), piece_start.end(), begin) - piece_start.begin() - 1);
    for (size_t i = begin; i < end; ++p) {
      const size_t stop = std::min(end, piece_start[p + 1]);
      for (; i < stop; ++i) each(pieces[p][i - piece_start[p]]);
    }
  };
  if (total < kSmall || threads <= 1) {
    std::vector<Key> sorted;
    sorted.reserve(total);
    for (const auto& piece : pieces) sorted.insert(sorted.end(), piece.begin(), piece.end());
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
  }
  constexpr unsigned kPartBits = 12;
  constexpr size_t kParts = size_t{1} << kPartBits;
  const auto hash_of = [](const Key& key) {
    return (key[0] ^ (key[1] * 0x9E3779B97F4A7C15ull)) * 0xD6E8FEB86659FD93ull;
  };
  const auto part_of = [&](const Key& key) {
    return static_cast<size_t>(hash_of(key) >> (64 - kPartBits));
  };
  // Keeps small inputs from being cut too finely: 200000 keys on 8 threads make 200000 / 65536 + 1
  // = 4 chunks.
  const size_t chunks = std::min(threads, total / kSmall + 1);
  const auto chunk_begin = [&](size_t c) { return total * c / chunks; };
  std::vector<std::vector<size_t>> counts(chunks, std::vector<size_t>(kParts, 0));
  (void)relational::parallel_for(chunks, chunks, [&](size_t c) -> relational::RelStatus {
    auto& count = counts[c];
    for_each_key(chunk_begin(c), chunk_begin(c + 1),
                 [&](const Key& key) { ++count[part_of(key)]; });
    return {};
  });
  // Each chunk's place in each part, parts laid out one after another.
  std::vector<size_t> part_start(kParts + 1, 0);
  // Turns the counts into write positions. If chunk 0 has 2 keys for part 0 and chunk 1 has 3,
  // they start at 0 and 2, and part 1 starts at 5.
  for (size_t p = 0; p < kParts; ++p) {
    size_t at = part_start[p];
    for (size_t c = 0; c < chunks; ++c) {
      const size_t n = counts[c][p];
      counts[c][p] = at;
      at += n;
    }
    part_start[p + 1] = at;
  }
  // Left unset: every place is written by the spread below, on the threads that spread.
  const std::unique_ptr<Key[]> spread(new Key[total]);
  (void)relational::parallel_for(chunks, chunks, [&](size_t c) -> relational::RelStatus {
    auto& at = counts[c];
    // Must walk the same ranges as the counting pass. Each chunk then fills exactly the places
    // reserved for it, and the threads need no lock.
    for_each_key(chunk_begin(c), chunk_begin(c + 1),
                 [&](const Key& key) { spread[at[part_of(key)]++] = key; });
    return {};
  });
  std::atomic<bool> repeated{false};
  // 4096 parts in groups of 64 make 64 tasks with no part left over; the two numbers must keep
  // dividing evenly.
  constexpr size_t kPartsPerTask = 64;
  (void)relational::parallel_for(kParts / kPartsPerTask, threads,
                                 [&](size_t t) -> relational::RelStatus {
    // A part fits the cache: its keys go into a table of twice as many slots, placed by the
    // hash bits below those that chose the part, so a key costs a probe or two.
    std::vector<Key> slots;
    std::vector<uint8_t> used;
    for (size_t p = t * kPartsPerTask; p < (t + 1) * kPartsPerTask; ++p) {
      // A relaxed read is enough, as the flag only cuts work short: seeing it late costs time and
      // not a wrong answer.
      if (repeated.load(std::memory_order_relaxed)) return {};
      const size_t n = part_start[p + 1] - part_start[p];
      // For 100 keys this stops at 8 bits, or 256 slots. At least half the slots stay empty, so
      // the probe loop below always reaches a free one.
      unsigned bits = 1;
      while ((size_t{1} << bits) < 2 * n) ++bits;
      const size_t mask = (size_t{1} << bits) - 1;
      // The slots only grow and keep keys from earlier parts; `used`, cleared for each part,
      // decides which of them count.
      if (slots.size() <= mask) slots.resize(mask + 1);
      used.assign(mask + 1, 0);
      for (size_t i = part_start[p]; i < part_start[p + 1]; ++i) {
        const Key& key = spread[i];
        // The left shift drops the 12 bits that chose the part, which all keys here share. With 8
        // bits wanted, the next 8 bits of the hash pick the slot.
        auto at = static_cast<size_t>((hash_of(key) << kPartBits) >> (64 - bits));
        for (; used[at] != 0; at = (at + 1) & mask) {
          if (slots[at] == key) {
            repeated = true;
            return {};
          }
        }
        used[at] = 1;
        slots[at] = key;
      }
    }
    return {};
  });
  return repeated;
}

size_t sorted_run_bytes() {
  const size_t forced = run_bytes_for_tests.load(std::memory_order_relaxed);
  return forced != 0 ? forced : kDefaultSortedRunBytes;
}

void set_sorted_run_bytes_for_tests(size_t bytes) {
  run_bytes_for_tests.store(bytes, std::memory_order_relaxed);
}

// The mutex covers both the creation of the directory on first use and the counter, so concurrent
// callers share one directory and get different file names.
Result<std::filesystem::path> SpillArea::next_path() {
  const std::lock_guard lock(mutex_);
  if (dir_ == nullptr) {
    KW_ASSIGN_OR_RETURN(dir_, storage::create_temporary_directory("knotwright-diff-runs-",
                                                                  "checkpoint diff spill directory"));
  }
  return dir_->path() / ("run-" + std::to_string(counter_++));
}

// The overload with an error code is used so that a failed removal does not throw out of a
// destructor.
SpillFile::~SpillFile() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

SpillWriter::~SpillWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status SpillWriter::open(const std::filesystem::path& path) {
  // O_EXCL makes the open fail if the path already exists, so a writer never adds to or overwrites
  // an older run.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return fail(spill_error("create", errno));
  buffer_.reserve(kWriteBufferBytes);
  return ok();
}

// One write may take only part of the buffer, so the loop carries on from `done`. The buffer is
// cleared only once all of it is written.
Status SpillWriter::flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(spill_error("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return ok();
}

// A full buffer is flushed at once, so there is room for at least one byte on each turn. Appending
// 2.5 MiB to an empty buffer flushes twice and leaves 0.5 MiB waiting.
Status SpillWriter::append(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const size_t take = std::min(size, kWriteBufferBytes - buffer_.size());
    buffer_.insert(buffer_.end(), bytes, bytes + take);
    bytes += take;
    size -= take;
    if (buffer_.size() == kWriteBufferBytes) KW_TRY(flush());
  }
  return ok();
}

Status SpillWriter::close() {
  KW_TRY(flush());
  // Nothing is synced: the file is scratch, read back by this process only.
  const int fd = fd_;
  // Cleared before the close, whatever its outcome, so that the destructor does not close the same
  // number again when it may already belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return fail(spill_error("write", errno));
  return ok();
}

SpillReader::~SpillReader() {
  if (fd_ >= 0) ::close(fd_);
}

Status SpillReader::open(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) return fail(spill_error("open", errno));
  return ok();
}

namespace {

// Reads `size` bytes in full: from the file's position, or from `offset` when one is given.
Status read_fully(int fd, void* data, size_t size, std::optional<uint64_t> offset) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = offset ? ::pread(fd, bytes, size, static_cast<off_t>(*offset))
                             : ::read(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(spill_error("read", errno));
    }
    // End of file while bytes are still wanted is an error, because callers ask for exact sizes; a
    // short read is not, and the loop goes on.
    if (n == 0) return fail(KwError::storage("checkpoint diff spill file is truncated"));
    bytes += n;
    size -= static_cast<size_t>(n);
    if (offset) *offset += static_cast<uint64_t>(n);
  }
  return ok();
}

}  // namespace

Status SpillReader::read(void* data, size_t size) {
  return read_fully(fd_, data, size, std::nullopt);
}

// Reading at an offset leaves the file's position alone, so it does not disturb a sequence of
// plain reads on the same reader.
Status SpillReader::read_at(uint64_t offset, void* data, size_t size) {
  return read_fully(fd_, data, size, offset);
}

}  // namespace kw::api
