/*
 * Checks that catching_allocation turns a failed allocation or thread start into a resource error,
 * and passes values, ordinary errors and unrelated exceptions through. One table of endings is run
 * twice, once for each of two result types, so the same outcome has to appear in both error forms.
 */
#include "api/engine/caught_allocation.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <system_error>

#include "invocation/invocation_descriptor.h"

namespace kw::api::caught_allocation_test {
namespace {

enum class Ending { kValue, kError, kNoMemory, kNoThread };

struct Case {
  const char* name;
  Ending ending;
  const char* code;  // empty: the work's own value
  const char* message;
};

constexpr Case kCases[] = {
    {"value", Ending::kValue, "", ""},
    {"own error", Ending::kError, "KW_VALIDATION", "bad input"},
    {"refused allocation", Ending::kNoMemory, "KW_RESOURCE_LIMIT",
     "out of memory: the statement needs more memory than is available"},
    {"no thread", Ending::kNoThread, "KW_RESOURCE_LIMIT",
     "out of resources: the statement needs a thread the system cannot start"},
};

// One body serves both result types. Out is deduced from the function pointer, which also wraps a
// KwError in the error type that Out carries, and the plain 7 converts to a successful Out.
template <typename Out>
Out work(Ending ending, Out (*own_error)(KwError)) {
  switch (ending) {
    case Ending::kValue:
      return 7;
    case Ending::kError:
      return own_error(KwError::validation("bad input"));
    case Ending::kNoMemory:
      throw std::bad_alloc();
    case Ending::kNoThread:
      // This is the error code std::thread reports when the system cannot start a thread, so the
      // case needs no real exhaustion.
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  // Every enumerator returns or throws above. This line only gives the function a return on the
  // path after the switch.
  return 0;
}

Result<int> as_engine(KwError e) { return std::unexpected(std::move(e)); }
invocation::DescriptorResult<int> as_descriptor(KwError e) {
  return std::unexpected(invocation::DescriptorError::engine(std::move(e)));
}

TEST(CaughtAllocationTest, EachEndingInTheWorksOwnErrorType) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto engine = catching_allocation([&] { return work(c.ending, as_engine); });
    const auto descriptor = catching_allocation([&] { return work(c.ending, as_descriptor); });
    // The codes are char pointers, so they are compared as strings and not by address.
    if (std::string(c.code).empty()) {
      ASSERT_TRUE(engine);
      ASSERT_TRUE(descriptor);
      EXPECT_EQ(*engine, 7);
      EXPECT_EQ(*descriptor, 7);
      continue;
    }
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().code(), c.code);
    EXPECT_EQ(engine.error().message(), c.message);
    ASSERT_FALSE(descriptor);
    // The engine error is reached through a pointer, so a null has to stop the test before the
    // lines below read through it.
    ASSERT_NE(descriptor.error().engine_error(), nullptr);
    EXPECT_EQ(descriptor.error().engine_error()->code(), c.code);
    EXPECT_EQ(descriptor.error().engine_error()->message(), c.message);
  }
}

TEST(CaughtAllocationTest, OtherFaultsAreNotMistakenForAShortage) {
  // A fault that is no shortage must still surface as one, not as a resource error.
  EXPECT_THROW(catching_allocation([]() -> Result<int> {
                 // The exception type is the same as in the thread case and only the code differs,
                 // so catching every system_error as a shortage would fail here.
                 throw std::system_error(std::make_error_code(std::errc::invalid_argument));
               }),
               std::system_error);
}

}  // namespace
}  // namespace kw::api::caught_allocation_test
