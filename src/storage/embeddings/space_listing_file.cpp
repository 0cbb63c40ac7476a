#include "storage/embeddings/space_listing_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "runtime/fork_safe_mutex.h"
#include "contract/hashing/sha256.h"
#include "storage/embeddings/space_record_codec.h"
#include "storage/project/file_io.h"
#include "storage/project/machine_files.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

std::optional<FileStamp> stamp_of(int dir_fd, const char* path, bool* absent) {
  struct stat st{};
  const bool found = ::fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (absent) *absent = !found && errno == ENOENT;
  if (!found || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                    static_cast<int64_t>(st.st_size), timespec_ns(st.st_mtim),
                    timespec_ns(st.st_ctim)}};
}

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& path, bool* absent) {
  return stamp_of(AT_FDCWD, path.c_str(), absent);
}

SpaceFiles::SpaceFiles(const fs::path& space_dir, int spaces_fd)
    : dir_fd_(spaces_fd >= 0 ? spaces_fd : AT_FDCWD),
      prefix_((spaces_fd >= 0 ? space_dir.filename() : space_dir).string() + "/") {}

std::optional<FileStamp> SpaceFiles::stamp(SpaceFile file, std::string_view generation,
                                           bool* absent) const {
  std::string path;
  path.reserve(prefix_.size() + 96);
  path += prefix_;
  switch (file) {
    case kSpaceDescriptor: path += "space.json"; break;
    case kSpacePointer: path += "active.json"; break;
    default:
      path += "generations/";
      path += generation;
      path += file == kSpaceManifest ? "/manifest.json" : "/vectors.parquet";
  }
  return stamp_of(dir_fd_, path.c_str(), absent);
}

namespace {

// The version is in the magic: a file of another form is not read at all. Raised with any change
// of the records' binary form.
constexpr std::string_view kMagic = "knotwright space listing 2\n";
// Far above what a project's spaces take; a larger file is not one this store wrote.
constexpr uint64_t kFileLimit = uint64_t{64} << 20;

struct Record {
  SpaceFileStamps stamps;
  // The lineage, encoded: a view into the file read whole, or into bytes of its own.
  std::shared_ptr<const std::string> owner;
  std::string_view bytes;
  // Decoded when first asked for: a call on one space decodes only that one.
  std::shared_ptr<const EmbeddingSpaceLineage> lineage;
};

struct RootListing {
  bool loaded = false;
  std::map<std::string, Record> records;  // by space directory name
  std::set<std::string> in_file;
  bool changed = false;  // records met since the file was read or written
};

struct Listings {
  runtime::ForkSafeMutex mutex;
  std::map<std::string, RootListing> roots;
};

Listings& listings() {
  static Listings* l = new Listings();  // never destroyed: readers may run while the process exits
  return *l;
}
// Made as the library loads: a child forked while another thread made it would wait for good.
[[maybe_unused]] Listings& g_listings_at_load = listings();

fs::path listing_path(const fs::path& root) { return root / "embeddings" / ".space-listing"; }

constexpr std::string_view kScratchPrefix = ".space-listing-";

// A writer killed between its scratch file and the rename leaves the scratch behind; one older
// than a minute belongs to no writer still at work (a write takes milliseconds).
void remove_abandoned_scratch(const fs::path& dir) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kScratchPrefix) || !it->is_regular_file(ec)) continue;
    const auto written = fs::last_write_time(it->path(), ec);
    if (!ec && now - written > std::chrono::minutes(1)) (void)remove_file(it->path());
  }
}

// --- the file: the magic, then records, then the SHA-256 of all before it -------------------

void put_u64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}
void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out.append(text);
}

struct ListingReader {
  std::string_view rest;
  bool ok = true;
  uint64_t u64() {
    if (rest.size() < 8) return ok = false, 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(rest[i])} << (8 * i);
    rest.remove_prefix(8);
    return v;
  }
  std::string_view text() {
    const uint64_t n = u64();
    if (!ok || n > rest.size()) return ok = false, std::string_view();
    const std::string_view out = rest.substr(0, n);
    rest.remove_prefix(n);
    return out;
  }
};

std::string encode(const std::map<std::string, const Record*>& records) {
  size_t size = kMagic.size() + 8 + 32;
  for (const auto& [name, record] : records) size += 16 + name.size() + 40 * 4 + record->bytes.size();
  std::string out;
  out.reserve(size);
  out.append(kMagic);
  put_u64(out, records.size());
  for (const auto& [name, record] : records) {
    put_text(out, name);
    for (const FileStamp& s : record->stamps) {
      for (int64_t f : s.fields) put_u64(out, static_cast<uint64_t>(f));
    }
    put_text(out, record->bytes);
  }
  const Sha256Digest sum = sha256(out);
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return out;
}

std::vector<std::pair<std::string, Record>> decode(const std::shared_ptr<const std::string>& file) {
  std::vector<std::pair<std::string, Record>> out;
  const std::string_view bytes = *file;
  if (bytes.size() < kMagic.size() + 32 || !bytes.starts_with(kMagic)) return out;
  const std::string_view body = bytes.substr(0, bytes.size() - 32);
  const Sha256Digest sum = sha256(body);
  if (std::memcmp(sum.data(), bytes.data() + body.size(), sum.size()) != 0) return out;
  ListingReader r{body.substr(kMagic.size())};
  const uint64_t count = r.u64();
  // Each record takes far more than a byte: a count beyond the file's size is not believed.
  if (count > body.size()) return out;
  out.reserve(count);
  for (uint64_t i = 0; r.ok && i < count; ++i) {
    const std::string_view name = r.text();
    Record record;
    for (FileStamp& s : record.stamps) {
      for (int64_t& f : s.fields) f = static_cast<int64_t>(r.u64());
    }
    record.owner = file;
    record.bytes = r.text();
    if (r.ok && is_digest_hex(name)) out.emplace_back(std::string(name), std::move(record));
  }
  if (!r.ok || !r.rest.empty()) out.clear();
  return out;
}

// The root's records, read from its file the first time this process asks; held under the lock.
RootListing& loaded_listing(const fs::path& root) {
  RootListing& listing = listings().roots[root.string()];
  if (listing.loaded) return listing;
  listing.loaded = true;
  // One small read, done under the lock so that one thread reads it for all.
  auto bytes = read_bounded_file(listing_path(root), kFileLimit);
  if (!bytes) return listing;
  for (auto& [name, record] : decode(std::make_shared<const std::string>(std::move(*bytes)))) {
    listing.in_file.insert(name);
    listing.records.emplace(std::move(name), std::move(record));
  }
  return listing;
}

}  // namespace

std::optional<RecordedSpace> recorded_space(const fs::path& root, const fs::path& space_dir) {
  const std::string name = space_dir.filename().string();
  std::shared_ptr<const std::string> owner;  // keeps `bytes` alive outside the lock
  std::string_view bytes;
  SpaceFileStamps stamps;
  {
    const std::lock_guard lock(listings().mutex);
    RootListing& listing = loaded_listing(root);
    const auto it = listing.records.find(name);
    if (it == listing.records.end()) return std::nullopt;
    if (it->second.lineage) return RecordedSpace{it->second.stamps, it->second.lineage};
    owner = it->second.owner;
    bytes = it->second.bytes;
    stamps = it->second.stamps;
  }
  // Decoded outside the lock: a listing checks its spaces on several threads at once.
  auto lineage = decode_space_record(space_dir, bytes);
  const bool whole = lineage && digest_hex(lineage->compatibility_id) == name;
  auto shared = whole ? std::make_shared<const EmbeddingSpaceLineage>(std::move(*lineage)) : nullptr;
  const std::lock_guard lock(listings().mutex);
  RootListing& listing = loaded_listing(root);
  const auto it = listing.records.find(name);
  // Replaced meanwhile by what a read of the space found: that one is newer.
  if (it == listing.records.end() || it->second.bytes.data() != bytes.data()) {
    if (!shared) return std::nullopt;
    return RecordedSpace{stamps, std::move(shared)};
  }
  if (!shared) {
    // Not this form after all: the space is read in full and noted again.
    listing.records.erase(it);
    return std::nullopt;
  }
  if (!it->second.lineage) it->second.lineage = std::move(shared);
  return RecordedSpace{it->second.stamps, it->second.lineage};
}

void note_space_for_listing_file(const fs::path& root, const fs::path& space_dir,
                                 const EmbeddingSpaceLineage& lineage,
                                 const SpaceFileStamps& stamps) {
  // A space without its pointer costs no vectors to read, and is read in full each time.
  if (!lineage.active) return;
  Record record;
  record.stamps = stamps;
  record.owner = std::make_shared<const std::string>(encode_space_record(lineage));
  record.bytes = *record.owner;
  // Only bytes that give back what the read found are kept.
  auto back = decode_space_record(space_dir, record.bytes);
  if (!back || back->compatibility_id != lineage.compatibility_id ||
      !(back->descriptor == lineage.descriptor) ||
      !(back->active->descriptor == lineage.active->descriptor) ||
      back->active->manifest != lineage.active->manifest ||
      back->active->generation_dir != lineage.active->generation_dir) {
    return;
  }
  record.lineage = std::make_shared<const EmbeddingSpaceLineage>(std::move(*back));
  const std::lock_guard lock(listings().mutex);
  RootListing& listing = loaded_listing(root);
  listing.records.insert_or_assign(space_dir.filename().string(), std::move(record));
  listing.changed = true;
}

void save_space_listing_file(const fs::path& root,
                             const std::vector<std::shared_ptr<const EmbeddingSpaceLineage>>& listed) {
  std::string bytes;
  {
    const std::lock_guard lock(listings().mutex);
    auto it = listings().roots.find(root.string());
    if (it == listings().roots.end()) return;
    RootListing& listing = it->second;
    std::map<std::string, const Record*> kept;
    for (const auto& lineage : listed) {
      std::string name = digest_hex(lineage->compatibility_id);
      if (const auto r = listing.records.find(name); r != listing.records.end()) {
        kept.emplace(std::move(name), &r->second);
      }
    }
    const bool same_names =
        kept.size() == listing.in_file.size() &&
        std::equal(kept.begin(), kept.end(), listing.in_file.begin(),
                   [](const auto& k, const std::string& name) { return k.first == name; });
    if (!listing.changed && same_names) return;
    bytes = encode(kept);
    listing.in_file.clear();
    for (const auto& [name, record] : kept) listing.in_file.insert(name);
    listing.changed = false;
  }
  // Written whole under a name of its own and renamed into place, so a reader meets either
  // file whole; not flushed, since a file torn by a crash fails its checksum and is ignored.
  const fs::path target = listing_path(root);
  remove_abandoned_scratch(target.parent_path());
  const fs::path scratch = target.parent_path() / (std::string(kScratchPrefix) +
                                                   random_alphanumerics(8));
  bool written = false;
  {
    auto file = create_new_file(scratch);
    if (!file) return;
    written = static_cast<bool>(write_all(file->get(), bytes, scratch));
  }
  if (!written || !rename_path(scratch, target)) (void)remove_file(scratch);
}

}  // namespace kw::storage
