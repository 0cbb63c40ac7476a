// The explain sections are written by the engine's one JSON writer in its pretty style.
#pragma once

#include "contract/json/json_writer.h"

namespace kw::ir::json {

class PrettyJsonWriter final : public kw::JsonWriter {
 public:
  PrettyJsonWriter() : JsonWriter(JsonStyle::kPretty) {}
};

}  // namespace kw::ir::json
