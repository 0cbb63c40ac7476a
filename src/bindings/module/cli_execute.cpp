#include "bindings/module/cli_execute.h"

#include <string>
#include <vector>

#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/native_calls.h"
#include "cli/cli_run.h"

namespace kw::bindings {

namespace {

constexpr std::string_view kPositional[] = {"args"};
constexpr ParameterTable kTable{"", "_cli_execute", kPositional, 1, {}};

}  // namespace

PyObject* cli_execute(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto argv = extract_string_list_argument(bound->get(0), "args");
    if (!argv) return nullptr;
    cli::CliOutcome outcome;
    {
      // The interrupt key cancels the engine work of the command; Python raises its
      // KeyboardInterrupt once the call returns.
      NativeCall call(AfterExit::kRefuse);
      if (call.refused()) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter is shutting down");
        return nullptr;
      }
      outcome = cli::cli_run(std::move(*argv));
    }
    return cli_result_to_py_tuple(outcome.exit_code, outcome.out, outcome.err).release();
  });
}

}  // namespace kw::bindings
