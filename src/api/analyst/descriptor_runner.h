// Shared pieces of the descriptor runners: parameter readers that name the parameter, and the
// one replay course every family follows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "api/engine/engine.h"
#include "api/analyst/invocation_dispatch.h"
#include "api/write/write_coordinator.h"
#include "contract/error.h"
#include "contract/hashing/fingerprint.h"
#include "invocation/descriptor_parameters.h"

namespace kw::api::descriptor_runner {

using invocation::DescriptorError;
using invocation::DescriptorParameters;
using invocation::DescriptorResult;
using invocation::InvocationDescriptor;

// Returns a bare std::unexpected, so the same helper converts to a DescriptorResult of whatever
// value type the caller returns, and to DescriptorBatch.
inline auto engine_failure(KwError error) {
  return std::unexpected(DescriptorError::engine(std::move(error)));
}

// Replays name the parameter in quoted form, so a name with odd bytes reads unambiguously.
template <typename T>
inline DescriptorResult<T> named(DescriptorResult<T> value, std::string_view name,
                          std::string_view kind) {
  if (value) return value;
  // The reader's own error is dropped for one uniform message that names the parameter and its
  // expected kind. A failed read of walk_length through required_u64 thus says that this parameter
  // must be u64, whatever the underlying cause.
  return std::unexpected(DescriptorError::invalid("parameter " + quote_literal(name) +
                                                  " must be " + std::string(kind)));
}

inline DescriptorResult<bool> required_bool(const DescriptorParameters& p, std::string_view name) {
  return named(invocation::descriptor_required_bool(p, name), name, "bool");
}
inline DescriptorResult<uint64_t> required_u64(const DescriptorParameters& p, std::string_view name) {
  return named(invocation::descriptor_required_u64(p, name), name, "u64");
}
inline DescriptorResult<std::string> required_utf8(const DescriptorParameters& p,
                                            std::string_view name) {
  return named(invocation::descriptor_required_utf8(p, name), name, "utf8");
}
// The two layers mean different things: an empty inner optional is a successful read and passes
// through named untouched, while a failed outer result becomes the "must be utf8" error.
inline DescriptorResult<std::optional<std::string>> optional_utf8(const DescriptorParameters& p,
                                                           std::string_view name) {
  return named(invocation::descriptor_optional_utf8(p, name), name, "utf8");
}

inline DescriptorResult<double> required_f64(const DescriptorParameters& p, std::string_view name) {
  return named(invocation::descriptor_required_f64(p, name), name, "f64");
}
inline DescriptorResult<std::vector<uint64_t>> required_u64_list(const DescriptorParameters& p,
                                                                 std::string_view name) {
  return named(invocation::descriptor_required_u64_list(p, name), name, "u64_list");
}
inline DescriptorResult<std::vector<double>> required_f64_list(const DescriptorParameters& p,
                                                               std::string_view name) {
  return named(invocation::descriptor_required_f64_list(p, name), name, "f64_list");
}
inline DescriptorResult<std::vector<std::string>> required_utf8_list(const DescriptorParameters& p,
                                                                     std::string_view name) {
  return named(invocation::descriptor_required_utf8_list(p, name), name, "utf8_list");
}

inline DescriptorResult<std::optional<uint64_t>> optional_u64(const DescriptorParameters& p,
                                                       std::string_view name) {
  return named(invocation::descriptor_optional_u64(p, name), name, "u64");
}

// "*" stands for every relationship type.
inline void drop_wildcard(std::optional<std::string>& via) {
  // Only the exact one-character text is the wildcard. "*" becomes no filter, a longer text such
  // as "KNOWS" or "**" is kept, and an already absent value stays absent.
  if (via.has_value() && via->size() == 1 && via->front() == '*') via.reset();
}

// One family's replay: how the options come back out of the parameters, how the request is
// prepared again and how it is run.
template <typename Options>
struct LabelledRequest {
  // Owned text, so the request does not depend on the descriptor's storage between preparing and
  // running.
  std::string label;
  Options options;
};

// Plain function pointers keep a family's table constexpr, and captureless lambdas can fill them.
// Both prepare and run take the request that read produced, which is what lets a fingerprint from
// prepare vouch for run.
template <typename Request>
struct FamilyRunner {
  AlgorithmFamily verb;
  std::string_view wrong_verb_message;
  DescriptorResult<Request> (*read)(const InvocationDescriptor&);
  DescriptorResult<InvocationDescriptor> (*prepare)(const KnotWright&, const Request&);
  Result<std::shared_ptr<arrow::RecordBatch>> (*run)(const KnotWright&, const Request&);
};

// Replays a stored descriptor: rebuild the request, prepare it again on the current graph, and run
// it only if the projection is still the one the descriptor recorded. The result is finally
// checked against the schema the descriptor expects.
template <typename Request>
DescriptorBatch run_family(const KnotWright& engine, const InvocationDescriptor& descriptor,
                           const FamilyRunner<Request>& family) {
  // Held across preparation and run: no writer can move the graph between the check and the run.
  auto slot = acquire_write_slot(engine.write_coordinator);
  // The slot is a local held until the function returns. It comes before the verb check, so a
  // failure to acquire it is reported ahead of a wrong verb.
  if (!slot) return engine_failure(std::move(slot).error());
  if (descriptor.verb != family.verb) {
    return std::unexpected(DescriptorError::invalid(std::string(family.wrong_verb_message)));
  }
  auto request = family.read(descriptor);
  // Errors from read and prepare are already DescriptorError and pass through unchanged; only the
  // slot and the run itself yield KwError and need engine_failure.
  if (!request) return std::unexpected(std::move(request).error());
  auto fresh = family.prepare(engine, *request);
  if (!fresh) return std::unexpected(std::move(fresh).error());
  // Compares projections only. If the graph has changed so that prepare now yields another
  // fingerprint, the replay stops here and run is not called.
  if (fresh->projection_fingerprint != descriptor.projection_fingerprint) {
    return std::unexpected(DescriptorError::projection_changed());
  }
  auto batch = family.run(engine, *request);
  if (!batch) return engine_failure(std::move(batch).error());
  return invocation::check_result_schema(descriptor, std::move(*batch));
}

// The projection fingerprint the descriptor's request gets when prepared again on `engine`, the
// check `run_family` makes before it runs; runs nothing.
template <typename Request>
DescriptorResult<invocation::Digest32> reprepare_family(const KnotWright& engine,
                                                        const InvocationDescriptor& descriptor,
                                                        const FamilyRunner<Request>& family) {
  // No write slot is taken here, so the returned digest describes the graph at the time of
  // preparing and does not hold it still for a later run. run_family repeats the comparison under
  // its slot for that reason.
  if (descriptor.verb != family.verb) {
    return std::unexpected(DescriptorError::invalid(std::string(family.wrong_verb_message)));
  }
  auto request = family.read(descriptor);
  if (!request) return std::unexpected(std::move(request).error());
  auto fresh = family.prepare(engine, *request);
  if (!fresh) return std::unexpected(std::move(fresh).error());
  return fresh->projection_fingerprint;
}

// Families whose verbs are not in this engine yet still check the slot and the verb.
inline DescriptorBatch run_unavailable(const KnotWright& engine, const InvocationDescriptor& descriptor,
                                AlgorithmFamily verb, std::string_view wrong_verb_message,
                                std::string_view what) {
  // Keeps the order of run_family, slot first and then verb, so a caller meets the same errors in
  // the same order before learning that the family is not implemented.
  auto slot = acquire_write_slot(engine.write_coordinator);
  if (!slot) return engine_failure(std::move(slot).error());
  if (descriptor.verb != verb) {
    return std::unexpected(DescriptorError::invalid(std::string(wrong_verb_message)));
  }
  return engine_failure(KwError::not_implemented(what));
}

}  // namespace kw::api::descriptor_runner
