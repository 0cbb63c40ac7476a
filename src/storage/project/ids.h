// UUID and SHA-256 helpers in the forms the project store writes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "storage/project/file_io.h"

namespace kw::storage {

inline std::string uuid_text(const Uuid& uuid) { return uuid.to_string(); }
inline std::string sha256_hex(const Sha256Digest& digest) { return digest_hex(digest); }

// Streams an open file through SHA-256.
IoResult<Sha256Digest> sha256_of_fd(int fd);

}  // namespace kw::storage
