#include "knowledge/record_room.h"

#include <sys/mman.h>

#include <cstdint>
#include <functional>

#include "contract/steps_at_once.h"

namespace kw::knowledge {

namespace {

constexpr uintptr_t kHuge = uintptr_t{1} << 21;
// Below this the huge pages inside the room are too few to pay for the call.
constexpr uintptr_t kSmallestRoom = 4 * kHuge;
constexpr size_t kMappingThreads = 4;

}  // namespace

void prepare_record_room(void* data, size_t bytes) {
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (data == nullptr || last <= first || last - first < kSmallestRoom) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  // One byte written per huge page maps (and has the system zero) the page on the writing
  // thread; the records placed after it then meet mapped pages.
  const uintptr_t pages = (last - first) / kHuge;
  std::vector<std::function<Status()>> steps;
  for (size_t t = 0; t < kMappingThreads; ++t) {
    const uintptr_t from = first + pages * t / kMappingThreads * kHuge;
    const uintptr_t to = first + pages * (t + 1) / kMappingThreads * kHuge;
    steps.push_back([from, to] {
      for (uintptr_t at = from; at < to; at += kHuge) {
        *reinterpret_cast<volatile unsigned char*>(at) = 0;
      }
      return ok();
    });
  }
  (void)run_steps_at_once(steps);
}

}  // namespace kw::knowledge
