// Reading the two one-line JSON files of a project and the rules a generation manifest obeys.
#pragma once

#include <memory>
#include <string_view>

#include "contract/hashing/sha256.h"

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

// `load_generation_manifest` followed by `validate_generation_manifest` for `uuid`, for the bytes
// whose SHA-256 is `digest`. The same bytes always decode to the same manifest, so a process
// keeps the last few that passed: a generation's manifest is decoded once, not again by every
// open of it and by the reclaim that removes it.
Result<std::shared_ptr<const GenerationManifest>> load_validated_generation_manifest(
    std::string_view bytes, const Sha256Digest& digest, const Uuid& uuid);


}  // namespace kw::storage
