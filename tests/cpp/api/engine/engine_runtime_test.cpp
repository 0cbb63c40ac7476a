#include "api/engine/engine_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace kw::api::engine_runtime_test {
namespace {

std::shared_ptr<RuntimeHolder> runtime() {
  auto built = build_engine_runtime();
  EXPECT_TRUE(built) << built.error();
  return *built;
}

TEST(EngineRuntimeTest, NestedBridgeCallsRunOnAHelperThread) {
  auto holder = runtime();
  std::thread::id outer;
  std::thread::id inner;
  auto result = block_on_engine_runtime<int>(*holder, [&]() -> Result<int> {
    outer = std::this_thread::get_id();
    EXPECT_TRUE(inside_engine_runtime());
    return block_on_engine_runtime<int>(*holder, [&]() -> Result<int> {
      inner = std::this_thread::get_id();
      return 42;
    });
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
  EXPECT_EQ(outer, std::this_thread::get_id());
  EXPECT_NE(inner, outer);
  EXPECT_FALSE(inside_engine_runtime());
}

TEST(EngineRuntimeTest, AFaultInAHelperOrWorkerIsAnError) {
  auto holder = runtime();
  auto helper = block_on_engine_runtime<int>(*holder, [&]() -> Result<int> {
    return block_on_engine_runtime<int>(*holder, []() -> Result<int> {
      throw std::runtime_error("fault");
    });
  });
  ASSERT_FALSE(helper);
  EXPECT_EQ(helper.error().message(), "execution thread panicked");

  auto worker = run_on_engine_worker<int>(*holder, []() -> Result<int> {
    throw std::runtime_error("fault");
  });
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error().message(), "execution thread panicked");
  // The worker survives the fault.
  EXPECT_EQ(run_on_engine_worker<int>(*holder, []() -> Result<int> { return 7; }).value(), 7);
}

TEST(EngineRuntimeTest, WorkerCallsFromAWorkerRunInPlace) {
  auto holder = runtime();
  auto result = run_on_engine_worker<bool>(*holder, [&]() -> Result<bool> {
    const auto id = std::this_thread::get_id();
    return run_on_engine_worker<bool>(*holder, [&]() -> Result<bool> {
      return std::this_thread::get_id() == id;
    });
  });
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

TEST(EngineRuntimeTest, ReleasingTheLastHolderDoesNotWaitForRunningWork) {
  auto holder = runtime();
  std::promise<void> started;
  std::promise<void> release_work;
  auto finish = release_work.get_future().share();
  std::atomic<bool> finished{false};
  const RuntimeHolder* raw = holder.get();
  auto caller = std::async(std::launch::async, [&, raw] {
    return run_on_engine_worker(*raw, [&] {
      started.set_value();
      finish.wait();
      finished = true;
    });
  });
  started.get_future().wait();
  holder.reset();  // the last holder: stops the workers without joining them
  EXPECT_FALSE(finished.load());
  release_work.set_value();
  EXPECT_TRUE(caller.get());
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace kw::api::engine_runtime_test
