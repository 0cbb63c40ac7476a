/*
 * Checks how work is handed to an engine runtime and how its result, thread and failures come
 * back. Each test builds its own holder, passes lambdas that write into locals by reference, and
 * waits for the work before reading those locals. Calls either block until the work ends or return
 * a task or callable whose wait gives the answer. A throw inside the work becomes an error value,
 * except through engine_worker_runner, whose wait throws it again. Where order matters, promises
 * fix it, so a call that blocks at the wrong moment hangs the test instead of failing an
 * expectation.
 */
#include "api/engine/engine_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kw::api::engine_runtime_test {
namespace {

// A new holder for each test keeps stopped workers in one test from reaching another. The streamed
// error is evaluated only when the expectation fails, so a successful result is never asked for
// its error.
std::shared_ptr<RuntimeHolder> runtime() {
  auto built = build_engine_runtime();
  EXPECT_TRUE(built) << built.error();
  return *built;
}

TEST(EngineRuntimeTest, NestedBridgeCallsRunOnAHelperThread) {
  auto holder = runtime();
  std::thread::id outer;
  std::thread::id inner;
  // The outer call runs its work on the calling thread. The nested one finds itself inside the
  // runtime and moves to another thread, and its 42 passes back through both results.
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
  // The mark of being inside the runtime must end with the call, or a later plain call from this
  // thread would be taken for a nested one.
  EXPECT_FALSE(inside_engine_runtime());
}

TEST(EngineRuntimeTest, AFaultInAHelperOrWorkerIsAnError) {
  auto holder = runtime();
  // The throw happens on the helper thread of the nested call. An exception leaving a thread's
  // function ends the process, so it has to be caught there and carried back as an error, which
  // the outer call hands on unchanged.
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
  // If the inner call were queued and waited for, a worker would block on the pool it belongs to,
  // which can deadlock once every worker does so. Equal thread ids show that it ran in place.
  auto result = run_on_engine_worker<bool>(*holder, [&]() -> Result<bool> {
    const auto id = std::this_thread::get_id();
    return run_on_engine_worker<bool>(*holder, [&]() -> Result<bool> {
      return std::this_thread::get_id() == id;
    });
  });
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

TEST(EngineRuntimeTest, StartedWorkRunsBesideItsCallerAndAnswersOnWait) {
  auto holder = runtime();
  std::promise<void> caller_done;
  auto caller_signal = caller_done.get_future().share();
  std::thread::id worker_id;
  // The work waits for a signal that is sent only after this call returns. Were the work run
  // before returning, the signal would never come and the test would hang.
  WorkerTask task = start_on_engine_worker(*holder, [&]() -> Status {
    caller_signal.wait();  // runs only once the caller went on
    worker_id = std::this_thread::get_id();
    // A failing status shows that wait() hands back the work's own answer, not just the fact that
    // it ended.
    return fail(KwError::validation("checked"));
  });
  caller_done.set_value();
  const Status status = task.wait();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "checked");
  // worker_id is read only after wait() has returned, when the write on the worker is over.
  EXPECT_NE(worker_id, std::this_thread::get_id());
}

TEST(EngineRuntimeTest, StartedWorkEndingByAFaultAnswersItsError) {
  struct Case {
    const char* name;
    std::function<Status()> work;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"refused allocation", []() -> Status { throw std::bad_alloc(); }, "KW_RESOURCE_LIMIT"},
      {"no thread",
       []() -> Status {
         // This is the code std::thread's constructor reports when no thread can be started, so it
         // counts as a lack of resources, like a refused allocation, and not as an execution
         // fault.
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       "KW_RESOURCE_LIMIT"},
      {"other fault", []() -> Status { throw std::runtime_error("fault"); },
       std::string(KwError::execution("x").code())},
  };
  auto holder = runtime();
  for (const auto& c : cases) {
    const Status status = start_on_engine_worker(*holder, c.work).wait();
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(std::string(status.error().code()), c.code) << c.name;
    // In place on a worker of the same runtime, the same answer.
    const auto nested = run_on_engine_worker<std::string>(*holder, [&]() -> Result<std::string> {
      // Started from a worker this time. The code travels out as the string value of the outer
      // result, so a success would show up as "ok" and fail the comparison.
      const Status inner = start_on_engine_worker(*holder, c.work).wait();
      return inner ? std::string("ok") : std::string(inner.error().code());
    });
    EXPECT_EQ(nested.value(), c.code) << c.name;
  }
}

TEST(EngineRuntimeTest, AnUnwaitedTaskIsWaitedForWhenDropped) {
  auto holder = runtime();
  std::atomic<bool> finished{false};
  {
    // Nobody calls wait(), so the task's destructor at the end of this block has to. The sleep
    // makes it likely that the work is still running then; without the wait, finished would still
    // be false and the lambda could outlive the local it writes to.
    WorkerTask task = start_on_engine_worker(*holder, [&]() -> Status {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
      return ok();
    });
  }
  EXPECT_TRUE(finished.load());
}

// The runner the storage code takes: the work runs on a worker, and what it threw is thrown
// again by the wait, which the engine's own catch turns into the resource error.
TEST(EngineRuntimeTest, TheWorkerRunnerRethrowsOnWait) {
  auto holder = runtime();
  const auto beside = engine_worker_runner(*holder);
  std::thread::id worker_id;
  // The first call starts the work and returns a callable; the trailing parentheses call that to
  // wait for it.
  beside([&] { worker_id = std::this_thread::get_id(); })();
  EXPECT_NE(worker_id, std::this_thread::get_id());
  // Starting work that throws does not throw here. The exception is kept until refused() is
  // called.
  const auto refused = beside([] { throw std::bad_alloc(); });
  EXPECT_THROW(refused(), std::bad_alloc);
  const Status caught = run_catching_allocation([&] { beside([] { throw std::bad_alloc(); })(); });
  ASSERT_FALSE(caught);
  EXPECT_EQ(std::string(caught.error().code()), "KW_RESOURCE_LIMIT");
}

TEST(EngineRuntimeTest, ReleasingTheLastHolderDoesNotWaitForRunningWork) {
  auto holder = runtime();
  std::promise<void> started;
  std::promise<void> release_work;
  auto finish = release_work.get_future().share();
  std::atomic<bool> finished{false};
  // The other thread goes through a plain pointer because holder is reset below while that thread
  // is still in its call. The pointer owns nothing, so the reset really drops the last reference.
  const RuntimeHolder* raw = holder.get();
  auto caller = std::async(std::launch::async, [&, raw] {
    return run_on_engine_worker(*raw, [&] {
      started.set_value();
      finish.wait();
      finished = true;
    });
  });
  // Waits until the work is running, so that the reset falls in the middle of it.
  started.get_future().wait();
  holder.reset();  // the last holder: stops the workers without joining them
  EXPECT_FALSE(finished.load());
  // Sent only after the reset: a reset that joined the workers would wait for work that waits for
  // this signal, and never return.
  release_work.set_value();
  EXPECT_TRUE(caller.get());
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace kw::api::engine_runtime_test
