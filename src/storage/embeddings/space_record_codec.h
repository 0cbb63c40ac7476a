// A space's decoded records (its descriptor and active manifest) in a compact binary form, for
// the listing file: a new process takes them back without parsing, validating and hashing the
// JSON they were read from. Every field is kept as it was, JSON values with their kinds, so what
// comes back equals what was encoded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/embeddings/catalog_store.h"

namespace kw::storage {

// The bytes of `lineage`, which must have an active generation.
std::string encode_space_record(const EmbeddingSpaceLineage& lineage);

// The lineage `bytes` hold, its generation under `space_dir`; none when they are not whole
// bytes of this form (a value out of range, a length past the end, bytes left over).
std::optional<EmbeddingSpaceLineage> decode_space_record(const std::filesystem::path& space_dir,
                                                         std::string_view bytes);

}  // namespace kw::storage
