/*
 * Drives registry commits in temporary directories, stops them at a chosen I/O step by an injected
 * error or by killing a child process, and checks what a later recovery or reader finds. A fault
 * hook numbers the mutating steps from zero; a trial run measures how many there are and where the
 * commit point lies, and the tests then walk through those numbers, starting from fresh
 * directories. The lock tests at the end check the order in which writer.lock and checkpoints.lock
 * are taken, handed off and given back, since commits and settlements run under them.
 */
#include "storage/checkpoints/registry_commit.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "storage/checkpoints/checkpoint_locks.h"
#include "storage/project/file_io.h"
#include "storage/project/project_test_util.h"
#include "storage/records/registry_intent.h"

namespace kw::storage::registry_commit_test {
namespace {

namespace fs = std::filesystem;
using testing::fails_with;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::tree;
using testing::write_file;

// Each id serves both as the operation of a create and as the transaction of the commit that
// stores it: kFirst for the base registry, kSecond for the one under test.
const Uuid kFirst = Uuid::parse("0191d3b2-7c3e-7a10-8b2c-000000000001").value();
const Uuid kSecond = Uuid::parse("0191d3b2-7c3e-7a10-8b2c-000000000002").value();

// The registry after one more create of `name` under operation `op`.
Registry with_checkpoint(Registry registry, const std::string& name, const Uuid& op) {
  // Takes the registry by value, so the caller's copy stays as the old state to compare with. Only
  // the name and the operation differ between creates; the generation fields are the same for all
  // of them.
  CheckpointCreate create;
  create.create_operation_uuid = op;
  create.name = name;
  create.generation_uuid = Uuid::parse("0191d3b2-7c3e-7a10-8b2c-0000000000aa").value();
  create.generation_manifest_sha256 = std::string(64, 'a');
  create.created_at = 1'700'000'000'000'000;
  // A non-fatal check, because the ASSERT macros return without a value and cannot be used in a
  // function that returns a registry.
  EXPECT_TRUE(registry_create_checkpoint(registry, create));
  return registry;
}

// Kinds of I/O that take a step number. Others, such as "unlock", pass uncounted, so a step number
// always stands for a point where the disk state or its durability may change.
bool is_mutating(std::string_view kind) {
  return kind == "create" || kind == "write" || kind == "fsync" || kind == "sync_dir" ||
         kind == "rename" || kind == "remove";
}

// Counts the commit's mutating steps inside `dir`; `on_step` decides what the k-th one does.
struct StepCounter {
  // The directory whose steps are counted. It matches itself and its direct children only: with
  // /t/checkpoints, /t/checkpoints/registry.json counts, while /t/locks/writer.lock does not, so
  // taking the locks never shifts the numbering.
  fs::path dir;
  int seen = 0;
  bool inside(const fs::path& path) const {
    return path == dir || path.parent_path() == dir;
  }
};

// Runs a real commit with a hook that only counts: returning nullopt lets the operation go ahead.
// The result is an exclusive bound, so n steps are numbered 0 to n - 1.
int count_commit_steps(const fs::path& dir, const Registry& next, const Uuid& txn) {
  StepCounter counter{dir};
  ScopedIoFaultHook hook([&](std::string_view kind, const fs::path& path) -> std::optional<IoError> {
    if (is_mutating(kind) && counter.inside(path)) ++counter.seen;
    return std::nullopt;
  });
  EXPECT_TRUE(commit_checkpoint_registry(dir, next, txn));
  return counter.seen;
}

// What a settled checkpoints directory may hold: the pair, or nothing before the first commit.
void expect_settled(const fs::path& dir, const Registry& old_registry, const Registry& new_registry,
                    bool had_registry) {
  // Reading comes first because it decides which listing is right: without an earlier commit, the
  // old state is an empty registry with no files at all, not a stored pair that holds an empty
  // one.
  auto read = read_checkpoint_registry(dir);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(*read == old_registry || *read == new_registry);
  const std::vector<std::string> pair = {"registry.json", "registry.json.sha256"};
  if (!had_registry && *read == old_registry) {
    EXPECT_EQ(tree(dir), std::vector<std::string>{});
  } else {
    EXPECT_EQ(tree(dir), pair);
  }
}

// State of the directory before the commit under test. The first commit has no registry.json to
// replace, so it may go through other steps than a later one and is probed separately.
struct Start {
  const char* label;
  bool had_registry;
};
const Start kStarts[] = {{"first commit", false}, {"second commit", true}};

// The commit's mutating steps, and which of them moves the staged registry onto registry.json:
// a commit stopped after that step is committed, one stopped at it or before is not.
struct CommitSteps {
  // The count is exclusive and commit_point is a zero-based index below it; -1 means that no
  // rename onto registry.json was seen.
  int count = 0;
  int commit_point = -1;
};

// Commits once in a scratch directory to learn the step numbers. The base commit runs before the
// hook is installed, so its steps are not counted.
CommitSteps probe_commit_steps(bool had_registry, const Registry& base, const Registry& next) {
  TempDir probe;
  if (had_registry) {
    EXPECT_TRUE(commit_checkpoint_registry(probe.path(), base, kFirst));
  }
  CommitSteps steps;
  ScopedIoFaultHook hook([&](std::string_view kind,
                             const fs::path& path) -> std::optional<IoError> {
    if (!is_mutating(kind) || !StepCounter{probe.path()}.inside(path)) return std::nullopt;
    // Recorded before the increment, so it is the rename's own index. If ten steps come before it,
    // commit_point is 10: stopping at k = 10 leaves the old registry, stopping at k = 11 leaves
    // the new one.
    if (kind == "rename" && path.filename() == "registry.json") steps.commit_point = steps.count;
    ++steps.count;
    return std::nullopt;
  });
  EXPECT_TRUE(commit_checkpoint_registry(probe.path(), next, kSecond));
  return steps;
}

// Fails the `k`-th mutating step inside `dir` while it lives.
class FailingStep {
 public:
  // The hook's callback reads counter_ and k_ through `this`, so hook_ is declared last: it is
  // built after them and destroyed before them. Exactly one step fails; the ones after it go
  // through, including any cleanup that the code under test attempts.
  FailingStep(const fs::path& dir, int k)
      : counter_{dir},
        k_(k),
        hook_([this](std::string_view kind, const fs::path& path) -> std::optional<IoError> {
          if (!is_mutating(kind) || !counter_.inside(path)) return std::nullopt;
          if (counter_.seen++ == k_) return IoError::other("injected");
          return std::nullopt;
        }) {}
  // True once step k was attempted. With k = 3, a run of only three steps (0, 1, 2) ends with seen
  // at 3 and was never disturbed.
  bool reached() const { return counter_.seen > k_; }

 private:
  StepCounter counter_;
  int k_;
  ScopedIoFaultHook hook_;
};

// A commit failing at each step, then its settlement failing at each of its own steps, then a
// settlement that runs through: the registry is the committed one exactly when the commit got
// past its rename onto registry.json.
TEST(RegistryCommitTest, FailureAtEveryStepLeavesOldOrNewAfterRecovery) {
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.label);
    const Registry base = start.had_registry ? with_checkpoint(Registry{}, "a", kFirst) : Registry{};
    const Registry next = with_checkpoint(base, "b", kSecond);
    const CommitSteps steps = probe_commit_steps(start.had_registry, base, next);
    // Guards against an empty test: if the hook saw few steps or none, the loop below would pass
    // without having checked much.
    ASSERT_GE(steps.count, 11);
    for (int k = 0; k < steps.count; ++k) {
      const Registry& expected = k > steps.commit_point ? next : base;
      // Has no upper bound because the settlement's length depends on where the commit stopped.
      // The loop ends at the first j that the settlement does not reach.
      for (int j = 0;; ++j) {
        SCOPED_TRACE("failing step " + std::to_string(k) + ", then settlement step " +
                     std::to_string(j));
        TempDir dir;
        if (start.had_registry) {
          ASSERT_TRUE(commit_checkpoint_registry(dir.path(), base, kFirst));
        }
        {
          const FailingStep failing(dir.path(), k);
          // The commit must report failure even for a k past the commit point, where the new
          // registry stands nevertheless. A caller therefore cannot read an error as "nothing was
          // written".
          EXPECT_FALSE(commit_checkpoint_registry(dir.path(), next, kSecond));
        }
        bool reached = false;
        {
          const FailingStep failing(dir.path(), j);
          const bool settled = recover_checkpoint_registry_txn(dir.path()).has_value();
          reached = failing.reached();
          // An error at a step the settlement reaches must be reported, not swallowed; if step j
          // is never reached, the settlement must succeed.
          EXPECT_EQ(settled, !reached);
        }
        // Runs without a fault, also when the settlement above already succeeded, so recovery must
        // be repeatable on a settled directory.
        ASSERT_TRUE(recover_checkpoint_registry_txn(dir.path()));
        expect_settled(dir.path(), base, next, start.had_registry);
        EXPECT_EQ(read_checkpoint_registry(dir.path()).value(), expected);
        if (!reached) break;
      }
    }
  }
}

// The child ends with _exit, so no destructor or error path cleans up: staged files stay as they
// were and the kernel alone drops the locks. This differs from an injected error, after which the
// commit can still tidy up.
TEST(RegistryCommitTest, ChildKilledAtEveryStepLeavesOldOrNewForTheNextWriter) {
  const Registry base = with_checkpoint(Registry{}, "a", kFirst);
  const Registry next = with_checkpoint(base, "b", kSecond);
  int steps = 0;
  {
    TempDir probe;
    ASSERT_TRUE(commit_checkpoint_registry(probe.path(), base, kFirst));
    steps = count_commit_steps(probe.path(), next, kSecond);
  }
  for (int k = 0; k < steps; ++k) {
    SCOPED_TRACE("killed before step " + std::to_string(k));
    TempDir dir;
    const fs::path checkpoints = dir.path() / "checkpoints";
    fs::create_directories(checkpoints);
    ASSERT_TRUE(commit_checkpoint_registry(checkpoints, base, kFirst));
    // Child status: 3 when the locks were not obtained, 4 when the commit ended without reaching
    // step k, 7 when it died at step k. Only 7 is a valid trial.
    const int status = run_in_child([&] {
      auto guard = lock_checkpoint_mutation(dir.path());
      if (!guard) return 3;
      StepCounter counter{checkpoints};
      ScopedIoFaultHook hook([&](std::string_view kind, const fs::path& path) -> std::optional<IoError> {
        if (is_mutating(kind) && counter.inside(path) && counter.seen++ == k) ::_exit(7);
        return std::nullopt;
      });
      (void)commit_checkpoint_registry(checkpoints, next, kSecond);
      return 4;
    });
    ASSERT_EQ(status, 7);
    // A reader settles the interrupted commit on its own.
    auto read = open_checkpoint_registry_for_read(dir.path(), checkpoints);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_TRUE(read->registry == base || read->registry == next);
    // The reader's lock must go before the mutation lock is asked for; a shared hold on
    // checkpoints.lock makes that request fail at once with KW_WRITER_BUSY.
    read->lock.release();
    // Another writer commits on top of whatever survived; nothing of the dead one is left.
    auto guard = lock_checkpoint_mutation(dir.path());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(recover_checkpoint_registry_txn(checkpoints));
    auto current = read_checkpoint_registry(checkpoints);
    ASSERT_TRUE(current);
    const Uuid third = Uuid::parse("0191d3b2-7c3e-7a10-8b2c-000000000003").value();
    const Registry on_top = with_checkpoint(*current, "c", third);
    ASSERT_TRUE(commit_checkpoint_registry(checkpoints, on_top, third));
    EXPECT_EQ(read_checkpoint_registry(checkpoints).value(), on_top);
    // The exact listing also proves that no staged file or registry.txn.json of the killed commit
    // remains.
    EXPECT_EQ(tree(checkpoints), (std::vector<std::string>{"registry.json", "registry.json.sha256"}));
  }
}

// Runs `body` in a child that dies before its `k`-th mutating step inside `dir`: 7 when it
// died there, else `body`'s own status.
int run_killed_at(const fs::path& dir, int k, const std::function<int()>& body) {
  // The counter and the hook are created inside the child, so the parent's own I/O is neither
  // counted nor killed.
  return run_in_child([&] {
    StepCounter counter{dir};
    ScopedIoFaultHook hook([&](std::string_view kind,
                               const fs::path& path) -> std::optional<IoError> {
      if (is_mutating(kind) && counter.inside(path) && counter.seen++ == k) ::_exit(7);
      return std::nullopt;
    });
    return body();
  });
}

// A commit killed at each step, then the reader that settles it killed at each of its own
// steps, then a reader and a writer again: the registry is the committed one exactly when the
// commit got past its rename onto registry.json, whatever the settlement went through, and the
// next checkpoint commits on top of it.
TEST(RegistryCommitTest, KilledCommitThenKilledSettlementKeepsExactlyWhatWasCommitted) {
  const Uuid third = Uuid::parse("0191d3b2-7c3e-7a10-8b2c-000000000003").value();
  const std::vector<std::string> pair = {"registry.json", "registry.json.sha256"};
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.label);
    const Registry base =
        start.had_registry ? with_checkpoint(Registry{}, "a", kFirst) : Registry{};
    const Registry next = with_checkpoint(base, "b", kSecond);
    const CommitSteps steps = probe_commit_steps(start.had_registry, base, next);
    // Fails if the rename was not seen (-1) or came first (0), so the loop below surely covers
    // kills before the commit point.
    ASSERT_GT(steps.commit_point, 0);
    for (int k = 0; k < steps.count; ++k) {
      const Registry& expected = k > steps.commit_point ? next : base;
      for (int j = 0;; ++j) {
        SCOPED_TRACE("commit killed before step " + std::to_string(k) +
                     ", settlement killed before step " + std::to_string(j));
        TempDir dir;
        const fs::path checkpoints = dir.path() / "checkpoints";
        fs::create_directories(checkpoints);
        if (start.had_registry) {
          ASSERT_TRUE(commit_checkpoint_registry(checkpoints, base, kFirst));
        }
        ASSERT_EQ(run_killed_at(checkpoints, k, [&] {
                    auto guard = lock_checkpoint_mutation(dir.path());
                    if (!guard) return 3;
                    (void)commit_checkpoint_registry(checkpoints, next, kSecond);
                    return 4;
                  }),
                  7);
        // 0 means that the settlement finished before step j, 7 that it was killed there, and 5
        // that the reader returned an error, which the assertion below rejects.
        const int settled = run_killed_at(checkpoints, j, [&] {
          auto read = open_checkpoint_registry_for_read(dir.path(), checkpoints);
          if (!read) ::dprintf(2, "settlement: %s\n", read.error().to_string().c_str());
          return read ? 0 : 5;
        });
        ASSERT_TRUE(settled == 0 || settled == 7) << "settlement ended with " << settled;

        // This reader runs unhindered in the parent and must complete whatever two dead processes
        // left behind.
        auto read = open_checkpoint_registry_for_read(dir.path(), checkpoints);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(read->registry, expected);
        read->lock.release();
        {
          auto guard = lock_checkpoint_mutation(dir.path());
          ASSERT_TRUE(guard);
          ASSERT_TRUE(recover_checkpoint_registry_txn(checkpoints));
          const Registry on_top =
              with_checkpoint(read_checkpoint_registry(checkpoints).value(), "c", third);
          ASSERT_TRUE(commit_checkpoint_registry(checkpoints, on_top, third));
          EXPECT_EQ(read_checkpoint_registry(checkpoints).value(), on_top);
        }
        EXPECT_EQ(tree(checkpoints), pair);
        if (settled == 0) break;  // the settlement had fewer than j + 1 steps
      }
    }
  }
}

TEST(RegistryCommitTest, ReaderNeverSkipsAnIntentThatIsNotAPlainFile) {
  TempDir dir;
  const fs::path checkpoints = dir.path() / "checkpoints";
  fs::create_directories(checkpoints);
  ASSERT_TRUE(commit_checkpoint_registry(checkpoints, with_checkpoint(Registry{}, "a", kFirst), kFirst));
  for (const char* kind : {"directory", "dangling link"}) {
    SCOPED_TRACE(kind);
    // Clears the intent of the previous round. For a link, remove_all removes the link itself, not
    // its target.
    fs::remove_all(checkpoints / "registry.txn.json");
    if (std::string_view(kind) == "directory") {
      fs::create_directory(checkpoints / "registry.txn.json");
    } else {
      // The target does not exist, so an existence check that follows links would take the intent
      // for absent and skip it. The reader must refuse instead.
      fs::create_symlink(dir.path() / "nowhere", checkpoints / "registry.txn.json");
    }
    auto read = open_checkpoint_registry_for_read(dir.path(), checkpoints);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), "KW_CHECKPOINT_REGISTRY_CORRUPT") << read.error().to_string();
  }
}

// Lock files of the project; the raw descriptors stand in for another process.
int raw_lock(const fs::path& root, const char* name, int mode) {
  // flock belongs to the open file description, so a separate open conflicts with the code under
  // test even within one process. LOCK_NB turns an unexpected conflict into a failed check rather
  // than a hang.
  fs::create_directories(root / "locks");
  const int fd = ::open((root / "locks" / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, mode | LOCK_NB), 0);
  return fd;
}

// Tries an exclusive lock and closes the descriptor, which drops it again, so the probe leaves
// nothing held. Without O_CREAT, a missing lock file counts as not lockable.
bool lockable(const fs::path& root, const char* name) {
  const int fd = ::open((root / "locks" / name).c_str(), O_RDWR | O_CLOEXEC);
  const bool ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

TEST(CheckpointLockTest, HeldLocksFailAtOnceAndReleaseWhatWasTaken) {
  TempDir dir;
  const fs::path root = dir.path();
  {
    const int writer = raw_lock(root, "writer.lock", LOCK_EX);
    EXPECT_TRUE(fails_with(lock_checkpoint_mutation(root), "KW_WRITER_BUSY",
                           "another process or engine is writing to this project; try again: "
                           "checkpoint mutation could not acquire writer.lock"));
    ::close(writer);
  }
  {
    // A shared hold is enough to block a mutation, which needs checkpoints.lock exclusively, yet
    // it lets further readers in.
    const int reader = raw_lock(root, "checkpoints.lock", LOCK_SH);
    EXPECT_TRUE(fails_with(lock_checkpoint_mutation(root), "KW_WRITER_BUSY",
                           "another process or engine is changing this project's checkpoints; "
                           "try again: "
                           "checkpoint mutation could not acquire checkpoints.lock"));
    // The writer lock taken first went again with the failure.
    EXPECT_TRUE(lockable(root, "writer.lock"));
    // Readers share.
    auto second_reader = lock_checkpoint_read(root);
    EXPECT_TRUE(second_reader);
    ::close(reader);
  }
  {
    auto guard = lock_checkpoint_mutation(root);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(fails_with(lock_checkpoint_read(root), "KW_WRITER_BUSY",
                           "another process or engine is changing this project's checkpoints; "
                           "try again: "
                           "checkpoint read could not acquire checkpoints.lock"));
  }
  // The guard went out of scope above, and its destruction must have released both locks.
  EXPECT_TRUE(lockable(root, "writer.lock"));
  EXPECT_TRUE(lockable(root, "checkpoints.lock"));
}

TEST(CheckpointLockTest, HandOffsEmptyTheirSlots) {
  TempDir dir;
  const fs::path root = dir.path();
  {
    auto guard = lock_checkpoint_mutation(root);
    ASSERT_TRUE(guard);
    // Moves the writer lock out of the guard. The slot is then empty, so a second take fails,
    // while the guard keeps checkpoints.lock.
    auto writer = take_writer_lock(*guard);
    ASSERT_TRUE(writer);
    EXPECT_FALSE(take_writer_lock(*guard));
    EXPECT_FALSE(guard->holds_writer());
    EXPECT_TRUE(guard->holds_checkpoint());
    // Still locked in the hands of the publication.
    EXPECT_FALSE(lockable(root, "writer.lock"));
    writer->reset();
    EXPECT_TRUE(lockable(root, "writer.lock"));
    EXPECT_FALSE(lockable(root, "checkpoints.lock"));
  }
  EXPECT_TRUE(lockable(root, "checkpoints.lock"));

  // A failed unlock of checkpoints.lock is reported, and writer.lock is unlocked all the same.
  auto guard = lock_checkpoint_mutation(root);
  ASSERT_TRUE(guard);
  {
    // Refuses only the unlock of checkpoints.lock, to show that an error on one lock does not stop
    // the release of the other.
    ScopedIoFaultHook hook([](std::string_view kind, const fs::path& path) -> std::optional<IoError> {
      if (kind == "unlock" && path.filename() == "checkpoints.lock") return IoError::other("refused");
      return std::nullopt;
    });
    auto handed = hand_off_revert_replay_locks(*guard);
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error().message(),
              "checkpoint revert replay lock handoff failed at checkpoints.lock: refused");
  }
  // Both slots are empty although the hand-off failed, and the probes below show that neither file
  // stays locked, so the caller has nothing left to release.
  EXPECT_FALSE(guard->holds_writer());
  EXPECT_FALSE(guard->holds_checkpoint());
  EXPECT_TRUE(lockable(root, "writer.lock"));
  EXPECT_TRUE(lockable(root, "checkpoints.lock"));
}

// The link is refused even though it leads to a real directory, and a plain file gets the same
// error.
TEST(CheckpointLockTest, RootMustBeARealDirectory) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  write_file(dir.path() / "file", "x");
  for (const char* name : {"link", "file"}) {
    EXPECT_TRUE(fails_with(resolve_project_root(dir.path() / name), "KW_UNSUPPORTED_PROJECT_FORMAT",
                           "project root must be a real local directory, not a link"))
        << name;
  }
  // Compared with the canonical path because the temporary directory may itself lie behind a link
  // higher up.
  EXPECT_EQ(resolve_project_root(dir.path() / "real").value(), fs::canonical(dir.path() / "real"));
}

// The whole name has to match: a leading ".registry.", a lowercase uuid, then one of the three
// ".next" endings. An uppercase uuid, a missing ".next" or a doubled dot is enough to be turned
// down.
TEST(CheckpointLockTest, StagedNames) {
  const std::string uuid = "0191d3b2-7c3e-7a10-8b2c-000000000001";
  for (const auto& [name, staged] : std::vector<std::pair<std::string, bool>>{
           {".registry." + uuid + ".json.next", true},
           {".registry." + uuid + ".sha256.next", true},
           {".registry." + uuid + ".txn.next", true},
           {".registry.0191D3B2-7C3E-7A10-8B2C-000000000001.json.next", false},
           {".registry." + uuid + ".json", false},
           {"registry.json", false},
           {".registry.." + uuid + ".json.next", false}}) {
    EXPECT_EQ(is_staged_registry_name(name), staged) << name;
  }
}

}  // namespace
}  // namespace kw::storage::registry_commit_test
