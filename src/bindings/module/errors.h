// The module's exception classes and the conversion of engine errors into Python exceptions.
#pragma once

#include <cxxabi.h>

#include <concepts>
#include <functional>
#include <string>
#include <string_view>

#include "bindings/module/py_ref.h"
#include "bindings/module/remedy_notes.h"
#include "contract/error.h"

namespace kw::bindings {

// Class accessors: a borrowed reference to the class, created on the first call and the same
// object for the life of the process. On the rare refusal of the interpreter to create a class,
// nullptr with the panic exception set.
PyObject* knotwright_error_class();
PyObject* parse_error_class();
PyObject* plan_error_class();
PyObject* execution_error_class();
PyObject* storage_error_class();
PyObject* lifecycle_error_class();
PyObject* validation_error_class();
PyObject* ontology_error_class();

// The exception of an unrecoverable fault in native code. It derives from BaseException so that
// `except Exception` cannot swallow it.
PyObject* panic_exception_class();

// Sets the panic exception with `message` as the current Python error.
void set_panic(std::string_view message);
// Inside a `catch (...)`: sets the panic exception from the caught C++ exception.
void set_panic_from_current_exception();

// Runs a method body; an escaping C++ exception becomes the module's panic error.
template <typename F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    // A thread that Python ends while it waits for the lock at interpreter exit.
    throw;
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// A new exception instance for `error`, ready to be raised: class, message and attributes
// (`code`, and `span` or `provider_class`/`provider`/`model` by variant). Never null.
PyRef map_engine_error(const KwError& error);
// The same, for an error the caller hands over.
PyRef py_err_from_engine_error(KwError&& error);
// Sets the mapped exception as the current Python error; returns nullptr so a method body can
// `return raise_engine_error(err);`.
PyObject* raise_engine_error(const KwError& error);
// `raise_engine_error` for an error met while running `query`: a parse error also carries a
// note with the line, the column and a caret under the offending text, for the traceback.
// `params`, the statement's parameter mapping when one was given, lets a missing parameter's
// refusal name a given key that differs from it by a slip of the keyboard.
PyObject* raise_query_error(const KwError& error, std::string_view query,
                            PyObject* params = nullptr);

// Adds `text` to the notes a traceback shows under the exception's message.
void add_exception_note(const PyRef& exception, const std::string& text);
// The same, for the exception currently set; nothing when none is.
void note_current_error(const std::string& text);
// `note_current_error` where `applies` says the note fits: it runs with the exception set aside,
// so a look-up it makes (which may raise and clear) leaves the exception as it was.
void note_current_error_if(const std::function<bool()>& applies, const std::string& text);

// Sets `exception` (an instance) as the current Python error; returns nullptr.
PyObject* raise_exception(PyRef exception);

// A ValidationError with `message` whose `code` is `code`: failures that travel beside engine
// errors (invocation descriptors) but carry codes of their own.
PyRef validation_error_with_code(std::string_view message, std::string_view code);

// A failure that either wraps an engine error or stands alone with its display text and code.
template <typename E>
concept WrapsEngineError = requires(const E& error) {
  { error.engine_error() } -> std::convertible_to<const KwError*>;
  { error.to_string() } -> std::convertible_to<std::string>;
};

template <typename E>
concept WrapsEngineErrorWithCode = WrapsEngineError<E> && requires(const E& error) {
  { error.code() } -> std::convertible_to<std::string_view>;
};

// An invocation-descriptor failure: the wrapped engine error as mapped, otherwise a
// ValidationError with the failure's display text and own code.
template <WrapsEngineErrorWithCode E>
PyRef descriptor_error_to_py_err(const E& error) {
  if (const KwError* engine = error.engine_error()) return map_engine_error(*engine);
  const std::string text = error.to_string();
  PyRef exception = validation_error_with_code(text, error.code());
  if (exception) {
    if (const auto note = fixed_refusal_note(text)) add_exception_note(exception, *note);
  }
  return exception;
}

// A bulk-construction failure: the wrapped engine error as mapped, otherwise the bulk
// validation failure's display text as a Validation engine error. Consumes the failure.
template <WrapsEngineError E>
PyRef bulk_error_to_py_err(E error) {
  if (const KwError* engine = error.engine_error()) return map_engine_error(*engine);
  return map_engine_error(KwError::validation(error.to_string()));
}

// Adds the eight exception classes to `module` under their names; 0, or -1 with a Python error
// set.
int register_exception_classes(PyObject* module);
// Takes the eight classes of `module` (the loaded `knotwright._knotwright_rs`) as this copy's
// own, so that another extension linked with this code raises the classes `knotwright` exports.
int adopt_exception_classes(PyObject* module);

// `__qualname__` of `obj`'s type, as binding messages name it.
std::string type_qualname(PyObject* obj);

// Takes the current Python error (clearing it) and renders it as its type's qualified name,
// ": " and its text. Empty when no error is set.
std::string take_error_text();

}  // namespace kw::bindings
