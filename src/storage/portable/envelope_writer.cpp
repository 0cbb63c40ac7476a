#include "storage/portable/envelope_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "storage/portable/background_digest.h"
#include "storage/portable/portable_paths.h"
#include "storage/project/publication/participants.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyChunk = size_t{1} << 20;
constexpr std::string_view kEnvelopeFileName = "envelope.kwx";

KwError write_error(const IoError& error) {
  return KwError::system(error.code, "failed to write portable export: " + error.text);
}

KwError participant_changed() {
  return KwError::project(ProjectErrorCode::kProjectCorrupt,
                          "portable export participant does not match its manifest");
}

constexpr std::string_view kScratchPrefix = ".kw-export-";

// The private directory beside the destination, removed with what it holds on every exit. Its
// writer holds it locked while it lives, so the next export into the same directory can tell a
// killed writer's scratch from one at work.
class ScratchDirectory final {
 public:
  explicit ScratchDirectory(int parent) : parent_(parent) {}
  ~ScratchDirectory() {
    if (!dir_.valid()) return;
    ::unlinkat(dir_.get(), std::string(kEnvelopeFileName).c_str(), 0);
    dir_.reset();
    ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  IoStatus create(const fs::path& shown) {
    if (auto fault = io_fault_point("mkdir", shown); !fault) return fault;
    // Between the directory's creation and its lock, another export may take it for a killed
    // writer's and remove it: the lock then holds a directory no longer linked, and a new name
    // is tried.
    for (int attempt = 0;; ++attempt) {
      name_ = std::string(kScratchPrefix) + Uuid::new_v4().to_string();
      if (::mkdirat(parent_, name_.c_str(), 0700) != 0) {
        return std::unexpected(IoError::from_errno(errno));
      }
      auto opened = open_directory_at(parent_, name_);
      if (!opened) {
        ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
        return std::unexpected(opened.error());
      }
      auto locked = try_lock_exclusive(opened->get(), shown);
      struct stat st {};
      const bool linked = ::fstat(opened->get(), &st) == 0 && st.st_nlink > 0;
      if (locked && *locked == LockOutcome::kAcquired && linked) {
        dir_ = std::move(*opened);
        return {};
      }
      opened->reset();
      if (linked) ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
      if (!locked) return std::unexpected(locked.error());
      if (attempt >= 8) return std::unexpected(IoError::from_errno(EBUSY));
    }
  }
  int fd() const { return dir_.get(); }

 private:
  int parent_;
  std::string name_;
  FileDescriptor dir_;
};

// Removes the scratch directories that killed exports left in `parent`: a directory of our
// name whose lock nobody holds, holding nothing but a partial envelope. Anything else there is
// left alone; a failure here never fails the export.
void remove_abandoned_scratch(int parent) {
  auto entries = list_directory(descriptor_root_path(parent));
  if (!entries) return;
  const std::string envelope(kEnvelopeFileName);
  for (const auto& entry : *entries) {
    const std::string_view name = entry.name;
    if (!name.starts_with(kScratchPrefix)) continue;
    const std::string_view id = name.substr(kScratchPrefix.size());
    const auto parsed = Uuid::parse(id);
    if (!parsed || parsed->to_string() != id) continue;
    auto opened = open_directory_at(parent, entry.name);
    if (!opened) continue;
    auto locked = try_lock_exclusive(opened->get(), fs::path(entry.name));
    if (!locked || *locked != LockOutcome::kAcquired) continue;
    auto inside = list_directory(descriptor_root_path(opened->get()), 2);
    if (!inside || inside->size() > 1) continue;
    if (inside->size() == 1) {
      struct stat st {};
      if ((*inside)[0].name != envelope ||
          ::fstatat(opened->get(), envelope.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode) || ::unlinkat(opened->get(), envelope.c_str(), 0) != 0) {
        continue;
      }
    }
    ::unlinkat(parent, entry.name.c_str(), AT_REMOVEDIR);
  }
}

// The lanes of the export's digests: each participant's own, and the whole envelope's.
constexpr size_t kParticipantLane = 0;
constexpr size_t kEnvelopeLane = 1;

// Reads exactly `length` bytes of a participant file into the envelope, hashing them both for
// the envelope and for the participant's own digest.
Status copy_participant(const GenerationHandle& generation, const ParticipantDescriptor& d,
                        int out, const fs::path& shown, BackgroundDigest& digests,
                        uint64_t& written) {
  KW_ASSIGN_OR_RETURN(const fs::path path, participant_path(generation, d));
  auto source = open_regular_file(path);
  if (!source) return fail(KwError::system(source.error().code,
      "failed to read portable export participant: " + source.error().text));
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) {
    return fail(KwError::system(errno, "failed to read portable export participant: " +
                                 IoError::from_errno(errno).text));
  }
  if (static_cast<uint64_t>(st.st_size) != d.byte_length) return fail(participant_changed());
  uint64_t left = d.byte_length;
  while (left > 0) {
    const std::span<char> buffer = digests.acquire();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    ssize_t got = 0;
    do {
      got = ::read(source->get(), buffer.data(), want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      return fail(KwError::system(errno, "failed to read portable export participant: " +
                                   IoError::from_errno(errno).text));
    }
    if (got == 0) return fail(participant_changed());
    const std::string_view piece(buffer.data(), static_cast<size_t>(got));
    digests.update(std::span<const char>(piece.data(), piece.size()), kParticipantLane);
    digests.update(std::span<const char>(piece.data(), piece.size()), kEnvelopeLane);
    digests.release();
    if (auto wrote = write_all(out, piece, shown); !wrote) return fail(write_error(wrote.error()));
    // Handed to the disk as it goes, so the flush at the end waits for the last pieces only.
    start_writeback(out, shown, written, piece.size());
    written += piece.size();
    left -= static_cast<uint64_t>(got);
  }
  std::optional<Sha256Digest> digest;
  digests.finish(&digest, kParticipantLane);
  digests.drain();
  if (!digest || digest_hex(*digest) != d.content_sha256) return fail(participant_changed());
  return ok();
}

}  // namespace

Result<WrittenEnvelope> write_portable_export(const GenerationHandle& generation,
                                              const fs::path& destination,
                                              const EnvelopeLimits& limits) {
  KW_ASSIGN_OR_RETURN(const ExportDestination target, check_export_destination(destination));
  const GenerationManifest& manifest = *generation.manifest;
  std::vector<EnvelopeParticipant> entries;
  entries.reserve(manifest.participants.size());
  for (const auto& d : manifest.participants) {
    entries.push_back({d.capability_id, d.capability_version, d.record_family_id, d.record_version,
                       d.encoding, d.schema_fingerprint, d.row_count, d.byte_length,
                       d.content_sha256});
  }
  KW_ASSIGN_OR_RETURN(const EnvelopePrefix prefix,
                      encode_portable_envelope_prefix(generation.generation_uuid,
                                                      manifest.capabilities, std::move(entries),
                                                      limits));

  remove_abandoned_scratch(target.parent.get());
  ScratchDirectory scratch(target.parent.get());
  const fs::path shown = target.parent_path / target.name;
  if (auto made = scratch.create(shown); !made) return fail(write_error(made.error()));
  if (auto fault = io_fault_point("create", shown); !fault) return fail(write_error(fault.error()));
  const std::string file_name(kEnvelopeFileName);
  const int raw = ::openat(scratch.fd(), file_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (raw < 0) return fail(write_error(IoError::from_errno(errno)));
  FileDescriptor out(raw);

  // Any failure ends the export, so a participant left half-hashed is never continued.
  BackgroundDigest digests(kCopyChunk, 2);
  digests.update(std::span<const char>(prefix.bytes.data(), prefix.bytes.size()), kEnvelopeLane);
  if (auto wrote = write_all(out.get(), prefix.bytes, shown); !wrote) return fail(write_error(wrote.error()));
  uint64_t offset = prefix.bytes.size();
  for (const auto& d : manifest.participants) {
    KW_TRY(copy_participant(generation, d, out.get(), shown, digests, offset));
  }
  std::optional<Sha256Digest> envelope;
  digests.finish(&envelope, kEnvelopeLane);
  digests.drain();
  if (auto synced = fsync_file(out.get(), shown); !synced) return fail(write_error(synced.error()));
  out.reset();
  if (auto fault = io_fault_point("rename", shown); !fault) return fail(write_error(fault.error()));
  if (auto moved = rename_no_replace(scratch.fd(), file_name, target.parent.get(), target.name); !moved) {
    return fail(write_error(moved.error()));
  }
  if (::fsync(target.parent.get()) != 0) return fail(write_error(IoError::from_errno(errno)));

  WrittenEnvelope written;
  written.envelope_sha256 = *envelope;
  written.source_generation_uuid = generation.generation_uuid;
  written.byte_length = prefix.total_length;
  written.participant_count = manifest.participants.size();
  return written;
}

}  // namespace kw::storage
