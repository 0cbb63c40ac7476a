#pragma once

#include <arrow/type_fwd.h>
#include <arrow/util/thread_pool.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "relational/error.h"
#include "relational/physical/execution_plan.h"

namespace kw::relational {

// Runs `task(i)` for every i in [0, n) on up to `threads` threads: the caller and helpers on
// Arrow's CPU thread pool. The caller takes tasks itself, so an operator that runs inside a
// task of another cannot deadlock the pool. Tasks are started in index order; after a failure
// no further task starts, and the error answered is the one of the lowest failing index, which
// is the error a run on one thread meets first. A task's exception counts as its failure: it is
// rethrown on the caller once no task runs any more. Under a memory cap every task runs on the
// caller.
RelStatus parallel_for(size_t n, size_t threads, const std::function<RelStatus(size_t)>& task);

// Runs `body(begin, end)` over consecutive ranges of [0, count), `range` items each, on as many
// threads as Arrow's CPU pool has; when each range writes only its own items, the result does
// not depend on the threads.
void parallel_ranges(size_t count, size_t range, const std::function<void(size_t, size_t)>& body);

// Asks the system to back raw room with huge pages, from the first 2 MiB boundary inside it,
// and maps those pages on the CPU pool: one thread mapping fresh pages, the system zeroing each
// small one, took a large part of cold reads and projection builds. For room reserved and not
// yet written; a refusal, or fewer than `least_pages` huge pages inside the room, changes
// nothing.
void prepare_huge_page_room(void* data, size_t bytes, size_t least_pages = 1);

using BatchMap = std::function<RelResult<std::shared_ptr<arrow::RecordBatch>>(
    const std::shared_ptr<arrow::RecordBatch>&)>;

// A stream of `map` over the input's batches, in input order; a null result drops the batch.
// With more than one thread, a window of input batches is read ahead and mapped at once; an
// error comes out after the batches that precede it, as on one thread.
StreamPtr make_parallel_map_stream(std::shared_ptr<arrow::Schema> schema,
                                   std::shared_ptr<RecordBatchStream> input, size_t threads,
                                   BatchMap map);

}  // namespace kw::relational
