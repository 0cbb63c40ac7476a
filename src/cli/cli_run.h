// The in-process command line: one argument vector in, the exit code and both output streams
// out. Nothing is kept between runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kw::cli {

struct CliOutcome {
  int32_t exit_code = 0;
  std::string out;
  std::string err;
};

// The first element is the program-name slot: replaced by "knotwright" (added when empty).
// `out_is_terminal`: where the caller puts standard output is a terminal.
CliOutcome cli_run(std::vector<std::string> args, bool out_is_terminal = false);

}  // namespace kw::cli
