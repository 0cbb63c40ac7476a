/*
 * Pulls libyaml events one at a time, owning at most one and counting the collections still open.
 * The first failure, from the parser or the depth bound, is kept as text and ends the source for
 * good.
 */
#include "contract/yaml_event_source.h"

namespace kw {

std::string yaml_position_text(const yaml_mark_t& mark) {
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

YamlEventSource::YamlEventSource(std::string_view text, bool utf8_only) {
  yaml_parser_initialize(&parser_);
  if (utf8_only) yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
}

YamlEventSource::~YamlEventSource() {
  release();
  yaml_parser_delete(&parser_);
}

void YamlEventSource::release() {
  // The flag keeps an event from being deleted twice, as when the destructor follows a failed
  // next().
  if (filled_) yaml_event_delete(&event_);
  filled_ = false;
}

bool YamlEventSource::next() {
  release();
  if (!error_.empty()) return false;
  if (yaml_parser_parse(&parser_, &event_) == 0) {
    error_ = parser_.problem != nullptr ? parser_.problem : "invalid YAML";
    error_ += yaml_position_text(parser_.problem_mark);
    if (parser_.context != nullptr) {
      error_ += ", ";
      error_ += parser_.context;
      error_ += yaml_position_text(parser_.context_mark);
    }
    return false;
  }
  filled_ = true;
  switch (event_.type) {
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT:
      // Counted before the test, so the 127th open collection passes and the 128th is refused.
      if (++depth_ > kYamlDepthLimit) {
        error_ = "nesting exceeds " + std::to_string(kYamlDepthLimit) + " levels" +
                 yaml_position_text(event_.start_mark);
        // Comes after the message, which reads the event's mark.
        release();
        return false;
      }
      break;
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      --depth_;
      break;
    default:
      break;
  }
  // The stream's end is also an event and returns true, so the caller must stop on it.
  return true;
}

}  // namespace kw
