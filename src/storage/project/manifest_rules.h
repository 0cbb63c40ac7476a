// Reading the two one-line JSON files of a project and the rules a generation manifest obeys.
#pragma once

#include <string_view>

#include "contract/error.h"
#include "storage/project/ids.h"
#include "storage/project/project_records.h"

namespace kw::storage {

// The canonical-line rule: one line, decodable, and byte-identical to its own re-encoding.
Result<CurrentRecord> load_current_record(std::string_view bytes);
Result<GenerationManifest> load_generation_manifest(std::string_view bytes, std::string_view label);
// The same readers under the names the engine's resolution uses.
Result<CurrentRecord> read_current_record(std::string_view bytes);
Result<GenerationManifest> read_generation_manifest(std::string_view bytes);

Status validate_generation_manifest(const GenerationManifest& manifest, const UuidBytes& expected);

// Byte-wise ordering of participants by (capability, record family, relative path).
bool participant_key_less(const ParticipantDescriptor& a, const ParticipantDescriptor& b);

}  // namespace kw::storage
