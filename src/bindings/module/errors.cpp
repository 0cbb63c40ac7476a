#include "bindings/module/errors.h"
#include "bindings/module/remedy_notes.h"
#include "bindings/module/py_class.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bindings/module/interrupt.h"
#include "contract/algorithm_catalog.h"
#include "cypher/char_class.h"
#include "cypher/lexer.h"
#include "cypher/unsupported_forms.h"

namespace kw::bindings {

namespace {

constexpr std::string_view kClassInitFailure = "Failed to initialize new exception type.";

constexpr std::string_view kPanicWithoutText = "a panic occurred in native code";

struct ExceptionClassSpec {
  const char* qualified_name;
  const char* name;
  const char* doc;
};

constexpr ExceptionClassSpec kKnotWrightError{
    "knotwright.KnotWrightError", "KnotWrightError", "Base class for all KnotWright exceptions."};
constexpr ExceptionClassSpec kParseError{
    "knotwright.ParseError", "ParseError",
    "The Cypher parser rejected the input; carries a `span` (offset, length)."};
constexpr ExceptionClassSpec kPlanError{
    "knotwright.PlanError", "PlanError",
    "The binder or query planner could not produce a valid plan."};
constexpr ExceptionClassSpec kExecutionError{
    "knotwright.ExecutionError", "ExecutionError",
    "A runtime fault occurred during query execution."};
constexpr ExceptionClassSpec kStorageError{"knotwright.StorageError", "StorageError",
                                           "A storage I/O operation failed."};
constexpr ExceptionClassSpec kLifecycleError{
    "knotwright.LifecycleError", "LifecycleError",
    "An operation was invalid for the current instance lifecycle state."};
constexpr ExceptionClassSpec kValidationError{"knotwright.ValidationError", "ValidationError",
                                              "Input failed validation at the API boundary."};
constexpr ExceptionClassSpec kOntologyError{
    "knotwright.OntologyError", "OntologyError",
    "An ontology file could not be loaded or applied."};
constexpr ExceptionClassSpec kPanicException{
    "knotwright.PanicException", "PanicException",
    "An unrecoverable fault in native code; not an Exception, so `except Exception` lets it "
    "through."};

PyObject* g_panic_class = nullptr;

PyRef new_str(std::string_view text) {
  // Engine texts may quote file names that are not UTF-8; replacing bytes keeps the
  // conversion infallible.
  return PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// add_note exists from Python 3.11; on older interpreters the message stands alone.
void add_note(const PyRef& exception, const std::string& text) {
  PyRef add = PyRef::steal(PyObject_GetAttrString(exception.get(), "add_note"));
  if (add) {
    PyRef note = new_str(text);
    PyRef done = PyRef::steal(PyObject_CallFunctionObjArgs(add.get(), note.get(), nullptr));
  }
  PyErr_Clear();
}

// Creates the class once; a concurrent creator that loses the race drops its own object, so
// every caller sees the one published class. The interpreter lock serialises the publication.
PyObject* create_class(PyObject*& slot, const ExceptionClassSpec& spec, PyObject* base) {
  if (slot != nullptr) return slot;
  PyObject* created =
      PyErr_NewExceptionWithDoc(spec.qualified_name, spec.doc, base, /*dict=*/nullptr);
  if (created == nullptr) return nullptr;
  if (slot == nullptr) {
    slot = created;
  } else {
    Py_DECREF(created);
  }
  return slot;
}

PyObject* engine_class(PyObject*& slot, const ExceptionClassSpec& spec, bool is_base) {
  if (slot != nullptr) return slot;
  PyObject* base = PyExc_Exception;
  if (!is_base) {
    base = knotwright_error_class();
    if (base == nullptr) return nullptr;
  }
  if (create_class(slot, spec, base) == nullptr) {
    std::string detail = take_error_text();
    set_panic(std::string(kClassInitFailure) + ": " + detail);
    return nullptr;
  }
  return slot;
}

PyObject* g_knotwright_error = nullptr;
PyObject* g_parse_error = nullptr;
PyObject* g_plan_error = nullptr;
PyObject* g_execution_error = nullptr;
PyObject* g_storage_error = nullptr;
PyObject* g_lifecycle_error = nullptr;
PyObject* g_validation_error = nullptr;
PyObject* g_ontology_error = nullptr;

// Failures to set an attribute are dropped: the exception still goes out with what it has.
void set_attr(PyObject* exception, const char* name, PyRef value) {
  if (!value || PyObject_SetAttrString(exception, name, value.get()) < 0) PyErr_Clear();
}

// The exception currently set, normalised into an instance; the error indicator is cleared.
PyRef take_current_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return PyRef();
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
}

// An instance of `cls` built from `message`; when that fails, the failure itself (or a panic
// when the class is missing), so the result is never null.
PyRef instantiate(PyObject* cls, std::string_view message) {
  if (cls != nullptr) {
    PyRef text = new_str(message);
    if (text) {
      PyRef instance = PyRef::steal(PyObject_CallFunctionObjArgs(cls, text.get(), nullptr));
      if (instance) return instance;
    }
  }
  PyRef failure = take_current_exception();
  if (failure) return failure;
  set_panic(kPanicWithoutText);
  return take_current_exception();
}

PyRef span_tuple(Span span) {
  const uint64_t length = span.end >= span.start ? span.end - span.start : 0;
  PyRef start = PyRef::steal(PyLong_FromUnsignedLongLong(span.start));
  PyRef len = PyRef::steal(PyLong_FromUnsignedLongLong(length));
  if (!start || !len) return PyRef();
  PyRef tuple = PyRef::steal(PyTuple_New(2));
  if (!tuple) return PyRef();
  PyTuple_SetItem(tuple.get(), 0, start.release());
  PyTuple_SetItem(tuple.get(), 1, len.release());
  return tuple;
}

}  // namespace

void add_exception_note(const PyRef& exception, const std::string& text) {
  add_note(exception, text);
}

void note_current_error(const std::string& text) {
  note_current_error_if([] { return true; }, text);
}

void note_current_error_if(const std::function<bool()>& applies, const std::string& text) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    const bool fits = applies();
    PyErr_Clear();
    if (fits) add_note(PyRef::borrow(value), text);
  }
  PyErr_Restore(type, value, traceback);
}

PyObject* knotwright_error_class() {
  return engine_class(g_knotwright_error, kKnotWrightError, /*is_base=*/true);
}
PyObject* parse_error_class() { return engine_class(g_parse_error, kParseError, false); }
PyObject* plan_error_class() { return engine_class(g_plan_error, kPlanError, false); }
PyObject* execution_error_class() {
  return engine_class(g_execution_error, kExecutionError, false);
}
PyObject* storage_error_class() { return engine_class(g_storage_error, kStorageError, false); }
PyObject* lifecycle_error_class() {
  return engine_class(g_lifecycle_error, kLifecycleError, false);
}
PyObject* validation_error_class() {
  return engine_class(g_validation_error, kValidationError, false);
}
PyObject* ontology_error_class() {
  return engine_class(g_ontology_error, kOntologyError, false);
}

PyObject* panic_exception_class() {
  return create_class(g_panic_class, kPanicException, PyExc_BaseException);
}

void set_panic(std::string_view message) {
  PyObject* cls = panic_exception_class();
  if (cls == nullptr) {
    // Without the panic class the fault still has to surface as something Python can see.
    PyErr_Clear();
    cls = PyExc_SystemError;
  }
  PyRef text = new_str(message);
  if (!text) return;
  PyErr_SetObject(cls, text.get());
}

void set_panic_from_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // Memory refused to a call no verb boundary caught for is still the call's resource
    // shortage, not a fault of the engine.
    static_cast<void>(raise_engine_error(statement_out_of_memory()));
  } catch (const std::exception& e) {
    set_panic(e.what());
  } catch (...) {
    set_panic(kPanicWithoutText);
  }
}

PyRef map_engine_error(const KwError& error) {
  using Kind = KwError::Kind;
  // Arrow's pools say only in words that they could not start a thread, and the layers above
  // may have wrapped those words: it is the call's resource shortage all the same.
  if (error.kind() != Kind::kApi && error.kind() != Kind::kProject &&
      error.message().find("Failed to launch worker thread") != std::string_view::npos) {
    return map_engine_error(
        KwError::api(ApiErrorCode::kResourceLimit,
                     "out of resources: the statement needs a thread the system cannot start"));
  }
  PyObject* cls = nullptr;
  std::string provider_message;
  std::string_view message = error.message();
  switch (error.kind()) {
    case Kind::kNotImplemented: cls = PyExc_NotImplementedError; break;
    case Kind::kParse: cls = parse_error_class(); break;
    case Kind::kBind:
    case Kind::kPlan: cls = plan_error_class(); break;
    case Kind::kExecution: cls = execution_error_class(); break;
    case Kind::kProvider:
      cls = execution_error_class();
      provider_message = "provider invocation failed: class=" + error.message() +
                         " provider=" + error.provider_name() + " model=" + error.model_name();
      message = provider_message;
      break;
    case Kind::kStorage:
    case Kind::kProject: cls = storage_error_class(); break;
    case Kind::kApi:
    case Kind::kValidation: cls = validation_error_class(); break;
    case Kind::kLifecycle: cls = lifecycle_error_class(); break;
    case Kind::kOntology: cls = ontology_error_class(); break;
  }
  if (cls == nullptr) return take_current_exception();  // the class could not be created
  PyRef exception = instantiate(cls, message);
  if (!PyObject_TypeCheck(exception.get(), reinterpret_cast<PyTypeObject*>(cls))) {
    return exception;
  }
  switch (error.kind()) {
    // Every PlanError has a span; one the engine could not place is (0, 0).
    case Kind::kParse:
    case Kind::kBind:
    case Kind::kPlan: set_attr(exception.get(), "span", span_tuple(error.span())); break;
    case Kind::kProvider:
      set_attr(exception.get(), "provider_class", new_str(error.message()));
      set_attr(exception.get(), "provider", new_str(error.provider_name()));
      set_attr(exception.get(), "model", new_str(error.model_name()));
      break;
    default: break;
  }
  set_attr(exception.get(), "code", new_str(error.code()));
  if (const auto note = remedy_note(error)) add_note(exception, *note);
  if (error.kind() == Kind::kValidation) {
    if (const auto note = catalogued_names_note(error.message())) add_note(exception, *note);
  }
  return exception;
}

PyRef py_err_from_engine_error(KwError&& error) {
  const KwError owned = std::move(error);
  return map_engine_error(owned);
}

PyObject* raise_exception(PyRef exception) {
  // An interrupt that arrived during the call (and cancelled it) is raised instead of the
  // error the cancelled call gave, also where Python code that ran since (a finaliser) met the
  // interrupt first and dropped it.
  const bool interrupted = take_call_interrupt();
  if (!exception && !interrupted) return nullptr;
  if (interrupted) PyErr_Clear();
  if (PyErr_CheckSignals() < 0) return nullptr;
  if (interrupted) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  return nullptr;
}

PyObject* raise_engine_error(const KwError& error) {
  return raise_exception(map_engine_error(error));
}

namespace {

// The note of an error placed in the query: "line L, column C" (both from 1, the column
// counted in characters), the query's line and carets under the span, cut at the line's end.
// The caret line keeps the line's tabs as tabs and gives a wide character two columns, so the
// carets stand under the span in a terminal.
std::string query_position_note(std::string_view query, Span span) {
  const size_t start = std::min<size_t>(span.start, query.size());
  const size_t line_start = query.rfind('\n', start == 0 ? std::string_view::npos : start - 1);
  const size_t first = line_start == std::string_view::npos ? 0 : line_start + 1;
  size_t last = query.find('\n', start);
  if (last == std::string_view::npos) last = query.size();
  size_t line = 1;
  for (size_t i = 0; i < first; ++i) line += query[i] == '\n' ? 1 : 0;
  size_t column = 0;
  std::string pad;
  for (size_t i = first; i < start;) {
    if (query[i] == '\t') {
      pad += '\t';
      ++i;
    } else {
      pad.append(cypher::display_columns(cypher::decode_utf8(query, i)), ' ');
    }
    ++column;
  }
  size_t end = std::clamp<size_t>(span.end, start, last);
  // Spans may take the white space after their text; the carets stand under the text alone.
  while (end > start + 1 && (query[end - 1] == ' ' || query[end - 1] == '\t')) --end;
  size_t width = 0;
  for (size_t i = start; i < end;) width += cypher::display_columns(cypher::decode_utf8(query, i));
  std::string note = "line " + std::to_string(line) + ", column " + std::to_string(column + 1) +
                     ":\n" + std::string(query.substr(first, last - first)) + "\n" + pad +
                     std::string(std::max<size_t>(1, width), '^');
  return note;
}

constexpr std::string_view kMissingParameter = "MissingParameter: no value supplied for `$";

// The first `$name` of the statement: the binder reports a missing parameter without a position.
std::optional<Span> parameter_span(std::string_view query, std::string_view name) {
  auto tokens = cypher::tokenize(query);
  if (!tokens) return std::nullopt;
  for (const auto& token : *tokens) {
    if (token.kind == cypher::TokenKind::kParam && token.text == name) return token.span;
  }
  return std::nullopt;
}

constexpr std::string_view kClauseExpected = "expected a Cypher clause (MATCH, RETURN, WITH, ";

// What a statement that stops at a clause boundary most often meant, told from the tokens there:
// a map projection (`RETURN n {.name}`) or a WHERE after a clause that takes none.
std::optional<std::string> clause_boundary_note(std::string_view query, Span span) {
  auto tokens = cypher::tokenize(query);
  if (!tokens) return std::nullopt;
  const auto& list = *tokens;
  size_t at = 0;
  while (at < list.size() && list[at].span.start != span.start) ++at;
  if (at == list.size()) return std::nullopt;
  using cypher::TokenKind;
  if (list[at].kind == TokenKind::kWhere) {
    return "WHERE stands after MATCH, OPTIONAL MATCH or WITH: to filter the rows of another "
           "clause (UNWIND, RETURN, CREATE), pass them through WITH first, e.g. "
           "UNWIND $xs AS x WITH x WHERE x > 1 RETURN x.";
  }
  // `AS m {` is a brace after an alias, not after the variable a projection would read.
  if (list[at].kind == TokenKind::kLBrace && at > 0 && list[at - 1].kind == TokenKind::kIdent &&
      (at < 2 || list[at - 2].kind != TokenKind::kAs)) {
    return "Map projections (n {.name, .age}) are not supported: return the properties "
           "themselves (n.name AS name), a map literal ({name: n.name, age: n.age}) or "
           "properties(n).";
  }
  return std::nullopt;
}

// Edits (insert, delete, replace, swap two neighbours) between two short names, capped at 3.
size_t name_edits(std::string_view a, std::string_view b) {
  if (a.size() > b.size() + 3 || b.size() > a.size() + 3) return 3;
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return std::min<size_t>(d[a.size()][b.size()], 3);
}

// The text keys of a parameter dict, in its order; keys that are not text are left out.
std::vector<std::string_view> text_keys(PyObject* params) {
  std::vector<std::string_view> keys;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(params, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) {
      PyErr_Clear();
      continue;
    }
    keys.emplace_back(data, static_cast<size_t>(size));
  }
  return keys;
}

// A given key the statement does not read that is one slip (two for longer names) from `name`.
std::optional<std::string> mistyped_key(PyObject* params, std::string_view name) {
  if (params == nullptr || !PyDict_Check(params)) return std::nullopt;
  const std::vector<std::string_view> keys = text_keys(params);
  // `{"$x": 1}` for `$x` is no slip of a letter but of the form, whatever the name's length.
  for (const std::string_view text : keys) {
    if (text.starts_with('$') && text.substr(1) == name) return std::string(text);
  }
  // One- and two-letter names are too short for a slip to tell from another name.
  const size_t allowed = name.size() <= 2 ? 0 : name.size() <= 5 ? 1 : 2;
  if (allowed == 0) return std::nullopt;
  std::optional<std::string> best;
  size_t best_edits = allowed + 1;
  for (const std::string_view text : keys) {
    const size_t edits = cypher::equals_ignoring_case(text, name) ? 1 : name_edits(text, name);
    if (edits > 0 && edits < best_edits) {
      best_edits = edits;
      best = std::string(text);
    }
  }
  return best;
}

}  // namespace

PyObject* raise_query_error(const KwError& error, std::string_view query, PyObject* params) {
  const std::string_view message = error.message();
  const bool missing = error.kind() == KwError::Kind::kBind && message.starts_with(kMissingParameter);
  std::optional<KwError> placed;
  std::optional<std::string> typo;
  if (missing && message.size() > kMissingParameter.size() + 1) {
    const std::string_view name =
        message.substr(kMissingParameter.size(), message.size() - kMissingParameter.size() - 1);
    if (error.span().end <= error.span().start) {
      if (const auto span = parameter_span(query, name)) {
        placed = KwError::bind(std::string(message), *span);
      }
    }
    if (const auto key = mistyped_key(params, name)) {
      typo = key->starts_with('$') && std::string_view(*key).substr(1) == name
                 ? "a parameter named `" + *key + "` was given: a parameter's key is its name "
                       "without the `$` ({\"" + std::string(name) + "\": ...})"
                 : "a parameter named `" + *key + "` was given: did you mean `" +
                       std::string(name) + "`?";
    }
  }
  const KwError& shown = placed ? *placed : error;
  PyRef exception = map_engine_error(shown);
  // Every error that carries a span points at it in the query; a binder or planning error
  // without a position (an empty span) has nothing to point at.
  const Span span = shown.span();
  const bool positioned = shown.kind() == KwError::Kind::kParse ||
                          ((shown.kind() == KwError::Kind::kBind ||
                            shown.kind() == KwError::Kind::kPlan) &&
                           span.end > span.start);
  if (exception && positioned) add_note(exception, query_position_note(query, span));
  if (exception && typo) add_note(exception, *typo);
  if (exception && shown.kind() == KwError::Kind::kParse && message.starts_with(kClauseExpected)) {
    if (const auto note = clause_boundary_note(query, span)) add_note(exception, *note);
  }
  // A second statement after a semicolon: the parser stops at the semicolon.
  if (exception && shown.kind() == KwError::Kind::kParse && span.start < query.size() &&
      query[span.start] == ';') {
    add_note(exception,
             "One statement per call: run each statement with its own execute(), or join them "
             "with WITH (or UNION for reads of the same columns).");
  }
  return raise_exception(std::move(exception));
}

PyRef validation_error_with_code(std::string_view message, std::string_view code) {
  PyObject* cls = validation_error_class();
  if (cls == nullptr) return take_current_exception();
  PyRef exception = instantiate(cls, message);
  if (PyObject_TypeCheck(exception.get(), reinterpret_cast<PyTypeObject*>(cls))) {
    set_attr(exception.get(), "code", new_str(code));
  }
  return exception;
}

int register_exception_classes(PyObject* module) {
  struct Entry {
    const char* name;
    PyObject* (*accessor)();
  };
  static constexpr Entry kEntries[] = {
      {kKnotWrightError.name, knotwright_error_class},
      {kParseError.name, parse_error_class},
      {kPlanError.name, plan_error_class},
      {kExecutionError.name, execution_error_class},
      {kStorageError.name, storage_error_class},
      {kLifecycleError.name, lifecycle_error_class},
      {kValidationError.name, validation_error_class},
      {kOntologyError.name, ontology_error_class},
  };
  for (const Entry& entry : kEntries) {
    PyObject* cls = entry.accessor();
    if (cls == nullptr) return -1;
    if (module_add(module, entry.name, cls) < 0) return -1;
  }
  return 0;
}

int adopt_exception_classes(PyObject* module) {
  struct Entry {
    const char* name;
    PyObject*& slot;
  };
  const Entry entries[] = {
      {kKnotWrightError.name, g_knotwright_error}, {kParseError.name, g_parse_error},
      {kPlanError.name, g_plan_error},             {kExecutionError.name, g_execution_error},
      {kStorageError.name, g_storage_error},       {kLifecycleError.name, g_lifecycle_error},
      {kValidationError.name, g_validation_error}, {kOntologyError.name, g_ontology_error},
  };
  for (const Entry& entry : entries) {
    if (entry.slot != nullptr) continue;
    PyObject* cls = PyObject_GetAttrString(module, entry.name);
    if (cls == nullptr) return -1;
    if (!PyType_Check(cls)) {
      Py_DECREF(cls);
      PyErr_Format(PyExc_TypeError, "%s is not a class", entry.name);
      return -1;
    }
    entry.slot = cls;  // kept for the life of the process, like a class made here
  }
  return 0;
}

std::string type_qualname(PyObject* obj) {
  PyRef name = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (data != nullptr) return std::string(data, static_cast<size_t>(size));
  }
  PyErr_Clear();
  return "object";
}

std::string take_error_text() {
  PyRef exception = take_current_exception();
  if (!exception) return {};
  std::string text = type_qualname(exception.get());
  text += ": ";
  PyRef str = PyRef::steal(PyObject_Str(exception.get()));
  Py_ssize_t size = 0;
  const char* data = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
  if (data != nullptr) {
    text.append(data, static_cast<size_t>(size));
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  return text;
}

}  // namespace kw::bindings
