// A second SHA-256 beside the one a copy loop computes itself: the loop reads into buffers this
// lends, hashes them for the whole envelope, and hands each buffer over; this thread hashes the
// same bytes into the digest of the participant they belong to. Two digests of one stream then
// cost the time of one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "contract/hashing/sha256.h"
#include "runtime/side_thread.h"

namespace kw::storage {

class BackgroundDigest final {
 public:
  explicit BackgroundDigest(size_t buffer_size, size_t buffer_count = 4);
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // A buffer no queued work refers to any more; waits while every one is queued.
  std::span<char> acquire();
  // Bytes of the last acquired buffer, hashed in order into the current digest.
  void update(std::span<const char> bytes);
  // Ends the current digest: `out` receives it once it is done (read it after `drain`).
  void finish(std::optional<Sha256Digest>* out);
  // Gives the last acquired buffer back once everything queued before is hashed.
  void release();
  // Waits until all queued work is done.
  void drain();

 private:
  struct Work {
    std::span<const char> bytes;
    std::optional<Sha256Digest>* finish_into = nullptr;
    std::optional<size_t> release_buffer;
  };
  void run();
  void push(Work work);

  size_t buffer_size_;
  // Made when first lent, never cleared: a small envelope touches one.
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::vector<bool> busy_;
  size_t current_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Work> queue_;
  bool working_ = false;
  bool closing_ = false;
  std::optional<Sha256Hasher> hasher_;
  runtime::SideThread thread_;
};

}  // namespace kw::storage
