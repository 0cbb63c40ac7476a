// Strict decoding of YAML nodes into configuration values: closed key sets, exact value forms,
// and error texts of the form "<path>: <message> at line L column C".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config_enums.h"
#include "config/yaml_tree.h"

namespace kw::config {

// A decoding failure carries only its final text.
template <typename T>
using Decoded = std::expected<T, std::string>;

struct KeySpec final {
  std::string_view name;
  bool required = false;
};

struct RecordSpec final {
  std::string_view name;  // e.g. "Target", named "struct Target" in messages
  std::span<const KeySpec> keys;
};

// Where a record sits: its path and its node, for the errors placed at the record's start.
struct RecordPlace final {
  std::string_view path;
  const YamlNode* node = nullptr;
};

// Joins a key or index onto a path.
std::string child_path(std::string_view path, std::string_view key);
std::string index_path(std::string_view path, size_t index);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names);

class YamlDecoder final {
 public:
  YamlDecoder(const YamlDocument& document, const YamlTree& tree);

  using FieldFn = std::function<Decoded<void>(size_t key_index, const YamlNode* value,
                                              const std::string& value_path)>;
  // Decodes a mapping (or an empty value) against a closed key set; `on_field` decodes each value
  // when its key is met.
  Decoded<void> record(const YamlNode* node, std::string_view path, const RecordSpec& spec,
                       const FieldFn& on_field);

  using EntryFn = std::function<Decoded<void>(std::string key, const YamlNode* value,
                                              const std::string& value_path)>;
  // A mapping of identifiers to values, in document order.
  Decoded<void> entries(const YamlNode* node, std::string_view path, const EntryFn& on_entry);

  using ElementFn = std::function<Decoded<void>(const YamlNode* value, const std::string& path)>;
  Decoded<void> elements(const YamlNode* node, std::string_view path, const ElementFn& on_element);

  Decoded<std::string> text(const YamlNode* node, std::string_view path);
  Decoded<bool> boolean(const YamlNode* node, std::string_view path);
  Decoded<uint64_t> unsigned_int(const YamlNode* node, std::string_view path, int bits);

  // The null rule of optional keys: true when the value leaves the key absent.
  Decoded<bool> absent(const YamlNode* node, std::string_view path);

  template <typename E>
  Decoded<E> closed_value(const YamlNode* node, std::string_view path, RecordPlace record) {
    auto index = closed_index(node, path, record, enum_names<E>());
    if (!index) return std::unexpected(std::move(index).error());
    return static_cast<E>(*index);
  }

  // After the first document decoded: a syntax error or a further document in the rest.
  Decoded<void> finish() const;

 private:
  Decoded<const YamlNode*> resolve(const YamlNode* node, std::string_view path);
  Decoded<size_t> closed_index(const YamlNode* node, std::string_view path, RecordPlace record,
                               std::span<const std::string_view> names);
  std::string error_at(std::string_view path, const YamlNode* node, std::string_view message) const;
  std::string wrong_type(std::string_view path, const YamlNode* node,
                         std::string_view expected) const;

  const YamlDocument& document_;
  const YamlTree& tree_;
  size_t aliases_followed_ = 0;
};

// What a node was found to be, as messages name it: "integer `5`", "string \"x\"", "map", ...
std::string describe_node(const YamlNode& node);

}  // namespace kw::config
