#include "storage/project/machine_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <expected>
#include <set>
#include <span>
#include <utility>

#include "contract/uuid/uuid.h"
#include "storage/project/project_checks.h"
#include "storage/project/storage_errors.h"
#include "runtime/fork_module.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAtomicPrefix = ".atomicwrite";
constexpr std::string_view kAlphanumerics =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

KwError publication_failed(std::string message) {
  return KwError::project(ProjectErrorCode::kPublicationFailed, std::move(message));
}

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

namespace {

// Scratch names are drawn from a small per-thread pool of strong random bytes, refilled when
// used up: every draw from the kernel is a system call, and a publication names several scratch
// files. A forked child never reuses its parent's pool.
std::atomic<uint64_t> g_forks{0};

void count_fork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// Registered as the library loads: registered on first use, a child forked while another thread
// was inside that first use would wait for it forever.
const bool g_fork_counted =
    runtime::on_fork_child(runtime::ChildReset::kRandomNames, count_fork);

struct RandomPool {
  unsigned char bytes[192];
  size_t used = sizeof(bytes);
  uint64_t forks = 0;
};

thread_local RandomPool t_random_pool;

void fill_strong_random(unsigned char* out, size_t length) {
  fill_random(std::span<uint8_t>(out, length));
}

}  // namespace

std::string random_alphanumerics(size_t length) {
  std::string out;
  out.reserve(length);
  RandomPool& pool = t_random_pool;
  const uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (!g_fork_counted || length > sizeof(pool.bytes)) {
    std::vector<unsigned char> random(length);
    fill_strong_random(random.data(), length);
    for (const unsigned char byte : random) {
      out.push_back(kAlphanumerics[byte % kAlphanumerics.size()]);
    }
    return out;
  }
  if (pool.forks != forks || pool.used + length > sizeof(pool.bytes)) {
    fill_strong_random(pool.bytes, sizeof(pool.bytes));
    pool.used = 0;
    pool.forks = forks;
  }
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kAlphanumerics[pool.bytes[pool.used + i] % kAlphanumerics.size()]);
  }
  // Each byte serves one name only.
  std::fill_n(pool.bytes + pool.used, length, 0);
  pool.used += length;
  return out;
}

Result<fs::path> ensure_machine_directory(const fs::path& base, const fs::path& relative,
                                          EntryFlush flush, MachineBase origin) {
  fs::path current = base;
  // Below a directory this walk (or its caller, a moment ago) made, nothing is there unless
  // another process put it there since: the creation itself answers, and a look follows only
  // when it finds the name taken.
  bool fresh = origin == MachineBase::kJustMade;
  for (const auto& component : relative) {
    const std::string name = component.string();
    if (name.empty() && !relative.has_root_path()) continue;  // a trailing separator
    if (relative.has_root_path() || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string::npos) {
      return fail(corrupt("machine directory path is not normalized"));
    }
    current /= component;
    if (!fresh) {
      const auto st = stat_no_follow(current);
      if (st) {
        if (entry_kind(*st) != EntryKind::kDirectory) {
          return fail(corrupt("machine directory is linked or not a directory"));
        }
        continue;
      }
      if (st.error().code != ENOENT) return fail(storage_error_from_io(st.error()));
    }
    if (auto made = make_directory(current); !made) {
      if (made.error().code != EEXIST) return fail(storage_error_from_io(made.error()));
      // Another process created it between the look and the creation.
      const auto again = stat_no_follow(current);
      if (!again || entry_kind(*again) != EntryKind::kDirectory) {
        return fail(corrupt("concurrently created machine path is linked or not a directory"));
      }
      // Its creator may not have flushed the entry yet.
      if (flush == EntryFlush::kNow) KW_TRY(sync_machine_directory(current.parent_path()));
      // Made by someone else, it may hold anything: what lies below is looked at again.
      fresh = false;
      continue;
    }
    if (flush == EntryFlush::kNow) KW_TRY(sync_machine_directory(current.parent_path()));
    fresh = true;
  }
  return current;
}

Status sync_machine_directory(const fs::path& path) {
  if (auto synced = sync_directory_io(path); !synced)
    return fail(storage_error_from_io(synced.error()));
  return ok();
}

Result<PreparedReplacement> PreparedReplacement::write(const fs::path& target,
                                                       std::string_view bytes) {
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  PreparedReplacement out;
  out.target_ = target;
  // The scratch file sits beside the target under a name recovery recognises and removes, so a
  // replacement costs one creation and one rename, with no directory made and removed for it.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 65536) return fail(KwError::storage("too many temporary files exist"));
    fs::path scratch = parent / (std::string(kAtomicPrefix) + random_alphanumerics(6));
    auto file = create_new_file(scratch);
    if (file) {
      out.scratch_ = std::move(scratch);
      out.file_ = std::move(*file);
      break;
    }
    if (file.error().code != EEXIST) return fail(storage_error_from_io(file.error()));
  }
  if (auto w = write_all(out.file_.get(), bytes, out.scratch_); !w)
    return fail(storage_error_from_io(w.error()));
  return out;
}

PreparedReplacement::PreparedReplacement(PreparedReplacement&& other) noexcept
    : target_(std::move(other.target_)),
      scratch_(std::exchange(other.scratch_, fs::path())),
      file_(std::move(other.file_)),
      flushed_(other.flushed_) {}

PreparedReplacement& PreparedReplacement::operator=(PreparedReplacement&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    scratch_ = std::exchange(other.scratch_, fs::path());
    file_ = std::move(other.file_);
    flushed_ = other.flushed_;
  }
  return *this;
}

PreparedReplacement::~PreparedReplacement() { discard(); }

void PreparedReplacement::discard() {
  file_.reset();
  if (!scratch_.empty()) (void)remove_file(scratch_);
  scratch_.clear();
}

Status PreparedReplacement::flush() {
  if (!file_.valid()) return fail(KwError::storage("prepared replacement is not open"));
  if (flushed_) return ok();
  if (auto s = fsync_file(file_.get(), scratch_); !s)
    return fail(storage_error_from_io(s.error()));
  flushed_ = true;
  return ok();
}

Status PreparedReplacement::flush_in(FlushGroup& group) {
  if (!file_.valid()) return fail(KwError::storage("prepared replacement is not open"));
  if (flushed_) return ok();
  if (auto s = group.add_file(file_.get(), scratch_); !s)
    return fail(storage_error_from_io(s.error()));
  flushed_ = true;
  return ok();
}

Status PreparedReplacement::commit() {
  if (!file_.valid() || !flushed_) {
    return fail(KwError::storage("prepared replacement is not flushed"));
  }
  file_.reset();
  if (auto moved = rename_path(scratch_, target_); !moved) {
    return fail(storage_error_from_io(moved.error()));
  }
  scratch_.clear();
  return ok();
}

Status PreparedReplacement::commit_freeing_later(RetiredFiles& retired) {
  if (!file_.valid() || !flushed_) {
    return fail(KwError::storage("prepared replacement is not flushed"));
  }
  // Only a regular file in place is exchanged; anything else meets the plain rename as before.
  const auto st = stat_no_follow(target_);
  if (!st || entry_kind(*st) != EntryKind::kFile) return commit();
  file_.reset();
  // Exchanged rather than renamed over, the former file keeps a name: the file system frees (and,
  // mounted with discard, trims) nothing while the writer waits, and allocates no blocks for the
  // new file's pages before they are written back.
  auto exchanged = exchange_or_rename(scratch_, target_);
  if (!exchanged) return fail(storage_error_from_io(exchanged.error()));
  fs::path former = std::exchange(scratch_, fs::path());
  // The exchange moved the file looked at above to the scratch name. Should another process
  // have replaced the target in between, the helper finds another file under that name and
  // leaves it to the settle, which removes stale scratch names.
  if (*exchanged) retired.add(RetiredFile{std::move(former), st->st_dev, st->st_ino});
  return ok();
}

Status remove_file_freeing_later(const fs::path& path, RetiredFiles& retired) {
  const auto st = stat_no_follow(path);
  if (!st) return fail(storage_error_from_io(st.error()));
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path aside = parent / (std::string(kAtomicPrefix) + random_alphanumerics(6));
    // Never over a scratch file of another writer in the same directory.
    auto moved = rename_path_no_replace(path, aside);
    if (moved) {
      retired.add(RetiredFile{std::move(aside), st->st_dev, st->st_ino});
      return ok();
    }
    if (moved.error().code == EEXIST) continue;
    if (moved.error().code != EINVAL) return fail(storage_error_from_io(moved.error()));
    break;
  }
  if (auto removed = remove_file(path); !removed) {
    return fail(storage_error_from_io(removed.error()));
  }
  return ok();
}

Status replace_file_atomically(const fs::path& target, std::string_view bytes) {
  KW_ASSIGN_OR_RETURN(PreparedReplacement prepared, PreparedReplacement::write(target, bytes));
  KW_TRY(prepared.flush());
  return prepared.commit();
}

namespace {

// The lock file opened with `flags`, or the failed open's errno.
std::expected<FileDescriptor, int> open_lock_file(const fs::path& path, int flags) {
  // A link (O_NOFOLLOW) or a directory (opened for writing) fails the open itself, before
  // anything is created: a look at the path first would only ask the same question.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (fd < 0) return std::unexpected(errno);
  return FileDescriptor(fd);
}

Result<FileDescriptor> checked_lock_file(std::expected<FileDescriptor, int> opened) {
  if (!opened) {
    if (opened.error() == ELOOP || opened.error() == EISDIR) {
      return fail(corrupt("writer lock is linked or not a regular file"));
    }
    return fail(storage_error_from_io(IoError::from_errno(opened.error())));
  }
  struct stat st{};
  if (::fstat(opened->get(), &st) != 0) {
    return fail(storage_error_from_io(IoError::from_errno(errno)));
  }
  if (!S_ISREG(st.st_mode)) return fail(corrupt("writer lock is not a regular file"));
  return std::move(*opened);
}

}  // namespace

Result<FileDescriptor> open_writer_lock_file(const fs::path& path) {
  return checked_lock_file(open_lock_file(path, O_RDWR | O_CREAT));
}

Result<FileDescriptor> open_reader_lock_file(const fs::path& path) {
  auto opened = open_lock_file(path, O_RDWR | O_CREAT);
  if (opened || (opened.error() != EACCES && opened.error() != EROFS)) {
    return checked_lock_file(std::move(opened));
  }
  const int refused = opened.error();
  // A project this process may only read: a shared lock needs no write access. A missing file
  // leaves nothing to wait for only on a read-only file system, where no writer can make it;
  // a project merely closed to this user may be written by another, so the refusal stands.
  opened = open_lock_file(path, O_RDONLY);
  if (!opened && opened.error() == ENOENT) {
    if (refused == EROFS) return FileDescriptor();
    opened = std::unexpected(refused);
  }
  return checked_lock_file(std::move(opened));
}

Result<FileDescriptor> open_transaction_lock_file(const fs::path& root,
                                                  const Uuid& transaction_uuid) {
  KW_ASSIGN_OR_RETURN(const fs::path dir,
                      ensure_machine_directory(root, fs::path("locks") / "transactions"));
  return open_writer_lock_file(dir / (uuid_text(transaction_uuid) + ".lock"));
}

namespace {

// Links the committed file as `target`; where the file system refuses a second name for it, the
// file is read, checked against its digest and written as a new file. True when it was linked.
Result<bool> stage_committed_file(const CommittedParticipantFile& source, const fs::path& target) {
  auto linked = link_path(source.path, target);
  if (linked) return true;
  const int code = linked.error().code;
  if (code != EXDEV && code != EPERM && code != EMLINK && code != EOPNOTSUPP) {
    return fail(storage_error_from_io(linked.error()));
  }
  auto bytes = read_bounded_file(source.path, source.byte_length + 1);
  if (!bytes) return fail(storage_error_from_io(bytes.error()));
  if (bytes->size() != source.byte_length || sha256(*bytes) != source.content_sha256) {
    return fail(corrupt("participant content digest does not match manifest"));
  }
  auto file = create_new_file(target);
  if (!file) return fail(storage_error_from_io(file.error()));
  if (auto w = write_all(file->get(), *bytes, target); !w)
    return fail(storage_error_from_io(w.error()));
  start_writeback(file->get(), target);
  return false;
}

Status check_staged_entry(const fs::path& path, const ParticipantDescriptor& descriptor) {
  const auto st = stat_no_follow(path);
  if (!st) return fail(storage_error_from_io(st.error()));
  if (entry_kind(*st) != EntryKind::kFile) {
    return fail(publication_failed("staged participant is not a regular non-link file"));
  }
  if (static_cast<uint64_t>(st->st_size) != descriptor.byte_length) {
    return fail(publication_failed("staged participant byte length changed"));
  }
  return ok();
}

struct OpenedStagedFile {
  FileDescriptor file;
  StreamedFileIdentity identity;
};

// The file is judged by the descriptor it is read through: the open refuses a link, and its
// metadata gives the kind and the length, so no separate look at the path precedes it.
Result<OpenedStagedFile> open_staged_participant(const fs::path& path,
                                                  const ParticipantDescriptor& descriptor) {
  struct stat st{};
  auto file = open_regular_file(path, &st);
  if (!file) {
    if (file.error().code == 0) {
      return fail(publication_failed("staged participant is not a regular non-link file"));
    }
    return fail(storage_error_from_io(file.error()));
  }
  if (static_cast<uint64_t>(st.st_size) != descriptor.byte_length) {
    return fail(publication_failed("staged participant byte length changed"));
  }
  return OpenedStagedFile{std::move(*file), identity_of_status(st)};
}

Status verify_open_participant(const FileDescriptor& file, const ParticipantDescriptor& descriptor) {
  auto digest = sha256_of_fd(file.get());
  if (!digest) return fail(storage_error_from_io(digest.error()));
  if (sha256_hex(*digest) != descriptor.content_sha256) {
    return fail(publication_failed("staged participant digest changed"));
  }
  return ok();
}

}  // namespace

Result<StagedParticipantFiles> write_staged_participants(
    const std::vector<ParticipantSource>& sources,
    const std::vector<ParticipantDescriptor>& descriptors, const fs::path& attempt_dir,
    MachineBase participants_dir) {
  StagedParticipantFiles placed;
  // Participants share directories: each is looked at (or made) once per staging.
  std::set<fs::path> ensured;
  for (const auto& descriptor : descriptors) {
    const ParticipantSource* source = nullptr;
    for (const auto& s : sources) {
      if (s.capability_id == descriptor.capability_id &&
          s.record_family_id == descriptor.record_family_id) {
        source = &s;
        break;
      }
    }
    if (source == nullptr) return fail(publication_failed("duplicate participant identity"));
    const fs::path relative = fs::path("participants") / descriptor.relative_path;
    const fs::path file_path = attempt_dir / relative;
    if (!ensured.contains(relative.parent_path())) {
      if (participants_dir == MachineBase::kJustMade) {
        KW_TRY(ensure_machine_directory(attempt_dir / "participants",
                                        fs::path(descriptor.relative_path).parent_path(),
                                        EntryFlush::kDeferred, MachineBase::kJustMade));
      } else {
        KW_TRY(ensure_machine_directory(attempt_dir, relative.parent_path(),
                                        EntryFlush::kDeferred));
      }
      ensured.insert(relative.parent_path());
    }
    if (source->committed_file != nullptr) {
      KW_ASSIGN_OR_RETURN(const bool linked,
                          stage_committed_file(*source->committed_file, file_path));
      if (linked) placed.linked.push_back(descriptor.relative_path);
      continue;
    }
    if (source->streamed_file != nullptr) {
      KW_ASSIGN_OR_RETURN(StreamedFileIdentity identity, source->streamed_file->place(file_path));
      placed.streamed.push_back(PlacedStreamedFile{descriptor.relative_path, identity});
      continue;
    }
    auto file = create_new_file(file_path);
    if (!file) return fail(storage_error_from_io(file.error()));
    if (auto w = write_all(file->get(), source->bytes, file_path); !w)
      return fail(storage_error_from_io(w.error()));
    start_writeback(file->get(), file_path);
    // The staged bytes are checked against their digest once, when they are made durable.
  }
  return placed;
}

Status verify_staged_participant(const fs::path& path, const ParticipantDescriptor& descriptor) {
  KW_ASSIGN_OR_RETURN(const OpenedStagedFile opened, open_staged_participant(path, descriptor));
  // A second name of a file this process has just checked whole (a revert reads its source's
  // files before it publishes them again) need not be read once more.
  const auto digest = parse_digest_hex(descriptor.content_sha256);
  if (digest && verified_file(opened.identity, *digest)) return ok();
  // Not remembered: a carried file is read whole at each publication, so damage done to it on
  // the disk after one good read (its time put back) is still found.
  return verify_open_participant(opened.file, descriptor);
}

Status flush_staged_participant(const fs::path& path, const ParticipantDescriptor& descriptor) {
  KW_ASSIGN_OR_RETURN(const OpenedStagedFile opened, open_staged_participant(path, descriptor));
  const FileDescriptor& file = opened.file;
  if (auto s = fsync_file(file.get(), path); !s) return fail(storage_error_from_io(s.error()));
  return verify_open_participant(file, descriptor);
}

Status flush_streamed_participant(const fs::path& path, const ParticipantDescriptor& descriptor,
                                  const StreamedFileIdentity& placed) {
  KW_ASSIGN_OR_RETURN(const OpenedStagedFile opened, open_staged_participant(path, descriptor));
  const FileDescriptor& file = opened.file;
  const StreamedFileIdentity& now = opened.identity;
  if (now != placed || now.byte_length != descriptor.byte_length) {
    return fail(publication_failed("staged participant digest changed"));
  }
  if (auto s = fsync_file(file.get(), path); !s) return fail(storage_error_from_io(s.error()));
  // Its digest was taken from the very bytes written into it, and the file still shows the
  // identity it had when it was placed: a later read of it in this process need not hash it.
  if (const auto digest = parse_digest_hex(descriptor.content_sha256)) {
    remember_verified_file(now, *digest);
  }
  return ok();
}

Status flush_staged_participant(const fs::path& path, const ParticipantDescriptor& descriptor,
                                FlushGroup& group) {
  KW_ASSIGN_OR_RETURN(OpenedStagedFile opened, open_staged_participant(path, descriptor));
  KW_TRY(verify_open_participant(opened.file, descriptor));
  if (auto s = group.add_file(std::move(opened.file), path); !s)
    return fail(storage_error_from_io(s.error()));
  return ok();
}

Status flush_streamed_participant(const fs::path& path, const ParticipantDescriptor& descriptor,
                                  const StreamedFileIdentity& placed, FlushGroup& group) {
  KW_ASSIGN_OR_RETURN(OpenedStagedFile opened, open_staged_participant(path, descriptor));
  const StreamedFileIdentity now = opened.identity;
  if (now != placed || now.byte_length != descriptor.byte_length) {
    return fail(publication_failed("staged participant digest changed"));
  }
  if (auto s = group.add_file(std::move(opened.file), path); !s)
    return fail(storage_error_from_io(s.error()));
  // Its digest was taken from the very bytes written into it, and the file still shows the
  // identity it had when it was placed: a later read of it in this process need not hash it.
  if (const auto digest = parse_digest_hex(descriptor.content_sha256)) {
    remember_verified_file(now, *digest);
  }
  return ok();
}

Status check_staged_participant(const fs::path& path, const ParticipantDescriptor& descriptor) {
  // Nothing is read here: the durable step opens each file, as a regular file only, once more.
  return check_staged_entry(path, descriptor);
}

Status reread_durable_file(const fs::path& path, std::string_view bytes) {
  auto file = open_regular_file(path);
  if (!file) return fail(storage_error_from_io(file.error()));
  // One byte over the expected length is enough to see that the file differs.
  auto read = read_up_to(file->get(), bytes.size() + 1);
  if (!read) return fail(storage_error_from_io(read.error()));
  if (*read != bytes) return fail(publication_failed("durable file reread did not match staged bytes"));
  return ok();
}

Status remove_aborted_attempt(const fs::path& root, const Uuid& transaction_uuid) {
  const fs::path path = root / "attempts" / uuid_text(transaction_uuid);
  const auto st = stat_no_follow(path);
  if (!st) {
    if (st.error().code == ENOENT) return ok();
    return fail(storage_error_from_io(st.error()));
  }
  if (entry_kind(*st) != EntryKind::kDirectory) {
    return fail(corrupt("aborted transaction attempt path is linked or not a directory"));
  }
  if (auto removed = remove_tree(path); !removed)
    return fail(storage_error_from_io(removed.error()));
  return sync_machine_directory(root / "attempts");
}

Result<bool> remove_stale_atomic_write_dir(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.size() != kAtomicPrefix.size() + 6 || !name.starts_with(kAtomicPrefix)) return false;
  for (size_t i = kAtomicPrefix.size(); i < name.size(); ++i) {
    if (!is_ascii_alphanumeric(name[i])) return false;
  }
  // A writer that finished after the directory was listed has removed it itself.
  const auto gone_or_fail = [](const IoError& error) -> Result<bool> {
    if (error.code == ENOENT) return false;
    return fail(storage_error_from_io(error));
  };
  const auto st = stat_no_follow(path);
  if (!st) return gone_or_fail(st.error());
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // A replacement's scratch file itself; a directory holding one is what earlier versions left.
  if (entry_kind(*st) == EntryKind::kFile) {
    if (auto removed = remove_file(path); !removed) return gone_or_fail(removed.error());
    KW_TRY(sync_machine_directory(parent));
    return true;
  }
  if (entry_kind(*st) != EntryKind::kDirectory) return false;
  auto entries = list_directory(path, 2);
  if (!entries) return gone_or_fail(entries.error());
  if (entries->size() > 1) return false;
  if (entries->size() == 1) {
    if ((*entries)[0].name != "tmpfile.tmp") return false;
    const fs::path temporary = path / "tmpfile.tmp";
    const auto inner = stat_no_follow(temporary);
    if (!inner) return gone_or_fail(inner.error());
    const EntryKind kind = entry_kind(*inner);
    if (kind == EntryKind::kDirectory || kind == EntryKind::kLink) return false;
    if (auto removed = remove_file(temporary); !removed) return gone_or_fail(removed.error());
  }
  if (auto removed = remove_empty_directory(path); !removed) return gone_or_fail(removed.error());
  KW_TRY(sync_machine_directory(parent));
  return true;
}

}  // namespace kw::storage
