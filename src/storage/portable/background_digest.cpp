#include "storage/portable/background_digest.h"

#include "runtime/side_thread.h"

namespace kw::storage {

BackgroundDigest::BackgroundDigest(size_t buffer_size, size_t buffer_count)
    : buffer_size_(buffer_size), buffers_(buffer_count), busy_(buffer_count, false) {
  thread_ = runtime::SideThread([this] { run(); });
}

BackgroundDigest::~BackgroundDigest() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
}

std::span<char> BackgroundDigest::acquire() {
  std::unique_lock lock(mutex_);
  for (;;) {
    for (size_t i = 0; i < buffers_.size(); ++i) {
      if (!busy_[i]) {
        busy_[i] = true;
        current_ = i;
        if (!buffers_[i]) buffers_[i] = std::make_unique_for_overwrite<char[]>(buffer_size_);
        return std::span<char>(buffers_[i].get(), buffer_size_);
      }
    }
    changed_.wait(lock);
  }
}

void BackgroundDigest::push(Work work) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(work);
  }
  changed_.notify_all();
}

void BackgroundDigest::update(std::span<const char> bytes) {
  if (!bytes.empty()) push(Work{bytes, nullptr, std::nullopt});
}

void BackgroundDigest::finish(std::optional<Sha256Digest>* out) { push(Work{{}, out, std::nullopt}); }

void BackgroundDigest::release() { push(Work{{}, nullptr, current_}); }

void BackgroundDigest::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && !working_; });
}

void BackgroundDigest::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, nothing left
    const Work work = queue_.front();
    queue_.pop_front();
    working_ = true;
    lock.unlock();
    if (!work.bytes.empty()) {
      if (!hasher_) hasher_.emplace();
      hasher_->update(std::string_view(work.bytes.data(), work.bytes.size()));
    }
    if (work.finish_into != nullptr) {
      if (!hasher_) hasher_.emplace();
      *work.finish_into = hasher_->finish();
      hasher_.reset();
    }
    lock.lock();
    working_ = false;
    if (work.release_buffer) busy_[*work.release_buffer] = false;
    changed_.notify_all();
  }
}

}  // namespace kw::storage
