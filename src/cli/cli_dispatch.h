// Running one parsed command line: the repository commands on the repository discovery finds,
// the engine commands on one project directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_records.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"

namespace kw::cli {

// Everything printed goes to `out`; an error comes back as a value and what was printed before
// it stays. With `out_is_terminal`, a command whose result is the binary Arrow stream is refused
// before it does anything.
Result<int32_t> cli_dispatch_command(const Cli& cli, std::string& out,
                                     bool out_is_terminal = false, std::string* hint = nullptr);

// Any of the UUID parser's forms, then only the canonical lower-case hyphenated one.
Result<Uuid> parse_cli_uuid(std::string_view text);
Result<std::optional<Uuid>> parse_optional_cli_uuid(const std::optional<std::string>& text);

}  // namespace kw::cli
