// SHA-256 digests of a stream taken beside the loop that copies it: the loop reads into buffers
// this lends and hands each buffer to every lane, and each lane's thread hashes the bytes into
// the digest it is building (one lane the whole envelope's, another the digest of the
// participant the bytes belong to). A buffer is lent again once every lane has hashed it, so
// the loop's reads and writes and all the digests of one stream take the time of the slowest.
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
  explicit BackgroundDigest(size_t buffer_size, size_t lanes = 1, size_t buffer_count = 4);
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // A buffer no queued work refers to any more; waits while every one is queued.
  std::span<char> acquire();
  // Bytes of the last acquired buffer (or others that outlive the lane's work), hashed in order
  // into the lane's current digest.
  void update(std::span<const char> bytes, size_t lane = 0);
  // Ends the lane's current digest: `out` receives it once it is done (read it after `drain`).
  void finish(std::optional<Sha256Digest>* out, size_t lane = 0);
  // Gives the last acquired buffer back once every lane has hashed what was queued before.
  void release();
  // Waits until all queued work of every lane is done.
  void drain();

 private:
  struct Work {
    std::span<const char> bytes;
    std::optional<Sha256Digest>* finish_into = nullptr;
    std::optional<size_t> release_buffer;
  };
  struct Lane {
    std::deque<Work> queue;
    bool working = false;
    std::optional<Sha256Hasher> hasher;
  };
  void run(Lane& lane);
  static void hash(Lane& lane, const Work& work);
  // Ends every lane's thread once its queue is empty.
  void stop();
  void push(Lane& lane, Work work);

  size_t buffer_size_;
  // Made when first lent, never cleared: a small envelope touches one.
  std::vector<std::unique_ptr<char[]>> buffers_;
  // Per buffer, the lanes that have not yet handed it back.
  std::vector<size_t> holders_;
  size_t current_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  std::deque<Lane> lanes_;
  // Last: joined first, while everything they use still exists.
  std::vector<runtime::SideThread> threads_;
};

}  // namespace kw::storage
