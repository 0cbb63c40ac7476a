/*
 * Turns the flat event list into a tree in one pass, with a stack of open collections in place of
 * recursion. Each start event or alias becomes a node attached to the innermost open collection,
 * and end events pop the stack. The nodes point into the document's events, so the document must
 * outlive the tree and its event vector must stay unchanged.
 */
#include "config/yaml_tree.h"

#include <map>
#include <string>

namespace kw::config {

YamlTree build_yaml_tree(const YamlDocument& document) {
  YamlTree tree;
  tree.event_count = document.events.size();
  if (document.empty_stream) return tree;
  std::map<std::string, const YamlNode*, std::less<>> anchors;
  std::vector<YamlNode*> open;
  auto make = [&](YamlNode::Kind kind, const YamlEvent* event) {
    // Nodes are allocated one by one so that pointers to them survive growth of the vector.
    tree.nodes.push_back(std::make_unique<YamlNode>());
    YamlNode* node = tree.nodes.back().get();
    node->kind = kind;
    node->event = event;
    return node;
  };
  auto attach = [&](YamlNode* node) {
    // For `{a: [1, 2]}` the mapping becomes the root, `a` and the sequence its children, and 1 and
    // 2 the children of the sequence.
    if (open.empty()) {
      if (tree.root == nullptr) tree.root = node;
    } else {
      open.back()->children.push_back(node);
    }
  };
  for (const YamlEvent& event : document.events) {
    switch (event.kind) {
      case YamlEventKind::kScalar:
      case YamlEventKind::kSequenceStart:
      case YamlEventKind::kMappingStart: {
        const auto kind = event.kind == YamlEventKind::kScalar ? YamlNode::Kind::kScalar
                          : event.kind == YamlEventKind::kSequenceStart
                              ? YamlNode::Kind::kSequence
                              : YamlNode::Kind::kMapping;
        YamlNode* node = make(kind, &event);
        attach(node);
        // Registered before the children are read, so an alias inside its own collection links
        // back to it and the graph can contain a cycle. A repeated anchor name replaces the
        // earlier one for later aliases only.
        if (!event.anchor.empty()) anchors[event.anchor] = node;
        if (kind != YamlNode::Kind::kScalar) open.push_back(node);
        break;
      }
      case YamlEventKind::kAlias: {
        YamlNode* node = make(YamlNode::Kind::kAlias, &event);
        const auto found = anchors.find(event.anchor);
        if (found != anchors.end()) node->target = found->second;
        attach(node);
        break;
      }
      case YamlEventKind::kSequenceEnd:
      case YamlEventKind::kMappingEnd:
        if (!open.empty()) open.pop_back();
        break;
    }
  }
  if (!document.syntax_error) return tree;
  // Whatever the parser did not deliver stands as a missing node where decoding would need it.
  for (YamlNode* node : open) node->cut_short = true;
  // The parser failed before delivering a root; the placeholder keeps this apart from an empty
  // stream, whose root stays null.
  if (tree.root == nullptr) tree.root = make(YamlNode::Kind::kMissing, nullptr);
  return tree;
}

}  // namespace kw::config
