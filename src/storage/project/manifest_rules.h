// Reading the two one-line JSON files of a project and the rules a generation manifest obeys.
#pragma once

#include <string_view>

#include "contract/error.h"
#include "storage/project/ids.h"
#include "storage/records/generation_manifest.h"
#include "storage/records/journal_record.h"

namespace kw::storage {

// The canonical-line rule: one line, decodable, and byte-identical to its own re-encoding.
Result<CurrentRecord> load_current_record(std::string_view bytes);
Result<GenerationManifest> load_generation_manifest(std::string_view bytes, std::string_view label);
// The same readers under the names the engine's resolution uses.
Result<CurrentRecord> read_current_record(std::string_view bytes);
Result<GenerationManifest> read_generation_manifest(std::string_view bytes);
// validate_generation_manifest and participant_less come with the records.


}  // namespace kw::storage
