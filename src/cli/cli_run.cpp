#include "cli/cli_run.h"

#include <algorithm>

#include "cli/cli_dispatch.h"
#include "cli/cli_grammar.h"
#include "cli/cli_output.h"

namespace kw::cli {

namespace {

void report_parse_error(const ParseError& error, bool json_errors, CliOutcome& outcome) {
  if (error.kind == ParseErrorKind::kDisplayHelp || error.kind == ParseErrorKind::kDisplayVersion) {
    outcome.out.append(error.rendered);
    outcome.exit_code = 0;
    return;
  }
  if (json_errors) {
    write_cli_json_error("KW_VALIDATION", error.rendered, "argument_parser",
                         parse_error_kind_name(error.kind), outcome.err);
  } else {
    outcome.err.append(error.rendered);
  }
  outcome.exit_code = 2;
}

}  // namespace

CliOutcome cli_run(std::vector<std::string> args, bool out_is_terminal) {
  if (args.empty()) {
    args.emplace_back("knotwright");
  } else {
    args.front() = "knotwright";
  }
  // Seen anywhere, even where the grammar takes it as a query word or the line does not parse.
  const bool json_errors =
      std::find(args.begin() + 1, args.end(), std::string("--json")) != args.end();
  CliOutcome outcome;
  Matches matches;
  {
    const CommandDef definition = build_cli_command();
    if (auto error = parse_arguments(definition, args, matches)) {
      report_parse_error(*error, json_errors, outcome);
      return outcome;
    }
  }
  auto cli = parse_cli_matches(matches);
  if (!cli) {
    const CommandDef fresh = build_cli_command();
    report_parse_error(ParseError{cli.error().kind, render_error(fresh, {}, cli.error().message)},
                       json_errors, outcome);
    return outcome;
  }
  // A bare `knotwright` did nothing a script asked for: it fails as a line without its
  // command does, with the usage.
  if (!cli->info && !cli->command) {
    const CommandDef fresh = build_cli_command();
    report_parse_error(
        ParseError{ParseErrorKind::kMissingSubcommand,
                   render_error(fresh, {}, "KnotWright \xe2\x80\x94 use --help for options")},
        json_errors, outcome);
    return outcome;
  }
  std::string hint;
  auto ran = cli_dispatch_command(*cli, outcome.out, out_is_terminal, &hint);
  if (ran) {
    outcome.exit_code = *ran;
  } else {
    write_cli_error(ran.error(), cli->json, outcome.err);
    // The JSON error object has its fixed fields; the hint is for a reader of the text.
    if (!cli->json && !hint.empty()) outcome.err.append(hint).push_back('\n');
    outcome.exit_code = exit_code_for(ran.error());
  }
  return outcome;
}

}  // namespace kw::cli
