/*
 * Turns Python lists and dicts into one typed composite transaction request and publishes it. The
 * entry point checks the outer argument types and the engine, then decode_composite_request
 * converts the mutations and each knowledge section, running a decoder per entry that reads fields
 * through Entry and builds the record with its own make. The first failure sets a Python error and
 * ends the decode, and since publishing starts only after all of it succeeded, a bad entry means
 * nothing was sent to the engine. Decoding needs the interpreter lock; the publish call runs
 * without it. A separate function computes a provenance UUID through the same event construction,
 * with no engine.
 */
#include "bindings/composite/composite_request.h"

#include <arrow/record_batch.h>
#include <arrow/table.h>

#include <string>
#include <vector>

#include "api/composite/composite_publication.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/args.h"
#include "bindings/module/arrow_bridge.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/values/value_conversion.h"
#include "contract/hashing/fingerprint.h"

namespace kw::bindings {

namespace {

using namespace kw::knowledge;
using composite::GraphMutation;
using composite::MutationKind;

// Reads one entry dict by key, in its own storage (a dict subclass's lookups are not asked).
class Entry final {
 public:
  // Holds a plain pointer and takes no reference, so the dict must outlive the Entry. The values
  // that required and optional return are borrowed from the dict as well.
  explicit Entry(PyObject* dict) : dict_(dict) {}

  // The value, or nullptr with TypeError "composite entry requires {key}" when missing.
  PyObject* required(const char* key) const {
    // Null has two meanings, told apart by whether an error is pending. A failed lookup keeps its
    // own error; only a key that is really missing gets the TypeError. A stored None counts as
    // found and is returned.
    PyObject* found = lookup(key);
    if (found == nullptr && !PyErr_Occurred()) {
      PyErr_SetString(PyExc_TypeError, ("composite entry requires " + std::string(key)).c_str());
    }
    return found;
  }
  // None for a missing key; nullptr only on a lookup failure.
  PyObject* optional(const char* key, bool& failed) const {
    // A missing key, a stored None and a failed lookup all come back as nullptr. `failed` is true
    // only for the last, so callers test it before they treat null as absent.
    PyObject* found = lookup(key);
    failed = found == nullptr && PyErr_Occurred();
    return found == Py_None ? nullptr : found;
  }

  std::optional<Uuid> uuid(const char* key) const {
    PyObject* value = required(key);
    if (value == nullptr) return std::nullopt;
    return parse(value, key);
  }
  // A missing key and None are both absent; `ok` false on failure.
  std::optional<Uuid> optional_uuid(const char* key, bool& ok) const {
    // An empty result alone says nothing, so callers must test `ok`. An absent key gives empty
    // with `ok` true, a malformed UUID gives empty with `ok` false, and a good one gives the value
    // with `ok` true.
    bool failed = false;
    PyObject* value = optional(key, failed);
    ok = !failed;
    if (value == nullptr) return std::nullopt;
    auto parsed = parse(value, key);
    ok = parsed.has_value();
    return parsed;
  }
  std::optional<std::string> text(const char* key) const {
    PyObject* value = required(key);
    if (value == nullptr) return std::nullopt;
    auto s = extract_string_argument(value, key);
    if (!s) return std::nullopt;
    return std::string(*s);
  }
  std::optional<int64_t> recorded_at() const {
    PyObject* value = required("recorded_at_micros");
    if (value == nullptr) return std::nullopt;
    return extract_micros_argument(value, "recorded_at_micros");
  }
  // Kept out of line: inlined into every decoder, GCC misreads the optional as uninitialised.
  [[gnu::noinline]] std::optional<uint32_t> ordinal(const char* key) const {
    PyObject* value = required(key);
    if (value == nullptr) return std::nullopt;
    return extract_integer_argument<uint32_t>(value, key);
  }
  // Absent as nullopt inside; the outer nullopt is a failure.
  std::optional<std::optional<double>> optional_float(const char* key) const {
    // Three outcomes: None or a missing key gives an outer value holding an empty inner one, 0.5
    // gives both, and a value that does not convert gives an empty outer one with the error set.
    // Testing `!value` in a decoder therefore means failure, not absence.
    bool failed = false;
    PyObject* value = optional(key, failed);
    if (failed) return std::nullopt;
    if (value == nullptr) return std::optional<double>{};
    auto v = extract_double_argument(value, key);
    if (!v) return std::nullopt;
    return std::optional<double>(*v);
  }
  // Same two-level result as optional_float, for times in microseconds.
  std::optional<std::optional<int64_t>> optional_micros(const char* key) const {
    bool failed = false;
    PyObject* value = optional(key, failed);
    if (failed) return std::nullopt;
    if (value == nullptr) return std::optional<int64_t>{};
    auto v = extract_micros_argument(value, key);
    if (!v) return std::nullopt;
    return std::optional<int64_t>(*v);
  }

 private:
  // PyDict_GetItemWithError sets no error for a missing key, which is what lets the callers use
  // PyErr_Occurred to recognise a real failure. It also means no error may be pending when a
  // lookup starts.
  PyObject* lookup(const char* key) const {
    PyRef name = PyRef::steal(PyUnicode_FromString(key));
    if (!name) return nullptr;
    return PyDict_GetItemWithError(dict_, name.get());
  }
  // Two kinds of failure: a value that is not text is refused by the extraction, and text that is
  // not a UUID raises the parser's own error.
  static std::optional<Uuid> parse(PyObject* value, const char* key) {
    auto s = extract_string_argument(value, key);
    if (!s) return std::nullopt;
    auto parsed = parse_uuid_argument(*s);
    if (!parsed) {
      raise_engine_error(parsed.error());
      return std::nullopt;
    }
    return *parsed;
  }
  PyObject* dict_;
};

// Matches an enumerated text, raising "{message} {quoted}" (or `message` alone when
// `quoted` is false) for an unknown one.
template <typename E>
std::optional<E> enumerated(const Entry& entry, const char* key,
                            std::optional<E> (*parse)(std::string_view), std::string_view message,
                            bool quoted = true) {
  // The parse function only answers whether it knows the text, so the message is made here. An
  // unknown role in a lineage entry gives the lineage role message, a space, and the offending
  // text in quoted form.
  auto text = entry.text(key);
  if (!text) return std::nullopt;
  auto parsed = parse(*text);
  if (!parsed) {
    raise_engine_error(KwError::validation(
        quoted ? std::string(message) + " " + quote_literal(*text) : std::string(message)));
    return std::nullopt;
  }
  return parsed;
}

// Passes a record through or raises its make error under one common prefix, so the decoders can
// end with a single return. Rules between a record's fields are thus reported from here, after
// each field has converted by itself.
template <typename T>
std::optional<T> built(KnowledgeResult<T> result) {
  if (!result) {
    raise_engine_error(KwError::validation("invalid composite participant: " +
                                           result.error().message()));
    return std::nullopt;
  }
  return std::move(*result);
}

// The same for provenance records, chosen by the result type; it differs only in how the error's
// text is obtained.
template <typename T>
std::optional<T> built(provenance::ProvenanceResult<T> result) {
  if (!result) {
    raise_engine_error(KwError::validation("invalid composite participant: " +
                                           result.error().to_string()));
    return std::nullopt;
  }
  return std::move(*result);
}

// Shared by the event decoder and composite_provenance_uuid, so an unknown kind gives the same
// error in both.
std::optional<provenance::ProvenanceEventKind> event_kind_of(std::string_view text) {
  auto kind = provenance::parse_event_kind(text);
  if (!kind) {
    raise_engine_error(KwError::validation("unknown composite provenance event_kind " +
                                           quote_literal(text)));
  }
  return kind;
}

// An absent dict and a failure must stay apart: no `properties` key, or None, gives an empty map,
// while nullopt means an error is set.
std::optional<composite::PropertyMap> mutation_properties(PyObject* entry) {
  bool failed = false;
  PyObject* props = Entry(entry).optional("properties", failed);
  if (failed) return std::nullopt;
  if (props == nullptr) return composite::PropertyMap{};
  if (!PyDict_Check(props)) {
    PyErr_SetString(PyExc_TypeError, "composite mutation properties must be a dict");
    return std::nullopt;
  }
  auto map = py_props_to_property_map(props);
  if (!map) return std::nullopt;
  // The converted properties are copied over because a mutation stores them in a different map
  // type.
  return composite::PropertyMap(map->begin(), map->end());
}

std::optional<GraphMutation> decode_graph_mutation(PyObject* obj) {
  if (!PyDict_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "graph_mutations entries must be dictionaries");
    return std::nullopt;
  }
  const Entry entry(obj);
  bool failed = false;
  // `kind` is read first and wins when both keys are given. With `kind` missing or None the text
  // comes from `op`, so an entry with neither fails with "composite entry requires op".
  PyObject* kind_value = entry.optional("kind", failed);
  if (failed) return std::nullopt;
  std::optional<std::string> kind_text;
  if (kind_value != nullptr) {
    auto s = extract_string_argument(kind_value, "kind");
    if (!s) return std::nullopt;
    kind_text = std::string(*s);
  } else {
    kind_text = entry.text("op");
    if (!kind_text) return std::nullopt;
  }
  const auto kind = composite::parse_mutation_kind(*kind_text);
  if (!kind) {
    // An unknown mutation kind is a TypeError, whereas unknown texts in the knowledge sections are
    // raised as validation errors through `enumerated`.
    PyErr_SetString(PyExc_TypeError,
                    ("unknown composite graph mutation kind " + quote_literal(*kind_text)).c_str());
    return std::nullopt;
  }
  // Only the fields that the kind uses are filled below; the rest keep their defaults, so a
  // consumer has to look at the kind first.
  GraphMutation m;
  m.kind = *kind;
  // The key must be present, but its value may be None: required returns a stored None, which then
  // goes to the property conversion like any other value.
  const auto value_of = [&]() -> bool {
    PyObject* value = entry.required("value");
    if (value == nullptr) return false;
    auto converted = py_to_property_value(value);
    if (!converted) return false;
    m.value = std::move(*converted);
    return true;
  };
  // These two turn an optional into a bool so the reads can be chained. When one is empty its
  // error is already set, and the chain stops before a later read could raise another.
  const auto take = [](std::optional<Uuid> u, Uuid& out) {
    if (!u) return false;
    out = *u;
    return true;
  };
  const auto take_text = [](std::optional<std::string> t, std::string& out) {
    if (!t) return false;
    out = std::move(*t);
    return true;
  };
  // There is no default label, so a kind added to the enum needs a case here; without one its
  // entry would be returned with nothing but the kind set.
  switch (m.kind) {
    case MutationKind::kCreateNode: {
      if (!take(entry.uuid("node_uuid"), m.uuid) || !take_text(entry.text("label"), m.label)) {
        return std::nullopt;
      }
      auto props = mutation_properties(obj);
      if (!props) return std::nullopt;
      m.properties = std::move(*props);
      break;
    }
    case MutationKind::kCreateEdge: {
      // The relationship type goes into the same `label` field that holds a node's label. The edge
      // needs its own UUID and both endpoints before its properties are looked at.
      if (!take(entry.uuid("edge_uuid"), m.uuid) || !take_text(entry.text("rel_type"), m.label) ||
          !take(entry.uuid("source_uuid"), m.source_uuid) ||
          !take(entry.uuid("target_uuid"), m.target_uuid)) {
        return std::nullopt;
      }
      auto props = mutation_properties(obj);
      if (!props) return std::nullopt;
      m.properties = std::move(*props);
      break;
    }
    // A deletion needs nothing but the UUID; other keys in the entry are not read.
    case MutationKind::kDeleteNode:
      if (!take(entry.uuid("node_uuid"), m.uuid)) return std::nullopt;
      break;
    case MutationKind::kDeleteEdge:
      if (!take(entry.uuid("edge_uuid"), m.uuid)) return std::nullopt;
      break;
    case MutationKind::kSetNodeProperty:
    case MutationKind::kSetEdgeProperty:
      // Node and edge forms share the code, and the kind picks which UUID key is required. An
      // entry that sets an edge property but carries only `node_uuid` fails with a missing
      // `edge_uuid`.
      if (!take(entry.uuid(m.kind == MutationKind::kSetNodeProperty ? "node_uuid" : "edge_uuid"),
                m.uuid) ||
          !take_text(entry.text("property"), m.property) || !value_of()) {
        return std::nullopt;
      }
      break;
    case MutationKind::kRemoveNodeProperty:
    case MutationKind::kRemoveEdgeProperty:
      // Like setting a property, but `value` is not read, so it may be left out.
      if (!take(entry.uuid(m.kind == MutationKind::kRemoveNodeProperty ? "node_uuid"
                                                                        : "edge_uuid"),
                m.uuid) ||
          !take_text(entry.text("property"), m.property)) {
        return std::nullopt;
      }
      break;
  }
  return m;
}

// The entries of one section: a list of dicts checked whole before any entry converts.
std::optional<std::vector<PyRef>> section_entries(PyObject* knowledge, std::string_view key) {
  // An empty vector is a success: it stands for no knowledge argument, for a missing section and
  // for a section given as None. Only nullopt is a failure.
  std::vector<PyRef> out;
  if (knowledge == nullptr) return out;
  PyRef name = PyRef::steal(PyUnicode_FromStringAndSize(key.data(),
                                                        static_cast<Py_ssize_t>(key.size())));
  if (!name) return std::nullopt;
  PyObject* section = PyDict_GetItemWithError(knowledge, name.get());
  if (section == nullptr) {
    if (PyErr_Occurred()) return std::nullopt;
    return out;
  }
  if (section == Py_None) return out;
  if (!PyList_Check(section)) {
    PyErr_SetString(PyExc_TypeError,
                    ("composite knowledge." + std::string(key) + " must be a list").c_str());
    return std::nullopt;
  }
  // The length is read once, which suffices because the loop only checks types and collects
  // references; the conversions, which may call into Python, start after it has ended.
  const Py_ssize_t n = PyList_Size(section);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(section, i);
    if (!PyDict_Check(item)) {
      PyErr_SetString(PyExc_TypeError, ("composite knowledge." + std::string(key) +
                                        " entries must be dictionaries")
                                           .c_str());
      return std::nullopt;
    }
    // PyList_GetItem lends its reference, so it is wrapped with borrow rather than steal. The
    // collected entries then no longer depend on the list while they are decoded.
    out.push_back(PyRef::borrow(item));
  }
  return out;
}

// Stops at the first entry that fails, with the earlier ones already in `out`. That is harmless
// because decode_composite_request then gives up the whole request.
template <typename T, typename F>
bool decode_section(PyObject* knowledge, std::string_view key, std::vector<T>& out, F decode) {
  auto entries = section_entries(knowledge, key);
  if (!entries) return false;
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    auto record = decode(Entry(e.get()));
    if (!record) return false;
    out.push_back(std::move(*record));
  }
  return true;
}

// The event's own UUID is not an input: it comes out of make, from the operation, kind, actor and
// time.
std::optional<provenance::ProvenanceEvent> decode_provenance_event(const Entry& e) {
  auto operation = e.uuid("operation_uuid");
  if (!operation) return std::nullopt;
  auto kind_text = e.text("event_kind");
  if (!kind_text) return std::nullopt;
  auto kind = event_kind_of(*kind_text);
  if (!kind) return std::nullopt;
  bool ok = true;
  auto actor = e.optional_uuid("actor_uuid", ok);
  if (!ok) return std::nullopt;
  auto at = e.recorded_at();
  if (!at) return std::nullopt;
  auto event = built(provenance::ProvenanceEvent::make(*operation, *kind, actor, *at));
  if (!event) return std::nullopt;
  // A UUID given by the caller serves as a check only. Leaving it out is accepted, an equal one
  // changes nothing, and a different one is refused, so the derived identity is the one that is
  // kept.
  auto given = e.optional_uuid("provenance_uuid", ok);
  if (!ok) return std::nullopt;
  if (given && *given != event->provenance_uuid) {
    raise_engine_error(KwError::validation(
        "composite provenance_uuid does not match the derived identity"));
    return std::nullopt;
  }
  return event;
}

// Like the decoders after it, this reads one field at a time and returns at the first failure. The
// order of the reads therefore decides which of several bad fields is reported: here a bad
// subject_uuid hides a bad role.
std::optional<provenance::LineageRecord> decode_lineage(const Entry& e) {
  auto provenance_uuid = e.uuid("provenance_uuid");
  if (!provenance_uuid) return std::nullopt;
  auto subject = e.uuid("subject_uuid");
  if (!subject) return std::nullopt;
  auto kind = enumerated(e, "subject_kind", &provenance::parse_subject_kind,
                         "unknown composite lineage subject_kind");
  if (!kind) return std::nullopt;
  auto role = enumerated(e, "role", &provenance::parse_lineage_role,
                         "unknown composite lineage role");
  if (!role) return std::nullopt;
  auto ordinal = e.ordinal("ordinal");
  if (!ordinal) return std::nullopt;
  return built(provenance::LineageRecord::make(*provenance_uuid, *subject, *kind, *role, *ordinal));
}

std::optional<AssertionRecord> decode_assertion(const Entry& e) {
  auto uuid = e.uuid("assertion_uuid");
  if (!uuid) return std::nullopt;
  auto claim = e.text("claim");
  if (!claim) return std::nullopt;
  auto prov = e.uuid("provenance_uuid");
  if (!prov) return std::nullopt;
  auto at = e.recorded_at();
  if (!at) return std::nullopt;
  // The claim is moved into the record, so the local must not be used past this point.
  return built(AssertionRecord::make(*uuid, std::move(*claim), *prov, *at));
}

std::optional<AssertionGraphRef> decode_graph_ref(const Entry& e) {
  auto assertion = e.uuid("assertion_uuid");
  if (!assertion) return std::nullopt;
  auto graph = e.uuid("graph_uuid");
  if (!graph) return std::nullopt;
  auto kind = enumerated(e, "graph_kind", &parse_graph_ref_kind, "unknown composite graph_kind");
  if (!kind) return std::nullopt;
  auto role = enumerated(e, "role", &parse_graph_ref_role,
                         "unknown composite assertion graph role");
  if (!role) return std::nullopt;
  // The position is required and comes from the entry itself; it is not taken from the place of
  // the dict in the list.
  auto ordinal = e.ordinal("ordinal");
  if (!ordinal) return std::nullopt;
  return built(AssertionGraphRef::make(*assertion, *graph, *kind, *role, *ordinal));
}

std::optional<ConfidenceAssessment> decode_assessment(const Entry& e) {
  auto uuid = e.uuid("confidence_uuid");
  if (!uuid) return std::nullopt;
  auto assertion = e.uuid("assertion_uuid");
  if (!assertion) return std::nullopt;
  auto policy = enumerated(e, "policy", &parse_confidence_policy,
                           "unknown composite confidence policy");
  if (!policy) return std::nullopt;
  // `value` stays optional after this test. Passing the inner optional to make leaves it to the
  // record to decide whether the policy allows an assessment without a number.
  auto value = e.optional_float("value");
  if (!value) return std::nullopt;
  auto prov = e.uuid("provenance_uuid");
  if (!prov) return std::nullopt;
  auto at = e.recorded_at();
  if (!at) return std::nullopt;
  return built(ConfidenceAssessment::make(*uuid, *assertion, *policy, *value, *prov, *at));
}

// Links one assessment to another that fed into it. Neither a provenance UUID nor a time is read
// for such a row.
std::optional<ConfidenceInput> decode_input(const Entry& e) {
  auto uuid = e.uuid("confidence_uuid");
  if (!uuid) return std::nullopt;
  auto input = e.uuid("input_confidence_uuid");
  if (!input) return std::nullopt;
  auto value = e.optional_float("input_value");
  if (!value) return std::nullopt;
  auto ordinal = e.ordinal("ordinal");
  if (!ordinal) return std::nullopt;
  return built(ConfidenceInput::make(*uuid, *input, *value, *ordinal));
}

std::optional<EvidenceLink> decode_evidence(const Entry& e) {
  auto uuid = e.uuid("evidence_uuid");
  if (!uuid) return std::nullopt;
  auto assertion = e.uuid("assertion_uuid");
  if (!assertion) return std::nullopt;
  auto source = e.uuid("source_uuid");
  if (!source) return std::nullopt;
  auto kind = enumerated(e, "source_kind", &parse_evidence_source_kind,
                         "unknown composite evidence source_kind");
  if (!kind) return std::nullopt;
  auto role = enumerated(e, "role", &parse_evidence_role, "unknown composite evidence role");
  if (!role) return std::nullopt;
  // A missing weight is passed on as absent and is not replaced by 0 or 1, so the record can tell
  // it from a weight that was given.
  auto weight = e.optional_float("weight");
  if (!weight) return std::nullopt;
  auto prov = e.uuid("provenance_uuid");
  if (!prov) return std::nullopt;
  auto at = e.recorded_at();
  if (!at) return std::nullopt;
  return built(EvidenceLink::make(*uuid, *assertion, *source, *kind, *role, *weight, *prov, *at));
}

std::optional<std::string> reasoning_content(PyObject* value) {
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    // The explicit size keeps null characters inside the text. Text that has no UTF-8 form, such
    // as a lone surrogate, fails here with Python's own encoding error, not with the message at
    // the end.
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) return std::nullopt;
    return std::string(data, static_cast<size_t>(size));
  }
  // None and integers, and so True and False, go straight to the TypeError without being tried as
  // bytes. For anything else the extraction decides.
  if (value != Py_None && !PyLong_Check(value)) {
    auto bytes = extract_bytes_argument(value, "content");
    if (bytes) return std::string(bytes->begin(), bytes->end());
    // The extraction's error is dropped so that each unsuitable type ends in the one message that
    // names both accepted types.
    PyErr_Clear();
  }
  PyErr_SetString(PyExc_TypeError, "composite reasoning content must be str or bytes");
  return std::nullopt;
}

std::optional<ReasoningRecord> decode_reasoning(const Entry& e) {
  // The content is read before the identifiers, so an entry lacking both its content and its UUID
  // reports the content.
  PyObject* raw = e.required("content");
  if (raw == nullptr) return std::nullopt;
  auto content = reasoning_content(raw);
  if (!content) return std::nullopt;
  auto uuid = e.uuid("reasoning_uuid");
  if (!uuid) return std::nullopt;
  auto assertion = e.uuid("assertion_uuid");
  if (!assertion) return std::nullopt;
  auto kind = enumerated(e, "kind", &parse_reasoning_kind, "unknown composite reasoning kind");
  if (!kind) return std::nullopt;
  auto format = enumerated(e, "content_format", &parse_reasoning_content_format,
                           "unknown composite reasoning content_format");
  if (!format) return std::nullopt;
  // `ok` is needed because reasoning that supersedes nothing is normal: an empty `supersedes` with
  // `ok` true goes on to make as absent.
  bool ok = true;
  auto supersedes = e.optional_uuid("supersedes_reasoning_uuid", ok);
  if (!ok) return std::nullopt;
  auto prov = e.uuid("provenance_uuid");
  if (!prov) return std::nullopt;
  auto at = e.recorded_at();
  if (!at) return std::nullopt;
  return built(ReasoningRecord::make(*uuid, *assertion, *kind, *format, std::move(*content),
                                     supersedes, *prov, *at));
}

std::optional<AssertionStatusEvent> decode_status(const Entry& e) {
  auto uuid = e.uuid("status_event_uuid");
  if (!uuid) return std::nullopt;
  auto assertion = e.uuid("assertion_uuid");
  if (!assertion) return std::nullopt;
  // Passing false leaves the offending text out, so the message is just "unknown assertion
  // status".
  auto status = enumerated(e, "status", &parse_assertion_status, "unknown assertion status", false);
  if (!status) return std::nullopt;
  bool ok = true;
  // The confidence and reasoning links are independent of each other, and either may be absent.
  // `ok` can be reused because each call sets it anew.
  auto confidence = e.optional_uuid("confidence_uuid", ok);
  if (!ok) return std::nullopt;
  auto reasoning = e.optional_uuid("reasoning_uuid", ok);
  if (!ok) return std::nullopt;
  auto prov = e.uuid("provenance_uuid");
  if (!prov) return std::nullopt;
  auto at = e.recorded_at();
  if (!at) return std::nullopt;
  return built(AssertionStatusEvent::make(*uuid, *assertion, *status, confidence, reasoning, *prov,
                                          *at));
}

// A status event may leave out its reasoning, but a supersession must name one, together with the
// status event and both assertions.
std::optional<AssertionSupersession> decode_supersession(const Entry& e) {
  auto uuid = e.uuid("supersession_uuid");
  if (!uuid) return std::nullopt;
  auto prior = e.uuid("prior_assertion_uuid");
  if (!prior) return std::nullopt;
  auto replacement = e.uuid("replacement_assertion_uuid");
  if (!replacement) return std::nullopt;
  auto status = e.uuid("status_event_uuid");
  if (!status) return std::nullopt;
  auto reasoning = e.uuid("reasoning_uuid");
  if (!reasoning) return std::nullopt;
  auto prov = e.uuid("provenance_uuid");
  if (!prov) return std::nullopt;
  auto at = e.recorded_at();
  if (!at) return std::nullopt;
  return built(AssertionSupersession::make(*uuid, *prior, *replacement, *status, *reasoning, *prov,
                                           *at));
}

std::optional<HypothesisGroup> decode_group(const Entry& e) {
  auto uuid = e.uuid("group_uuid");
  if (!uuid) return std::nullopt;
  auto key = e.text("question_key");
  if (!key) return std::nullopt;
  auto prov = e.uuid("provenance_uuid");
  if (!prov) return std::nullopt;
  auto at = e.recorded_at();
  if (!at) return std::nullopt;
  return built(HypothesisGroup::make(*uuid, std::move(*key), *prov, *at));
}

std::optional<HypothesisMembershipEvent> decode_membership(const Entry& e) {
  auto uuid = e.uuid("membership_event_uuid");
  if (!uuid) return std::nullopt;
  // Read from the entry as a required field; it is not filled in from the request's
  // operation_uuid.
  auto operation = e.uuid("operation_uuid");
  if (!operation) return std::nullopt;
  auto group = e.uuid("group_uuid");
  if (!group) return std::nullopt;
  auto assertion = e.uuid("assertion_uuid");
  if (!assertion) return std::nullopt;
  auto action = enumerated(e, "action", &parse_membership_action,
                           "unknown composite hypothesis membership action");
  if (!action) return std::nullopt;
  auto reasoning = e.uuid("reasoning_uuid");
  if (!reasoning) return std::nullopt;
  auto prov = e.uuid("provenance_uuid");
  if (!prov) return std::nullopt;
  auto at = e.recorded_at();
  if (!at) return std::nullopt;
  return built(HypothesisMembershipEvent::make(*uuid, *operation, *group, *assertion, *action,
                                               *reasoning, *prov, *at));
}

std::optional<HypothesisSelectionEvent> decode_selection(const Entry& e) {
  auto uuid = e.uuid("selection_event_uuid");
  if (!uuid) return std::nullopt;
  auto operation = e.uuid("operation_uuid");
  if (!operation) return std::nullopt;
  auto group = e.uuid("group_uuid");
  if (!group) return std::nullopt;
  bool ok = true;
  // An absent or None selection is no error here: it reaches make as empty, so an event can be
  // decoded that selects no assertion.
  auto selected = e.optional_uuid("selected_assertion_uuid", ok);
  if (!ok) return std::nullopt;
  auto reasoning = e.uuid("reasoning_uuid");
  if (!reasoning) return std::nullopt;
  auto prov = e.uuid("provenance_uuid");
  if (!prov) return std::nullopt;
  auto at = e.recorded_at();
  if (!at) return std::nullopt;
  return built(HypothesisSelectionEvent::make(*uuid, *operation, *group, selected, *reasoning,
                                              *prov, *at));
}

std::optional<AssertionValidityEvent> decode_validity(const Entry& e) {
  auto uuid = e.uuid("validity_event_uuid");
  if (!uuid) return std::nullopt;
  auto assertion = e.uuid("assertion_uuid");
  if (!assertion) return std::nullopt;
  // Each bound may be missing by itself. With valid_from 5 and valid_to None, make receives 5 and
  // an empty end; how the two relate is left to the record.
  auto from = e.optional_micros("valid_from");
  if (!from) return std::nullopt;
  auto to = e.optional_micros("valid_to");
  if (!to) return std::nullopt;
  bool ok = true;
  auto reasoning = e.optional_uuid("reasoning_uuid", ok);
  if (!ok) return std::nullopt;
  auto prov = e.uuid("provenance_uuid");
  if (!prov) return std::nullopt;
  auto at = e.recorded_at();
  if (!at) return std::nullopt;
  return built(AssertionValidityEvent::make(*uuid, *assertion, *from, *to, reasoning, *prov, *at));
}

// The counterpart of Entry's UUID parsing for values that are arguments and not dict fields, with
// the same two failures: not text, or text that is not a UUID.
std::optional<Uuid> uuid_text(PyObject* obj, const char* name) {
  auto s = extract_string_argument(obj, name);
  if (!s) return std::nullopt;
  auto parsed = parse_uuid_argument(*s);
  if (!parsed) {
    raise_engine_error(parsed.error());
    return std::nullopt;
  }
  return *parsed;
}

// Two keywords are required, and the positions are used by the body: knowledge is 2, the actor 3
// and the contract version 4.
constexpr KeywordParameter kPublishKeywords[] = {{"operation_uuid", true},
                                                 {"graph_mutations", true},
                                                 {"knowledge"},
                                                 {"actor_uuid"},
                                                 {"contract_version"}};
constexpr ParameterTable kPublishTable{"KnotWright", "publish_composite_transaction", {}, 0,
                                       kPublishKeywords};

// The receipt as a pyarrow.Table.
PyObject* publish_composite_to_table(const api::KnotWright& engine,
                                     const composite::CompositeTransactionRequest& request) {
  // By now the request is built of C++ values, so the engine can work on it while other Python
  // threads run.
  auto receipt =
      without_interpreter_lock([&] { return api::publish_composite_transaction(engine, request); });
  if (!receipt) return raise_engine_error(receipt.error());
  // The receipt is a single record batch; wrapping it as a table of one batch gives the form that
  // table_to_pyarrow takes.
  auto table = arrow::Table::FromRecordBatches((*receipt)->schema(), {*receipt});
  if (!table.ok()) return raise_engine_error(KwError::execution(table.status().message()));
  return table_to_pyarrow(*table);
}

PyObject* publish_composite_transaction(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Exceptions are not caught in this function; it must be reached through publish_entry, whose
  // guard does that.
  auto bound = bind_tuple_dict_arguments(kPublishTable, args, kwargs);
  if (!bound) return nullptr;
  auto call = borrow_engine(self);
  if (!call) return nullptr;
  // Only the type is checked at this stage. The text is parsed in decode_composite_request, after
  // the open check, so a closed engine is reported before a malformed UUID or a bad entry.
  auto operation = extract_string_argument(bound->get(0), "operation_uuid");
  if (!operation) return nullptr;
  PyObject* mutations = extract_list_argument(bound->get(1), "graph_mutations");
  if (mutations == nullptr) return nullptr;
  PyObject* knowledge = bound->get_optional(2);
  // Null means no knowledge at all, so a graph-only transaction skips the dict check.
  if (knowledge != nullptr && extract_dict_argument(knowledge, "knowledge") == nullptr) {
    return nullptr;
  }
  PyObject* actor = bound->get_optional(3);
  if (actor != nullptr && !extract_string_argument(actor, "actor_uuid")) return nullptr;
  uint32_t contract_version = 1;
  // Read with get, not get_optional, so only leaving the argument out gives 1; an explicit None
  // goes on to the integer extraction.
  if (PyObject* given = bound->get(4)) {
    auto v = extract_integer_argument<uint32_t>(given, "contract_version");
    if (!v) return nullptr;
    contract_version = *v;
  }
  if (!ensure_engine_open(*call)) return nullptr;
  auto request = decode_composite_request(bound->get(0), mutations, knowledge, actor,
                                          contract_version);
  if (!request) return nullptr;
  return publish_composite_to_table(call->engine(), *request);
}

PyObject* publish_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The guard keeps C++ exceptions from crossing into CPython, which cannot unwind them.
  return guarded([&] { return publish_composite_transaction(self, args, kwargs); });
}

// Uses the tuple and dict calling form, not the argument array of the checkpoint methods, so the
// flags and the binder differ from theirs.
const PyMethodDef kCompositeMethods[] = {
    {"publish_composite_transaction", as_py_cfunction(&publish_entry),
     METH_VARARGS | METH_KEYWORDS,
     "publish_composite_transaction($self, *, operation_uuid, graph_mutations, knowledge=None, "
     "actor_uuid=None, contract_version=1)\n--\n\n"
     "Publish graph mutations together with provenance and knowledge rows as one generation; "
     "returns the one-row receipt. The same request under the same operation_uuid replays the "
     "receipt and publishes nothing."},
};

// The first three are required and the actor may be left out, matching the get_optional read of
// position 3.
constexpr std::string_view kProvenanceUuidPositional[] = {"operation_uuid", "event_kind",
                                                          "recorded_at_micros", "actor_uuid"};
constexpr ParameterTable kProvenanceUuidTable{"", "composite_provenance_uuid",
                                              kProvenanceUuidPositional, 3, {}};

}  // namespace

// Expects its caller to have checked the containers: graph_mutations must be a list, knowledge a
// dict or null, and actor_uuid null when absent. Nullopt means a Python error is set and the
// partial request is gone.
std::optional<composite::CompositeTransactionRequest> decode_composite_request(
    PyObject* operation_uuid, PyObject* graph_mutations, PyObject* knowledge,
    PyObject* actor_uuid, uint32_t contract_version) {
  composite::CompositeTransactionRequest request;
  auto operation = uuid_text(operation_uuid, "operation_uuid");
  if (!operation) return std::nullopt;
  request.operation_uuid = *operation;
  if (actor_uuid != nullptr) {
    auto actor = uuid_text(actor_uuid, "actor_uuid");
    if (!actor) return std::nullopt;
    request.actor_uuid = *actor;
  }
  const Py_ssize_t n = PyList_Size(graph_mutations);
  request.graph_mutations.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Mutations are checked and converted one by one, so a non-dict at position 2 is noticed only
    // after entries 0 and 1 have converted. The knowledge sections instead check all their entries
    // first.
    PyRef item = PyRef::borrow(PyList_GetItem(graph_mutations, i));
    auto m = decode_graph_mutation(item.get());
    if (!m) return std::nullopt;
    request.graph_mutations.push_back(std::move(*m));
  }
  auto& k = request.knowledge;
  // The sections decode in this order and stop at the first failure, so an error in `lineage` is
  // raised without looking at `assertions`. Each one is found by its key, so the order of the
  // caller's dict does not matter, and keys not listed here are not read.
  const bool decoded =
      decode_section(knowledge, "provenance_events", k.provenance_events,
                     decode_provenance_event) &&
      decode_section(knowledge, "lineage", k.lineage, decode_lineage) &&
      decode_section(knowledge, "assertions", k.assertions, decode_assertion) &&
      decode_section(knowledge, "assertion_graph_refs", k.assertion_graph_refs, decode_graph_ref) &&
      decode_section(knowledge, "confidence_assessments", k.confidence_assessments,
                     decode_assessment) &&
      decode_section(knowledge, "confidence_inputs", k.confidence_inputs, decode_input) &&
      decode_section(knowledge, "evidence", k.evidence, decode_evidence) &&
      decode_section(knowledge, "reasoning", k.reasoning, decode_reasoning) &&
      decode_section(knowledge, "assertion_status", k.assertion_status, decode_status) &&
      decode_section(knowledge, "assertion_supersessions", k.assertion_supersessions,
                     decode_supersession) &&
      decode_section(knowledge, "hypothesis_groups", k.hypothesis_groups, decode_group) &&
      decode_section(knowledge, "hypothesis_membership", k.hypothesis_membership,
                     decode_membership) &&
      decode_section(knowledge, "hypothesis_selection", k.hypothesis_selection, decode_selection) &&
      decode_section(knowledge, "assertion_validity", k.assertion_validity, decode_validity);
  if (!decoded) return std::nullopt;
  // Raises 0 to 1 and leaves larger values alone: 0 gives 1, 1 gives 1 and 3 gives 3.
  request.contract_version = std::max<uint32_t>(contract_version, 1);
  return request;
}

std::span<const PyMethodDef> engine_composite_methods() { return kCompositeMethods; }

// Lets a caller learn an event's UUID before publishing, for use as provenance_uuid in other rows.
// It agrees with the publish path because both build the event with the same make from the same
// four values.
PyObject* composite_provenance_uuid(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_tuple_dict_arguments(kProvenanceUuidTable, args, kwargs);
    if (!bound) return nullptr;
    auto operation_text = extract_string_argument(bound->get(0), "operation_uuid");
    if (!operation_text) return nullptr;
    auto kind_text = extract_string_argument(bound->get(1), "event_kind");
    if (!kind_text) return nullptr;
    // The types of all arguments are checked before any text is parsed. With the operation "abc"
    // and a time of the wrong type, the time is the one reported.
    auto at = extract_micros_argument(bound->get(2), "recorded_at_micros");
    if (!at) return nullptr;
    PyObject* actor_obj = bound->get_optional(3);
    std::optional<std::string_view> actor_text;
    if (actor_obj != nullptr) {
      actor_text = extract_string_argument(actor_obj, "actor_uuid");
      if (!actor_text) return nullptr;
    }
    auto operation = parse_uuid_argument(*operation_text);
    if (!operation) return raise_engine_error(operation.error());
    std::optional<Uuid> actor;
    // Without an actor the event is built with an empty one, exactly as an entry without
    // `actor_uuid` is, so both give the same identity.
    if (actor_text) {
      auto parsed = parse_uuid_argument(*actor_text);
      if (!parsed) return raise_engine_error(parsed.error());
      actor = *parsed;
    }
    auto kind = event_kind_of(*kind_text);
    if (!kind) return nullptr;
    // The event exists only to have its UUID derived and is dropped on return; nothing is stored
    // or published.
    auto event = built(provenance::ProvenanceEvent::make(*operation, *kind, actor, *at));
    if (!event) return nullptr;
    const std::string text = event->provenance_uuid.to_string();
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

}  // namespace kw::bindings
