#include "bindings/ontology/document_objects.h"

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/module/args.h"
#include "ontology/doc_record_reader.h"
#include "ontology/record_feed.h"

namespace kw::bindings {

namespace {

using ontology::detail::ReadError;
using ontology::detail::ReadResult;

// The record rules of the document readers over Python objects. Every refusal is the same
// empty error: the caller then reads the object through its JSON value, whose reader words
// the failure.
class PlainObjectDecoder final {
 public:
  using Node = PyObject;
  struct Guard {};

  // Room for every record and enumeration table, so a table's entry never moves.
  explicit PlainObjectDecoder(ontology::OntologyRecordFeed* feed) : feed_(feed) {
    known_.reserve(16);
  }

  Guard enter(std::string_view) { return {}; }
  void locate(const Node&) {}
  std::unexpected<ReadError> error(std::string) const { return refuse(); }

  ReadResult<ontology::detail::RecordForm<Node>> open_record(
      const Node& node, const ontology::detail::RecordSpec& spec) {
    PyObject* dict = object(node);
    if (!PyDict_Check(dict)) return refuse();
    auto& known = known_keys(spec);
    ontology::detail::RecordForm<Node> form;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
      size_t field = 0;
      while (field < spec.fields.size() && known[field] != key) ++field;
      if (field == spec.fields.size()) {
        const auto name = str_text(key);
        if (!name) return refuse();
        field = 0;
        while (field < spec.fields.size() && spec.fields[field].name != *name) ++field;
        // A field of no record is skipped by the reader, but its value must still convert.
        if (field == spec.fields.size()) return refuse();
        known[field] = key;
      }
      // Two keys of one text (a str subclass hashing its own way): the document is read again
      // by the road that refuses a doubled key.
      for (const auto& entry : form.entries) {
        if (entry.field == field) return refuse();
      }
      form.entries.push_back({field, value});
    }
    return form;
  }

  ReadResult<std::string> text(const Node& node) {
    const auto view = str_text(object(node));
    if (!view) return refuse();
    return std::string(*view);
  }
  ReadResult<std::optional<std::string>> optional_text(const Node& node) {
    if (object(node) == Py_None) return std::optional<std::string>();
    auto read = text(node);
    if (!read) return std::unexpected(read.error());
    return std::optional<std::string>(std::move(*read));
  }
  ReadResult<bool> flag(const Node& node) {
    PyObject* obj = object(node);
    if (!PyBool_Check(obj)) return refuse();
    return obj == Py_True;
  }
  template <typename T, typename ReadOne>
  ReadResult<std::vector<T>> list(const Node& node, ReadOne read_one) {
    PyObject* obj = object(node);
    if (!PyList_Check(obj)) return refuse();
    const Py_ssize_t size = PyList_Size(obj);
    std::vector<T> out;
    out.reserve(static_cast<size_t>(size));
    // The storage reserved here holds every record and is moved, never copied, into the
    // document, so the writer may read each record as soon as it is handed over.
    constexpr auto kList = ontology::OntologyRecordFeed::list_of<T>();
    if (feed_ != nullptr) feed_->open(kList, out.data());
    try {
      for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* element = PyList_GetItem(obj, i);
        if (element == nullptr) return refuse();
        auto item = read_one(*element);
        if (!item) return std::unexpected(item.error());
        out.push_back(std::move(*item));
        if (feed_ != nullptr && out.size() % kFeedBatch == 0) feed_->advance(kList, out.size());
      }
      if (feed_ != nullptr) feed_->close(kList, out.size());
    } catch (...) {
      // The records go with `out` as this unwinds: the writer lets go of them first.
      if (feed_ != nullptr) feed_->abandon();
      throw;
    }
    return out;
  }
  template <size_t N>
  ReadResult<size_t> enumeration(const Node& node, const std::string_view (&names)[N]) {
    PyObject* obj = object(node);
    auto& known = known_spellings(names);
    for (size_t i = 0; i < N; ++i) {
      if (known[i] == obj) return i;
    }
    const auto spelling = str_text(obj);
    if (!spelling) return refuse();
    for (size_t i = 0; i < N; ++i) {
      if (names[i] == *spelling) {
        known[i] = obj;
        return i;
      }
    }
    return refuse();
  }

 private:
  // The str objects already matched to a field name or an enumeration spelling. A document
  // built in Python repeats the same key and value objects record after record, and every
  // object remembered here stays alive inside the document while it is read, so an address
  // names one text for the whole read.
  using KnownObjects = std::array<PyObject*, 32>;
  KnownObjects& known_keys(const ontology::detail::RecordSpec& spec) { return known(&spec); }
  template <size_t N>
  KnownObjects& known_spellings(const std::string_view (&names)[N]) {
    static_assert(N <= std::tuple_size_v<KnownObjects>);
    return known(names);
  }
  KnownObjects& known(const void* table) {
    for (auto& [owner, objects] : known_) {
      if (owner == table) return objects;
    }
    known_.push_back({table, KnownObjects{}});
    return known_.back().second;
  }

  std::vector<std::pair<const void*, KnownObjects>> known_;
  // Records are handed over in batches: one wake of the writer per batch, not per record.
  static constexpr size_t kFeedBatch = 512;
  ontology::OntologyRecordFeed* feed_;

  // Every refusal first stops the writer, before the records it may read go away.
  std::unexpected<ReadError> refuse() const {
    if (feed_ != nullptr) feed_->abandon();
    return std::unexpected(ReadError{});
  }
  static PyObject* object(const Node& node) { return const_cast<PyObject*>(&node); }
};

}  // namespace

std::optional<ontology::OntologyDoc> read_plain_ontology_document(
    PyObject* obj, ontology::OntologyRecordFeed* feed) {
  PlainObjectDecoder decoder(feed);
  ontology::OntologyDoc document;
  try {
    if (!ontology::detail::read_document_into(decoder, *obj, document)) return std::nullopt;
  } catch (...) {
    if (feed != nullptr) feed->abandon();
    throw;
  }
  return document;
}

}  // namespace kw::bindings
