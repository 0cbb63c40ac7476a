#include "config/yaml_events.h"

#include <yaml.h>

#include <memory>

namespace kw::config {
namespace {

std::string position_text(const yaml_mark_t& mark) {
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

std::string syntax_error_text(const yaml_parser_t& parser) {
  std::string text = parser.problem != nullptr ? parser.problem : "invalid YAML";
  text += position_text(parser.problem_mark);
  if (parser.context != nullptr) {
    text += ", ";
    text += parser.context;
    text += position_text(parser.context_mark);
  }
  return text;
}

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

// Owns one libyaml parser; its event is released after every step.
class Parser final {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // False on a syntax error; `event` is valid until the next call.
  bool next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }
  std::string error() const { return syntax_error_text(parser_); }

 private:
  yaml_parser_t parser_{};
};

struct EventGuard final {
  yaml_event_t* event;
  ~EventGuard() { yaml_event_delete(event); }
};

YamlEvent convert(const yaml_event_t& event) {
  YamlEvent out;
  out.line = event.start_mark.line + 1;
  out.column = event.start_mark.column + 1;
  switch (event.type) {
    case YAML_SCALAR_EVENT:
      out.kind = YamlEventKind::kScalar;
      out.style = to_style(event.data.scalar.style);
      out.value.assign(c_text(event.data.scalar.value), event.data.scalar.length);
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
  Parser parser(text);
  enum class Phase { kBeforeDocument, kInDocument, kAfterDocument };
  Phase phase = Phase::kBeforeDocument;
  while (true) {
    yaml_event_t event;
    if (!parser.next(event)) {
      if (phase == Phase::kAfterDocument) {
        document.trailing_error = parser.error();
      } else {
        document.syntax_error = parser.error();
      }
      return document;
    }
    const EventGuard guard{&event};
    switch (event.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT: break;
      case YAML_STREAM_END_EVENT:
        if (phase == Phase::kBeforeDocument) document.empty_stream = true;
        return document;
      case YAML_DOCUMENT_START_EVENT:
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

}  // namespace kw::config
