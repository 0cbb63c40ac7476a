/*
 * Guards the directories and metadata files of the embedding spaces under a root. Each space has a
 * directory named by the hex of its compatibility id; the chain leading to it is created or
 * checked from the top down, then its descriptor is bound in space.json and its active generation
 * recorded in active.json. The directory and file checks do not follow links: an entry of the
 * wrong kind becomes a corruption error, a failed inspection an I/O error. Both metadata files are
 * written through publish_embedding_metadata.
 */
#include "storage/search/embedding_space_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "storage/project/file_io.h"
#include "storage/records/search_file.h"
#include "storage/search/build_tree.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;
namespace fs = std::filesystem;


// `missing_creates`: create a missing directory; else a missing entry fails the inspection.
SearchResult<void> embedding_dir(const fs::path& path, bool missing_creates) {
  auto st = stat_no_follow(path);
  if (!st) {
    // Creation is tried only when the entry is known to be absent. A link, even one to a
    // directory, is present and falls through to the kind test, which refuses it.
    if (missing_creates && st.error().code == ENOENT) {
      if (auto made = make_directory(path); !made) {
        return search_fail(search_io_failure("create embedding directory", path, made.error()));
      }
      return {};
    }
    return search_fail(search_io_failure("inspect embedding directory", path, st.error()));
  }
  if (entry_kind(*st) != EntryKind::kDirectory) {
    return search_fail(E::corrupt_primary_vectors(path, "embedding path must be a real directory"));
  }
  return {};
}

}  // namespace

fs::path space_dir_for_compatibility(const fs::path& root, const Sha256Digest& compatibility_id) {
  return root / "embeddings" / "spaces" / digest_hex(compatibility_id);
}

fs::path space_deletion_marker_path(const fs::path& root, const Sha256Digest& compatibility_id) {
  // The marker sits beside spaces/ rather than inside the space, so it can remain while the space
  // directory itself is removed.
  return root / "embeddings" / (".deleting-" + digest_hex(compatibility_id));
}

SearchResult<bool> embedding_path_exists(const fs::path& path) {
  // Existence covers any kind of entry: a directory or a dangling link at path gives true, since
  // links are not followed. Errors other than ENOENT are kept apart from absence.
  auto st = stat_no_follow(path);
  if (st) return true;
  if (st.error().code == ENOENT) return false;
  return search_fail(search_io_failure("inspect embedding path", path, st.error()));
}

SearchResult<void> ensure_embedding_dir(const fs::path& path) { return embedding_dir(path, true); }

SearchResult<void> require_embedding_dir(const fs::path& path) {
  return embedding_dir(path, false);
}

SearchResult<void> require_embedding_file(const fs::path& path) {
  auto st = stat_no_follow(path);
  if (!st) return search_fail(search_io_failure("inspect embedding file", path, st.error()));
  const EntryKind kind = entry_kind(*st);
  if (kind == EntryKind::kDirectory || kind == EntryKind::kLink) {
    return search_fail(E::corrupt_primary_vectors(path, "embedding path must be a regular file"));
  }
  return {};
}

SearchResult<fs::path> create_space_dir_chain(const fs::path& root,
                                              const Sha256Digest& compatibility_id) {
  const fs::path embeddings = root / "embeddings";
  const fs::path space = space_dir_for_compatibility(root, compatibility_id);
  // Parents come first because each directory is made inside the one before it. Existing levels
  // are accepted, so a repeat call succeeds, and a failure leaves the levels already made.
  for (const fs::path& dir : {embeddings, embeddings / "spaces", space}) {
    if (auto ok = ensure_embedding_dir(dir); !ok) return std::unexpected(ok.error());
  }
  return space;
}

SearchResult<void> require_space_dir_chain(const fs::path& root, const fs::path& space_dir) {
  const fs::path embeddings = root / "embeddings";
  // Each level is tested on its own: a check of space_dir alone would not notice that embeddings
  // or spaces is a link leading elsewhere.
  for (const fs::path& dir : {embeddings, embeddings / "spaces", space_dir}) {
    if (auto ok = require_embedding_dir(dir); !ok) return ok;
  }
  return {};
}

SearchResult<std::string> read_embedding_metadata(const fs::path& path, uint64_t limit) {
  // The kind test comes first, so a directory or link is refused by name before any read.
  if (auto file = require_embedding_file(path); !file) return std::unexpected(file.error());
  return read_embedding_metadata_file(path, limit);
}

SearchResult<void> publish_embedding_metadata(const fs::path& path, std::string_view temp_prefix,
                                              std::string_view bytes) {
  // A bare file name such as space.json has no parent path and is refused before anything is
  // written.
  if (!path.has_parent_path()) return search_fail(E::build("publication file has no parent"));
  const SearchFileWriteRules rules{temp_prefix, "create embedding metadata temp",
                                   "write embedding metadata temp", "sync embedding metadata temp",
                                   "publish embedding metadata"};
  return write_search_file(path, bytes, rules);
}

SearchStorageError primary_vector_error(const fs::path& path, SearchStorageError error) {
  using K = E::Kind;
  // Kinds that already tell the caller what happened pass through unchanged, so a cancelled read
  // or an I/O failure is not mistaken for damaged data. Everything else is rewrapped as corruption
  // of path, with the old error kept as text.
  switch (error.kind()) {
    case K::kCorruptPrimaryVectors:
    case K::kLock:
    case K::kCancelled:
    case K::kResourceExhausted:
    case K::kIo:
      return error;
    default:
      return E::corrupt_primary_vectors(path, error.to_string());
  }
}

SearchResult<void> bind_space_descriptor(const fs::path& space_dir,
                                         const EmbeddingCompatibilityDescriptor& descriptor,
                                         const Sha256Digest& compatibility_id) {
  const fs::path path = space_dir / "space.json";
  auto exists = embedding_path_exists(path);
  if (!exists) return std::unexpected(exists.error());
  // On first binding the bytes written are the ones validate_embedding_identity returns, so a
  // descriptor that fails validation never reaches disk.
  if (!*exists) {
    auto bytes = validate_embedding_identity(descriptor);
    if (!bytes) return std::unexpected(bytes.error());
    return publish_embedding_metadata(path, ".space.json.", *bytes);
  }
  // An existing space.json is compared and never overwritten here; the decoded descriptor is
  // dropped, as only the verdict counts.
  auto bound = verify_bound_space_descriptor(space_dir, descriptor, compatibility_id);
  if (!bound) return std::unexpected(bound.error());
  return {};
}

SearchResult<EmbeddingCompatibilityDescriptor> verify_bound_space_descriptor(
    const fs::path& space_dir, const EmbeddingCompatibilityDescriptor& descriptor,
    const Sha256Digest& compatibility_id) {
  const fs::path path = space_dir / "space.json";
  auto bytes = read_embedding_metadata(path, kSpaceDescriptorReadLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto stored = decode_compatibility_descriptor(path, *bytes);
  if (!stored) return search_fail(primary_vector_error(space_dir, stored.error()));
  auto stored_id = compatibility_id_of_descriptor(*stored);
  if (!stored_id) return search_fail(primary_vector_error(space_dir, stored_id.error()));
  // Two separate tests: the id is recomputed from the stored descriptor, so a file placed under
  // the wrong id fails, and the full comparison also catches a requested descriptor that does not
  // belong to compatibility_id.
  if (*stored_id != compatibility_id || !(*stored == descriptor)) {
    return search_fail(E::corrupt_primary_vectors(
        path, "compatibility descriptor does not match requested identity"));
  }
  return std::move(*stored);
}

SearchResult<void> write_space_active_pointer(const fs::path& space_dir,
                                              const Sha256Digest& compatibility_id,
                                              const Sha256Digest& generation_id) {
  // The pointer holds the compatibility id beside the generation id, so the file itself says which
  // space it belongs to.
  return publish_embedding_metadata(space_dir / "active.json", ".active.json.",
                                    encode_active_pointer({compatibility_id, generation_id}));
}

SearchResult<void> validate_discovery_limits(const EmbeddingDiscoveryLimits& limits) {
  if (limits.max_spaces == 0 || limits.max_directory_entries == 0 ||
      limits.max_descriptor_bytes == 0) {
    return search_invalid("embedding discovery limits", "must all be non-zero");
  }
  return {};
}

SearchResult<void> require_owned_embedding_dir(const fs::path& path) {
  auto st = stat_no_follow(path);
  if (!st) return search_fail(search_io_failure("inspect embedding directory", path, st.error()));
  if (entry_kind(*st) != EntryKind::kDirectory) {
    return search_fail(E::corrupt_primary_vectors(path, "expected an owned directory"));
  }
  return {};
}

SearchResult<EmbeddingCompatibilityDescriptor> read_embedding_descriptor(const fs::path& space_dir,
                                                                         uint64_t max_bytes) {
  const fs::path path = space_dir / "space.json";
  static constexpr SearchFileReadRules kRules = {
      false, "inspect embedding descriptor", true, "expected a regular descriptor file",
      "inspect embedding descriptor", "embedding_descriptor_bytes", "read embedding descriptor"};
  auto bytes = read_search_file(path, max_bytes, kRules);
  if (!bytes) return std::unexpected(bytes.error());
  auto descriptor = decode_compatibility_descriptor(path, **bytes);
  if (!descriptor) {
    using K = E::Kind;
    const K kind = descriptor.error().kind();
    // Differs from primary_vector_error: kIncompatibleManifest keeps its kind here, where that
    // function would rewrap it as corruption, while kIo and kLock from decoding are rewrapped.
    // Read errors have already left above unchanged.
    if (kind == K::kIncompatibleManifest || kind == K::kCancelled ||
        kind == K::kResourceExhausted) {
      return std::unexpected(descriptor.error());
    }
    return search_fail(E::corrupt_primary_vectors(space_dir, descriptor.error().to_string()));
  }
  return std::move(*descriptor);
}

}  // namespace kw::storage
