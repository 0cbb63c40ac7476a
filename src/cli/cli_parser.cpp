/*
 * Matches an argument list against a tree of command definitions and builds help, usage and error
 * texts from that same tree. Parser walks the tokens once, adding a Level for each subcommand it
 * enters, and stores values in a Matches tree that mirrors those levels. When the tokens run out
 * it checks each level for missing or clashing arguments, which can't be judged earlier because
 * options may come in varying order. Help and version requests leave by the same ParseError return
 * as real errors, so a caller tells them apart by kind.
 */
#include "cli/cli_parser.h"

#include <algorithm>
#include <charconv>

namespace kw::cli {

namespace {

// Parser handles the word "help" itself, so its row in the command list takes its text from here
// instead of from a CommandDef.
constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";

// Changes ASCII letters only, whatever the locale, and keeps underscores: "out_dir" becomes
// "OUT_DIR", while long_name() turns the same id into "out-dir".
std::string upper_value_name(std::string_view id) {
  std::string out(id);
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

bool takes_value(const ArgDef& arg) { return arg.kind == ArgKind::kOption; }
bool is_positional(const ArgDef& arg) {
  return arg.kind == ArgKind::kPositional || arg.kind == ArgKind::kTrailing;
}

// The commands from the top level down `path`; stops at the first unknown name.
std::vector<const CommandDef*> command_chain(const CommandDef& root,
                                             const std::vector<std::string>& path) {
  // Starting with the root keeps the chain non-empty even for an empty path, which usage_line and
  // help_page rely on when they read back(). The pointers lead into the definition tree, so it
  // must outlive the chain.
  std::vector<const CommandDef*> chain{&root};
  for (const std::string& name : path) {
    const CommandDef* next = chain.back()->find_subcommand(name);
    if (next == nullptr) break;
    chain.push_back(next);
  }
  return chain;
}

std::vector<const ArgDef*> visible_globals(const CommandDef& root) {
  std::vector<const ArgDef*> out;
  for (const ArgDef& arg : root.args) {
    if (arg.global && !arg.hidden) out.push_back(&arg);
  }
  return out;
}

// The required parts come before the command marker. For a chain of "app" and "run" with a
// required option "out" and an optional positional "src", the result is "app run [OPTIONS] --out
// <OUT> [SRC]". Optional options are covered by "[OPTIONS]" alone.
std::string usage_line(const std::vector<const CommandDef*>& chain) {
  std::vector<std::string> parts;
  for (const CommandDef* c : chain) parts.push_back(c->name);
  const CommandDef& cmd = *chain.back();
  parts.emplace_back("[OPTIONS]");
  for (const ArgDef& arg : cmd.args) {
    if (arg.kind == ArgKind::kOption && arg.required) parts.push_back(arg.display());
  }
  for (const ArgDef& arg : cmd.args) {
    if (arg.kind == ArgKind::kPositional) {
      parts.push_back(arg.required ? arg.display() : "[" + upper_value_name(arg.id) + "]");
    } else if (arg.kind == ArgKind::kTrailing) {
      // The "--" is part of the usage because positional() hands tokens to a trailing argument
      // only after that separator.
      parts.push_back(arg.required ? "-- " + arg.display()
                                   : "-- [" + upper_value_name(arg.id) + "]...");
    }
  }
  // A group can't run without a subcommand, as validate() enforces, so its marker is in angle
  // brackets; elsewhere the subcommand is optional.
  if (!cmd.subcommands.empty()) parts.emplace_back(cmd.group ? "<COMMAND>" : "[COMMAND]");
  return join(parts, " ");
}

// Help "Format", default "text" and choices "text" and "json" give "Format [default: text]
// [possible values: text, json]". With empty help the first note starts without a leading space.
std::string help_suffix(const ArgDef& arg) {
  std::string text = arg.help;
  auto add = [&](const std::string& note) {
    if (!text.empty()) text.push_back(' ');
    text.append(note);
  };
  // The default is shown as text here; Parser stores nothing for an option that was left out.
  if (arg.default_value) add("[default: " + *arg.default_value + "]");
  if (!arg.choices.empty()) add("[possible values: " + join(arg.choices, ", ") + "]");
  return text;
}

// The width must be at least the longest left cell, because the padding is an unsigned subtraction
// that would wrap around for a longer one.
void append_table(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows,
                  size_t width) {
  for (const auto& [left, right] : rows) {
    std::string line = left;
    if (!right.empty()) {
      // The right cell starts two columns past the width: with width 8 and a left cell of 5
      // characters, 8 + 2 - 5 = 5 spaces are added.
      line.append(width + 2 - left.size(), ' ');
      line.append(right);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.append(line).push_back('\n');
  }
}

// The chain must not be empty; its last command is the one described, and the commands before it
// serve the usage line. Arguments and options share one column width so their texts line up across
// both tables, while the command table has its own.
std::string help_page(const CommandDef& root, const std::vector<const CommandDef*>& chain) {
  const CommandDef& cmd = *chain.back();
  std::string out = cmd.about + "\n\nUsage: " + usage_line(chain) + "\n";
  if (!cmd.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CommandDef& sub : cmd.subcommands) rows.emplace_back("  " + sub.name, sub.about);
    rows.emplace_back("  help", std::string(kHelpCommandAbout));
    size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    out.append("\nCommands:\n");
    append_table(out, rows, width);
  }
  std::vector<std::pair<std::string, std::string>> positionals;
  std::vector<std::pair<std::string, std::string>> options;
  for (const ArgDef& arg : cmd.args) {
    if (arg.hidden) continue;
    if (is_positional(arg)) {
      const std::string shown = arg.kind == ArgKind::kTrailing && !arg.required
                                    ? "[" + upper_value_name(arg.id) + "]..."
                                    : arg.display();
      positionals.emplace_back("  " + shown, help_suffix(arg));
    } else {
      // Six spaces put the long name in the same column as "--help" in the "  -h, --help" row.
      options.emplace_back("      " + arg.display(), help_suffix(arg));
    }
  }
  // The root's own page has already listed its global options through cmd.args, so adding them
  // again would print them twice. The test compares addresses, so the chain must point at the same
  // root object.
  if (&cmd != &root) {
    for (const ArgDef* arg : visible_globals(root)) {
      options.emplace_back("      " + arg->display(), help_suffix(*arg));
    }
  }
  // Help and version are recognised directly by Parser, so their rows are added by hand.
  options.emplace_back("  -h, --help", "Print help");
  if (cmd.version) options.emplace_back("  -V, --version", "Print version");
  size_t width = 0;
  for (const auto& row : positionals) width = std::max(width, row.first.size());
  for (const auto& row : options) width = std::max(width, row.first.size());
  if (!positionals.empty()) {
    out.append("\nArguments:\n");
    append_table(out, positionals, width);
  }
  out.append("\nOptions:\n");
  append_table(out, options, width);
  return out;
}

std::string error_text(const std::vector<const CommandDef*>& chain, std::string_view message) {
  std::string out = "error: ";
  out.append(message);
  out.append("\n\nUsage: ").append(usage_line(chain));
  out.append("\n\nFor more information, try '--help'.\n");
  return out;
}

// Rust's integer parse followed by a range check, as the value text says it.
std::optional<std::string> check_u32(std::string_view text) {
  // The checks run in this order so that each kind of bad text gets its own message. A lone "+"
  // counts as an invalid digit, and so does any minus sign, even in "-0".
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "invalid digit found in string";
  }
  // Parsing into 64 bits separates two failures: 4294967296 still fits and gets the range message
  // below, while 9223372036854775808 overflows int64_t and is reported as too large.
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return "number too large to fit in target type";
  }
  // The message quotes the text as typed, including a leading "+".
  if (value > 4294967295LL) return std::string(text) + " is not in 0..=4294967295";
  return std::nullopt;
}

// Holds the state of one pass over the arguments: the commands entered so far, and whether "--"
// has been seen.
class Parser final {
 public:
  // The caller's Matches becomes the root level and is filled in place, so after an error it may
  // hold the values stored up to that point.
  Parser(const CommandDef& root, Matches& out) : root_(root) {
    levels_.push_back(Level{&root, &out, 0, 0});
  }

  std::optional<ParseError> run(const std::vector<std::string>& args) {
    // Element 0 is the program name. An empty list or a list with only that name goes straight to
    // validation.
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& token = args[i];
      Level& level = levels_.back();
      // This test comes first so that after "--" even tokens like "-h", "--json" or a subcommand
      // name are taken as plain values.
      if (after_separator_) {
        if (auto error = positional(token)) return error;
        continue;
      }
      if (token == "--") {
        after_separator_ = true;
        // Counting the separator means that a group given only "--" gets the missing-subcommand
        // error instead of its help page.
        ++level.tokens;
        continue;
      }
      if (token.starts_with("--")) {
        if (auto error = long_option(args, i)) return error;
        continue;
      }
      // A lone "-" is let through as an ordinary token. There are no bundled or valued short
      // options: "-h" and "-V" must stand alone.
      if (token.size() > 1 && token.front() == '-') {
        if (token == "-h") return help();
        if (token == "-V" && level.def->version) return version();
        return error(ParseErrorKind::kUnknownArgument, "unexpected argument '" + token + "' found");
      }
      // On a command with subcommands a plain token has to name one of them, so positional() is
      // reached there only after "--".
      if (!level.def->subcommands.empty()) {
        if (token == "help") return help_command(args, i + 1);
        const CommandDef* sub = level.def->find_subcommand(token);
        if (sub == nullptr) {
          return error(ParseErrorKind::kInvalidSubcommand,
                       "unrecognized subcommand '" + token + "'");
        }
        ++level.tokens;
        level.m->subcommand_name = sub->name;
        // Each child Matches is owned by its parent, so the raw pointer kept in Level stays valid
        // while levels_ grows.
        level.m->subcommand = std::make_unique<Matches>();
        Matches* next = level.m->subcommand.get();
        path_.push_back(sub->name);
        // This push may move the vector's storage and leave the reference "level" dangling, so
        // everything read or written through it comes before.
        levels_.push_back(Level{sub, next, 0, 0});
        continue;
      }
      if (auto error = positional(token)) return error;
    }
    // Validated from the innermost command outwards.
    for (size_t k = levels_.size(); k-- > 0;) {
      if (auto error = validate(k)) return error;
    }
    return std::nullopt;
  }

 private:
  // One entered command with its place in the result tree. The counter positional_index is the
  // next positional slot to fill, and tokens counts the recognised tokens seen while this command
  // was innermost, which validate() uses to spot a bare group.
  struct Level {
    const CommandDef* def;
    Matches* m;
    size_t positional_index;
    size_t tokens;
  };

  std::vector<const CommandDef*> chain() const {
    std::vector<const CommandDef*> out;
    for (const Level& level : levels_) out.push_back(level.def);
    return out;
  }

  ParseError error(ParseErrorKind kind, std::string_view message) const {
    return ParseError{kind, error_text(chain(), message)};
  }
  ParseError help() const {
    return ParseError{ParseErrorKind::kDisplayHelp, help_page(root_, chain())};
  }
  // Uses the root's name and version even when a subcommand was asked, so a command that sets a
  // version needs the root to set one too.
  ParseError version() const {
    return ParseError{ParseErrorKind::kDisplayVersion, root_.name + " " + *root_.version + "\n"};
  }

  std::optional<ParseError> help_command(const std::vector<std::string>& args, size_t from) {
    // The search starts at the command where "help" was typed, so "app grp help run" and "app help
    // grp run" lead to the same page.
    std::vector<const CommandDef*> target = chain();
    for (size_t i = from; i < args.size(); ++i) {
      if (args[i] == "help") break;
      // Options beside the names ("help checkpoint --json") are no command names.
      if (args[i].size() > 1 && args[i].front() == '-') continue;
      const CommandDef* sub = target.back()->find_subcommand(args[i]);
      if (sub == nullptr) {
        // Usage is built from the names resolved so far, which shows the deepest valid command
        // above the wrong name.
        return ParseError{ParseErrorKind::kInvalidSubcommand,
                          error_text(target, "unrecognized subcommand '" + args[i] + "'")};
      }
      target.push_back(sub);
    }
    return ParseError{ParseErrorKind::kDisplayHelp, help_page(root_, target)};
  }

  // The definition a long option names here: the command's own, else a global one.
  std::pair<const ArgDef*, Matches*> find_option(std::string_view name) const {
    // The command's own options are searched first, so they win over a global of the same name.
    // The Matches returned with the definition says where the value belongs: a global option goes
    // to the root level, wherever it was typed.
    const Level& level = levels_.back();
    for (const ArgDef& arg : level.def->args) {
      if (!is_positional(arg) && arg.long_name() == name) return {&arg, level.m};
    }
    if (levels_.size() > 1) {
      for (const ArgDef& arg : root_.args) {
        if (arg.global && arg.long_name() == name) return {&arg, levels_.front().m};
      }
    }
    return {nullptr, nullptr};
  }

  std::optional<ParseError> long_option(const std::vector<std::string>& args, size_t& i) {
    const std::string& token = args[i];
    const size_t eq = token.find('=');
    // Only the first "=" splits the token: "--set=a=b" gives the name "set" and the value "a=b".
    // For "--name=x" the sign is at 6, so 6 - 2 = 4 characters are taken from position 2. A
    // trailing "=" gives an empty value, which differs from no value.
    const std::string name = token.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = token.substr(eq + 1);
    Level& level = levels_.back();
    if (name == "help" && !inline_value) return help();
    if (name == "version" && !inline_value && level.def->version) return version();
    const auto [arg, target] = find_option(name);
    if (arg == nullptr) {
      return error(ParseErrorKind::kUnknownArgument, "unexpected argument '" + token + "' found");
    }
    ++level.tokens;
    // Since global options share the root's Matches, this also catches a repeat split across
    // levels, such as a global flag given both before and after the subcommand name.
    if (target->has(arg->id)) {
      return error(ParseErrorKind::kArgumentConflict,
                   "the argument '" + arg->display() + "' cannot be used multiple times");
    }
    if (!takes_value(*arg)) {
      if (inline_value) {
        return error(ParseErrorKind::kTooManyValues, "unexpected value '" + *inline_value +
                                                         "' for '" + arg->display() +
                                                         "' found; no more were expected");
      }
      // A flag is stored as the text "true", so its presence can be tested like that of any other
      // argument.
      target->values[arg->id] = {"true"};
      return std::nullopt;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1].front() == '-')) {
      // Advancing the caller's index makes run() skip the token used as the value. A token that
      // starts with a dash is not taken, apart from a lone "-", so a value like "-5" has to be
      // written as "--name=-5".
      value = args[++i];
    } else {
      return error(ParseErrorKind::kInvalidValue,
                   "a value is required for '" + arg->display() + "' but none was supplied");
    }
    // Checking comes before storing, so a rejected value doesn't enter the Matches.
    if (auto failure = check_value(*arg, value)) return failure;
    target->values[arg->id] = {std::move(value)};
    return std::nullopt;
  }

  std::optional<ParseError> check_value(const ArgDef& arg, const std::string& value) const {
    switch (arg.type) {
      case ValueType::kText:
        return std::nullopt;
      case ValueType::kPath:
        // An empty path, as in "--file=", is treated like a missing value and gets the same
        // message.
        if (!value.empty()) return std::nullopt;
        return error(ParseErrorKind::kInvalidValue,
                     "a value is required for '" + arg.display() + "' but none was supplied");
      case ValueType::kU32:
        if (auto why = check_u32(value)) {
          return error(ParseErrorKind::kValueValidation,
                       "invalid value '" + value + "' for '" + arg.display() + "': " + *why);
        }
        return std::nullopt;
      case ValueType::kChoice:
        if (std::find(arg.choices.begin(), arg.choices.end(), value) != arg.choices.end()) {
          return std::nullopt;
        }
        return error(ParseErrorKind::kInvalidValue,
                     "invalid value '" + value + "' for '" + arg.display() +
                         "'\n  [possible values: " + join(arg.choices, ", ") + "]");
    }
    return std::nullopt;
  }

  // With one positional A and a trailing B, "x -- y z" stores x under A and y, z under B, while "x
  // y" fails on y because the trailing argument needs the separator.
  std::optional<ParseError> positional(const std::string& token) {
    Level& level = levels_.back();
    std::vector<const ArgDef*> slots;
    const ArgDef* trailing = nullptr;
    for (const ArgDef& arg : level.def->args) {
      if (arg.kind == ArgKind::kPositional) slots.push_back(&arg);
      if (arg.kind == ArgKind::kTrailing) trailing = &arg;
    }
    ++level.tokens;
    // After the separator a trailing argument takes each token as it is, without check_value, even
    // if positional slots are still free. Without a trailing argument the tokens go on filling
    // those slots.
    if (after_separator_ && trailing != nullptr) {
      level.m->values[trailing->id].push_back(token);
      return std::nullopt;
    }
    if (level.positional_index < slots.size()) {
      const ArgDef* slot = slots[level.positional_index++];
      if (auto failure = check_value(*slot, token)) return failure;
      level.m->values[slot->id] = {token};
      return std::nullopt;
    }
    return error(ParseErrorKind::kUnknownArgument, "unexpected argument '" + token + "' found");
  }

  // Missing subcommand, conflicts, then required arguments, for one command level.
  std::optional<ParseError> validate(size_t k) {
    const Level& level = levels_[k];
    const CommandDef& def = *level.def;
    const std::vector<const CommandDef*> all = chain();
    // Usage in these errors stops at the level being checked, so a problem in an outer command
    // isn't shown with the usage of the inner one. The chain holds k + 1 commands.
    const std::vector<const CommandDef*> cut(all.begin(), all.begin() + static_cast<long>(k) + 1);
    auto at_level = [&](const ParseErrorKind kind, std::string_view message) {
      return ParseError{kind, error_text(cut, message)};
    };
    if (def.group && !level.m->subcommand) {
      // A group typed with nothing after it shows its help page. If "json" is a global flag, "app
      // --json grp" shows the help of grp, since the flag was counted at the root, but "app grp
      // --json" gives the error below.
      if (level.tokens == 0) {
        return ParseError{ParseErrorKind::kDisplayHelpOnMissingInput, help_page(root_, cut)};
      }
      std::vector<std::string> names;
      for (const CommandDef& sub : def.subcommands) names.push_back(sub.name);
      names.emplace_back("help");
      std::string full;
      for (size_t j = 0; j <= k; ++j) full += (j ? " " : "") + levels_[j].def->name;
      return at_level(ParseErrorKind::kMissingSubcommand,
                      "'" + full + "' requires a subcommand but one was not provided\n  " +
                          "[subcommands: " + join(names, ", ") + "]");
    }
    const Matches& m = *level.m;
    // Each given argument has its own list checked, so a conflict declared on just one side is
    // enough.
    for (const ArgDef& arg : def.args) {
      if (!m.has(arg.id)) continue;
      for (const std::string& other : arg.conflicts_with) {
        if (!m.has(other)) continue;
        // Parser stores values at this level only under ids from its own definitions, so an id
        // that is present can be found here.
        const auto it = std::find_if(def.args.begin(), def.args.end(),
                                     [&](const ArgDef& a) { return a.id == other; });
        return at_level(ParseErrorKind::kArgumentConflict,
                        "the argument '" + arg.display() + "' cannot be used with '" +
                            it->display() + "'");
      }
    }
    std::vector<std::string> missing;
    auto note_missing = [&](const ArgDef& arg) {
      const std::string shown = arg.display();
      // An argument can be reported both as needed itself and as the companion of another one, so
      // repeats are dropped.
      if (std::find(missing.begin(), missing.end(), shown) == missing.end()) {
        missing.push_back(shown);
      }
    };
    // With required_unless set to b and c, the argument is needed when neither is given; either
    // one alone lifts the need.
    auto needed = [&](const ArgDef& arg) {
      if (m.has(arg.id)) return false;
      if (arg.required) return true;
      if (arg.required_unless.empty()) return false;
      return std::none_of(arg.required_unless.begin(), arg.required_unless.end(),
                          [&](const std::string& id) { return m.has(id); });
    };
    // Arguments that stand in for one another (each required unless another is given, and
    // never given together) are one choice: listed apart, they would read as all required.
    std::vector<std::string> chosen_among;
    // If "a" and "b" are flags and "a" lists "b" in both required_unless and conflicts_with, the
    // result is "--a | --b (one of them)". One alternative that is unknown or doesn't conflict is
    // enough to return nothing, and the argument is then listed by itself.
    auto choice = [&](const ArgDef& arg) -> std::optional<std::string> {
      if (arg.required || arg.required_unless.empty()) return std::nullopt;
      std::string shown = arg.display();
      for (const std::string& id : arg.required_unless) {
        const auto it = std::find_if(def.args.begin(), def.args.end(),
                                     [&](const ArgDef& a) { return a.id == id; });
        if (it == def.args.end() || std::find(arg.conflicts_with.begin(),
                                              arg.conflicts_with.end(),
                                              id) == arg.conflicts_with.end()) {
          return std::nullopt;
        }
        shown += " | " + it->display();
      }
      return shown + " (one of them)";
    };
    // The first pass lists options and the second positionals, each in definition order.
    for (int pass = 0; pass < 2; ++pass) {
      for (const ArgDef& arg : def.args) {
        if (is_positional(arg) != (pass == 1)) continue;
        if (!needed(arg)) continue;
        if (std::find(chosen_among.begin(), chosen_among.end(), arg.id) != chosen_among.end()) {
          continue;
        }
        if (const auto shown = choice(arg)) {
          // The alternatives are remembered across both passes, so each isn't listed again when
          // its own turn comes.
          chosen_among.insert(chosen_among.end(), arg.required_unless.begin(),
                              arg.required_unless.end());
          if (std::find(missing.begin(), missing.end(), *shown) == missing.end()) {
            missing.push_back(*shown);
          }
          continue;
        }
        note_missing(arg);
      }
      if (pass == 0) {
        // Companions of the given arguments are added between the passes, which keeps them after
        // the needed options and before the needed positionals.
        for (const ArgDef& arg : def.args) {
          if (!m.has(arg.id)) continue;
          for (const std::string& id : arg.required_with) {
            const auto it = std::find_if(def.args.begin(), def.args.end(),
                                         [&](const ArgDef& a) { return a.id == id; });
            if (it != def.args.end() && !m.has(id)) note_missing(*it);
          }
        }
      }
    }
    // All missing arguments of this level go into one error, one per line, so the user can supply
    // them in a single retry.
    if (!missing.empty()) {
      return at_level(ParseErrorKind::kMissingRequiredArgument,
                      "the following required arguments were not provided:\n  " +
                          join(missing, "\n  "));
    }
    return std::nullopt;
  }

  const CommandDef& root_;
  // Runs from the root at the front to the innermost command at the back, and is never empty once
  // constructed.
  std::vector<Level> levels_;
  std::vector<std::string> path_;
  // Once set it stays set, so a second "--" is taken as a value.
  bool after_separator_ = false;
};

}  // namespace

// Gives each kind a stable text name. kInvalidUtf8 shares "other" with the fallback for values
// that have no case.
std::string_view parse_error_kind_name(ParseErrorKind kind) {
  switch (kind) {
    case ParseErrorKind::kInvalidValue: return "invalid_value";
    case ParseErrorKind::kUnknownArgument: return "unknown_argument";
    case ParseErrorKind::kInvalidSubcommand: return "invalid_subcommand";
    case ParseErrorKind::kMissingEquals: return "missing_equals";
    case ParseErrorKind::kValueValidation: return "value_validation";
    case ParseErrorKind::kTooManyValues: return "too_many_values";
    case ParseErrorKind::kTooFewValues: return "too_few_values";
    case ParseErrorKind::kWrongNumberOfValues: return "wrong_number_of_values";
    case ParseErrorKind::kArgumentConflict: return "argument_conflict";
    case ParseErrorKind::kMissingRequiredArgument: return "missing_required_argument";
    case ParseErrorKind::kMissingSubcommand: return "missing_subcommand";
    case ParseErrorKind::kInvalidUtf8: return "other";
    case ParseErrorKind::kDisplayHelp: return "display_help";
    case ParseErrorKind::kDisplayHelpOnMissingInput: return "display_help_on_missing_input";
    case ParseErrorKind::kDisplayVersion: return "display_version";
    case ParseErrorKind::kIo: return "io";
    case ParseErrorKind::kFormat: return "format";
  }
  return "other";
}

// The id keeps its underscores as the key in Matches, and only the typed form changes: "dry_run"
// is matched by "--dry-run", not by "--dry_run".
std::string ArgDef::long_name() const {
  std::string out = id;
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// For the id "out_dir" a flag gives "--out-dir", an option "--out-dir <OUT_DIR>", a positional
// "<OUT_DIR>" and a trailing argument "<OUT_DIR>...". It doesn't show whether the argument is
// optional; usage_line adds square brackets for that.
std::string ArgDef::display() const {
  switch (kind) {
    case ArgKind::kFlag: return "--" + long_name();
    case ArgKind::kOption: return "--" + long_name() + " <" + upper_value_name(id) + ">";
    case ArgKind::kPositional: return "<" + upper_value_name(id) + ">";
    case ArgKind::kTrailing: return "<" + upper_value_name(id) + ">...";
  }
  return id;
}

// Names must match exactly, including case. The result points into the subcommands vector and is
// valid only while that vector stays unchanged.
const CommandDef* CommandDef::find_subcommand(std::string_view wanted) const {
  for (const CommandDef& sub : subcommands) {
    if (sub.name == wanted) return &sub;
  }
  return nullptr;
}

// Moves the values out and removes the entry, so a second call with the same id returns nothing.
std::optional<std::vector<std::string>> Matches::take(std::string_view id) {
  const auto it = values.find(id);
  if (it == values.end()) return std::nullopt;
  std::vector<std::string> out = std::move(it->second);
  values.erase(it);
  return out;
}

// An empty return means success. Otherwise the ParseError holds finished text to print, which for
// help and version requests is the page or version line itself.
std::optional<ParseError> parse_arguments(const CommandDef& root,
                                          const std::vector<std::string>& args, Matches& out) {
  Parser parser(root, out);
  return parser.run(args);
}

// An unknown name in the path isn't an error here: the page shown is that of the last command that
// could be resolved.
std::string render_help(const CommandDef& root, const std::vector<std::string>& path) {
  return help_page(root, command_chain(root, path));
}

// Lets a caller report its own message in the same layout as the parser's errors, with the usage
// of the command at the path.
std::string render_error(const CommandDef& root, const std::vector<std::string>& path,
                         std::string_view message) {
  return error_text(command_chain(root, path), message);
}

}  // namespace kw::cli
