/*
 * Builds failures of a chosen kind from Python arguments and sends them through the bindings' own
 * conversions, so that tests can check the exception that results. One hook makes a bare engine
 * error, another can wrap one in a sample failure type, and the third throws a C++ exception and
 * converts it while it is being handled. None of them has a success value to answer. Arguments
 * that fail to bind or convert raise their own errors before any sample failure is built.
 */
#include "bindings/test_hooks/error_hooks.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>

#include "bindings/module/args.h"
#include "bindings/module/errors.h"

namespace kw::bindings {

namespace {

// Finds the enum value whose `code_string` equals the text by trying 0 to N-1, so the enumerators
// must run from 0 without gaps and N must cover the last one. With N = 11, values 0 to 10 are
// tried and a later one would never be found.
template <typename Code, size_t N>
std::optional<Code> code_from_text(std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    const auto code = static_cast<Code>(i);
    if (code_string(code) == text) return code;
  }
  return std::nullopt;
}

// Nullopt means an unknown variant, or an unknown code for project and api; no Python error is
// set, so the caller raises it. Arguments that a variant does not use are ignored, such as the
// span for plan.
std::optional<KwError> sample_error(std::string_view variant, std::string message, Span span,
                                    std::string_view code, std::string provider,
                                    std::string model) {
  if (variant == "not_implemented") return KwError::not_implemented(message);
  if (variant == "parse") return KwError::parse(std::move(message), span);
  if (variant == "bind") return KwError::bind(std::move(message), span);
  if (variant == "plan") return KwError::plan(std::move(message));
  if (variant == "execution") return KwError::execution(std::move(message));
  if (variant == "provider") {
    return KwError::provider(std::move(message), std::move(provider), std::move(model));
  }
  if (variant == "storage") return KwError::storage(std::move(message));
  if (variant == "project") {
    if (auto c = code_from_text<ProjectErrorCode, 17>(code)) {
      return KwError::project(*c, std::move(message));
    }
    return std::nullopt;
  }
  if (variant == "api") {
    if (auto c = code_from_text<ApiErrorCode, 11>(code)) {
      return KwError::api(*c, std::move(message));
    }
    return std::nullopt;
  }
  if (variant == "lifecycle") return KwError::lifecycle(std::move(message));
  if (variant == "validation") return KwError::validation(std::move(message));
  if (variant == "ontology") return KwError::ontology(std::move(message));
  return std::nullopt;
}

constexpr std::string_view kRaisePositional[] = {"variant", "message"};
constexpr KeywordParameter kRaiseKeywords[] = {
    {"start"}, {"end"}, {"code"}, {"provider"}, {"model"}};
// Only variant is required. The slots run variant 0, message 1, start 2, end 3, code 4, provider
// 5, model 6.
constexpr ParameterTable kRaiseTable{"", "_test_raise_engine_error", kRaisePositional, 1,
                                     kRaiseKeywords, false};

// _test_raise_engine_error(variant, message="", *, start=0, end=0, code=None, provider="",
// model=""): variant is the engine error's kind name, code the project or API code text.
PyObject* test_raise_engine_error(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  auto bound = bind_call_arguments(kRaiseTable, args, nargs, kwnames);
  if (!bound) return nullptr;
  // An omitted argument gives the fallback, so nullopt means just one thing: a failed conversion
  // with its error set. The text is copied because `sample_error` takes owned strings.
  auto text_or = [&](size_t slot, std::string_view name,
                     std::string_view fallback) -> std::optional<std::string> {
    PyObject* obj = bound->get(slot);
    if (obj == nullptr) return std::string(fallback);
    auto view = extract_string_argument(obj, name);
    if (!view) return std::nullopt;
    return std::string(*view);
  };
  auto number_or = [&](size_t slot, std::string_view name) -> std::optional<uint64_t> {
    PyObject* obj = bound->get(slot);
    if (obj == nullptr) return 0;
    return extract_integer_argument<uint64_t>(obj, name);
  };
  auto variant = text_or(0, "variant", "");
  if (!variant) return nullptr;
  auto message = text_or(1, "message", "");
  if (!message) return nullptr;
  auto start = number_or(2, "start");
  if (!start) return nullptr;
  auto end = number_or(3, "end");
  if (!end) return nullptr;
  std::optional<std::string> code = std::string();
  // code is the one parameter documented with a None default, so it goes through `get_optional`
  // first; the others are read by `text_or` and `number_or` directly.
  if (bound->get_optional(4) != nullptr) code = text_or(4, "code", "");
  if (!code) return nullptr;
  auto provider = text_or(5, "provider", "");
  if (!provider) return nullptr;
  auto model = text_or(6, "model", "");
  if (!model) return nullptr;

  // message, provider and model are moved from and must not be read after this call.
  std::optional<KwError> error =
      sample_error(*variant, std::move(*message), Span{*start, *end}, *code,
                   std::move(*provider), std::move(*model));
  if (!error) {
    PyErr_SetString(PyExc_ValueError, "unknown engine error variant or code");
    return nullptr;
  }
  return raise_exception(py_err_from_engine_error(std::move(*error)));
}

// Stands for the failures that wrap an engine error beside failures of their own.
struct SampleWrappedError {
  std::optional<KwError> engine;
  std::string text;
  std::string code_text;

  // Points into this object, so it is valid only while the failure lives and `engine` is left
  // alone; null means the failure is its own. `code()` is likewise a view of `code_text`.
  const KwError* engine_error() const { return engine ? &*engine : nullptr; }
  std::string to_string() const { return text; }
  std::string_view code() const { return code_text; }
};

constexpr std::string_view kWrappedPositional[] = {"family", "message"};
constexpr KeywordParameter kWrappedKeywords[] = {{"code"}, {"engine"}};
constexpr ParameterTable kWrappedTable{"", "_test_raise_wrapped_error", kWrappedPositional, 2,
                                       kWrappedKeywords, false};

// _test_raise_wrapped_error(family, message, *, code="", engine=False): family "descriptor" or
// "bulk"; with engine=True the failure wraps an Execution engine error with that message.
PyObject* test_raise_wrapped_error(PyObject* /*module*/, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_call_arguments(kWrappedTable, args, nargs, kwnames);
  if (!bound) return nullptr;
  auto family = extract_string_argument(bound->get(0), "family");
  if (!family) return nullptr;
  auto message = extract_string_argument(bound->get(1), "message");
  if (!message) return nullptr;
  std::optional<std::string_view> code = std::string_view();
  if (PyObject* obj = bound->get(2)) code = extract_string_argument(obj, "code");
  if (!code) return nullptr;
  std::optional<bool> engine = false;
  if (PyObject* obj = bound->get(3)) engine = extract_bool_argument(obj, "engine");
  if (!engine) return nullptr;

  SampleWrappedError error{std::nullopt, std::string(*message), std::string(*code)};
  // The message goes to both places: with message "x" and engine=True, `text` and the wrapped
  // Execution error both say "x", and `code_text` is still filled.
  if (*engine) error.engine = KwError::execution(std::string(*message));
  if (*family == "descriptor") return raise_exception(descriptor_error_to_py_err(error));
  if (*family == "bulk") return raise_exception(bulk_error_to_py_err(std::move(error)));
  // family is compared last, so wrong types in the other arguments are reported before an unknown
  // family.
  PyErr_SetString(PyExc_ValueError, "unknown wrapped error family");
  return nullptr;
}

// _test_panic(message=None): raises the panic exception, with the fixed text when no message.
PyObject* test_panic(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  static constexpr std::string_view kPositional[] = {"message"};
  static constexpr ParameterTable kTable{"", "_test_panic", kPositional, 0, {}, false};
  auto bound = bind_call_arguments(kTable, args, nargs, kwnames);
  if (!bound) return nullptr;
  PyObject* message = bound->get_optional(0);
  if (message == nullptr) {
    // The conversion works on the exception being handled, so it must be called inside a catch
    // block. An int has no `what()` to take a message from, which leads to the fixed text.
    try {
      throw 0;  // a payload that is not text
    } catch (...) {
      set_panic_from_current_exception();
    }
    return nullptr;
  }
  auto text = extract_string_argument(message, "message");
  if (!text) return nullptr;
  try {
    throw std::runtime_error(std::string(*text));
  } catch (...) {
    set_panic_from_current_exception();
  }
  return nullptr;
}

template <typename F>
PyCFunction fastcall(F* fn) {
  // Python calls each function by its flags, so those in kHooks must match the four-argument
  // signature that the cast hides.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

PyMethodDef kHooks[] = {
    {"_test_raise_engine_error", fastcall(test_raise_engine_error), METH_FASTCALL | METH_KEYWORDS,
     "_test_raise_engine_error(variant, message='', *, start=0, end=0, code=None, provider='', "
     "model='')\n--\n\nRaises the exception that the given engine error maps to."},
    {"_test_raise_wrapped_error", fastcall(test_raise_wrapped_error),
     METH_FASTCALL | METH_KEYWORDS,
     "_test_raise_wrapped_error(family, message, *, code='', engine=False)\n--\n\n"
     "Raises a descriptor or bulk failure as the module converts it."},
    {"_test_panic", fastcall(test_panic), METH_FASTCALL | METH_KEYWORDS,
     "_test_panic(message=None)\n--\n\nRaises the panic exception."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Python keeps pointers into kHooks after this call, so the table has to stay static data. Returns
// -1 with an error set on failure.
int register_error_test_hooks(PyObject* module) { return PyModule_AddFunctions(module, kHooks); }

}  // namespace kw::bindings
