/*
 * Checks that work run on another thread hands its outcome back to the caller: a value, a returned
 * error with its kind and message intact, or a thrown exception turned into an error.
 */
#include "exec/driver/helper_thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace kw::exec::driver::helper_thread_test {
namespace {

TEST(HelperThreadTest, ResultsErrorsAndFaultsComeBackToTheCaller) {
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  const auto value = run_on_helper_thread([&]() -> Result<std::string> {
    // Written through a reference to the caller's local, which relies on the call not returning
    // before the work has finished.
    ran_on = std::this_thread::get_id();
    return std::string("rows");
  });
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, "rows");
  EXPECT_NE(ran_on, caller);

  const auto error = run_on_helper_thread(
      []() -> Result<int> { return fail(KwError::plan("unknown label")); });
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().kind(), KwError::Kind::kPlan);
  EXPECT_EQ(error.error().message(), "unknown label");

  const auto fault = run_on_helper_thread([]() -> Result<int> {
    // An exception escaping a std::thread would end the process. Here it becomes an execution
    // error with a fixed message, and the text "bad state" is not passed on.
    throw std::runtime_error("bad state");
  });
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().kind(), KwError::Kind::kExecution);
  EXPECT_EQ(fault.error().message(), "execution thread panicked");

  const auto status = run_on_helper_thread([]() -> Status { return ok(); });
  EXPECT_TRUE(status);
}

}  // namespace
}  // namespace kw::exec::driver::helper_thread_test
