/*
 * Hashes one stream into several digests at once, one queue and hasher per lane. The caller
 * repeats acquire, update and release, ends a digest with finish, and calls drain before reading
 * it. With threads, each lane takes its items in order; without them, push hashes at once on the
 * caller. One mutex guards queues and holder counts, and one condition variable announces every
 * change to them.
 */
#include "storage/portable/background_digest.h"

#include <system_error>

#include "runtime/memory_cap.h"
#include "runtime/side_thread.h"

namespace kw::storage {

BackgroundDigest::BackgroundDigest(size_t buffer_size, size_t lanes, size_t buffer_count)
    : buffer_size_(buffer_size), buffers_(buffer_count), holders_(buffer_count, 0),
      lanes_(std::max<size_t>(lanes, 1)) {
  // Under a memory cap, or without threads to be had, every lane hashes on the caller.
  if (runtime::memory_capped()) return;
  threads_.reserve(lanes_.size());
  try {
    for (Lane& lane : lanes_) threads_.emplace_back([this, &lane] { run(lane); });
  } catch (const std::system_error&) {
    // Some lanes may already have threads; ending them leaves threads_ empty, which push and
    // release take as the sign to work on the caller.
    stop();
  }
}

void BackgroundDigest::stop() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  threads_.clear();
}

BackgroundDigest::~BackgroundDigest() { stop(); }

std::span<char> BackgroundDigest::acquire() {
  std::unique_lock lock(mutex_);
  for (;;) {
    for (size_t i = 0; i < buffers_.size(); ++i) {
      if (holders_[i] == 0) {
        // One holder per lane: with two lanes the count falls 2, 1, 0 as each reaches its release
        // item, and at 0 the buffer can be lent again.
        holders_[i] = lanes_.size();
        current_ = i;
        if (!buffers_[i]) buffers_[i] = std::make_unique_for_overwrite<char[]>(buffer_size_);
        return std::span<char>(buffers_[i].get(), buffer_size_);
      }
    }
    changed_.wait(lock);
  }
}

void BackgroundDigest::push(Lane& lane, Work work) {
  if (threads_.empty()) {
    hash(lane, work);
    if (work.release_buffer) --holders_[*work.release_buffer];
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    lane.queue.push_back(work);
  }
  changed_.notify_all();
}

void BackgroundDigest::update(std::span<const char> bytes, size_t lane) {
  if (!bytes.empty()) push(lanes_.at(lane), Work{bytes, nullptr, std::nullopt});
}

void BackgroundDigest::finish(std::optional<Sha256Digest>* out, size_t lane) {
  push(lanes_.at(lane), Work{{}, out, std::nullopt});
}

void BackgroundDigest::release() {
  if (threads_.empty()) {
    holders_[current_] = 0;
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    // Queued behind the lane's updates, so the buffer stays held until its bytes are hashed. Only
    // the last acquired buffer is known here, so release it before acquiring another.
    for (Lane& lane : lanes_) lane.queue.push_back(Work{{}, nullptr, current_});
  }
  changed_.notify_all();
}

void BackgroundDigest::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    for (const Lane& lane : lanes_) {
      // An empty queue is not enough, since run pops an item before hashing it; working covers
      // that gap.
      if (!lane.queue.empty() || lane.working) return false;
    }
    return true;
  });
}

void BackgroundDigest::hash(Lane& lane, const Work& work) {
  if (!work.bytes.empty()) {
    if (!lane.hasher) lane.hasher.emplace();
    lane.hasher->update(std::string_view(work.bytes.data(), work.bytes.size()));
  }
  if (work.finish_into != nullptr) {
    // A finish with no bytes before it still gives a digest, that of empty input.
    if (!lane.hasher) lane.hasher.emplace();
    *work.finish_into = lane.hasher->finish();
    lane.hasher.reset();
  }
}

void BackgroundDigest::run(Lane& lane) {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !lane.queue.empty(); });
    if (lane.queue.empty()) return;  // closing, nothing left
    const Work work = lane.queue.front();
    lane.queue.pop_front();
    lane.working = true;
    // Unlocked while hashing, so lanes overlap and the caller can keep queueing.
    lock.unlock();
    hash(lane, work);
    lock.lock();
    lane.working = false;
    if (work.release_buffer) --holders_[*work.release_buffer];
    changed_.notify_all();
  }
}

}  // namespace kw::storage
