/*
 * Runs command lines through the grammar and checks the typed Cli or the kind of error that comes
 * out. A line passes through two stages: parse_arguments fills a Matches from the command
 * definition, then parse_cli_matches turns that into nested variants of commands and arguments.
 * The local helper chains both stages and keeps only the error kind, so most tests can't tell
 * which stage refused. The last test skips the first stage and hands the conversion Matches built
 * by hand, where it can also compare messages.
 */
#include "cli/cli_grammar.h"

#include <gtest/gtest.h>

namespace kw::cli::cli_grammar_test {
namespace {

// Takes the words after the program name and adds that name itself, so an empty vector stands for
// a bare command line.
std::expected<Cli, ParseErrorKind> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "knotwright");
  const CommandDef definition = build_cli_command();
  Matches matches;
  // This stage returns an error when it fails and an empty value on success, the reverse of the
  // expected returned by the conversion below.
  if (auto error = parse_arguments(definition, args, matches)) return std::unexpected(error->kind);
  auto cli = parse_cli_matches(matches);
  if (!cli) return std::unexpected(cli.error().kind);
  return std::move(*cli);
}

// Returns a reference into cli, so the Cli has to outlive it. std::get throws if the line was
// parsed to another command or argument type, which fails the test.
template <typename T>
const T& checkpoint_args(const Cli& cli) {
  return std::get<T>(std::get<CheckpointCommand>(*cli.command));
}

TEST(CliGrammarTest, BareLineHasNothingSet) {
  auto cli = parse({});
  ASSERT_TRUE(cli);
  EXPECT_FALSE(cli->info || cli->json || cli->project || cli->project_dir ||
               cli->skills_bundle_dir || cli->command);
}

TEST(CliGrammarTest, GlobalOptionsOnEitherSide) {
  using Line = std::vector<std::string>;
  // The options stand after, before and between the subcommand words, with the value both as a
  // separate word and after "=". All three lines must give the same result, including the limit of
  // 100 that applies when --limit is not given.
  for (const auto& args : {Line{"checkpoint", "list", "--json", "--project", "P"},
                           Line{"--json", "--project", "P", "checkpoint", "list"},
                           Line{"--project=P", "checkpoint", "--json", "list"}}) {
    auto cli = parse(args);
    ASSERT_TRUE(cli);
    EXPECT_TRUE(cli->json);
    EXPECT_EQ(cli->project, std::filesystem::path("P"));
    EXPECT_EQ(checkpoint_args<ListArgs>(*cli).page.limit, 100u);
  }
  auto hidden = parse({"--skills-bundle-dir", "D", "init"});
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->skills_bundle_dir, std::filesystem::path("D"));
  // Commands nest: the outer variant picks the repository group and the inner one picks init
  // within it.
  EXPECT_FALSE(std::get<InitArgs>(std::get<RepositoryCommand>(*hidden->command)).no_skills);
}

TEST(CliGrammarTest, Records) {
  auto sync = parse({"sync"});
  ASSERT_TRUE(sync);
  const auto& s = std::get<SyncArgs>(std::get<RepositoryCommand>(*sync->command));
  EXPECT_FALSE(s.check || s.idempotency_key || s.actor_uuid);

  auto revert = parse({"revert", "snap", "--reason", "r", "--idempotency-key", "k"});
  ASSERT_TRUE(revert);
  const RevertArgs& r = std::get<TopRevert>(*revert->command).args;
  EXPECT_EQ(r.name, "snap");
  EXPECT_EQ(r.reason, "r");
  EXPECT_FALSE(r.yes || r.preview);
  // A preview parses with neither a reason nor an idempotency key.
  ASSERT_TRUE(parse({"revert", "snap", "--preview"}));
  // The top-level revert and the one under checkpoint land in different variants but carry the
  // same RevertArgs.
  auto nested = parse({"checkpoint", "revert", "snap", "--preview"});
  ASSERT_TRUE(nested);
  EXPECT_TRUE(checkpoint_args<RevertArgs>(*nested).preview);

  auto diff = parse({"checkpoint", "diff", "--scope", "all", "--detail", "records"});
  ASSERT_TRUE(diff);
  const DiffArgs& d = checkpoint_args<DiffArgs>(*diff);
  EXPECT_EQ(d.scope, api::CheckpointDiffScope::kAll);
  EXPECT_EQ(d.detail, api::CheckpointDiffDetail::kRecords);
  // Leaving out both ends of the diff is accepted, and none of the four endpoint fields is filled
  // in by default.
  EXPECT_FALSE(d.from || d.from_current || d.to || d.to_current);
  EXPECT_EQ(d.paging.limit, 100u);

  // Zero is kept as given and is not taken for a missing limit, which would have become 100.
  auto limits = parse({"checkpoint", "list", "--limit", "0"});
  ASSERT_TRUE(limits);
  EXPECT_EQ(checkpoint_args<ListArgs>(*limits).page.limit, 0u);
  // 4294967295 is 2^32 - 1, the largest value an unsigned 32-bit limit can hold, and it must
  // arrive without wrapping.
  auto top = parse({"checkpoint", "list", "--limit", "4294967295", "--after", "t"});
  ASSERT_TRUE(top);
  EXPECT_EQ(checkpoint_args<ListArgs>(*top).page.limit, 4294967295u);
  EXPECT_EQ(checkpoint_args<ListArgs>(*top).page.after, "t");

  // After "--" every word is the query's, "--json" and words with dashes included.
  auto open = parse({"checkpoint", "open", "snap", "--", "MATCH", "(n)", "RETURN", "n", "--json"});
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->json);
  EXPECT_EQ(checkpoint_args<OpenArgs>(*open).query,
            (std::vector<std::string>{"MATCH", "(n)", "RETURN", "n", "--json"}));

  // An option given an empty value is set to the empty string, which differs from an option that
  // was left out, as with sync above.
  auto empty_key = parse({"checkpoint", "create", "x", "--idempotency-key", ""});
  ASSERT_TRUE(empty_key);
  EXPECT_EQ(checkpoint_args<CreateArgs>(*empty_key).idempotency_key, "");

  auto skills = parse({"skills", "update", "--force"});
  ASSERT_TRUE(skills);
  const auto& k = std::get<SkillsCommand>(std::get<RepositoryCommand>(*skills->command));
  EXPECT_EQ(k.kind, SkillsCommand::Kind::kUpdate);
  EXPECT_TRUE(k.args.force);
  auto infra = parse({"infra", "validate", "--target", "prod"});
  ASSERT_TRUE(infra);
  EXPECT_EQ(std::get<InfraCommand>(std::get<RepositoryCommand>(*infra->command)).validate.target,
            "prod");
  auto exported = parse({"export", "--checkpoint", "nightly", "--output", "o"});
  ASSERT_TRUE(exported);
  EXPECT_EQ(std::get<ExportArgs>(*exported->command).checkpoint, "nightly");
  EXPECT_FALSE(std::get<ExportArgs>(*exported->command).current);
}

TEST(CliGrammarTest, ErrorKinds) {
  struct Case {
    std::vector<std::string> args;
    ParseErrorKind kind;
  };
  // Near-identical lines are paired to fix where one kind ends and the next begins. "checkpoint"
  // alone shows help, but adding --json counts as input and makes it a missing subcommand.
  // --version is known only before a subcommand, so "init --version" is an unknown argument. A
  // limit of -1 looks like an option and gives an invalid value, while twenty nines are read as a
  // value and fail its range check.
  const std::vector<Case> cases = {
      {{"--version"}, ParseErrorKind::kDisplayVersion},
      {{"init", "--version"}, ParseErrorKind::kUnknownArgument},
      {{"help", "checkpoint", "diff"}, ParseErrorKind::kDisplayHelp},
      {{"help", "checkpoint", "--json"}, ParseErrorKind::kDisplayHelp},
      {{"help", "nope"}, ParseErrorKind::kInvalidSubcommand},
      {{"checkpoint"}, ParseErrorKind::kDisplayHelpOnMissingInput},
      {{"checkpoint", "--json"}, ParseErrorKind::kMissingSubcommand},
      {{"--json", "=x"}, ParseErrorKind::kInvalidSubcommand},
      {{"--json=yes"}, ParseErrorKind::kTooManyValues},
      {{"checkpoint", "create", "a", "b", "--idempotency-key", "k"},
       ParseErrorKind::kUnknownArgument},
      {{"checkpoint", "create", "--idempotency-key", "k"},
       ParseErrorKind::kMissingRequiredArgument},
      {{"checkpoint", "create", "a", "--idempotency-key", "--json"}, ParseErrorKind::kInvalidValue},
      {{"checkpoint", "diff", "--to", "a", "--to-current", "--scope", "all", "--detail", "summary"},
       ParseErrorKind::kArgumentConflict},
      {{"checkpoint", "list", "--limit", "-1"}, ParseErrorKind::kInvalidValue},
      {{"checkpoint", "list", "--limit", "99999999999999999999"}, ParseErrorKind::kValueValidation},
  };
  for (const auto& c : cases) {
    // Adds the words of the line to any failure below, since the cases have no names.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto cli = parse(c.args);
    ASSERT_FALSE(cli);
    EXPECT_EQ(cli.error(), c.kind);
  }
}

// The conversion's own guards, for matches the parser would never hand over.
TEST(CliGrammarTest, ConversionGuards) {
  Matches matches;
  matches.subcommand_name = "checkpoint";
  // The nested Matches exists but names no subcommand of its own, so the conversion meets a
  // checkpoint with nothing under it.
  matches.subcommand = std::make_unique<Matches>();
  auto missing = parse_cli_matches(matches);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ParseErrorKind::kMissingSubcommand);
  EXPECT_EQ(missing.error().message, "a subcommand is required but one was not provided");

  Matches unknown;
  unknown.subcommand_name = "checkpoint";
  unknown.subcommand = std::make_unique<Matches>();
  unknown.subcommand->subcommand_name = "rename";
  unknown.subcommand->subcommand = std::make_unique<Matches>();
  auto wrong = parse_cli_matches(unknown);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "the subcommand 'rename' wasn't recognized");

  Matches no_key;
  no_key.subcommand_name = "import";
  no_key.subcommand = std::make_unique<Matches>();
  // Values are keyed by argument id without dashes, and the message below likewise names
  // idempotency_key and not the option as typed.
  no_key.subcommand->values["input"] = {"in"};
  auto required = parse_cli_matches(no_key);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message,
            "the following required argument was not provided: idempotency_key");
}

}  // namespace
}  // namespace kw::cli::cli_grammar_test
