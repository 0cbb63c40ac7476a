// The command-line argument parser: a declarative command tree (options, flags, positionals, a
// trailing list after `--`, command groups), matching an argument list against it, and the
// help, usage and error texts it renders. Every failure has one stable kind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::cli {

enum class ParseErrorKind : uint8_t {
  kInvalidValue,
  kUnknownArgument,
  kInvalidSubcommand,
  kMissingEquals,
  kValueValidation,
  kTooManyValues,
  kTooFewValues,
  kWrongNumberOfValues,
  kArgumentConflict,
  kMissingRequiredArgument,
  kMissingSubcommand,
  kInvalidUtf8,
  kDisplayHelp,
  kDisplayHelpOnMissingInput,
  kDisplayVersion,
  kIo,
  kFormat,
};

// The name the JSON error object gives the kind ("invalid_value", "display_help", ...).
std::string_view parse_error_kind_name(ParseErrorKind kind);

// `rendered` is what the user sees: the help or version text, or "error: ..." with the usage
// line and the hint.
struct ParseError {
  ParseErrorKind kind;
  std::string rendered;
};

enum class ArgKind : uint8_t { kFlag, kOption, kPositional, kTrailing };
enum class ValueType : uint8_t { kText, kPath, kU32, kChoice };

struct ArgDef {
  std::string id;  // the record field; the long option is it with '_' as '-'
  ArgKind kind = ArgKind::kFlag;
  ValueType type = ValueType::kText;
  bool required = false;
  bool global = false;
  bool hidden = false;
  std::string help;
  std::optional<std::string> default_value;
  std::vector<std::string> choices;
  std::vector<std::string> conflicts_with;
  std::vector<std::string> required_with;  // present only together with these
  std::vector<std::string> required_unless;  // required unless any of these is present

  std::string long_name() const;
  // "--project <PROJECT>", "--json", "<NAME>", "<QUERY>...".
  std::string display() const;
};

struct CommandDef {
  std::string name;
  std::string about;
  std::optional<std::string> version;  // only the top-level command answers -V/--version
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  // A group: a subcommand is required, and the group alone answers with its help.
  bool group = false;

  const CommandDef* find_subcommand(std::string_view name) const;
};

// What one command level matched; global options are kept by the top level.
struct Matches {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::optional<std::string> subcommand_name;
  std::unique_ptr<Matches> subcommand;

  bool has(std::string_view id) const { return values.contains(id); }
  // Removes and returns the values of `id`; none when it was not given.
  std::optional<std::vector<std::string>> take(std::string_view id);
};

// Matches `args` (the program name first) against `root`.
std::optional<ParseError> parse_arguments(const CommandDef& root,
                                          const std::vector<std::string>& args, Matches& out);

// The help page of a command reached by `path` (command names below the top level).
std::string render_help(const CommandDef& root, const std::vector<std::string>& path);
// "error: {message}", the usage line of the command reached by `path` and the hint.
std::string render_error(const CommandDef& root, const std::vector<std::string>& path,
                         std::string_view message);

}  // namespace kw::cli
