// `KnotWright.diff_checkpoints`: two endpoints, a scope and a detail, one page of differences.
#include "api/checkpoints/checkpoint_diff.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/values/page_arguments.h"

namespace kw::bindings {

namespace {

// The order is part of the code: the body reads these by position, from_checkpoint at 0 to detail
// at 3, and page_arguments takes limit, after and cancellation from 4 on.
constexpr KeywordParameter kDiffKeywords[] = {
    {"from_checkpoint"}, {"to_checkpoint"}, {"scope"}, {"detail"},
    {"limit"},           {"after"},         {"cancellation"}};
constexpr ParameterTable kDiffTable{"KnotWright", "diff_checkpoints", {}, 0, kDiffKeywords, false};

// An absent name leaves `out` empty, which the request takes as the current state. False means a
// Python error is set.
bool optional_name(PyObject* obj, std::string_view name, std::optional<std::string>& out) {
  if (obj == nullptr) return true;
  auto text = extract_string_argument(obj, name);
  if (!text) return false;
  out = std::string(*text);
  return true;
}

// A selector left out takes "summary"; an explicit None is a type error like any non-text.
bool selector_text(PyObject* obj, std::string_view name, std::string_view& out) {
  // Set before the null test, so an omitted selector needs no further handling by the caller.
  out = "summary";
  if (obj == nullptr) return true;
  auto text = extract_string_argument(obj, name);
  if (!text) return false;
  out = *text;
  return true;
}

PyObject* diff_checkpoints(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kDiffTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    api::CheckpointDiffRequest request;
    std::string_view scope_text, detail_text;
    PageArguments page;
    // The chain stops at the first bad argument, so exactly one error is raised, in parameter
    // order. Being ahead of the open check, a wrongly typed argument is reported even on a closed
    // engine.
    if (!optional_name(bound->get_optional(0), "from_checkpoint", request.from_checkpoint) ||
        !optional_name(bound->get_optional(1), "to_checkpoint", request.to_checkpoint) ||
        !selector_text(bound->get(2), "scope", scope_text) ||
        !selector_text(bound->get(3), "detail", detail_text) ||
        !page_arguments(*bound, 4, page)) {
      return nullptr;
    }
    if (!ensure_engine_open(*call)) return nullptr;
    // The selector texts are matched here under the interpreter lock, and only the parsed values
    // enter the request. A text the parser does not know, such as "graphs", ends the call before
    // any diff work.
    const auto scope = api::parse_checkpoint_diff_scope(scope_text);
    if (!scope) return raise_engine_error(KwError::validation("invalid checkpoint diff scope"));
    const auto detail = api::parse_checkpoint_diff_detail(detail_text);
    if (!detail) return raise_engine_error(KwError::validation("invalid checkpoint diff detail"));
    // A malformed page token is refused here, before the lock is released and the diff starts. The
    // parsed form is dropped; the request carries the token as given.
    if (page.request.after) {
      if (auto checked = invocation::parse_page_after(*page.request.after); !checked) {
        return raise_engine_error(checked.error());
      }
    }
    request.scope = *scope;
    request.detail = *detail;
    request.page = page.request;
    const api::KnotWright& engine = call->engine();
    // The lambda captures by reference, which holds because it runs to its end inside this
    // statement while `call` keeps the engine borrowed.
    auto table = without_interpreter_lock([&] { return api::diff_checkpoints(engine, request); });
    return verb_result_to_table(table);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

const PyMethodDef kDiffMethods[] = {
    {"diff_checkpoints", as_py_cfunction(diff_checkpoints), METH_FASTCALL | METH_KEYWORDS,
     "diff_checkpoints($self, *, from_checkpoint=None, to_checkpoint=None, scope=\"summary\", "
     "detail=\"summary\", limit=100, after=None, cancellation=None)\n--\n\n"
     "Diff two endpoints, each a named checkpoint or the current state, one page at a time.\n\n"
     "An endpoint left as None is the current state. `scope` is \"summary\", \"graph\", "
     "\"ontology\", \"configuration\", \"capabilities\", \"provenance\", \"knowledge\", "
     "\"epistemic\" or \"all\"; `detail` is \"summary\" or \"records\"."},
};

}  // namespace

std::span<const PyMethodDef> engine_checkpoint_diff_methods() { return kDiffMethods; }

}  // namespace kw::bindings
