#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace kw::storage {

// The error of search and embedding artifact storage.
class SearchStorageError final {
 public:
  enum class Kind : uint8_t { kInvalidSelector, kCorruptPrimaryVectors, kResourceExhausted, kIo };

  static SearchStorageError invalid_selector(std::string field, std::string reason);
  static SearchStorageError corrupt_primary_vectors(std::string path, std::string message);
  static SearchStorageError resource_exhausted(std::string resource, uint64_t limit);
  static SearchStorageError io(std::string operation, std::string path, std::error_code error);

  Kind kind() const { return kind_; }
  // Field, path, resource or operation, by variant.
  const std::string& subject() const { return subject_; }
  // Reason or message; for Io the path.
  const std::string& detail() const { return detail_; }
  uint64_t limit() const { return limit_; }

  // "invalid search {field}: {reason}", "corrupt primary vector data at {path}: {message}",
  // "search resource limit exceeded for {resource}: limit {limit}",
  // "search storage {operation} failed at {path}: {error}".
  std::string to_string() const;
  bool operator==(const SearchStorageError&) const = default;

 private:
  SearchStorageError(Kind kind, std::string subject, std::string detail)
      : kind_(kind), subject_(std::move(subject)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string subject_;
  std::string detail_;
  uint64_t limit_ = 0;
  std::string os_error_;
};

template <typename T>
using SearchResult = std::expected<T, SearchStorageError>;

}  // namespace kw::storage
