/*
 * Builds the four kinds of search storage error and words them for display. The factories share
 * two text fields whose meaning depends on the kind, so the wording is picked by kind before they
 * are read.
 */
#include "storage/vectors/search_storage_error.h"

namespace kw::storage {

SearchStorageError SearchStorageError::invalid_selector(std::string field, std::string reason) {
  return {Kind::kInvalidSelector, std::move(field), std::move(reason)};
}

SearchStorageError SearchStorageError::corrupt_primary_vectors(std::string path,
                                                               std::string message) {
  return {Kind::kCorruptPrimaryVectors, std::move(path), std::move(message)};
}

SearchStorageError SearchStorageError::resource_exhausted(std::string resource, uint64_t limit) {
  SearchStorageError error{Kind::kResourceExhausted, std::move(resource), {}};
  error.limit_ = limit;
  return error;
}

SearchStorageError SearchStorageError::io(std::string operation, std::string path,
                                          std::error_code error) {
  SearchStorageError out{Kind::kIo, std::move(operation), std::move(path)};
  // The system error is kept as text with its number, so two errors compare equal when that text
  // and the other fields match.
  out.os_error_ = error.message() + " (os error " + std::to_string(error.value()) + ")";
  return out;
}

std::string SearchStorageError::to_string() const {
  switch (kind_) {
    case Kind::kInvalidSelector: return "invalid search " + subject_ + ": " + detail_;
    case Kind::kCorruptPrimaryVectors:
      return "corrupt primary vector data at " + subject_ + ": " + detail_;
    case Kind::kResourceExhausted:
      return "search resource limit exceeded for " + subject_ + ": limit " +
             std::to_string(limit_);
    case Kind::kIo:
      return "search storage " + subject_ + " failed at " + detail_ + ": " + os_error_;
  }
  // Each enumerator returns above; this line answers a kind_ holding some other value.
  return detail_;
}

}  // namespace kw::storage
