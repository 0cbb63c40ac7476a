// `execute`, `execute_polars`, `execute_stream` and `explain`.
#include <arrow/api.h>
#include <pthread.h>

#include <optional>
#include <type_traits>

#include "api/engine/engine_runtime.h"
#include "api/query/explain.h"
#include "api/query/statement_entry.h"
#include "api/query/statement_stream.h"
#include "bindings/module/args.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/values/value_conversion.h"
#include "runtime/side_thread.h"

#include <system_error>

namespace kw::bindings {

namespace {

constexpr std::string_view kQueryPositional[] = {"query", "params"};
constexpr ParameterTable kExecuteTable{"KnotWright", "execute", kQueryPositional, 1, {}, false};
constexpr ParameterTable kPolarsTable{"KnotWright", "execute_polars", kQueryPositional, 1, {},
                                      false};
constexpr ParameterTable kStreamTable{"KnotWright", "execute_stream", kQueryPositional, 1, {},
                                      false};
constexpr std::string_view kExplainPositional[] = {"query"};
constexpr ParameterTable kExplainTable{"KnotWright", "explain", kExplainPositional, 1, {}, false};

struct QueryCall {
  EngineCall call;
  std::string query;
  PyObject* params = nullptr;  // borrowed from the call's arguments; null when absent or None
};

// Binding, the receiver borrow, the `query` and `params` checks and the lifecycle guard, in the
// order every query method shares.
std::optional<QueryCall> enter_query(const ParameterTable& table, PyObject* self,
                                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_call_arguments(table, args, nargs, kwnames);
  if (!bound) return std::nullopt;
  auto call = borrow_engine(self);
  if (!call) return std::nullopt;
  auto query = extract_string_argument(bound->get(0), "query");
  if (!query) return std::nullopt;
  PyObject* params = table.positional.size() > 1 ? bound->get_optional(1) : nullptr;
  if (params != nullptr && extract_dict_argument(params, "params") == nullptr) return std::nullopt;
  if (!ensure_engine_open(*call)) return std::nullopt;
  return QueryCall{std::move(*call), std::string(*query), params};
}

// A statement reads a parameter once per level of its nesting on the thread that runs it, and
// the caller's thread may have a small stack (a Python thread can run on 256 KiB). Parameters
// nested deeper than this run the statement on a thread with the engine's stack, which holds
// statements at the parser's nesting limit; the parameters are released there too.
constexpr size_t kDeepParameters = 32;

template <typename Work>
auto run_with_parameters(ir::ParameterMap params, Work&& work)
    -> std::invoke_result_t<Work&, const ir::ParameterMap&> {
  if (parameter_nesting(params) <= kDeepParameters) return work(params);
  std::optional<std::invoke_result_t<Work&, const ir::ParameterMap&>> result;
  const CancellationToken* const cancellation = CallCancellationScope::current();
  std::optional<runtime::SideThread> side;
  try {
    side.emplace([&] {
      const CallCancellationScope scope(cancellation);
      result.emplace(work(params));
      params = ir::ParameterMap();
    }, api::kEngineThreadStack);
  } catch (const std::system_error&) {
    return fail(KwError::execution("failed to spawn thread"));
  }
  // What the work throws comes back here as itself, not as a failed start.
  side->join();
  return std::move(*result);
}

// The shared core of `execute` and `execute_polars`: parameters converted before the engine is
// reached, one engine call without the interpreter lock, the result as a pyarrow.Table.
PyObject* execute_query_to_table(const QueryCall& query) {
  std::optional<ir::ParameterMap> params = ir::ParameterMap();
  if (query.params != nullptr) params = py_params_to_query_params(query.params);
  if (!params) return nullptr;
  const api::KnotWright& engine = query.call.engine();
  auto result = without_interpreter_lock([&] {
    return run_with_parameters(std::move(*params), [&](const ir::ParameterMap& bound) {
      return query.params != nullptr ? api::execute_with_params(engine, query.query, bound)
                                     : api::execute(engine, query.query);
    });
  });
  if (!result) return raise_query_error(result.error(), query.query, query.params);
  return batches_to_pyarrow_table(result->schema, result->batches);
}

PyObject* execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto query = enter_query(kExecuteTable, self, args, nargs, kwnames);
    if (!query) return nullptr;
    return execute_query_to_table(*query);
  });
}

// polars has no union type: a column of values of mixed kinds goes to polars as objects holding
// the plain Python values; every other column through `polars.from_arrow`.
constexpr const char* kPolarsFrameSource = R"(
def polars_frame(pl, table):
    import pyarrow as pa
    def mixed(t):
        return pa.types.is_union(t) or any(mixed(t.field(i).type) for i in range(t.num_fields))
    if not any(mixed(f.type) for f in table.schema):
        return pl.from_arrow(table)
    columns = []
    for i, f in enumerate(table.schema):
        column = table.column(i)
        if mixed(f.type):
            columns.append(pl.Series(f.name, column.to_pylist(), dtype=pl.Object))
        else:
            columns.append(pl.from_arrow(column).alias(f.name))
    return pl.DataFrame(columns)
)";

PyRef polars_frame_function() {
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals) return {};
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) return {};
  PyRef code = PyRef::steal(Py_CompileString(kPolarsFrameSource, "<knotwright>", Py_file_input));
  if (!code) return {};
  PyRef done = PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!done) return {};
  return PyRef::borrow(PyDict_GetItemString(globals.get(), "polars_frame"));
}

PyObject* execute_polars(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto query = enter_query(kPolarsTable, self, args, nargs, kwnames);
    if (!query) return nullptr;
    // polars is looked for before the statement runs: a write must not be published and then
    // reported as a missing dependency.
    PyRef polars = PyRef::steal(PyImport_ImportModule("polars"));
    if (!polars) {
      if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError,
                        "execute_polars() requires the optional 'polars' dependency; install it "
                        "with `pip install \"knotwright[polars]\"`");
      }
      return nullptr;
    }
    PyRef table = PyRef::steal(execute_query_to_table(*query));
    if (!table) return nullptr;
    PyRef frame = polars_frame_function();
    if (!frame) return nullptr;
    return PyObject_CallFunctionObjArgs(frame.get(), polars.get(), table.get(), nullptr);
  });
}

PyObject* execute_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto query = enter_query(kStreamTable, self, args, nargs, kwnames);
    if (!query) return nullptr;
    std::optional<ir::ParameterMap> params = ir::ParameterMap();
    if (query->params != nullptr) params = py_params_to_query_params(query->params);
    if (!params) return nullptr;
    const api::KnotWright& engine = query->call.engine();
    auto stream = without_interpreter_lock([&] {
      return run_with_parameters(std::move(*params), [&](const ir::ParameterMap& bound) {
        return api::execute_stream(engine, query->query, bound);
      });
    });
    if (!stream) return raise_query_error(stream.error(), query->query, query->params);
    return reader_to_pyarrow(std::move(stream->stream), std::move(stream->runtime));
  });
}

PyObject* explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto query = enter_query(kExplainTable, self, args, nargs, kwnames);
    if (!query) return nullptr;
    const api::KnotWright& engine = query->call.engine();
    auto text = without_interpreter_lock([&] { return api::explain(engine, query->query); });
    if (!text) return raise_query_error(text.error(), query->query);
    return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
  });
}

const PyMethodDef kQueryMethods[] = {
    {"execute", as_py_cfunction(execute), METH_FASTCALL | METH_KEYWORDS,
     "execute($self, query, params=None)\n--\n\n"
     "Run a Cypher query and return the result as a `pyarrow.Table`. `params` binds `$name` "
     "placeholders with None, bool, int (64-bit; numpy integers too), float (numpy floats, "
     "Decimal and Fraction too, taken as floats), str, uuid.UUID (only compared with an "
     "identity: `WHERE n.node_uuid = $id`), list or dict (str keys) values; a date, time or "
     "timedelta goes in as its ISO text, which date(), datetime(), "
     "localtime() or duration() in the statement make temporal. A write statement (CREATE, "
     "SET, DELETE and the like) executes and returns a summary."},
    {"execute_polars", as_py_cfunction(execute_polars), METH_FASTCALL | METH_KEYWORDS,
     "execute_polars($self, query, params=None)\n--\n\n"
     "`execute`, with the table handed to polars; needs the optional polars package and "
     "raises `ImportError` with install guidance, before running anything, without it."},
    {"execute_stream", as_py_cfunction(execute_stream), METH_FASTCALL | METH_KEYWORDS,
     "execute_stream($self, query, params=None)\n--\n\n"
     "Run a read-only query and return a lazy `pyarrow.RecordBatchReader`: its schema is known "
     "at once and batches are produced on demand. Writes raise `ValidationError`; errors in "
     "the middle of the stream surface as pyarrow's `ArrowInvalid`, its text the engine's code "
     "and message (\"KW_EXECUTION: division by zero\")."},
    {"explain", as_py_cfunction(explain), METH_FASTCALL | METH_KEYWORDS,
     "explain($self, query)\n--\n\n"
     "The compiler pipeline for the query, in the stages AST, GraphIR, LogicalPlan and "
     "PhysicalPlan."},
};

}  // namespace

std::span<const PyMethodDef> engine_query_methods() { return kQueryMethods; }

}  // namespace kw::bindings
