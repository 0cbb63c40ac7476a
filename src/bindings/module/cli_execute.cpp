#include "bindings/module/cli_execute.h"

#include <string>
#include <vector>

#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/native_calls.h"
#include "bindings/values/sequence_values.h"
#include "cli/cli_run.h"

namespace kw::bindings {

namespace {

constexpr std::string_view kPositional[] = {"args"};
constexpr KeywordParameter kKeywords[] = {{"stdout_is_terminal"}};
constexpr ParameterTable kTable{"", "_cli_execute", kPositional, 1, kKeywords};

// An argument as text, or as the bytes the operating system gave the process: a path need not
// be UTF-8, and the command that reads it says what it makes of one that is not.
struct ArgumentElement {
  using Value = std::string;
  static std::optional<Value> convert(PyObject* item) {
    if (!PyBytes_Check(item)) return TextElement::convert(item);
    return std::string(PyBytes_AsString(item), static_cast<size_t>(PyBytes_Size(item)));
  }
};

}  // namespace

PyObject* cli_execute(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto argv = extract_list_value<ArgumentElement>(bound->get(0));
    if (!argv) {
      prefix_argument_error("args");
      return nullptr;
    }
    bool out_is_terminal = false;
    if (PyObject* obj = bound->get(1)) {
      auto flag = extract_bool_argument(obj, "stdout_is_terminal");
      if (!flag) return nullptr;
      out_is_terminal = *flag;
    }
    cli::CliOutcome outcome;
    {
      // The interrupt key cancels the engine work of the command, and the command ends as
      // KeyboardInterrupt.
      NativeCall call(AfterExit::kRefuse);
      if (call.refused()) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter is shutting down");
        return nullptr;
      }
      outcome = cli::cli_run(std::move(*argv), out_is_terminal);
    }
    if (take_call_interrupt()) {
      if (PyErr_CheckSignals() < 0) return nullptr;
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    }
    return cli_result_to_py_tuple(outcome.exit_code, outcome.out, outcome.err).release();
  });
}

}  // namespace kw::bindings
