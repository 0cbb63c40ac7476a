/*
 * Computes one SHA-256 digest over a directory of definition files and refuses the tree if an
 * entry breaks the rules. definition_tree_digest walks the tree, sorts the files by path, judges
 * their names, and then hashes a header and the bytes of each file in order. Meanwhile FileChecks
 * may read and parse the coming files on worker threads. The digest takes their results strictly
 * in sorted order, so neither its value nor which file's failure is reported depends on listing
 * order or thread timing.
 */
#include "config/definition_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_validation.h"
#include "config/yaml_events.h"
#include "contract/canonical_bytes.h"
#include "runtime/cpu_count.h"
#include "contract/hashing/sha256.h"
#include "runtime/side_thread.h"
#include "contract/unicode_text.h"
#include "storage/project/file_io.h"

namespace kw::config {
namespace {

namespace fs = std::filesystem;

// Counts directories still to be visited together with files found.
constexpr size_t kMaxPendingEntries = 10000;
constexpr uint64_t kMaxFileBytes = kDefinitionFileByteBound;
// Bounds the sum of the file contents, 16 * 1024 * 1024 bytes; paths are not counted.
constexpr uint64_t kMaxTreeBytes = 16777216;

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

Status check_content(std::string_view extension, const std::string& content) {
  if (extension == "cypher") {
    const auto points = decode_utf8(content);
    // all_of is true for an empty range, so an empty file is refused like one holding only spaces.
    if (!points || std::all_of(points->begin(), points->end(), is_unicode_space)) {
      return config_invalid("Cypher migration definition is empty");
    }
  } else if (extension == "json") {
    // With exceptions turned off, a syntax error gives a discarded value, which is tested next.
    const nlohmann::json value = nlohmann::json::parse(content, nullptr, false);
    if (value.is_discarded()) return config_invalid("JSON definition is malformed");
    if (!value.is_object()) return config_invalid("JSON definition must be an object");
  } else {
    // Every extension other than cypher and json is treated as YAML, so the caller must have
    // filtered the extensions first.
    switch (check_yaml_mapping_document(content)) {
      case YamlMappingCheck::kMalformed: return config_invalid("YAML definition is malformed");
      case YamlMappingCheck::kNotMapping:
        return config_invalid("YAML definition must be a mapping");
      case YamlMappingCheck::kMapping: break;
    }
  }
  return ok();
}

// Opened without following a link and without waiting on a FIFO's writer; the size comes from
// the open file and the read stops one byte past the bound, so neither a FIFO, a device nor a
// sparse giant costs more than the bound.
Result<std::string> read_definition_file(const fs::path& path) {
  const int opened = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) {
    if (errno == ELOOP) return config_invalid("symlinks are not allowed in definitions");
    return fail(KwError::system(errno, std::strerror(errno)));
  }
  const storage::FileDescriptor file(opened);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(KwError::system(errno, std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return config_invalid("definition file must be a regular file");
  if (static_cast<uint64_t>(info.st_size) > kMaxFileBytes) {
    return config_invalid("definition file exceeds byte bound");
  }
  // One byte more than the reported size leaves room to see the end of the file. For a size of 100
  // the buffer holds 101: the first reads fill 100 and the next returns 0. It also keeps the
  // buffer from being empty, which the doubling below needs.
  std::string content(static_cast<size_t>(info.st_size) + 1, '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(KwError::system(errno, std::strerror(errno)));
    if (n == 0) break;
    filled += static_cast<size_t>(n);
    // A file that grew since its size was taken may still be read up to the bound.
    if (filled == content.size() && content.size() <= kMaxFileBytes) {
      // Growth stops at the bound plus one byte. A file that fills even that ends the loop and is
      // refused below.
      content.resize(std::min<size_t>(content.size() * 2, kMaxFileBytes + 1));
    }
  }
  // Drops the unused zero bytes, which would otherwise be taken for binary data and enter the
  // digest.
  content.resize(filled);
  if (content.size() > kMaxFileBytes) return config_invalid("definition file exceeds byte bound");
  return content;
}

// The text checks of one file, in the order a reader meets them.
Status check_text(std::string_view extension, const std::string& content) {
  if (!is_valid_utf8(content)) {
    return config_invalid("definition file must be canonical UTF-8 text");
  }
  // A NUL byte is valid UTF-8, so the check above lets it through.
  if (content.find('\0') != std::string::npos) {
    return config_invalid("definition file contains binary data");
  }
  return check_content(extension, content);
}

// The verdict has meaning only when content holds text; a file that could not be read is never
// checked.
struct CheckedFile final {
  Result<std::string> content = std::string();
  Status verdict;
};

// Files read and checked on a few threads a short way ahead of the digest, which takes them in
// order: parsing is most of a tree's cost, and the files ahead are few enough that their bytes
// stay within a small bound (each at most the file bound). Without threads to spare the digest
// reads each file itself when it comes to it.
class FileChecks final {
 public:
  FileChecks(size_t count, std::function<CheckedFile(size_t)> check)
      : check_(std::move(check)), slots_(count) {
    // A single file gets no thread, since there is nothing to read ahead of the caller.
    const size_t threads = std::min<size_t>(kCheckThreads, runtime::usable_cpu_count());
    for (size_t t = 0; t < threads && count > 1; ++t) {
      try {
        workers_.emplace_back(runtime::SideThread([this] { work(); }));
      } catch (const std::system_error&) {
        // When the system refuses another thread, those already started carry on; if there are
        // none, take does the work itself.
        break;
      }
    }
  }
  ~FileChecks() {
    {
      const std::lock_guard lock(mutex_);
      // Set under the lock so that a worker about to wait cannot miss it. When the digest returns
      // early, this is what wakes workers that wait for the window to move.
      stopping_ = true;
    }
    changed_.notify_all();
    workers_.clear();
  }
  FileChecks(const FileChecks&) = delete;
  FileChecks& operator=(const FileChecks&) = delete;

  // The outcome for file `i`, taken in increasing order of `i`.
  CheckedFile take(size_t i) {
    std::unique_lock lock(mutex_);
    // Needs no care about races, because workers_ changes only in the constructor and the
    // destructor.
    if (workers_.empty()) {
      lock.unlock();
      return check_(i);
    }
    changed_.wait(lock, [&] { return slots_[i].has_value(); });
    CheckedFile out = std::move(*slots_[i]);
    // Frees the file's bytes at once, which keeps the memory held to the files within the window.
    slots_[i].reset();
    // Moves the window: after file 0 is taken, file 32 may be started. Indices must rise, or
    // workers would wait for a window that never moves.
    taken_ = i + 1;
    // The taker and the workers wait on the same condition variable, so waking just one could wake
    // the wrong side.
    changed_.notify_all();
    return out;
  }

 private:
  static constexpr size_t kCheckThreads = 4;
  static constexpr size_t kAhead = 32;

  void work() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock lock(mutex_);
        // A worker waits only while unclaimed files remain and the next one is kAhead or more past
        // the last taken. With nothing taken yet, files 0 to 31 may be claimed.
        changed_.wait(lock, [&] {
          return stopping_ || next_ >= slots_.size() || next_ < taken_ + kAhead;
        });
        if (stopping_ || next_ >= slots_.size()) return;
        i = next_++;
      }
      // Runs without the lock so that files are parsed in parallel. check_ must therefore cope
      // with simultaneous calls for different indices.
      CheckedFile out = check_(i);
      {
        const std::lock_guard lock(mutex_);
        slots_[i] = std::move(out);
      }
      changed_.notify_all();
    }
  }

  std::function<CheckedFile(size_t)> check_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<CheckedFile>> slots_;
  size_t next_ = 0;
  size_t taken_ = 0;
  bool stopping_ = false;
  std::vector<runtime::SideThread> workers_;  // last: joined before the members they use go
};

struct FoundFile final {
  fs::path path;
  std::vector<std::string> components;  // relative to the tree root
};

}  // namespace

std::string_view definition_kind_label(DefinitionKind kind) {
  // The order must follow the values of DefinitionKind, which index this table.
  constexpr std::array<std::string_view, 4> kLabels = {"migrations", "ontology", "schemas",
                                                       "seeds"};
  return kLabels[static_cast<size_t>(kind)];
}

// The kind decides whether cypher files are accepted and appears in messages, but it is not
// hashed: the same accepted tree gives the same digest under any kind.
Result<std::string> definition_tree_digest(const fs::path& directory, DefinitionKind kind) {
  std::vector<fs::path> pending = {directory};
  std::vector<FoundFile> files;
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    fs::directory_iterator it(current, error);
    // The error_code overloads do not throw; a failure ends the loop and is reported after it.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      const fs::file_status status = it->symlink_status(error);
      if (error) break;
      if (fs::is_symlink(status)) return config_invalid("symlinks are not allowed in definitions");
      if (fs::is_directory(status)) {
        pending.push_back(it->path());
      } else {
        // Anything that is neither a link nor a directory lands here, so a FIFO is listed too and
        // refused when it is opened.
        FoundFile file{it->path(), {}};
        for (const fs::path& part : it->path().lexically_relative(directory)) {
          file.components.push_back(part.string());
        }
        files.push_back(std::move(file));
      }
      if (pending.size() + files.size() > kMaxPendingEntries) {
        return config_invalid("definition tree exceeds file bound");
      }
    }
    if (error) return fail(KwError::system(error, error.message()));
  }
  // Compares component by component, not as joined text. "a/b.yaml" comes before "a-b.yaml"
  // because "a" is less than "a-b.yaml", whereas in joined text '-' sorts before '/'. Another
  // order would change the digests.
  std::sort(files.begin(), files.end(), [](const FoundFile& a, const FoundFile& b) {
    return a.components < b.components;
  });
  // What each file is, from its path alone; failures are reported in file order below.
  std::vector<Status> named(files.size());
  std::vector<std::string> extensions(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const FoundFile& file = files[i];
    if (file.components.empty() || file.components.front() == "..") {
      named[i] = config_invalid("definition path escaped its root");
      continue;
    }
    std::string extension = file.path.extension().string();
    // A name such as "notes." has only "." as its extension, and a file named ".yaml" has none at
    // all; both are refused.
    if (extension.size() <= 1 || !is_valid_utf8(extension)) {
      named[i] = config_invalid("definition files require a registered extension");
      continue;
    }
    extension.erase(0, 1);
    // Folds ASCII letters only, and only for the comparison: "A.YAML" is accepted as yaml, but its
    // path enters the digest with its own case.
    for (char& c : extension) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const bool accepted = extension == "yaml" || extension == "yml" || extension == "json" ||
                          (extension == "cypher" && kind == DefinitionKind::kMigrations);
    if (!accepted) {
      named[i] = config_invalid(std::string(definition_kind_label(kind)) +
                                " definitions do not allow ." + extension + " files");
      continue;
    }
    extensions[i] = std::move(extension);
  }
  // Declared after the vectors its lambda refers to, so on every return it is destroyed first and
  // its workers are joined while those still exist.
  FileChecks checks(files.size(), [&](size_t i) {
    CheckedFile out;
    // A file with a refused name is not opened. Its default outcome is never used, because the
    // loop below returns on that name first.
    if (!named[i]) return out;
    out.content = read_definition_file(files[i].path);
    if (out.content) out.verdict = check_text(extensions[i], *out.content);
    return out;
  });
  Sha256Hasher hasher;
  uint64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    KW_TRY(named[i]);
    CheckedFile checked = checks.take(i);
    KW_ASSIGN_OR_RETURN(const std::string content, std::move(checked.content));
    if (content.size() > kMaxFileBytes) return config_invalid("definition file exceeds byte bound");
    total += content.size();
    if (total > kMaxTreeBytes) return config_invalid("definition tree exceeds byte bound");
    // Comes after the size checks, so a tree over its byte bound is reported as such even if the
    // current file is also malformed.
    KW_TRY(checked.verdict);
    const FoundFile& file = files[i];
    std::string record;
    for (size_t c = 0; c < file.components.size(); ++c) {
      if (c > 0) record += '/';
      record += file.components[c];
    }
    record += '\0';
    const uint64_t length = content.size();
    // Appends the length as eight bytes, highest first: 258 ends in the bytes 1 and 2 after six
    // zeros. With the NUL after the path this fixes where each path and content ends, so moving
    // bytes between neighbouring files changes the hashed input.
    for (int shift = 56; shift >= 0; shift -= 8) {
      record += static_cast<char>((length >> shift) & 0xff);
    }
    hasher.update(record);
    hasher.update(content);
  }
  return digest_hex(hasher.finish());
}

}  // namespace kw::config
