/*
 * Checks how refresh settings and outcomes are kept in embeddings/refresh.json, by applying
 * changes in a fresh temporary directory and reading the result back from disk. Changes go in
 * either with a completion time chosen by the test or as a report that is stamped from a clock on
 * the way in. Refusals are judged by error text, and mostly by the file or directory being just as
 * it was before the call. The later tests plant obstacles first: a blocked or held lock, leftover
 * temporaries, a crowded directory, and an I/O error injected at one step after another.
 */
#include "storage/embeddings/refresh_store.h"

#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "storage/project/file_io.h"
#include "storage/temp_dir.h"

namespace kw::storage::refresh_store_test {
namespace fs = std::filesystem;
namespace {

// The lineage key shared by the helpers below, so successive outcomes in one directory meet the
// ordering rules against each other. A test that needs an independent lineage has to hash another
// string.
const Sha256Digest kSpace = sha256(std::string_view("space"));
const RefreshDocumentLimits kLimits;

// Binary mode keeps the bytes exact for comparison. A file that can't be opened reads as an empty
// string, so a caller that needs the file to exist must check that separately, as state_of does
// with stat.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bytes alone can't show that nothing was written, since a rewrite with equal content looks the
// same. A file replaced by rename shows up as another inode, and one rewritten in place as a later
// modification time.
struct FileState {
  std::string bytes;
  struct timespec mtime{};
  ino_t inode = 0;
};

// Uses EXPECT because ASSERT returns void and so can't be used in a function with a result. After
// a failed stat the zeroed fields are still returned, with the failure recorded against the path.
FileState state_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {read_file(path), st.st_mtim, st.st_ino};
}

void expect_untouched(const FileState& before, const fs::path& path) {
  const FileState after = state_of(path);
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
}

// Carries no completion time: record_timestamped_refresh_outcome supplies it. The default
// fingerprint stays the same between calls, so raising the generation is enough to make an
// acceptable successor.
RefreshOutcomeReport report(uint64_t generation, std::string_view fingerprint = "f") {
  return {kSpace, generation, sha256(fingerprint), "succeeded", std::nullopt};
}

// Carries its own completion time, which is taken as given or refused, never moved forward as it
// is for a report. This lets a test place an outcome at an exact time, or behind the stored one.
RefreshOutcomeChange outcome_change(uint64_t generation, int64_t at,
                                    std::string_view fingerprint = "f") {
  return {kSpace, {"succeeded", std::nullopt, generation, sha256(fingerprint), at}};
}

TEST(RefreshStoreTest, FirstChangeWritesDefaultsPlusChangeAndAnEqualChangeWritesNothing) {
  struct Case {
    const char* name;
    RefreshChange change;
    std::function<void(const RefreshDocument&)> check;
  };
  const std::vector<Case> cases = {
      {"project policy", RefreshProjectPolicyChange{{false, 40, 1}},
       [](const RefreshDocument& d) {
         EXPECT_EQ(d.project, (RefreshProjectPolicy{false, 40, 1}));
         EXPECT_TRUE(d.spaces.empty());
       }},
      {"lineage policy", RefreshSpacePolicyChange{kSpace, RefreshSpacePolicy{false, std::nullopt}},
       [](const RefreshDocument& d) {
         // A policy for one lineage leaves the project policy at its defaults and creates an entry
         // without an outcome, so readers of an entry must expect last_outcome to be empty.
         EXPECT_EQ(d.project, RefreshProjectPolicy{});
         ASSERT_EQ(d.spaces.count(kSpace), 1u);
         EXPECT_EQ(d.spaces.at(kSpace).policy, (RefreshSpacePolicy{false, std::nullopt}));
         EXPECT_FALSE(d.spaces.at(kSpace).last_outcome);
       }},
      {"outcome", outcome_change(3, 77),
       [](const RefreshDocument& d) {
         EXPECT_EQ(d.project, RefreshProjectPolicy{});
         ASSERT_EQ(d.spaces.count(kSpace), 1u);
         EXPECT_EQ(d.spaces.at(kSpace).last_outcome->completed_at_micros, 77);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path file = dir.path() / "embeddings" / "refresh.json";
    auto first = apply_embedding_refresh_change(dir.path(), kLimits, c.change);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    c.check(*first);
    // What was written reads back as what was returned.
    EXPECT_EQ(load_refresh_document(file, kLimits.document).value(), *first);
    const FileState before = state_of(file);
    // The same change again must succeed and return the same document, yet leave inode and
    // modification time alone. For the outcome case this also means that an equal generation,
    // fingerprint and time count as a repeat and not as a regression.
    auto again = apply_embedding_refresh_change(dir.path(), kLimits, c.change);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(*again, *first);
    expect_untouched(before, file);
  }
}

TEST(RefreshStoreTest, RefusedChangesLeaveTheFileAsItWas) {
  struct Case {
    const char* name;
    RefreshChange change;
    const char* text;
  };
  // The outcome cases are set against a stored generation 5, fingerprint "f" and time 100, and
  // each breaks one rule only: 4 at 200 goes back in generation, 5 at 200 changes the fingerprint
  // within a generation, and 6 at 99 goes back in time although the generation rises.
  const std::vector<Case> cases = {
      {"regressed graph generation", outcome_change(4, 200), "graph generation regressed"},
      {"conflicting fingerprint", outcome_change(5, 200, "other"),
       "source fingerprint conflicts at the same graph generation"},
      {"regressed completion time", outcome_change(6, 99), "completion timestamp regressed"},
      {"debounce out of bounds", RefreshProjectPolicyChange{{true, 3'600'001, 1}}, "debounce"},
      {"too many jobs", RefreshProjectPolicyChange{{true, 10, 3}}, "max_concurrent_jobs"},
      {"empty lineage override", RefreshSpacePolicyChange{kSpace, RefreshSpacePolicy{}},
       "must override proactive or debounce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path file = dir.path() / "embeddings" / "refresh.json";
    ASSERT_TRUE(apply_embedding_refresh_change(dir.path(), kLimits, outcome_change(5, 100)));
    const FileState before = state_of(file);
    auto refused = apply_embedding_refresh_change(dir.path(), kLimits, c.change);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find(c.text), std::string::npos)
        << refused.error().to_string();
    expect_untouched(before, file);
  }
}

TEST(RefreshStoreTest, ZeroLimitsAreRefusedBeforeTheDirectoryIsMade) {
  // Walks over pointers to members, so each round zeroes one limit and leaves the others at their
  // defaults. A new limit that must not be zero needs adding to this list.
  for (auto field : {&RefreshLimits::max_bytes, &RefreshLimits::max_entries,
                     &RefreshLimits::max_cleanup_entries}) {
    testing::TempDir dir;
    RefreshDocumentLimits limits;
    limits.document.*field = 0;
    auto refused =
        apply_embedding_refresh_change(dir.path(), limits, RefreshProjectPolicyChange{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find("must be non-zero"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "embeddings"));
  }
}

TEST(RefreshStoreTest, CompletionTimesOfOneLineageStrictlyIncrease) {
  testing::TempDir dir;
  struct Step {
    int64_t clock;
    int64_t stamped;
  };
  // The same microsecond twice, then a clock stepping back, then one moving on.
  const std::vector<Step> steps = {{1'000, 1'000}, {1'000, 1'001}, {500, 1'002}, {5'000, 5'000}};
  uint64_t generation = 1;
  for (const auto& step : steps) {
    // A stamp is the clock's reading or one more than the lineage's last stamp, whichever is
    // larger. With 1001 stored, a clock at 500 gives 1002, and a clock at 5000 is then used as it
    // is. The generation rises at each step, so the generation rule never refuses a step.
    auto doc = record_timestamped_refresh_outcome(dir.path(), kLimits, report(generation++),
                                                  [&] { return step.clock; });
    ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
    EXPECT_EQ(doc->spaces.at(kSpace).last_outcome->completed_at_micros, step.stamped);
  }
  // Another lineage starts from its own floor.
  RefreshOutcomeReport other = report(1);
  other.compatibility_id = sha256(std::string_view("other"));
  // The stamp of 7 stands although the first lineage is already at 5000, so the floor is looked up
  // by compatibility id and not over the whole document.
  auto doc = record_timestamped_refresh_outcome(dir.path(), kLimits, other, [] { return 7; });
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  EXPECT_EQ(doc->spaces.at(other.compatibility_id).last_outcome->completed_at_micros, 7);
  // A failed run is recorded with its class.
  RefreshOutcomeReport failed = report(generation);
  failed.status = "failed";
  failed.failure_class = "provider";
  // No clock is passed here, so the default one is used and the exact stamp can't be known. The
  // test can only require that it lies after the 5000 stored last.
  auto with_failure = record_timestamped_refresh_outcome(dir.path(), kLimits, failed);
  ASSERT_TRUE(with_failure.has_value()) << with_failure.error().to_string();
  EXPECT_GT(with_failure->spaces.at(kSpace).last_outcome->completed_at_micros, 5'000);
}

TEST(RefreshStoreTest, AnOutcomeAtTheLastRepresentableTimeAllowsNoLaterOne) {
  testing::TempDir dir;
  const int64_t last = std::numeric_limits<int64_t>::max();
  // With the largest int64_t stored, the next stamp would need last + 1, which doesn't fit. The
  // report must then be refused and not wrapped to a negative time or given the same time twice.
  ASSERT_TRUE(apply_embedding_refresh_change(dir.path(), kLimits, outcome_change(1, last)));
  const fs::path file = dir.path() / "embeddings" / "refresh.json";
  const FileState before = state_of(file);
  auto refused = record_timestamped_refresh_outcome(dir.path(), kLimits, report(2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            SearchStorageError::resource_exhausted("embedding_refresh_outcome_timestamp",
                                                   std::numeric_limits<uint64_t>::max())
                .to_string());
  expect_untouched(before, file);
}

TEST(RefreshStoreTest, LockPathMustBeARegularFileAndAHeldLockTimesOut) {
  for (const bool link : {false, true}) {
    testing::TempDir dir;
    const fs::path lock = dir.path() / "embeddings" / ".refresh.lock";
    fs::create_directories(dir.path() / "embeddings");
    if (link) {
      // The link's target doesn't exist. Opening the lock through the link with creation allowed
      // would make that file, which the check for "elsewhere" below would catch.
      fs::create_symlink(dir.path() / "elsewhere", lock);
    } else {
      fs::create_directory(lock);
    }
    auto refused =
        apply_embedding_refresh_change(dir.path(), kLimits, RefreshProjectPolicyChange{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              SearchStorageError::corrupt_manifest(lock, "expected a regular file").to_string());
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  }
  testing::TempDir dir;
  fs::create_directories(dir.path() / "embeddings");
  const fs::path lock = dir.path() / "embeddings" / ".refresh.lock";
  // The handle has to stay in scope until the blocked call has returned, as the lock is meant to
  // be held throughout that call.
  auto held = acquire_embedding_lock(lock, {}, "held");
  ASSERT_TRUE(held.has_value());
  RefreshDocumentLimits limits;
  // The replaced sleep returns at once, so the test needn't sit through the 30000 ms that the
  // error reports.
  limits.wait.sleep = [](std::chrono::nanoseconds) {};
  const RefreshChange change = RefreshProjectPolicyChange{{false, 500, 2}};
  auto blocked = apply_embedding_refresh_change(dir.path(), limits, change);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().to_string(),
            SearchStorageError::lock(lock, "timed out after 30000 ms").to_string());
  EXPECT_FALSE(fs::exists(dir.path() / "embeddings" / "refresh.json"));
  // A file where the directory belongs is refused.
  testing::TempDir plain;
  // The stream is a temporary, closed at the end of the statement, so the plain file is complete
  // before the store finds it in the directory's place.
  std::ofstream(plain.path() / "embeddings") << "x";
  auto not_dir =
      apply_embedding_refresh_change(plain.path(), kLimits, RefreshProjectPolicyChange{});
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_NE(not_dir.error().to_string().find("expected an owned directory"), std::string::npos);
}

TEST(RefreshStoreTest, SweepRemovesOnlyTemporariesOfTheDocument) {
  struct Case {
    const char* name;
    bool removed;
  };
  // A name matches when one or more letters or digits stand between ".refresh.json." and a final
  // ".tmp". The refused names each miss one part: an empty middle, a hyphen, a longer suffix,
  // another document's prefix, and no leading dot.
  const std::vector<Case> cases = {
      {".refresh.json.Ab12x9.tmp", true}, {".refresh.json.q.tmp", true},
      {".refresh.json..tmp", false},       {".refresh.json.a-b.tmp", false},
      {".refresh.json.ab.tmpx", false},    {".catalog.json.ab12.tmp", false},
      {"refresh.json.ab12.tmp", false},
  };
  testing::TempDir dir;
  const fs::path e = dir.path() / "embeddings";
  fs::create_directories(e);
  for (const auto& c : cases) std::ofstream(e / c.name) << "debris";
  // Neither a directory nor a link of a matching name is removed, nor what a link points to.
  fs::create_directory(e / ".refresh.json.dir1.tmp");
  std::ofstream(dir.path() / "target") << "keep";
  fs::create_symlink(dir.path() / "target", e / ".refresh.json.link1.tmp");
  // The sweep runs even when the change itself writes nothing.
  ASSERT_TRUE(apply_embedding_refresh_change(dir.path(), kLimits, RefreshProjectPolicyChange{}));
  EXPECT_FALSE(fs::exists(e / "refresh.json"));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(e / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(e / ".refresh.json.dir1.tmp"));
  // is_symlink looks at the link itself, whereas exists would follow it and answer for the target,
  // so link and target are checked separately.
  EXPECT_TRUE(fs::is_symlink(e / ".refresh.json.link1.tmp"));
  EXPECT_TRUE(fs::exists(dir.path() / "target"));
}

TEST(RefreshStoreTest, SweepStopsAtItsEntryLimit) {
  testing::TempDir dir;
  const fs::path e = dir.path() / "embeddings";
  fs::create_directories(e);
  // Four entries against a limit of three. Their names don't match the temporaries' pattern, so
  // the limit counts entries looked at, not files removed.
  for (int i = 0; i < 4; ++i) std::ofstream(e / ("f" + std::to_string(i))) << "x";
  RefreshDocumentLimits limits;
  limits.document.max_cleanup_entries = 3;
  auto refused =
      apply_embedding_refresh_change(dir.path(), limits, RefreshProjectPolicyChange{{false, 1, 1}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            SearchStorageError::resource_exhausted("embedding_refresh_cleanup_entries", 3)
                .to_string());
  EXPECT_FALSE(fs::exists(e / "refresh.json"));
}

TEST(RefreshStoreTest, FailureAtEveryStepKeepsTheOldDocumentAndTheNextChangeCleansUp) {
  // Each round starts from a new directory holding generation 1 and fails one I/O step later than
  // the round before. The loop ends at the first round whose step number lies beyond the last
  // hooked call, since the change then completes; steps added to the store are covered without
  // editing the test.
  for (int step = 0;; ++step) {
    testing::TempDir dir;
    const fs::path e = dir.path() / "embeddings";
    ASSERT_TRUE(apply_embedding_refresh_change(dir.path(), kLimits, outcome_change(1, 10)));
    const std::string old_bytes = read_file(e / "refresh.json");
    bool completed = false;
    {
      int seen = 0;
      // The hook counts calls from zero and fails just one: with step 2, calls 0 and 1 pass, call
      // 2 fails, and later ones, such as those of any cleanup, pass again. The enclosing block
      // removes the hook before the document is loaded and the change retried.
      ScopedIoFaultHook hook([&](std::string_view, const fs::path&) -> std::optional<IoError> {
        if (seen++ == step) return IoError::other("injected");
        return std::nullopt;
      });
      completed = apply_embedding_refresh_change(dir.path(), kLimits, outcome_change(2, 20))
                      .has_value();
    }
    auto doc = load_refresh_document(e / "refresh.json", kLimits.document);
    ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
    const int64_t at = doc->spaces.at(kSpace).last_outcome->completed_at_micros;
    if (completed) {
      EXPECT_EQ(at, 20);
      break;
    }
    // Only a failure to flush the directory after the rename leaves the new document, which
    // then reads whole.
    if (read_file(e / "refresh.json") != old_bytes) {
      EXPECT_EQ(at, 20);
    }
    // Whatever temporary the failure left is gone after the next change.
    auto retry = apply_embedding_refresh_change(dir.path(), kLimits, outcome_change(2, 20));
    // The retry must succeed whichever document the failure left. If generation 2 at time 20 is
    // already in place, it is an equal change that writes nothing, and the sweep still has to
    // clear the leftovers.
    ASSERT_TRUE(retry.has_value()) << retry.error().to_string();
    EXPECT_EQ(retry->spaces.at(kSpace).last_outcome->completed_at_micros, 20);
    for (const auto& entry : fs::directory_iterator(e)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
    // Stops the test if the change never completes, as the loop has no bound of its own. A store
    // with 50 or more hooked steps would need a higher number here.
    ASSERT_LT(step, 50);
  }
}

}  // namespace
}  // namespace kw::storage::refresh_store_test
