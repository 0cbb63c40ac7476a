// Every mutating step of creation and publication, made to fail in-process or to kill the
// process: afterwards the project opens at its last published generation, nothing published
// is lost, and repeating the interrupted operation succeeds.
#include <gtest/gtest.h>

#include <cerrno>

#include "storage/project/publication/participants.h"
#include "storage/project/project_open.h"
#include "storage/project/publication_test_util.h"
#include "storage/project/reclaim_removal.h"
#include "storage/records/journal_record.h"

namespace kw::storage::crash_recovery_test {
namespace {

namespace fs = std::filesystem;
using testing::publish_request;
using testing::request_with;
using testing::TempDir;

// Runs creation and publication over and over, interrupting a different I/O step on each pass,
// then checks what is left on disk. A pass without faults first counts the calls that reach the
// I/O fault hook, and that count bounds the loops over step numbers. The loops then use a fresh
// directory per step, interrupt one call by an error or by ending a forked child, and reopen the
// project in the test process. This relies on the counted run and the interrupted run meeting
// their steps in the same order. The last test injects no faults and looks at which journals
// remain after many writes.
enum class Interruption { kFail, kKill };

// A step is one call of the hook. Returning nullopt lets the operation go ahead, so the run
// completes normally while it is counted. Valid targets for interrupt_at are 0 up to the returned
// count minus one.
size_t count_steps(const std::function<void()>& run) {
  size_t steps = 0;
  const ScopedIoFaultHook hook([&](std::string_view, const fs::path&) -> std::optional<IoError> {
    ++steps;
    return std::nullopt;
  });
  run();
  return steps;
}

// Runs `run` with step `target` interrupted.
void interrupt_at(size_t target, Interruption how, const std::function<void()>& run) {
  // The counter lives inside the closure, so each call of interrupt_at starts again from zero.
  const auto hook_body = [target, how, seen = size_t{0}](std::string_view,
                                                          const fs::path&) mutable
      -> std::optional<IoError> {
    // Zero-based and hit once: with target 3, three calls pass, the fourth is interrupted and
    // later ones pass again. In the failing mode, the cleanup that follows the error therefore
    // runs without further faults.
    if (seen++ != target) return std::nullopt;
    // _exit runs no destructors and no exit handlers, so no scope guard gets to tidy up, as in a
    // real kill.
    if (how == Interruption::kKill) ::_exit(0);
    return IoError::from_errno(EIO);
  };
  if (how == Interruption::kFail) {
    const ScopedIoFaultHook hook(hook_body);
    run();
    return;
  }
  // The kill must end only a forked child, because the parent still has to inspect the directory.
  // The child's status is ignored: it is 0 whether the step was reached or the run finished.
  testing::run_in_child([&] {
    const ScopedIoFaultHook hook(hook_body);
    run();
    return 0;
  });
}

// A missing directory gives the same empty list as an empty one. Sorting is needed because
// directory iteration has no defined order and callers compare whole vectors.
std::vector<std::string> directory_names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Scratch names left in the directories whose records are replaced, once the removal helper
// is done with what it was handed.
std::vector<std::string> scratch_left(const fs::path& root) {
  wait_for_reclaim_removals();
  std::vector<std::string> out;
  // Looks only at the direct entries of these two directories and does not descend into
  // generations.
  for (const fs::path& dir : {root, root / "transactions"}) {
    for (const auto& name : directory_names(dir)) {
      if (name.starts_with(".atomicwrite")) out.push_back(name);
    }
  }
  return out;
}

TEST(CrashRecoveryTest, EveryStepOfCreation) {
  const size_t steps = count_steps([] {
    TempDir dir;
    EXPECT_TRUE(open_or_create_project(dir.path()));
  });
  // Without a lower bound, a hook that was never called would leave the loops below with nothing
  // to do and the test would pass.
  ASSERT_GT(steps, 10u);
  for (const Interruption how : {Interruption::kFail, Interruption::kKill}) {
    for (size_t step = 0; step < steps; ++step) {
      SCOPED_TRACE(std::string(how == Interruption::kKill ? "killed" : "failed") + " at step " +
                   std::to_string(step));
      TempDir dir;
      // The result is dropped because an interrupted call may report an error; only the state on
      // disk matters here.
      interrupt_at(step, how, [&] { (void)open_or_create_project(dir.path()); });
      auto handle = open_or_create_project(dir.path());
      ASSERT_TRUE(handle) << handle.error();
      EXPECT_TRUE(verify_participant_inventory(*handle));
      auto participants = list_participants(*handle);
      ASSERT_TRUE(participants) << participants.error();
      EXPECT_EQ(participants->size(), 2u);
      // Exactly one name is allowed, so a generation directory left by the interrupted attempt
      // would show up as a second one.
      EXPECT_EQ(directory_names(dir.path() / "generations"),
                std::vector<std::string>{uuid_text(handle->generation_uuid)});
    }
  }
}

// A new project's first generation and its manifest digest.
auto fresh_project(const fs::path& root) {
  // The handle ends with this function and only copies of its UUID and digest go back, so callers
  // hold nothing open on the generation.
  auto handle = create_project_layout(root, true, std::nullopt);
  EXPECT_TRUE(handle);
  return std::pair(handle->generation_uuid, handle->manifest_sha256);
}

// The I/O steps of making a new project, which a publication's count of steps starts with.
size_t fresh_project_steps() {
  return count_steps([] {
    TempDir dir;
    fresh_project(dir.path());
  });
}

TEST(CrashRecoveryTest, EveryStepOfPublication) {
  const size_t steps = count_steps([&] {
    TempDir dir;
    fresh_project(dir.path());
    EXPECT_TRUE(publish_request(dir.path(), request_with("payload")));
  });
  const size_t creation_steps = fresh_project_steps();
  // Also keeps the unsigned subtraction below from wrapping. If creation took 30 steps and both
  // together 75, the loop would cover publication steps 0 to 44.
  ASSERT_GT(steps, creation_steps + 10);
  for (const Interruption how : {Interruption::kFail, Interruption::kKill}) {
    for (size_t step = 0; step < steps - creation_steps; ++step) {
      SCOPED_TRACE(std::string(how == Interruption::kKill ? "killed" : "failed") + " at step " +
                   std::to_string(step));
      TempDir dir;
      const auto [first, first_digest] = fresh_project(dir.path());
      // Built once and kept outside the interrupted call, so the retry below carries the same
      // transaction and generation UUIDs.
      const PublicationRequest request = request_with("payload");
      interrupt_at(step, how, [&] { (void)publish_request(dir.path(), request); });

      // The project opens at one of the two generations, and the first is intact.
      auto current = open_project_current(dir.path());
      ASSERT_TRUE(current) << current.error();
      // Both outcomes are right: the interruption may come before or after CURRENT is switched to
      // the new generation.
      EXPECT_TRUE(current->generation_uuid == first ||
                  current->generation_uuid == request.generation_uuid);
      // Opened by UUID and digest rather than through CURRENT, so the first generation is checked
      // even when the new one is already current.
      auto old = open_project_generation(dir.path(), first, first_digest);
      ASSERT_TRUE(old) << old.error();
      EXPECT_TRUE(list_participants(*old));
      // Assigning an error destroys the open handles, so neither generation is still held by this
      // test when recovery and the retry run.
      current = fail(KwError::storage("released"));
      old = fail(KwError::storage("released"));

      // Opening the project settles the interrupted transaction (every other step); otherwise
      // the retry below does it.
      if (step % 2 == 0) {
        ASSERT_TRUE(open_or_create_project(dir.path()));
        auto journal = read_journal_record(dir.path() / "transactions" /
                                           (request.transaction_uuid.to_string() + ".json"));
        // An early interruption may leave no journal to read. One that does read must have reached
        // a final phase, not one in between.
        if (journal) {
          EXPECT_TRUE(journal->phase == JournalPhase::kPublished ||
                      journal->phase == JournalPhase::kAborted);
        }
        EXPECT_EQ(directory_names(dir.path() / "trash"), std::vector<std::string>{});
      }

      // Repeating the same transaction finishes it.
      auto receipt = publish_request(dir.path(), request);
      ASSERT_TRUE(receipt) << receipt.error();
      auto after = open_project_current(dir.path());
      ASSERT_TRUE(after);
      EXPECT_EQ(after->generation_uuid, request.generation_uuid);
      // The receipt must describe the generation CURRENT names, whether the retry did the
      // publishing or found it done.
      EXPECT_EQ(after->manifest_sha256, receipt->manifest_sha256);
      EXPECT_TRUE(verify_participant_inventory(*after));
      auto loaded = find_participant(*after, "knowledge", "assertions");
      ASSERT_TRUE(loaded && *loaded);
      EXPECT_EQ((*loaded)->bytes, "payload");
      EXPECT_EQ(directory_names(dir.path() / "trash"), std::vector<std::string>{});
      // Sorted to match directory_names. The exact comparison shows both that the first generation
      // survived and that the retry left no extra one.
      std::vector<std::string> generations = {uuid_text(first), uuid_text(request.generation_uuid)};
      std::sort(generations.begin(), generations.end());
      EXPECT_EQ(directory_names(dir.path() / "generations"), generations);
      EXPECT_EQ(scratch_left(dir.path()), std::vector<std::string>{});
    }
  }
}

std::vector<std::string> journal_names(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& name : directory_names(root / "transactions")) {
    if (name.ends_with(".json")) out.push_back(std::move(name));
  }
  return out;
}

// Differs from request_with only in clearing replayable, which is what decides whether the journal
// stays after publication.
PublicationRequest one_call_request(std::string bytes) {
  PublicationRequest request = request_with(std::move(bytes));
  request.replayable = false;
  return request;
}

// A write under a UUID of its own call leaves no journal once published; killed or failed at any
// step, it leaves one that recovery settles (or none), and never a generation CURRENT lost.
TEST(CrashRecoveryTest, EveryStepOfAPublicationNobodyReplays) {
  const size_t steps = count_steps([&] {
    TempDir dir;
    fresh_project(dir.path());
    EXPECT_TRUE(publish_request(dir.path(), one_call_request("payload")));
    // Checks the uninterrupted case during the counting run, before any step is made to fail.
    EXPECT_EQ(journal_names(dir.path()), std::vector<std::string>{});
  });
  const size_t creation_steps = fresh_project_steps();
  for (const Interruption how : {Interruption::kFail, Interruption::kKill}) {
    for (size_t step = 0; step < steps - creation_steps; ++step) {
      SCOPED_TRACE(std::string(how == Interruption::kKill ? "killed" : "failed") + " at step " +
                   std::to_string(step));
      TempDir dir;
      const auto [first, first_digest] = fresh_project(dir.path());
      const PublicationRequest request = one_call_request("payload");
      interrupt_at(step, how, [&] { (void)publish_request(dir.path(), request); });

      // Runs for each step here, unlike in the test above, because no retry follows that could
      // settle the transaction instead.
      ASSERT_TRUE(open_or_create_project(dir.path()));
      auto current = open_project_current(dir.path());
      ASSERT_TRUE(current) << current.error();
      // What CURRENT names decides the later expectations: the journal's phase and the set of
      // generation directories must both agree with it.
      const bool published = current->generation_uuid == request.generation_uuid;
      EXPECT_TRUE(published || current->generation_uuid == first);
      EXPECT_TRUE(verify_participant_inventory(*current));
      auto old = open_project_generation(dir.path(), first, first_digest);
      ASSERT_TRUE(old) << old.error();
      current = fail(KwError::storage("released"));
      old = fail(KwError::storage("released"));
      const fs::path journal =
          dir.path() / "transactions" / (request.transaction_uuid.to_string() + ".json");
      if (fs::exists(journal)) {
        auto record = read_journal_record(journal);
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record->phase, published ? JournalPhase::kPublished : JournalPhase::kAborted);
      }
      std::vector<std::string> generations = {uuid_text(first)};
      // An unpublished generation must be gone from the directory after recovery, not merely
      // unreferenced.
      if (published) generations.push_back(uuid_text(request.generation_uuid));
      std::sort(generations.begin(), generations.end());
      EXPECT_EQ(directory_names(dir.path() / "generations"), generations);
      EXPECT_EQ(directory_names(dir.path() / "trash"), std::vector<std::string>{});

      // The next write of the project goes through and leaves nothing behind of its own.
      const PublicationRequest next = one_call_request("next");
      ASSERT_TRUE(publish_request(dir.path(), next));
      EXPECT_FALSE(fs::exists(dir.path() / "transactions" /
                              (next.transaction_uuid.to_string() + ".json")));
      EXPECT_EQ(scratch_left(dir.path()), std::vector<std::string>{});
    }
  }
}

// The journals left after a run of writes: one per replayable transaction, which still answers
// its replay, and none per write nobody can replay, also beside journals written before.
TEST(CrashRecoveryTest, JournalsLeftAfterManyWrites) {
  struct Case {
    const char* name;
    size_t replayable_writes;
    size_t one_call_writes;
  };
  // In the mixed case 6 + 40 = 46 writes are published and 6 journals must remain.
  for (const Case& c : {Case{"one-call writes only", 0, 40}, Case{"replayable only", 6, 0},
                        Case{"replayable, then one-call", 6, 40}}) {
    SCOPED_TRACE(c.name);
    testing::NewProject project;
    std::vector<PublicationRequest> kept;
    for (size_t i = 0; i < c.replayable_writes; ++i) {
      kept.push_back(request_with("r" + std::to_string(i)));
      ASSERT_TRUE(publish_request(project.root, kept.back()));
    }
    for (size_t i = 0; i < c.one_call_writes; ++i) {
      auto receipt = publish_request(project.root, one_call_request("w" + std::to_string(i)));
      ASSERT_TRUE(receipt) << receipt.error();
      EXPECT_FALSE(receipt->replayed);
    }
    EXPECT_EQ(journal_names(project.root).size(), c.replayable_writes);
    ASSERT_TRUE(open_or_create_project(project.root));
    // Counted again after reopening, since opening settles transactions and must not drop journals
    // still needed for replays.
    EXPECT_EQ(journal_names(project.root).size(), c.replayable_writes);
    for (const auto& request : kept) {
      auto replay = publish_request(project.root, request);
      ASSERT_TRUE(replay) << replay.error();
      EXPECT_TRUE(replay->replayed);
      auto found = find_published_transaction(project.root, request.transaction_uuid);
      ASSERT_TRUE(found && *found);
      // The answer must name the transaction's own generation, not the current one: in the mixed
      // case r0 is looked up after 45 later publications.
      EXPECT_EQ((*found)->generation_uuid, request.generation_uuid);
    }
  }
}

}  // namespace
}  // namespace kw::storage::crash_recovery_test
