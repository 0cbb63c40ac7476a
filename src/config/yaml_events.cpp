/*
 * Runs YAML text through YamlEventSource in two ways. parse_yaml_document copies the first
 * document's node events into owned YamlEvent values and records separately how the stream ended,
 * while check_yaml_mapping_document keeps no events and reports only a verdict. Both pull events
 * in a loop until the stream ends, the parser fails or a second document starts.
 */
#include "config/yaml_events.h"

#include <memory>

#include "contract/yaml_event_source.h"

namespace kw::config {
namespace {

const char* c_text(const yaml_char_t* text) { return reinterpret_cast<const char*>(text); }

ScalarStyle to_style(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::kFolded;
    default: return ScalarStyle::kPlain;
  }
}

// Expects node events only: parse_yaml_document handles stream and document events itself, so the
// default branch below can stand for the mapping end.
YamlEvent convert(const yaml_event_t& event) {
  YamlEvent out;
  out.line = event.start_mark.line + 1;
  out.column = event.start_mark.column + 1;
  switch (event.type) {
    case YAML_SCALAR_EVENT:
      out.kind = YamlEventKind::kScalar;
      out.style = to_style(event.data.scalar.style);
      // The length is passed because a double-quoted scalar may contain a NUL, such as "a\0b",
      // where a C-string copy would stop early.
      out.value.assign(c_text(event.data.scalar.value), event.data.scalar.length);
      // libyaml leaves tag and anchor null when the node has none, and a std::string must not be
      // assigned a null pointer.
      if (event.data.scalar.tag != nullptr) out.tag = c_text(event.data.scalar.tag);
      if (event.data.scalar.anchor != nullptr) out.anchor = c_text(event.data.scalar.anchor);
      break;
    case YAML_ALIAS_EVENT:
      out.kind = YamlEventKind::kAlias;
      out.anchor = c_text(event.data.alias.anchor);
      break;
    case YAML_SEQUENCE_START_EVENT:
      out.kind = YamlEventKind::kSequenceStart;
      if (event.data.sequence_start.tag != nullptr) out.tag = c_text(event.data.sequence_start.tag);
      if (event.data.sequence_start.anchor != nullptr) {
        out.anchor = c_text(event.data.sequence_start.anchor);
      }
      break;
    case YAML_SEQUENCE_END_EVENT: out.kind = YamlEventKind::kSequenceEnd; break;
    case YAML_MAPPING_START_EVENT:
      out.kind = YamlEventKind::kMappingStart;
      if (event.data.mapping_start.tag != nullptr) out.tag = c_text(event.data.mapping_start.tag);
      if (event.data.mapping_start.anchor != nullptr) {
        out.anchor = c_text(event.data.mapping_start.anchor);
      }
      break;
    default: out.kind = YamlEventKind::kMappingEnd; break;
  }
  return out;
}

}  // namespace

YamlDocument parse_yaml_document(std::string_view text) {
  YamlDocument document;
  YamlEventSource parser(text, /*utf8_only=*/true);
  enum class Phase { kBeforeDocument, kInDocument, kAfterDocument };
  Phase phase = Phase::kBeforeDocument;
  while (true) {
    if (!parser.next()) {
      // The phase decides which field gets the error: after the first document its events are
      // complete, so the failure must not count against them. A failure before or inside the
      // document is a syntax error.
      if (phase == Phase::kAfterDocument) {
        document.trailing_error = parser.error();
      } else {
        document.syntax_error = parser.error();
      }
      return document;
    }
    const yaml_event_t& event = parser.event();
    switch (event.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT: break;
      case YAML_STREAM_END_EVENT:
        if (phase == Phase::kBeforeDocument) document.empty_stream = true;
        return document;
      case YAML_DOCUMENT_START_EVENT:
        // Stops at the start of the second document, so errors further on go unreported.
        if (phase == Phase::kAfterDocument) {
          document.trailing_error = std::string(kYamlMultipleDocuments);
          return document;
        }
        phase = Phase::kInDocument;
        break;
      case YAML_DOCUMENT_END_EVENT: phase = Phase::kAfterDocument; break;
      default: document.events.push_back(convert(event)); break;
    }
  }
}

YamlMappingCheck check_yaml_mapping_document(std::string_view text) {
  YamlEventSource parser(text, /*utf8_only=*/true);
  bool in_document = false;
  bool after_document = false;
  // Empty until the root is seen, which keeps "undecided" apart from "not a mapping".
  std::optional<bool> root_is_mapping;
  while (true) {
    // Reading goes on after the root is known, because a later error still makes the text
    // malformed.
    if (!parser.next()) return YamlMappingCheck::kMalformed;
    switch (parser.event().type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT: break;
      case YAML_STREAM_END_EVENT:
        // A stream without a document leaves the optional empty and counts as not a mapping.
        return root_is_mapping.value_or(false) ? YamlMappingCheck::kMapping
                                               : YamlMappingCheck::kNotMapping;
      case YAML_DOCUMENT_START_EVENT:
        if (after_document) return YamlMappingCheck::kMalformed;
        in_document = true;
        break;
      case YAML_DOCUMENT_END_EVENT:
        in_document = false;
        after_document = true;
        break;
      default:
        // The first event inside the document is its root; later ones find the optional set and
        // change nothing.
        if (in_document && !root_is_mapping) {
          root_is_mapping = parser.event().type == YAML_MAPPING_START_EVENT;
        }
        break;
    }
  }
}

}  // namespace kw::config
