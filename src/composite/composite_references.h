// The checks of a composite request against the generation it is published onto: its own
// fields, the entry limit, the form of its graph identities, declared types under a strict
// ontology, that every identity it introduces is new and that every one it names exists.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>

#include "composite/composite_base_state.h"
#include "composite/composite_request.h"
#include "contract/error.h"

namespace kw::composite {

inline constexpr uint64_t kCompositeEntryLimit = 100'000;

// The request-level rules, before anything is looked up: contract version, operation and actor
// identities, the entry limit and the form of every graph identity.
Status check_composite_request_fields(const CompositeTransactionRequest& request);

// Every check in order; on success the request's receipt. `identity` is the request's.
Result<std::shared_ptr<arrow::RecordBatch>> resolve_composite_references(
    const CompositeTransactionRequest& request, const Sha256Digest& identity,
    const CompositeBaseState& base);

}  // namespace kw::composite
