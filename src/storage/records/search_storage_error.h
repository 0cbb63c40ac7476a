// The error of the search and embedding artifact storage, which the embedding record loaders
// report, naming the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "contract/error.h"

namespace kw::storage {

class SearchStorageError final {
 public:
  // In the order of their codes 0 to 13.
  enum class Kind : uint8_t {
    kInvalidSelector,
    kMissing,
    kCorruptManifest,
    kCorruptDerivedIndex,
    kIncompatibleManifest,
    kStale,
    kCorruptPrimaryVectors,
    kConcurrentMutation,
    kLock,
    kCancelled,
    kResourceExhausted,
    kBuild,
    kSourceSnapshot,
    kIo,
  };

  static SearchStorageError invalid_selector(std::string label, std::string reason);
  static SearchStorageError missing(std::filesystem::path path);
  static SearchStorageError corrupt_manifest(std::filesystem::path path, std::string reason);
  static SearchStorageError corrupt_derived_index(std::filesystem::path path, std::string reason);
  static SearchStorageError incompatible_manifest(std::filesystem::path path, uint64_t found,
                                                  uint32_t supported);
  static SearchStorageError stale(std::string reason);
  static SearchStorageError corrupt_primary_vectors(std::filesystem::path path, std::string reason);
  static SearchStorageError concurrent_mutation();
  static SearchStorageError lock(std::filesystem::path path, std::string reason);
  static SearchStorageError cancelled();
  static SearchStorageError resource_exhausted(std::string resource, uint64_t limit);
  static SearchStorageError build(std::string message);
  static SearchStorageError source_snapshot(std::string reason);
  // `error_number` is the system's (0 when none): ENOMEM makes it the resource error.
  static SearchStorageError io(std::string operation, std::filesystem::path path,
                               std::string system_error, int error_number = 0);

  Kind kind() const { return kind_; }
  uint8_t code() const { return static_cast<uint8_t>(kind_); }
  // The label of InvalidSelector, the resource of ResourceExhausted, the operation of Io.
  const std::string& subject() const { return subject_; }
  // The reason, message or system error.
  const std::string& detail() const { return detail_; }
  const std::filesystem::path& path() const { return path_; }
  uint64_t found_version() const { return number_; }
  uint64_t limit() const { return number_; }
  // The system's error number of Io, 0 when none.
  int error_number() const { return kind_ == Kind::kIo ? static_cast<int>(number_) : 0; }
  uint32_t supported_version() const { return supported_; }

  std::string to_string() const;

 private:
  explicit SearchStorageError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string subject_;
  std::string detail_;
  std::filesystem::path path_;
  uint64_t number_ = 0;
  uint32_t supported_ = 0;
};

template <typename T>
using SearchResult = std::expected<T, SearchStorageError>;

inline std::unexpected<SearchStorageError> search_fail(SearchStorageError error) {
  return std::unexpected(std::move(error));
}

// A refused selector or setting: `label` names it, `reason` says what is wrong.
SearchResult<void> search_invalid(std::string_view label, std::string reason);

// The engine error of a storage failure: the display text unchanged, the variant by kind
// (selectors are validation errors, a lost publication race a lifecycle error, cancellation,
// limits and builds execution errors, everything about stored files a storage error).
KwError search_storage_error_to_api(const SearchStorageError& error);

SearchStorageError search_io_error(std::string_view operation, const std::filesystem::path& path,
                                   std::string system_error, int error_number = 0);
SearchStorageError corrupt_manifest_error(const std::filesystem::path& path, std::string reason);
// CorruptManifest at `path` whose reason is the display text of `error`, nesting included.
SearchStorageError wrap_corrupt_manifest_error(const std::filesystem::path& path,
                                               const SearchStorageError& error);
// `error` itself when it is CorruptPrimaryVectors already, else CorruptPrimaryVectors at `path`
// with its display text.
SearchStorageError wrap_primary_vector_error(const std::filesystem::path& path,
                                             SearchStorageError error);
// A failure of the JSON writer.
SearchStorageError search_json_error(std::string message);

}  // namespace kw::storage
