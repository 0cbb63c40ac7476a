// Closing, at open, the algorithm runs that an earlier process started and never finished.
#pragma once

#include "api/engine/engine.h"
#include "contract/error.h"

namespace kw::api {

// Each run without a terminal event whose owner no longer holds its lease gets an "interrupted"
// event with the error code "KW_INTERRUPTED", all in one publication of kind "reconcile". Runs
// of a live process are left alone. Projects without the knowledge and provenance capabilities
// hold no runs and are skipped.
Status reconcile_algorithm_runs(const KnotWright& engine);

}  // namespace kw::api
