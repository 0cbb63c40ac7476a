#include "storage/text/text_query.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/fork_safe_mutex.h"
#include "runtime/overlapped.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/project/io_fault_state.h"
#include "storage/search/search_key.h"
#include "storage/search/search_publication.h"
#include "storage/text/text_format.h"
#include "storage/text/text_index_dir.h"
#include "storage/text/text_publication.h"
#include "storage/text/text_search.h"
#include "storage/text/text_source_snapshot.h"
#include "storage/text/dir_entries.h"
#include "storage/text/text_version_identity.h"

namespace kw::storage {
namespace {

using E = SearchStorageError;

struct Changed {};
using Attempt = std::variant<std::vector<SearchHit>, Changed>;

SearchResult<SearchSourceIdentity> snapshot(const TextFindRequest& request,
                                            std::vector<InspectedSourceFile>* inspected = nullptr) {
  return snapshot_search_source(request.graph_dir, request.limits.text_source_bytes, request.cache,
                                inspected);
}

// One attempt against the artifact of `key`, whose names were observed under `observed`.
SearchResult<Attempt> query_text_index(const TextFindRequest& request,
                                       std::span<const std::string> tokens,
                                       const SearchArtifactKey& key,
                                       const SearchSourceIdentity& observed, bool& first_attempt,
                                       std::filesystem::path& searched, bool& vouched,
                                       bool reuse_only = false) {
  TextPublicationRequest publication;
  publication.workspace = request.graph_dir;
  publication.search_root = request.search_root;
  publication.key = key;
  publication.label_id = request.label_id;
  publication.limits = request.limits;
  publication.discovery = observed;
  publication.retry_permit = &first_attempt;
  publication.cache = request.cache;
  publication.generation_room = request.generation_room;
  // The snapshot after the search catches any write since the names were observed.
  publication.reuse_at_discovery = true;
  publication.reuse_only = reuse_only;
  auto ensured = run_text_artifact_publication(publication);
  if (!ensured) {
    // The graph moved between reading the names and taking the lock: a change like any other.
    if (ensured.error().kind() == E::Kind::kStale) return Attempt(Changed{});
    return std::unexpected(ensured.error());
  }
  const auto& version = ensured->version;
  searched = version.version_dir;
  // Verified and searched through one open handle: a reused version as the publication just
  // verified it (published versions never change), a new one verified here.
  SearchResult<std::optional<CheckedTextIndex>> opened =
      ensured->opened ? SearchResult<std::optional<CheckedTextIndex>>(std::move(*ensured->opened))
                      : open_verified_text_artifact(version.version_dir, key.properties,
                                                    request.limits, request.cache);
  if (!opened) return std::unexpected(opened.error());
  std::vector<SearchHit> hits;
  if (*opened) {
    auto found = search_checked_text_terms(**opened, version.version_dir, tokens, request.limit,
                                           request.limits);
    if (!found) return std::unexpected(found.error());
    hits = std::move(*found);
  }
  auto after = snapshot(request, request.inspected);
  if (!after) return std::unexpected(after.error());
  if (*after != observed) return Attempt(Changed{});
  if (auto fresh = check_text_freshness(version.manifest, key, *after); !fresh) {
    if (fresh.error().kind() == E::Kind::kStale) return Attempt(Changed{});
    return std::unexpected(fresh.error());
  }
  vouched = true;
  return Attempt(std::move(hits));
}

// A corruption on the last attempt is the artifact's own fault only when nothing moved: the
// graph is as it was and the pointer still names the searched version.
SearchStorageError last_attempt_corruption(const TextFindRequest& request,
                                           const SearchArtifactKey& key,
                                           const SearchSourceIdentity& observed,
                                           const std::filesystem::path& searched,
                                           SearchStorageError corruption) {
  auto again = snapshot(request);
  if (!again || *again != observed || searched.empty()) return E::concurrent_mutation();
  auto current = load_search_publication_at(search_artifact_dir(request.search_root, key));
  if (!current || !*current || (*current)->version_dir != searched) return E::concurrent_mutation();
  return corruption;
}

// The identities of the files a source snapshot names (the node table, every Parquet file of
// properties/, the generation counter), taken cheaply and without their bytes; none when any
// cannot be inspected. Files are replaced by rename, so equal listings around a span of time
// mean no file was replaced within it.
std::optional<std::vector<FileIdentity>> source_files(const std::filesystem::path& graph_dir) {
  std::vector<FileIdentity> out;
  struct stat st {};
  for (const char* name : {"topology/nodes.parquet", "topology/generation.json"}) {
    const auto path = graph_dir / name;
    if (::lstat(path.c_str(), &st) == 0) {
      out.push_back(file_identity(path, st));
    } else if (errno != ENOENT) {
      return std::nullopt;
    }
  }
  const auto properties = graph_dir / "properties";
  const DirFd dir(properties.c_str());
  if (dir.fd() < 0) {
    if (errno == ENOENT) return out;
    return std::nullopt;
  }
  bool failed = false;
  std::vector<FileIdentity> tables;
  const int listed = for_each_dir_entry(dir.fd(), [&](std::string_view name) {
    if (!name.ends_with(".parquet")) return true;
    std::string entry(name);
    if (::fstatat(dir.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failed = true;
      return false;
    }
    tables.push_back(file_identity(std::move(entry), st));
    return true;
  });
  if (failed || listed != 0) return std::nullopt;
  std::sort(tables.begin(), tables.end(),
            [](const FileIdentity& a, const FileIdentity& b) { return a.path < b.path; });
  out.insert(out.end(), tables.begin(), tables.end());
  return out;
}

// Whether the names of a label were observed in this process: the first find of a label reads
// its rows and checks its index versions beside the source snapshot instead of after it.
class LabelsObserved final {
 public:
  bool seen(const std::string& place) {
    const std::lock_guard guard(lock_);
    return places_.contains(place);
  }
  void note(const std::string& place) {
    const std::lock_guard guard(lock_);
    // A few places at most: an engine per workspace, a handful of labels searched.
    if (places_.size() >= kPlaces) places_.erase(places_.begin());
    places_.insert(place);
  }

 private:
  static constexpr size_t kPlaces = 64;
  runtime::ForkSafeMutex lock_;  // "text labels observed lock"
  std::set<std::string> places_;
};

LabelsObserved& labels_observed() {
  // Never destroyed: a find may still run during static destruction.
  static LabelsObserved* const observed = std::make_unique<LabelsObserved>().release();
  return *observed;
}
[[maybe_unused]] LabelsObserved& g_labels_observed_at_load = labels_observed();

// The source of each label as the last search of it in this process found it when it ended.
// While nothing changed since, that is the source now: a search may start from it instead of
// inspecting the files first, for the snapshot after the search proves it.
class LastSources final {
 public:
  std::optional<SearchSourceIdentity> find(const std::string& place) {
    const std::lock_guard guard(lock_);
    const auto found = sources_.find(place);
    if (found == sources_.end()) return std::nullopt;
    return found->second;
  }
  void note(const std::string& place, const SearchSourceIdentity& source) {
    const std::lock_guard guard(lock_);
    // A few places at most: an engine per workspace, a handful of labels searched.
    if (sources_.size() >= kPlaces && !sources_.contains(place)) sources_.erase(sources_.begin());
    sources_.insert_or_assign(place, source);
  }

 private:
  static constexpr size_t kPlaces = 64;
  runtime::ForkSafeMutex lock_;  // "text last sources lock"
  std::map<std::string, SearchSourceIdentity> sources_;
};

LastSources& last_sources() {
  // Never destroyed: a find may still run during static destruction.
  static LastSources* const sources = std::make_unique<LastSources>().release();
  return *sources;
}
[[maybe_unused]] LastSources& g_last_sources_at_load = last_sources();

// One attempt from the source `assumed` instead of a snapshot taken first: the hits when the
// names kept for it name a current version reused as it is and the snapshot after the search
// equals it; none for anything else, which the full way then meets and reports.
std::optional<std::vector<SearchHit>> attempt_from_assumed_source(
    const TextFindRequest& request, std::span<const std::string> tokens, const std::string& label,
    const SearchSourceIdentity& assumed) {
  auto names = find_observed_text_properties(request.cache, request.graph_dir, request.label_id,
                                             assumed, request.limits);
  if (!names || names->empty()) return std::nullopt;
  auto key = canonical_text_key(label, std::span<const std::string>(*names));
  if (!key) return std::nullopt;
  bool no_rebuild = false;
  std::filesystem::path searched;
  bool vouched = false;
  auto attempt = query_text_index(request, tokens, *key, assumed, no_rebuild, searched, vouched,
                                  /*reuse_only=*/true);
  if (attempt && vouched) {
    if (auto* hits = std::get_if<std::vector<SearchHit>>(&*attempt)) return std::move(*hits);
  }
  if (request.inspected != nullptr) request.inspected->clear();
  return std::nullopt;
}

// Checks the current version of each text index of the label (a few at most), so that the
// verification they keep in `cache` spares the search its own. Only reads; what it meets is met
// again, and reported, by the search.
void check_label_versions(const TextFindRequest& request, const std::string& label) {
  constexpr size_t kArtifacts = 4;
  constexpr size_t kDirectories = 64;
  std::filesystem::path root = request.search_root / "indexes" / "search" / "text" / "label";
  for (const auto& piece : hex_path_pieces(label)) root /= piece;
  root /= "properties";
  std::vector<std::filesystem::path> pending = {root};
  std::vector<std::filesystem::path> artifacts;
  size_t visited = 0;
  while (!pending.empty() && artifacts.size() < kArtifacts && visited < kDirectories) {
    const auto dir = std::move(pending.back());
    pending.pop_back();
    ++visited;
    auto entries = list_directory(dir, kDirectories);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (entry.name == "current.json") {
        artifacts.push_back(dir);
      } else if (entry.name.size() > 5 && entry.name[4] == '-' &&
                 std::all_of(entry.name.begin(), entry.name.begin() + 4,
                             [](char c) { return c >= '0' && c <= '9'; })) {
        pending.push_back(dir / entry.name);
      }
    }
  }
  for (const auto& artifact : artifacts) {
    auto loaded = load_search_publication_at(artifact, request.cache);
    if (!loaded || !*loaded) continue;
    const auto& manifest = (*loaded)->manifest;
    if (manifest.index_kind != SearchIndexKind::kText || manifest.label != label ||
        !manifest.properties) {
      continue;
    }
    (void)open_verified_text_artifact((*loaded)->version_dir, *manifest.properties,
                                      request.limits, request.cache);
  }
}

// The first find of a label in this process: its rows read, and its index versions checked,
// beside the source snapshot. The rows stand for a read after the snapshot only when no source
// file was replaced between the start of the read and the end of the snapshot.
class FirstObservation final {
 public:
  FirstObservation(const TextFindRequest& request, const std::string& label)
      : before_read_(source_files(request.graph_dir)) {
    if (!before_read_) return;
    reading_.emplace([this, &request] {
      rows_.emplace(
          text_source_properties(request.graph_dir, request.label_id, request.limits, nullptr));
    });
    checking_.emplace([&request, label] { check_label_versions(request, label); });
  }
  FirstObservation(const FirstObservation&) = delete;
  FirstObservation& operator=(const FirstObservation&) = delete;

  // The rows read, when they stand for a read made after the snapshot that just ended.
  std::optional<SearchResult<TextSourceRows>> rows(const TextFindRequest& request) {
    if (!reading_) return std::nullopt;
    const auto after_snapshot = source_files(request.graph_dir);
    reading_.reset();
    std::optional<SearchResult<TextSourceRows>> rows = std::move(rows_);
    rows_.reset();
    if (!after_snapshot || *after_snapshot != *before_read_) return std::nullopt;
    return rows;
  }
  // Waits for the version checks, so that the search finds what they kept.
  void checked() {
    if (checking_) checking_->join();
  }

 private:
  std::optional<std::vector<FileIdentity>> before_read_;
  std::optional<SearchResult<TextSourceRows>> rows_;
  std::optional<runtime::Overlapped> reading_;
  std::optional<runtime::Overlapped> checking_;
};

}  // namespace

SearchResult<std::vector<SearchHit>> find_text_hits(const TextFindRequest& request) {
  // Analysed once: the search takes these terms.
  const auto tokens = analyze_text_find_request(request.query, request.limit, request.limits);
  if (!tokens) return std::unexpected(tokens.error());
  const std::vector<std::string> placeholder = {"_"};
  auto label_key = canonical_text_key(request.label, std::span<const std::string>(placeholder));
  if (!label_key) return std::unexpected(label_key.error());
  const std::string label = label_key->label;

  bool first_attempt = true;
  auto another_attempt = [&]() -> SearchResult<void> {
    if (!first_attempt) return search_fail(E::concurrent_mutation());
    first_attempt = false;
    return {};
  };
  // Hooks and step checks are the calling thread's own: with either, everything runs on it.
  const std::string place = request.graph_dir.string() + '\0' + std::to_string(request.label_id);
  std::optional<FirstObservation> first;
  if (request.cache != nullptr && !request.check && !io_fault_hook_installed() &&
      !labels_observed().seen(place)) {
    first.emplace(request, label);
  }
  if (!first && request.cache != nullptr && !request.check && !io_fault_hook_installed()) {
    if (auto assumed = last_sources().find(place)) {
      if (auto hits = attempt_from_assumed_source(request, *tokens, label, *assumed)) {
        return std::move(*hits);
      }
    }
  }
  for (;;) {
    if (request.inspected != nullptr) request.inspected->clear();
    auto before = snapshot(request);
    if (!before) return std::unexpected(before.error());
    auto observed = before;
    auto names = find_observed_text_properties(request.cache, request.graph_dir, request.label_id,
                                               *before, request.limits);
    std::optional<SearchResult<TextSourceRows>> read_beside;
    if (first) read_beside = first->rows(request);
    if (!names) {
      // Only the names are wanted: the values stay where they are.
      auto rows = read_beside ? std::move(*read_beside)
                              : text_source_properties(request.graph_dir, request.label_id,
                                                       request.limits,
                                                       request.check ? &request.check : nullptr);
      if (!rows) return std::unexpected(rows.error());
      observed = snapshot(request);
      if (!observed) return std::unexpected(observed.error());
      if (*observed != *before) {
        if (auto again = another_attempt(); !again) return std::unexpected(again.error());
        continue;
      }
      names = std::move(rows->properties);
      keep_observed_text_properties(request.cache, request.graph_dir, request.label_id, *observed,
                                    request.limits, *names);
    }
    if (first) {
      first->checked();
      first.reset();
      labels_observed().note(place);
    }
    if (names->empty()) return std::vector<SearchHit>();
    auto key = canonical_text_key(label, std::span<const std::string>(*names));
    if (!key) return std::unexpected(key.error());
    std::filesystem::path searched;
    bool vouched = false;
    auto attempt =
        query_text_index(request, *tokens, *key, *observed, first_attempt, searched, vouched);
    if (!vouched && request.inspected != nullptr) request.inspected->clear();
    if (attempt) {
      if (auto* hits = std::get_if<std::vector<SearchHit>>(&*attempt)) {
        last_sources().note(place, *observed);
        return std::move(*hits);
      }
    } else if (attempt.error().kind() != E::Kind::kCorruptDerivedIndex) {
      return std::unexpected(attempt.error());
    } else if (!first_attempt) {
      return search_fail(
          last_attempt_corruption(request, *key, *observed, searched, attempt.error()));
    }
    if (auto again = another_attempt(); !again) return std::unexpected(again.error());
  }
}

}  // namespace kw::storage
