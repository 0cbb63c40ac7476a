/*
 * Builds storage errors, turns them into display text and maps them to the engine's error type.
 * Each factory sets a kind and fills only the slots that kind uses; the rest stay empty or zero.
 * The slots are shared, so their meaning depends on the kind: to_string() and the mapping both
 * switch on it before reading them. A new kind therefore needs a factory, a text and a mapping
 * that agree on the same slots. The free functions at the end are shorthands over the factories,
 * and two of them fold one error into another.
 */
#include "storage/records/search_storage_error.h"

namespace kw::storage {

SearchStorageError SearchStorageError::invalid_selector(std::string label, std::string reason) {
  SearchStorageError e(Kind::kInvalidSelector);
  e.subject_ = std::move(label);
  e.detail_ = std::move(reason);
  return e;
}
SearchStorageError SearchStorageError::missing(std::filesystem::path path) {
  SearchStorageError e(Kind::kMissing);
  e.path_ = std::move(path);
  return e;
}
SearchStorageError SearchStorageError::corrupt_manifest(std::filesystem::path path,
                                                        std::string reason) {
  SearchStorageError e(Kind::kCorruptManifest);
  e.path_ = std::move(path);
  e.detail_ = std::move(reason);
  return e;
}
SearchStorageError SearchStorageError::corrupt_derived_index(std::filesystem::path path,
                                                             std::string reason) {
  SearchStorageError e(Kind::kCorruptDerivedIndex);
  e.path_ = std::move(path);
  e.detail_ = std::move(reason);
  return e;
}
// The found version goes into the 64-bit number slot that limits and system error numbers also
// use, so a version too large for 32 bits is still reported whole. Found 7 with supported 1 reads
// "version 7, supported 1".
SearchStorageError SearchStorageError::incompatible_manifest(std::filesystem::path path,
                                                             uint64_t found, uint32_t supported) {
  SearchStorageError e(Kind::kIncompatibleManifest);
  e.path_ = std::move(path);
  e.number_ = found;
  e.supported_ = supported;
  return e;
}
SearchStorageError SearchStorageError::stale(std::string reason) {
  SearchStorageError e(Kind::kStale);
  e.detail_ = std::move(reason);
  return e;
}
SearchStorageError SearchStorageError::corrupt_primary_vectors(std::filesystem::path path,
                                                               std::string reason) {
  SearchStorageError e(Kind::kCorruptPrimaryVectors);
  e.path_ = std::move(path);
  e.detail_ = std::move(reason);
  return e;
}
SearchStorageError SearchStorageError::concurrent_mutation() {
  return SearchStorageError(Kind::kConcurrentMutation);
}
SearchStorageError SearchStorageError::lock(std::filesystem::path path, std::string reason) {
  SearchStorageError e(Kind::kLock);
  e.path_ = std::move(path);
  e.detail_ = std::move(reason);
  return e;
}
SearchStorageError SearchStorageError::cancelled() { return SearchStorageError(Kind::kCancelled); }
// The limit takes the same slot as a found version, so found_version() on this error would return
// the limit. Check the kind before choosing an accessor.
SearchStorageError SearchStorageError::resource_exhausted(std::string resource, uint64_t limit) {
  SearchStorageError e(Kind::kResourceExhausted);
  e.subject_ = std::move(resource);
  e.number_ = limit;
  return e;
}
SearchStorageError SearchStorageError::build(std::string message) {
  SearchStorageError e(Kind::kBuild);
  e.detail_ = std::move(message);
  return e;
}
SearchStorageError SearchStorageError::source_snapshot(std::string reason) {
  SearchStorageError e(Kind::kSourceSnapshot);
  e.detail_ = std::move(reason);
  return e;
}
SearchStorageError SearchStorageError::io(std::string operation, std::filesystem::path path,
                                          std::string system_error, int error_number) {
  SearchStorageError e(Kind::kIo);
  // Going through unsigned keeps a negative number to 32 bits instead of sign-extending it: -1 is
  // stored as 4294967295, and error_number() casts it back to -1. An ordinary 13 stays 13.
  e.number_ = static_cast<uint64_t>(static_cast<unsigned>(error_number));
  e.subject_ = std::move(operation);
  e.path_ = std::move(path);
  e.detail_ = std::move(system_error);
  return e;
}

// The texts are passed on to callers and also embedded as reasons by the wrap functions below, so
// a change of wording shows up inside nested messages too. The Io text leaves out the error
// number, which travels separately.
std::string SearchStorageError::to_string() const {
  const std::string path = path_.string();
  switch (kind_) {
    case Kind::kInvalidSelector: return "invalid search " + subject_ + ": " + detail_;
    case Kind::kMissing: return "search artifact is missing at " + path;
    case Kind::kCorruptManifest: return "corrupt search manifest at " + path + ": " + detail_;
    case Kind::kCorruptDerivedIndex:
      return "corrupt derived search index at " + path + ": " + detail_;
    case Kind::kIncompatibleManifest:
      return "incompatible search manifest at " + path + ": version " + std::to_string(number_) +
             ", supported " + std::to_string(supported_);
    case Kind::kStale: return "stale search artifact: " + detail_;
    case Kind::kCorruptPrimaryVectors:
      return "corrupt primary vector data at " + path + ": " + detail_;
    case Kind::kConcurrentMutation: return "graph changed during both search publication attempts";
    case Kind::kLock: return "search writer lock failed at " + path + ": " + detail_;
    case Kind::kCancelled: return "search operation cancelled";
    case Kind::kResourceExhausted:
      return "search resource limit exceeded for " + subject_ + ": limit " + std::to_string(number_);
    case Kind::kBuild: return "search artifact build failed: " + detail_;
    case Kind::kSourceSnapshot: return "search source snapshot failed: " + detail_;
    case Kind::kIo: return "search storage " + subject_ + " failed at " + path + ": " + detail_;
  }
  // Reached only if the kind holds a value outside the enumerators, since every case above
  // returns.
  return detail_;
}

SearchResult<void> search_invalid(std::string_view label, std::string reason) {
  return search_fail(SearchStorageError::invalid_selector(std::string(label), std::move(reason)));
}

KwError search_storage_error_to_api(const SearchStorageError& error) {
  using K = SearchStorageError::Kind;
  // Rendered before the switch because every branch needs it; only one branch runs, so the text is
  // moved once.
  std::string text = error.to_string();
  switch (error.kind()) {
    case K::kInvalidSelector:
      return KwError::validation(std::move(text));
    case K::kConcurrentMutation:
      return KwError::lifecycle(std::move(text));
    case K::kCancelled:
    case K::kResourceExhausted:
    case K::kBuild:
      return KwError::execution(std::move(text));
    case K::kMissing:
    case K::kCorruptManifest:
    case K::kCorruptDerivedIndex:
    case K::kIncompatibleManifest:
    case K::kStale:
    case K::kCorruptPrimaryVectors:
    case K::kLock:
    case K::kSourceSnapshot:
      // These kinds leave the switch for the storage error below. A lock failure is among them,
      // although a lost publication race becomes a lifecycle error.
      break;
    case K::kIo:
      // The one mapping that keeps a number beside the text, so the caller can still tell system
      // failures apart.
      return KwError::system(error.error_number(), std::move(text));
  }
  return KwError::storage(std::move(text));
}

SearchStorageError search_io_error(std::string_view operation, const std::filesystem::path& path,
                                   std::string system_error, int error_number) {
  return SearchStorageError::io(std::string(operation), path, std::move(system_error),
                                error_number);
}

SearchStorageError corrupt_manifest_error(const std::filesystem::path& path, std::string reason) {
  return SearchStorageError::corrupt_manifest(path, std::move(reason));
}

// The inner text becomes the reason, so both paths stay visible: "corrupt search manifest at A:
// stale search artifact: R". The inner kind survives only as words.
SearchStorageError wrap_corrupt_manifest_error(const std::filesystem::path& path,
                                               const SearchStorageError& error) {
  return SearchStorageError::corrupt_manifest(path, error.to_string());
}

SearchStorageError wrap_primary_vector_error(const std::filesystem::path& path,
                                             SearchStorageError error) {
  // Passing such an error through keeps the path where the damage was first found and avoids
  // repeating the prefix; `path` is then unused.
  if (error.kind() == SearchStorageError::Kind::kCorruptPrimaryVectors) return error;
  return SearchStorageError::corrupt_primary_vectors(path, error.to_string());
}

// Uses the build kind, so it reaches the API as an execution error and not as a storage error.
SearchStorageError search_json_error(std::string message) {
  return SearchStorageError::build(std::move(message));
}

}  // namespace kw::storage
