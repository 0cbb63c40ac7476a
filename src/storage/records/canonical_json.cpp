/*
 * Refuses stored text and one-line JSON records that differ from their single accepted spelling,
 * and builds the corrupt-record errors that report it.
 */
#include "storage/records/canonical_json.h"
#include "storage/records/record_errors.h"

namespace kw::storage {

Result<Uuid> parse_canonical_uuid(std::string_view text) {
  const auto uuid = Uuid::parse(text);
  if (!uuid) return fail(corrupt("UUID is invalid"));
  // Any other spelling that the parser accepts is refused here, so one UUID has one stored text.
  if (uuid->to_string() != text) {
    return fail(corrupt("UUID is not lowercase canonical hyphenated form"));
  }
  return *uuid;
}

Result<Sha256Digest> parse_sha256_hex(std::string_view text) {
  const auto digest = parse_digest_hex(text);
  if (!digest) return fail(corrupt("SHA-256 is not 64 lowercase hexadecimal bytes"));
  return *digest;
}

Status check_one_json_line(std::string_view bytes, std::string_view name) {
  // The first line feed must also be the last byte: of four bytes ending in two line feeds, find
  // gives 2, not 3.
  if (bytes.empty() || bytes.back() != '\n' ||
      bytes.find('\n') != bytes.size() - 1) {
    return fail(corrupt(std::string(name) + " is not one canonical JSON line"));
  }
  return ok();
}

KwError json_line_invalid(std::string_view name) {
  return corrupt(std::string(name) + " is invalid JSON");
}

KwError json_line_not_canonical(std::string_view name) {
  return corrupt(std::string(name) + " is not canonical JSON");
}

}  // namespace kw::storage
