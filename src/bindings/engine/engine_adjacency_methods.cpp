// The adjacency and text index methods of `KnotWright`, and the `index` method with its legacy
// adjacency form.
#include "api/engine/adjacency_verbs.h"
#include "api/engine/text_index_verbs.h"
#include "bindings/analyst/node_selector.h"
#include "bindings/module/args.h"
#include "bindings/engine/cancellation.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/values/sequence_values.h"

namespace kw::bindings {

namespace {

constexpr KeywordParameter kRebuildKeywords[] = {{"cancellation"}};
constexpr ParameterTable kRebuildTable{"KnotWright", "rebuild_adjacency", {}, 0, kRebuildKeywords,
                                       false};
constexpr std::string_view kIndexPositional[] = {"label"};
// The final true, which the other tables lack, goes with index reading its extra keywords from
// bound->kwargs(). They are then checked by name in plan_search_index_keywords.
constexpr ParameterTable kIndexTable{"KnotWright", "index", kIndexPositional, 1, {}, true};
constexpr KeywordParameter kInspectTextKeywords[] = {{"properties"}};
// Bound slots count positional parameters first and keywords after them, so label is slot 0 and
// properties is slot 1. Adding a positional parameter would shift the keyword slots.
constexpr ParameterTable kInspectTextTable{"KnotWright", "inspect_text_index", kIndexPositional,
                                           1, kInspectTextKeywords, false};

// The length is passed explicitly, so the view needs no terminating zero. Bytes that are not valid
// UTF-8 give a null PyRef with the Python error set, which users of this helper have to check.
PyRef text(std::string_view s) {
  return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// An absent value becomes None, which keeps a null PyRef free to mean that a conversion failed.
PyRef optional_text(const std::optional<std::string>& s) {
  return s ? text(*s) : PyRef::borrow(Py_None);
}

PyRef optional_u64(const std::optional<uint64_t>& v) {
  return v ? PyRef::steal(PyLong_FromUnsignedLongLong(*v)) : PyRef::borrow(Py_None);
}

// Creates Python objects or raises, so it must run after without_interpreter_lock has returned and
// the lock is held again.
PyObject* report_result(const Result<api::AdjacencyInspection>& report) {
  if (!report) return raise_engine_error(report.error());
  return adjacency_report_to_py_dict(*report);
}

PyObject* inspect_adjacency(PyObject* self, PyObject* /*unused*/) {
  try {
    auto call = borrow_engine(self);
    if (!call || !ensure_engine_open(*call)) return nullptr;
    // engine is a reference obtained through call, so call has to stay in scope until the engine
    // work is done.
    const api::KnotWright& engine = call->engine();
    // The lock is given up while the engine works so that other Python threads can run. The lambda
    // must therefore touch no Python object.
    auto report = without_interpreter_lock([&] { return api::inspect_adjacency(engine); });
    return report_result(report);
  } catch (...) {
    // A C++ exception must not unwind into the interpreter's C frames, so each entry point turns
    // whatever it catches into a Python error.
    set_panic_from_current_exception();
    return nullptr;
  }
}

PyObject* rebuild_adjacency(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kRebuildTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto token = cancellation_argument(bound->get_optional(0), "cancellation");
    // The outer optional is empty when the argument was refused, with the error already set. The
    // open check comes last, so a bad argument is reported even if the engine is closed.
    if (!token || !ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    // Another Python thread can call cancel() during the rebuild because the lock is released
    // here. *token is the inner optional and may be empty, which means the rebuild runs without a
    // token.
    auto report = without_interpreter_lock([&] { return api::rebuild_adjacency(engine, *token); });
    return report_result(report);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

PyObject* index_adjacency(PyObject* self, PyObject* /*unused*/) {
  try {
    auto call = borrow_engine(self);
    if (!call || !ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    auto report = without_interpreter_lock([&] { return api::index_adjacency(engine); });
    return report_result(report);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// text tells which of the two orders is to be used; the other one keeps its defaults and is
// ignored by index.
struct SearchIndexPlan {
  bool text = false;
  api::TextIndexOrder order;          // the text form
  api::VectorIndexOrder vector_order;  // the vector form
};

// Reads the search-index keywords in call order and plans the request; none with the Python
// error set.
std::optional<SearchIndexPlan> plan_search_index_keywords(PyObject* kwargs) {
  SearchIndexPlan plan;
  // These flags record which keywords were present, not what they held. rebuild=False or
  // properties=None alone is enough to choose the text form.
  bool text = false;
  bool node = false;
  bool vector = false;
  bool space = false;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next lends key and value without passing ownership, so neither is released. Keywords
  // come in call order, so with several bad ones the first written is reported. A null kwargs
  // skips the loop and ends at the "requires text fields or vector fields" message.
  while (kwargs != nullptr && PyDict_Next(kwargs, &pos, &key, &value)) {
    const char* name = PyUnicode_AsUTF8AndSize(key, nullptr);
    if (name == nullptr) return std::nullopt;
    const std::string_view n(name);
    if (n == "node") {
      auto selector = py_to_node_selector(value, "node");
      if (!selector) {
        // The selector's own exception, as a validation error naming its type.
        raise_engine_error(KwError::validation(take_error_text()));
        return std::nullopt;
      }
      plan.vector_order.node = std::move(*selector);
      node = true;
    } else if (n == "space") {
      auto name = extract_string_argument(value, "space");
      if (!name) return std::nullopt;
      plan.vector_order.space = std::string(*name);
      space = true;
    } else if (n == "vector") {
      // A str counts as a sequence in Python, so it has to be refused by name before the sequence
      // check would let "abc" through. None is no sequence, so vector=None is refused here as
      // well.
      if (PyUnicode_Check(value) || !PySequence_Check(value)) {
        set_not_instance_error(value, "Sequence");
        return std::nullopt;
      }
      auto values = extract_optional_float32_list(value);
      if (!values) return std::nullopt;
      if (*values) plan.vector_order.vector = std::move(**values);
      vector = true;
    } else if (n == "rebuild") {
      auto rebuild = extract_bool_argument(value, "rebuild");
      if (!rebuild) return std::nullopt;
      plan.order.rebuild = *rebuild;
      text = true;
    } else if (n == "properties") {
      // None leaves properties unset, unlike an empty list, which is stored as an empty set of
      // names.
      if (value != Py_None) {
        auto names = extract_string_list_argument(value, "properties");
        if (!names) return std::nullopt;
        plan.order.properties = std::move(*names);
      }
      text = true;
    } else {
      raise_engine_error(KwError::validation("unknown search index keyword " + std::string(n)));
      return std::nullopt;
    }
  }
  // The first matching rule supplies the message, so missing vector fields are named in the order
  // node, vector, space. With only space given, the message asks for node; with node and space, it
  // asks for vector. The !text tests let a pure text request pass the last three rules.
  const bool any_vector = node || vector || space;
  const char* message = nullptr;
  if (!text && !any_vector) {
    message = "search index requires text fields (properties/rebuild) or vector fields "
              "(node/vector/space)";
  } else if (text && any_vector) {
    message = "text index fields (properties/rebuild) cannot be combined with vector index "
              "fields (node/vector/space)";
  } else if (!text && !node) {
    message = "vector index requires node";
  } else if (!text && !vector) {
    message = "vector index requires vector";
  } else if (!text && !space) {
    message = "vector index requires space";
  }
  if (message != nullptr) {
    raise_engine_error(KwError::validation(message));
    return std::nullopt;
  }
  plan.text = text;
  return plan;
}

PyObject* text_report_result(const Result<api::TextIndexInspection>& report) {
  if (!report) return raise_engine_error(report.error());
  return text_index_report_to_py_dict(*report);
}

PyObject* inspect_text_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kInspectTextTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto label = extract_string_argument(bound->get(0), "label");
    if (!label) return nullptr;
    std::optional<std::vector<std::string>> properties;
    // An omitted argument leaves the optional empty, and the engine receives it that way, distinct
    // from a list with no names.
    if (PyObject* given = bound->get_optional(1)) {
      properties = extract_string_list_argument(given, "properties");
      if (!properties) return nullptr;
    }
    if (!ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    // The label is copied while the lock is still held, so the engine call does not lean on
    // storage owned by a Python object.
    const std::string owned(*label);
    auto report = without_interpreter_lock(
        [&] { return api::inspect_text_index(engine, owned, properties); });
    return text_report_result(report);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

PyObject* index(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    auto bound = bind_tuple_dict_arguments_with_kwargs(kIndexTable, args, kwargs);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto label = extract_string_argument(bound->get(0), "label");
    if (!label || !ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    PyObject* keywords = bound->kwargs();
    const bool no_keywords = keywords == nullptr || PyDict_Size(keywords) == 0;
    // The legacy form needs both the exact label and no keywords. index("adjacency", rebuild=True)
    // goes on to build a text index for a label of that name, while index("Person") without
    // keywords reaches the planner and is refused there.
    if (no_keywords && *label == "adjacency") {
      auto built =
          without_interpreter_lock([&] { return api::index_by_label(engine, "adjacency"); });
      if (!built) return raise_engine_error(built.error());
      Py_RETURN_NONE;
    }
    auto plan = plan_search_index_keywords(keywords);
    if (!plan) return nullptr;
    const std::string owned(*label);
    // The forms differ in what they return: the text form gives the report dictionary, the vector
    // form gives None once the engine reports success.
    if (plan->text) {
      auto report = without_interpreter_lock(
          [&] { return api::index_text_label(engine, owned, plan->order); });
      return text_report_result(report);
    }
    auto built = without_interpreter_lock(
        [&] { return api::index_search_label(engine, owned, plan->vector_order); });
    if (!built) return raise_engine_error(built.error());
    Py_RETURN_NONE;
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// The flags have to match each function's signature: index takes a tuple and a dictionary, the
// fast-call methods take an argument array with a count and keyword names, and the rest take
// nothing. A wrong flag would make the interpreter call the function with the wrong arguments.
const PyMethodDef kAdjacencyMethods[] = {
    {"index", as_py_cfunction(index), METH_VARARGS | METH_KEYWORDS,
     "index($self, label, **kwargs)\n--\n\n"
     "Build, reuse, or replace one graph-native text/vector search index.\n\n"
     "The text form takes the keywords `properties` (a sequence of the label's string "
     "properties, or None for all of them, which is the index `find` reads) and `rebuild` "
     "(bool: True builds the index again even when the one published is current); it "
     "publishes the index and returns its report, a dict.\n\n"
     "The vector form takes all three keywords `node` (a `NodeHandle`, its UUID, or a dict of "
     "property values that names one node), "
     "`vector` (a sequence of floats) and `space` (str); it stores that node's vector in the "
     "label's index for the space and returns None.\n\n"
     "The two forms do not mix, and any other keyword is refused. The legacy no-keyword call "
     "`index(\"adjacency\")` remains compatible and builds the adjacency index; new code "
     "should use `index_adjacency()`."},
    {"index_adjacency", as_py_cfunction(index_adjacency), METH_NOARGS,
     "index_adjacency($self)\n--\n\nExplicitly build the derived CSR adjacency index."},
    {"inspect_adjacency", as_py_cfunction(inspect_adjacency), METH_NOARGS,
     "inspect_adjacency($self)\n--\n\nInspect the derived adjacency index without rebuilding it."},
    {"inspect_text_index", as_py_cfunction(inspect_text_index), METH_FASTCALL | METH_KEYWORDS,
     "inspect_text_index($self, label, *, properties=None)\n--\n\n"
     "Inspect a graph-native text index without building it."},
    {"rebuild_adjacency", as_py_cfunction(rebuild_adjacency), METH_FASTCALL | METH_KEYWORDS,
     "rebuild_adjacency($self, *, cancellation=None)\n--\n\n"
     "Rebuild adjacency with an optional shared cancellation token."},
};

}  // namespace

PyObject* adjacency_report_to_py_dict(const api::AdjacencyInspection& report) {
  const auto& a = report.artifact;
  // All values are converted before the dictionary exists. A failed conversion sits in the array
  // as a null PyRef and is caught by the loop below.
  const std::pair<const char*, PyRef> items[] = {
      {"artifact_effective_generation", optional_u64(a.artifact_effective_generation)},
      {"artifact_fingerprint", optional_text(a.artifact_fingerprint)},
      {"artifact_source_generation", optional_u64(a.artifact_source_generation)},
      {"project_generation_uuid", text(report.project_generation_uuid.to_string())},
      {"reason", a.reason ? text(storage::freshness_reason_name(*a.reason))
                          : PyRef::borrow(Py_None)},
      {"source_topology_fingerprint", text(a.source_topology_fingerprint)},
      {"source_topology_generation",
       PyRef::steal(PyLong_FromUnsignedLongLong(a.source_topology_generation))},
      {"state", text(storage::freshness_state_name(a.state))},
  };
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : items) {
    // PyDict_SetItemString takes its own reference, so the array keeps ownership of its values and
    // releases them on every way out.
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) != 0) return nullptr;
  }
  return dict.release();
}

PyObject* text_index_report_to_py_dict(const api::TextIndexInspection& report) {
  const auto& a = report.artifact;
  // A list made with a size starts with empty slots, so each one must be filled before Python code
  // can see the list. If a name fails, the early return frees the partial list.
  PyRef properties = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(a.properties.size())));
  if (!properties) return nullptr;
  for (size_t i = 0; i < a.properties.size(); ++i) {
    PyRef name = text(a.properties[i]);
    if (!name) return nullptr;
    // PyList_SetItem takes over the reference it is given, hence release(); passing get() would
    // let both name and the list drop the same reference.
    PyList_SetItem(properties.get(), static_cast<Py_ssize_t>(i), name.release());
  }
  // The finished list is moved into the array, so properties must not be used after this point.
  const std::pair<const char*, PyRef> items[] = {
      {"project_generation_uuid", text(report.project_generation_uuid.to_string())},
      {"properties", std::move(properties)},
      {"source_generation", PyRef::steal(PyLong_FromUnsignedLongLong(a.source_generation))},
      {"source_fingerprint", text(a.source_fingerprint)},
      {"artifact_generation", optional_text(a.artifact_generation)},
      {"artifact_source_generation", optional_u64(a.artifact_source_generation)},
      {"artifact_source_fingerprint", optional_text(a.artifact_source_fingerprint)},
      {"state", text(a.state)},
      {"reason", optional_text(a.reason)},
  };
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : items) {
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) != 0) return nullptr;
  }
  return dict.release();
}

// The table has no null end entry, so its length travels in the span. The array is static, which
// keeps the span valid after the return.
std::span<const PyMethodDef> engine_adjacency_methods() { return kAdjacencyMethods; }

}  // namespace kw::bindings
