/*
 * Converts refresh policies, the last refresh outcome and the whole refresh state into Python
 * dictionaries. The state function is the top of the tree: it calls the policy and outcome
 * functions here, plus the freshness converter from another header, and stores their results as
 * nested values. Each converter returns a new reference or nullptr, so a nested failure ends the
 * outer dictionary too. An optional record that is absent becomes None in the state, whereas an
 * outcome leaves out its failure class altogether.
 */
#include "bindings/embeddings/refresh_dicts.h"

#include <optional>
#include <string_view>

#include "bindings/embeddings/dict_entries.h"
#include "bindings/embeddings/embedding_dicts.h"
#include "contract/hashing/sha256.h"

namespace kw::bindings {

namespace {

using dict_entries::none;
using dict_entries::put;
using dict_entries::text;

// PyBool_FromLong returns a new reference to True or False, so the result can be handed over just
// like a freshly made integer.
PyObject* flag(bool b) { return PyBool_FromLong(b ? 1 : 0); }

}  // namespace

PyObject* refresh_policy_to_py_dict(const storage::RefreshProjectPolicy& policy) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  if (!put(d.get(), "proactive", flag(policy.proactive)) ||
      !put(d.get(), "debounce_millis", PyLong_FromUnsignedLongLong(policy.debounce_millis)) ||
      !put(d.get(), "max_concurrent_jobs",
           PyLong_FromUnsignedLongLong(policy.max_concurrent_jobs))) {
    return nullptr;
  }
  return d.release();
}

PyObject* refresh_space_policy_to_py_dict(const storage::RefreshSpacePolicy& policy) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  // The condition tests whether the space sets a value, not what the value is. An optional holding
  // false gives False, and an empty one gives None, so a reader can tell "switched off" from "not
  // set"; in the same way a debounce of 0 stays 0.
  if (!put(d.get(), "proactive", policy.proactive ? flag(*policy.proactive) : none()) ||
      !put(
          d.get(), "debounce_millis",
          policy.debounce_millis ? PyLong_FromUnsignedLongLong(*policy.debounce_millis) : none())) {
    return nullptr;
  }
  return d.release();
}

PyObject* refresh_outcome_to_py_dict(const storage::RefreshOutcome& outcome) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  if (!put(d.get(), "status", text(outcome.status))) return nullptr;
  // The key exists only for a "failed" status that carries a class; otherwise it is left out, not
  // set to None. When either of the first two tests is false, put is not run and the function
  // simply goes on. This step sits between the status and the generation to keep the key order.
  if (outcome.status == "failed" && outcome.failure_class &&
      !put(d.get(), "failure_class", text(*outcome.failure_class))) {
    return nullptr;
  }
  // The generation is unsigned and the completion time is signed, hence the two different integer
  // constructors. Swapping them would misreport a negative time or a generation above 2^63 - 1.
  if (!put(d.get(), "graph_generation", PyLong_FromUnsignedLongLong(outcome.graph_generation)) ||
      !put(d.get(), "source_fingerprint", text(digest_hex(outcome.source_fingerprint))) ||
      !put(d.get(), "completed_at_micros", PyLong_FromLongLong(outcome.completed_at_micros))) {
    return nullptr;
  }
  return d.release();
}

namespace {

PyObject* u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

PyObject* worker_dict(const api::RefreshWorkerReport& w) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* out = d.get();
  // The shutdown flag decides the state text alone: a worker that is not shut down reads "running"
  // even when all its counts are 0.
  const bool done = put(out, "state", text(w.shutdown ? "shutdown" : "running")) &&
                    put(out, "queued_lineages", u64(w.queued_lineages)) &&
                    put(out, "in_flight_lineages", u64(w.in_flight_lineages)) &&
                    put(out, "selected_lineage_queued", flag(w.selected_lineage_queued)) &&
                    put(out, "selected_lineage_in_flight", flag(w.selected_lineage_in_flight)) &&
                    put(out, "coalesced_notices", u64(w.coalesced_notices)) &&
                    put(out, "succeeded", u64(w.succeeded)) && put(out, "failed", u64(w.failed)) &&
                    put(out, "cancelled", u64(w.cancelled));
  return done ? d.release() : nullptr;
}

}  // namespace

PyObject* embedding_refresh_state_to_py_dict(const api::EmbeddingRefreshReport& report) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* out = d.get();
  // Nested dictionaries are built as arguments of put, so each is created only after all earlier
  // entries went in. The three optional records are tested before they are dereferenced.
  const bool done =
      put(out, "compatibility_id", text(report.compatibility_id)) &&
      put(out, "project_policy", refresh_policy_to_py_dict(report.project_policy)) &&
      put(out, "space_policy",
          report.space_policy ? refresh_space_policy_to_py_dict(*report.space_policy) : none()) &&
      put(out, "resolved_policy", refresh_policy_to_py_dict(report.resolved_policy)) &&
      put(out, "last_outcome",
          report.last_outcome ? refresh_outcome_to_py_dict(*report.last_outcome) : none()) &&
      put(out, "freshness",
          report.freshness ? freshness_report_to_py_dict(*report.freshness) : none()) &&
      put(out, "worker", worker_dict(report.worker));
  return done ? d.release() : nullptr;
}

}  // namespace kw::bindings
