/*
 * Turns a stream of YAML events into a tree in a single pass. The document owns the nodes, while
 * the root, the item lists, the stack of open collections and the anchor table hold plain pointers
 * to them. An error from the event source, a second document or an unknown alias ends the parse
 * with a message.
 */
#include "ontology/yaml_tree.h"

#include <map>

#include "contract/yaml_event_source.h"

namespace kw::ontology {

namespace {

std::string at_mark(const yaml_mark_t& mark) {
  // libyaml counts lines and columns from zero; messages and nodes count from one.
  return "line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

const char* anchor_of(const yaml_event_t& e) {
  switch (e.type) {
    case YAML_SCALAR_EVENT: return reinterpret_cast<const char*>(e.data.scalar.anchor);
    case YAML_SEQUENCE_START_EVENT:
      return reinterpret_cast<const char*>(e.data.sequence_start.anchor);
    case YAML_MAPPING_START_EVENT: return reinterpret_cast<const char*>(e.data.mapping_start.anchor);
    default: return nullptr;
  }
}

}  // namespace

std::expected<YamlDocument, std::string> parse_yaml_document(std::string_view bytes) {
  YamlEventSource events(bytes);
  YamlDocument doc;
  // A collection is registered under its anchor only once complete, so an alias can never
  // point into the node that holds it.
  std::map<std::string, const YamlNode*, std::less<>> anchors;
  // The collections not yet ended, innermost last, each with its anchor or an empty string for
  // none.
  std::vector<std::pair<YamlNode*, std::string>> open;
  int documents = 0;

  const auto attach = [&](const YamlNode* node) {
    if (open.empty()) {
      doc.root = node;
    } else {
      // Appending in event order is what makes mapping items alternate: {a: [1, 2]} gives the
      // mapping the items a and the sequence, and the sequence the items 1 and 2.
      open.back().first->items.push_back(node);
    }
  };
  const auto make = [&](const yaml_event_t& e, YamlNode::Kind kind) {
    // Each node is allocated on its own, so pointers to it stay valid when the vector grows.
    doc.nodes.push_back(std::make_unique<YamlNode>());
    YamlNode* node = doc.nodes.back().get();
    node->kind = kind;
    node->line = e.start_mark.line + 1;
    node->column = e.start_mark.column + 1;
    return node;
  };

  while (true) {
    if (!events.next()) return std::unexpected(events.error());
    const yaml_event_t& e = events.event();
    switch (e.type) {
      case YAML_STREAM_END_EVENT: return doc;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) {
          return std::unexpected(
              "more than one document is not supported at " + at_mark(e.start_mark));
        }
        break;
      case YAML_ALIAS_EVENT: {
        const auto found = anchors.find(reinterpret_cast<const char*>(e.data.alias.anchor));
        if (found == anchors.end()) {
          return std::unexpected("unknown anchor at " + at_mark(e.start_mark));
        }
        // The alias shares the anchored node and does not copy it, so one node can have several
        // parents and keeps the position of its definition.
        attach(found->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        YamlNode* node = make(e, YamlNode::Kind::kScalar);
        node->text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        node->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && e.data.scalar.tag == nullptr;
        // An anchor defined again replaces the earlier one for the aliases that follow.
        if (const char* anchor = anchor_of(e)) anchors[anchor] = node;
        attach(node);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        YamlNode* node = make(e, e.type == YAML_SEQUENCE_START_EVENT ? YamlNode::Kind::kSequence
                                                                     : YamlNode::Kind::kMapping);
        const char* anchor = anchor_of(e);
        // Attach before pushing, or the collection would become an item of itself.
        attach(node);
        open.emplace_back(node, anchor != nullptr ? anchor : "");
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open.back().second.empty()) anchors[open.back().second] = open.back().first;
        open.pop_back();
        break;
      default: break;
    }
  }
}

}  // namespace kw::ontology
