// Engines over temporary projects, and a stand-in for the statement executor that writes into
// the workspace the way a write statement does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "api/engine/engine.h"
#include "api/query/statement_executor.h"
#include "storage/project/generation_handle.h"
#include "storage/project/project_test_util.h"

namespace kw::api::testing {

using storage::testing::TempDir;

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::filesystem::path marker_path(const std::filesystem::path& workspace) {
  return workspace / "topology" / "marker.txt";
}

// Writes append one line to the workspace's marker file and report one created node; reads
// return no rows. `fail_after_write` makes a write stop after touching the workspace.
inline StatementDriver marker_driver(std::function<bool()> fail_after_write = {}) {
  return [fail_after_write](const StatementRequest& request) -> Result<StatementOutcome> {
    StatementOutcome outcome;
    if (!request.is_write) return outcome;
    const auto path = marker_path(request.write_target);
    std::filesystem::create_directories(path.parent_path());
    const std::string before = read_text(path);
    // A new file renamed over the old one: workspace files are never rewritten in place.
    const auto temp = path.parent_path() / "marker.txt.tmp";
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << before << "x\n";
    std::filesystem::rename(temp, path);
    if (fail_after_write && fail_after_write()) {
      return fail(KwError::execution("statement failed half way"));
    }
    outcome.summary = WriteSummary{1, 0, 0, 0, 0, 0};
    outcome.mutation_log = MutationLog{};
    outcome.mutation_log->by_kind[0].push_back({false, Uuid::new_v7()});
    return outcome;
  };
}

// The refusal of a graph write whose engine did not see the project's current generation.
inline constexpr std::string_view kGenerationChanged =
    "another process or engine published to this project meanwhile; open the project again and "
    "run this again: project generation changed before graph publication";

inline Uuid engine_generation(const KnotWright& engine) {
  auto guard = engine.lock_generation_uuid();
  EXPECT_TRUE(guard);
  return **guard;
}

inline Uuid current_generation(const std::filesystem::path& root) {
  auto current = storage::resolve_current_generation(root);
  EXPECT_TRUE(current) << current.error();
  return current ? current->generation_uuid : Uuid();
}

}  // namespace kw::api::testing
