#include "bindings/embeddings/refresh_dicts.h"

#include <string_view>

#include "bindings/embeddings/embedding_dicts.h"

namespace kw::bindings {

namespace {

bool put(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  if (!owned) return false;
  return PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* none() { Py_RETURN_NONE; }
PyObject* boolean(bool b) { return PyBool_FromLong(b ? 1 : 0); }
PyObject* u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

PyObject* space_policy_dict(const storage::RefreshSpacePolicy& policy) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  const bool done =
      put(d.get(), "proactive", policy.proactive ? boolean(*policy.proactive) : none()) &&
      put(d.get(), "debounce_millis",
          policy.debounce_millis ? u64(*policy.debounce_millis) : none());
  return done ? d.release() : nullptr;
}

PyObject* outcome_dict(const storage::RefreshOutcome& outcome) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* out = d.get();
  bool done = put(out, "status", text(outcome.status));
  if (done && outcome.status == "failed") {
    done = put(out, "failure_class",
               outcome.failure_class ? text(*outcome.failure_class) : none());
  }
  done = done && put(out, "graph_generation", u64(outcome.graph_generation)) &&
         put(out, "source_fingerprint", text(digest_hex(outcome.source_fingerprint))) &&
         put(out, "completed_at_micros", PyLong_FromLongLong(outcome.completed_at_micros));
  return done ? d.release() : nullptr;
}

PyObject* worker_dict(const api::RefreshWorkerReport& w) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* out = d.get();
  const bool done = put(out, "state", text(w.shutdown ? "shutdown" : "running")) &&
                    put(out, "queued_lineages", u64(w.queued_lineages)) &&
                    put(out, "in_flight_lineages", u64(w.in_flight_lineages)) &&
                    put(out, "selected_lineage_queued", boolean(w.selected_lineage_queued)) &&
                    put(out, "selected_lineage_in_flight", boolean(w.selected_lineage_in_flight)) &&
                    put(out, "coalesced_notices", u64(w.coalesced_notices)) &&
                    put(out, "succeeded", u64(w.succeeded)) && put(out, "failed", u64(w.failed)) &&
                    put(out, "cancelled", u64(w.cancelled));
  return done ? d.release() : nullptr;
}

}  // namespace

PyObject* refresh_policy_to_py_dict(const storage::RefreshProjectPolicy& policy) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  const bool done = put(d.get(), "proactive", boolean(policy.proactive)) &&
                    put(d.get(), "debounce_millis", u64(policy.debounce_millis)) &&
                    put(d.get(), "max_concurrent_jobs", u64(policy.max_concurrent_jobs));
  return done ? d.release() : nullptr;
}

PyObject* embedding_refresh_state_to_py_dict(const api::EmbeddingRefreshReport& report) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* out = d.get();
  const bool done =
      put(out, "compatibility_id", text(report.compatibility_id)) &&
      put(out, "project_policy", refresh_policy_to_py_dict(report.project_policy)) &&
      put(out, "space_policy", report.space_policy ? space_policy_dict(*report.space_policy)
                                                   : none()) &&
      put(out, "resolved_policy", refresh_policy_to_py_dict(report.resolved_policy)) &&
      put(out, "last_outcome", report.last_outcome ? outcome_dict(*report.last_outcome) : none()) &&
      put(out, "freshness",
          report.freshness ? freshness_report_to_py_dict(*report.freshness) : none()) &&
      put(out, "worker", worker_dict(report.worker));
  return done ? d.release() : nullptr;
}

}  // namespace kw::bindings
