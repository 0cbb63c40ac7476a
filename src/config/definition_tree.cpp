#include "config/definition_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_validation.h"
#include "config/yaml_events.h"
#include "contract/canonical_bytes.h"
#include "contract/sha256.h"
#include "contract/unicode_text.h"
#include "storage/project/file_io.h"

namespace kw::config {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxPendingEntries = 10000;
constexpr uint64_t kMaxFileBytes = 1048576;
constexpr uint64_t kMaxTreeBytes = 16777216;

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

Status check_content(std::string_view extension, const std::string& content) {
  if (extension == "cypher") {
    const auto points = decode_utf8(content);
    if (!points || std::all_of(points->begin(), points->end(), is_unicode_space)) {
      return config_invalid("Cypher migration definition is empty");
    }
  } else if (extension == "json") {
    const nlohmann::json value = nlohmann::json::parse(content, nullptr, false);
    if (value.is_discarded()) return config_invalid("JSON definition is malformed");
    if (!value.is_object()) return config_invalid("JSON definition must be an object");
  } else {
    switch (check_yaml_mapping_document(content)) {
      case YamlMappingCheck::kMalformed: return config_invalid("YAML definition is malformed");
      case YamlMappingCheck::kNotMapping:
        return config_invalid("YAML definition must be a mapping");
      case YamlMappingCheck::kMapping: break;
    }
  }
  return ok();
}

// Opened without following a link and without waiting on a FIFO's writer; the size comes from
// the open file and the read stops one byte past the bound, so neither a FIFO, a device nor a
// sparse giant costs more than the bound.
Result<std::string> read_definition_file(const fs::path& path) {
  const int opened = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) {
    if (errno == ELOOP) return config_invalid("symlinks are not allowed in definitions");
    return fail(KwError::storage(std::strerror(errno)));
  }
  const storage::FileDescriptor file(opened);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(KwError::storage(std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return config_invalid("definition file must be a regular file");
  if (static_cast<uint64_t>(info.st_size) > kMaxFileBytes) {
    return config_invalid("definition file exceeds byte bound");
  }
  std::string content(static_cast<size_t>(info.st_size) + 1, '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(KwError::storage(std::strerror(errno)));
    if (n == 0) break;
    filled += static_cast<size_t>(n);
    // A file that grew since its size was taken may still be read up to the bound.
    if (filled == content.size() && content.size() <= kMaxFileBytes) {
      content.resize(std::min<size_t>(content.size() * 2, kMaxFileBytes + 1));
    }
  }
  content.resize(filled);
  if (content.size() > kMaxFileBytes) return config_invalid("definition file exceeds byte bound");
  return content;
}

struct FoundFile final {
  fs::path path;
  std::vector<std::string> components;  // relative to the tree root
};

}  // namespace

std::string_view definition_kind_label(DefinitionKind kind) {
  constexpr std::array<std::string_view, 4> kLabels = {"migrations", "ontology", "schemas",
                                                       "seeds"};
  return kLabels[static_cast<size_t>(kind)];
}

Result<std::string> definition_tree_digest(const fs::path& directory, DefinitionKind kind) {
  std::vector<fs::path> pending = {directory};
  std::vector<FoundFile> files;
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    fs::directory_iterator it(current, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      const fs::file_status status = it->symlink_status(error);
      if (error) break;
      if (fs::is_symlink(status)) return config_invalid("symlinks are not allowed in definitions");
      if (fs::is_directory(status)) {
        pending.push_back(it->path());
      } else {
        FoundFile file{it->path(), {}};
        for (const fs::path& part : it->path().lexically_relative(directory)) {
          file.components.push_back(part.string());
        }
        files.push_back(std::move(file));
      }
      if (pending.size() + files.size() > kMaxPendingEntries) {
        return config_invalid("definition tree exceeds file bound");
      }
    }
    if (error) return fail(KwError::storage(error.message()));
  }
  std::sort(files.begin(), files.end(), [](const FoundFile& a, const FoundFile& b) {
    return a.components < b.components;
  });
  Sha256Hasher hasher;
  uint64_t total = 0;
  for (const FoundFile& file : files) {
    if (file.components.empty() || file.components.front() == "..") {
      return config_invalid("definition path escaped its root");
    }
    std::string extension = file.path.extension().string();
    if (extension.size() <= 1 || !is_valid_utf8(extension)) {
      return config_invalid("definition files require a registered extension");
    }
    extension.erase(0, 1);
    for (char& c : extension) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const bool accepted = extension == "yaml" || extension == "yml" || extension == "json" ||
                          (extension == "cypher" && kind == DefinitionKind::kMigrations);
    if (!accepted) {
      return config_invalid(std::string(definition_kind_label(kind)) +
                            " definitions do not allow ." + extension + " files");
    }
    KW_ASSIGN_OR_RETURN(const std::string content, read_definition_file(file.path));
    if (content.size() > kMaxFileBytes) return config_invalid("definition file exceeds byte bound");
    total += content.size();
    if (total > kMaxTreeBytes) return config_invalid("definition tree exceeds byte bound");
    if (!is_valid_utf8(content))
      return config_invalid("definition file must be canonical UTF-8 text");
    if (content.find('\0') != std::string::npos) {
      return config_invalid("definition file contains binary data");
    }
    KW_TRY(check_content(extension, content));
    std::string record;
    for (size_t i = 0; i < file.components.size(); ++i) {
      if (i > 0) record += '/';
      record += file.components[i];
    }
    record += '\0';
    const uint64_t length = content.size();
    for (int shift = 56; shift >= 0; shift -= 8) {
      record += static_cast<char>((length >> shift) & 0xff);
    }
    hasher.update(record);
    hasher.update(content);
  }
  return digest_hex(hasher.finish());
}

}  // namespace kw::config
