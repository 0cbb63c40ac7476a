// Whether a generation is sound enough to become the project's content again: the checks a
// revert runs over the checkpoint's generation before anything is published.
#pragma once

#include "contract/error.h"
#include "storage/project/generation_handle.h"

namespace kw::api {

// Its participant files match the manifest, its graph snapshot unpacks into a sound workspace,
// and its workspace ontology and configuration records read and agree. The logical records of
// every scope and the references between knowledge, epistemic, valid-time, hypothesis and
// algorithm-run records are not checked yet. Changes nothing in the project.
Status validate_checkpoint_source(const storage::GenerationHandle& generation);

}  // namespace kw::api
