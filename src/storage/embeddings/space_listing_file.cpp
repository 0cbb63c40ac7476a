#include "storage/embeddings/space_listing_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "contract/fork_safe_mutex.h"
#include "relational/parallel.h"
#include "storage/project/file_io.h"
#include "storage/project/machine_files.h"
#include "storage/records/active_pointer.h"
#include "storage/records/compatibility_descriptor.h"
#include "storage/records/embedding_generation_manifest.h"
#include "storage/search/embedding_space_files.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "knotwright space listing 1\n";
// Far above what a project's spaces take; a larger file is not one this store wrote.
constexpr uint64_t kFileLimit = uint64_t{64} << 20;
constexpr uint64_t kDescriptorLimit = uint64_t{1} << 20;

// What tells one version of a file from the next: the store replaces its files by rename and
// never rewrites one in place.
struct Stamp {
  std::array<int64_t, 5> fields{};  // device, inode, size, mtime, ctime
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const fs::path& path) {
  const auto st = stat_no_follow(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return Stamp{{static_cast<int64_t>(st->st_dev), static_cast<int64_t>(st->st_ino),
                static_cast<int64_t>(st->st_size), timespec_ns(st->st_mtim),
                timespec_ns(st->st_ctim)}};
}

enum File : size_t { kDescriptor, kPointer, kManifest, kVectors, kFiles };

struct Record {
  std::array<Stamp, kFiles> stamps;
  std::array<std::string, kManifest + 1> bytes;  // space.json, active.json, manifest.json
  // What the bytes decode to, checked as a full read checks them; none when they do not.
  std::shared_ptr<const EmbeddingSpaceLineage> lineage;
};

fs::path file_of(const fs::path& space_dir, File file, const Sha256Digest& generation) {
  switch (file) {
    case kDescriptor: return space_dir / "space.json";
    case kPointer: return space_dir / "active.json";
    case kManifest: return space_dir / "generations" / digest_hex(generation) / "manifest.json";
    default: return space_dir / "generations" / digest_hex(generation) / "vectors.parquet";
  }
}

struct RootListing {
  bool loaded = false;
  std::map<std::string, Record> records;  // by space directory name
  std::set<std::string> in_file;
  bool changed = false;  // records met since the file was read or written
};

struct Listings {
  ForkSafeMutex mutex;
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

struct Reader {
  std::string_view rest;
  bool ok = true;
  uint64_t u64() {
    if (rest.size() < 8) return ok = false, 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(rest[i])} << (8 * i);
    rest.remove_prefix(8);
    return v;
  }
  std::string text() {
    const uint64_t n = u64();
    if (!ok || n > rest.size()) return ok = false, std::string();
    std::string out(rest.substr(0, n));
    rest.remove_prefix(n);
    return out;
  }
};

std::string encode(const std::map<std::string, const Record*>& records) {
  std::string out(kMagic);
  put_u64(out, records.size());
  for (const auto& [name, record] : records) {
    put_text(out, name);
    for (const Stamp& s : record->stamps) {
      for (int64_t f : s.fields) put_u64(out, static_cast<uint64_t>(f));
    }
    for (const std::string& b : record->bytes) put_text(out, b);
  }
  const Sha256Digest sum = sha256(out);
  out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return out;
}

std::vector<std::pair<std::string, Record>> decode(std::string_view bytes) {
  std::vector<std::pair<std::string, Record>> out;
  if (bytes.size() < kMagic.size() + 32 || !bytes.starts_with(kMagic)) return out;
  const std::string_view body = bytes.substr(0, bytes.size() - 32);
  const Sha256Digest sum = sha256(body);
  if (std::memcmp(sum.data(), bytes.data() + body.size(), sum.size()) != 0) return out;
  Reader r{body.substr(kMagic.size())};
  const uint64_t count = r.u64();
  // Each record takes far more than a byte: a count beyond the file's size is not believed.
  if (count > body.size()) return out;
  out.reserve(count);
  for (uint64_t i = 0; r.ok && i < count; ++i) {
    std::string name = r.text();
    Record record;
    for (Stamp& s : record.stamps) {
      for (int64_t& f : s.fields) f = static_cast<int64_t>(r.u64());
    }
    for (std::string& b : record.bytes) b = r.text();
    if (r.ok) out.emplace_back(std::move(name), std::move(record));
  }
  if (!r.ok || !r.rest.empty()) out.clear();
  return out;
}

// The lineage the recorded bytes give, checked as a full read checks them.
std::shared_ptr<const EmbeddingSpaceLineage> decode_record(const fs::path& space_dir,
                                                           const Record& record) {
  const auto id = parse_digest_hex(space_dir.filename().string());
  if (!id) return nullptr;
  auto pointer = parse_active_pointer(space_dir / "active.json", record.bytes[kPointer]);
  if (!pointer || pointer->compatibility_id != *id) return nullptr;
  auto descriptor = decode_compatibility_descriptor(space_dir / "space.json",
                                                    record.bytes[kDescriptor]);
  if (!descriptor) return nullptr;
  auto derived = compatibility_id_of_descriptor(*descriptor);
  if (!derived || *derived != *id) return nullptr;
  const fs::path dir = space_dir / "generations" / digest_hex(pointer->generation_id);
  auto manifest = decode_embedding_generation_manifest(dir / "manifest.json",
                                                       record.bytes[kManifest]);
  if (!manifest || manifest->compatibility_id != *id ||
      manifest->generation_id != pointer->generation_id ||
      manifest->dimension != descriptor->dimensions) {
    return nullptr;
  }
  auto lineage = std::make_shared<EmbeddingSpaceLineage>();
  lineage->compatibility_id = *id;
  lineage->descriptor = *descriptor;
  lineage->active = VerifiedEmbeddingGeneration{std::move(*descriptor), dir,
                                                std::move(*manifest), {}, {}, {}};
  return lineage;
}

// Whether the space's files are still those the record was taken from.
bool files_unchanged(const fs::path& space_dir, const Record& record) {
  const Sha256Digest& generation = record.lineage->active->manifest.generation_id;
  for (File f : {kDescriptor, kPointer, kManifest, kVectors}) {
    if (stamp_of(file_of(space_dir, f, generation)) != record.stamps[f]) return false;
  }
  return true;
}

// Decoding is most of what a new process's first listing costs: the records are decoded on a
// few threads at once, each on its own records.
void decode_records(const fs::path& spaces, std::vector<std::pair<std::string, Record>>& records) {
  constexpr size_t kRecordsAThread = 32;
  relational::parallel_ranges(records.size(), kRecordsAThread, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      try {
        records[i].second.lineage = decode_record(spaces / records[i].first, records[i].second);
      } catch (...) {
        records[i].second.lineage = nullptr;  // read in full instead
      }
    }
  });
}

// The root's records, read from its file the first time this process asks.
void load_once(const fs::path& root) {
  const std::string key = root.string();
  {
    const std::lock_guard lock(listings().mutex);
    if (listings().roots[key].loaded) return;
  }
  auto bytes = read_bounded_file(listing_path(root), kFileLimit);
  auto records = bytes ? decode(*bytes) : std::vector<std::pair<std::string, Record>>{};
  decode_records(root / "embeddings" / "spaces", records);
  const std::lock_guard lock(listings().mutex);
  RootListing& listing = listings().roots[key];
  if (listing.loaded) return;
  listing.loaded = true;
  for (auto& [name, record] : records) {
    listing.in_file.insert(name);
    if (record.lineage) listing.records.try_emplace(name, std::move(record));
  }
}

std::optional<Record> record_of(const fs::path& root, const std::string& name) {
  const std::lock_guard lock(listings().mutex);
  const auto& roots = listings().roots;
  const auto it = roots.find(root.string());
  if (it == roots.end()) return std::nullopt;
  const auto r = it->second.records.find(name);
  if (r == it->second.records.end()) return std::nullopt;
  return r->second;
}

// The file's bytes and identity, when it kept one identity while it was read.
std::optional<std::string> steady_bytes(const fs::path& path, uint64_t limit, Stamp& stamp) {
  const auto before = stamp_of(path);
  if (!before) return std::nullopt;
  auto bytes = read_bounded_file(path, limit);
  if (!bytes || stamp_of(path) != before) return std::nullopt;
  stamp = *before;
  return std::move(*bytes);
}

}  // namespace

std::optional<EmbeddingSpaceLineage> find_space_in_listing_file(const fs::path& root,
                                                                const fs::path& space_dir,
                                                                const Sha256Digest& id) {
  load_once(root);
  const auto record = record_of(root, space_dir.filename().string());
  if (!record || record->lineage->compatibility_id != id || !files_unchanged(space_dir, *record)) {
    return std::nullopt;
  }
  return *record->lineage;
}

void note_space_for_listing_file(const fs::path& root, const fs::path& space_dir,
                                 const EmbeddingSpaceLineage& lineage) {
  // A space without its pointer costs no vectors to read, and is read in full each time.
  if (!lineage.active) return;
  const Sha256Digest& generation = lineage.active->manifest.generation_id;
  Record record;
  const std::array<uint64_t, kManifest + 1> limits = {kDescriptorLimit, kActivePointerReadLimit,
                                                      kEmbeddingManifestByteLimit};
  for (File f : {kDescriptor, kPointer, kManifest}) {
    auto bytes = steady_bytes(file_of(space_dir, f, generation), limits[f], record.stamps[f]);
    if (!bytes) return;
    record.bytes[f] = std::move(*bytes);
  }
  const auto vectors = stamp_of(file_of(space_dir, kVectors, generation));
  if (!vectors) return;
  record.stamps[kVectors] = *vectors;
  // Only bytes that give back what the read found are kept.
  record.lineage = decode_record(space_dir, record);
  if (!record.lineage || record.lineage->compatibility_id != lineage.compatibility_id ||
      record.lineage->active->manifest != lineage.active->manifest) {
    return;
  }
  load_once(root);
  const std::lock_guard lock(listings().mutex);
  RootListing& listing = listings().roots[root.string()];
  listing.records.insert_or_assign(space_dir.filename().string(), std::move(record));
  listing.changed = true;
}

void save_space_listing_file(const fs::path& root,
                             const std::vector<EmbeddingSpaceLineage>& listed) {
  std::string bytes;
  {
    const std::lock_guard lock(listings().mutex);
    auto it = listings().roots.find(root.string());
    if (it == listings().roots.end()) return;
    RootListing& listing = it->second;
    std::map<std::string, const Record*> kept;
    for (const auto& lineage : listed) {
      const std::string name = digest_hex(lineage.compatibility_id);
      if (const auto r = listing.records.find(name); r != listing.records.end()) {
        kept.emplace(name, &r->second);
      }
    }
    std::set<std::string> names;
    for (const auto& [name, record] : kept) names.insert(name);
    if (!listing.changed && names == listing.in_file) return;
    bytes = encode(kept);
    listing.in_file = std::move(names);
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
