/*
 * Sets up and removes what a project keeps under `.knotwright`, together with a managed block in
 * its .gitignore. Setup works out the new ignore text and loads or decodes the configuration
 * before it creates its first directory, so a malformed block or an invalid configuration stops it
 * early. Then it makes the directories, places the configuration, updates .gitignore and finally
 * opens the engine on the state directory. Removal deletes the state directory alone and leaves
 * the configuration and the ignore block in place.
 */
#include "api/repository/repository_layout.h"

#include <sys/stat.h>

#include <array>
#include <vector>

#include "api/engine/engine.h"
#include "config/config_decoder.h"
#include "config/config_validation.h"
#include "config/repository_files.h"
#include "contract/canonical_bytes.h"
#include "storage/project/file_io.h"
#include "storage/records/record_file.h"
#include "storage/records/repository_snapshot.h"

namespace kw::api {
namespace fs = std::filesystem;

// Setup decodes and validates this text as it would a user's file before writing it, so an edit
// the decoder refuses makes setup fail wherever no configuration exists yet. The four project
// paths are also the directories that setup then creates.
const std::string_view kDefaultConfigTemplate =
    "schema_version: 1\n"
    "project:\n"
    "  ontology: .knotwright/ontology\n"
    "  schemas: .knotwright/schemas\n"
    "  seeds: .knotwright/seeds\n"
    "  migrations: .knotwright/migrations\n"
    "targets:\n"
    "  local:\n"
    "    kind: embedded\n"
    "    artifact:\n"
    "      kind: native_binary\n"
    "      version: 0.5.0-dev\n"
    "      sha256: 0000000000000000000000000000000000000000000000000000000000000000\n"
    "    write: { mode: single_writer }\n"
    "    storage: { kind: local, persistent: true }\n";

namespace {

// In git's pattern syntax the leading slash ties a pattern to the directory of the .gitignore, and
// the trailing slash limits it to directories. Changing an entry or the order changes the
// generated block, so existing projects get their file rewritten at the next setup.
constexpr std::array<std::string_view, 3> kIgnoredDirectories = {
    "/.knotwright/state/", "/.knotwright/imports/", "/.knotwright/exports/"};

KwError malformed_block() {
  return KwError::validation("malformed KnotWright managed .gitignore block");
}

struct IgnoreFile final {
  std::string text;
  std::optional<mode_t> mode;  // of an existing file
};

// A missing file counts as an empty one, so a first setup needs no special case. Any other read
// failure stops the caller, which would otherwise replace content it never saw.
Result<IgnoreFile> read_gitignore(const fs::path& path) {
  using Kind = storage::FileReadError::Kind;
  auto bytes = storage::read_record_file(path, uint64_t{64} << 20);
  if (!bytes) {
    const Kind kind = bytes.error().kind;
    if (kind == Kind::kMissing) return IgnoreFile{};
    if (kind == Kind::kTooLarge || kind == Kind::kExceedsBound) {
      return fail(KwError::storage("cannot read .gitignore: file exceeds 64 MiB"));
    }
    const std::string& text = bytes.error().system_message;
    return fail(KwError::storage("cannot read .gitignore: " +
                                 (text.empty() ? std::string("not a regular file") : text)));
  }
  if (!is_valid_utf8(*bytes)) {
    return fail(KwError::storage("cannot read .gitignore: stream did not contain valid UTF-8"));
  }
  KW_ASSIGN_OR_RETURN(const auto info, config::stat_if_present(path));
  IgnoreFile file{std::move(*bytes), {}};
  // Keeps the permission bits and drops the file type: 0100644 becomes 0644.
  if (info) file.mode = info->st_mode & 07777;
  return file;
}

Status create_directories_checked(const fs::path& path) {
  if (auto made = storage::make_directories(path); !made) {
    return fail(config::repository_io_error(made.error()));
  }
  return ok();
}

}  // namespace

// Takes the old block out and appends a fresh one at the end, so user lines that followed the
// block now stand before it. Git lets the last matching pattern decide, which gives the block the
// final say. Applied to its own output it returns the same text, and write_gitignore_if_changed
// relies on that to leave a current file alone.
Result<std::string> managed_gitignore_text(std::string_view old_text) {
  // A single CRLF anywhere selects CRLF for the whole output: "a\nb\r\n" comes out with both lines
  // ending in "\r\n".
  const std::string_view newline =
      old_text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < old_text.size();) {
    size_t end = old_text.find('\n', start);
    const size_t next = end == std::string_view::npos ? old_text.size() : end + 1;
    if (end == std::string_view::npos) end = old_text.size();
    std::string_view line = old_text.substr(start, end - start);
    // `next != end` holds only when a newline was found, so a carriage return is stripped as part
    // of a line ending but kept at the end of an unterminated last line.
    if (next != end && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  std::vector<size_t> begins;
  std::vector<size_t> ends;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == kManagedBlockBegin) begins.push_back(i);
    if (lines[i] == kManagedBlockEnd) ends.push_back(i);
  }
  // Lets through no markers at all or exactly one of each. With anything else it is unclear which
  // lines belong to the user, so nothing is rewritten.
  if (begins.size() > 1 || begins.size() != ends.size()) return fail(malformed_block());
  if (begins.size() == 1) {
    if (begins[0] > ends[0]) return fail(malformed_block());
    lines.erase(lines.begin() + static_cast<ptrdiff_t>(begins[0]),
                lines.begin() + static_cast<ptrdiff_t>(ends[0]) + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += newline;
    out += lines[i];
  }
  // The first newline ends the last user line and the second leaves one blank line before the
  // block. In an otherwise empty file the block starts at the top.
  if (!out.empty()) {
    out += newline;
    out += newline;
  }
  out += kManagedBlockBegin;
  out += newline;
  for (const std::string_view directory : kIgnoredDirectories) {
    out += directory;
    out += newline;
  }
  out += kManagedBlockEnd;
  out += newline;
  return out;
}

Result<bool> write_gitignore_if_changed(const fs::path& path, std::string_view old_text,
                                        std::string_view new_text) {
  if (new_text == old_text) return false;
  if (path.parent_path().empty()) return fail(KwError::validation(".gitignore has no parent"));
  KW_ASSIGN_OR_RETURN(const auto existing, config::stat_if_present(path));
  std::optional<mode_t> mode;
  // The present permission bits are handed to the atomic write so that the replaced file keeps
  // them; a new file has none to pass on.
  if (existing) mode = existing->st_mode & 07777;
  auto written = storage::write_user_file_atomically(path, new_text, mode);
  if (!written) return fail(KwError::storage(written.error().system_message));
  return true;
}

Result<InitReport> initialize_repository(const config::RepositoryContext& context) {
  const fs::path integration_root = context.root / ".knotwright";
  KW_TRY(config::ensure_managed_path(context.root, integration_root));
  KW_TRY(storage::check_graph_data_untracked(context.root, context.git));
  const fs::path ignore_path = context.root / ".gitignore";
  KW_TRY(config::ensure_managed_path(context.root, ignore_path));
  KW_ASSIGN_OR_RETURN(const IgnoreFile ignore, read_gitignore(ignore_path));
  KW_ASSIGN_OR_RETURN(const std::string new_ignore, managed_gitignore_text(ignore.text));

  // Only a configuration that is not there at all is replaced by the template: one that cannot
  // be examined, or a dangling link, is the user's and is never written through.
  KW_ASSIGN_OR_RETURN(const auto config_present, config::stat_if_present(context.config_path));
  config::ProjectConfig project_config;
  if (!config_present) {
    // The template takes the same decoding and validation as a user's file, and the directories
    // below are then read from the result in either case.
    auto decoded = config::decode_project_config(kDefaultConfigTemplate);
    if (!decoded) return fail(KwError::validation("invalid built-in config: " + decoded.error()));
    KW_TRY(config::validate_project_config(*decoded, context));
    project_config = std::move(decoded).value();
  } else {
    KW_ASSIGN_OR_RETURN(project_config, config::load_project_config(context));
  }

  // Each path is resolved just before its directory is made, so one that is refused leaves the
  // directories before it in place.
  for (const std::string* declared :
       {&project_config.project.ontology, &project_config.project.schemas,
        &project_config.project.seeds, &project_config.project.migrations}) {
    KW_ASSIGN_OR_RETURN(const fs::path directory,
                        config::resolve_repository_path(context, *declared));
    KW_TRY(create_directories_checked(directory));
  }
  KW_TRY(create_directories_checked(integration_root / "imports"));
  KW_TRY(create_directories_checked(integration_root / "exports"));

  InitReport report{context.root, context.state_dir, false, false};
  // Looked up again because a configuration may have appeared since the first check; such a file
  // is kept and `created_config` stays false.
  KW_ASSIGN_OR_RETURN(const auto config_now, config::stat_if_present(context.config_path));
  if (!config_now) {
    KW_ASSIGN_OR_RETURN(report.created_config,
                        config::place_new_file(context.config_path, kDefaultConfigTemplate));
  }
  // The ignore rules go in before the state directory is made and the engine writes there.
  KW_ASSIGN_OR_RETURN(report.ignore_changed,
                      write_gitignore_if_changed(ignore_path, ignore.text, new_ignore));

  KW_TRY(create_directories_checked(context.state_dir));
  // POSIX paths may hold any bytes, while the engine is given this one as a string, so a path that
  // is not UTF-8 is refused before the engine is opened.
  if (!is_valid_utf8(context.state_dir.native())) {
    return fail(KwError::validation("project path must be valid UTF-8"));
  }
  WriteOptions options;
  options.write_mode = WriteMode::kSingleWriter;
  options.write_queue_capacity = 64;
  options.max_rebase_attempts = 3;
  // The engine of the first round is destroyed at the end of its pass, so the second round opens
  // what the first one left on disk. Setup thus succeeds only if the state can also be reopened.
  for (int round = 0; round < 2; ++round) {
    KW_ASSIGN_OR_RETURN(KnotWright engine, KnotWright::open(context.state_dir.string(), options));
  }
  return report;
}

Result<RemoveReport> remove_repository_state(const config::RepositoryContext& context,
                                             bool confirmed) {
  if (!confirmed) return fail(KwError::validation("remove requires explicit confirmation"));
  KW_TRY(storage::check_graph_data_untracked(context.root, context.git));
  KW_ASSIGN_OR_RETURN(const fs::path state,
                      config::resolve_repository_path(context, ".knotwright/state"));
  // The four-iterator std::equal also compares lengths, so a directory never equals its own
  // parent: /p/.knotwright and /p/.knotwright/state differ.
  const auto same_components = [](const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  const fs::path normal = state.lexically_normal();
  // Stops the deletion if the resolved path comes out as the project root or the whole
  // `.knotwright` directory, which would take the user's own files along.
  if (same_components(normal, context.root.lexically_normal()) ||
      same_components(normal, (context.root / ".knotwright").lexically_normal())) {
    return fail(KwError::validation("refusing unsafe remove target"));
  }
  RemoveReport report{state, false};
  KW_ASSIGN_OR_RETURN(const auto present, config::stat_if_present(state));
  // Nothing to remove is a success with `removed` false, so removing twice is no error.
  if (!present) return report;
  KW_TRY(config::ensure_managed_path(context.root, state));
  if (auto removed = storage::remove_tree(state); !removed) {
    return fail(config::repository_io_error(removed.error()));
  }
  report.removed = true;
  return report;
}

}  // namespace kw::api
