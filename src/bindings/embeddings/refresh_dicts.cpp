#include "bindings/embeddings/refresh_dicts.h"

#include <optional>
#include <string_view>

#include "contract/sha256.h"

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

PyObject* flag(bool b) { return PyBool_FromLong(b ? 1 : 0); }

PyObject* none() { Py_RETURN_NONE; }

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
  if (outcome.status == "failed" && outcome.failure_class &&
      !put(d.get(), "failure_class", text(*outcome.failure_class))) {
    return nullptr;
  }
  if (!put(d.get(), "graph_generation", PyLong_FromUnsignedLongLong(outcome.graph_generation)) ||
      !put(d.get(), "source_fingerprint", text(digest_hex(outcome.source_fingerprint))) ||
      !put(d.get(), "completed_at_micros", PyLong_FromLongLong(outcome.completed_at_micros))) {
    return nullptr;
  }
  return d.release();
}

}  // namespace kw::bindings
