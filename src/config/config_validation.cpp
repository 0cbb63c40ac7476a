/*
 * Loads the project configuration file and checks it against the configuration rules.
 * load_project_config opens and reads the file under a byte bound, decodes it and passes the
 * result to validate_project_config, so a caller receives a configuration only after every check
 * has passed. Validation goes from collection sizes to sources and secrets, then to targets, whose
 * references are looked up in the id sets gathered before, and last to the definition paths on
 * disk. The first failure ends the run, so the order of the checks decides which message a user
 * sees.
 */
#include "config/config_validation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "config/config_decoder.h"
#include "config/definition_tree.h"
#include "contract/canonical_bytes.h"
#include "storage/project/file_io.h"

namespace kw::config {
namespace {

// This is 2^53 - 1; up to here every integer has an exact double, so a JSON reader that keeps
// numbers as doubles loses nothing.
constexpr uint64_t kMaxSafeInteger = 9007199254740991;

// Both ends are included.
bool in_range(uint64_t value, uint64_t low, uint64_t high) { return value >= low && value <= high; }

bool has_duplicates(const std::vector<std::string>& values) {
  // Equal values collapse in the set: "a", "b", "a" leaves 2 entries against 3 values.
  return std::set<std::string>(values.begin(), values.end()).size() != values.size();
}

// The authority of a URI (between the first "://" and the next "/") must not carry user info.
bool has_inline_credentials(std::string_view uri) {
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = uri.substr(scheme_end + 3);
  // Without a '/' find gives npos and substr keeps the whole rest. An '@' after the first '/'
  // belongs to the path and is accepted.
  rest = rest.substr(0, rest.find('/'));
  return rest.find('@') != std::string_view::npos;
}

Status check_source(const Source& source) {
  // Tested before the length, so a URI with credentials that is also too long is reported for its
  // credentials.
  if (has_inline_credentials(source.uri)) {
    return config_invalid("source URI must not contain inline credentials");
  }
  if (!in_range(source.uri.size(), 1, 2048))
    return config_invalid("source URI exceeds contract bounds");
  // An absent media type passes, but one that is present must not be empty. Lengths here are
  // counted in bytes.
  if (source.media_type && !in_range(source.media_type->size(), 1, 128)) {
    return config_invalid("media type exceeds contract bounds");
  }
  return ok();
}

// Checks one target, first on its own and then against the rest of the configuration. The two id
// sets must already hold every declared source and secret, or valid references would be refused as
// unknown.
Status check_target(const std::string& id, const Target& target,
                    const std::set<std::string>& source_ids,
                    const std::set<std::string>& secret_ids) {
  KW_TRY(check_stable_id(id));
  KW_TRY(check_sha256_digest(target.artifact.sha256));
  if (!in_range(target.artifact.version.size(), 1, 128)) {
    return config_invalid("artifact version exceeds contract bounds");
  }
  if (target.source_ids.size() > 256 || target.secret_ids.size() > 128) {
    return config_invalid("target reference collection exceeds contract bounds");
  }
  if (target.capabilities.size() > 64) {
    return config_invalid("target capability collection exceeds contract bounds");
  }
  if (has_duplicates(target.source_ids) || has_duplicates(target.secret_ids)) {
    return config_invalid("target references must be unique");
  }
  std::set<std::string> capability_ids;
  for (const CapabilityRequirement& capability : target.capabilities) {
    KW_TRY(check_stable_id(capability.id));
    // Version 0 is refused before the insert is tried. insert reports false in `second` when the
    // id is already there, which finds a duplicate without a separate lookup.
    if (capability.version == 0 || !capability_ids.insert(capability.id).second) {
      return config_invalid(
          "target capability requirements must have unique ids and positive versions");
    }
  }
  KW_TRY(check_target_values(target));
  KW_TRY(check_target_semantics(target));
  // An empty reference list passes; only ids that are listed must exist.
  for (const std::string& source : target.source_ids) {
    if (!source_ids.contains(source)) return config_invalid("target references an unknown source");
  }
  for (const std::string& secret : target.secret_ids) {
    if (!secret_ids.contains(secret)) return config_invalid("target references an unknown secret");
  }
  return ok();
}

Status check_definition_path(const std::string& path, const RepositoryContext& context) {
  if (!in_range(path.size(), 1, 1024))
    return config_invalid("definition path exceeds contract bounds");
  if (path.find('\\') != std::string::npos) {
    return config_invalid("definition paths must use '/' separators");
  }
  // Only success or failure matters here, and the resolved path is dropped. This is the step that
  // needs the repository context.
  KW_TRY(resolve_repository_path(context, path));
  return ok();
}

}  // namespace

// Returns std::unexpected instead of a Status, so that one call serves functions returning Status
// and those returning Result<T>.
std::unexpected<KwError> config_invalid(std::string message) {
  return fail(KwError::validation(std::move(message)));
}

Status check_stable_id(std::string_view text) {
  auto separator = [](char c) { return c == '_' || c == '-'; };
  // The empty test comes first because front() and back() need at least one character.
  bool valid = !text.empty() && text.size() <= 64 && text.front() >= 'a' && text.front() <= 'z' &&
               !separator(text.back());
  // Starts at 1 because the first character has been checked, which also makes text[i - 1] valid.
  // Two separators in a row are refused: "a-b_c" passes, while "a--b" fails at index 2.
  for (size_t i = 1; valid && i < text.size(); ++i) {
    const char c = text[i];
    if (separator(c)) {
      valid = !separator(text[i - 1]);
    } else {
      valid = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    }
  }
  return valid ? ok() : config_invalid("invalid stable id");
}

Status check_sha256_digest(std::string_view text) {
  bool valid = text.size() == 64;
  // Upper-case digits are refused, so a digest has a single spelling and can be compared as plain
  // text.
  for (const char c : text) valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  return valid ? ok() : config_invalid("invalid sha256 digest");
}

// An optional value that is absent passes; whether it must be present is decided in
// check_target_semantics.
Status check_target_values(const Target& t) {
  const auto exceeds = [] { return config_invalid("target value exceeds contract bounds"); };
  if (t.write.queue_capacity && !in_range(*t.write.queue_capacity, 1, 65536)) return exceeds();
  // There is no lower bound, so 0 attempts is a valid setting.
  if (t.write.max_rebase_attempts && *t.write.max_rebase_attempts > 64) return exceeds();
  if (t.storage.capacity_bytes && !in_range(*t.storage.capacity_bytes, 1, kMaxSafeInteger)) {
    return exceeds();
  }
  if (t.resources) {
    if (t.resources->cpu_millis && !in_range(*t.resources->cpu_millis, 1, kMaxSafeInteger)) {
      return exceeds();
    }
    if (t.resources->memory_bytes && !in_range(*t.resources->memory_bytes, 1, kMaxSafeInteger)) {
      return exceeds();
    }
  }
  // The timeout is not optional within health, so it is checked as soon as the health record is
  // present.
  if (t.health && !in_range(t.health->timeout_seconds, 1, 300)) return exceeds();
  if (t.backup && t.backup->retention_count && !in_range(*t.backup->retention_count, 1, 1024)) {
    return exceeds();
  }
  if (t.topology && t.topology->replicas && !in_range(*t.topology->replicas, 1, 1024)) {
    return exceeds();
  }
  if (t.storage.storage_class && !in_range(t.storage.storage_class->size(), 1, 128)) {
    return config_invalid("storage class exceeds contract bounds");
  }
  return ok();
}

Status check_target_semantics(const Target& t) {
  // The rules use the effective ownership and topology, so a value left out is judged by what it
  // resolves to, just like one written out.
  const TargetOwnership ownership = effective_ownership(t);
  const ResolvedTopology topology = effective_topology(t);
  const bool embedded = t.kind == TargetKind::kEmbedded;
  // Both sides must agree. A service with embedded ownership gives true against false and is
  // refused, and so is an embedded target with local ownership.
  if ((ownership == TargetOwnership::kEmbedded) != embedded) {
    return config_invalid("embedded ownership is valid only for an embedded target");
  }
  constexpr std::string_view kScheduling =
      "job targets are on-demand and other targets are long-running";
  if (embedded) {
    // A network record alone is not exposure: an unset exposure and an explicit none both pass.
    const bool exposed = t.network && t.network->exposure && *t.network->exposure != Exposure::kNone;
    if (topology.execution != ExecutionKind::kProcess ||
        topology.scheduling != SchedulingKind::kLongRunning || topology.replicas != 1 ||
        t.storage.kind != StorageKind::kLocal || exposed) {
      return config_invalid(
          "embedded targets require one long-running process, local storage, and no network "
          "exposure");
    }
  } else if (t.kind == TargetKind::kHost) {
    if (topology.execution != ExecutionKind::kHost) {
      return config_invalid("host targets require host execution");
    }
    if (topology.scheduling != SchedulingKind::kLongRunning)
      return config_invalid(std::string(kScheduling));
  } else {
    // Together with the host branch above this ties the two together: host targets need host
    // execution, and no other kind may have it.
    if (topology.execution == ExecutionKind::kHost) {
      return config_invalid("host execution requires a host target");
    }
    // Services and workers must be long-running, and jobs on-demand.
    const SchedulingKind wanted =
        t.kind == TargetKind::kJob ? SchedulingKind::kOnDemand : SchedulingKind::kLongRunning;
    if (topology.scheduling != wanted) return config_invalid(std::string(kScheduling));
    if (t.kind == TargetKind::kService && !(t.network && t.network->port)) {
      return config_invalid("service targets require a network port");
    }
  }
  // Comparing an optional with a value is false when it is empty, so an unset exposure is not
  // public. An unset tls_required differs from true, so TLS must be stated explicitly for a public
  // target.
  if (t.network && t.network->exposure == Exposure::kPublic && t.network->tls_required != true) {
    return config_invalid("public targets require TLS");
  }
  switch (t.write.mode) {
    case WriteMode::kSingleWriter:
      // A setting that the mode would not use is an error here, not something to ignore; the other
      // two modes each insist on their own setting.
      if (t.write.queue_capacity || t.write.max_rebase_attempts) {
        return config_invalid("single_writer does not accept queue or rebase settings");
      }
      break;
    case WriteMode::kQueuedWriter:
      if (!t.write.queue_capacity) return config_invalid("queued_writer requires queue_capacity");
      break;
    case WriteMode::kOptimisticMultiWriter:
      if (!t.write.max_rebase_attempts) {
        return config_invalid("optimistic_multi_writer requires max_rebase_attempts");
      }
      break;
  }
  // Unset checkpoints count as not enabled, so a retention count needs an explicit true.
  if (t.backup && t.backup->retention_count && t.backup->checkpoints != true) {
    return config_invalid("backup retention requires checkpoint backups");
  }
  return ok();
}

Status validate_project_config(const ProjectConfig& config, const RepositoryContext& context) {
  if (config.schema_version != 1) return config_invalid("unsupported schema_version");
  // Comes before the loops, so their work is bounded whatever the file contains.
  if (config.sources.size() > 256 || config.secrets.size() > 128 || config.targets.size() > 64) {
    return config_invalid("configuration collection exceeds contract bounds");
  }
  std::set<std::string> source_ids;
  for (const Source& source : config.sources) {
    KW_TRY(check_stable_id(source.id));
    // The set serves twice: it finds duplicates now and resolves the targets' references later.
    if (!source_ids.insert(source.id).second) return config_invalid("duplicate source id");
    KW_TRY(check_sha256_digest(source.sha256));
    KW_TRY(check_source(source));
  }
  std::set<std::string> secret_ids;
  for (const SecretReference& secret : config.secrets) {
    KW_TRY(check_stable_id(secret.id));
    if (!secret_ids.insert(secret.id).second) return config_invalid("duplicate secret id");
  }
  if (config.targets.empty()) return config_invalid("at least one target is required");
  for (const auto& [id, target] : config.targets) {
    KW_TRY(check_target(id, target, source_ids, secret_ids));
  }
  // These checks consult the disk, so they run last, after every rule that needs only the decoded
  // values.
  for (const std::string* path : {&config.project.ontology, &config.project.schemas,
                                  &config.project.seeds, &config.project.migrations}) {
    KW_TRY(check_definition_path(*path, context));
  }
  return ok();
}

Result<ProjectConfig> load_project_config(const RepositoryContext& context) {
  const std::string shown = context.config_path.string();
  // The file and the directory it lies in are the repository's own, as the definition files
  // are: neither is read through a link.
  KW_TRY(ensure_managed_path(context.root, context.config_path));
  // Opened without following a link that appeared since and without waiting on a FIFO's
  // writer; only a regular file is read.
  const int fd =
      ::open(context.config_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW, open reports ELOOP when the last component of the path is a symlink. That
    // is a rule violation, so it becomes a validation failure and not a system error.
    if (errno == ELOOP) return config_invalid("symlinks are not allowed in managed paths");
    return fail(KwError::system(errno, "cannot read " + shown + ": " + std::strerror(errno)));
  }
  const storage::FileDescriptor file(fd);
  struct stat info {};
  // Asks the open descriptor and not the path, so the file examined is the one read below even if
  // the path is replaced meanwhile.
  if (::fstat(file.get(), &info) != 0) {
    return fail(KwError::system(errno, "cannot read " + shown + ": " + std::strerror(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(KwError::storage("cannot read " + shown + ": not a regular file"));
  }
  // The size is known before anything is read, and the read stops one byte past the bound for
  // a file that grew since.
  constexpr std::string_view kOversized = "knotwright.yaml exceeds byte bound";
  if (static_cast<uint64_t>(info.st_size) > kDefinitionFileByteBound) {
    return config_invalid(std::string(kOversized));
  }
  // The extra byte tells a file of exactly the bound from a longer one; without it a longer file
  // would be cut off and accepted.
  auto bytes = storage::read_up_to(file.get(), kDefinitionFileByteBound + 1);
  if (!bytes) return fail(KwError::system(bytes.error().code,
      "cannot read " + shown + ": " + bytes.error().text));
  if (bytes->size() > kDefinitionFileByteBound) return config_invalid(std::string(kOversized));
  const std::string text = std::move(*bytes);
  if (!is_valid_utf8(text)) {
    return fail(KwError::storage("cannot read " + shown + ": stream did not contain valid UTF-8"));
  }
  auto decoded = decode_project_config(text);
  if (!decoded) return config_invalid("invalid knotwright.yaml: " + decoded.error());
  // The decoded value is handed out only after this succeeds.
  KW_TRY(validate_project_config(*decoded, context));
  return std::move(decoded).value();
}

}  // namespace kw::config
