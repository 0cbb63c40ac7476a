#include "api/engine/engine.h"
#include "exec/adjacency/adjacency_state.h"

namespace kw::api {

void EngineAdjacency::invalidate() {
  // Looked at before the count moves: a state made for the new count loads its files only
  // after this look, so a change since shows against this stamp as it would against its own.
  // Only an engine that keeps an adjacency state reads one again soon; the others' writes do
  // not walk the workspace for it.
  bool reads_adjacency = false;
  {
    std::lock_guard lock(kept_lock_);
    reads_adjacency = kept_.state != nullptr;
  }
  std::optional<exec::WorkspaceStamp> stamp;
  if (reads_adjacency) stamp = exec::workspace_stamp(workspace_);
  std::shared_ptr<exec::AdjacencyState> dropped;
  std::lock_guard lock(kept_lock_);
  left_invalidations_ = invalidations_.fetch_add(1) + 1;
  left_stamp_ = stamp ? std::make_shared<const exec::WorkspaceStamp>(std::move(*stamp)) : nullptr;
  dropped.swap(kept_.state);
}

std::shared_ptr<exec::AdjacencyState> EngineAdjacency::current(bool typed,
                                                               std::optional<uint64_t> writes) {
  // The count is read before a new state loads anything, so a write that lands while it loads
  // keeps it from being reused.
  const uint64_t count = invalidations();
  // Odd: a writer holds the slot now, so the files may be changing under this look.
  const bool quiet = writes.has_value() && *writes % 2 == 0;
  auto held = kept();
  std::shared_ptr<exec::AdjacencyState> state;
  if (held.state != nullptr && held.invalidations == count && held.state->root() == workspace_ &&
      held.state->typed() == typed) {
    // The workspace is this engine's own directory: with no writer since the last look, the
    // files are as that look found them, and listing them again is all a call would spend.
    if (quiet && held.checked_writes == writes) return held.state;
    state = std::move(held.state);
  } else {
    state = std::make_shared<exec::AdjacencyState>(workspace_, typed);
    {
      std::lock_guard lock(kept_lock_);
      if (left_stamp_ != nullptr && left_invalidations_ == count) state->seed_stamp(*left_stamp_);
    }
    keep({state, count, std::nullopt});
  }
  state->refresh_if_stale();
  if (quiet) {
    std::lock_guard lock(kept_lock_);
    if (kept_.state == state) kept_.checked_writes = writes;
  }
  return state;
}

}  // namespace kw::api
