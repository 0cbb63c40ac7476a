#include "storage/text/text_source_snapshot.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "contract/unicode_text.h"
#include "storage/search/source_fingerprint.h"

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
};

}  // namespace

SearchResult<SearchSourceIdentity> snapshot_search_source(const fs::path& graph_dir,
                                                          uint64_t source_bytes,
                                                          DecodedFileCache* cache) {
  std::vector<Part> parts;
  const fs::path nodes = graph_dir / "topology" / "nodes.parquet";
  struct stat st {};
  if (::lstat(nodes.c_str(), &st) == 0) {
    parts.push_back({"topology/nodes.parquet", nodes});
  } else if (errno != ENOENT) {
    return source_fail("inspect " + nodes.string() + ": " + std::strerror(errno));
  }
  const fs::path properties = graph_dir / "properties";
  if (DIR* dir = ::opendir(properties.c_str()); dir != nullptr) {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        const int error = errno;
        ::closedir(dir);
        if (error != 0) {
          return source_fail(std::string("read property source entry: ") + std::strerror(error));
        }
        break;
      }
      const std::string_view name = entry->d_name;
      // A name that is only ".parquet" has no stem and so no extension.
      const size_t dot = name.rfind('.');
      if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "parquet") continue;
      if (!decode_utf8(name)) {
        ::closedir(dir);
        return source_fail("property source contains a non-UTF-8 Parquet name");
      }
      parts.push_back({"properties/" + std::string(name), properties / name});
    }
  } else if (errno != ENOENT) {
    return source_fail("read property source directory " + properties.string() + ": " +
                       std::strerror(errno));
  }
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.name < b.name; });

  uint64_t total = 0;
  for (const auto& part : parts) {
    if (::lstat(part.path.c_str(), &st) != 0) {
      return source_fail("inspect " + part.path.string() + ": " + std::strerror(errno));
    }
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
  named.reserve(parts.size());
  for (const auto& part : parts) named.push_back(SearchSourcePart{part.name, part.path});
  return search_source_identity(graph_dir, named, cache);
}

}  // namespace kw::storage
