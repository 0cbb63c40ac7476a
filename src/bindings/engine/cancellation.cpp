/*
 * Exposes the engine's cancellation token as a Python class and reads such tokens back out of
 * method arguments. Python creates the object, cancel() sets its flag, and cancellation_argument
 * hands engine methods a C++ copy tied to the same flag.
 */
#include "bindings/engine/cancellation.h"

#include "bindings/module/args.h"
#include "bindings/module/errors.h"

namespace kw::bindings {

namespace {

using TokenObject = NativeObject<kw::CancellationToken>;

constexpr ParameterTable kConstructorTable{"CancellationToken", "__new__", {}, 0, {}, false};

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The table declares no parameters, so binding is run only for its check and its result is not
  // kept.
  if (!bind_tuple_dict_arguments(kConstructorTable, args, kwargs)) return nullptr;
  return new_native<kw::CancellationToken>(type);
}

PyObject* cancel(PyObject* self, PyObject* /*unused*/) {
  native_of<kw::CancellationToken>(self)->value.cancel();
  Py_RETURN_NONE;
}

PyObject* get_is_cancelled(PyObject* self, void* /*closure*/) {
  return PyBool_FromLong(native_of<kw::CancellationToken>(self)->value.cancelled() ? 1 : 0);
}

const PyMethodDef kMethods[] = {
    {"cancel", cancel, METH_NOARGS,
     "cancel($self)\n--\n\nRequest cancellation of every operation holding this token."},
};

const PyGetSetDef kProperties[] = {
    {"is_cancelled", get_is_cancelled, nullptr, "Whether `cancel()` has been called.", nullptr},
};

PyObject* g_token_type = nullptr;

}  // namespace

PyTypeObject* cancellation_token_type() {
  // The static spec is built on the first call and lives until the process ends, so pointers into
  // it stay valid.
  static const ClassSpec spec{
      "knotwright.CancellationToken",
      "CancellationToken()\n--\n\nNative cloneable cooperative cancellation token. Handing it "
      "to an operation shares its flag, never copies it, so one `cancel()` reaches every "
      "operation that holds it.",
      static_cast<int>(sizeof(TokenObject)),
      {kMethods},
      kProperties,
      nullptr,
      construct,
      dealloc_native<kw::CancellationToken>,
  };
  return class_type(spec, g_token_type);
}

std::optional<std::optional<kw::CancellationToken>> cancellation_argument(PyObject* obj,
                                                                           std::string_view name) {
  // The explicit inner type matters: returning std::nullopt here would empty the outer optional,
  // which callers take as "error set". An outer value around an empty inner one means "no token",
  // so callers test the outer level first.
  if (obj == nullptr || obj == Py_None) return std::optional<kw::CancellationToken>();
  PyObject* token = downcast_argument(obj, cancellation_token_type(), "CancellationToken", name);
  if (token == nullptr) return std::nullopt;
  return std::optional<kw::CancellationToken>(native_of<kw::CancellationToken>(token)->value);
}

}  // namespace kw::bindings
