/*
 * Checks how the end of a refresh is classified and then recorded in the refresh document of the
 * engine's workspace. An error from the provider, the search storage or the API becomes one
 * outcome code, and both the status and the failure class are read from that code. The recording
 * tests write outcomes through an engine and load refresh.json again to see what was kept. The
 * last one opens two engines on one project, so that the publication of an outcome is refused, and
 * compares all files before and after.
 */
#include "api/embeddings/refresh_outcomes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "api/engine/engine_test_util.h"
#include "storage/records/refresh_document.h"

namespace kw::api::refresh_outcomes_test {
namespace {

using providers::ProviderErrorClass;
using storage::SearchStorageError;

// Provider and model are fixed because the build failure text below spells them out; only the
// class varies.
ProviderOperationError provider_failure(ProviderErrorClass c) {
  return providers::ProviderInvocationError{"openrouter", "m1", c};
}

TEST(RefreshOutcomesTest, EveryFailureFallsIntoItsOutcomeClass) {
  struct Case {
    ProviderOperationError error;
    std::string status;
    std::optional<std::string> failure_class;
  };
  // Only the two cancellations have no failure class: a cancelled refresh is not a failed one,
  // whoever reports it. The class follows the meaning and not the family of the error, so a
  // refused authentication, a missing space and an unimplemented call all end as unavailable.
  const std::vector<Case> cases = {
      {provider_failure(ProviderErrorClass::kTimeout), "failed", "provider"},
      {provider_failure(ProviderErrorClass::kTransport), "failed", "provider"},
      {provider_failure(ProviderErrorClass::kProviderRejected), "failed", "provider"},
      {provider_failure(ProviderErrorClass::kAuthentication), "failed", "unavailable"},
      {provider_failure(ProviderErrorClass::kUnsupportedCapability), "failed", "incompatible"},
      {provider_failure(ProviderErrorClass::kMalformedResponse), "failed", "validation"},
      {provider_failure(ProviderErrorClass::kInvalidRequest), "failed", "validation"},
      {provider_failure(ProviderErrorClass::kResourceExhausted), "failed", "resource_exhausted"},
      {provider_failure(ProviderErrorClass::kCancelled), "cancelled", std::nullopt},
      {SearchStorageError::concurrent_mutation(), "failed", "concurrent_mutation"},
      {SearchStorageError::cancelled(), "cancelled", std::nullopt},
      {SearchStorageError::invalid_selector("f", "r"), "failed", "incompatible"},
      {SearchStorageError::missing("x"), "failed", "unavailable"},
      {SearchStorageError::corrupt_primary_vectors("x", "r"), "failed", "corrupt"},
      {SearchStorageError::resource_exhausted("r", 1), "failed", "resource_exhausted"},
      {SearchStorageError::source_snapshot("r"), "failed", "storage"},
      {KwError::not_implemented("x"), "failed", "unavailable"},
      {KwError::lifecycle("x"), "failed", "concurrent_mutation"},
      {KwError::execution("x"), "failed", "provider"},
      {KwError::storage("x"), "failed", "storage"},
      {KwError::ontology("x"), "failed", "validation"},
  };
  for (const auto& c : cases) {
    // The error is reduced to a code once and both strings come from it. A timeout, for example,
    // gives a code that reads as failed and as provider.
    const auto code = refresh_outcome_code(c.error);
    EXPECT_EQ(refresh_outcome_status(code), c.status) << c.error.to_string();
    const auto failure = refresh_failure_class(code);
    EXPECT_EQ(failure ? std::optional<std::string>(*failure) : std::nullopt, c.failure_class)
        << c.error.to_string();
  }
}

TEST(RefreshOutcomesTest, BuildFailuresKeepTheErrorsOwnText) {
  // Errors from the provider and the API are wrapped: the prefix comes first and their own text
  // follows unchanged.
  EXPECT_EQ(build_failure_from(provider_failure(ProviderErrorClass::kTimeout)).to_string(),
            "search artifact build failed: provider invocation failed: class=timeout "
            "provider=openrouter model=m1");
  EXPECT_EQ(build_failure_from(KwError::validation("v")).to_string(),
            "search artifact build failed: validation error: v");
  const auto stale = SearchStorageError::stale("s");
  // An error that already belongs to the search storage comes back as it was, without the prefix.
  EXPECT_EQ(build_failure_from(stale).to_string(), stale.to_string());
}

TEST(RefreshOutcomesTest, OutcomesAreRecordedAndARecordingFailureNeverFailsTheCaller) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine) << engine.error().to_string();
  // No space was published under this digest. The document files outcomes by digest alone, so
  // recording works all the same.
  Sha256Digest id{};
  id[0] = 7;
  storage::EmbeddingSource attempt;
  attempt.graph_generation = 3;
  attempt.source_fingerprint[0] = 9;
  // The attempt says which source the refresh had read; its generation, 3, is read back from the
  // document below.
  record_refresh_failure(*engine, id, attempt, provider_failure(ProviderErrorClass::kTimeout));
  const auto path = engine->graph_workspace_path / "embeddings" / "refresh.json";
  auto document = storage::load_refresh_document(path, storage::RefreshLimits{});
  ASSERT_TRUE(document) << document.error().to_string();
  ASSERT_EQ(document->spaces.count(id), 1u);
  // This reference points into the loaded document and is no longer valid once the document is
  // assigned again below.
  const auto& failed = document->spaces.at(id).last_outcome;
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->failure_class, "provider");
  EXPECT_EQ(failed->graph_generation, 3u);

  ASSERT_TRUE(record_refresh_success(*engine, id, attempt, RefreshOutcomeCode::kSucceeded));
  document = storage::load_refresh_document(path, storage::RefreshLimits{});
  ASSERT_TRUE(document);
  // The success takes the place of the earlier failure: a space keeps its last outcome.
  EXPECT_EQ(document->spaces.at(id).last_outcome->status, "succeeded");

  // A refresh document that cannot be read: the failure's recording is silent, the success's
  // reports it.
  {
    // The temporary stream closes at the end of this statement, so the broken text is on disk
    // before the next recording reads it.
    std::ofstream(path, std::ios::trunc) << "{not json";
  }
  record_refresh_failure(*engine, id, attempt, provider_failure(ProviderErrorClass::kTimeout));
  EXPECT_FALSE(record_refresh_success(*engine, id, attempt, RefreshOutcomeCode::kSucceeded));
}

// The files under `root` with their bytes (directories too when `with_dirs`), but locks and the
// former records that a writer's removal helper frees after its publication has returned.
std::map<std::string, std::string> tree_bytes(const std::filesystem::path& root,
                                              bool with_dirs = true) {
  // Two such maps are equal only if names and contents agree, so one comparison finds an added, a
  // missing and a changed file.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() == ".lock" || name.starts_with(".atomicwrite")) continue;
    if (!e.is_regular_file() && !with_dirs) continue;
    // Keys are relative to the root, with a marker in place of content for a directory, so that an
    // empty directory left behind shows up too.
    out[e.path().lexically_relative(root).string()] =
        e.is_regular_file() ? testing::read_text(e.path()) : "<dir>";
  }
  return out;
}

// An outcome recorded by an engine whose project another engine has moved on is refused by its
// publication; the refused outcome is neither in its workspace, where its next publication would
// carry it, nor anywhere under the project.
TEST(RefreshOutcomesTest, AnOutcomeWhosePublicationIsRefusedLeavesNothing) {
  testing::TempDir dir;
  // Both engines open the project before either writes, so they start from the same state. The
  // first one's recorded success then moves the project on and leaves the second behind.
  auto first = KnotWright::open(dir.path().string(), WriteOptions{});
  ASSERT_TRUE(first) << first.error();
  auto second = KnotWright::open(dir.path().string(), WriteOptions{});
  ASSERT_TRUE(second) << second.error();
  Sha256Digest id{};
  id[0] = 7;
  storage::EmbeddingSource attempt;
  attempt.graph_generation = 3;
  ASSERT_TRUE(record_refresh_success(*first, id, attempt, RefreshOutcomeCode::kSucceeded));
  // The second's workspace both without a document and with one of its own.
  for (const bool with_document : {false, true}) {
    if (with_document) {
      // With a document in place the refusal has to leave its old bytes as they were; without one,
      // no file may appear.
      ASSERT_TRUE(std::filesystem::copy_file(
          first->graph_workspace_path / "embeddings" / "refresh.json",
          second->graph_workspace_path / "embeddings" / "refresh.json",
          std::filesystem::copy_options::overwrite_existing));
    }
    // Both snapshots are taken after the copy, so the copied document belongs to the expected
    // state.
    const auto project = tree_bytes(dir.path());
    // Its files: only they travel in a publication.
    const auto workspace = tree_bytes(second->graph_workspace_path, false);
    // The outcome differs from the succeeded one already on record, so if it slipped through, the
    // bytes of the document would change.
    const auto refused =
        record_refresh_success(*second, id, attempt, RefreshOutcomeCode::kCancelled);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "validation error: " + std::string(testing::kGenerationChanged));
    EXPECT_EQ(tree_bytes(dir.path()), project) << with_document;
    EXPECT_EQ(tree_bytes(second->graph_workspace_path, false), workspace) << with_document;
  }
}

}  // namespace
}  // namespace kw::api::refresh_outcomes_test
