// Whether a generation is sound enough to become the project's content again: the checks a
// revert runs over the checkpoint's generation before anything is published.
#pragma once

#include <filesystem>

#include "contract/error.h"
#include "storage/project/generation_handle.h"

namespace kw::api {

// Its participant files match the manifest, its graph snapshot unpacks into a sound workspace,
// and its workspace ontology and configuration records read and agree. The logical records of
// every scope and the references between knowledge, epistemic, valid-time, hypothesis and
// algorithm-run records are not checked yet. Changes nothing in the project. A caller that has
// unpacked the snapshot already passes that workspace, which is checked instead of a second one.
Status validate_checkpoint_source(const storage::GenerationHandle& generation,
                                  const std::filesystem::path* unpacked_workspace = nullptr);

}  // namespace kw::api
