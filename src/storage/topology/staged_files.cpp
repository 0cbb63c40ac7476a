#include "storage/topology/staged_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include <arrow/record_batch.h>
#include <arrow/util/byte_size.h>

#include "runtime/fork_safe_mutex.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/parquet_io.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/written_files.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

KwError errno_error(const std::string& what) {
  return KwError::system(errno, what + ": " + std::strerror(errno));
}

// One engine behind a lock rather than one per thread: kilobytes of thread-local storage are
// what a thread started short of memory cannot be given. Made as the library loads and never
// destroyed: a write may still run while the process exits.
struct SuffixEngine {
  runtime::ForkSafeMutex lock;  // "staged file suffix lock"
  std::mt19937_64 engine;
  pid_t process = 0;  // whose seed the engine holds
};
SuffixEngine& g_suffixes = *std::make_unique<SuffixEngine>().release();

std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string out(6, ' ');
  std::lock_guard lock(g_suffixes.lock);
  // A forked child draws its own: its parent's names would follow it name for name.
  if (g_suffixes.process != ::getpid()) {
    g_suffixes.engine.seed(std::random_device{}());
    g_suffixes.process = ::getpid();
  }
  for (char& c : out) c = kAlphabet[pick(g_suffixes.engine)];
  return out;
}

// Only ever a temporary file of a write: what was kept for it goes with it.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  forget_written_file(path);
}

}  // namespace

Status TopologyFileOps::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(errno_error("cannot rename " + from.string() + " to " + to.string()));
  }
  return ok();
}

Result<bool> TopologyFileOps::exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
  return fail(errno_error("cannot exchange " + a.string() + " and " + b.string()));
}

Status TopologyFileOps::link(const fs::path& existing, const fs::path& name) {
  if (::link(existing.c_str(), name.c_str()) == 0) return ok();
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
    return fail(errno_error("cannot link " + existing.string() + " as " + name.string()));
  }
  // File systems without hard links keep a copy instead.
  std::error_code ec;
  fs::copy_file(existing, name, fs::copy_options::none, ec);
  if (ec) return fail(KwError::system(ec,
      "cannot copy " + existing.string() + ": " + ec.message()));
  return ok();
}

Status TopologyFileOps::remove(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(errno_error("cannot remove " + path.string()));
  }
  return ok();
}

TopologyFileOps& TopologyFileOps::system() {
  static TopologyFileOps ops;
  return ops;
}

StagedList::StagedList(StagedList&& other) noexcept : entries_(std::move(other.entries_)) {
  other.entries_.clear();
}

StagedList& StagedList::operator=(StagedList&& other) noexcept {
  if (this != &other) {
    discard();
    entries_ = std::move(other.entries_);
    other.entries_.clear();
  }
  return *this;
}

StagedList::~StagedList() { discard(); }

std::vector<StagedFile> StagedList::release() {
  std::vector<StagedFile> out = std::move(entries_);
  entries_.clear();
  return out;
}

void StagedList::discard() {
  for (const StagedFile& file : entries_) remove_quietly(file.temp);
  entries_.clear();
}

bool same_table_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal().compare(b.lexically_normal()) == 0;
}

Result<std::pair<int, fs::path>> create_unique_file(const fs::path& dir, const std::string& prefix,
                                                    const std::string& suffix) {
  for (int attempt = 0; attempt < 65536; ++attempt) {
    fs::path candidate = dir / (prefix + "." + random_suffix() + suffix);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair{fd, std::move(candidate)};
    if (errno != EEXIST) return fail(errno_error("cannot create " + candidate.string()));
  }
  return fail(KwError::storage("too many temporary files exist in " + dir.string()));
}

namespace {

// A new temporary file beside `target`, open for writing.
Result<std::pair<int, fs::path>> create_staged_file(const fs::path& target) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) {
    return fail(KwError::storage("staged path " + target.string() + " has no parent directory"));
  }
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(KwError::system(ec, ec.message() + ": " + parent.string()));
  // The temporary file and the later rename must not land outside through a linked directory.
  if (fs::is_symlink(fs::symlink_status(parent, ec)) && !ec) {
    return fail(KwError::storage(parent.string() + ": a symbolic link is not followed"));
  }
  const std::string name = target.has_filename() ? target.filename().string() : "staged";
  return create_unique_file(parent, name, ".tmp");
}

}  // namespace

Result<fs::path> write_staged_parquet(
    const fs::path& target, const std::shared_ptr<arrow::Schema>& schema,
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches, KeptRows kept,
    FileBeside beside) {
  KW_ASSIGN_OR_RETURN(auto created, create_staged_file(target));
  auto [fd, temp] = std::move(created);
  if (Status written = write_parquet_fd(fd, temp, schema, batches, kTopologyRowGroupRows,
                                        RowGroupEncoding::kApart, beside);
      !written) {
    remove_quietly(temp);
    return fail(std::move(written).error());
  }
  keep_written_file(temp, schema, batches, kept);
  return temp;
}

Result<fs::path> write_staged_made_parquet(const fs::path& target,
                                           const std::shared_ptr<arrow::Schema>& schema,
                                           std::span<const MadeBatch> batches,
                                           FileBeside beside) {
  KW_ASSIGN_OR_RETURN(auto created, create_staged_file(target));
  auto [fd, temp] = std::move(created);
  std::vector<std::shared_ptr<arrow::RecordBatch>> made;
  if (Status written =
          write_made_parquet_fd(fd, temp, schema, batches, kTopologyRowGroupRows, &made, beside);
      !written) {
    remove_quietly(temp);
    return fail(std::move(written).error());
  }
  // Made a group at a time, the table spans several row groups: more than a write keeps.
  if (!made.empty()) keep_written_file(temp, schema, made);
  return temp;
}

void record_staged_file(StagedList& staged, fs::path temp, const fs::path& target) {
  for (StagedFile& entry : staged.mutable_entries()) {
    if (same_table_path(entry.target, target)) {
      remove_quietly(entry.temp);
      entry.temp = std::move(temp);
      return;
    }
  }
  staged.push_back(StagedFile{std::move(temp), target});
}

Status stage_table_file(StagedList& staged, const fs::path& target,
                        const std::shared_ptr<arrow::Schema>& schema,
                        std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                        KeptRows kept) {
  KW_ASSIGN_OR_RETURN(fs::path temp, write_staged_parquet(target, schema, batches, kept));
  record_staged_file(staged, std::move(temp), target);
  return ok();
}

Result<bool> stage_appended_rows(StagedList& staged, const fs::path& target,
                                 const std::shared_ptr<arrow::Schema>& schema,
                                 std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  const auto staged_temp = staged_path_of(staged, target);
  const fs::path current = staged_temp ? *staged_temp : target;
  // One look tells a missing table (nothing to append to) from one that cannot be examined.
  struct stat st {};
  if (::lstat(current.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(KwError::system(errno,
        "cannot stat " + current.string() + ": " + std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return false;
  // Grown like a new table, so its temporary file cannot land outside through a linked directory.
  KW_ASSIGN_OR_RETURN(auto created, create_staged_file(target));
  auto [fd, temp] = std::move(created);
  std::optional<struct stat> written;
  auto appended = append_parquet_row_groups(current, fd, temp, schema, batches,
                                            kAppendedRowGroupLimit, &st, &written);
  if (!appended || !*appended) {
    remove_quietly(temp);
    return appended;
  }
  // Both files' statuses are known here: the one read before its bytes were taken, the one
  // written once its last byte was.
  if (written) {
    keep_appended_file(temp, written, current, st, schema, batches);
  } else {
    keep_appended_file(temp, current, schema, batches);
  }
  for (StagedFile& entry : staged.mutable_entries()) {
    if (same_table_path(entry.target, target)) {
      remove_quietly(entry.temp);
      entry.temp = std::move(temp);
      return true;
    }
  }
  staged.push_back(StagedFile{std::move(temp), target});
  return true;
}

Status add_staged_table_file(StagedList& staged, const fs::path& target,
                             const std::shared_ptr<arrow::Schema>& schema,
                             std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  KW_ASSIGN_OR_RETURN(fs::path temp, write_staged_parquet(target, schema, batches));
  staged.push_back(StagedFile{std::move(temp), target});
  return ok();
}

std::optional<fs::path> staged_path_of(const StagedList& staged, const fs::path& target) {
  for (const StagedFile& entry : staged.entries()) {
    if (same_table_path(entry.target, target)) return entry.temp;
  }
  return std::nullopt;
}

Status commit_staged_files(StagedList staged, TopologyFileOps& ops) {
  bool undone = true;
  return commit_staged_files(std::move(staged), ops, undone);
}

Status commit_staged_files(StagedList staged, TopologyFileOps& ops, bool& undone) {
  undone = true;
  std::vector<StagedFile> entries = staged.release();
  const auto drop_temps = [&](size_t from) {
    for (size_t i = from; i < entries.size(); ++i) {
      (void)ops.remove(entries[i].temp);
      forget_written_file(entries[i].temp);
    }
  };

  // Each distinct target once: its saved copy, or none when it did not exist before. A target
  // the list names once is saved by swapping it with its staged file, which then holds the old
  // bytes; any other is linked under a second name first.
  struct Saved {
    fs::path target;
    std::optional<fs::path> backup;
    std::optional<size_t> swap_with;  // the entry whose staged file takes the old bytes
  };
  std::vector<Saved> saved;
  const auto find_saved = [&](const fs::path& target) {
    return std::find_if(saved.begin(), saved.end(),
                        [&](const Saved& s) { return same_table_path(s.target, target); });
  };
  const auto drop_backups = [&] {
    for (const Saved& s : saved) {
      if (s.backup) (void)ops.remove(*s.backup);
    }
  };
  // How many entries name each target, counted once over normalised paths.
  std::vector<std::string> target_keys;
  target_keys.reserve(entries.size());
  for (const StagedFile& entry : entries) {
    target_keys.push_back(entry.target.lexically_normal().native());
  }
  std::map<std::string_view, size_t> target_uses;
  for (const std::string& key : target_keys) ++target_uses[key];
  const auto named_once = [&](size_t i) { return target_uses[target_keys[i]] == 1; };

  for (size_t i = 0; i < entries.size(); ++i) {
    const StagedFile& entry = entries[i];
    if (find_saved(entry.target) != saved.end()) continue;
    Saved s{entry.target, std::nullopt, std::nullopt};
    Result<bool> exists = table_file_exists(entry.target);
    if (exists && *exists && named_once(i)) {
      s.swap_with = i;
    } else if (exists && *exists) {
      const fs::path backup =
          entry.target.parent_path() /
          (entry.target.filename().string() + "." + random_suffix() + ".bak");
      if (Status linked = ops.link(entry.target, backup); !linked) {
        drop_backups();
        drop_temps(0);
        return linked;
      }
      s.backup = backup;
    } else if (!exists) {
      drop_backups();
      drop_temps(0);
      return fail(std::move(exists).error());
    }
    saved.push_back(std::move(s));
  }

  // A swap leaves the replaced file unflushed where a rename over it would make the file system
  // write the new one out at once (and free the blocks of the old one later): a small write's
  // files then come and go without reaching the disk.
  const auto replace = [&](size_t i) -> Status {
    const auto swapped = find_saved(entries[i].target);
    if (swapped != saved.end() && swapped->swap_with == i) {
      Result<bool> exchanged = ops.exchange(entries[i].temp, entries[i].target);
      if (!exchanged) return fail(std::move(exchanged).error());
      if (*exchanged) {
        swapped->backup = entries[i].temp;
        return ok();
      }
      // No swap on this file system: the old bytes are linked aside first.
      const fs::path backup =
          entries[i].target.parent_path() /
          (entries[i].target.filename().string() + "." + random_suffix() + ".bak");
      KW_TRY(ops.link(entries[i].target, backup));
      swapped->backup = backup;
    }
    return ops.rename(entries[i].temp, entries[i].target);
  };

  for (size_t i = 0; i < entries.size(); ++i) {
    Status renamed = replace(i);
    if (renamed) continue;
    drop_temps(i);
    // Put back what the earlier entries replaced: a target that existed gets its saved copy,
    // one that did not is removed again.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      const bool touched = std::any_of(entries.begin(), entries.begin() + static_cast<long>(i),
                                       [&](const StagedFile& e) {
                                         return same_table_path(e.target, it->target);
                                       });
      if (!touched) continue;
      if (it->backup) {
        // A saved copy that cannot be put back stays on disk under its second name rather
        // than being deleted with the others.
        if (!ops.rename(*it->backup, it->target)) undone = false;
        it->backup.reset();
      } else if (!ops.remove(it->target)) {
        undone = false;
      }
    }
    for (size_t j = 0; j < i; ++j) forget_written_file(entries[j].temp);
    drop_backups();
    return renamed;
  }
  drop_backups();
  for (const StagedFile& entry : entries) refile_written_file(entry.temp, entry.target);
  return ok();
}

Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> read_staged_table(
    const StagedList& staged, const fs::path& target) {
  using Out = std::optional<std::shared_ptr<arrow::RecordBatch>>;
  // A small table is read through the decoded-file cache and left there: its append keeps the
  // rows it writes only when the rows it grew from are kept, so the next statement decodes
  // nothing either. Large tables are decoded and let go, as an append never keeps them.
  constexpr int64_t kKeptReadBytes = int64_t{4} << 20;
  const std::optional<fs::path> temp = staged_path_of(staged, target);
  const fs::path& file = temp ? *temp : target;
  auto& cache = DecodedFileCache::shared();
  // Taken before the file is opened, so that a kept decoding always names the file it came from.
  const auto before = regular_file_identity(file);
  if (before) {
    if (auto kept = cache.find(*before); kept && kept->size() == 1) return Out{kept->front()};
  }
  KW_ASSIGN_OR_RETURN(Out read, read_parquet_if_exists(file));
  if (read && before && arrow::util::TotalBufferSize(**read) <= kKeptReadBytes &&
      regular_file_identity(file) == before) {
    cache.keep(*before, BatchList{*read});
  }
  return read;
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_staged_table_batches(
    const StagedList& staged, const fs::path& target) {
  KW_ASSIGN_OR_RETURN(auto batch, read_staged_table(staged, target));
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  if (batch) batches.push_back(std::move(*batch));
  return batches;
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_staged_table_parts(
    const StagedList& staged, const fs::path& target) {
  const std::optional<fs::path> temp = staged_path_of(staged, target);
  if (const auto identity = regular_file_identity(temp ? *temp : target)) {
    auto kept = DecodedFileCache::shared().find_kept(*identity);
    if (kept && kept->parts) return std::move(kept->batches);
  }
  return read_staged_table_batches(staged, target);
}

}  // namespace kw::storage
