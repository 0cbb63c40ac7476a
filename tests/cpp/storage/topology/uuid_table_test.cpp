#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

#include "storage/topology/uuid_table.h"

namespace kw::storage::uuid_table_test {
namespace {

// Identities that differ only in their last bytes, as version-7 ones of one millisecond do.
EntityUuid key(uint32_t n) {
  EntityUuid u{};
  u[0] = 0x01;
  u[6] = 0x70;
  u[8] = 0x80;
  for (int b = 0; b < 4; ++b) u[12 + b] = static_cast<uint8_t>(n >> (24 - 8 * b));
  return u;
}

// Inserts, overwrites and erasures mixed over a pool small enough that erased keys come back
// (landing on the marks erasure leaves) and large enough that the table grows many times; every
// step is checked against an ordered map.
TEST(UuidTableTest, AgreesWithAnOrderedMapThroughGrowthAndErasure) {
  for (const uint32_t pool : {8u, 300u, 20000u}) {
    SCOPED_TRACE(pool);
    std::mt19937 random(pool);
    UuidTable<uint64_t> table;
    std::map<EntityUuid, uint64_t> expected;
    for (uint64_t step = 1; step <= 60000; ++step) {
      const EntityUuid k = key(static_cast<uint32_t>(random() % pool));
      switch (random() % 4) {
        case 0: {
          const auto [value, added] = table.try_emplace(k, step);
          const auto [it, expected_added] = expected.try_emplace(k, step);
          ASSERT_EQ(added, expected_added);
          ASSERT_EQ(*value, it->second);
          break;
        }
        case 1:
          table.insert_or_assign(k, step);
          expected.insert_or_assign(k, step);
          break;
        case 2:
          ASSERT_EQ(table.erase(k), expected.erase(k));
          break;
        default: {
          const uint64_t* value = table.find(k);
          const auto it = expected.find(k);
          ASSERT_EQ(value != nullptr, it != expected.end());
          if (value != nullptr) {
            ASSERT_EQ(*value, it->second);
          }
        }
      }
      ASSERT_EQ(table.size(), expected.size());
    }
    for (const auto& [k, v] : expected) {
      const uint64_t* value = table.find(k);
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, v);
    }
  }
}

}  // namespace
}  // namespace kw::storage::uuid_table_test
