/*
 * Writes, checks and settles registry.txn.json, the record that lets registry.json and
 * registry.json.sha256 be replaced as one step. The intent holds the digests of the previous and
 * next registry and the names of the staged pair, and settling relies on it being durable before
 * registry.json is replaced. resolve_registry_intent compares the digest of registry.json with it:
 * the next digest rolls forward, the previous state rolls back, and anything else is refused. Each
 * settled path ends in finish_registry_transaction, which removes the intent last, so an
 * interrupted settlement can run again. The functions share no state in memory, only the files in
 * the directory.
 */
#include "storage/records/registry_intent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "contract/hashing/sha256.h"
#include "contract/json/json_writer.h"
#include "storage/project/file_io.h"
#include "storage/project/storage_errors.h"
#include "storage/records/record_file.h"

namespace kw::storage {

namespace {

// The encoder writes these keys in this order. A field added here also needs a line in the encoder
// and in the decoder, because parse_registry_intent encodes what it decoded and compares the
// bytes.
constexpr std::array<std::string_view, 7> kIntentFields = {
    "transaction_uuid", "previous_revision", "previous_sha256", "next_revision",
    "next_sha256",      "registry_temp",     "checksum_temp"};

KwError registry_io(int err) {
  return KwError::system(err, "checkpoint registry I/O failed: " + std::string(std::strerror(err)));
}

// kOther covers whatever is present but not a regular file, such as a symbolic link, a directory
// or a socket.
enum class Entry : uint8_t { kAbsent, kRegular, kOther };

// Uses lstat, so a symbolic link is reported as kOther and its target is not looked at. Only
// ENOENT counts as absent; another error, such as a refused permission, is returned so that it is
// not mistaken for a missing file.
Result<Entry> inspect(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Entry::kAbsent;
    return fail(registry_io(errno));
  }
  return S_ISREG(st.st_mode) ? Entry::kRegular : Entry::kOther;
}

// A nonzero code takes its text from strerror. Code 0 has no system error behind it, so the text
// carried by the IoError is kept.
KwError registry_step_error(const IoError& error) {
  return error.code != 0 ? registry_io(error.code) : registry_io_error(error);
}

// The settlement's steps pass the store's fault seam, so tests can stop it between any two.
Status remove_regular(const std::filesystem::path& path) {
  // A file that is already gone counts as removed, which lets a repeated clean-up pass over the
  // steps an earlier run finished.
  if (auto removed = remove_file(path); !removed && removed.error().code != ENOENT) {
    return fail(registry_step_error(removed.error()));
  }
  return ok();
}

Status sync_registry_dir(const std::filesystem::path& dir) {
  if (auto synced = sync_directory_io(dir); !synced) {
    return fail(registry_step_error(synced.error()));
  }
  return ok();
}

// resolve_registry_intent returns this before it has changed a file, so a refused state stays on
// disk as it was found.
KwError not_settled() {
  return registry_corrupt("registry transaction is not a validated previous or staged next state");
}

}  // namespace

// The temporary names depend on the transaction UUID alone, so parse_registry_intent can compute
// the staged pair's names again and compare them with those it read.
std::string registry_temp_name(const Uuid& transaction) {
  return ".registry." + transaction.to_string() + ".json.next";
}
std::string checksum_temp_name(const Uuid& transaction) {
  return ".registry." + transaction.to_string() + ".sha256.next";
}
std::string intent_temp_name(const Uuid& transaction) {
  return ".registry." + transaction.to_string() + ".txn.next";
}

// A missing previous revision or digest is written as null, not left out, so the object has the
// same seven keys in each case. Both are null when there was no registry before the transaction.
Result<std::string> encode_registry_intent(const RegistryIntent& intent) {
  JsonWriter w;
  w.begin_object().field("transaction_uuid", intent.transaction_uuid.to_string());
  w.key("previous_revision");
  if (intent.previous_revision) {
    w.u64(*intent.previous_revision);
  } else {
    w.null();
  }
  w.key("previous_sha256");
  if (intent.previous_sha256) {
    w.string(*intent.previous_sha256);
  } else {
    w.null();
  }
  w.field_u64("next_revision", intent.next_revision)
      .field("next_sha256", intent.next_sha256)
      .field("registry_temp", intent.registry_temp)
      .field("checksum_temp", intent.checksum_temp)
      .end_object();
  return std::move(w).take();
}

// Checks only the shape and the field types. Callers that act on the file go through
// parse_registry_intent, which adds the checks on exact bytes and names.
JsonResult<RegistryIntent> decode_registry_intent(std::string_view bytes) {
  auto value = parse_record_json(bytes);
  if (!value) return std::unexpected(value.error());
  auto r = FieldReader::open(*value, kIntentFields);
  if (!r) return std::unexpected(r.error());
  RegistryIntent intent;
  KW_JSON_FIELD(intent, *r, transaction_uuid, uuid);
  KW_JSON_FIELD(intent, *r, previous_revision, optional_u64);
  KW_JSON_FIELD(intent, *r, previous_sha256, optional_text);
  KW_JSON_FIELD(intent, *r, next_revision, u64);
  KW_JSON_FIELD(intent, *r, next_sha256, text);
  KW_JSON_FIELD(intent, *r, registry_temp, text);
  KW_JSON_FIELD(intent, *r, checksum_temp, text);
  return intent;
}

Result<RegistryIntent> parse_registry_intent(std::string_view bytes) {
  auto intent = decode_registry_intent(bytes);
  if (!intent) return fail(registry_corrupt("registry intent is malformed"));
  KW_ASSIGN_OR_RETURN(const std::string encoded, encode_registry_intent(*intent));
  // Encoding again catches what a JSON reader may let pass: a space after a colon or another key
  // order decodes to the same intent but gives different bytes. The names must equal the computed
  // ones because they are later joined to the directory, then read, renamed or removed; a name
  // with a path in it is refused here.
  if (encoded + "\n" != bytes || intent->registry_temp != registry_temp_name(intent->transaction_uuid) ||
      intent->checksum_temp != checksum_temp_name(intent->transaction_uuid)) {
    return fail(registry_corrupt("registry intent is noncanonical or names unsafe files"));
  }
  return std::move(*intent);
}

Status write_registry_intent(const std::filesystem::path& dir, const RegistryIntent& intent) {
  KW_ASSIGN_OR_RETURN(const std::string encoded, encode_registry_intent(intent));
  const std::string bytes = encoded + "\n";
  const auto temp = dir / intent_temp_name(intent.transaction_uuid);
  // A regular file left under this name by an earlier try with the same UUID is removed and
  // written afresh. A link or special file is refused, not replaced.
  KW_ASSIGN_OR_RETURN(const Entry existing, inspect(temp));
  if (existing == Entry::kOther) {
    return fail(registry_corrupt("checkpoint registry temporary path is linked or special"));
  }
  if (existing == Entry::kRegular) KW_TRY(remove_regular(temp));
  // Every step passes the store's fault points, so tests can stop a commit at each of them.
  {
    // The contents are flushed before the rename gives them their final name; otherwise a crash
    // could leave registry.txn.json present but incomplete. The block also ends the life of the
    // file handle before the rename.
    auto file = create_new_file(temp);
    if (!file) return fail(registry_io_error(file.error()));
    if (auto w = write_all(file->get(), bytes, temp); !w) return fail(registry_io_error(w.error()));
    if (auto f = fsync_file(file->get(), temp); !f) return fail(registry_io_error(f.error()));
  }
  if (auto r = rename_path(temp, dir / "registry.txn.json"); !r) {
    return fail(registry_io_error(r.error()));
  }
  // Flushes the directory entry made by the rename. Until this succeeds a crash may lose the
  // intent, so the caller must not count it as written.
  if (auto synced = sync_directory_io(dir); !synced) {
    return fail(storage_error_from_io(synced.error()));
  }
  return ok();
}

KwError registry_io_error(const IoError& error) {
  return KwError::system(error.code, "checkpoint registry I/O failed: " + error.text);
}

Result<std::optional<RegistryState>> read_registry_state(const std::filesystem::path& dir) {
  KW_ASSIGN_OR_RETURN(const Entry registry, inspect(dir / "registry.json"));
  KW_ASSIGN_OR_RETURN(const Entry checksum, inspect(dir / "registry.json.sha256"));
  // Only the absence of both files means that there is no registry yet. If just one is there, the
  // reads below are still tried, so half a pair is not reported as an empty state.
  if (registry == Entry::kAbsent && checksum == Entry::kAbsent) return std::optional<RegistryState>();
  KW_ASSIGN_OR_RETURN(const std::string bytes,
                      read_registry_file(dir / "registry.json", kRegistryReadLimit));
  KW_ASSIGN_OR_RETURN(const std::string checksum_bytes,
                      read_registry_file(dir / "registry.json.sha256", kRegistryChecksumReadLimit));
  KW_ASSIGN_OR_RETURN(Registry parsed, parse_checkpoint_registry(bytes, checksum_bytes));
  RegistryState state;
  state.revision = parsed.revision;
  state.registry = std::move(parsed);
  // The digest is taken over the file's bytes as read, not over an encoding of the parsed value,
  // so it can be compared directly with the previous_sha256 of an intent.
  state.sha256 = digest_hex(sha256(bytes));
  return std::optional<RegistryState>(std::move(state));
}

namespace {

KwError staged_mismatch() {
  return registry_corrupt("registry staged pair does not match its durable intent");
}

// The staged registry's bytes against the intent, once its digest is known to match.
Status check_staged_registry_bytes(const std::string& staged, const RegistryIntent& intent) {
  auto registry = decode_checkpoint_registry(staged);
  if (!registry) return fail(registry_corrupt("staged checkpoint registry is malformed"));
  auto again = encode_checkpoint_registry(*registry);
  if (!again || *again != staged || registry->revision != intent.next_revision) {
    return fail(registry_corrupt("registry staged pair is noncanonical or has the wrong revision"));
  }
  return ok();
}

// What is left of a staged pair whose clean-up was interrupted: each remaining file must still
// be the one the intent names before it is removed.
Status verify_staged_remainder(const std::filesystem::path& dir, const RegistryIntent& intent,
                               bool registry_left, bool checksum_left) {
  if (registry_left) {
    KW_ASSIGN_OR_RETURN(const std::string staged,
                        read_registry_file(dir / intent.registry_temp, kRegistryReadLimit));
    if (digest_hex(sha256(staged)) != intent.next_sha256) return fail(staged_mismatch());
    KW_TRY(check_staged_registry_bytes(staged, intent));
  }
  if (checksum_left) {
    KW_ASSIGN_OR_RETURN(const std::string staged_checksum,
                        read_registry_file(dir / intent.checksum_temp, kRegistryChecksumReadLimit));
    // Compared with the digest in the intent, because the staged registry from which it could be
    // computed may already be gone.
    if (staged_checksum != intent.next_sha256 + "\n") return fail(staged_mismatch());
  }
  return ok();
}

}  // namespace

Status verify_staged_registry_pair(const std::filesystem::path& dir, const RegistryIntent& intent) {
  KW_ASSIGN_OR_RETURN(const std::string staged,
                      read_registry_file(dir / intent.registry_temp, kRegistryReadLimit));
  KW_ASSIGN_OR_RETURN(const std::string staged_checksum,
                      read_registry_file(dir / intent.checksum_temp, kRegistryChecksumReadLimit));
  // Three values must agree: the digest computed from the staged registry, the one in the intent,
  // and the checksum file, which holds 64 hexadecimal digits and a line feed, 65 bytes in all.
  const std::string digest = digest_hex(sha256(staged));
  if (digest != intent.next_sha256 || staged_checksum != digest + "\n") {
    return fail(staged_mismatch());
  }
  return check_staged_registry_bytes(staged, intent);
}

// The staged files go before the intent because the intent is what names them. If this stops in
// between, the next resolve_registry_intent still finds the intent and carries on; with the intent
// removed first, leftover staged files would have nothing pointing to them.
Status finish_registry_transaction(const std::filesystem::path& dir, const RegistryIntent& intent) {
  for (const auto& name : {intent.registry_temp, intent.checksum_temp}) {
    KW_ASSIGN_OR_RETURN(const Entry entry, inspect(dir / name));
    if (entry == Entry::kOther) {
      return fail(registry_corrupt("registry transaction temporary file is linked or special"));
    }
    if (entry == Entry::kRegular) KW_TRY(remove_regular(dir / name));
  }
  KW_TRY(remove_regular(dir / "registry.txn.json"));
  return sync_registry_dir(dir);
}

Status resolve_registry_intent(const std::filesystem::path& dir) {
  KW_ASSIGN_OR_RETURN(const Entry intent_entry, inspect(dir / "registry.txn.json"));
  if (intent_entry == Entry::kAbsent) {
    // With no intent there is nothing to settle. The registry is read only for its checks, and the
    // value is dropped.
    KW_TRY(read_checkpoint_registry(dir));
    return ok();
  }
  KW_ASSIGN_OR_RETURN(const std::string bytes,
                      read_registry_file(dir / "registry.txn.json", kRegistryIntentReadLimit));
  KW_ASSIGN_OR_RETURN(const RegistryIntent intent, parse_registry_intent(bytes));

  KW_ASSIGN_OR_RETURN(const Entry registry_entry, inspect(dir / "registry.json"));
  KW_ASSIGN_OR_RETURN(const Entry checksum_entry, inspect(dir / "registry.json.sha256"));
  std::optional<std::string> present_sha;
  if (registry_entry != Entry::kAbsent) {
    KW_ASSIGN_OR_RETURN(const std::string present,
                        read_registry_file(dir / "registry.json", kRegistryReadLimit));
    present_sha = digest_hex(sha256(present));
  }

  // With no registry.json, present_sha is empty and never equals the digest, so control goes on to
  // the roll-back checks.
  if (present_sha == intent.next_sha256) {
    const std::string next_checksum = intent.next_sha256 + "\n";
    std::optional<std::string> checksum;
    if (checksum_entry != Entry::kAbsent) {
      auto read = read_registry_file(dir / "registry.json.sha256", kRegistryChecksumReadLimit);
      // A failed read leaves checksum empty, the same as a missing or outdated file, and the
      // staged checksum is tried instead.
      if (read) checksum = std::move(*read);
    }
    if (checksum == next_checksum) {
      // Both files are in place: the transaction completed but for its clean-up.
      auto state = read_registry_state(dir);
      if (!state) return fail(state.error());
      // The digest alone is not enough: the revision in the registry must also be the one the
      // intent announced.
      if (!*state || (*state)->revision != intent.next_revision) return fail(not_settled());
      return finish_registry_transaction(dir, intent);
    }
    // The registry was replaced but not its checksum: install the staged checksum.
    auto staged = read_registry_file(dir / intent.checksum_temp, kRegistryChecksumReadLimit);
    if (!staged || *staged != next_checksum) return fail(not_settled());
    if (auto moved = rename_path(dir / intent.checksum_temp, dir / "registry.json.sha256");
        !moved) {
      return fail(registry_step_error(moved.error()));
    }
    // The rename is flushed before the clean-up removes the intent. Otherwise a crash could keep
    // the removal but lose the rename, leaving the new registry beside an old checksum with no
    // intent to settle it.
    KW_TRY(sync_registry_dir(dir));
    KW_TRY(finish_registry_transaction(dir, intent));
    KW_TRY(read_checkpoint_registry(dir));
    return ok();
  }

  bool previous = false;
  // Both previous fields null means a first registry, so neither file may exist yet. With both
  // set, say revision 4 and its digest, the registry in force must match both. Just one set fits
  // neither case, and previous stays false.
  if (!intent.previous_revision && !intent.previous_sha256) {
    previous = registry_entry == Entry::kAbsent && checksum_entry == Entry::kAbsent;
  } else if (intent.previous_revision && intent.previous_sha256) {
    auto state = read_registry_state(dir);
    // A failed read and a missing registry both count as not being the previous state, so the
    // caller gets the not-settled error and not the read's own.
    previous = state && *state && (*state)->revision == *intent.previous_revision &&
               (*state)->sha256 == *intent.previous_sha256;
  }
  if (!previous) return fail(not_settled());
  // Roll back. The staged pair goes one file at a time, so a clean-up interrupted part way leaves
  // one of the two, or neither, beside the intent: what is left is checked and the clean-up
  // finishes. The registry in force is the previous one either way, and the staged next state
  // never reached registry.json, so nothing committed is lost and nothing comes back.
  KW_ASSIGN_OR_RETURN(const Entry staged_registry, inspect(dir / intent.registry_temp));
  KW_ASSIGN_OR_RETURN(const Entry staged_checksum, inspect(dir / intent.checksum_temp));
  const bool registry_left = staged_registry != Entry::kAbsent;
  const bool checksum_left = staged_checksum != Entry::kAbsent;
  if (registry_left && checksum_left) {
    KW_TRY(verify_staged_registry_pair(dir, intent));
  } else {
    KW_TRY(verify_staged_remainder(dir, intent, registry_left, checksum_left));
  }
  return finish_registry_transaction(dir, intent);
}

}  // namespace kw::storage
