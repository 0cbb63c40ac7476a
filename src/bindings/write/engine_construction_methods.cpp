// `add_node` and `add_edge`: one entity per call, answered with its handle.
#include "api/write/construction.h"
#include "bindings/module/args.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/write/handles.h"
#include "bindings/values/value_conversion.h"

namespace kw::bindings {

namespace {

// A call such as add_node("Person", name="Ada") binds "Person" to label and leaves name among the
// keywords that become properties. The names here also have to follow the order of the
// bound->get(i) indexes used below.
constexpr std::string_view kAddNodePositional[] = {"label"};
constexpr ParameterTable kAddNodeTable{"KnotWright", "add_node", kAddNodePositional, 1, {}, true};
constexpr std::string_view kAddEdgePositional[] = {"src", "rel_type", "dst"};
constexpr ParameterTable kAddEdgeTable{"KnotWright", "add_edge", kAddEdgePositional, 3, {}, true};

PyObject* add_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    auto bound = bind_tuple_dict_arguments_with_kwargs(kAddNodeTable, args, kwargs);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto label = extract_string_argument(bound->get(0), "label");
    // The short-circuit fixes which error wins: a bad label is reported before a closed engine,
    // and a closed engine before a property that cannot be converted.
    if (!label || !ensure_engine_open(*call)) return nullptr;
    auto props = py_props_to_property_map(bound->kwargs());
    if (!props) return nullptr;
    // The engine call below runs without the interpreter lock, so what it reads is made native
    // first: the label as a std::string, the keywords as a property map.
    std::string label_text(*label);
    const api::KnotWright& engine = call->engine();
    auto node =
        without_interpreter_lock([&] { return api::add_node(engine, label_text, *props); });
    if (!node) return raise_engine_error(node.error());
    return new_native<api::NodeRef>(node_handle_type(), std::move(*node));
  } catch (...) {
    // A C++ exception must not unwind into the interpreter's C frames, so whatever was thrown
    // becomes the current Python error and null reports it.
    set_panic_from_current_exception();
    return nullptr;
  }
}

// The handle argument with its shared borrow, or nullopt with the argument error set; `noted`
// adds the note on joining nodes that are no handles.
std::optional<std::pair<NodeHandleObject*, Borrow>> node_handle_argument(PyObject* obj,
                                                                          std::string_view name,
                                                                          bool noted) {
  PyObject* handle = downcast_argument(obj, node_handle_type(), "NodeHandle", name);
  if (handle == nullptr) {
    if (!noted) return std::nullopt;
    note_current_error(
        "add_edge joins the NodeHandles add_node returned. Nodes a query finds, or a UUID "
        "names, are joined by a statement: MATCH (a:Person {name: $a}), (b:Person {name: $b}) "
        "CREATE (a)-[:KNOWS]->(b), or WHERE a.node_uuid = $id with a uuid.UUID parameter.");
    return std::nullopt;
  }
  auto* native = native_of<api::NodeRef>(handle);
  // Shared mode, since one call may pass the same handle as both src and dst. The borrow travels
  // back with the pointer, so it is still held when the caller reads the value.
  auto borrow = Borrow::take(native->borrow, Borrow::Mode::kShared);
  if (!borrow) return std::nullopt;
  return std::pair<NodeHandleObject*, Borrow>(native, std::move(*borrow));
}

PyObject* add_edge(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    auto bound = bind_tuple_dict_arguments_with_kwargs(kAddEdgeTable, args, kwargs);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    // Arguments given in another order (the type first or last) meet a handle where the type
    // goes: the note says where it stands, and only that, as the handles are at hand.
    const bool misordered = PyObject_TypeCheck(bound->get(1), node_handle_type());
    const auto note_order = [&] {
      if (misordered) {
        note_current_error(
            "The relationship type stands between the two handles: add_edge(src, \"KNOWS\", "
            "dst).");
      }
    };
    // With add_edge("KNOWS", a, b), a handle sits at index 1, so misordered is true. "KNOWS" then
    // fails as src without the joining note, and note_order adds the order note instead.
    auto src = node_handle_argument(bound->get(0), "src", !misordered);
    if (!src) {
      note_order();
      return nullptr;
    }
    auto rel_type = extract_string_argument(bound->get(1), "rel_type");
    // With add_edge(a, b, "KNOWS"), src passes and b fails here as the type, so the order note is
    // added at this point. A plain wrong type, such as a number, gets no note.
    if (!rel_type) {
      note_order();
      return nullptr;
    }
    // Reaching this step means index 1 held a string, so the order was right and the joining note
    // is the one that fits a bad dst.
    auto dst = node_handle_argument(bound->get(2), "dst", true);
    if (!dst || !ensure_engine_open(*call)) return nullptr;
    auto props = py_props_to_property_map(bound->kwargs());
    if (!props) return nullptr;
    // Both refs are copied while the interpreter lock and the borrows are held, so the unlocked
    // call works on its own values and touches no Python object.
    api::NodeRef src_ref = src->first->value;
    api::NodeRef dst_ref = dst->first->value;
    std::string rel_text(*rel_type);
    const api::KnotWright& engine = call->engine();
    auto edge = without_interpreter_lock(
        [&] { return api::add_edge(engine, src_ref, rel_text, dst_ref, *props); });
    if (!edge) return raise_engine_error(edge.error());
    return new_native<api::EdgeRef>(edge_handle_type(), std::move(*edge));
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// The table ends without a null entry, so its length comes from the span and a reader must not
// scan for a sentinel. Functions taking keywords have three parameters while PyCFunction has two,
// hence the cast through void (*)() and the METH_KEYWORDS flag that tells the interpreter the real
// signature.
const PyMethodDef kConstructionMethods[] = {
    {"add_node", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add_node)),
     METH_VARARGS | METH_KEYWORDS,
     "add_node($self, label, **props)\n--\n\nAdd one node and return its UUID handle.\n\n"
     "Each keyword is a property: None, bool, int, float, str, or a list of them; a date or "
     "time goes in as its ISO text. Each call publishes a generation: load many nodes with "
     "`add_nodes`."},
    {"add_edge", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add_edge)),
     METH_VARARGS | METH_KEYWORDS,
     "add_edge($self, src, rel_type, dst, **props)\n--\n\n"
     "Add one directed edge between two node handles and return its UUID handle.\n\n"
     "`src` and `dst` are the `NodeHandle`s `add_node` returned; nodes a query finds are "
     "joined by a statement (`MATCH (a ...), (b ...) CREATE (a)-[:T]->(b)`). Keywords are "
     "properties, as for `add_node`."},
};

}  // namespace

std::span<const PyMethodDef> engine_construction_methods() { return kConstructionMethods; }

}  // namespace kw::bindings
