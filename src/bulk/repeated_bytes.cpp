#include "bulk/repeated_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "storage/project/file_io.h"

namespace kw::bulk {

namespace {

// Below this a plain fill is cheaper than the mappings.
constexpr uint64_t kMappedMinimum = uint64_t{8} << 20;
// Each mapping covers at least this much of the column, and a column uses at most
// kMostMappings of them, so a large column stays within the process's mapping limit.
constexpr uint64_t kBlockMinimum = uint64_t{2} << 20;
constexpr uint64_t kMostMappings = 256;

class MappedRepeatedBuffer final : public arrow::Buffer {
 public:
  MappedRepeatedBuffer(uint8_t* base, uint64_t mapped, int64_t size)
      : arrow::Buffer(base, size), base_(base), mapped_(mapped) {}
  ~MappedRepeatedBuffer() override { ::munmap(base_, mapped_); }
  MappedRepeatedBuffer(const MappedRepeatedBuffer&) = delete;
  MappedRepeatedBuffer& operator=(const MappedRepeatedBuffer&) = delete;

 private:
  uint8_t* base_;
  uint64_t mapped_;
};

uint64_t round_up(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

}  // namespace

std::shared_ptr<arrow::Buffer> mapped_repeated_bytes(std::span<const uint8_t> unit,
                                                     int64_t count) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (unit.empty() || count <= 0 || page_size <= 0) return nullptr;
  const auto page = static_cast<uint64_t>(page_size);
  // Every block must start on a whole unit, so the unit divides the page.
  if (page % unit.size() != 0) return nullptr;
  const uint64_t total = unit.size() * static_cast<uint64_t>(count);
  if (total < kMappedMinimum) return nullptr;
  const uint64_t block = round_up(std::max(kBlockMinimum, total / kMostMappings), page);
  const uint64_t mapped = round_up(total, block);

  const int fd = ::memfd_create("knotwright-repeated", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  const storage::FileDescriptor closed(fd);  // the mappings keep the memory file
  if (::ftruncate(fd, static_cast<off_t>(block)) != 0) return nullptr;
  void* pattern = ::mmap(nullptr, block, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pattern == MAP_FAILED) return nullptr;
  auto* fill = static_cast<uint8_t*>(pattern);
  for (uint64_t at = 0; at < block; at += unit.size()) {
    std::memcpy(fill + at, unit.data(), unit.size());
  }
  ::munmap(pattern, block);

  // The whole range is taken first, so the blocks lie end to end and nothing else lands between.
  void* reserved =
      ::mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) return nullptr;
  auto* base = static_cast<uint8_t*>(reserved);
  for (uint64_t at = 0; at < mapped; at += block) {
    if (::mmap(base + at, block, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
      ::munmap(base, mapped);
      return nullptr;
    }
  }
  return std::make_shared<MappedRepeatedBuffer>(base, mapped, static_cast<int64_t>(total));
}

}  // namespace kw::bulk
