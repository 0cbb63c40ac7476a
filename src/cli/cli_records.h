// The parsed command line: one record per argument structure, the command groups as closed
// sets of subcommands, and the `Cli` record the dispatcher runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/checkpoints/checkpoint_tables.h"

namespace kw::cli {

struct InitArgs {
  bool no_skills = false;
};

struct SyncArgs {
  bool check = false;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> actor_uuid;
};

struct RemoveArgs {
  bool yes = false;
};

enum class ConfigCommand : uint8_t { kValidate, kResolve };

struct InfraValidateArgs {
  std::string target;
};
// The group's one subcommand, `validate`.
struct InfraCommand {
  InfraValidateArgs validate;
};

struct SkillMutationArgs {
  bool force = false;
};
struct SkillsCommand {
  enum class Kind : uint8_t { kInstall, kStatus, kUpdate, kRemove };
  Kind kind = Kind::kStatus;
  SkillMutationArgs args;  // false for `status`, which takes none
};

struct RevertArgs {
  std::string name;
  std::optional<std::string> reason;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> actor_uuid;
  bool yes = false;
  bool preview = false;
};

struct ExportArgs {
  bool current = false;
  std::optional<std::string> checkpoint;
  std::filesystem::path output;
};

struct ImportArgs {
  std::filesystem::path input;
  std::string idempotency_key;
};

struct CreateArgs {
  std::string name;
  std::optional<std::string> description;
  std::string idempotency_key;
  std::optional<std::string> actor_uuid;
};

struct DeleteArgs {
  std::string name;
  std::string idempotency_key;
  std::optional<std::string> actor_uuid;
};

struct ShowArgs {
  std::string name;
};

struct OpenArgs {
  std::string name;
  std::vector<std::string> query;
};

struct PageArgs {
  uint32_t limit = 100;
  std::optional<std::string> after;
};

struct DiffArgs {
  std::optional<std::string> from;
  bool from_current = false;
  std::optional<std::string> to;
  bool to_current = false;
  api::CheckpointDiffScope scope = api::CheckpointDiffScope::kSummary;
  api::CheckpointDiffDetail detail = api::CheckpointDiffDetail::kSummary;
  PageArgs paging;
};

// `list` carries its page arguments.
struct ListArgs {
  PageArgs page;
};

using CheckpointCommand =
    std::variant<CreateArgs, ListArgs, ShowArgs, OpenArgs, DeleteArgs, DiffArgs, RevertArgs>;

// The commands that work on the code repository and never open an engine.
using RepositoryCommand =
    std::variant<InitArgs, SyncArgs, RemoveArgs, ConfigCommand, InfraCommand, SkillsCommand>;

// The ten commands in their listing order; the repository ones share one alternative.
struct TopRevert {
  RevertArgs args;
};
using CliCommand =
    std::variant<RepositoryCommand, TopRevert, ExportArgs, ImportArgs, CheckpointCommand>;

struct Cli {
  bool info = false;
  std::optional<std::filesystem::path> project;
  std::optional<std::filesystem::path> project_dir;
  bool json = false;
  std::optional<std::filesystem::path> skills_bundle_dir;
  std::optional<CliCommand> command;
};

}  // namespace kw::cli
