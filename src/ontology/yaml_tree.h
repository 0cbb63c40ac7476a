// A YAML document as a tree of nodes, built from libyaml's events: aliases resolved to the node
// they name, scalar styles and positions kept for the decoder.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kw::ontology {

struct YamlNode {
  enum class Kind : uint8_t { kScalar, kSequence, kMapping };
  Kind kind = Kind::kScalar;
  std::string text;
  // An unquoted, untagged scalar: the only kind that may read as null or a boolean.
  bool plain = true;
  // 1-based, in characters.
  size_t line = 1;
  size_t column = 1;
  // Sequence elements, or mapping keys and values alternating.
  std::vector<const YamlNode*> items;
};

struct YamlDocument {
  std::vector<std::unique_ptr<YamlNode>> nodes;
  // Null when the stream holds no document.
  const YamlNode* root = nullptr;
};

// Exactly one document; a second one is an error.
std::expected<YamlDocument, std::string> parse_yaml_document(std::string_view bytes);

}  // namespace kw::ontology
