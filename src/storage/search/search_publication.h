// Versioned publication of a search artifact: a private build directory, sealed with its
// manifest and renamed whole into versions/, then announced by replacing current.json. Readers
// follow the pointer without a lock and never see a half-written version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/project/file_io.h"
#include "storage/records/search_storage_error.h"
#include "storage/search/search_key.h"
#include "storage/search/search_manifest.h"

namespace kw::storage {

class DecodedFileCache;

inline constexpr uint64_t kSearchCurrentPointerBytes = 4'096;

struct WriterLockTiming {
  std::chrono::nanoseconds wait_limit = std::chrono::seconds(30);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(25);
};

// The held .writer.lock of one artifact directory; released when dropped.
class SearchWriterLock final {
 public:
  SearchWriterLock(SearchWriterLock&&) noexcept = default;
  SearchWriterLock& operator=(SearchWriterLock&&) noexcept = default;
  ~SearchWriterLock();
  const std::filesystem::path& artifact_dir() const { return artifact_dir_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend SearchResult<SearchWriterLock> acquire_search_writer_lock(
      const std::filesystem::path& artifact_dir, const WriterLockTiming& timing);
  SearchWriterLock(std::filesystem::path artifact_dir, std::filesystem::path path,
                   FileDescriptor fd)
      : artifact_dir_(std::move(artifact_dir)), path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path artifact_dir_;
  std::filesystem::path path_;
  FileDescriptor fd_;
};

// "timed out after N ms" with N the configured limit in whole milliseconds.
std::string writer_lock_timeout_reason(std::chrono::nanoseconds wait_limit);

// Creates the artifact directory when missing, then takes its lock, polling while another
// holder has it.
SearchResult<SearchWriterLock> acquire_search_writer_lock(const std::filesystem::path& artifact_dir,
                                                          const WriterLockTiming& timing = {});

// A build in progress; dropped unpublished, its directory is removed.
class SearchBuild final {
 public:
  SearchBuild(SearchBuild&& other) noexcept;
  SearchBuild& operator=(SearchBuild&&) = delete;
  SearchBuild(const SearchBuild&) = delete;
  ~SearchBuild();
  const std::filesystem::path& artifact_dir() const { return artifact_dir_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Gives up ownership: the directory is no longer removed on drop.
  std::filesystem::path release();

 private:
  friend SearchResult<SearchBuild> create_search_build_dir(const std::filesystem::path&);
  SearchBuild(std::filesystem::path artifact_dir, std::filesystem::path dir)
      : artifact_dir_(std::move(artifact_dir)), dir_(std::move(dir)) {}

  std::filesystem::path artifact_dir_;
  std::filesystem::path dir_;
  bool owned_ = true;
};

struct PublishedSearch {
  std::filesystem::path version_dir;
  SearchIndexManifest manifest;
};

// ".build-" and six random characters inside an existing artifact directory.
SearchResult<SearchBuild> create_search_build_dir(const std::filesystem::path& artifact_dir);

// What becomes of the version the pointer names when a new one is published: kept for the
// readers that still hold it, or, when it was found damaged, removed with the rest.
enum class PreviousVersion : uint8_t { kKeep, kDrop };

// Seals, syncs and renames the build into versions/, then replaces current.json. The caller
// holds `lock` on the build's artifact directory; under it, crashed builds and every version but
// the new one and the one it replaces (unless that one is dropped) are removed afterwards, so
// the artifact stays bounded.
SearchResult<PublishedSearch> run_search_publication(
    SearchBuild build, const SearchIndexManifest& manifest, const SearchWriterLock& lock,
    PreviousVersion previous_version = PreviousVersion::kKeep);

SearchResult<void> write_search_current_pointer(const std::filesystem::path& target,
                                                std::string_view bytes);

// Nothing when the artifact was never published. With a cache, a verified manifest is kept
// under the identity of its file.
SearchResult<std::optional<PublishedSearch>> load_current_search_publication(
    const std::filesystem::path& project_root, const SearchArtifactKey& key,
    DecodedFileCache* cache = nullptr);
// The same for an artifact directory given directly.
SearchResult<std::optional<PublishedSearch>> load_search_publication_at(
    const std::filesystem::path& artifact_dir, DecodedFileCache* cache = nullptr);

// Whether the pointer has moved on from `version_dir` and the version is gone: a reader whose
// read of it failed then reads the newest instead of reporting the failure.
bool search_version_retired(const std::filesystem::path& artifact_dir,
                            const std::filesystem::path& version_dir);

}  // namespace kw::storage
