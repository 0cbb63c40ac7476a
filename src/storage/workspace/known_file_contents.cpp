#include "storage/workspace/known_file_contents.h"
#include "runtime/fork_safe_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "contract/hashing/sha256.h"

namespace kw::storage {

namespace fs = std::filesystem;

// Named, not anonymous: a digest taken in two steps carries them between the steps.
namespace known_contents {

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const Identity&) const = default;
};

struct KnownFile {
  std::string relative;
  Identity identity;
  Sha256Digest digest{};
};

}  // namespace known_contents

namespace {

using known_contents::Identity;
using known_contents::KnownFile;

Identity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// The digest of the file's bytes and the identity it had while they were read; none when it
// cannot be read or changed meanwhile.
std::optional<std::pair<Identity, Sha256Digest>> digest_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat before {};
  struct stat after {};
  Sha256Hasher hasher;
  std::array<char, 1 << 16> buffer{};
  bool ok = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    hasher.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ok = ok && ::fstat(fd, &after) == 0 && identity_of(before) == identity_of(after);
  ::close(fd);
  if (!ok) return std::nullopt;
  return std::pair{identity_of(after), hasher.finish()};
}

// The regular files below `dir` in name order with their status; none when an entry is neither a
// file nor a directory or the walk fails.
std::optional<std::vector<ListedFile>> list_files(const fs::path& dir) {
  std::vector<ListedFile> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    out.push_back(ListedFile{it->path().lexically_relative(dir).string(), st});
  }
  if (ec) return std::nullopt;
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.relative < b.relative; });
  return out;
}

// Version directories are few per engine; the oldest are forgotten past the bound and are then
// only unknown, which costs a rebuild, never a wrong answer.
constexpr size_t kRememberedDirectories = 4096;

struct Registry {
  runtime::ForkSafeMutex lock;
  std::map<std::string, std::vector<KnownFile>> dirs;
  std::vector<std::string> order;  // oldest first
};

Registry& registry() {
  // Never destroyed: engines may still check their versions during static destruction.
  static Registry* const made = std::make_unique<Registry>().release();
  return *made;
}
[[maybe_unused]] Registry& g_registry_at_load = registry();

void forget_locked(Registry& r, const std::string& key) {
  r.dirs.erase(key);
  r.order.erase(std::remove(r.order.begin(), r.order.end(), key), r.order.end());
}

// The registry's key of `dir`: its lexically normal form, which a path without empty, "." or ".."
// components already is.
std::string directory_key(const fs::path& dir) {
  const std::string& text = dir.native();
  const auto dotted = [](std::string_view piece) { return piece == "." || piece == ".."; };
  bool normal = !text.empty();
  for (size_t start = 0; normal && start < text.size();) {
    const size_t slash = text.find('/', start);
    const size_t end = slash == std::string::npos ? text.size() : slash;
    const std::string_view piece(text.data() + start, end - start);
    // Only a leading slash may stand before an empty piece, and none may end the path.
    if ((piece.empty() && start != 0) || dotted(piece)) normal = false;
    if (slash == std::string::npos) break;
    if (slash + 1 == text.size()) normal = false;
    start = slash + 1;
  }
  return normal ? text : dir.lexically_normal().string();
}

bool knows(const fs::path& dir) {
  Registry& r = registry();
  const std::lock_guard guard(r.lock);
  return r.dirs.contains(dir.lexically_normal().string());
}

// What `dir` holds now, each file with its digest; none when it cannot all be read.
std::optional<std::vector<KnownFile>> take_known_contents(const fs::path& dir) {
  std::optional<std::vector<KnownFile>> known;
  if (auto files = list_files(dir)) {
    known.emplace();
    for (auto& [relative, st] : *files) {
      auto digested = digest_file(dir / relative);
      if (!digested || !(digested->first == identity_of(st))) {
        known.reset();
        break;
      }
      known->push_back({relative, digested->first, digested->second});
    }
  }
  return known;
}

void keep_known_contents(const std::string& key, std::optional<std::vector<KnownFile>> known) {
  Registry& r = registry();
  const std::lock_guard guard(r.lock);
  forget_locked(r, key);
  if (!known) return;
  while (r.order.size() >= kRememberedDirectories) {
    r.dirs.erase(r.order.front());
    r.order.erase(r.order.begin());
  }
  r.dirs.emplace(key, std::move(*known));
  r.order.push_back(key);
}

}  // namespace

void remember_known_contents(const fs::path& dir) {
  keep_known_contents(dir.lexically_normal().string(), take_known_contents(dir));
}

struct RestoredIndexVersions {
  std::vector<std::pair<std::string, std::optional<std::vector<known_contents::KnownFile>>>>
      versions;
};

std::shared_ptr<const RestoredIndexVersions> digest_restored_index_versions(const fs::path& root) {
  auto out = std::make_shared<RestoredIndexVersions>();
  const fs::path search = root / "indexes" / "search";
  std::error_code ec;
  std::vector<fs::path> versions;
  fs::recursive_directory_iterator it(search, ec);
  if (ec) return out;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return out;
    if (it->is_directory(ec) && !it->is_symlink(ec) &&
        it->path().parent_path().filename() == "versions") {
      versions.push_back(it->path());
      it.disable_recursion_pending();
    }
  }
  for (const fs::path& version : versions) {
    out->versions.emplace_back(version.lexically_normal().string(), take_known_contents(version));
  }
  return out;
}

void remember_restored_index_versions(const RestoredIndexVersions& digested) {
  for (const auto& [key, known] : digested.versions) keep_known_contents(key, known);
}

void remember_restored_index_versions(const fs::path& root) {
  remember_restored_index_versions(*digest_restored_index_versions(root));
}

KnownContents check_known_contents(const fs::path& dir) {
  if (!knows(dir)) return KnownContents::kUnknown;
  return check_known_contents(dir, list_files(dir));
}

KnownContents check_known_contents(const fs::path& dir,
                                   const std::optional<std::vector<ListedFile>>& files) {
  const std::string key = directory_key(dir);
  std::vector<KnownFile> known;
  {
    Registry& r = registry();
    const std::lock_guard guard(r.lock);
    const auto found = r.dirs.find(key);
    if (found == r.dirs.end()) return KnownContents::kUnknown;
    known = found->second;
  }
  if (!files || files->size() != known.size()) return KnownContents::kChanged;
  bool refreshed = false;
  for (size_t i = 0; i < known.size(); ++i) {
    const auto& listed = (*files)[i];
    if (listed.relative != known[i].relative) return KnownContents::kChanged;
    if (identity_of(listed.st) == known[i].identity) continue;
    const auto digested = digest_file(dir / listed.relative);
    if (!digested || digested->second != known[i].digest) return KnownContents::kChanged;
    known[i].identity = digested->first;  // touched, not changed
    refreshed = true;
  }
  if (refreshed) {
    Registry& r = registry();
    const std::lock_guard guard(r.lock);
    if (auto found = r.dirs.find(key); found != r.dirs.end()) found->second = std::move(known);
  }
  return KnownContents::kSame;
}

}  // namespace kw::storage
