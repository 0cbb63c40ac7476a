/*
 * Gives a statement's later clauses a view of the workspace that includes its staged tables, by
 * pointing the lowerer at the view's directory and running plans in a separate session. The
 * lowerer is shared with the caller, so the redirection lasts until the object is destroyed.
 */
#include "exec/driver/pending_reads.h"

#include "exec/driver/write_rows.h"

namespace kw::exec::driver {

Result<std::unique_ptr<PendingReads>> PendingReads::open(const WriteContext& context,
                                                         WriteState& state) {
  // Has to precede the emptiness test, or new entities not yet staged would be missed.
  KW_TRY(stage_created(state));
  std::unique_ptr<PendingReads> reads(new PendingReads(context));
  if (state.staged.empty() || context.lowerer == nullptr || !context.lowerer->project_dir) {
    return reads;
  }
  KW_ASSIGN_OR_RETURN(reads->view_,
                      storage::PendingWorkspaceView::open(state.root, state.staged));
  const auto& base = *context.session;
  const auto& view = reads->view_->path();
  // A session of its own: the expansions read the view's edge tables, never the adjacency of
  // the stored graph.
  reads->session_ = std::make_unique<StatementSession>(StatementSession{
      build_executor_session(base.exec.catalog, base.exec.ontology, view,
                             base.exec.ontology_loaded, nullptr, false,
                             base.exec.context->state().config().execution.memory_limit_bytes),
      view, base.typed_topology, base.mode, base.runtime_catalog, base.join_expansion, nullptr,
      base.ontology_lookup});
  reads->context_.session = reads->session_.get();
  // Saved before the overwrite below; left empty on the early return, which tells the destructor
  // there is nothing to restore.
  reads->saved_dir_ = context.lowerer->project_dir;
  context.lowerer->project_dir->dir = view;
  return reads;
}

PendingReads::~PendingReads() {
  if (saved_dir_) context_.lowerer->project_dir = std::move(saved_dir_);
}

}  // namespace kw::exec::driver
