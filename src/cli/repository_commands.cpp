/*
 * Runs one repository command and prints its result. run_command picks the handler by the type the
 * variant holds; the handler calls the api or config layer and wraps the answer in a Printed,
 * which carries a JSON value and a plain word. run_repository_command then writes one of the two
 * and a line end, and passes the exit code on. An error leaves `out` untouched and goes back as a
 * result, in some cases with a longer message or a separate hint that points to `knotwright init`.
 */
#include "cli/repository_commands.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "api/repository/repository_layout.h"
#include "api/repository/repository_results.h"
#include "api/repository/repository_sync.h"
#include "api/repository/skill_status.h"
#include "api/repository/skill_transactions.h"
#include "cli/cli_dispatch.h"
#include "cli/skills_bundle.h"
#include "config/config_validation.h"
#include "config/infra_validation.h"
#include "config/resolved_config.h"

namespace kw::cli {

namespace {

// A handler's answer in both output forms. `word` goes unused when `always_json` is set, so such
// an answer may leave it empty. `exit_code` belongs to a command that ran; a failure travels in
// the Result instead.
struct Printed final {
  nlohmann::json value;
  std::string word;
  int32_t exit_code = 0;
  bool always_json = false;
};

// Returns the bundle by value, so the built-in one is copied and the caller owns what it gets from
// either source.
Result<config::PackagedSkillBundle> skills_bundle(const RepositoryCommandOptions& options) {
  if (options.skills_bundle_dir) return load_packaged_skills_bundle(*options.skills_bundle_dir);
  return builtin_skills_bundle();
}

Result<Printed> run_init(const InitArgs& args, const config::RepositoryContext& context,
                         const RepositoryCommandOptions& options) {
  // The bundle is read first: a broken bundle directory ends the command before anything is
  // written.
  std::optional<config::PackagedSkillBundle> bundle;
  if (!args.no_skills) {
    KW_ASSIGN_OR_RETURN(bundle, skills_bundle(options));
  }
  KW_ASSIGN_OR_RETURN(const api::InitReport report, api::initialize_repository(context));
  std::optional<api::SkillMutationReport> skills;
  // Comes after initialize_repository, so a failed install ends the command with the repository
  // already initialised. The `false` fills the parameter that run_skills fills from `args.force`.
  if (bundle) {
    KW_ASSIGN_OR_RETURN(skills, api::install_skills(context, *bundle, false));
  }
  // `skills` is still empty here when --no-skills left the bundle unread.
  return Printed{api::init_result_json(report, skills), "ok"};
}

// Git keeps neither the empty definition directories nor the ignored project state, so a fresh
// clone of an initialised repository has its knotwright.yaml and nothing else: the refusal names
// the step that lays the rest.
KwError with_init_hint(const KwError& error, const config::RepositoryContext& context) {
  std::error_code ec;
  // The hint is added only when the state directory is known to be absent. If it exists, or the
  // check itself fails and sets `ec`, the error goes back as it came.
  if (std::filesystem::exists(context.state_dir, ec) || ec) return error;
  const std::string message =
      error.message() + " (this work tree has no project state yet, as in a fresh clone: run "
                        "`knotwright init` in it first)";
  // The error is rebuilt with the longer message under its own kind, and a project error keeps its
  // code, so whatever depends on kind or code sees no difference. Other kinds pass through without
  // the hint.
  if (error.kind() == KwError::Kind::kValidation) return KwError::validation(message);
  if (error.kind() == KwError::Kind::kProject) {
    return KwError::project(error.project_code(), message);
  }
  return error;
}

Result<Printed> run_sync(const SyncArgs& args, const config::RepositoryContext& context) {
  api::RepositorySyncRequest request;
  request.check = args.check;
  // Both UUIDs are parsed before the sync starts, so a malformed one ends the command with nothing
  // synced.
  KW_ASSIGN_OR_RETURN(request.operation_uuid, parse_optional_cli_uuid(args.idempotency_key));
  KW_ASSIGN_OR_RETURN(request.actor_uuid, parse_optional_cli_uuid(args.actor_uuid));
  auto synced = api::sync_repository(context, request);
  if (!synced) return fail(with_init_hint(synced.error(), context));
  const api::RepositorySyncOutcome& outcome = *synced;
  // Drift changes the exit code only under --check: a kDrift status gives 4 with the flag and 0
  // without it. Either way the Result is a success and the status name is printed.
  const bool drift = args.check && outcome.status == api::RepositorySyncStatus::kDrift;
  return Printed{api::sync_result_json(outcome),
                 std::string(api::repository_sync_status_name(outcome.status)), drift ? 4 : 0};
}

Result<Printed> run_skills(const SkillsCommand& command, const config::RepositoryContext& context,
                           const RepositoryCommandOptions& options) {
  // Removal is handled before the bundle is read because it needs none; a broken bundle directory
  // cannot stop it.
  if (command.kind == SkillsCommand::Kind::kRemove) {
    KW_ASSIGN_OR_RETURN(const auto report, api::remove_skills(context, command.args.force));
    return Printed{api::skill_mutation_json(report), "ok"};
  }
  KW_ASSIGN_OR_RETURN(const config::PackagedSkillBundle bundle, skills_bundle(options));
  if (command.kind == SkillsCommand::Kind::kStatus) {
    KW_ASSIGN_OR_RETURN(const auto report, api::skills_status(context, bundle));
    return Printed{api::skill_status_json(report),
                   std::string(api::managed_skill_state_name(report.status))};
  }
  // Install and update share one signature, so a single call below serves both. Only kInstall and
  // kUpdate get this far, since the other two kinds have returned.
  const auto mutate = command.kind == SkillsCommand::Kind::kInstall ? api::install_skills
                                                                    : api::update_skills;
  KW_ASSIGN_OR_RETURN(const auto report, mutate(context, bundle, command.args.force));
  return Printed{api::skill_mutation_json(report), "ok"};
}

Result<Printed> run_command(const RepositoryCommand& command,
                            const config::RepositoryContext& context,
                            const RepositoryCommandOptions& options) {
  if (const auto* init = std::get_if<InitArgs>(&command)) return run_init(*init, context, options);
  if (const auto* sync = std::get_if<SyncArgs>(&command)) return run_sync(*sync, context);
  if (const auto* remove = std::get_if<RemoveArgs>(&command)) {
    KW_ASSIGN_OR_RETURN(const auto report, api::remove_repository_state(context, remove->yes));
    return Printed{api::remove_result_json(report), "ok"};
  }
  if (const auto* config_command = std::get_if<ConfigCommand>(&command)) {
    if (*config_command == ConfigCommand::kValidate) {
      // Loading is the whole validation: the loaded config is dropped and only its success counts.
      KW_TRY(config::load_project_config(context));
      return Printed{nlohmann::json{{"valid", true}}, "ok"};
    }
    KW_ASSIGN_OR_RETURN(nlohmann::json resolved, config::resolve_project_config(context));
    // A resolved config has no one-word form, so it is printed as JSON even without --json; the
    // empty word is never written.
    return Printed{std::move(resolved), "", 0, true};
  }
  if (const auto* infra = std::get_if<InfraCommand>(&command)) {
    KW_ASSIGN_OR_RETURN(const auto report,
                        config::validate_infrastructure_intent(context, infra->validate.target));
    return Printed{report.to_json(), "valid"};
  }
  // The branches above cover the other five alternatives, so SkillsCommand is what remains. A new
  // alternative without its own branch would reach this std::get and throw
  // std::bad_variant_access.
  return run_skills(std::get<SkillsCommand>(command), context, options);
}

// A work tree where `init` never ran has no knotwright.yaml, and every command that reads it
// fails on the file: the hint names the command that makes it.
std::optional<std::string> missing_config_hint(const KwError& error,
                                               const config::RepositoryContext& context) {
  // The match is on the message text: for /w/knotwright.yaml it must begin "cannot read
  // /w/knotwright.yaml: ". If the wording of that storage error changes, this lead has to change
  // with it or the hint stops appearing.
  const std::string lead = "cannot read " + context.config_path.string() + ": ";
  std::error_code ec;
  // All three must hold: a storage error, about this very file, and the file really absent. A file
  // that exists but cannot be read gets no hint, and neither does one whose presence cannot be
  // determined.
  if (error.kind() != KwError::Kind::kStorage || !error.message().starts_with(lead) ||
      std::filesystem::exists(context.config_path, ec) || ec) {
    return std::nullopt;
  }
  return std::string(
      "no KnotWright definitions in this work tree yet: `knotwright init` makes them, or "
      "--project-dir names the work tree that has them");
}

}  // namespace

Result<int32_t> run_repository_command(const RepositoryCommand& command,
                                       const config::RepositoryContext& context,
                                       const RepositoryCommandOptions& options, std::string& out) {
  auto ran = run_command(command, context, options);
  if (!ran) {
    if (options.hint != nullptr) {
      // The caller's string is written only when a hint applies; otherwise it keeps what it held.
      if (auto hint = missing_config_hint(ran.error(), context)) *options.hint = std::move(*hint);
    }
    return fail(ran.error());
  }
  const Printed& printed = *ran;
  if (options.json || printed.always_json) {
    try {
      // dump() throws on a string that is not valid UTF-8. It builds the whole text before
      // anything is appended, so a throw leaves `out` as it was.
      out += printed.value.dump();
    } catch (const nlohmann::json::exception& error) {
      return fail(KwError::execution(error.what()));
    }
  } else {
    out += printed.word;
  }
  out += '\n';
  return printed.exit_code;
}

}  // namespace kw::cli
