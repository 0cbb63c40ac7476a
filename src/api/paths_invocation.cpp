/*
 * Runs a paths descriptor through the shared descriptor runner, supplying the paths family and the
 * two texts that go with it.
 */
#include "api/descriptor_runner.h"

namespace kw::api {

DescriptorBatch run_paths_descriptor(const KnotWright& engine,
                                     const invocation::InvocationDescriptor& descriptor) {
  return descriptor_runner::run_unavailable(engine, descriptor, AlgorithmFamily::kPaths,
                                            "paths dispatch requires a paths descriptor", "paths descriptor replay");
}

}  // namespace kw::api
