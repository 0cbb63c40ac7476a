#include "runtime/caught_tasks.h"

#include <arrow/io/interfaces.h>

#include <new>
#include <utility>

namespace kw::runtime {

arrow::Status task_failure_status(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    return arrow::Status::OutOfMemory(e.what());
  }
  return arrow::Status::UnknownError(e.what());
}

arrow::Status CaughtTasks::SpawnReal(arrow::internal::TaskHints hints,
                                     arrow::internal::FnOnce<void()> task,
                                     arrow::StopToken stop_token, StopCallback&& stop_callback) {
  // The task and the callback that ends its future with a status (none when nothing waits on
  // it), called when the task never runs or when it throws.
  struct Held {
    arrow::internal::FnOnce<void()> task;
    StopCallback stopped;
  };
  auto held = std::make_shared<Held>(Held{std::move(task), std::move(stop_callback)});
  return inner_->Spawn(
      hints,
      [held, describe = describe_]() {
        try {
          std::move(held->task)();
        } catch (const std::exception& e) {
          // A task without a future to end has no one to tell: it ends as it would have.
          if (!held->stopped) throw;
          std::move(held->stopped)(describe(e));
        }
      },
      std::move(stop_token), [held](const arrow::Status& status) {
        if (held->stopped) std::move(held->stopped)(status);
      });
}

// Never destroyed: a statement still running at process exit may still hand it work.
arrow::internal::Executor* caught_io_tasks() {
  static CaughtTasks* const tasks =
      std::make_unique<CaughtTasks>(arrow::io::default_io_context().executor()).release();
  return tasks;
}

}  // namespace kw::runtime
