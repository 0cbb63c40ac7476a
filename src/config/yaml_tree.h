// A node tree over the events of one YAML document, with aliases linked to their anchors.
#pragma once

#include <memory>
#include <vector>

#include "config/yaml_events.h"

namespace kw::config {

struct YamlNode final {
  enum class Kind : uint8_t { kScalar, kSequence, kMapping, kAlias, kMissing };
  Kind kind = Kind::kMissing;
  const YamlEvent* event = nullptr;  // the node's own (start) event; null for kMissing
  // Sequence elements, or mapping keys and values alternating.
  std::vector<const YamlNode*> children;
  // The parser failed before the collection's end event.
  bool cut_short = false;
  // For an alias: the anchored node, null when no anchor of that name came before it.
  const YamlNode* target = nullptr;
};

// Owns the nodes; `root` is null for a stream without any document. A node that the parser
// never delivered because of a syntax error is a kMissing node.
struct YamlTree final {
  std::vector<std::unique_ptr<YamlNode>> nodes;
  const YamlNode* root = nullptr;
  size_t event_count = 0;
};

// Built without recursion, so any nesting depth is safe.
YamlTree build_yaml_tree(const YamlDocument& document);

}  // namespace kw::config
