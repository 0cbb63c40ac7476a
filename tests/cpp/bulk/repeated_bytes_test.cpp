#include "bulk/repeated_bytes.h"

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace kw::bulk::repeated_bytes_test {
namespace {

// Every row of a mapped column holds the unit, across the blocks and into a last block the
// column only partly covers; columns too small, or of a unit that does not divide a page, are
// left to a filled buffer.
TEST(RepeatedBytesTest, MapsTheUnitOnEveryRowOrDeclines) {
  std::array<uint8_t, 16> uuid{};
  std::iota(uuid.begin(), uuid.end(), uint8_t{0xa0});
  const std::array<uint8_t, 12> odd{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    std::span<const uint8_t> unit;
    int64_t count;
    bool mapped;
  };
  const std::vector<Case> cases = {
      {uuid, 1000, false},
      {uuid, (int64_t{8} << 20) / 16, true},  // whole blocks only
      {uuid, 3'000'001, true},                // a last block partly used
      {odd, 1'000'000, false},
  };
  for (const Case& c : cases) {
    const auto buffer = mapped_repeated_bytes(c.unit, c.count);
    ASSERT_EQ(buffer != nullptr, c.mapped) << c.count;
    if (!buffer) continue;
    ASSERT_EQ(buffer->size(), static_cast<int64_t>(c.unit.size()) * c.count);
    EXPECT_FALSE(buffer->is_mutable());
    const uint8_t* bytes = buffer->data();
    for (int64_t row = 0; row < c.count; ++row) {
      ASSERT_EQ(std::memcmp(bytes + row * 16, c.unit.data(), c.unit.size()), 0)
          << c.count << " row " << row;
    }
  }
}

}  // namespace
}  // namespace kw::bulk::repeated_bytes_test
