// libyaml's parse events with nesting bounded before libyaml pays for it: its scanner is
// quadratic in flow depth, so the source stops at the JSON reader's bound of open collections.
// Both YAML readers (ontology documents, project configuration) draw their events from here.
#pragma once

#include <yaml.h>

#include <string>
#include <string_view>

namespace kw {

inline constexpr int kYamlDepthLimit = 127;

class YamlEventSource final {
 public:
  // `text` must outlive the source. `utf8_only` fixes the input encoding instead of detecting it from a byte order mark.
  explicit YamlEventSource(std::string_view text, bool utf8_only = false);
  ~YamlEventSource();
  YamlEventSource(const YamlEventSource&) = delete;
  YamlEventSource& operator=(const YamlEventSource&) = delete;

  // The next event, valid until the following call; false on a syntax error or when a
  // collection would open past the bound, with `error()` saying which and where.
  bool next();
  const yaml_event_t& event() const { return event_; }
  const std::string& error() const { return error_; }

 private:
  void release();

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool filled_ = false;
  int depth_ = 0;
  std::string error_;
};

// " at line L column C", both counted from 1.
std::string yaml_position_text(const yaml_mark_t& mark);

}  // namespace kw
