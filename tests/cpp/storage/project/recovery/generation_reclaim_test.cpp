// Reclaiming old generations: what stays, what goes, and what a killed reclaim leaves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "storage/project/recovery/generation_reclaim.h"
#include "storage/project/reclaim_kill_loop.h"
#include "storage/project/reclaim_removal.h"
#include "storage/project/recovery_test_util.h"

namespace kw::storage::reclaim_test {
namespace {

namespace fs = std::filesystem;
using testing::MemoryScratchDir;

// Fresh UUIDs make each call a new transaction, so it adds a generation instead of replaying one.
// Whether it also reclaims depends on the settings held for the root at that moment.
Result<PublicationReceipt> publish_one(const fs::path& root, bool optimistic = false) {
  return random_kill::run_publication(root, random_kill::request_for(Uuid::new_v7(), Uuid::new_v7()),
                                      optimistic);
}

using reclaim_kill::chain_of;
using reclaim_kill::generation_names;
using reclaim_kill::reclaim_left_in_staging;

TEST(GenerationReclaimTest, KeepsTheNumberOfGenerationsTheSettingAsks) {
  for (const uint32_t keep : {1u, 2u, 5u}) {
    SCOPED_TRACE(keep);
    MemoryScratchDir dir;
    ASSERT_TRUE(open_or_create_project(dir.path()));
    const auto setting = hold_reclaim_setting(dir.path(), keep);
    // Creating the project already leaves one generation, so eight writes make nine in total; with
    // `keep` 5, four of them have to go. Alternating the flag sends both kinds of writer through
    // the reclaim.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(publish_one(dir.path(), i % 2 == 1));
    // chain_of walks down from CURRENT, so equality shows that the newest generations stayed, not
    // just the right number. The size check after it matters because both sets would also be equal
    // if both were empty.
    EXPECT_EQ(generation_names(dir.path()), chain_of(dir.path(), keep));
    EXPECT_EQ(generation_names(dir.path()).size(), keep);
    wait_for_reclaim_removals();
    EXPECT_FALSE(reclaim_left_in_staging(dir.path()));
    auto current = open_project_current(dir.path());
    ASSERT_TRUE(current);
    EXPECT_EQ(random_kill::check_handle(*current), "");
  }
}

TEST(GenerationReclaimTest, WithoutASettingNothingIsReclaimed) {
  MemoryScratchDir dir;
  ASSERT_TRUE(open_or_create_project(dir.path()));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(publish_one(dir.path()));
  // Four writes plus the generation the project was created with.
  EXPECT_EQ(generation_names(dir.path()).size(), 5u);
  // The largest of several settings wins, and a dropped one no longer counts.
  auto two = hold_reclaim_setting(dir.path(), 2);
  {
    // With 2 and 4 both held, 4 counts: this write brings five generations to six, and the reclaim
    // cuts them to four.
    const auto four = hold_reclaim_setting(dir.path(), 4);
    ASSERT_TRUE(publish_one(dir.path()));
    EXPECT_EQ(generation_names(dir.path()).size(), 4u);
  }
  // Only the setting of 2 is left, so the fifth generation this write adds brings the count down
  // to two.
  ASSERT_TRUE(publish_one(dir.path()));
  EXPECT_EQ(generation_names(dir.path()).size(), 2u);
}

TEST(GenerationReclaimTest, AHeldHandleKeepsItsGenerationUntilItIsDropped) {
  MemoryScratchDir dir;
  ASSERT_TRUE(open_or_create_project(dir.path()));
  const auto setting = hold_reclaim_setting(dir.path(), 1);
  ASSERT_TRUE(publish_one(dir.path()));
  auto held = open_project_current(dir.path());
  ASSERT_TRUE(held);
  const std::string name = uuid_text(held->generation_uuid);
  // Each of these writes reclaims down to one generation and has to pass over the leased one.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(publish_one(dir.path()));
  EXPECT_TRUE(generation_names(dir.path()).contains(name));
  EXPECT_EQ(random_kill::check_handle(*held), "");
  *held = GenerationHandle{};
  // Dropping the handle only releases the lease; it is the reclaim of this next write that takes
  // the generation away.
  ASSERT_TRUE(publish_one(dir.path()));
  EXPECT_FALSE(generation_names(dir.path()).contains(name));
  // Opening a reclaimed generation by its UUID fails; it never reads another's files.
  EXPECT_FALSE(open_project_generation(dir.path(), *Uuid::parse(name), Sha256Digest{}));
}

TEST(GenerationReclaimTest, UnfinishedTransactionsKeepTheirParentAndTheChainDownToIt) {
  MemoryScratchDir dir;
  ASSERT_TRUE(open_or_create_project(dir.path()));
  const auto setting = hold_reclaim_setting(dir.path(), 1);
  ASSERT_TRUE(publish_one(dir.path()));
  // The temporary handle is gone at the end of this statement, so no lease of the test's own keeps
  // `base` alive later.
  const std::string base = uuid_text(open_project_current(dir.path())->generation_uuid);
  // An optimistic transaction staged on `base` whose writer is still at work.
  const PublicationRequest pending_request =
      random_kill::request_for(Uuid::new_v7(), Uuid::new_v7());
  auto begun = acquire_transaction_lock(dir.path(), pending_request,
                                        sha256(uuid_text(pending_request.transaction_uuid)));
  ASSERT_TRUE(begun);
  auto* pending = std::get_if<PendingPublication>(&*begun);
  // A begun publication can also be a receipt, when the transaction was already committed. This
  // one is new, so it must be pending.
  ASSERT_NE(pending, nullptr);
  pending->current = GenerationHandle{};  // only its journal speaks for it now
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(publish_one(dir.path()));
  const auto names = generation_names(dir.path());
  EXPECT_TRUE(names.contains(base));
  // Four generations stay although the setting asks for one: `base` and the three published on top
  // of it. Removing one in between would cut the parent chain from CURRENT to `base`.
  EXPECT_EQ(names, chain_of(dir.path(), 4));
  // Overwriting the result destroys the PendingPublication inside it, which plays the part of the
  // writer going away. `pending` points into it and must not be used after this.
  begun = fail(KwError::validation("dropped"));
  // Its writer gone, the next writer settles it and the chain is reclaimed.
  ASSERT_TRUE(publish_one(dir.path()));
  EXPECT_EQ(generation_names(dir.path()).size(), 1u);
}

TEST(GenerationReclaimTest, IncompleteAndForeignDirectoriesAreNeverTouched) {
  MemoryScratchDir dir;
  ASSERT_TRUE(open_or_create_project(dir.path()));
  const auto setting = hold_reclaim_setting(dir.path(), 1);
  // This directory has a proper generation name but a manifest cut off in the middle; `notes`
  // below has a name that is no UUID at all. The two have to be passed over for different reasons.
  const fs::path torn = dir.path() / "generations" / uuid_text(Uuid::new_v7());
  fs::create_directories(torn / "participants");
  testing::write_file(torn / "manifest.json", "{\"format\":");
  const fs::path foreign = dir.path() / "generations" / "notes";
  fs::create_directories(foreign);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(publish_one(dir.path()));
  EXPECT_TRUE(fs::exists(torn / "manifest.json"));
  EXPECT_TRUE(fs::exists(foreign));
  // CURRENT, the torn directory and `notes`.
  EXPECT_EQ(generation_names(dir.path()).size(), 3u);
}

// A generation whose lease file is not a plain file is not found whole: it stays, and a FIFO
// in its place never holds the reclaim up.
TEST(GenerationReclaimTest, AGenerationWithoutAPlainLeaseFileStays) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lease)> damage;
  };
  const Case cases[] = {
      {"missing", [](const fs::path& l) { fs::remove(l); }},
      {"a directory",
       [](const fs::path& l) {
         fs::remove(l);
         fs::create_directory(l);
       }},
      {"a FIFO",
       [](const fs::path& l) {
         fs::remove(l);
         // Opening a FIFO for reading blocks until a writer appears, so a reclaim that opened it
         // plainly would hang here.
         ASSERT_EQ(::mkfifo(l.c_str(), 0644), 0);
       }},
      {"a link to a plain file",
       [](const fs::path& l) {
         // Following the link would find a plain file, so the case passes only if the link itself
         // is noticed.
         testing::write_file(l.parent_path() / "elsewhere", "");
         fs::remove(l);
         fs::create_symlink(l.parent_path() / "elsewhere", l);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryScratchDir dir;
    ASSERT_TRUE(open_or_create_project(dir.path()));
    ASSERT_TRUE(publish_one(dir.path()));
    // The next write makes this generation an old one. No setting is held until after the damage,
    // so no earlier reclaim can have taken it or looked at it.
    const std::string name = uuid_text(open_project_current(dir.path())->generation_uuid);
    ASSERT_TRUE(publish_one(dir.path()));
    c.damage(dir.path() / "generations" / name / "lease.lock");
    const auto setting = hold_reclaim_setting(dir.path(), 1);
    ASSERT_TRUE(publish_one(dir.path()));
    const auto names = generation_names(dir.path());
    EXPECT_TRUE(names.contains(name));
    // CURRENT and the damaged generation; the first generation and the one between them are whole
    // and go.
    EXPECT_EQ(names.size(), 2u);
  }
}

// A reclaim that was killed may have left something under the name a generation moves to in
// staging/: it goes first, and nothing a link there points to is touched.
TEST(GenerationReclaimTest, WhatLiesInTheWayInStagingGoesFirst) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& target, const fs::path& outside)> place;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& t, const fs::path&) { testing::write_file(t, "x"); }},
      {"an empty directory", [](const fs::path& t, const fs::path&) { fs::create_directory(t); }},
      {"a half-removed generation",
       [](const fs::path& t, const fs::path&) {
         fs::create_directories(t / "participants" / "topology");
         testing::write_file(t / "participants" / "topology" / "nodes.parquet", "x");
       }},
      {"a link to a directory outside",
       [](const fs::path& t, const fs::path& outside) {
         fs::create_directory_symlink(outside, t);
       }},
      {"a dangling link",
       [](const fs::path& t, const fs::path& outside) { fs::create_symlink(outside / "gone", t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryScratchDir dir;
    MemoryScratchDir outside;
    // Shows whether a removal followed the link out of the project; it is read back at the end of
    // each case.
    testing::write_file(outside.path() / "kept", "kept");
    ASSERT_TRUE(open_or_create_project(dir.path()));
    ASSERT_TRUE(publish_one(dir.path()));
    const std::string name = uuid_text(open_project_current(dir.path())->generation_uuid);
    ASSERT_TRUE(publish_one(dir.path()));
    fs::create_directories(dir.path() / "staging");
    // This is the exact name the generation will be moved to. A directory cannot be renamed onto a
    // file, a link or a directory with something in it, so the move works only once the way is
    // clear.
    c.place(dir.path() / "staging" / (std::string(kReclaimedPrefix) + name), outside.path());
    const auto setting = hold_reclaim_setting(dir.path(), 1);
    ASSERT_TRUE(publish_one(dir.path()));
    EXPECT_EQ(generation_names(dir.path()).size(), 1u);
    wait_for_reclaim_removals();
    EXPECT_FALSE(reclaim_left_in_staging(dir.path()));
    EXPECT_EQ(testing::read_file(outside.path() / "kept"), "kept");
  }
}

// What a killed reclaim left in staging/ goes after the open that finds it returns: the open
// hands it to the removal helper (busy here with a large tree, so the hand-over shows) instead
// of waiting for the file system to free it.
TEST(GenerationReclaimTest, AnOpenLeavesAKilledReclaimsTreesToTheHelper) {
  MemoryScratchDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(open_or_create_project(root));
  ASSERT_TRUE(publish_one(root));
  const fs::path left =
      root / "staging" / (std::string(kReclaimedPrefix) + uuid_text(Uuid::new_v7()));
  fs::create_directories(left / "participants" / "graph");
  testing::write_file(left / "participants" / "graph" / "snapshot.arrow", "x");
  const fs::path busy = root / "staging" / "reclaim-busy";
  // Makes 40 directories of 500 files, 20,000 in all. The two checks after the open count on the
  // helper still being at work in here.
  for (int d = 0; d < 40; ++d) {
    fs::create_directories(busy / std::to_string(d));
    for (int f = 0; f < 500; ++f) {
      testing::write_file(busy / std::to_string(d) / std::to_string(f), "");
    }
  }
  // Queued before the open, so the helper already has this tree to work through when the open
  // hands over `left`.
  remove_reclaimed_later(root / "generations", {busy});
  ASSERT_TRUE(open_or_create_project(root));
  EXPECT_TRUE(fs::exists(left)) << "the open removed the tree itself";
  EXPECT_TRUE(reclaim_removal_pending(left));
  wait_for_reclaim_removals();
  EXPECT_FALSE(reclaim_left_in_staging(root));
}

// A pinned generation is looked at by every reclaim while it stays; one whose manifest breaks
// meanwhile is no longer found complete once its pin drops, and stays.
TEST(GenerationReclaimTest, AManifestBrokenWhilePinnedKeepsItsGeneration) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& manifest)> damage;
  };
  // The first damage keeps the inode and changes the bytes, the second puts a new inode under the
  // name. A remembered verdict that compared only one of the two could miss a case.
  const Case cases[] = {
      {"rewritten in place", [](const fs::path& m) { testing::write_file(m, "{\"format\":"); }},
      {"replaced by another file",
       [](const fs::path& m) {
         const fs::path other = m.parent_path() / "other.json";
         testing::write_file(other, "{}");
         fs::rename(other, m);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryScratchDir dir;
    ASSERT_TRUE(open_or_create_project(dir.path()));
    const auto setting = hold_reclaim_setting(dir.path(), 1);
    ASSERT_TRUE(publish_one(dir.path()));
    auto held = open_project_current(dir.path());
    ASSERT_TRUE(held);
    const std::string name = uuid_text(held->generation_uuid);
    // Gives two reclaims the chance to see the pinned generation while its manifest is still
    // whole.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(publish_one(dir.path()));
    c.damage(dir.path() / "generations" / name / "manifest.json");
    *held = GenerationHandle{};
    // The pin is gone by now, so only the broken manifest can keep the generation through this
    // reclaim.
    ASSERT_TRUE(publish_one(dir.path()));
    EXPECT_TRUE(generation_names(dir.path()).contains(name));
  }
}

TEST(GenerationReclaimTest, AFailedReclaimLeavesTheWriteCommittedAndIsFinishedLater) {
  MemoryScratchDir dir;
  ASSERT_TRUE(open_or_create_project(dir.path()));
  const auto setting = hold_reclaim_setting(dir.path(), 1);
  // Each step of a reclaim failed in turn: the move, the flush after the moves, a removal.
  const std::vector<std::pair<std::optional<testing::NamedStep>, testing::NamedStep>> steps = {
      {std::nullopt, {"rename", "staging/reclaim-"}},
      {testing::NamedStep{"rename", "staging/reclaim-"}, {"sync_dir", "generations"}},
      {std::nullopt, {"remove", "staging/reclaim-"}},
  };
  // `after` names a step that has to come before `at` may fail. It ties the failing flush of
  // generations/ to the reclaim's moves, and not to an earlier flush of the same directory.
  for (const auto& [after, at] : steps) {
    SCOPED_TRACE(at.kind);
    std::optional<Result<PublicationReceipt>> receipt;
    {
      // The hook lives only for this block, so the reclaim that finishes the work below runs
      // without the injected failure.
      const ScopedIoFaultHook hook(testing::interrupt_hook(after, at, testing::Interruption::kFail));
      receipt = publish_one(dir.path());
    }
    ASSERT_TRUE(*receipt) << receipt->error().to_string();
    // The receipt alone could be wrong about the commit; CURRENT has to name the same generation.
    EXPECT_EQ(uuid_text(open_project_current(dir.path())->generation_uuid),
              uuid_text((*receipt)->generation_uuid));
    ASSERT_TRUE(reclaim_generations_now(dir.path()));
    EXPECT_EQ(generation_names(dir.path()).size(), 1u);
    wait_for_reclaim_removals();
    EXPECT_FALSE(reclaim_left_in_staging(dir.path()));
  }
}

// Reopening reclaims down to two generations, which is the number verify expects. No acknowledged
// transactions are passed, since a killed write may or may not have committed. A failed ASSERT
// returns only from this helper, so callers look at HasFailure themselves.
void verify_round(const fs::path& root, const std::string& at) {
  ASSERT_EQ(reclaim_kill::reopen(root), "") << at;
  std::string problems;
  for (const auto& p : reclaim_kill::verify(root, {})) problems += p + "\n";
  EXPECT_EQ(problems, "") << at;
}

size_t count_steps(const std::function<void()>& body) {
  size_t steps = 0;
  // The hook is called at each I/O step; returning no error lets the step go ahead, so `body` runs
  // as usual while it is counted.
  const ScopedIoFaultHook hook([&](std::string_view, const fs::path&) -> std::optional<IoError> {
    ++steps;
    return std::nullopt;
  });
  body();
  return steps;
}

// Runs `body` in a child killed at its n-th step.
int kill_at_step(size_t n, const std::function<void()>& body) {
  // Counting starts at zero: with n = 3 the hook lets three calls pass and the child dies in the
  // fourth. A body with n steps or fewer finishes, and the child returns 0.
  return testing::run_in_child([&] {
    size_t steps = 0;
    const ScopedIoFaultHook hook([&](std::string_view, const fs::path&) -> std::optional<IoError> {
      // _exit runs no destructors and no exit handlers, so files stay as they are on disk, much as
      // after a kill.
      if (steps++ == n) ::_exit(testing::kKilledStatus);
      return std::nullopt;
    });
    body();
    return 0;
  });
}

TEST(GenerationReclaimTest, KilledAtEachStepOfAPublicationThatReclaims) {
  MemoryScratchDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(open_or_create_project(root));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(publish_one(root));
  const auto publish_with_reclaim = [&](bool optimistic) {
    // Held inside the lambda, so the setting exists only while this write runs. The three writes
    // above reclaim nothing.
    const auto setting = hold_reclaim_setting(root, 2);
    (void)publish_one(root, optimistic);
  };
  for (const bool optimistic : {false, true}) {
    ASSERT_EQ(reclaim_kill::reopen(root), "");
    const size_t steps = count_steps([&] { publish_with_reclaim(optimistic); });
    // Guards against a hook that sees next to nothing, which would leave the loop below with
    // hardly any kill points.
    ASSERT_GT(steps, 20u);
    // Goes a little past the counted steps, so runs that finish unharmed are covered too; that is
    // why status 0 is accepted.
    for (size_t n = 0; n < steps + 2; ++n) {
      const std::string at = (optimistic ? "optimistic step " : "step ") + std::to_string(n) + ": ";
      const int status = kill_at_step(n, [&] { publish_with_reclaim(optimistic); });
      ASSERT_TRUE(status == testing::kKilledStatus || status == 0) << at << status;
      verify_round(root, at);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(GenerationReclaimTest, KilledAtEachStepOfAReclaimAtOpen) {
  MemoryScratchDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(open_or_create_project(root));
  const auto reclaim_at_open = [](const fs::path& at) {
    const auto setting = hold_reclaim_setting(at, 2);
    (void)open_or_create_project(at);
    (void)reclaim_generations_now(at);
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(publish_one(root));
  // The steps of the open and its reclaim, counted on a copy of the project at rest.
  wait_for_reclaim_removals();
  MemoryScratchDir probe;
  // Counting on `root` itself would reclaim the very generations the first kill is meant to
  // interrupt.
  fs::copy(root, probe.path(), fs::copy_options::recursive);
  const size_t steps = count_steps([&] { reclaim_at_open(probe.path()); });
  ASSERT_GT(steps, 5u);
  for (size_t n = 0; n < steps + 2; ++n) {
    const std::string at = "step " + std::to_string(n) + ": ";
    // Three generations more than the open keeps, published without a reclaim.
    while (generation_names(root).size() < 5) ASSERT_TRUE(publish_one(root));
    const int status = kill_at_step(n, [&] { reclaim_at_open(root); });
    ASSERT_TRUE(status == testing::kKilledStatus || status == 0) << at << status;
    verify_round(root, at);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(GenerationReclaimTest, WritersKilledAtRandomMomentsLoseNoAcknowledgedWrite) {
  MemoryScratchDir dir;
  // Kill delays run from 0 to 4,000 microseconds. Of the 300 rounds, the 100 with round % 3 == 2
  // use the optimistic writer, and the 30 with round % 10 == 9 first wait for an acknowledgement.
  const reclaim_kill::Report report = reclaim_kill::run(dir.path(), 300, 20261229, 4'000);
  std::string failures;
  for (const auto& f : report.failures) failures += f + "\n";
  EXPECT_EQ(failures, "");
  // The loop also ends early, without a recorded failure, if a pipe cannot be made; the round
  // count shows that.
  EXPECT_EQ(report.rounds, 300u);
  EXPECT_GT(report.acknowledged, 0u);
}

TEST(GenerationReclaimTest, AReaderInAnotherProcessKeepsItsGenerationAcross50Writes) {
  MemoryScratchDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(open_or_create_project(root));
  ASSERT_TRUE(publish_one(root));
  const std::string held = uuid_text(open_project_current(root)->generation_uuid);
  // `ready` tells the parent that the reader has its lease; closing `stop` tells the reader to
  // finish.
  int ready[2];
  int stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t reader = ::fork();
  // The child must close its own write end of `stop`, or it would never see end of file there.
  if (reader == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    auto handle = open_project_current(root);
    if (!handle || uuid_text(handle->generation_uuid) != held) ::_exit(2);
    (void)::write(ready[1], "r", 1);
    ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
    size_t reads = 0;
    while (true) {
      if (!random_kill::check_handle(*handle).empty()) ::_exit(1);
      ++reads;
      char byte = 0;
      // The non-blocking read gives 0 only once the parent has closed its end; until then it fails
      // and the loop goes on. Status 3 means the generation was not checked at least twice.
      if (::read(stop[0], &byte, 1) == 0) ::_exit(reads > 1 ? 0 : 3);
    }
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char byte = 0;
  // No write may start before the reader holds its lease. If the child ends early instead, its end
  // of the pipe closes and the read gives 0, which fails the test rather than hanging it.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto setting = hold_reclaim_setting(root, 2);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(publish_one(root, i % 2 == 0));
  EXPECT_TRUE(generation_names(root).contains(held));
  // CURRENT, its parent and the generation the reader holds, which by then lies far down the
  // chain.
  EXPECT_EQ(generation_names(root).size(), 3u);
  ::close(stop[1]);
  int status = 0;
  ::waitpid(reader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The reader's lease ended with its process, so this write's reclaim is free to take the
  // generation.
  ASSERT_TRUE(publish_one(root));
  EXPECT_FALSE(generation_names(root).contains(held));
}

}  // namespace
}  // namespace kw::storage::reclaim_test
