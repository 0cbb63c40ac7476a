/*
 * Passes an embedding descriptor to the shared runner for unavailable dispatch, with the analyze
 * family and the two messages it is given, and returns its batch.
 */
#include "api/descriptor_runner.h"

namespace kw::api {

DescriptorBatch run_embedding_descriptor(const KnotWright& engine,
                                     const invocation::InvocationDescriptor& descriptor) {
  return descriptor_runner::run_unavailable(engine, descriptor, AlgorithmFamily::kAnalyze,
                                            "embedding dispatch requires an analyze descriptor", "embedding descriptor replay");
}

}  // namespace kw::api
