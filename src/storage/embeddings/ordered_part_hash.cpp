/*
 * Feeds the parts to one hasher in index order on a single thread, while other threads report them
 * through filled() in whatever order they finish. state_ is shared under mu_; hasher_ and
 * complete_ belong to the hashing thread until it is joined, so finish() joins before it reads
 * them.
 */
#include "storage/embeddings/ordered_part_hash.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "runtime/side_thread.h"

namespace kw::storage {

OrderedPartHash::OrderedPartHash(size_t parts, HashPart hash_part)
    : hash_part_(std::move(hash_part)), state_(parts, kPending) {
  try {
    thread_ = runtime::SideThread([this]() mutable {
      run();
    });
  } catch (const std::system_error&) {
    // No thread to spare: the caller hashes.
  }
}

OrderedPartHash::~OrderedPartHash() { stop(); }

void OrderedPartHash::filled(size_t part, bool ok) {
  std::lock_guard lock(mu_);
  state_[part] = ok ? kFilled : kFailed;
  changed_.notify_all();
}

std::optional<Sha256Digest> OrderedPartHash::finish() {
  if (!thread_.joinable()) return std::nullopt;
  thread_.join();
  if (!complete_) return std::nullopt;
  return hasher_.finish();
}

void OrderedPartHash::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    // Nobody reads the digest now: the thread stops at the next part, filled or not.
    for (auto& s : state_) s = kFailed;
    changed_.notify_all();
  }
  thread_.join();
}

void OrderedPartHash::run() {
  try {
    for (size_t part = 0; part < state_.size(); ++part) {
      {
        std::unique_lock lock(mu_);
        // The predicate is tested before the first sleep, so a part reported before the thread got
        // here is not missed.
        changed_.wait(lock, [&] { return state_[part] != kPending; });
        if (state_[part] == kFailed) return;
      }
      // Runs without mu_, so filled() does not wait while a part is hashed.
      hash_part_(hasher_, part);
    }
    complete_ = true;
  } catch (const std::exception&) {
  }
}

}  // namespace kw::storage
