// The lease an unpinned engine and its clones hold on the generation their graph workspace
// holds. It follows each generation they publish or adopt, so that the one before can be
// reclaimed; a checkpoint view keeps the lease of its generation in its own handle instead.
#pragma once

#include <memory>
#include <mutex>

#include "contract/uuid/uuid.h"
#include "storage/project/generation_handle.h"

namespace kw::api {

class HeldGeneration final {
 public:
  HeldGeneration(const Uuid& uuid, std::shared_ptr<storage::GenerationLease> lease);
  // A generation opened or published whole: the next graph publication builds on this handle
  // rather than opening the project again while CURRENT still names it.
  explicit HeldGeneration(storage::GenerationHandle handle) : handle_(std::move(handle)) {}
  HeldGeneration(const HeldGeneration&) = delete;
  HeldGeneration& operator=(const HeldGeneration&) = delete;

  Uuid uuid() const;
  // A copy sharing the lease; without a manifest when only the lease was handed over.
  storage::GenerationHandle handle() const;
  // Holds `lease` on `uuid` from now on and hands back the lease held before, which the caller
  // drops outside this lock.
  std::shared_ptr<storage::GenerationLease> exchange(
      const Uuid& uuid, std::shared_ptr<storage::GenerationLease> lease);
  // The same with the generation's whole handle, its lease included.
  std::shared_ptr<storage::GenerationLease> exchange(storage::GenerationHandle handle);

 private:
  mutable std::mutex lock_;  // "held generation lock", taken after the generation UUID lock
  storage::GenerationHandle handle_;
};

}  // namespace kw::api
