/*
 * Checks that the predicate and the Status-returning form of the plain stem rule give the same
 * verdict for one shared table of names.
 */
#include "storage/topology/file_stem.h"

#include <gtest/gtest.h>

namespace kw::storage::file_stem_test {
namespace {

TEST(FileStemTest, OnlyPlainStemsPass) {
  struct Case {
    std::string name;
    bool plain;
  };
  // The 236 and 237 character names sit on either side of the length limit. The NUL case passes an
  // explicit length of 3, because a string built from the bare literal would stop at "a" and be
  // plain.
  const Case cases[] = {
      {"Person", true},          {"_untyped", true},         {"a.b", true},
      {"...", true},             {std::string(236, 'x'), true},
      {"", false},               {".", false},               {"..", false},
      {"a/b", false},            {"../x", false},            {"a\\b", false},
      {std::string("a\0b", 3), false},                       {std::string(237, 'x'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_plain_file_stem(c.name), c.plain) << c.name;
    const Status status = require_plain_file_stem(c.name);
    EXPECT_EQ(status.has_value(), c.plain);
    if (!status) {
      EXPECT_EQ(status.error().code(), "KW_IO");
    }
  }
}

}  // namespace
}  // namespace kw::storage::file_stem_test
