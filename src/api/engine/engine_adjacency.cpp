#include "api/engine/engine.h"
#include "exec/adjacency/adjacency_state.h"

namespace kw::api {

std::shared_ptr<exec::AdjacencyState> EngineAdjacency::current(bool typed) {
  // The count is read before a new state loads anything, so a write that lands while it loads
  // keeps it from being reused.
  const uint64_t count = invalidations();
  auto held = kept();
  std::shared_ptr<exec::AdjacencyState> state;
  if (held.state != nullptr && held.invalidations == count && held.state->root() == workspace_ &&
      held.state->typed() == typed) {
    state = std::move(held.state);
  } else {
    state = std::make_shared<exec::AdjacencyState>(workspace_, typed);
    keep({state, count});
  }
  state->refresh_if_stale();
  return state;
}

}  // namespace kw::api
