// Arrow's pools as the engine hands them work. Arrow's own code inside a pool task lets
// `std::bad_alloc` out, which on a pool thread would end the process; through these executors it
// ends the task's future with out of memory instead, which whoever waits on it returns as the
// statement's resource error. Only for tasks whose future someone else holds: the stop callback
// reaches the future through a weak reference, and the task's own copy is gone once it has thrown
// (a future only the task held, as in Arrow's chained reads, would never end).
#pragma once

#include <arrow/util/thread_pool.h>

#include <exception>
#include <memory>

namespace kw::runtime {

// The status an exception that left a task stands for.
using TaskFailure = arrow::Status (*)(const std::exception&);
// Out of memory for a refused allocation, otherwise an unknown error with the exception's text.
arrow::Status task_failure_status(const std::exception& e);

class CaughtTasks final : public arrow::internal::Executor {
 public:
  explicit CaughtTasks(arrow::internal::Executor* inner, TaskFailure describe = nullptr)
      : inner_(inner), describe_(describe != nullptr ? describe : &task_failure_status) {}

  int GetCapacity() override { return inner_->GetCapacity(); }
  bool OwnsThisThread() override { return inner_->OwnsThisThread(); }
  bool IsCurrentExecutor() override { return inner_->IsCurrentExecutor(); }
  void KeepAlive(std::shared_ptr<Resource> resource) override {
    inner_->KeepAlive(std::move(resource));
  }

 protected:
  arrow::Status SpawnReal(arrow::internal::TaskHints hints, arrow::internal::FnOnce<void()> task,
                          arrow::StopToken stop_token, StopCallback&& stop_callback) override;

 private:
  arrow::internal::Executor* const inner_;
  const TaskFailure describe_;
};

// Arrow's I/O pool behind one such executor for the life of the process: the column chunks a
// reader buffers ahead are read there, each into a future the reader holds.
arrow::internal::Executor* caught_io_tasks();

}  // namespace kw::runtime
