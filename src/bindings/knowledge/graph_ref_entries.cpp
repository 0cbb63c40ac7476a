/*
 * Turns Python lists of dictionaries into C++ graph references and evidence items, one entry at a
 * time. The list functions hand an entry parser to a shared loop, which stops at the first refused
 * entry and adds its index and the expected shape to the error. An entry parser reads its keys in
 * a fixed order, so the first bad key decides the message. Failure travels as an empty optional or
 * as false with the Python error already set, and the values looked up in an entry are borrowed,
 * so they are not released here.
 */
#include "bindings/knowledge/graph_ref_entries.h"

#include <string>
#include <string_view>
#include <utility>

#include "bindings/module/args.h"
#include "bindings/module/errors.h"

namespace kw::bindings {

namespace {

void type_error(const char* message) { PyErr_SetString(PyExc_TypeError, message); }

// The entry's value under `key`, or nullptr with "{what} requires {key}" (or the lookup's own
// failure) set.
PyObject* required_value(PyObject* entry, const char* what, const char* key) {
  PyObject* value = PyDict_GetItemString(entry, key);  // borrowed
  // A null without a pending error means that the key is absent. If the lookup itself failed, its
  // error is kept and not overwritten.
  if (value == nullptr && !PyErr_Occurred()) {
    PyErr_Format(PyExc_TypeError, "%s requires %s", what, key);
  }
  return value;
}

PyObject* graph_ref_value(PyObject* entry, const char* key) {
  return required_value(entry, "graph_refs entry", key);
}

PyObject* evidence_value(PyObject* entry, const char* key) {
  return required_value(entry, "evidence entry", key);
}

// The canonical UUID text under `key`; none with the Python error set.
std::optional<Uuid> entry_uuid(PyObject* value, const char* key) {
  // A value of the wrong type fails in the helper, with the key as its argument name. Text that is
  // not a canonical UUID comes back as an engine error and becomes a Python error here.
  auto text = extract_string_argument(value, key);
  if (!text) return std::nullopt;
  auto uuid = parse_uuid_argument(*text);
  if (!uuid) {
    raise_engine_error(uuid.error());
    return std::nullopt;
  }
  return *uuid;
}

constexpr std::string_view kGraphRefShape =
    "Each graph_refs entry is a dict {\"graph_uuid\": the UUID of a node or relationship as "
    "text, \"graph_kind\": \"node\" or \"edge\", \"role\": \"subject\", \"object\" or "
    "\"context\", \"ordinal\": 0, 1, ... counted from 0 within each role}, such as "
    "{\"graph_uuid\": str(handle.uuid), \"graph_kind\": \"node\", \"role\": \"subject\", "
    "\"ordinal\": 0}.";

constexpr std::string_view kEvidenceShape =
    "Each evidence entry is a dict {\"evidence_uuid\": a new UUIDv7 as text, \"source_uuid\": "
    "the source's UUID as text, \"source_kind\": \"document\", \"observation\", "
    "\"graph_node\" or \"graph_edge\", \"role\": \"supports\", \"contradicts\" or "
    "\"context\"}, with an optional \"weight\" from 0 to 1.";

// A refused entry is told its position and the shape an entry has.
template <typename Item, typename Parse>
bool parse_entries(PyObject* list, std::vector<Item>& out, Parse parse, std::string_view what,
                   std::string_view shape) {
  const Py_ssize_t count = PyList_Size(list);
  // PyList_Size gives -1 for an object that is no list; without this test the cast below would
  // turn that into a huge reservation.
  if (count < 0) return false;
  out.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // PyList_GetItem checks the index again, so a list made shorter by Python code that ran during
    // a conversion ends in an IndexError.
    PyObject* entry = PyList_GetItem(list, i);  // borrowed
    if (entry == nullptr) return false;
    auto item = parse(entry);
    if (!item) {
      // The note joins the error the parser has set. For the second entry of graph_refs, i is 1
      // and the note starts "In graph_refs[1]. Each graph_refs entry is a dict".
      note_current_error("In " + std::string(what) + "[" + std::to_string(i) +
                         "]. " + std::string(shape));
      // Entries converted before the refused one stay in `out`, so its contents count only when
      // the result is true.
      return false;
    }
    out.push_back(std::move(*item));
  }
  return true;
}

}  // namespace

std::optional<api::GraphRefInput> parse_graph_ref_entry(PyObject* entry) {
  if (!PyDict_Check(entry)) {
    type_error("graph_refs entries must be dictionaries");
    return std::nullopt;
  }
  api::GraphRefInput ref;
  PyObject* uuid_value = graph_ref_value(entry, "graph_uuid");
  if (uuid_value == nullptr) return std::nullopt;
  auto uuid = entry_uuid(uuid_value, "graph_uuid");
  if (!uuid) return std::nullopt;
  ref.graph_uuid = *uuid;
  PyObject* kind_value = graph_ref_value(entry, "graph_kind");
  if (kind_value == nullptr) return std::nullopt;
  const auto kind_text = str_text(kind_value);
  // No text and an unknown word both leave `kind` empty, so the two cases end in the same
  // TypeError. The role below works the same way.
  const auto kind = kind_text ? knowledge::parse_graph_ref_kind(*kind_text) : std::nullopt;
  if (!kind) {
    type_error("graph_kind must be 'node' or 'edge'");
    return std::nullopt;
  }
  ref.graph_kind = *kind;
  PyObject* role_value = graph_ref_value(entry, "role");
  if (role_value == nullptr) return std::nullopt;
  const auto role_text = str_text(role_value);
  const auto role = role_text ? knowledge::parse_graph_ref_role(*role_text) : std::nullopt;
  if (!role) {
    type_error("role must be 'subject', 'object', or 'context'");
    return std::nullopt;
  }
  ref.role = *role;
  PyObject* ordinal_value = graph_ref_value(entry, "ordinal");
  if (ordinal_value == nullptr) return std::nullopt;
  // One entry is seen at a time, so the rule that ordinals count from 0 within a role cannot be
  // checked at this point.
  auto ordinal = extract_u32_argument(ordinal_value, "ordinal");
  if (!ordinal) return std::nullopt;
  ref.ordinal = *ordinal;
  return ref;
}

std::optional<api::EvidenceItem> parse_evidence_entry(PyObject* entry) {
  if (!PyDict_Check(entry)) {
    type_error("evidence entries must be dictionaries");
    return std::nullopt;
  }
  api::EvidenceItem item;
  // Pairs each key with the member it fills. The braced list keeps its order, so a bad
  // evidence_uuid is reported before a bad source_uuid.
  for (const auto& [key, target] : {std::pair{"evidence_uuid", &item.evidence_uuid},
                                    std::pair{"source_uuid", &item.source_uuid}}) {
    PyObject* value = evidence_value(entry, key);
    if (value == nullptr) return std::nullopt;
    auto uuid = entry_uuid(value, key);
    if (!uuid) return std::nullopt;
    *target = *uuid;
  }
  PyObject* kind_value = evidence_value(entry, "source_kind");
  if (kind_value == nullptr) return std::nullopt;
  const auto kind_text = str_text(kind_value);
  const auto kind = kind_text ? knowledge::parse_evidence_source_kind(*kind_text) : std::nullopt;
  if (!kind) {
    type_error("unknown evidence source kind");
    return std::nullopt;
  }
  item.source_kind = *kind;
  PyObject* role_value = evidence_value(entry, "role");
  if (role_value == nullptr) return std::nullopt;
  const auto role_text = str_text(role_value);
  const auto role = role_text ? knowledge::parse_evidence_role(*role_text) : std::nullopt;
  if (!role) {
    type_error("unknown evidence role");
    return std::nullopt;
  }
  item.role = *role;
  PyObject* weight = PyDict_GetItemString(entry, "weight");  // borrowed; absent is no weight
  if (weight == nullptr && PyErr_Occurred()) return std::nullopt;
  // An explicit None counts as an absent weight: item.weight keeps its initial state in both
  // cases.
  if (weight != nullptr && weight != Py_None) {
    // Python's own float conversion, its error raised as it is; a complex weight is no float.
    if (is_complex_number(weight)) {
      set_not_instance_error(weight, "float");
      return std::nullopt;
    }
    const double value = PyFloat_AsDouble(weight);
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a number a caller can pass, so
    // only the pending error tells the two apart.
    if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
    item.weight = value;
  }
  return item;
}

bool parse_graph_ref_entries(PyObject* list, std::vector<api::GraphRefInput>& out) {
  return parse_entries(list, out, parse_graph_ref_entry, "graph_refs", kGraphRefShape);
}

bool parse_evidence_entries(PyObject* list, std::vector<api::EvidenceItem>& out) {
  return parse_entries(list, out, parse_evidence_entry, "evidence", kEvidenceShape);
}

}  // namespace kw::bindings
