// One SHA-256 over a buffer that several threads fill part by part, in any order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "contract/hashing/sha256.h"
#include "runtime/side_thread.h"

namespace kw::storage {

// Hashes each part on a thread of its own, in part order, as soon as it is filled, so the digest
// costs little more than the fill. No digest comes back when no thread could start, a part
// failed or was never filled, or hashing threw (a refused allocation): the caller then hashes
// the whole buffer on its own thread, where such a failure is reported.
class OrderedPartHash final {
 public:
  using HashPart = std::function<void(Sha256Hasher&, size_t part)>;
  OrderedPartHash(size_t parts, HashPart hash_part);
  // Stops hashing at the next part.
  ~OrderedPartHash();
  OrderedPartHash(const OrderedPartHash&) = delete;
  OrderedPartHash& operator=(const OrderedPartHash&) = delete;

  void filled(size_t part, bool ok = true);
  // Waits for the thread; the digest of every part in order, or none (see above).
  std::optional<Sha256Digest> finish();

 private:
  enum State : uint8_t { kPending, kFilled, kFailed };
  void run();
  void stop();

  HashPart hash_part_;
  Sha256Hasher hasher_;
  bool complete_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<State> state_;
  runtime::SideThread thread_;  // last: started once the rest is in place
};

}  // namespace kw::storage
