/*
 * Carries out an already parsed command line: it settles which project directory the command works
 * on, calls the engine or storage code behind it, and appends the printable result to the caller's
 * `out` string. Control enters at `cli_dispatch_command`, which answers the version and bare calls
 * itself, hands repository commands to their own runner, and sends the rest through `std::visit`
 * to the `run_*` helpers. Failures travel back as `Result` errors rather than being printed here.
 * Checkpoint commands and a confirmed revert open an engine for the one call, while export, import
 * and the revert preview open none here.
 */
#include "cli/cli_dispatch.h"

#include <unistd.h>

#include <arrow/api.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "api/checkpoints/checkpoint_diff.h"
#include "api/checkpoints/checkpoint_revert.h"
#include "api/checkpoints/checkpoint_views.h"
#include "api/checkpoints/checkpoints.h"
#include "api/engine/engine.h"
#include "api/portable/portable_envelopes.h"
#include "cli/cli_grammar.h"
#include "cli/cli_output.h"
#include "cli/repository_commands.h"
#include "cli/repository_discovery.h"
#include "cli/revert_preview.h"
#include "contract/canonical_bytes.h"
#include "contract/overloaded.h"
#include "invocation/page_tokens.h"
#include "storage/project/project_checks.h"

namespace kw::cli {

namespace fs = std::filesystem;

namespace {

// `getcwd` reports ERANGE when the path and its terminator do not fit, so the buffer doubles
// (4096, 8192, ...) until they do. Any other errno ends the loop as a system error, since a larger
// buffer would not cure it.
Result<fs::path> current_directory() {
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return fail(KwError::system(errno, std::strerror(errno)));
    buffer.resize(buffer.size() * 2);
  }
  // Going through `c_str()` cuts the text at the terminator; the string itself still has its full
  // buffer length, and its padding zeros would become part of the path.
  return fs::path(buffer.c_str());
}

Result<config::RepositoryContext> discover_from(const Cli& cli) {
  KW_ASSIGN_OR_RETURN(const fs::path cwd, current_directory());
  return discover_repository(cli.project_dir ? *cli.project_dir : cwd);
}

// `--project` as given, else the state directory of the discovered repository.
Result<fs::path> project_path_of(const Cli& cli) {
  // A given project skips discovery altogether, so such a command also works outside a repository.
  if (cli.project) return *cli.project;
  KW_ASSIGN_OR_RETURN(const config::RepositoryContext context, discover_from(cli));
  return context.state_dir;
}

// Only the `after` token is parsed here, and a malformed one fails the command; the limit is
// passed on as given.
Result<invocation::PageRequest> parse_cli_page(const PageArgs& args) {
  invocation::PageRequest page;
  page.limit = args.limit;
  if (args.after) {
    KW_ASSIGN_OR_RETURN(std::string after, invocation::parse_page_after(*args.after));
    page.after = std::move(after);
  }
  return page;
}

// A named endpoint, or none for the current generation.
Result<std::optional<std::string>> select_diff_endpoint(const std::optional<std::string>& name,
                                                        bool current, std::string_view word) {
  // Exactly one of the two forms must be present. `--from a` yields "a", and `--from-current`
  // yields a successful result holding no name, which stands for the current generation. Both
  // together, or neither, fall through to the error, so an omitted endpoint is never silently
  // taken as current.
  if (name && !current) return name;
  if (current && !name) return std::optional<std::string>();
  const std::string w(word);
  return fail(KwError::validation("exactly one of --" + w + " or --" + w + "-current is required"));
}

// A native path may hold arbitrary bytes, so it is checked before it is passed on as text or
// worked on.
Status require_utf8_project(const fs::path& project) {
  if (!is_valid_utf8(project.native())) {
    return fail(KwError::validation("--project must be valid UTF-8"));
  }
  return ok();
}

Result<api::KnotWright> open_engine(const fs::path& project) {
  KW_TRY(require_utf8_project(project));
  return api::KnotWright::open_with_defaults(project.string());
}

ResultTable batch_table(const std::shared_ptr<arrow::RecordBatch>& batch) {
  return ResultTable{batch->schema(), {batch}};
}

// Shared ending of the commands that yield a single record batch: the value 0 is returned only
// once the table has been written without error.
Result<int32_t> print_table(const std::shared_ptr<arrow::RecordBatch>& batch, bool json,
                            std::string& out) {
  KW_TRY(write_cli_result(batch_table(batch), json, out));
  return 0;
}

// Serves both the top-level revert and the checkpoint one. The order of the checks matters: a
// preview returns before the confirmation is asked for, so it needs no `--yes`, and an unconfirmed
// revert is refused before the engine is opened.
Result<int32_t> run_revert(const fs::path& project, const RevertArgs& args, bool json,
                           std::string& out) {
  if (args.preview) {
    // The preview opens no engine here, so the existence of the path is checked explicitly; this
    // also gives a missing project the same storage error that the dispatcher looks for.
    KW_TRY(storage::check_project_path_exists(project, project.native()));
    KW_ASSIGN_OR_RETURN(const RevertPreview preview, preview_checkpoint_revert(project, args.name));
    write_revert_preview(preview, json, out);
    return 0;
  }
  if (!args.yes) {
    return fail(KwError::validation("revert requires explicit confirmation with --yes"));
  }
  KW_ASSIGN_OR_RETURN(api::KnotWright engine, open_engine(project));
  storage::RevertRequest request;
  request.name = args.name;
  request.reason = args.reason.value_or(std::string());
  // An absent key goes through the same parser as a given one; no operation UUID is made up on the
  // caller's behalf.
  KW_ASSIGN_OR_RETURN(request.operation_uuid,
                      parse_cli_uuid(args.idempotency_key.value_or(std::string())));
  KW_ASSIGN_OR_RETURN(request.actor_uuid, parse_optional_cli_uuid(args.actor_uuid));
  KW_ASSIGN_OR_RETURN(auto table, api::revert_to_checkpoint(engine, request));
  return print_table(table, json, out);
}

// Reads the directory without an engine: what CURRENT names when the command starts, with no
// recovery or reconcile publishing first.
Result<int32_t> run_export(const fs::path& project, const ExportArgs& args, bool json,
                           std::string& out) {
  // Refused as the engine's open would refuse them.
  KW_TRY(require_utf8_project(project));
  KW_TRY(storage::check_project_path_exists(project, project.native()));
  api::PortableExportRequest request;
  request.output = args.output;
  request.checkpoint = args.checkpoint;
  KW_ASSIGN_OR_RETURN(const api::PortableExportReceipt receipt,
                      api::export_portable_envelope(project, request));
  KW_TRY(write_export_receipt(receipt, json, out));
  return 0;
}

Result<int32_t> run_import(const fs::path& project, const ImportArgs& args, bool json,
                           std::string& out) {
  api::PortableImportRequest request;
  request.input = args.input;
  KW_ASSIGN_OR_RETURN(request.idempotency_key, parse_cli_uuid(args.idempotency_key));
  KW_ASSIGN_OR_RETURN(const api::PortableImportReceipt receipt,
                      api::import_envelope(project, request));
  write_import_receipt(receipt, json, out);
  return 0;
}

Result<int32_t> run_checkpoint(const fs::path& project, const CheckpointCommand& command,
                               bool json, std::string& out) {
  // Revert is taken out before the engine is opened, because its preview does without one and
  // `run_revert` opens its own for the real thing.
  if (const auto* revert = std::get_if<RevertArgs>(&command)) {
    return run_revert(project, *revert, json, out);
  }
  KW_ASSIGN_OR_RETURN(api::KnotWright engine, open_engine(project));
  // The visitor must accept every alternative of the variant, so it also has an arm for
  // `RevertArgs`, which the early return above keeps from being reached.
  return std::visit(
      Overloaded{
          [&](const CreateArgs& args) -> Result<int32_t> {
            api::CheckpointCreateRequest request;
            request.name = args.name;
            request.description = args.description;
            KW_ASSIGN_OR_RETURN(request.operation_uuid, parse_cli_uuid(args.idempotency_key));
            KW_ASSIGN_OR_RETURN(request.actor_uuid, parse_optional_cli_uuid(args.actor_uuid));
            KW_ASSIGN_OR_RETURN(auto table, api::checkpoint(engine, request));
            return print_table(table, json, out);
          },
          [&](const ListArgs& args) -> Result<int32_t> {
            KW_ASSIGN_OR_RETURN(const invocation::PageRequest page, parse_cli_page(args.page));
            KW_ASSIGN_OR_RETURN(auto table, api::list_checkpoints(engine, page));
            return print_table(table, json, out);
          },
          [&](const ShowArgs& args) -> Result<int32_t> {
            KW_ASSIGN_OR_RETURN(auto table, api::show_checkpoint(engine, args.name));
            return print_table(table, json, out);
          },
          [&](const OpenArgs& args) -> Result<int32_t> {
            std::string query;
            // The query's words arrive as separate arguments and are joined by one space each:
            // `RETURN` and `1` become `RETURN 1`. A query quoted as a single argument passes
            // through unchanged, inner spacing included.
            for (size_t i = 0; i < args.query.size(); ++i) {
              if (i > 0) query.push_back(' ');
              query.append(args.query[i]);
            }
            KW_ASSIGN_OR_RETURN(const api::CheckpointView view,
                                api::open_checkpoint(engine, args.name));
            KW_ASSIGN_OR_RETURN(api::QueryResult result,
                                api::checkpoint_view_execute(view, query));
            KW_TRY(write_cli_result(ResultTable{result.schema, std::move(result.batches)}, json,
                                    out));
            return 0;
          },
          [&](const DeleteArgs& args) -> Result<int32_t> {
            api::CheckpointDeleteRequest request;
            request.name = args.name;
            KW_ASSIGN_OR_RETURN(request.operation_uuid, parse_cli_uuid(args.idempotency_key));
            KW_ASSIGN_OR_RETURN(request.actor_uuid, parse_optional_cli_uuid(args.actor_uuid));
            KW_ASSIGN_OR_RETURN(auto table, api::delete_checkpoint(engine, request));
            return print_table(table, json, out);
          },
          [&](const DiffArgs& args) -> Result<int32_t> {
            api::CheckpointDiffRequest request;
            // An empty endpoint in the request means the current generation, so both selections
            // must succeed before the diff is asked for.
            KW_ASSIGN_OR_RETURN(request.from_checkpoint,
                                select_diff_endpoint(args.from, args.from_current, "from"));
            KW_ASSIGN_OR_RETURN(request.to_checkpoint,
                                select_diff_endpoint(args.to, args.to_current, "to"));
            KW_ASSIGN_OR_RETURN(request.page, parse_cli_page(args.paging));
            request.scope = args.scope;
            request.detail = args.detail;
            KW_ASSIGN_OR_RETURN(auto table, api::diff_checkpoints(engine, request));
            return print_table(table, json, out);
          },
          [&](const RevertArgs&) -> Result<int32_t> { return 0; },
      },
      command);
}

// A result table without --json is the Arrow stream; a preview is a text line.
bool prints_arrow_stream(const CliCommand& command, bool json) {
  if (json) return false;
  // Revert can arrive by two routes, at the top level or inside a checkpoint command, and both
  // must be tested for a preview. Every other checkpoint command prints a table; commands of the
  // remaining kinds fall through to false.
  if (const auto* revert = std::get_if<TopRevert>(&command)) return !revert->args.preview;
  if (const auto* checkpoint = std::get_if<CheckpointCommand>(&command)) {
    const auto* revert = std::get_if<RevertArgs>(checkpoint);
    return revert == nullptr || !revert->preview;
  }
  return false;
}

}  // namespace

Result<Uuid> parse_cli_uuid(std::string_view text) {
  const auto parsed = Uuid::parse(text);
  if (!parsed) return fail(KwError::validation("expected canonical UUID"));
  // Parsing alone may accept other spellings of the same UUID. Comparing with the text written
  // back admits just one, so uppercase hex digits, for example, are refused even where they parse.
  if (parsed->to_string() != text) {
    return fail(KwError::validation("expected canonical lowercase hyphenated UUID"));
  }
  return *parsed;
}

// An absent text is a success without a value, while a malformed one is an error; callers can
// therefore tell "not given" from "given wrongly".
Result<std::optional<Uuid>> parse_optional_cli_uuid(const std::optional<std::string>& text) {
  if (!text) return std::optional<Uuid>();
  KW_ASSIGN_OR_RETURN(const Uuid uuid, parse_cli_uuid(*text));
  return std::optional<Uuid>(uuid);
}

Result<int32_t> cli_dispatch_command(const Cli& cli, std::string& out, bool out_is_terminal,
                                     std::string* hint) {
  if (cli.info) {
    out.append("knotwright ").append(kCliVersion).push_back('\n');
    return 0;
  }
  if (!cli.command) {
    out.append("KnotWright \xe2\x80\x94 use --help for options\n");
    return 0;
  }
  const CliCommand& command = *cli.command;
  // Repository commands work from the discovered context rather than from `--project`, so they
  // leave before the project path is resolved. They are also the only ones to receive `hint`.
  if (const auto* repository = std::get_if<RepositoryCommand>(&command)) {
    KW_ASSIGN_OR_RETURN(const config::RepositoryContext context, discover_from(cli));
    return run_repository_command(
        *repository, context, RepositoryCommandOptions{cli.json, cli.skills_bundle_dir, hint}, out);
  }
  // Binary data would garble the terminal and help no one; refused before anything is opened or
  // changed, so the same line redirected does the whole work.
  if (out_is_terminal && prints_arrow_stream(command, cli.json)) {
    return fail(KwError::validation(
        "Arrow stream not written to a terminal: redirect standard output or use --json"));
  }
  KW_ASSIGN_OR_RETURN(const fs::path project, project_path_of(cli));
  auto ran = std::visit(
      Overloaded{
          [&](const RepositoryCommand&) -> Result<int32_t> { return 0; },
          [&](const TopRevert& revert) { return run_revert(project, revert.args, cli.json, out); },
          [&](const ExportArgs& args) { return run_export(project, args, cli.json, out); },
          [&](const ImportArgs& args) { return run_import(project, args, cli.json, out); },
          [&](const CheckpointCommand& checkpoint) {
            return run_checkpoint(project, checkpoint, cli.json, out);
          },
      },
      command);
  // Outside a repository the state directory found is one nobody made: say the two ways in.
  const std::string missing = "path does not exist: " + project.string();
  // The advice is added only when the path came from discovery, not from `--project`, and only for
  // this very message. The comparison is by exact text, so the wording in `missing` must stay in
  // step with the storage check's; if they drift apart, the plain error is returned without the
  // advice.
  if (!ran && !cli.project && ran.error().kind() == KwError::Kind::kStorage &&
      ran.error().message() == missing) {
    return fail(KwError::storage(
        missing + " (no KnotWright repository here: `knotwright init` makes one in this "
                  "directory, or --project PATH names a project directory)"));
  }
  return ran;
}

}  // namespace kw::cli
