/*
 * Takes the engine's knowledge methods from raw Python arguments to a result table. Two runners,
 * one for a single record and one for lists, bind the arguments, borrow the engine, extract the
 * values, check that the engine is open, parse the UUIDs and then call the supplied function
 * without the interpreter lock. That order decides which of several bad arguments is reported. The
 * small helpers signal failure by false with the Python error set, and methods with their own
 * sequence of steps can use them too.
 */
#include "bindings/knowledge/knowledge_arguments.h"

#include <vector>

#include "bindings/engine/cancellation.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "invocation/page_tokens.h"

namespace kw::bindings {

bool optional_uuid_text(PyObject* obj, std::string_view name,
                        std::optional<std::string_view>& out) {
  if (obj == nullptr) return true;
  // Once an object was given, an empty `out` can only mean a failed extraction, so its state
  // doubles as the result.
  out = extract_string_argument(obj, name);
  return out.has_value();
}

bool parse_uuid_text(std::string_view text, Uuid& out) {
  auto parsed = parse_uuid_argument(text);
  if (!parsed) {
    raise_engine_error(parsed.error());
    return false;
  }
  out = *parsed;
  return true;
}

bool parse_optional_uuid_text(const std::optional<std::string_view>& text,
                              std::optional<Uuid>& out) {
  if (!text) return true;
  // Parsing goes into a local, so `out` is not changed when the text is refused.
  Uuid parsed;
  if (!parse_uuid_text(*text, parsed)) return false;
  out = parsed;
  return true;
}

bool check_after(const PageArguments& page) {
  if (!page.request.after) return true;
  // Only the form is tested; the parsed token is dropped and the request still carries the
  // original one.
  auto parsed = invocation::parse_page_after(*page.request.after);
  if (!parsed) {
    raise_engine_error(parsed.error());
    return false;
  }
  return true;
}

PyObject* run_get_one_method(
    const ParameterTable& table, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
    PyObject* kwnames,
    const std::function<EngineBatch(const api::KnotWright&, const Uuid&,
                                    const kw::CancellationToken*)>& lookup) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(table, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto uuid_text = extract_string_argument(bound->get(0), table.positional[0]);
    if (!uuid_text) return nullptr;
    auto token = cancellation_argument(bound->get_optional(1), "cancellation");
    if (!token || !ensure_engine_open(*call)) return nullptr;
    Uuid uuid;
    if (!parse_uuid_text(*uuid_text, uuid)) return nullptr;
    const api::KnotWright& engine = call->engine();
    // `token` has two levels: the outer tells whether the argument was accepted, the inner whether
    // a token was given. Without one, `lookup` gets a null pointer.
    const kw::CancellationToken* cancellation = *token ? &**token : nullptr;
    auto batch = without_interpreter_lock([&] { return lookup(engine, uuid, cancellation); });
    return verb_result_to_table(batch);
  });
}

PyObject* run_list_method(
    const ParameterTable& table, bool positional, bool after_first, PyObject* self,
    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
    const std::function<EngineBatch(const api::KnotWright&, std::span<const std::optional<Uuid>>,
                                    const invocation::PageRequest&)>& list) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(table, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    // The UUID slots: the positional one, then the keyword filters before the paging three.
    const size_t uuids = table.slot_count() - 3;
    // For a table of five slots `uuids` is 2, and paging starts at slot 2. A table needs at least
    // three slots, or the unsigned subtraction wraps around.
    std::vector<std::optional<std::string_view>> texts(uuids);
    for (size_t i = 0; i < uuids; ++i) {
      const bool required = positional && i == 0;
      // Names follow the binder's slot layout: with one positional name, slot 2 is
      // keyword_only[1].
      const std::string_view name = i < table.positional.size()
                                        ? table.positional[i]
                                        : table.keyword_only[i - table.positional.size()].name;
      if (required) {
        texts[i] = extract_string_argument(bound->get(i), name);
        if (!texts[i]) return nullptr;
      } else if (!optional_uuid_text(bound->get_optional(i), name, texts[i])) {
        return nullptr;
      }
    }
    PageArguments page;
    if (!page_arguments(*bound, uuids, page) || !ensure_engine_open(*call)) return nullptr;
    // `after_first` picks one of the two checks, which matters only when both the token and a UUID
    // are malformed.
    if (after_first && !check_after(page)) return nullptr;
    std::vector<std::optional<Uuid>> filters(uuids);
    for (size_t i = 0; i < uuids; ++i) {
      if (!parse_optional_uuid_text(texts[i], filters[i])) return nullptr;
    }
    if (!after_first && !check_after(page)) return nullptr;
    const api::KnotWright& engine = call->engine();
    auto batch = without_interpreter_lock([&] { return list(engine, filters, page.request); });
    return verb_result_to_table(batch);
  });
}

}  // namespace kw::bindings
