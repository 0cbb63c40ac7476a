/*
 * Describes the command line as a tree of CommandDef and ArgDef values, and turns the matches made
 * against such a tree into a typed Cli record. The builders produce the tree; parse_cli_matches
 * later walks the matches from the root down through take_command and take_checkpoint. The two
 * halves are tied together by id and name strings alone, so renaming "idempotency_key" or "diff"
 * in one half has to be repeated in the other. Conflicts and conditional requirements are declared
 * in the tree, while the conversion re-checks little beyond the presence of unconditionally
 * required values.
 */
#include "cli/cli_grammar.h"

#include <charconv>
#include <string>
#include <string_view>
#include <utility>

namespace kw::cli {

namespace {

// A flag leaves the value type untouched, because take_flag later asks just whether the id is
// present.
ArgDef flag(std::string id, std::string help = {}) {
  ArgDef arg;
  arg.id = std::move(id);
  arg.kind = ArgKind::kFlag;
  arg.help = std::move(help);
  return arg;
}

// The type defaults to plain text; a caller names another type where the value is a path, a number
// or one of fixed choices.
ArgDef option(std::string id, std::string help = {}, ValueType type = ValueType::kText) {
  ArgDef arg;
  arg.id = std::move(id);
  arg.kind = ArgKind::kOption;
  arg.type = type;
  arg.help = std::move(help);
  return arg;
}

// Takes the argument by value and hands it back, so it can wrap a temporary inside an argument
// list, as in required(option("target", ...)).
ArgDef required(ArgDef arg) {
  arg.required = true;
  return arg;
}

// Shared by the checkpoint subcommands that act on one checkpoint and by both revert commands; the
// conversion reads it back under the id "name".
ArgDef name_positional() {
  ArgDef arg;
  arg.id = "name";
  arg.kind = ArgKind::kPositional;
  arg.required = true;
  arg.help = "Name of the checkpoint";
  return arg;
}

// The options every checkpoint change takes: its replay key and who made it.
constexpr std::string_view kReplayKeyHelp = "Required canonical UUID used for idempotent replay";

// Carries no requirement of its own. Sync declares its own "actor_uuid" instead, since there the
// actor depends on the replay key.
ArgDef change_actor() {
  return option("actor_uuid", "Optional caller-owned actor identity recorded with the change");
}

CommandDef command(std::string name, std::string about, std::vector<ArgDef> args = {}) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

// Marks the command as one that exists to hold subcommands. The conversion matches this: for a
// group without a chosen subcommand it returns the kMissingSubcommand error.
CommandDef group(std::string name, std::string about, std::vector<CommandDef> subcommands) {
  CommandDef c = command(std::move(name), std::move(about));
  c.subcommands = std::move(subcommands);
  c.group = true;
  return c;
}

std::vector<ArgDef> page_args() {
  ArgDef limit = option("limit", "Most records to print on one page", ValueType::kU32);
  // Defaults are written as text, like typed input, and take_page turns "100" into a number.
  limit.default_value = "100";
  return {std::move(limit),
          option("after", "Page token printed with the previous page; continues after it")};
}

// Used for both the top-level revert and `checkpoint revert`, so the two accept the same arguments
// and take_revert can read either one.
std::vector<ArgDef> revert_args() {
  ArgDef reason = option("reason", "Required bounded audit reason");
  // A preview needs neither a reason nor a replay key, while a real revert needs both. That is why
  // RevertArgs holds them as optionals and take_revert does not insist on them.
  reason.required_unless = {"preview"};
  ArgDef key = option("idempotency_key", std::string(kReplayKeyHelp));
  key.required_unless = {"preview"};
  ArgDef yes = flag("yes", "Explicitly authorize this destructive operation in automation");
  yes.conflicts_with = {"preview"};
  ArgDef preview =
      flag("preview", "Inspect the checkpoint and current generation without mutation");
  // The exclusion between yes and preview is declared from both sides; a change to one list needs
  // the same change in the other.
  preview.conflicts_with = {"yes"};
  return {name_positional(), std::move(reason), std::move(key), change_actor(), std::move(yes),
          std::move(preview)};
}

// The earlier and later endpoints follow the same pattern: a checkpoint name or the current
// generation, not both. The conflict does not demand that one be given, so an endpoint left out
// reaches DiffArgs as an empty name and a false flag.
std::vector<ArgDef> diff_args() {
  ArgDef from = option("from", "Named checkpoint used as the earlier endpoint");
  from.conflicts_with = {"from_current"};
  ArgDef from_current = flag("from_current", "Use the current generation as the earlier endpoint");
  from_current.conflicts_with = {"from"};
  ArgDef to = option("to", "Named checkpoint used as the later endpoint");
  to.conflicts_with = {"to_current"};
  ArgDef to_current = flag("to_current", "Use the current generation as the later endpoint");
  to_current.conflicts_with = {"to"};
  ArgDef scope = required(option("scope", "Which part of the two endpoints to compare",
                                 ValueType::kChoice));
  // These words must also be known to api::parse_checkpoint_diff_scope. A word added here alone
  // would be an allowed choice and still end in the error branch of take_checkpoint.
  scope.choices = {"summary",      "graph",      "ontology",  "configuration", "capabilities",
                   "provenance",   "knowledge",  "epistemic", "all"};
  ArgDef detail = required(option(
      "detail", "Counts of what changed, or the changed records themselves", ValueType::kChoice));
  // The same pairing holds between these words and api::parse_checkpoint_diff_detail.
  detail.choices = {"summary", "records"};
  std::vector<ArgDef> out{std::move(from), std::move(from_current), std::move(to),
                          std::move(to_current), std::move(scope), std::move(detail)};
  // The loop keeps the temporary vector from page_args alive until it ends, so its elements can be
  // moved out one by one.
  for (ArgDef& arg : page_args()) out.push_back(std::move(arg));
  return out;
}

// One definition serves install, update and remove, which is why take_command can read "force" for
// all three in a single place.
std::vector<ArgDef> skill_mutation_args() {
  return {flag("force", "Explicitly resolve conflicts by replacing edited managed files")};
}

// The subcommand names here are the strings take_checkpoint compares against; a new one needs a
// branch there, or it ends as an unrecognized subcommand.
CommandDef checkpoint_group() {
  ArgDef query;
  query.id = "query";
  // A trailing argument gathers several words, and the conversion keeps them as a list instead of
  // taking the first one as it does for options.
  query.kind = ArgKind::kTrailing;
  query.required = true;
  query.help = "Read-only Cypher after `--`";
  return group(
      "checkpoint", "Manage immutable named workspace checkpoints",
      {command("create", "Create a checkpoint of the current complete workspace",
               {name_positional(),
                option("description", "Optional text kept with the checkpoint"),
                required(option("idempotency_key", std::string(kReplayKeyHelp))),
                change_actor()}),
       command("list", "List active checkpoints in canonical order", page_args()),
       command("show", "Show authoritative metadata for one active checkpoint",
               {name_positional()}),
       command("open", "Execute one read-only Cypher query against a checkpoint",
               {name_positional(), std::move(query)}),
       command("delete", "Delete an active checkpoint reference",
               {name_positional(), required(option("idempotency_key", std::string(kReplayKeyHelp))),
                change_actor()}),
       command("diff", "Diff two checkpoint/current endpoints", diff_args()),
       command("revert", "Restore the complete workspace from a checkpoint", revert_args())});
}

}  // namespace

// Arguments that refer to each other are built as locals first, then moved into their command.
// Each such local is spent after that move and must not be used in a later command.
CommandDef build_cli_command() {
  CommandDef root = command("knotwright", "KnotWright CLI");
  root.version = std::string(kCliVersion);
  ArgDef project = option("project", "Persistent KnotWright project directory", ValueType::kPath);
  // The conversion reads the global arguments from the root matches and nowhere else, so their
  // values have to end up there even when typed after a subcommand.
  project.global = true;
  ArgDef project_dir = option(
      "project_dir", "Code repository root; defaults to discovery from the current directory",
      ValueType::kPath);
  project_dir.global = true;
  ArgDef json = flag("json", "Emit the stable machine-readable JSON result when supported");
  json.global = true;
  ArgDef bundle = option("skills_bundle_dir",
                         "Internal packaged project-skill asset root used by distribution wrappers",
                         ValueType::kPath);
  bundle.global = true;
  bundle.hidden = true;
  root.args = {flag("info", "Print version info and exit"), std::move(project),
               std::move(project_dir), std::move(json), std::move(bundle)};

  ArgDef check = flag("check", "Compare declared repository state without publishing a generation");
  // Sync has two modes: a check takes neither key nor actor, and the apply mode may carry both.
  // Each of the three arguments repeats the conflict from its own side.
  check.conflicts_with = {"idempotency_key", "actor_uuid"};
  ArgDef sync_actor =
      option("actor_uuid", "Optional caller-owned actor identity for a published snapshot");
  // An actor without a key is refused, because the actor describes a published operation that the
  // key identifies.
  sync_actor.required_with = {"idempotency_key"};
  ArgDef sync_key = option("idempotency_key",
                           "Caller-owned operation identity, required only when applying drift");
  sync_key.conflicts_with = {"check"};
  sync_actor.conflicts_with = {"check"};

  ArgDef current =
      flag("current", "Export the generation committed as CURRENT when the command starts");
  // Together the two rules demand exactly one source. With neither given, both requirements fail;
  // with both given, the conflict fires; with one given, the other's requirement is waived.
  current.required_unless = {"checkpoint"};
  current.conflicts_with = {"checkpoint"};
  ArgDef from_checkpoint =
      option("checkpoint", "Export the generation pinned by this active checkpoint");
  from_checkpoint.required_unless = {"current"};
  from_checkpoint.conflicts_with = {"current"};

  root.subcommands.push_back(
      command("init", "Initialize repository-local KnotWright definitions and state",
              {flag("no_skills", "Do not install missing project-local KnotWright agent skills")}));
  root.subcommands.push_back(command(
      "sync", "Compare or reconcile declared definitions and source digests without ingesting data",
      {std::move(check), std::move(sync_key), std::move(sync_actor)}));
  // The grammar accepts this command without the flag; the conversion then passes false on in
  // RemoveArgs.
  root.subcommands.push_back(
      command("remove", "Remove only repository-local runtime state",
              {flag("yes", "Required explicit non-interactive confirmation")}));
  root.subcommands.push_back(
      group("config", "Validate or resolve repository configuration",
            {command("validate", "Parse and validate knotwright.yaml"),
             command("resolve", "Emit deterministic, secret-free resolved configuration")}));
  root.subcommands.push_back(
      group("infra", "Validate provider-neutral infrastructure intent without provisioning",
            {command("validate", "Validate one named target without network access or mutation",
                     {required(option("target",
                                      "Stable target identifier from knotwright.yaml"))})}));
  // Status declares no "force", and take_command returns for it before that id is read.
  root.subcommands.push_back(
      group("skills", "Manage project-local KnotWright agent skills",
            {command("install", "Install the packaged project-local skills", skill_mutation_args()),
             command("status", "Inspect managed skill provenance and user edits"),
             command("update", "Update managed skills to the packaged bundle",
                     skill_mutation_args()),
             command("remove", "Remove only managed project-local skills",
                     skill_mutation_args())}));
  // Same arguments as `checkpoint revert`, but the conversion wraps the result in TopRevert so
  // that later code can tell the two apart.
  root.subcommands.push_back(
      command("revert", "Restore the complete workspace from a checkpoint", revert_args()));
  root.subcommands.push_back(
      command("export", "Export one immutable generation as a portable envelope",
              {std::move(current), std::move(from_checkpoint),
               required(option("output", "Portable envelope destination", ValueType::kPath))}));
  root.subcommands.push_back(command(
      "import", "Import a portable envelope into a new or empty project",
      {required(option("input", "Portable envelope source", ValueType::kPath)),
       required(option("idempotency_key", std::string(kReplayKeyHelp)))}));
  root.subcommands.push_back(checkpoint_group());
  return root;
}

namespace {

using Extracted = std::unexpected<MatchError>;

// The result is a bare std::unexpected, so one helper can be returned from functions whose
// expected value types differ. The message carries the argument id as declared, for example
// "idempotency_key".
Extracted missing(std::string_view id) {
  return Extracted(MatchError{ParseErrorKind::kMissingRequiredArgument,
                              "the following required argument was not provided: " +
                                  std::string(id)});
}

// Presence alone decides; whatever values come with the id are not looked at.
bool take_flag(Matches& m, std::string_view id) { return m.take(id).has_value(); }

// An absent id and an id with an empty value list both give nullopt. If there are several values,
// the first is used and the rest are dropped. Values are moved out, so an id should be read once.
std::optional<std::string> take_optional(Matches& m, std::string_view id) {
  auto values = m.take(id);
  if (!values || values->empty()) return std::nullopt;
  return std::move(values->front());
}

// Guards against a tree that failed to mark an argument as required; after a matching definition
// the error branch is not expected to run.
std::expected<std::string, MatchError> take_required(Matches& m, std::string_view id) {
  auto value = take_optional(m, id);
  if (!value) return missing(id);
  return std::move(*value);
}

// With no limit in the matches, page.limit keeps the initial value PageArgs gives it. The page
// token is passed on as opaque text.
std::expected<PageArgs, MatchError> take_page(Matches& m) {
  PageArgs page;
  if (auto limit = take_optional(m, "limit")) {
    uint64_t value = 0;
    std::string_view digits = *limit;
    // std::from_chars accepts no leading plus sign, so "+25" is cut to "25" before conversion and
    // gives 25.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    page.limit = static_cast<uint32_t>(value);
  }
  page.after = take_optional(m, "after");
  return page;
}

// The name is the sole value insisted on here. Whether reason and key may be missing depends on
// preview, and that rule lives in revert_args.
std::expected<RevertArgs, MatchError> take_revert(Matches& m) {
  RevertArgs args;
  auto name = take_required(m, "name");
  if (!name) return std::unexpected(name.error());
  args.name = std::move(*name);
  args.reason = take_optional(m, "reason");
  args.idempotency_key = take_optional(m, "idempotency_key");
  args.actor_uuid = take_optional(m, "actor_uuid");
  args.yes = take_flag(m, "yes");
  args.preview = take_flag(m, "preview");
  return args;
}

Extracted no_subcommand() {
  return Extracted(MatchError{ParseErrorKind::kMissingSubcommand,
                              "a subcommand is required but one was not provided"});
}

Extracted unknown_subcommand(const std::string& name) {
  return Extracted(MatchError{ParseErrorKind::kInvalidSubcommand,
                              "the subcommand '" + name + "' wasn't recognized"});
}

// Reads the matches one level below the group, and expects the subcommand name to be set whenever
// the subcommand is. Each branch fills its own argument record, which converts to the
// CheckpointCommand result.
std::expected<CheckpointCommand, MatchError> take_checkpoint(Matches& group_matches) {
  if (!group_matches.subcommand) return no_subcommand();
  const std::string name = *group_matches.subcommand_name;
  Matches& m = *group_matches.subcommand;
  if (name == "create") {
    CreateArgs args;
    auto n = take_required(m, "name");
    if (!n) return std::unexpected(n.error());
    args.name = std::move(*n);
    args.description = take_optional(m, "description");
    auto key = take_required(m, "idempotency_key");
    if (!key) return std::unexpected(key.error());
    args.idempotency_key = std::move(*key);
    args.actor_uuid = take_optional(m, "actor_uuid");
    return args;
  }
  if (name == "list") {
    auto page = take_page(m);
    if (!page) return std::unexpected(page.error());
    return ListArgs{std::move(*page)};
  }
  if (name == "show") {
    auto n = take_required(m, "name");
    if (!n) return std::unexpected(n.error());
    return ShowArgs{std::move(*n)};
  }
  if (name == "open") {
    OpenArgs args;
    auto n = take_required(m, "name");
    if (!n) return std::unexpected(n.error());
    args.name = std::move(*n);
    // The words stay separate and in order; joining them into one query is left to the code that
    // runs it. Without any words the list stays empty.
    if (auto words = m.take("query")) args.query = std::move(*words);
    return args;
  }
  if (name == "delete") {
    DeleteArgs args;
    auto n = take_required(m, "name");
    if (!n) return std::unexpected(n.error());
    args.name = std::move(*n);
    auto key = take_required(m, "idempotency_key");
    if (!key) return std::unexpected(key.error());
    args.idempotency_key = std::move(*key);
    args.actor_uuid = take_optional(m, "actor_uuid");
    return args;
  }
  if (name == "diff") {
    DiffArgs args;
    args.from = take_optional(m, "from");
    args.from_current = take_flag(m, "from_current");
    args.to = take_optional(m, "to");
    args.to_current = take_flag(m, "to_current");
    // Both texts are taken before either is parsed, so an absent detail is reported ahead of a
    // scope word the api does not know.
    auto scope = take_required(m, "scope");
    if (!scope) return std::unexpected(scope.error());
    auto detail = take_required(m, "detail");
    if (!detail) return std::unexpected(detail.error());
    const auto parsed_scope = api::parse_checkpoint_diff_scope(*scope);
    const auto parsed_detail = api::parse_checkpoint_diff_detail(*detail);
    // A word the api parser rejects is reported with the same kind and message as an absent
    // argument.
    if (!parsed_scope) return missing("scope");
    if (!parsed_detail) return missing("detail");
    args.scope = *parsed_scope;
    args.detail = *parsed_detail;
    auto page = take_page(m);
    if (!page) return std::unexpected(page.error());
    args.paging = std::move(*page);
    return args;
  }
  if (name == "revert") {
    auto args = take_revert(m);
    if (!args) return std::unexpected(args.error());
    // Dereferencing the expected does not name a local, so without the explicit move the record
    // would be copied into the result.
    return std::move(*args);
  }
  return unknown_subcommand(name);
}

// Repository commands come back wrapped in RepositoryCommand; revert, export, import and
// checkpoint yield records of their own. The names tested must match those registered in
// build_cli_command.
std::expected<CliCommand, MatchError> take_command(const std::string& name, Matches& m) {
  if (name == "init") return RepositoryCommand(InitArgs{take_flag(m, "no_skills")});
  if (name == "sync") {
    SyncArgs args;
    args.check = take_flag(m, "check");
    args.idempotency_key = take_optional(m, "idempotency_key");
    args.actor_uuid = take_optional(m, "actor_uuid");
    return RepositoryCommand(std::move(args));
  }
  if (name == "remove") return RepositoryCommand(RemoveArgs{take_flag(m, "yes")});
  if (name == "config") {
    if (!m.subcommand) return no_subcommand();
    if (*m.subcommand_name == "validate") return RepositoryCommand(ConfigCommand::kValidate);
    if (*m.subcommand_name == "resolve") return RepositoryCommand(ConfigCommand::kResolve);
    return unknown_subcommand(*m.subcommand_name);
  }
  if (name == "infra") {
    if (!m.subcommand) return no_subcommand();
    if (*m.subcommand_name != "validate") return unknown_subcommand(*m.subcommand_name);
    auto target = take_required(*m.subcommand, "target");
    if (!target) return std::unexpected(target.error());
    return RepositoryCommand(InfraCommand{InfraValidateArgs{std::move(*target)}});
  }
  if (name == "skills") {
    if (!m.subcommand) return no_subcommand();
    const std::string& sub = *m.subcommand_name;
    SkillsCommand skills;
    if (sub == "install") {
      skills.kind = SkillsCommand::Kind::kInstall;
    } else if (sub == "status") {
      skills.kind = SkillsCommand::Kind::kStatus;
      // Returns early so that "force" is not asked of a subcommand that does not declare it; the
      // args keep their initial state.
      return RepositoryCommand(skills);
    } else if (sub == "update") {
      skills.kind = SkillsCommand::Kind::kUpdate;
    } else if (sub == "remove") {
      skills.kind = SkillsCommand::Kind::kRemove;
    } else {
      return unknown_subcommand(sub);
    }
    skills.args.force = take_flag(*m.subcommand, "force");
    return RepositoryCommand(skills);
  }
  if (name == "revert") {
    auto args = take_revert(m);
    if (!args) return std::unexpected(args.error());
    return TopRevert{std::move(*args)};
  }
  if (name == "export") {
    ExportArgs args;
    // Both sources are copied across as found. That exactly one is set comes from the rules in
    // build_cli_command and is not tested again here.
    args.current = take_flag(m, "current");
    args.checkpoint = take_optional(m, "checkpoint");
    auto output = take_required(m, "output");
    if (!output) return std::unexpected(output.error());
    args.output = std::move(*output);
    return args;
  }
  if (name == "import") {
    ImportArgs args;
    auto input = take_required(m, "input");
    if (!input) return std::unexpected(input.error());
    args.input = std::move(*input);
    auto key = take_required(m, "idempotency_key");
    if (!key) return std::unexpected(key.error());
    args.idempotency_key = std::move(*key);
    return args;
  }
  if (name == "checkpoint") {
    auto checkpoint = take_checkpoint(m);
    if (!checkpoint) return std::unexpected(checkpoint.error());
    return std::move(*checkpoint);
  }
  return unknown_subcommand(name);
}

}  // namespace

// Root options are read before the subcommand. A line without a subcommand is no error: the
// command stays empty, as with a lone "info" flag. When the subcommand fails, the partly filled
// record is discarded and just the error returns.
std::expected<Cli, MatchError> parse_cli_matches(Matches& matches) {
  Cli cli;
  cli.info = take_flag(matches, "info");
  if (auto p = take_optional(matches, "project")) cli.project = std::filesystem::path(*p);
  if (auto p = take_optional(matches, "project_dir")) cli.project_dir = std::filesystem::path(*p);
  cli.json = take_flag(matches, "json");
  if (auto p = take_optional(matches, "skills_bundle_dir")) {
    cli.skills_bundle_dir = std::filesystem::path(*p);
  }
  if (matches.subcommand) {
    auto command = take_command(*matches.subcommand_name, *matches.subcommand);
    if (!command) return std::unexpected(command.error());
    cli.command = std::move(*command);
  }
  return cli;
}

}  // namespace kw::cli
