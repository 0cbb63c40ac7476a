/*
 * Builds the nested Python dictionary that describes a provider embedding plan.
 * provider_plan_to_py_dict fills one dictionary key by key, while the small helpers turn counts,
 * durations, chunking settings and batches into values that can be stored under a key. Every
 * helper follows one convention: a new reference on success, nullptr on failure. That lets a
 * failure at any depth travel up to the single return at the end, and PyRef frees whatever was
 * built so far.
 */
#include "bindings/embeddings/provider_dicts.h"

#include <chrono>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "bindings/embeddings/dict_entries.h"
#include "bindings/values/record_lists.h"

namespace kw::bindings {

namespace {

using dict_entries::count_class_text;
using dict_entries::put;
using dict_entries::text;
using dict_entries::text_list;

PyObject* number(uint64_t n) { return PyLong_FromUnsignedLongLong(n); }

// Entries are inserted in the order of the initializer list, which fixes the key order of each
// limits dictionary. The new integer is neither checked nor released here, so both duties fall to
// put. An early return drops the half-filled dictionary through d.
PyObject* numbers(std::initializer_list<std::pair<const char*, uint64_t>> entries) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [key, value] : entries) {
    if (!put(d.get(), key, number(value))) return nullptr;
  }
  return d.release();
}

// duration_cast cuts toward zero, so 1,999,999 ns is reported as 1 and anything under a
// millisecond as 0. The duration must not be negative: -1 ms would come out of the unsigned cast
// as 2^64 - 1.
uint64_t millis(std::chrono::nanoseconds d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

PyObject* chunking(const std::optional<storage::ChunkingIdentity>& c) {
  // Absent chunking yields None, not nullptr, because nullptr means failure to the caller. The
  // "chunking" key is therefore present in every finished plan dictionary.
  if (!c) Py_RETURN_NONE;
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  if (!put(d.get(), "chunk_size_tokens", number(c->chunk_size_tokens)) ||
      !put(d.get(), "overlap_tokens", number(c->overlap_tokens)) ||
      !put(d.get(), "aggregation", text(c->aggregation)) ||
      !put(d.get(), "truncation_policy", text(c->truncation_policy))) {
    return nullptr;
  }
  return d.release();
}

PyObject* batch_list(const std::vector<api::ProviderPlanBatch>& batches) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& b : batches) {
    // PyList_Append takes its own reference, so item still gives up its reference at the end of
    // each round. Growing from an empty list means a batch that fails midway leaves no unfilled
    // slots behind.
    PyRef item = provider_plan_batch_to_py_dict(b);
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

}  // namespace

PyObject* provider_plan_to_py_dict(const api::ProviderPlanInspection& plan) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* out = d.get();
  const auto& c = plan.contract;
  const auto& r = plan.request_limits;
  const auto& b = plan.batch_limits;
  const auto& e = plan.execution_limits;
  // The && chain stops at the first failed entry, so no further Python objects are created while
  // an exception is pending. Its order is also the key order of the result. "normalization" comes
  // from the plan's l2 flag and is separate from "tokenizer_normalization", which is the
  // tokenizer's own text; "distance" is a constant.
  const bool done =
      put(out, "display_name", text(plan.display_name)) &&
      put(out, "compatibility_id", text(plan.compatibility_id)) &&
      put(out, "source_fingerprint", text(plan.source_fingerprint)) &&
      put(out, "graph_generation", number(plan.graph_generation)) &&
      put(out, "label", text(plan.label)) && put(out, "properties", text_list(plan.properties)) &&
      put(out, "provider", text(c.provider)) && put(out, "model", text(c.model)) &&
      put(out, "revision", text(c.revision)) &&
      put(out, "response_contract_version", text(c.response_contract_version)) &&
      put(out, "tokenizer_identifier", text(c.tokenizer.identifier)) &&
      put(out, "tokenizer_version", text(c.tokenizer.version)) &&
      put(out, "token_count_class", text(count_class_text(c.tokenizer.count_class))) &&
      put(out, "model_input_tokens", number(c.tokenizer.max_input_tokens)) &&
      put(out, "tokenizer_normalization", text(c.tokenizer.normalization)) &&
      put(out, "chunking", chunking(c.chunking)) &&
      put(out, "dimensions", number(plan.dimensions)) &&
      put(out, "normalization", text(plan.l2 ? "l2" : "none")) &&
      put(out, "distance", text("cosine")) &&
      put(out, "selected_nodes", number(plan.selected_nodes)) &&
      put(out, "input_bytes", number(plan.estimate.input_bytes)) &&
      put(out, "input_tokens", number(plan.estimate.input_tokens)) &&
      put(out, "batches", batch_list(plan.estimate.batches)) &&
      put(out, "request_limits",
          numbers({{"items", r.items},
                   {"input_bytes", r.input_bytes},
                   {"input_tokens", r.input_tokens},
                   {"output_values", r.output_values},
                   {"provider_calls", r.provider_calls}})) &&
      put(out, "batch_limits",
          numbers({{"items", b.items},
                   {"input_bytes", b.input_bytes},
                   {"input_tokens", b.input_tokens}})) &&
      put(out, "execution_limits",
          numbers({{"provider_calls", e.provider_calls},
                   {"retries", e.retries},
                   {"input_token_exposure", e.input_token_exposure},
                   {"estimated_cost_microunits", e.estimated_cost_microunits},
                   {"timeout_millis", millis(e.timeout)},
                   {"minimum_call_interval_millis", millis(e.minimum_call_interval)},
                   {"retry_backoff_millis", millis(e.retry_backoff)},
                   {"maximum_retry_backoff_millis", millis(e.maximum_retry_backoff)}}));
  // release hands the one owned reference to the caller. Without it, d would free the finished
  // dictionary on return, which is just what happens to a partial one when done is false.
  return done ? d.release() : nullptr;
}

}  // namespace kw::bindings
