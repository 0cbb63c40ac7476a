// The lease an unpinned engine and its clones hold on the generation their graph workspace
// holds. It follows each generation they publish or adopt, so that the one before can be
// reclaimed; a checkpoint view keeps the lease of its generation in its own handle instead.
#pragma once

#include <memory>
#include <mutex>

#include "contract/uuid.h"
#include "storage/project/generation_handle.h"

namespace kw::api {

class HeldGeneration final {
 public:
  HeldGeneration(const Uuid& uuid, std::shared_ptr<storage::GenerationLease> lease)
      : uuid_(uuid), lease_(std::move(lease)) {}
  HeldGeneration(const HeldGeneration&) = delete;
  HeldGeneration& operator=(const HeldGeneration&) = delete;

  Uuid uuid() const;
  // Holds `lease` on `uuid` from now on and hands back the lease held before, which the caller
  // drops outside this lock.
  std::shared_ptr<storage::GenerationLease> exchange(
      const Uuid& uuid, std::shared_ptr<storage::GenerationLease> lease);

 private:
  mutable std::mutex lock_;  // "held generation lock", taken after the generation UUID lock
  Uuid uuid_;
  std::shared_ptr<storage::GenerationLease> lease_;
};

}  // namespace kw::api
