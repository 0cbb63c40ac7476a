// The first document of a YAML stream as libyaml's parse events, for strict decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::config {

enum class YamlEventKind : uint8_t { kScalar, kAlias, kSequenceStart, kSequenceEnd, kMappingStart,
                                     kMappingEnd };
enum class ScalarStyle : uint8_t { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

struct YamlEvent final {
  YamlEventKind kind = YamlEventKind::kScalar;
  ScalarStyle style = ScalarStyle::kPlain;
  std::string value;   // scalar text after YAML's quoting and folding
  std::string tag;     // as resolved by the parser ("!local", "tag:yaml.org,2002:int"); empty if none
  std::string anchor;  // anchor defined on this node, or the anchor an alias names
  // 1-based, columns counted in characters.
  size_t line = 1;
  size_t column = 1;
};

// The events of the first document (its root node and everything below it). When the parser
// failed inside that document, `events` holds what came before the failure and `syntax_error`
// the parser's description; decoders report it only when they reach the missing events.
struct YamlDocument final {
  bool empty_stream = false;
  std::vector<YamlEvent> events;
  std::optional<std::string> syntax_error;
  // Set after the first document: a failure or a further document found in the rest of the stream.
  std::optional<std::string> trailing_error;
};

inline constexpr std::string_view kYamlMultipleDocuments =
    "deserializing from YAML containing more than one document is not supported";

YamlDocument parse_yaml_document(std::string_view text);

// Whether the text is one well-formed YAML document whose root is a mapping, read without
// keeping its events: the check a definition file passes.
enum class YamlMappingCheck : uint8_t { kMapping, kNotMapping, kMalformed };
YamlMappingCheck check_yaml_mapping_document(std::string_view text);

}  // namespace kw::config
