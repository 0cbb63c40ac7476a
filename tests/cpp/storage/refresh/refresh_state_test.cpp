/*
 * Checks how a project directory becomes a scheduler state: defaults when there is no refresh.json
 * under embeddings, the configured policy when there is one, and an error when the file is
 * unreadable as such a document. A last test pins how search storage errors map to API error
 * codes.
 */
#include "storage/refresh/refresh_state.h"

#include <gtest/gtest.h>

#include "storage/project/project_test_util.h"

namespace kw::storage::refresh_state_test {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(RefreshStateTest, DefaultsWithoutConfiguration) {
  TempDir project;
  auto state = load_embedding_refresh_state(project.path());
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->limits.queued_lineages, 1024u);
  EXPECT_EQ(state->limits.in_flight_lineages, 2u);
  // Not the sum of the two sizes above, 1026, but a larger bound of its own.
  EXPECT_EQ(state->limits.inspected_entries, 2048u);
  EXPECT_EQ(state->limits.debounce, SchedulerTime::from_millis(500));
}

TEST(RefreshStateTest, ConfiguredPolicyAndDamagedFile) {
  TempDir project;
  RefreshDocument document;
  document.project.max_concurrent_jobs = 1;
  document.project.debounce_millis = 40;
  // The directory is made before the document is written into it; the new project directory starts
  // without one.
  std::filesystem::create_directories(project.path() / "embeddings");
  auto written = write_refresh_document(project.path() / "embeddings" / "refresh.json", document,
                                        RefreshLimits{});
  ASSERT_TRUE(written) << written.error().to_string();
  auto state = load_embedding_refresh_state(project.path());
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->limits.in_flight_lineages, 1u);
  EXPECT_EQ(state->limits.debounce, SchedulerTime::from_millis(40));

  TempDir damaged;
  write_file(damaged.path() / "embeddings" / "refresh.json", "{\"not\": \"canonical\"}");
  EXPECT_FALSE(load_embedding_refresh_state(damaged.path()));

  TempDir oversized;
  // One byte more than 256 KiB. Blanks are no valid document either, so an error naming the byte
  // limit shows that size is judged before content.
  write_file(oversized.path() / "embeddings" / "refresh.json", std::string(262'145, ' '));
  auto big = load_embedding_refresh_state(oversized.path());
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("embedding_refresh_config_bytes"), std::string::npos)
      << big.error();
}

// Several kinds share a code, such as cancellation and exhaustion, so the full text is kept as the
// message to tell them apart.
TEST(RefreshStateTest, SearchErrorsKeepTheirKind) {
  struct Case {
    SearchStorageError error;
    std::string code;
  };
  const Case cases[] = {
      {SearchStorageError::invalid_selector("label", "bad"), "KW_VALIDATION"},
      {SearchStorageError::concurrent_mutation(), "KW_LIFECYCLE"},
      {SearchStorageError::cancelled(), "KW_EXECUTION"},
      {SearchStorageError::resource_exhausted("x", 1), "KW_EXECUTION"},
      {SearchStorageError::stale("changed"), "KW_IO"},
  };
  for (const auto& c : cases) {
    const KwError converted = search_storage_error_to_api(c.error);
    EXPECT_EQ(converted.code(), c.code) << c.error.to_string();
    EXPECT_EQ(converted.message(), c.error.to_string());
  }
}

}  // namespace
}  // namespace kw::storage::refresh_state_test
