/*
 * Opens one generation of a project for reading and returns its checked manifest together with a
 * shared lock on its lease.lock. Both ways in check the root and its FORMAT marker first, then
 * take the lease, and read the manifest only after that. Opening through CURRENT reads that file
 * before and after the lock and starts over when it moved. Opening by UUID and digest leaves
 * CURRENT alone and relies on the values its caller passes.
 */
#include "storage/project/generation_handle.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "storage/project/manifest_rules.h"
#include "storage/project/project_checks.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

KwError unsupported(std::string message) {
  return project_error(ProjectErrorCode::kUnsupportedProjectFormat, std::move(message));
}

// Steps shared by both open operations: the root and its format marker.
Result<fs::path> open_root(const fs::path& root) {
  KW_TRY(check_project_root(root));
  // A descriptor root is used as given; any other root is resolved first, and the paths built
  // later start from the resolved one.
  auto canonical = is_descriptor_root(root) ? IoResult<fs::path>(root) : canonicalize(root);
  if (!canonical) return fail(unsupported("project root does not exist or is inaccessible"));
  const auto marker = read_bounded_file(*canonical / "FORMAT", kFormatReadLimit);
  if (!marker) return fail(unsupported("project root does not contain the supported FORMAT marker"));
  if (*marker != kFormatMarker) return fail(unsupported("project FORMAT marker is not supported"));
  return *canonical;
}

// Steps after the lease: the manifest, its digest, its rules and the participants directory.
Result<GenerationHandle> finish_open(const fs::path& root, const Uuid& uuid,
                                     const Sha256Digest& expected,
                                     std::shared_ptr<GenerationLease> lease,
                                     std::string_view digest_mismatch) {
  const fs::path generation_dir = root / "generations" / uuid_text(uuid);
  KW_TRY(require_directory(generation_dir));
  const auto bytes = read_bounded_file(generation_dir / "manifest.json", kManifestReadLimit);
  if (!bytes) return fail(corrupt("selected generation manifest is missing or invalid"));
  // The digest covers the same bytes that are parsed below, so a manifest replaced between two
  // reads cannot pass the check with one content and be loaded with another.
  const Sha256Digest digest = sha256(*bytes);
  if (digest != expected) return fail(corrupt(std::string(digest_mismatch)));
  KW_ASSIGN_OR_RETURN(auto manifest, load_validated_generation_manifest(*bytes, digest, uuid));
  KW_TRY(require_directory(generation_dir / "participants"));
  GenerationHandle handle;
  handle.root = root;
  handle.generation_dir = generation_dir;
  handle.manifest = std::move(manifest);
  // The handle takes the lease over only here. On each earlier return the by-value `lease` is
  // dropped, so a failed open does not keep the generation locked.
  handle.lease = std::move(lease);
  handle.generation_uuid = uuid;
  handle.manifest_sha256 = digest;
  return handle;
}

// The first read and both rereads of CURRENT go through here, so a hook can replace the file
// between them and drive the retry in `open_project_current`.
IoResult<std::string> read_current(const fs::path& path) {
  if (const auto& hook = ScopedCurrentReadHook::current()) hook(path);
  return read_bounded_file(path, kCurrentReadLimit);
}

}  // namespace

// The body runs before `file_` is destroyed, so the descriptor is still held when the unlock is
// made.
GenerationLease::~GenerationLease() {
  if (file_.valid()) unlock_ignoring_errors(file_.get());
}

bool GenerationLease::locks(const fs::path& lease_path) const {
  struct stat held{};
  // Device and inode together identify the file. If the descriptor holds inode 41 and the name now
  // leads to inode 57, the lease no longer guards that name. A failed look at either side also
  // answers false.
  if (!file_.valid() || ::fstat(file_.get(), &held) != 0) return false;
  const auto named = stat_no_follow(lease_path);
  return named && entry_kind(*named) == EntryKind::kFile && named->st_dev == held.st_dev &&
         named->st_ino == held.st_ino;
}

// Takes ownership of `created`; the validity test comes first so that no lock is tried on an empty
// descriptor.
Result<std::shared_ptr<GenerationLease>> lease_created_file(FileDescriptor created) {
  if (!created.valid() || !lock_shared_wait(created.get())) {
    return fail(corrupt("selected generation lease cannot be acquired"));
  }
  return std::make_shared<GenerationLease>(std::move(created));
}

Result<std::shared_ptr<GenerationLease>> acquire_generation_lease(const fs::path& lease_path) {
  auto file = open_regular_file(lease_path);
  if (!file) return fail(corrupt("selected generation lease is missing or invalid"));
  if (!lock_shared_wait(file->get())) {
    return fail(corrupt("selected generation lease cannot be acquired"));
  }
  return std::make_shared<GenerationLease>(std::move(*file));
}

namespace {

// A missing directory and a failed lock both come back as a failed lease, which lets
// `open_project_current` treat them alike when a generation has just been retired.
Result<std::shared_ptr<GenerationLease>> lease_generation_dir(const fs::path& generation_dir) {
  KW_TRY(require_directory(generation_dir));
  return acquire_generation_lease(generation_dir / "lease.lock");
}

}  // namespace

Result<GenerationHandle> open_project_current(const fs::path& root_in) {
  KW_ASSIGN_OR_RETURN(const fs::path root, open_root(root_in));
  const fs::path current_path = root / "CURRENT";
  // A publisher that keeps replacing CURRENT must not keep a reader spinning forever.
  constexpr int kOpenAttempts = 64;
  // For example, round 0 reads A and leases A, but the second read gives B: the lease on A is
  // dropped and round 1 starts from B. After 64 such rounds the open gives up.
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (const auto st = stat_follow(current_path); !st) {
      // Only a CURRENT that is not there (or names nothing) is an uninitialised project; one
      // that cannot be examined is not, or open-or-create would take it for an interrupted
      // initialisation.
      if (st.error().code == ENOENT) {
        return fail(project_error(ProjectErrorCode::kProjectUninitialized,
                                  "project has no committed generation"));
      }
      return fail(corrupt("CURRENT is missing, linked, oversized, or unreadable"));
    }
    const auto first = read_current(current_path);
    if (!first) return fail(corrupt("CURRENT is missing, linked, oversized, or unreadable"));
    KW_ASSIGN_OR_RETURN(const CurrentRecord record, load_current_record(*first));
    KW_TRY(check_project_format_version(record.format, record.format_version));
    // The record's text goes into a path only after this parse accepts it. `finish_open` builds
    // its path from the parsed UUID instead, so both name the same directory only while the
    // accepted spelling is the one `uuid_text` writes.
    KW_ASSIGN_OR_RETURN(const Uuid uuid, parse_canonical_uuid(record.generation_uuid));
    KW_ASSIGN_OR_RETURN(const Sha256Digest expected,
                        parse_sha256_hex(record.generation_manifest_sha256));
    const fs::path generation_dir = root / "generations" / record.generation_uuid;
    KW_TRY(require_directory(root / "generations"));
    auto lease = lease_generation_dir(generation_dir);
    if (!lease) {
      // Retired after a publication moved CURRENT on, before the lease could keep it: follow
      // CURRENT again. While CURRENT still names it, the generation itself is at fault.
      const auto again = read_current(current_path);
      if (again && *again != *first) continue;
      // Also reached when the reread of CURRENT failed: the lease's own error is the one reported.
      return fail(lease.error());
    }
    // Read again with the lease already held: equal bytes show that CURRENT still names the
    // generation now locked.
    const auto second = read_current(current_path);
    if (!second) return fail(corrupt("CURRENT changed to an invalid record during open"));
    // A publication replaced CURRENT while the lease was being taken: start over.
    if (*second != *first) continue;
    // From here nothing is retried. The lease is held and CURRENT was confirmed, so a digest that
    // differs is reported as corruption.
    return finish_open(root, uuid, expected, std::move(*lease),
                       "selected generation manifest digest does not match CURRENT");
  }
  return fail(project_error(ProjectErrorCode::kWriterBusy, "CURRENT kept changing during open"));
}

// There is no retry loop, since the caller has fixed the generation: a missing one is an error at
// once.
Result<GenerationHandle> open_project_generation(const fs::path& root_in, const Uuid& uuid,
                                                 const Sha256Digest& expected) {
  KW_ASSIGN_OR_RETURN(const fs::path root, open_root(root_in));
  const fs::path generation_dir = root / "generations" / uuid_text(uuid);
  KW_TRY(require_directory(root / "generations"));
  KW_ASSIGN_OR_RETURN(auto lease, lease_generation_dir(generation_dir));
  return finish_open(root, uuid, expected, std::move(lease),
                     "selected generation manifest digest does not match checkpoint");
}

}  // namespace kw::storage
