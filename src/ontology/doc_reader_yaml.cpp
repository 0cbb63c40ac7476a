/*
 * Turns YAML text into an `OntologyDoc`. The text is parsed into a node tree, and
 * `detail::read_document` then walks the field tables, asking `YamlDecoder` to interpret each
 * node. The decoder carries two pieces of state for its messages: the path of fields and list
 * indices being read, and the node last looked at. Both must be current when an error is built, so
 * each reading method records its node first and guards keep the path in step with the nesting.
 */
#include "ontology/doc_reader.h"
#include "ontology/doc_record_reader.h"
#include "ontology/yaml_tree.h"

namespace kw::ontology {

namespace {

using detail::ReadError;
using detail::ReadResult;

// Callers also check `plain`, so a quoted "null" stays a string.
bool is_null_spelling(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// Only an unquoted value with nothing written reads as an empty collection.
bool is_empty_value(const YamlNode& n) {
  return n.kind == YamlNode::Kind::kScalar && n.plain && n.text.empty();
}

std::string describe_yaml_node(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::kSequence: return "sequence";
    case YamlNode::Kind::kMapping: return "map";
    case YamlNode::Kind::kScalar: break;
  }
  if (n.plain && is_null_spelling(n.text)) return "unit";
  return "string \"" + n.text + "\"";
}

// Stands in when the parser yields no root node. Static storage lets the decoder keep a pointer to
// it.
const YamlNode kEmptyDocument{};

class YamlDecoder final {
 public:
  using Node = YamlNode;

  // Keeps the path of the node being read while a field or element is read.
  class Guard final {
   public:
    // Pushes one segment and pops it on scope exit, early error returns included. Copying is
    // deleted because a second destructor would pop a segment belonging to an outer level.
    Guard(std::vector<std::string>& path, std::string segment) : path_(path) {
      path_.push_back(std::move(segment));
    }
    ~Guard() { path_.pop_back(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    std::vector<std::string>& path_;
  };

  Guard enter(std::string_view field) { return Guard(path_, std::string(field)); }

  // Builds the full text at once, while the guards are still in scope. The segments "properties",
  // "[2]" and "type" give the prefix "properties[2].type: ", as an index joins without a dot.
  // `front()` relies on segments never being empty, which holds for field names and bracketed
  // indices.
  std::unexpected<ReadError> error(std::string message) const {
    std::string out;
    for (const auto& segment : path_) {
      if (!out.empty() && segment.front() != '[') out += '.';
      out += segment;
    }
    if (!out.empty()) out += ": ";
    out += message;
    if (node_ != nullptr) {
      out += " at line " + std::to_string(node_->line) + " column " + std::to_string(node_->column);
    }
    return std::unexpected(ReadError{std::move(out)});
  }
  std::unexpected<ReadError> invalid_type(const Node& n, std::string_view expected) {
    node_ = &n;
    return error("invalid type: " + describe_yaml_node(n) + ", expected " + std::string(expected));
  }

  // Only mappings are accepted, so `sequence` stays false in YAML. A value left blank opens as a
  // record with no entries: `semantic:` alone keeps the default flags, while an entity written
  // that way fails on its missing `name`.
  ReadResult<detail::RecordForm<Node>> open_record(const Node& n, const detail::RecordSpec& spec) {
    node_ = &n;
    detail::RecordForm<Node> form;
    if (is_empty_value(n)) return form;
    if (n.kind != YamlNode::Kind::kMapping) return invalid_type(n, spec.expect);
    // `items` holds keys and values alternately, key at `i` and value at `i + 1`. Keys that name
    // no field are skipped, but a key that is not a scalar is an error.
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      const YamlNode& key = *n.items[i];
      if (key.kind != YamlNode::Kind::kScalar) return invalid_type(key, "a string key");
      for (size_t f = 0; f < spec.fields.size(); ++f) {
        if (spec.fields[f].name == key.text) form.entries.push_back({f, n.items[i + 1]});
      }
    }
    return form;
  }

  // Takes the scalar as written, with no type resolution: a plain 1.0 stays "1.0" and a plain null
  // is the string "null".
  ReadResult<std::string> text(const Node& n) {
    node_ = &n;
    if (n.kind != YamlNode::Kind::kScalar) return invalid_type(n, "a string");
    return n.text;
  }
  ReadResult<std::optional<std::string>> optional_text(const Node& n) {
    node_ = &n;
    if (n.kind != YamlNode::Kind::kScalar) return invalid_type(n, "a string");
    if (n.plain && is_null_spelling(n.text)) return std::optional<std::string>();
    return std::optional<std::string>(n.text);
  }
  // Only these six unquoted spellings count; `yes`, `on` and a quoted "true" are type errors.
  ReadResult<bool> flag(const Node& n) {
    node_ = &n;
    if (n.kind == YamlNode::Kind::kScalar && n.plain) {
      const std::string_view t = n.text;
      if (t == "true" || t == "True" || t == "TRUE") return true;
      if (t == "false" || t == "False" || t == "FALSE") return false;
    }
    return invalid_type(n, "a boolean");
  }
  template <typename T, typename ReadOne>
  ReadResult<std::vector<T>> list(const Node& n, ReadOne read_one) {
    node_ = &n;
    std::vector<T> out;
    // `properties:` with nothing after it is an empty list, but a written `~` or `null` is refused
    // as "unit".
    if (is_empty_value(n)) return out;
    if (n.kind != YamlNode::Kind::kSequence) return invalid_type(n, "a sequence");
    out.reserve(n.items.size());
    for (size_t i = 0; i < n.items.size(); ++i) {
      Guard guard(path_, "[" + std::to_string(i) + "]");
      auto item = read_one(*n.items[i]);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
  template <size_t N>
  ReadResult<size_t> enumeration(const Node& n, const std::string_view (&names)[N]) {
    node_ = &n;
    if (n.kind != YamlNode::Kind::kScalar) return invalid_type(n, "a string");
    for (size_t i = 0; i < N; ++i) {
      if (names[i] == n.text) return i;
    }
    return error(detail::unknown_variant(n.text, names));
  }
  // Errors found after a record's entries were read point at the record itself.
  void locate(const Node& n) { node_ = &n; }

 private:
  std::vector<std::string> path_;
  // Borrowed from the tree, or from `kEmptyDocument`; null until the first node is looked at, and
  // then messages carry no position.
  const YamlNode* node_ = nullptr;
};

}  // namespace

std::expected<OntologyDoc, std::string> read_ontology_doc_yaml(std::string_view bytes) {
  auto tree = parse_yaml_document(bytes);
  if (!tree) return std::unexpected(std::move(tree.error()));
  YamlDecoder decoder;
  // `tree` has to stay alive through the read, since the record entries and the decoder point into
  // it. The finished document holds its own strings.
  const YamlNode& root = tree->root != nullptr ? *tree->root : kEmptyDocument;
  auto doc = detail::read_document(decoder, root);
  if (!doc) return std::unexpected(std::move(doc.error().message));
  return std::move(*doc);
}

}  // namespace kw::ontology
