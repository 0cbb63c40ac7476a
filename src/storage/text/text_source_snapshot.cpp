#include "storage/text/text_source_snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "contract/unicode_text.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/search/source_fingerprint.h"
#include "storage/text/dir_entries.h"

namespace kw::storage {
namespace {

namespace fs = std::filesystem;
using E = SearchStorageError;

std::unexpected<SearchStorageError> source_fail(std::string reason) {
  return search_fail(E::source_snapshot(std::move(reason)));
}

struct Part {
  std::string name;
  fs::path path;
  struct stat st {};
};

}  // namespace

SearchResult<SearchSourceIdentity> snapshot_search_source(const fs::path& graph_dir,
                                                          uint64_t source_bytes,
                                                          DecodedFileCache* cache) {
  std::vector<Part> parts;
  const fs::path nodes = graph_dir / "topology" / "nodes.parquet";
  struct stat st {};
  if (::lstat(nodes.c_str(), &st) == 0) {
    parts.push_back({"topology/nodes.parquet", nodes, st});
  } else if (errno != ENOENT) {
    return source_fail("inspect " + nodes.string() + ": " + std::strerror(errno));
  }
  const fs::path properties = graph_dir / "properties";
  if (const DirFd dir(properties.c_str()); dir.fd() >= 0) {
    bool non_utf8 = false;
    std::optional<std::string> failed_inspection;
    const int listed = for_each_dir_entry(dir.fd(), [&](std::string_view name) {
      // A name that is only ".parquet" has no stem and so no extension.
      const size_t dot = name.rfind('.');
      if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "parquet") {
        return true;
      }
      if (!decode_utf8(name)) {
        non_utf8 = true;
        return false;
      }
      Part part{"properties/" + std::string(name), properties / name, {}};
      // Inspected here, through the open directory: the identity the fingerprint is kept under.
      if (::fstatat(dir.fd(), part.path.filename().c_str(), &part.st, AT_SYMLINK_NOFOLLOW) != 0) {
        failed_inspection = "inspect " + part.path.string() + ": " + std::strerror(errno);
        return false;
      }
      parts.push_back(std::move(part));
      return true;
    });
    if (non_utf8) return source_fail("property source contains a non-UTF-8 Parquet name");
    if (failed_inspection) return source_fail(std::move(*failed_inspection));
    if (listed != 0) {
      return source_fail(std::string("read property source entry: ") + std::strerror(listed));
    }
  } else if (errno != ENOENT) {
    return source_fail("read property source directory " + properties.string() + ": " +
                       std::strerror(errno));
  }
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.name < b.name; });

  uint64_t total = 0;
  for (const auto& part : parts) {
    const struct stat& st = part.st;
    if (!S_ISREG(st.st_mode)) {
      return source_fail("search source " + part.path.string() + " is not a regular file");
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > std::numeric_limits<uint64_t>::max() - total || total + size > source_bytes) {
      return search_fail(E::resource_exhausted("text_source_bytes", source_bytes));
    }
    total += size;
  }
  std::vector<SearchSourcePart> named;
  std::vector<FileIdentity> inspected;
  named.reserve(parts.size());
  inspected.reserve(parts.size());
  for (const auto& part : parts) {
    named.push_back(SearchSourcePart{part.name, part.path});
    inspected.push_back(content_identity(part.path, part.st));
  }
  return search_source_identity(graph_dir, named, cache, inspected);
}

}  // namespace kw::storage
