// The `analyze` verb of `KnotWright`: the structural members through the registry road, the
// embedding members' settings read from `embedding_options`.
#include <arrow/api.h>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/embeddings/analyze_embedding_options.h"
#include "api/analyst/embedding_verb.h"
#include "api/analyst/analyze_verb.h"
#include "bindings/module/args.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/analyst/invocation_descriptor_object.h"
#include "bindings/values/named_value_lists.h"
#include "bindings/values/value_conversion.h"
#include "contract/hashing/fingerprint.h"

namespace kw::bindings {

namespace {

namespace ix = algorithms::analyze_index;

// Answers the `analyze` verb and its preparation, which describes a call without running it.
// `analyze_call` binds the arguments, reads them into C++ values and resolves `by` to a catalogue
// index. That index picks the road: below `kFirstEmbedding`, `structural_options` builds the
// options; from there on, `embedding_settings` lays the caller's dictionary over the member's
// defaults and validates the result. Everything that touches Python objects happens before the
// interpreter lock is released for the engine call. Readers report failure by returning false or
// nullopt with the Python error already set, so callers just pass it on.
constexpr std::string_view kLabelPositional[] = {"label"};
constexpr KeywordParameter kAnalyzeKeywords[] = {
    {"by", true}, {"via"}, {"directed"}, {"weight"}, {"partition_property"}, {"k"},
    {"embedding_options"}};
constexpr ParameterTable kAnalyzeTable{"KnotWright", "analyze", kLabelPositional, 0,
                                      kAnalyzeKeywords, false};

// Shares the keywords of `kAnalyzeTable` and differs in the method name, so `Slot` and
// `read_analyze_arguments` serve both verbs.
constexpr ParameterTable kPrepareTable{"KnotWright", "prepare_analyze_invocation", kLabelPositional,
                                      0, kAnalyzeKeywords, false};

// Positions of the bound arguments: the positional label first, then `kAnalyzeKeywords` in order,
// which makes `kBy` 1 and `kEmbedding` 7. A keyword added or moved in the table must be added or
// moved here too.
enum Slot : size_t { kLabel, kBy, kVia, kDirected, kWeight, kPartition, kK, kEmbedding };

// The constant false lets a reader raise and fail in one statement, `return
// raise_validation(...)`.
bool raise_validation(std::string message) {
  raise_engine_error(KwError::validation(message));
  return false;
}

// An unsigned 64-bit value through `__index__`: 0 when not an integer, 1 when out of range,
// 2 on success.
int read_u64(PyObject* value, uint64_t& out) {
  // Takes whatever offers `__index__`, so `True` reads as 1 while `2.0` is refused. An exception
  // raised inside `__index__` is cleared as well and ends up as the plain "not an integer" result.
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) {
    PyErr_Clear();
    return 0;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The largest unsigned value, 2^64 - 1, has the same bits as the error return, so the pending
  // exception has to tell them apart. An input of 2^64 - 1 has none pending and succeeds; -1 and
  // 2^64 both raise OverflowError and give 1.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return 1;
  }
  // Written on success alone, so after a result of 0 or 1 the caller's default is still in place.
  out = v;
  return 2;
}

// Replaces the Python error with a validation error naming the algorithm and the key: `dimensions`
// of -3 gives "node2vec dimensions must be nonnegative". Zero passes at this point.
bool read_count(std::string_view algorithm, std::string_view key, PyObject* value, uint64_t& out) {
  const int got = read_u64(value, out);
  if (got == 2) return true;
  return raise_validation(std::string(algorithm) + " " + std::string(key) +
                          (got == 0 ? " must be an integer" : " must be nonnegative"));
}

// Separate from `read_count` for its message: the whole unsigned 64-bit range is a valid seed, so
// a value such as -1 is reported as not fitting it.
bool read_seed(std::string_view algorithm, PyObject* value, uint64_t& out) {
  const int got = read_u64(value, out);
  if (got == 2) return true;
  return raise_validation(std::string(algorithm) +
                          (got == 0 ? " seed must be an integer" : " seed must fit unsigned 64-bit"));
}

bool read_real(PyObject* value, double& out) {
  // Complex numbers are turned away before the conversion, with an error naming `float` as the
  // expected type. Failures here keep their Python exception and are not turned into validation
  // errors as those of `read_count` are.
  if (is_complex_number(value)) {
    set_not_instance_error(value, "float");
    return false;
  }
  const double v = PyFloat_AsDouble(value);
  // -1.0 is both an ordinary value and the error return of `PyFloat_AsDouble`, so it counts as a
  // failure only with an exception pending. NaN and infinities pass through.
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// A sequence that is not a single `str`; nullopt with TypeError otherwise.
std::optional<Py_ssize_t> sequence_length(PyObject* value, std::string_view key) {
  // A `str` satisfies the sequence protocol, so it needs its own test; without it the text would
  // be walked character by character.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%.*s must be a sequence", static_cast<int>(key.size()),
                 key.data());
    return std::nullopt;
  }
  // May run a Python `__len__`; if that raises, the result is negative and its exception stays
  // set.
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return std::nullopt;
  return n;
}

bool read_reals(std::string_view key, PyObject* value, std::vector<double>& out) {
  const auto n = sequence_length(value, key);
  if (!n) return false;
  // Collected apart and moved at the end, so a bad element in the middle leaves `out` as it was.
  // On success the list replaces the default and is not appended to it; an empty sequence gives an
  // empty list.
  std::vector<double> reals;
  for (Py_ssize_t i = 0; i < *n; ++i) {
    // The length was taken before the loop, while reading an element may run Python code that
    // changes the sequence. If it shrinks, this call raises IndexError and the read fails;
    // elements added past the first length are not read.
    PyRef item = PyRef::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    double v = 0;
    if (!read_real(item.get(), v)) return false;
    reals.push_back(v);
  }
  out = std::move(reals);
  return true;
}

bool read_names(std::string_view algorithm, std::string_view key, PyObject* value,
                std::vector<std::string>& out) {
  auto names = extract_string_list_argument(value, key);
  if (!names) {
    // The conversion's own exception is dropped in favour of one validation message that names the
    // algorithm and the key.
    PyErr_Clear();
    return raise_validation(std::string(algorithm) + " " + std::string(key) +
                            " must be an ordered list of property names");
  }
  out = std::move(*names);
  return true;
}

// An explicit `None` clears the option, whereas leaving the key out keeps the member's default.
bool read_optional_text(std::string_view key, PyObject* value, std::optional<std::string>& out) {
  if (value == Py_None) {
    out.reset();
    return true;
  }
  auto text = extract_string_argument(value, key);
  if (!text) return false;
  out = std::string(*text);
  return true;
}

// The keys each member's reader below takes, for the note of an unknown one.
constexpr std::string_view kNode2VecKeys =
    "dimensions, walk_length, walks_per_node, window_size, negative_samples, epochs, p, q, "
    "learning_rate, seed";
// These lists are text for the error note and are not consulted when matching keys. A key added to
// a `read_option` overload needs adding to its list as well.
constexpr std::string_view kGraphSageKeys =
    "sample_sizes, feature_properties, dimensions, hidden_dimensions, layers, epochs, "
    "negative_samples, learning_rate, seed, aggregator";
constexpr std::string_view kFastRpKeys =
    "iteration_weights, feature_properties, dimensions, normalization_strength, feature_weight, "
    "seed";
constexpr std::string_view kHashGnnKeys =
    "node_type_property, relationship_type_property, dimensions, iterations, "
    "embedding_density, seed, heterogeneous";

bool unknown_option(std::string_view algorithm, std::string_view key, std::string_view keys) {
  // Raised first because the note is attached to the error that is current at that moment.
  raise_validation("unknown " + std::string(algorithm) + " option " + quote_literal(key));
  note_current_error("embedding_options of " + std::string(algorithm) + " takes the keys " +
                     std::string(keys) + ".");
  return false;
}

// One of four overloads, picked by the type of options held. Each compares the key in turn and
// writes the matching field; a key that belongs to another algorithm, such as `layers` here, falls
// through to `unknown_option`. The constant `a` is the algorithm name that begins the validation
// messages.
bool read_option(algorithms::Node2VecOptions& o, std::string_view key, PyObject* v) {
  constexpr std::string_view a = "node2vec";
  if (key == "dimensions") return read_count(a, key, v, o.dimensions);
  if (key == "walk_length") return read_count(a, key, v, o.walk_length);
  if (key == "walks_per_node") return read_count(a, key, v, o.walks_per_node);
  if (key == "window_size") return read_count(a, key, v, o.window_size);
  if (key == "negative_samples") return read_count(a, key, v, o.negative_samples);
  if (key == "epochs") return read_count(a, key, v, o.epochs);
  if (key == "p") return read_real(v, o.p);
  if (key == "q") return read_real(v, o.q);
  if (key == "learning_rate") return read_real(v, o.learning_rate);
  if (key == "seed") return read_seed(a, v, o.seed);
  return unknown_option(a, key, kNode2VecKeys);
}

bool read_option(algorithms::GraphSageOptions& o, std::string_view key, PyObject* v) {
  constexpr std::string_view a = "graphsage";
  // Unlike `dimensions` or `layers`, this option is a list, so it does not go through
  // `read_count`.
  if (key == "sample_sizes") return read_nonnegative_integer_option(v, a, key, o.sample_sizes);
  if (key == "feature_properties") return read_names(a, key, v, o.feature_properties);
  if (key == "dimensions") return read_count(a, key, v, o.dimensions);
  if (key == "hidden_dimensions") return read_count(a, key, v, o.hidden_dimensions);
  if (key == "layers") return read_count(a, key, v, o.layers);
  if (key == "epochs") return read_count(a, key, v, o.epochs);
  if (key == "negative_samples") return read_count(a, key, v, o.negative_samples);
  if (key == "learning_rate") return read_real(v, o.learning_rate);
  if (key == "seed") return read_seed(a, v, o.seed);
  if (key == "aggregator") {
    // Accepted for compatibility and not stored: "mean" is the only aggregator.
    if (!PyUnicode_Check(v)) return raise_validation("graphsage aggregator must be \"mean\"");
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(v, &size);
    // A string that cannot be encoded as UTF-8, for example one with a lone surrogate, fails here
    // with Python's own exception.
    if (text == nullptr) return false;
    // Compared by length and not up to a terminator, so "mean" followed by a null character and
    // more text does not match.
    if (std::string_view(text, static_cast<size_t>(size)) != "mean") {
      return raise_validation("graphsage aggregator must be \"mean\"");
    }
    return true;
  }
  return unknown_option(a, key, kGraphSageKeys);
}

bool read_option(algorithms::FastRpOptions& o, std::string_view key, PyObject* v) {
  constexpr std::string_view a = "fast_random_projection";
  // A given list replaces the default weights as a whole, so its length can differ from theirs.
  if (key == "iteration_weights") return read_reals(key, v, o.iteration_weights);
  if (key == "feature_properties") return read_names(a, key, v, o.feature_properties);
  if (key == "dimensions") return read_count(a, key, v, o.dimensions);
  if (key == "normalization_strength") return read_real(v, o.normalization_strength);
  if (key == "feature_weight") return read_real(v, o.feature_weight);
  if (key == "seed") return read_seed(a, v, o.seed);
  return unknown_option(a, key, kFastRpKeys);
}

bool read_option(algorithms::HashGnnOptions& o, std::string_view key, PyObject* v) {
  constexpr std::string_view a = "hashgnn";
  // Both property names accept `None`, which unsets them; the other hashgnn options have no such
  // case.
  if (key == "node_type_property") return read_optional_text(key, v, o.node_type_property);
  if (key == "relationship_type_property") {
    return read_optional_text(key, v, o.relationship_type_property);
  }
  if (key == "dimensions") return read_count(a, key, v, o.dimensions);
  if (key == "iterations") return read_count(a, key, v, o.iterations);
  if (key == "embedding_density") return read_real(v, o.embedding_density);
  if (key == "seed") return read_seed(a, v, o.seed);
  if (key == "heterogeneous") {
    auto flag = extract_bool_argument(v, key);
    if (!flag) return false;
    o.heterogeneous = *flag;
    return true;
  }
  return unknown_option(a, key, kHashGnnKeys);
}

// Reads the dictionary's entries in iteration order over the member's defaults. The entries
// are taken as an owned snapshot first: a value's `__index__` or `__float__` may run code that
// changes the dictionary while it is read.
bool read_embedding_options(PyObject* dict, algorithms::EmbeddingOptions& options) {
  PyRef items = PyRef::steal(PyDict_Items(dict));
  if (!items) return false;
  const Py_ssize_t count = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Holding a reference to the pair keeps its key and value alive while `read_option` runs,
    // which may call back into Python code. The two pointers taken from it are borrowed and must
    // not be used past this iteration.
    PyRef item = PyRef::borrow(PyList_GetItem(items.get(), i));
    PyObject* key = PyTuple_GetItem(item.get(), 0);
    PyObject* value = PyTuple_GetItem(item.get(), 1);
    if (key == nullptr || value == nullptr) return false;
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "embedding_options keys must be str");
      return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) return false;
    // A view of the UTF-8 text cached in the key object, valid as long as the key is, so the
    // readers may compare against it but must not keep it.
    const std::string_view name(text, static_cast<size_t>(size));
    // The alternative held by `options` decides which overload runs, and so which keys are
    // accepted. The caller therefore has to install the right defaults beforehand. Entries read
    // before a failing one have already been stored, so `options` must be discarded when this
    // returns false.
    const bool read = std::visit([&](auto& o) { return read_option(o, name, value); }, options);
    if (!read) return false;
  }
  return true;
}


// The arguments `analyze` and `prepare_analyze_invocation` share, read in slot order.
struct AnalyzeArguments {
  // Empty means every node; `by` is the one argument here that has to be given.
  std::optional<std::string> label;
  std::string by;
  std::optional<std::string> via, weight, partition;
  // Kept apart from false because the default is not known until the algorithm is:
  // `structural_options` and `embedding_settings` each fill it in by their own rule.
  std::optional<bool> directed;
  std::optional<uint64_t> k;
  PyObject* embedding = nullptr;  // borrowed from the call's arguments

  std::optional<std::string_view> label_view() const {
    // The view points into this object's own string. It must not outlive the object, and moving
    // the object can leave it dangling, since short strings are commonly stored inside the string
    // itself.
    return label ? std::optional<std::string_view>(*label) : std::nullopt;
  }
};

bool read_analyze_arguments(const BoundArguments& bound, AnalyzeArguments& out) {
  if (!optional_text_argument(bound, kLabel, "label", out.label)) return false;
  auto by = extract_string_argument(bound.get(kBy), "by");
  if (!by) return false;
  out.by = std::string(*by);
  if (!optional_text_argument(bound, kVia, "via", out.via)) return false;
  // Read as an optional argument, so the `None` default of the signature leaves `directed`
  // undecided. In `rank_arguments`, an omitted flag falls back to the options' default instead.
  if (PyObject* flag = bound.get_optional(kDirected)) {
    out.directed = extract_bool_argument(flag, "directed");
    if (!out.directed) return false;
  }
  if (!optional_text_argument(bound, kWeight, "weight", out.weight)) return false;
  if (!optional_text_argument(bound, kPartition, "partition_property", out.partition)) return false;
  if (PyObject* value = bound.get_optional(kK)) {
    out.k = extract_integer_argument<uint64_t>(value, "k");
    if (!out.k) return false;
  }
  out.embedding = bound.get_optional(kEmbedding);
  // Checks just that the argument is a dictionary. Its entries wait for `embedding_settings`,
  // because which keys are valid depends on the algorithm, which has not been looked up yet.
  return out.embedding == nullptr ||
         extract_dict_argument(out.embedding, "embedding_options") != nullptr;
}

// The structural members' options; nullopt with the exception raised.
std::optional<api::AnalyzeOptions> structural_options(AnalyzeArguments& arguments, uint8_t index) {
  // Tests whether the argument was given and not what it holds, so an empty dictionary is refused
  // too.
  if (arguments.embedding != nullptr) {
    raise_validation(arguments.by + " does not accept embedding_options");
    return std::nullopt;
  }
  api::AnalyzeOptions options;
  options.k = arguments.k;
  // Moves the strings out of `arguments`, so this can be called once per request. The label stays
  // where it is, which keeps the view taken by the caller valid.
  options.via = std::move(arguments.via);
  options.weight = std::move(arguments.weight);
  options.partition_property = std::move(arguments.partition);
  options.directed = arguments.directed.value_or(true);
  options.algorithm = index;
  return options;
}

// The embedding members' settings over the member's defaults, checked before any graph is read;
// nullopt with the exception raised.
std::optional<api::AnalyzeEmbeddingOptions> embedding_settings(AnalyzeArguments& arguments,
                                                               uint8_t index) {
  // Refused before the dictionary is read, so with `k=3` and an unknown embedding option the
  // message is about `k`.
  if (arguments.partition || arguments.k) {
    raise_validation("embedding algorithms do not accept partition_property or k");
    return std::nullopt;
  }
  algorithms::EmbeddingAnalyzeRequest request;
  request.algorithm = index;
  // With `directed` omitted, graphsage gets false and the other embedding members get true: the
  // comparison yields false just for `kGraphSage`. An explicit value is passed on unchanged, for
  // the validation below to judge.
  request.directed = arguments.directed.value_or(index != ix::kGraphSage);
  // Has to precede the dictionary: it selects the alternative whose keys are accepted and supplies
  // the value of every option the caller leaves out.
  request.options = algorithms::default_embedding_options(index);
  if (arguments.embedding != nullptr &&
      !read_embedding_options(arguments.embedding, request.options)) {
    return std::nullopt;
  }
  request.via = std::move(arguments.via);
  request.weight = std::move(arguments.weight);
  // Runs once the request is complete, with direction, `via`, `weight` and options in place, so
  // that the values are judged as they will be used. A failure becomes a Python error while the
  // interpreter lock is still held.
  if (auto st = algorithms::validate_embedding_request(request); !st) {
    raise_engine_error(st.error());
    return std::nullopt;
  }
  // The algorithm index is not among these values, which is why both verbs pass it to the engine
  // separately.
  return api::AnalyzeEmbeddingOptions{std::move(request.via), std::move(request.weight),
                                      request.directed, std::move(request.options)};
}

// What `analyze` and its preparation read alike: the engine, the arguments and the member.
struct AnalyzeCall {
  // Holds the engine that both verbs take their reference from, so the `AnalyzeCall` must stay
  // alive until the engine call has returned.
  EngineCall call;
  AnalyzeArguments arguments;
  // Position in the analyze catalogue; `ix::kFirstEmbedding` splits it into structural members
  // below and embedding members from there up.
  uint8_t index = 0;
};

std::optional<AnalyzeCall> analyze_call(const ParameterTable& table, PyObject* self,
                                        PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  auto bound = bind_call_arguments(table, args, nargs, kwnames);
  if (!bound) return std::nullopt;
  auto call = borrow_engine(self);
  if (!call) return std::nullopt;
  AnalyzeArguments arguments;
  if (!read_analyze_arguments(*bound, arguments)) return std::nullopt;
  // Sits between reading the arguments and looking up the name. A wrongly typed argument is
  // reported first, then a closed engine, then an unknown `by`; errors inside `embedding_options`
  // come later still.
  if (!ensure_engine_open(*call)) return std::nullopt;
  const auto index = algorithm_argument(AlgorithmFamily::kAnalyze, arguments.by);
  if (!index) return std::nullopt;
  return AnalyzeCall{std::move(*call), std::move(arguments), *index};
}

PyObject* analyze(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto request = analyze_call(kAnalyzeTable, self, args, nargs, kwnames);
    if (!request) return nullptr;
    const api::KnotWright& engine = request->call.engine();
    // Taken after `request` has reached its final place, since the view points into the string
    // stored there. Building the options moves other fields but not the label.
    const auto label = request->arguments.label_view();
    const uint8_t index = request->index;
    // The two kinds differ in their options type and engine function, so the split is made here
    // and each branch finishes the call.
    if (index < ix::kFirstEmbedding) {
      auto options = structural_options(request->arguments, index);
      if (!options) return nullptr;
      // The lock is released for the engine call alone. Its result is complete before
      // `verb_result_to_table` starts, so the Python table is built with the lock held.
      return verb_result_to_table(
          without_interpreter_lock([&] { return api::analyze(engine, label, *options); }));
    }
    auto options = embedding_settings(request->arguments, index);
    if (!options) return nullptr;
    // By now the dictionary has been read into `options`, so the borrowed `embedding` pointer is
    // not needed while the lock is released.
    return verb_result_to_table(without_interpreter_lock(
        [&] { return api::analyze_embedding(engine, label, index, *options); }));
  });
}

PyObject* prepare_analyze_invocation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto request = analyze_call(kPrepareTable, self, args, nargs, kwnames);
    if (!request) return nullptr;
    const api::KnotWright& engine = request->call.engine();
    const auto label = request->arguments.label_view();
    const uint8_t index = request->index;
    // Declared ahead of the branches because both preparation functions yield this type, which
    // lets the conversion to Python be written once. An early return with an error set leaves it
    // unused.
    invocation::DescriptorResult<invocation::InvocationDescriptor> descriptor;
    if (index < ix::kFirstEmbedding) {
      auto options = structural_options(request->arguments, index);
      if (!options) return nullptr;
      descriptor = without_interpreter_lock(
          [&] { return api::prepare_analyze_invocation(engine, label, *options); });
    } else {
      // The same reading and validation as in `analyze`, so a call refused there for its options
      // is refused here with the same message.
      auto options = embedding_settings(request->arguments, index);
      if (!options) return nullptr;
      descriptor = without_interpreter_lock(
          [&] { return api::prepare_embedding_invocation(engine, label, index, *options); });
    }
    // Outside both branches and after the lock is held again, as it creates a Python object.
    return prepared_descriptor_to_py(std::move(descriptor));
  });
}

// The algorithm names in the docstring are text for the user: `algorithm_argument` decides which
// are accepted, so the two have to be kept in step. The same holds for the defaults shown in the
// signature, where `directed=None` stands for the choice made per algorithm above.
const PyMethodDef kAnalyzeMethods[] = {
    {"analyze", as_py_cfunction(analyze), METH_FASTCALL | METH_KEYWORDS,
     "analyze($self, label=None, *, by, via=None, directed=None, weight=None, "
     "partition_property=None, k=None, embedding_options=None)\n--\n\n"
     "Answer the structural question `by` over the nodes of `label` (every node when absent); "
     "a `pyarrow.Table` whose rows do not depend on load order."
     "\n"
     "\n"
     "`directed` defaults to True, except for graphsage; the names marked (directed=False) "
     "answer only over relationships taken both ways and refuse `directed=True`, the default: "
     "pass `directed=False` to run them."
     "\n"
     "\n"
     "`by` is one of:\n"
     "    minimum_spanning_tree      minimum spanning forest by `weight` (directed=False)\n"
     "    maximum_spanning_tree      maximum spanning forest by `weight` (directed=False)\n"
     "    minimum_k_spanning_tree    minimum spanning trees of `k` nodes (directed=False)\n"
     "    topological_sort           a topological order of a directed acyclic graph\n"
     "    is_dag                     whether the graph is a directed acyclic graph\n"
     "    find_cycles                the simple cycles\n"
     "    dag_longest_path           longest path of a DAG by hop count\n"
     "    dag_longest_path_weighted  longest path of a DAG by `weight`\n"
     "    node_coloring              greedy node colouring (directed=False)\n"
     "    edge_coloring              greedy edge colouring (directed=False)\n"
     "    chromatic_number           the chromatic number (directed=False)\n"
     "    k1_coloring                distance-1 colouring by iterated speculation "
     "(directed=False)\n"
     "    max_weight_matching        maximum-weight matching (blossom) (directed=False)\n"
     "    max_cardinality_matching   maximum-cardinality matching (directed=False)\n"
     "    max_bipartite_matching     maximum bipartite matching (directed=False)\n"
     "    euler_circuit              an Euler circuit\n"
     "    euler_path                 an Euler path\n"
     "    has_euler_circuit          whether an Euler circuit exists\n"
     "    has_euler_path             whether an Euler path exists\n"
     "    is_planar                  whether the graph is planar (directed=False)\n"
     "    articulation_points        the nodes whose removal disconnects the graph "
     "(directed=False)\n"
     "    bridges                    the edges whose removal disconnects the graph "
     "(directed=False)\n"
     "    triangle_count             number of triangles (directed=False)\n"
     "    conductance                conductance of each part of `partition_property` "
     "(directed=False)\n"
     "    modularity                 modularity of `partition_property` (directed=False)\n"
     "    transitivity               global clustering coefficient (directed=False)\n"
     "    triad_census               counts of the 16 directed triad types\n"
     "    dyad_census                counts of mutual, asymmetric and null dyads\n"
     "    count_automorphisms        size of the automorphism group\n"
     "    node2vec                   node2vec embeddings (`embedding_options`)\n"
     "    graphsage                  GraphSAGE embeddings (`embedding_options`) (directed=False)\n"
     "    fast_random_projection     fast random projection embeddings (`embedding_options`)\n"
     "    hashgnn                    HashGNN embeddings (`embedding_options`)"},
    {"prepare_analyze_invocation", as_py_cfunction(prepare_analyze_invocation),
     METH_FASTCALL | METH_KEYWORDS,
     "prepare_analyze_invocation($self, label=None, *, by, via=None, directed=None, weight=None, "
     "partition_property=None, k=None, embedding_options=None)\n--\n\n"
     "The `InvocationDescriptor` of an analyze call over the current graph; runs nothing. The "
     "embedding members carry every resolved option in it."},
};

}  // namespace

// Points at static storage, so the span stays valid for the life of the program. Its size replaces
// a terminating null entry, which the array does not have.
std::span<const PyMethodDef> engine_analyze_methods() { return kAnalyzeMethods; }

}  // namespace kw::bindings
