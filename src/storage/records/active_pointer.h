// A space's active.json: which immutable generation of the space is the active one, guarded by a
// checksum over its own contents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "contract/hashing/sha256.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

struct ActivePointer {
  Sha256Digest compatibility_id;
  Sha256Digest generation_id;

  bool operator==(const ActivePointer&) const = default;
};

inline constexpr uint64_t kActivePointerReadLimit = 4'096;

std::string active_pointer_checksum(const Sha256Digest& compatibility_id,
                                    const Sha256Digest& generation_id);
// Always 268 bytes, no final line feed.
std::string encode_active_pointer(const ActivePointer& pointer);
SearchResult<ActivePointer> parse_active_pointer(const std::filesystem::path& path,
                                                 std::string_view bytes);
SearchResult<ActivePointer> load_active_pointer(const std::filesystem::path& path);
SearchResult<void> write_active_pointer(const std::filesystem::path& path,
                                        const ActivePointer& pointer);

}  // namespace kw::storage
