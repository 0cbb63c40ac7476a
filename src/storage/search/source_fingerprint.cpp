/*
 * Computes a deterministic fingerprint over named parts and pairs it with the workspace's search
 * generation. Parts are sorted and checked, then each name and value is fed through four running
 * hash lanes, with files streamed from disk. When a cache is given, file identities taken before
 * and after the read decide whether a result may be kept and later reused. The vector snapshot is
 * built on the same path, with one file as its single part and a size bound around it.
 */
#include "storage/search/source_fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "contract/unicode_text.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/project/file_io.h"
#include "storage/search/storage_orderings.h"
#include "storage/topology/generation_counters.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;

constexpr uint64_t kPrime = 0x100000001b3ULL;
// 1,048,576 bytes, allocated at the first file part and reused for the later ones.
constexpr size_t kReadBuffer = size_t{1} << 20;

SearchResult<void> invalid(std::string reason) {
  return search_invalid("source fingerprint", std::move(reason));
}

// Bytes that are not valid UTF-8 are refused too. Since control characters are barred, a name
// cannot contain the NUL that separates names and paths in the cache key.
bool valid_part_name(std::string_view name) {
  if (name.empty()) return false;
  const auto cps = decode_utf8(name);
  if (!cps) return false;
  return std::none_of(cps->begin(), cps->end(), is_control);
}

// The identities are stored in sorted part order, the order in which search_source_fingerprint
// rebuilds them for comparison.
struct CachedFingerprint {
  std::vector<FileIdentity> files;
  std::string fingerprint;
};

SearchStorageError read_failure(const std::filesystem::path& path, const std::string& what) {
  return E::source_snapshot("source file " + path.string() + ": " + what);
}

// The identity of the regular file at `path`, never following a link.
SearchResult<FileIdentity> inspect_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return search_fail(read_failure(path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return search_fail(read_failure(path, "not a regular file"));
  return content_identity(path, st);
}

// Feeds the file's length and bytes; true when the file kept its identity across the read.
SearchResult<bool> feed_file(SearchFingerprintLanes& lanes, const std::filesystem::path& path,
                             std::vector<char>& buffer) {
  // O_NOFOLLOW makes a symbolic link at the final component fail to open, and O_NONBLOCK keeps the
  // open from waiting on a FIFO before the regular-file check below can refuse it.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return search_fail(read_failure(path, std::strerror(errno)));
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return search_fail(read_failure(path, std::strerror(errno)));
  if (!S_ISREG(before.st_mode)) return search_fail(read_failure(path, "not a regular file"));
  const auto length = static_cast<uint64_t>(before.st_size);
  // The length goes in before the content, so exactly this many bytes must follow. A file that
  // grows is read only up to this length; one that shrinks ends in an error.
  lanes.feed_length(length);
  uint64_t fed = 0;
  while (fed < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - fed));
    const ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return search_fail(read_failure(path, std::strerror(errno)));
    if (n == 0) return search_fail(read_failure(path, "file shrank while it was read"));
    lanes.feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
    fed += static_cast<uint64_t>(n);
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return search_fail(read_failure(path, std::strerror(errno)));
  // fstat sees only the file that was opened. Looking the path up again also catches another file
  // renamed into its place during the read. Either change yields false, not an error: the
  // fingerprint is still returned, but not cached.
  struct stat named {};
  const bool same_name = ::lstat(path.c_str(), &named) == 0 &&
                         content_identity(path, named) == content_identity(path, before);
  return same_name && content_identity(path, after) == content_identity(path, before);
}

}  // namespace

// Every lane takes the same bytes through the same step, so the differing start values, and later
// mix(), are what set the lanes apart.
SearchFingerprintLanes::SearchFingerprintLanes()
    : lanes_{0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL, 0x9e3779b97f4a7c15ULL,
             0xd6e8feb86659fd93ULL} {}

void SearchFingerprintLanes::feed(std::string_view bytes) {
  uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
  for (const char ch : bytes) {
    // The cast avoids sign extension: where char is signed, byte 0xff would otherwise widen to a
    // value with all 64 bits set.
    const uint64_t x = static_cast<unsigned char>(ch);
    a = (a ^ x) * kPrime;
    b = (b ^ x) * kPrime;
    c = (c ^ x) * kPrime;
    d = (d ^ x) * kPrime;
  }
  lanes_ = {a, b, c, d};
}

// Writes the length as eight bytes, most significant first, whatever the host's byte order: 258
// becomes six zero bytes, then 1 and 2. Such prefixes keep "ab" then "c" apart from "a" then "bc".
void SearchFingerprintLanes::feed_length(uint64_t length) {
  char be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<char>((length >> (56 - 8 * i)) & 0xff);
  feed(std::string_view(be, 8));
}

// Changes each lane by a different multiple without consuming input: the first lane gets 1 times
// the constant, the last 4 times. It is called after each name and after each value, and changing
// where it runs changes every fingerprint.
void SearchFingerprintLanes::mix() {
  for (uint64_t k = 1; k <= 4; ++k) lanes_[k - 1] ^= k * 0x9e3779b9ULL;
}

// Each lane gives 16 lowercase digits, highest four bits first and leading zeros kept, so the text
// is always 76 characters: a 12-character prefix and 64 digits.
std::string SearchFingerprintLanes::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "kw-fnv1a256:";
  for (const uint64_t lane : lanes_) {
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(lane >> shift) & 15]);
  }
  return out;
}

SearchResult<std::string> search_source_fingerprint(std::span<const SearchSourcePart> parts,
                                                    DecodedFileCache* cache,
                                                    std::span<const FileIdentity> inspected) {
  // An empty span means that no identities were supplied; otherwise there must be one for each
  // part.
  if (!inspected.empty() && inspected.size() != parts.size()) {
    auto r = invalid("inspected identities do not match the parts");
    return std::unexpected(r.error());
  }
  // Pointers are sorted instead of copies, so a part's index in the caller's order can still be
  // worked out from its address.
  std::vector<const SearchSourcePart*> sorted;
  sorted.reserve(parts.size());
  for (const auto& part : parts) sorted.push_back(&part);
  std::sort(sorted.begin(), sorted.end(),
            [](const SearchSourcePart* x, const SearchSourcePart* y) {
              return compare_source_part_names(x->name, y->name) < 0;
            });
  // Equal names are neighbours after the sort, so comparing each with the one before finds any
  // duplicate.
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->name == sorted[i]->name) {
      auto r = invalid("duplicate source part " + quote_selector_text(sorted[i]->name));
      return std::unexpected(r.error());
    }
  }
  for (const auto* part : sorted) {
    if (!valid_part_name(part->name)) {
      auto r = invalid("logical part names must be non-empty and control-free");
      return std::unexpected(r.error());
    }
  }

  // Only a fingerprint over files alone is kept: its inputs are named by their identities.
  const bool cacheable =
      cache != nullptr && !sorted.empty() &&
      std::all_of(sorted.begin(), sorted.end(), [](const SearchSourcePart* p) {
        return std::holds_alternative<std::filesystem::path>(p->value);
      });
  FileIdentity cache_key;
  std::vector<FileIdentity> identities;
  if (cacheable) {
    // The key holds just names and paths, not file state. A changed file therefore finds the same
    // entry, and the comparison of identities below rejects it.
    cache_key.path = "\x01kw-fnv1a256";
    for (const auto* part : sorted) {
      const auto& path = std::get<std::filesystem::path>(part->value);
      cache_key.path += '\0' + part->name + '\0' + path.string();
      if (!inspected.empty()) {
        // The loop runs in sorted order but `inspected` follows the caller's. With parts "b", "a",
        // the first one visited is "a", and its identity is inspected[1].
        identities.push_back(inspected[static_cast<size_t>(part - parts.data())]);
        continue;
      }
      auto identity = inspect_file(path);
      if (!identity) return std::unexpected(identity.error());
      identities.push_back(std::move(*identity));
    }
    if (auto kept = cache->find_derived(cache_key)) {
      // The cached pointer carries no type; the key's prefix, different from that of the
      // generation entries, is what makes this cast match the stored object.
      const auto* cached = static_cast<const CachedFingerprint*>(kept.get());
      if (cached->files == identities) return cached->fingerprint;
    }
  }

  SearchFingerprintLanes lanes;
  std::vector<char> buffer;
  bool unchanged = true;
  for (const auto* part : sorted) {
    lanes.feed_length(part->name.size());
    lanes.feed(part->name);
    lanes.mix();
    if (const auto* bytes = std::get_if<std::string_view>(&part->value)) {
      lanes.feed_length(bytes->size());
      lanes.feed(*bytes);
    } else {
      if (buffer.empty()) buffer.resize(kReadBuffer);
      auto kept = feed_file(lanes, std::get<std::filesystem::path>(part->value), buffer);
      if (!kept) return std::unexpected(kept.error());
      unchanged = unchanged && *kept;
    }
    lanes.mix();
  }
  std::string fingerprint = lanes.text();
  if (cacheable && unchanged) {
    // The identities seen before the read must still name the files read.
    std::vector<FileIdentity> after;
    for (const auto* part : sorted) {
      auto identity = inspect_file(std::get<std::filesystem::path>(part->value));
      // A failure here only leaves `after` shorter than `identities`, so nothing is cached and the
      // fingerprint is still returned.
      if (!identity) break;
      after.push_back(std::move(*identity));
    }
    if (after == identities) {
      auto entry = std::make_shared<CachedFingerprint>(CachedFingerprint{identities, fingerprint});
      cache->keep_derived(cache_key, entry, 256 * identities.size() + cache_key.path.size());
    }
  }
  return fingerprint;
}

namespace {

struct CachedGeneration {
  uint64_t search_generation = 0;
};

// Here the file's identity is itself the key, so a changed counter file looks up a different
// entry. Without a regular file there is no key, and the counter is read uncached.
std::optional<FileIdentity> generation_file_key(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity key = content_identity(path, st);
  key.path = "\x01kw-search-generation\x01" + key.path;
  return key;
}

Result<uint64_t> search_generation(const std::filesystem::path& workspace,
                                   DecodedFileCache* cache) {
  if (cache == nullptr) return read_search_generation(workspace);
  const std::filesystem::path path = generation_counters_path(workspace);
  const auto before = generation_file_key(path);
  if (before) {
    if (auto kept = cache->find_derived(*before)) {
      return static_cast<const CachedGeneration*>(kept.get())->search_generation;
    }
  }
  auto read = read_search_generation(workspace);
  // Kept only when the file read is the one inspected before the read.
  if (read && before && generation_file_key(path) == before) {
    cache->keep_derived(*before, std::make_shared<CachedGeneration>(CachedGeneration{*read}),
                        before->path.size() + sizeof(CachedGeneration));
  }
  return read;
}

}  // namespace

SearchResult<SearchSourceIdentity> search_source_identity(const std::filesystem::path& workspace,
                                                          std::span<const SearchSourcePart> parts,
                                                          DecodedFileCache* cache,
                                                          std::span<const FileIdentity> inspected) {
  // The counter is read before the files, so an increase made while they are being hashed shows
  // only in a later snapshot.
  auto generation = search_generation(workspace, cache);
  if (!generation) return search_fail(E::source_snapshot(generation.error().to_string()));
  auto fingerprint = search_source_fingerprint(parts, cache, inspected);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return SearchSourceIdentity{std::move(*fingerprint), *generation};
}

SearchResult<SearchSourceIdentity> read_vector_source_snapshot(
    const std::filesystem::path& workspace, uint64_t source_bytes, DecodedFileCache* cache) {
  const std::filesystem::path path = workspace / "topology" / "nodes.parquet";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing file counts as an empty source, fingerprinted over no parts; any other lstat
    // error is reported.
    if (errno == ENOENT) return search_source_identity(workspace, {}, cache);
    return search_fail(
        E::source_snapshot("inspect " + path.string() + ": " + std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return search_fail(
        E::source_snapshot("search source " + path.string() + " is not a regular file"));
  }
  // Checked before reading, so an oversized file is never hashed; a size equal to the bound
  // passes.
  if (static_cast<uint64_t>(st.st_size) > source_bytes) {
    return search_fail(E::resource_exhausted("vector_source_bytes", source_bytes));
  }
  const SearchSourcePart part{"topology/nodes.parquet", path};
  // Built from the same lstat as the size check, so the cache comparison uses the very state that
  // was measured.
  const FileIdentity inspected = content_identity(path, st);
  auto identity = search_source_identity(workspace, std::span<const SearchSourcePart>(&part, 1),
                                         cache, std::span<const FileIdentity>(&inspected, 1));
  if (!identity) return identity;
  // A file that grew past the bound while it was read.
  struct stat after {};
  if (::lstat(path.c_str(), &after) == 0 && static_cast<uint64_t>(after.st_size) > source_bytes) {
    return search_fail(E::resource_exhausted("vector_source_bytes", source_bytes));
  }
  return identity;
}

}  // namespace kw::storage
