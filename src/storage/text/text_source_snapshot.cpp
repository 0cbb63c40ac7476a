#include "storage/text/text_source_snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contract/unicode_text.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/search/source_fingerprint.h"
#include "storage/text/dir_entries.h"
#include "storage/text/kept_listing.h"
#include "storage/topology/generation_counters.h"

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

// What a snapshot's answer rests on: the status of every file it inspected and of the directory
// whose kept listing named the property tables.
struct SnapshotBasis {
  bool from_kept_listing = false;
  struct stat properties_st {};
  std::vector<std::pair<std::string, struct stat>> files;  // the node table, then each part
};

bool same_directory_status(const struct stat& a, const struct stat& b) {
  return S_ISDIR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         timespec_ns(a.st_mtim) == timespec_ns(b.st_mtim) &&
         timespec_ns(a.st_ctim) == timespec_ns(b.st_ctim);
}

SearchResult<SearchSourceIdentity> snapshot_in_full(
    const fs::path& graph_dir, uint64_t source_bytes, DecodedFileCache* cache,
    std::vector<InspectedSourceFile>* inspected_out, SnapshotBasis* basis) {
  std::vector<Part> parts;
  const fs::path nodes = graph_dir / "topology" / "nodes.parquet";
  struct stat st {};
  if (::lstat(nodes.c_str(), &st) == 0) {
    parts.push_back({"topology/nodes.parquet", nodes, st});
  } else if (errno != ENOENT) {
    return source_fail("inspect " + nodes.string() + ": " + std::strerror(errno));
  }
  const fs::path properties = graph_dir / "properties";
  bool non_utf8 = false;
  std::optional<std::string> failed_inspection;
  // Inspected through the open directory `dir_fd`, or by its whole path under AT_FDCWD.
  const auto take = [&](std::string_view name, int dir_fd) {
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
    // Inspected here: the identity the fingerprint is kept under.
    if (::fstatat(dir_fd, dir_fd == AT_FDCWD ? part.path.c_str() : part.path.filename().c_str(),
                  &part.st, AT_SYMLINK_NOFOLLOW) != 0) {
      failed_inspection = "inspect " + part.path.string() + ": " + std::strerror(errno);
      return false;
    }
    parts.push_back(std::move(part));
    return true;
  };
  // A directory unchanged since it was listed holds the names listed then; its entries are still
  // inspected one by one, as a replaced file keeps its name.
  // Not through a link: the parts a real directory (or none) holds are the ones a reader of the
  // workspace's tables finds, so only then does the snapshot vouch for them.
  struct stat dir_st {};
  std::optional<std::vector<std::string>> kept;
  bool vouches = false;
  if (::lstat(properties.c_str(), &dir_st) == 0) {
    vouches = S_ISDIR(dir_st.st_mode);
    if (vouches) kept = kept_listing(properties.native(), dir_st);
  } else {
    vouches = errno == ENOENT;
  }
  if (basis != nullptr) {
    basis->from_kept_listing = kept.has_value();
    basis->properties_st = dir_st;
  }
  if (kept) {
    for (const auto& name : *kept) {
      if (!take(name, AT_FDCWD)) break;
    }
  } else if (const DirFd dir(properties.c_str()); dir.fd() >= 0) {
    std::optional<ListingStart> start;
    if (S_ISDIR(dir_st.st_mode)) start = start_listing(dir_st);
    std::vector<std::string> names;
    const int listed = for_each_dir_entry(dir.fd(), [&](std::string_view name) {
      names.emplace_back(name);
      return take(name, dir.fd());
    });
    if (listed != 0 && !non_utf8 && !failed_inspection) {
      return source_fail(std::string("read property source entry: ") + std::strerror(listed));
    }
    if (listed == 0 && start) keep_listing(properties.native(), *start, std::move(names));
  } else if (errno != ENOENT) {
    return source_fail("read property source directory " + properties.string() + ": " +
                       std::strerror(errno));
  }
  if (non_utf8) return source_fail("property source contains a non-UTF-8 Parquet name");
  if (failed_inspection) return source_fail(std::move(*failed_inspection));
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
  if (basis != nullptr) {
    for (const auto& part : parts) basis->files.emplace_back(part.path.native(), part.st);
  }
  auto identity = search_source_identity(graph_dir, named, cache, inspected);
  if (inspected_out != nullptr) inspected_out->clear();
  if (identity && vouches && inspected_out != nullptr) {
    inspected_out->reserve(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      inspected_out->push_back(
          InspectedSourceFile{std::move(parts[i].name), std::move(inspected[i])});
    }
  }
  return identity;
}

// The last snapshot a thread took with a cache, and the statuses it rests on. Files of the graph
// are replaced by rename, never rewritten, and the kept listing of the property tables stands
// while their directory keeps its status: while every status is as it was, the snapshot in full
// would name the same files under the same identities, and the cache the same fingerprint and
// generation for them.
struct LastSnapshot {
  std::string graph_dir;
  uint64_t source_bytes = 0;
  DecodedFileCache* cache = nullptr;
  std::string properties;
  SnapshotBasis basis;
  std::string generation_path;
  struct stat generation_st {};
  SearchSourceIdentity identity;
  std::vector<InspectedSourceFile> inspected;
};

bool still_as_kept(const LastSnapshot& last) {
  struct stat st {};
  if (::lstat(last.properties.c_str(), &st) != 0 ||
      !same_directory_status(last.basis.properties_st, st)) {
    return false;
  }
  for (const auto& [path, kept] : last.basis.files) {
    if (::lstat(path.c_str(), &st) != 0 || !same_content_status(kept, st)) return false;
  }
  return ::lstat(last.generation_path.c_str(), &st) == 0 &&
         same_content_status(last.generation_st, st);
}

}  // namespace

SearchResult<SearchSourceIdentity> snapshot_search_source(
    const fs::path& graph_dir, uint64_t source_bytes, DecodedFileCache* cache,
    std::vector<InspectedSourceFile>* inspected_out) {
  if (cache == nullptr) {
    return snapshot_in_full(graph_dir, source_bytes, cache, inspected_out, nullptr);
  }
  thread_local std::optional<LastSnapshot> last;
  if (last && last->cache == cache && last->source_bytes == source_bytes &&
      last->graph_dir == graph_dir.native() && still_as_kept(*last)) {
    if (inspected_out != nullptr) *inspected_out = last->inspected;
    return last->identity;
  }
  last.reset();
  // The generation's file as it was before and after the snapshot read its value.
  const fs::path generation = generation_counters_path(graph_dir);
  struct stat before {};
  const bool generation_before = ::lstat(generation.c_str(), &before) == 0;
  SnapshotBasis basis;
  std::vector<InspectedSourceFile> inspected;
  auto identity = snapshot_in_full(graph_dir, source_bytes, cache, &inspected, &basis);
  struct stat after {};
  const std::string nodes = (graph_dir / "topology" / "nodes.parquet").native();
  // Only a snapshot that vouched for a node table and a settled listing of its tables is kept.
  if (identity && generation_before && basis.from_kept_listing && !inspected.empty() &&
      std::any_of(basis.files.begin(), basis.files.end(),
                  [&](const auto& file) { return file.first == nodes; }) &&
      ::lstat(generation.c_str(), &after) == 0 && same_content_status(before, after)) {
    last.emplace(LastSnapshot{graph_dir.native(), source_bytes, cache,
                              (graph_dir / "properties").native(), std::move(basis),
                              generation.native(), after, *identity, inspected});
  }
  if (inspected_out != nullptr) *inspected_out = std::move(inspected);
  return identity;
}

}  // namespace kw::storage
