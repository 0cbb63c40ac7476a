/*
 * Checks how plan literals become Arrow scalars: the Arrow type chosen, the printed value, and
 * which list items are null. A second group sends literals through ir_literal_to_arrow and back
 * through arrow_cell_to_set_value, expecting an equal literal. The last test covers two name-based
 * helpers, one that picks the type of a temporal null and one that recognises clock functions.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "rel/expr/builtin_calls.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/set_value.h"

namespace kw::rel::literal_to_arrow_test {
namespace {

using L = ir::LiteralValue;

TEST(LiteralToArrowTest, TypesAndValues) {
  struct Case {
    const char* what;
    L literal;
    std::string type;
    std::string value;
  };
  // `value` is read according to the resulting type. For a list it holds one letter per item, so
  // {null, 1, 2} is written "nvv"; for another valid scalar it is the printed text; for a null
  // scalar only the type is compared.
  const Case cases[] = {
      {"null", L::Null{}, "null", "null"},
      {"empty list", L::List{}, "list<item: null>", ""},
      {"list of nulls", L::List{{L::Null{}, L::Null{}}}, "list<item: null>", "nn"},
      {"first non-null item types the list", L::List{{L::Null{}, L::Int{1}, L::Int{2}}},
       "list<item: int64>", "nvv"},
      {"map keys keep their order", L::Map{{{"b", L::Int{1}}, {"a", L::Str{"x"}}}},
       "struct<b: int64, a: string>", "{b:int64 = 1, a:string = x}"},
      {"empty map", L::Map{}, "struct<>", "{}"},
      {"date-time instant", L::DateTime{5}, "timestamp[us, tz=UTC]", "1970-01-01 00:00:00.000005Z"},
      {"local time", L::Time{1}, "time64[ns]", "00:00:00.000000001"},
  };
  for (const auto& c : cases) {
    const auto s = ir_literal_to_arrow(c.literal);
    EXPECT_EQ(s->type->ToString(), c.type) << c.what;
    // The type id is tested before the cast, since only a ListScalar has an array of items to
    // walk.
    if (s->type->id() == arrow::Type::LIST) {
      // Which items are null ("n") and which hold a value ("v").
      const auto& items = *static_cast<const arrow::ListScalar&>(*s).value;
      std::string validity;
      for (int64_t i = 0; i < items.length(); ++i) validity += items.IsNull(i) ? 'n' : 'v';
      EXPECT_EQ(validity, c.value) << c.what;
    } else if (s->is_valid) {
      EXPECT_EQ(s->ToString(), c.value) << c.what;
    }
  }
}

// Constants round-trip through the stored form: what a literal becomes, SET stores back.
TEST(LiteralToArrowTest, TemporalLiteralsReadBack) {
  // Several values sit at the edge of their range. Counted in days from 1970-01-01, -719'162 is
  // 0001-01-01; 86'399'999'999'999 is one less than the nanoseconds in a day; -64'800 seconds is
  // minus 18 hours. The duration mixes signs, so a conversion that normalised its parts would not
  // compare equal.
  const L literals[] = {
      L::Date{-719'162},
      L::LocalDateTime{18'262, 1},
      L::ZonedTime{86'399'999'999'999, -64'800},
      L::ZonedDateTime{1, 2, 3'600, std::nullopt},
      L::Duration{-1, 2, -3, 999'999'999},
      L::List{{L::Int{1}, L::Null{}}},
  };
  for (const auto& l : literals) {
    const auto back = arrow_cell_to_set_value(*ir_literal_to_arrow(l));
    // An ASSERT and not an EXPECT, because the next line dereferences `back`.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, l);
  }
}

TEST(LiteralToArrowTest, ItemsOfSeveralKindsAreNotLost) {
  // An integer and a text have no item type in common. A conversion that typed the list by its
  // first item and nulled what did not fit would still have length 3, but would fail the check on
  // item 1.
  const auto s = ir_literal_to_arrow(L::List{{L::Int{1}, L::Str{"a"}, L::Null{}}});
  ASSERT_EQ(s->type->id(), arrow::Type::LIST);
  const auto& items = *static_cast<const arrow::ListScalar&>(*s).value;
  ASSERT_EQ(items.length(), 3);
  EXPECT_TRUE(items.IsValid(0));
  EXPECT_TRUE(items.IsValid(1));
}

TEST(LiteralToArrowTest, TemporalNullsAndClockNames) {
  // The function name is matched without regard to case. A truncation of a date gives a null of
  // the date struct type, while a function that is not temporal, such as toString, gives the
  // untyped null.
  EXPECT_EQ(typed_null_for_temporal_function("Date.Truncate")->type->ToString(),
            "struct<epoch_day: int64>");
  EXPECT_FALSE(typed_null_for_temporal_function("Date.Truncate")->is_valid);
  EXPECT_EQ(typed_null_for_temporal_function("toString")->type->id(), arrow::Type::NA);
  EXPECT_EQ(typed_null_for_temporal_function("localtime")->type->id(), arrow::Type::TIME64);
  struct Case {
    const char* name;
    bool clock;
  };
  // A clock name is a temporal type, a dot and a clock word, in whatever case, with nothing after
  // it. The false cases each break one part: an unaccepted word, no word, an unaccepted type, and
  // a trailing part.
  const Case cases[] = {{"localdatetime.transaction", true}, {"DateTime.Statement", true},
                        {"date.now", false},                 {"datetime", false},
                        {"timestamp.realtime", false},       {"date.realtime.x", false}};
  for (const auto& c : cases) EXPECT_EQ(is_temporal_clock_function(c.name), c.clock) << c.name;
}

}  // namespace
}  // namespace kw::rel::literal_to_arrow_test
