// The command definition of `knotwright` and the conversion of its matches into `Cli`.
#pragma once

#include <expected>

#include "cli/cli_parser.h"
#include "cli/cli_records.h"

namespace kw::cli {

inline constexpr std::string_view kCliVersion = "0.5.1";

// A fresh definition on every call.
CommandDef build_cli_command();

// Moves the values out of `matches`. The failures are the guards of a definition and matches
// that disagree, each with its kind and bare message.
struct MatchError {
  ParseErrorKind kind;
  std::string message;
};
std::expected<Cli, MatchError> parse_cli_matches(Matches& matches);

}  // namespace kw::cli
