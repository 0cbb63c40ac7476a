#include "storage/project/project_checks.h"

#include <string>
#include <vector>

namespace kw::storage {

namespace fs = std::filesystem;

KwError project_error(ProjectErrorCode code, std::string message) {
  return KwError::project(code, std::move(message));
}

KwError corrupt(std::string message) {
  return KwError::project(ProjectErrorCode::kProjectCorrupt, std::move(message));
}

KwError storage_error_with(std::string_view prefix, const IoError& error) {
  return KwError::storage(std::string(prefix) + error.text);
}

Result<UuidBytes> parse_canonical_uuid(std::string_view text) {
  const auto parsed = parse_uuid_any_form(text);
  if (!parsed) return fail(corrupt("UUID is invalid"));
  if (uuid_text(*parsed) != text) {
    return fail(corrupt("UUID is not lowercase canonical hyphenated form"));
  }
  return *parsed;
}

Result<Sha256Digest> parse_sha256_hex(std::string_view text) {
  if (!is_lower_hex64(text)) return fail(corrupt("SHA-256 is not 64 lowercase hexadecimal bytes"));
  Sha256Digest out{};
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    if (extra > 0 && i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

bool is_machine_identifier(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status check_machine_identifier(std::string_view text) {
  if (!is_machine_identifier(text)) return fail(corrupt("machine identifier is not lowercase ASCII"));
  return ok();
}

bool is_normalized_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.front() == '\\') return false;
  // Both separators are refused as roots; only "/" separates components here, so a backslash
  // inside a name is refused too rather than read as a second separator kind.
  size_t index = 0;
  bool first = true;
  while (index <= text.size()) {
    const size_t next = text.find('/', index);
    const std::string_view part =
        text.substr(index, next == std::string_view::npos ? std::string_view::npos : next - index);
    if (!part.empty()) {
      if (part == ".") {
        if (first) return false;
      } else if (part == ".." || part.find('\\') != std::string_view::npos ||
                 part.find('\0') != std::string_view::npos) {
        return false;
      }
      first = false;
    }
    if (next == std::string_view::npos) break;
    index = next + 1;
  }
  return !first;
}

Status check_relative_path(std::string_view text) {
  if (!is_normalized_relative_path(text)) {
    return fail(corrupt("participant path is not a normalized relative path"));
  }
  return ok();
}

Status check_project_root(const fs::path& root) {
  const auto st = stat_no_follow(root);
  if (!st) {
    return fail(project_error(ProjectErrorCode::kUnsupportedProjectFormat,
                              "project root does not exist or is inaccessible"));
  }
  if (entry_kind(*st) != EntryKind::kDirectory) {
    return fail(project_error(ProjectErrorCode::kUnsupportedProjectFormat,
                              "project root must be a real local directory, not a link"));
  }
  return ok();
}

Status require_directory(const fs::path& path) {
  const auto st = stat_no_follow(path);
  if (!st) return fail(corrupt("required directory is missing"));
  if (entry_kind(*st) != EntryKind::kDirectory) {
    return fail(corrupt("required directory is linked or not a directory"));
  }
  return ok();
}

Status check_project_format_version(std::string_view format, uint32_t format_version) {
  if (format != "knotwright-project" || format_version != 1) {
    return fail(project_error(ProjectErrorCode::kUnsupportedProjectFormat,
                              "project format version is not supported"));
  }
  return ok();
}

Status sync_project_directory(const fs::path& path) {
  if (auto synced = sync_directory_io(path); !synced) {
    return fail(storage_error_with("failed to sync project directory: ", synced.error()));
  }
  return ok();
}

}  // namespace kw::storage
