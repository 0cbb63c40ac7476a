// Reads between the clauses of a write statement: they see what the statement holds pending
// (new entities, rewritten and deleted rows) without anything being published.
#pragma once

#include <memory>
#include <optional>

#include "contract/error.h"
#include "exec/driver/write_driver.h"
#include "storage/topology/pending_view.h"

namespace kw::exec::driver {

// While it lives, the context's lowerer reads the tables of a view of the workspace with the
// statement's staged tables in place, and `context()` runs plans over that view. With nothing
// pending there is no view and the context reads the workspace as it is.
class PendingReads final {
 public:
  // Moves the statement's new entities into its staged tables first.
  static Result<std::unique_ptr<PendingReads>> open(const WriteContext& context, WriteState& state);
  PendingReads(const PendingReads&) = delete;
  PendingReads& operator=(const PendingReads&) = delete;
  ~PendingReads();

  const WriteContext& context() const { return context_; }

 private:
  explicit PendingReads(const WriteContext& context) : context_(context) {}
  WriteContext context_;
  std::unique_ptr<storage::PendingWorkspaceView> view_;
  std::unique_ptr<StatementSession> session_;
  std::optional<rel::StorageTarget> saved_dir_;
};

}  // namespace kw::exec::driver
