// Checks shared by the loaders of canonical storage JSON records.
#pragma once

#include <string>
#include <string_view>

#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "contract/json/json_reader.h"

namespace kw::storage {

// A UUID held as text must be in the 36-character lower-case hyphenated form.
Result<Uuid> parse_canonical_uuid(std::string_view text);
// Exactly 64 lower-case hexadecimal digits.
Result<Sha256Digest> parse_sha256_hex(std::string_view text);

// The steps of a one-line record file (`CURRENT`, generation manifests): one final line feed
// and no other, a typed read, then the exact-bytes comparison. `name` is the file as messages
// name it.
Status check_one_json_line(std::string_view bytes, std::string_view name);
KwError json_line_invalid(std::string_view name);
KwError json_line_not_canonical(std::string_view name);

template <typename Record, typename Decode, typename Encode>
Result<Record> decode_canonical_json_line(std::string_view bytes, std::string_view name,
                                          Decode decode, Encode encode) {
  KW_TRY(check_one_json_line(bytes, name));
  auto record = decode(bytes);
  if (!record) return fail(json_line_invalid(name));
  const std::string again = encode(*record) + "\n";
  if (again != bytes) return fail(json_line_not_canonical(name));
  return std::move(*record);
}

}  // namespace kw::storage
