// Statements run end to end through the engine, over a project directory (parameter true) or in
// memory (false), with their rows and write counters in comparable forms.
#pragma once

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/engine/engine_test_util.h"
#include "api/query/statement_entry.h"

namespace kw::exec::driver::testing {

// One line per row, cells joined by "|", rows sorted.
inline std::vector<std::string> rows_of(const api::QueryResult& result) {
  std::vector<std::string> rows;
  for (const auto& batch : result.batches) {
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      std::string line;
      for (int c = 0; c < batch->num_columns(); ++c) {
        if (c > 0) line += "|";
        auto cell = batch->column(c)->GetScalar(r);
        line += cell.ok() ? (*cell)->ToString() : "?";
      }
      rows.push_back(line);
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Created nodes and relationships, deleted ones, properties set and removed.
inline std::vector<uint64_t> counters(const api::QueryResult& result) {
  if (!result.summary) return {};
  const auto& s = *result.summary;
  return {s.nodes_created, s.edges_created, s.nodes_deleted,
          s.edges_deleted, s.properties_set, s.properties_removed};
}

class StatementTest : public ::testing::TestWithParam<bool> {
 protected:
  // A new engine over an empty graph, then `setup` run on it.
  void fresh_graph(const std::string& setup) {
    engine_.reset();
    std::optional<std::string> path;
    if (GetParam()) {
      const auto project = dir_.path() / ("project" + std::to_string(++projects_));
      std::filesystem::create_directories(project);
      path = project.string();
    }
    auto opened = api::KnotWright::open_with_defaults(path);
    ASSERT_TRUE(opened) << opened.error();
    engine_ = std::make_unique<api::KnotWright>(std::move(*opened));
    if (!setup.empty()) run(setup);
  }

  api::QueryResult run(const std::string& text) {
    auto result = api::execute(*engine_, text);
    EXPECT_TRUE(result) << text << ": " << result.error();
    return result ? std::move(*result) : api::QueryResult{};
  }

  api::testing::TempDir dir_;
  int projects_ = 0;
  std::unique_ptr<api::KnotWright> engine_;
};

}  // namespace kw::exec::driver::testing
