// Decoding the text of `.knotwright/knotwright.yaml` into a ProjectConfig.
#pragma once

#include <string_view>

#include "config/project_config.h"
#include "config/yaml_decoder.h"

namespace kw::config {

// The error is the decoding error's text (path, message, position).
Decoded<ProjectConfig> decode_project_config(std::string_view text);

// One entry of `targets`; `path` is that of the entry's value.
Decoded<Target> decode_target(YamlDecoder& decoder, const YamlNode* node, const std::string& path);

}  // namespace kw::config
