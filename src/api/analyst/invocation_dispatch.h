// Replay of a prepared invocation descriptor: one runner per analyst family, each checking the
// projection it was prepared on before running the verb, never writing back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <arrow/type_fwd.h>

#include "api/engine/engine.h"
#include "api/analyst/similar_verb.h"
#include "invocation/invocation_descriptor.h"

namespace kw::api {

using DescriptorBatch = invocation::DescriptorResult<std::shared_ptr<arrow::RecordBatch>>;

DescriptorBatch invoke_descriptor(const KnotWright& engine,
                                  const invocation::InvocationDescriptor& descriptor);

// Decodes first; bytes that do not decode fail before any write slot is taken.
DescriptorBatch invoke_descriptor_bytes(const KnotWright& engine, std::span<const uint8_t> bytes);

DescriptorBatch run_rank_descriptor(const KnotWright& engine,
                                    const invocation::InvocationDescriptor& descriptor);
DescriptorBatch run_cluster_descriptor(const KnotWright& engine,
                                       const invocation::InvocationDescriptor& descriptor);
DescriptorBatch run_similar_descriptor(const KnotWright& engine,
                                       const invocation::InvocationDescriptor& descriptor);
DescriptorBatch run_paths_descriptor(const KnotWright& engine,
                                     const invocation::InvocationDescriptor& descriptor);
DescriptorBatch run_analyze_descriptor(const KnotWright& engine,
                                       const invocation::InvocationDescriptor& descriptor);
DescriptorBatch run_embedding_descriptor(const KnotWright& engine,
                                         const invocation::InvocationDescriptor& descriptor);

// The projection fingerprint of the descriptor's request prepared again on `engine`: equal to
// the descriptor's own exactly when it was prepared on this graph. Runs nothing.
invocation::DescriptorResult<invocation::Digest32> descriptor_projection_fingerprint(
    const KnotWright& engine, const invocation::InvocationDescriptor& descriptor);
invocation::DescriptorResult<invocation::Digest32> reprepare_paths_descriptor(
    const KnotWright& engine, const invocation::InvocationDescriptor& descriptor);
invocation::DescriptorResult<invocation::Digest32> reprepare_embedding_descriptor(
    const KnotWright& engine, const invocation::InvocationDescriptor& descriptor);

// The similar descriptor over the current projection; runs nothing.
invocation::DescriptorResult<invocation::InvocationDescriptor> prepare_similar_invocation(
    const KnotWright& engine, std::string_view label, const SimilarOptions& options);

}  // namespace kw::api
