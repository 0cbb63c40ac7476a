// The file-system steps publication is built from: store-owned directories created without
// following links, directory flushes, atomic replacement, lock files, staged participant files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "storage/project/file_io.h"
#include "storage/project/ids.h"
#include "storage/project/publication_request.h"
#include "storage/project/reclaim_removal.h"
#include "storage/project/streamed_participant.h"
#include "storage/records/generation_manifest.h"
#include "storage/records/journal_record.h"

namespace kw::storage {

// One participant's content as a caller hands it in: bytes it owns elsewhere, or a file of a
// published generation.
struct ParticipantSource {
  std::string capability_id;
  std::string record_family_id;
  std::string_view bytes;
  const CommittedParticipantFile* committed_file = nullptr;
  StreamedParticipantFile* streamed_file = nullptr;
};

// A streamed file moved into a staged generation, and what it was when it got there.
struct PlacedStreamedFile {
  std::string relative_path;
  StreamedFileIdentity identity;
};

// When a directory that is created here must be durable: at once (its parent is flushed), or
// later, by a caller that flushes every parent itself before anything depends on the entries.
enum class EntryFlush : uint8_t { kNow, kDeferred };

// Random letters and digits for scratch names, from the system's strong random source.
std::string random_alphanumerics(size_t length);

// Whether the base of a walk may hold anything yet: one the caller made itself a moment ago,
// under the lock it holds, is empty unless another process has put something there since.
enum class MachineBase : uint8_t { kExisting, kJustMade };

Result<std::filesystem::path> ensure_machine_directory(const std::filesystem::path& base,
                                                       const std::filesystem::path& relative,
                                                       EntryFlush flush = EntryFlush::kNow,
                                                       MachineBase origin = MachineBase::kExisting);
// Flushes a directory so that entries created, moved or removed in it are durable.
Status sync_machine_directory(const std::filesystem::path& path);
Status replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The first half of `replace_file_atomically`: the new bytes written in a scratch file beside
// `target` (".atomicwrite" + six characters), flushed on request, and put in place by `commit`.
// Until then `target` is untouched; dropped uncommitted, the scratch file is removed. Writing several of them
// before flushing any lets the file system make them durable together.
class PreparedReplacement final {
 public:
  static Result<PreparedReplacement> write(const std::filesystem::path& target,
                                           std::string_view bytes);
  PreparedReplacement(PreparedReplacement&& other) noexcept;
  PreparedReplacement& operator=(PreparedReplacement&& other) noexcept;
  PreparedReplacement(const PreparedReplacement&) = delete;
  PreparedReplacement& operator=(const PreparedReplacement&) = delete;
  ~PreparedReplacement();

  // Flushes the file once; later calls return at once.
  Status flush();
  // Hands the flush to `group`; the file counts as flushed once the group has run.
  Status flush_in(FlushGroup& group);
  // Renames the flushed file over the target; the caller flushes the target's directory.
  Status commit();
  // The same, where the file replaced is exchanged with the new one, so the rename frees
  // nothing: it keeps the scratch name, which goes to `retired`, for the removal helper.
  Status commit_freeing_later(RetiredFiles& retired);

 private:
  PreparedReplacement() = default;
  void discard();

  std::filesystem::path target_;
  std::filesystem::path scratch_;
  FileDescriptor file_;
  bool flushed_ = false;
};
// Removes the file at `path` as an unlink would, except that its blocks are freed later: it is
// renamed to a scratch name beside it, which goes to `retired`. Nothing is flushed.
Status remove_file_freeing_later(const std::filesystem::path& path, RetiredFiles& retired);
Result<FileDescriptor> open_writer_lock_file(const std::filesystem::path& path);
// A lock file a reader takes shared: opened for reading alone where the project is read-only,
// and none (an empty descriptor) where a read-only file system holds none.
Result<FileDescriptor> open_reader_lock_file(const std::filesystem::path& path);
Result<FileDescriptor> open_transaction_lock_file(const std::filesystem::path& root,
                                                  const Uuid& transaction_uuid);
// Writes each participant under `attempt_dir`/participants, links it there from its committed
// file (copied where no link can be made) or moves its streamed file there. Nothing is flushed
// here: recovery rolls back every generation whose journal never reached DURABLE, so
// `flush_staged_participant` makes the files durable just before that record, all in one pass.
// Returns the streamed files placed and the committed files linked.
struct StagedParticipantFiles {
  std::vector<PlacedStreamedFile> streamed;
  // Relative paths of committed files staged as a second name of the same file, not a copy.
  std::vector<std::string> linked;
};
// `participants_dir` says whether `attempt_dir`/participants was just made by the caller.
Result<StagedParticipantFiles> write_staged_participants(
    const std::vector<ParticipantSource>& sources,
    const std::vector<ParticipantDescriptor>& descriptors,
    const std::filesystem::path& attempt_dir,
    MachineBase participants_dir = MachineBase::kExisting);
// A regular non-link file of the described length and digest.
Status verify_staged_participant(const std::filesystem::path& path,
                                 const ParticipantDescriptor& descriptor);
// The same check, with the file flushed to disk first.
Status flush_staged_participant(const std::filesystem::path& path,
                                const ParticipantDescriptor& descriptor);
// For a streamed file, hashed as it was written: the file flushed and found to be the one placed,
// unchanged since, instead of hashed again. Flushing is what makes it durable; reading it back
// would only read the same cached pages.
Status flush_streamed_participant(const std::filesystem::path& path,
                                  const ParticipantDescriptor& descriptor,
                                  const StreamedFileIdentity& placed);
// Both, with the flush handed to `group`: checked now, durable once the group has run.
Status flush_staged_participant(const std::filesystem::path& path,
                                const ParticipantDescriptor& descriptor, FlushGroup& group);
Status flush_streamed_participant(const std::filesystem::path& path,
                                  const ParticipantDescriptor& descriptor,
                                  const StreamedFileIdentity& placed, FlushGroup& group);
// A regular non-link file of the described length; the digest is left to the durable step,
// which reads every staged file (streamed ones aside) once more before anything depends on it.
Status check_staged_participant(const std::filesystem::path& path,
                                const ParticipantDescriptor& descriptor);
Status reread_durable_file(const std::filesystem::path& path, std::string_view bytes);
Status remove_aborted_attempt(const std::filesystem::path& root, const Uuid& transaction_uuid);
// Removes a replacement's scratch left by a writer that is gone: the scratch file itself, or a
// scratch directory holding at most its "tmpfile.tmp" (the form earlier versions wrote). True
// when something was removed.
Result<bool> remove_stale_atomic_write_dir(const std::filesystem::path& path);

}  // namespace kw::storage
