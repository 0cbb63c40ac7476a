/*
 * Lists the files of a text index version with the status of each, and builds the cache keys under
 * which answers about text sources and versions are kept. A walk of the version's directory gives
 * entries in a repeatable order, and these become content identities. The keys are plain strings
 * placed in the path field of a FileIdentity, made of everything the answer depends on, so a
 * changed input leads to a different key and not to a stale entry. The find and keep functions
 * must build the same key to meet, and with a null cache they miss or do nothing.
 */
#include "storage/text/text_version_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "storage/text/dir_entries.h"
#include "storage/text/kept_listing.h"

namespace kw::storage {
namespace {

namespace fs = std::filesystem;

// The bounds that decide whether a read or a verification succeeds belong to the key: a
// tighter bound must fail as it would without the cache.
void append_limits(std::string& key, const TextLimits& limits) {
  for (const uint64_t bound :
       {limits.text_selector_bytes, limits.text_selected_properties, limits.text_topology_rows,
        limits.text_property_rows, limits.text_documents, limits.text_source_bytes,
        limits.text_index_bytes}) {
    // The comma ends each number: without it the bounds 1, 23 and 12, 3 would both read 123.
    key += std::to_string(bound);
    key += ',';
  }
}

struct ObservedNames {
  std::vector<std::string> names;
};

// The kind comes first, so observed names and observed selections for the same label and snapshot
// never share an entry. That matters because the stored types differ and the reader casts without
// a check.
FileIdentity observed_key(const fs::path& graph_dir, uint32_t label_id,
                          const SearchSourceIdentity& snapshot, const TextLimits& limits,
                          std::string_view kind = "\x01kw-text-observed") {
  FileIdentity key;
  key.path = std::string(kind) + '\0' + graph_dir.string() + '\0' +
             std::to_string(label_id) + '\0' + snapshot.fingerprint + '\0' +
             std::to_string(snapshot.generation) + '\0';
  append_limits(key.path, limits);
  return key;
}

}  // namespace

// Gives the directory itself first, then the entries of each directory in name order, with
// subdirectories taken last in, first out: a root holding a/, b and c/ gives root, a, b, c, then
// what c holds, then what a holds. One failed inspection or listing gives none, never a partial
// list.
std::optional<std::vector<TextVersionEntry>> walk_text_version(const fs::path& dir) {
  std::vector<TextVersionEntry> out;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  out.push_back(TextVersionEntry{dir, st});
  std::vector<std::pair<fs::path, struct stat>> pending = {{dir, st}};
  while (!pending.empty()) {
    const auto [current, current_st] = std::move(pending.back());
    pending.pop_back();
    // A directory unchanged since it was listed holds the names listed then (sorted as kept);
    // each entry is still inspected, as a replaced file keeps its name.
    auto names = kept_listing(current.native(), current_st);
    std::optional<DirFd> handle;
    if (!names) {
      const ListingStart start = start_listing(current_st);
      handle.emplace(current.c_str());
      if (handle->fd() < 0) return std::nullopt;
      names.emplace();
      const int listed = for_each_dir_entry(handle->fd(), [&](std::string_view name) {
        names->emplace_back(name);
        return true;
      });
      if (listed != 0) return std::nullopt;
      // Directory order is the file system's; the identity list must not depend on it.
      std::sort(names->begin(), names->end());
      // Kept after sorting, and as a copy, since the loop below still needs the names.
      keep_listing(current.native(), start, *names);
    } else if (!std::is_sorted(names->begin(), names->end())) {
      // The source snapshot keeps its listings in directory order, so the order of a kept listing
      // is tested here, not assumed.
      std::sort(names->begin(), names->end());
    }
    for (const auto& name : *names) {
      fs::path path = current / name;
      const int inspected = handle ? ::fstatat(handle->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                                   : ::lstat(path.c_str(), &st);
      if (inspected != 0) return std::nullopt;
      if (S_ISDIR(st.st_mode)) {
        pending.emplace_back(path, st);
      } else if (!S_ISREG(st.st_mode)) {
        // Links are not followed, so a symbolic link lands here too and ends the walk.
        return std::nullopt;
      }
      // The path is moved only now, after a directory has copied it to the pending list.
      out.push_back(TextVersionEntry{std::move(path), st});
    }
  }
  return out;
}

std::vector<FileIdentity> text_version_identities(std::span<const TextVersionEntry> walked) {
  std::vector<FileIdentity> out;
  out.reserve(walked.size());
  for (const auto& entry : walked) out.push_back(content_identity(entry.path, entry.st));
  return out;
}

std::optional<std::vector<FileIdentity>> text_version_identities(const fs::path& dir) {
  auto walked = walk_text_version(dir);
  if (!walked) return std::nullopt;
  return text_version_identities(*walked);
}

// Without ids the documents are numbered 1 to n without gaps: with three lengths, id 3 is at
// position 2, and 0 and 4 have none. Otherwise ids must ascend for the binary search: in 2, 5, 9,
// id 5 is at position 1 and id 6 has none.
std::optional<size_t> TextDocumentTable::position(uint32_t id) const {
  if (ids.empty()) {
    if (id == 0 || id > lengths.size()) return std::nullopt;
    return id - 1;
  }
  const auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it == ids.end() || *it != id) return std::nullopt;
  return static_cast<size_t>(it - ids.begin());
}

FileIdentity verified_text_version_key(const fs::path& dir,
                                       std::span<const std::string> properties,
                                       const TextLimits& limits) {
  FileIdentity key;
  key.path = std::string("\x01kw-text-verified") + '\0' + dir.string() + '\0';
  // Ending each name with a zero byte keeps "ab", "c" apart from "a", "bc". The order of the names
  // counts as well.
  for (const auto& property : properties) {
    key.path += property;
    key.path += '\0';
  }
  append_limits(key.path, limits);
  return key;
}

std::optional<std::vector<std::string>> find_observed_text_properties(
    DecodedFileCache* cache, const fs::path& graph_dir, uint32_t label_id,
    const SearchSourceIdentity& snapshot, const TextLimits& limits) {
  if (cache == nullptr) return std::nullopt;
  auto kept = cache->find_derived(observed_key(graph_dir, label_id, snapshot, limits));
  if (!kept) return std::nullopt;
  // The cast relies on this kind of key being stored only with ObservedNames. The names are copied
  // out, and an empty list is a hit, unlike none.
  return static_cast<const ObservedNames*>(kept.get())->names;
}

void keep_observed_text_properties(DecodedFileCache* cache, const fs::path& graph_dir,
                                   uint32_t label_id, const SearchSourceIdentity& snapshot,
                                   const TextLimits& limits, std::vector<std::string> names) {
  if (cache == nullptr) return;
  auto key = observed_key(graph_dir, label_id, snapshot, limits);
  // Size charged to the cache, summed before the names are moved away: the key, plus the
  // characters and one string object per name.
  uint64_t bytes = key.path.size();
  for (const auto& name : names) bytes += name.size() + sizeof(std::string);
  cache->keep_derived(key, std::make_shared<ObservedNames>(ObservedNames{std::move(names)}), bytes);
}

namespace {

FileIdentity selection_key(const fs::path& graph_dir, uint32_t label_id,
                           const SearchSourceIdentity& snapshot, const TextLimits& limits,
                           std::span<const std::string> selection) {
  FileIdentity key = observed_key(graph_dir, label_id, snapshot, limits, "\x01kw-text-selected");
  for (const auto& name : selection) {
    key.path += name;
    key.path += '\0';
  }
  return key;
}

// Carries no data: that an entry exists under the key is the whole answer.
struct ObservedSelection {};

}  // namespace

// False means only that nothing is kept for this selection, not that a name in it is unobserved.
bool find_observed_text_selection(DecodedFileCache* cache, const fs::path& graph_dir,
                                  uint32_t label_id, const SearchSourceIdentity& snapshot,
                                  const TextLimits& limits, std::span<const std::string> selection) {
  if (cache == nullptr) return false;
  return cache->find_derived(selection_key(graph_dir, label_id, snapshot, limits, selection)) !=
         nullptr;
}

void keep_observed_text_selection(DecodedFileCache* cache, const fs::path& graph_dir,
                                  uint32_t label_id, const SearchSourceIdentity& snapshot,
                                  const TextLimits& limits, std::span<const std::string> selection) {
  if (cache == nullptr) return;
  auto key = selection_key(graph_dir, label_id, snapshot, limits, selection);
  const uint64_t bytes = key.path.size();
  cache->keep_derived(key, std::make_shared<ObservedSelection>(), bytes);
}

}  // namespace kw::storage
