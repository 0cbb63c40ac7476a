// Settling orphaned transactions: committed work is completed even when another writer has
// published on top, only generations proven to be the transaction's own (and unleased) are
// trashed, every orphan is settled by the next writer, and live writers are left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <thread>

#include "storage/project/journal.h"
#include "storage/project/machine_files.h"
#include "storage/project/publication/participants.h"
#include "storage/project/project_open.h"
#include "storage/project/reclaim_removal.h"
#include "storage/project/recovery/recovery.h"
#include "storage/project/recovery_test_util.h"

namespace kw::storage::recovery_test {
namespace {

namespace fs = std::filesystem;
using testing::entries_of;
using testing::Interruption;
using testing::interrupt_hook;
using testing::journal_phase;
using testing::kill_at;
using testing::kKilledStatus;
using testing::NamedStep;
using testing::publish_optimistic;
using testing::publish_request;
using testing::request_with;
using testing::sorted_texts;
using testing::TempDir;
using testing::write_file;

// A new project with a single generation, whose UUID and manifest digest serve as the baseline for
// what CURRENT should name. The creating handle is dropped when the constructor ends, so the
// fixture itself keeps no generation open.
struct Fixture {
  testing::MemoryScratchDir dir;
  fs::path root;
  Uuid first{};
  Sha256Digest first_digest{};
  Fixture() {
    auto handle = create_project_layout(dir.path(), true, std::nullopt);
    EXPECT_TRUE(handle);
    root = handle->root;
    first = handle->generation_uuid;
    first_digest = handle->manifest_sha256;
  }
  fs::path generation(const Uuid& uuid) const { return root / "generations" / uuid_text(uuid); }
};

// An error or a missing participant comes back as text, so a failed comparison prints what
// happened instead of stopping on an empty result.
std::string loaded_bytes(const GenerationHandle& handle) {
  auto loaded = find_participant(handle, "knowledge", "assertions");
  if (!loaded) return "error: " + loaded.error().to_string();
  if (!*loaded) return "absent";
  return (*loaded)->bytes;
}

// Once this process's removal helper is done with the former names of records it replaced.
bool has_scratch(const fs::path& dir) {
  wait_for_reclaim_removals();
  for (const auto& name : entries_of(dir)) {
    if (name.starts_with(".atomicwrite")) return true;
  }
  return false;
}

// Transaction t2 replaces CURRENT but stops before its journal says so, and t3 then publishes with
// t2 as its parent. CURRENT no longer names t2, so recovery has to find it among the ancestors and
// complete it instead of rolling it back.
TEST(RecoveryTest, CommittedGenerationSurvivesAWriterPublishingOnTop) {
  struct Case {
    const char* name;
    Interruption how;  // kill right after CURRENT was replaced, or fail the root flush then
    bool optimistic_on_top;
  };
  const Case cases[] = {
      {"killed after CURRENT, direct writer on top", Interruption::kKill, false},
      {"killed after CURRENT, optimistic writer on top", Interruption::kKill, true},
      {"root flush failed, direct writer on top", Interruption::kFail, false},
      {"root flush failed, optimistic writer on top", Interruption::kFail, true},
  };
  // A step is an I/O operation and text from its path. Passed first to kill_at it is the step to
  // get past, and the empty second step then matches whatever comes next.
  const NamedStep current_replaced{"rename", "CURRENT"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const PublicationRequest t2 = request_with("two");
    if (c.how == Interruption::kKill) {
      ASSERT_EQ(kill_at(current_replaced, {}, [&] { (void)publish_request(f.root, t2); }),
                kKilledStatus);
    } else {
      // Lives in this block alone, so the publication on top and the recovery below run without
      // injected faults.
      const ScopedIoFaultHook hook(interrupt_hook(current_replaced, {"sync_dir", ""}, c.how));
      auto failed = publish_request(f.root, t2);
      ASSERT_FALSE(failed);
      // The call fails although the commit took place, and the message has to tell the caller so.
      EXPECT_NE(failed.error().message().find("phase=CURRENT committed=true"), std::string::npos);
    }
    // Both interruptions end in the same state: the journal still says DURABLE while CURRENT
    // already names t2.
    EXPECT_EQ(journal_phase(f.root, t2.transaction_uuid), JournalPhase::kDurable);
    // Held until the end of the case, so the bytes of t2 are read again after recovery through a
    // handle opened before it.
    auto reader = open_project_current(f.root);
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_EQ(reader->generation_uuid, t2.generation_uuid);

    const PublicationRequest t3 = request_with("three");
    auto on_top =
        c.optimistic_on_top ? publish_optimistic(f.root, t3) : publish_request(f.root, t3);
    ASSERT_TRUE(on_top) << on_top.error();
    // The assertions below look at the final state, whether the publication on top or this open
    // settled t2.
    ASSERT_TRUE(open_or_create_project(f.root));

    EXPECT_EQ(journal_phase(f.root, t2.transaction_uuid), JournalPhase::kPublished);
    EXPECT_EQ(entries_of(f.root / "generations"),
              sorted_texts({f.first, t2.generation_uuid, t3.generation_uuid}));
    EXPECT_EQ(entries_of(f.root / "trash"), std::vector<std::string>{});
    EXPECT_FALSE(has_scratch(f.root));
    EXPECT_EQ(loaded_bytes(*reader), "two");

    // A retry of the committed transaction replays; CURRENT stays on the newer work.
    auto retry = publish_request(f.root, t2);
    ASSERT_TRUE(retry) << retry.error();
    EXPECT_TRUE(retry->replayed);
    EXPECT_EQ(retry->generation_uuid, t2.generation_uuid);
    EXPECT_EQ(retry->manifest_sha256, reader->manifest_sha256);
    auto current = open_project_current(f.root);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->generation_uuid, t3.generation_uuid);
    // Shows that t3 was built on the committed generation and not on the first one, so the retry
    // has not cut t2 out of the history.
    EXPECT_EQ(current->manifest->parent_generation_uuid, uuid_text(t2.generation_uuid));
  }
}

// With an ancestor's manifest unreadable, recovery cannot prove that a DURABLE transaction was
// never committed, so it leaves the transaction and its generation for a later run.
TEST(RecoveryTest, DurableTransactionIsKeptWhenTheParentChainCannotBeRead) {
  Fixture f;
  // Makes the chain two long: CURRENT names "second", whose parent is the first generation.
  // Damaging the first manifest then leaves the top of the chain readable.
  ASSERT_TRUE(publish_request(f.root, request_with("second")));
  const PublicationRequest t = request_with("t");
  // Passed as the step to die at, not the step to get past, so the process ends with DURABLE
  // recorded and CURRENT still naming "second".
  const NamedStep before_current{"rename", (f.root / "CURRENT").string()};
  ASSERT_EQ(kill_at(std::nullopt, before_current, [&] { (void)publish_request(f.root, t); }),
            kKilledStatus);
  ASSERT_EQ(journal_phase(f.root, t.transaction_uuid), JournalPhase::kDurable);
  // A parent that the readable part of the chain does not reach proves nothing.
  auto journal = read_journal_record(journal_path(f.root, t.transaction_uuid));
  ASSERT_TRUE(journal);
  // A new UUID lies nowhere on the chain, so the walk cannot stop early at the transaction's
  // parent. It goes from "second" to the first generation, whose manifest is about to become
  // unreadable, and ends undecided.
  journal->parent_generation_uuid = uuid_text(Uuid::new_v7());
  ASSERT_TRUE(write_transaction_journal(journal_path(f.root, t.transaction_uuid), *journal));
  const fs::path first_manifest = f.generation(f.first) / "manifest.json";
  const std::string intact = testing::read_file(first_manifest);
  write_file(first_manifest, "{x");

  // The open itself succeeds: an orphan that cannot be judged yet does not keep the project from
  // being used.
  ASSERT_TRUE(open_or_create_project(f.root));
  EXPECT_EQ(journal_phase(f.root, t.transaction_uuid), JournalPhase::kDurable);
  EXPECT_TRUE(fs::exists(f.generation(t.generation_uuid) / "manifest.json"));

  // Once the chain reads again the transaction is proven uncommitted and rolled back.
  write_file(first_manifest, intact);
  ASSERT_TRUE(open_or_create_project(f.root));
  EXPECT_EQ(journal_phase(f.root, t.transaction_uuid), JournalPhase::kAborted);
  EXPECT_FALSE(fs::exists(f.generation(t.generation_uuid)));
}

TEST(RecoveryTest, DurableTransactionWhoseParentIsOnTheChainIsRolledBackBelowADamagedAncestor) {
  // The chain from CURRENT is the history of CURRENT: reaching the transaction's parent without
  // meeting its generation proves it never committed, whatever lies further down.
  Fixture f;
  ASSERT_TRUE(publish_request(f.root, request_with("second")));
  const PublicationRequest t = request_with("t");
  const NamedStep before_current{"rename", (f.root / "CURRENT").string()};
  ASSERT_EQ(kill_at(std::nullopt, before_current, [&] { (void)publish_request(f.root, t); }),
            kKilledStatus);
  ASSERT_EQ(journal_phase(f.root, t.transaction_uuid), JournalPhase::kDurable);
  const fs::path first_manifest = f.generation(f.first) / "manifest.json";
  // The journal keeps its real parent here, the generation CURRENT names. The walk meets that
  // parent at once and has its proof before it needs this manifest, unlike in the test above.
  write_file(first_manifest, "{x");
  ASSERT_TRUE(open_or_create_project(f.root));
  EXPECT_EQ(journal_phase(f.root, t.transaction_uuid), JournalPhase::kAborted);
  EXPECT_FALSE(fs::exists(f.generation(t.generation_uuid)));
}

// A writer that stops once DURABLE is in place but before the flushes of its generation are done
// may leave, after a power cut, DURABLE beside a generation the disk kept only in part. CURRENT
// never named it, so recovery rolls it back whatever is missing, and the retry publishes.
TEST(RecoveryTest, DurableRecordBesideAGenerationKeptOnlyInPartIsRolledBack) {
  // The loss is applied after the writer has died and before recovery first looks at the
  // generation.
  struct Case {
    const char* name;
    std::function<void(const fs::path& generation)> lose;
  };
  const Case cases[] = {
      {"nothing lost", [](const fs::path&) {}},
      {"manifest empty", [](const fs::path& g) { write_file(g / "manifest.json", ""); }},
      {"manifest cut short",
       [](const fs::path& g) {
         const std::string bytes = testing::read_file(g / "manifest.json");
         write_file(g / "manifest.json", bytes.substr(0, bytes.size() / 2));
       }},
      {"manifest and lease gone",
       [](const fs::path& g) {
         fs::remove(g / "manifest.json");
         fs::remove(g / "lease.lock");
       }},
      {"participants gone", [](const fs::path& g) { fs::remove_all(g / "participants"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const PublicationRequest t = request_with("t");
    // The first flush of the journal's directory after the manifest's comes once DURABLE is in
    // place and before CURRENT is.
    ASSERT_EQ(kill_at(NamedStep{"fsync", "manifest.json"}, NamedStep{"sync_dir", "transactions"},
                      [&] { (void)publish_request(f.root, t); }),
              kKilledStatus);
    ASSERT_EQ(journal_phase(f.root, t.transaction_uuid), JournalPhase::kDurable);
    // The journal already says DURABLE at this point, so recovery cannot take that phase as a
    // promise that the generation is whole.
    c.lose(f.generation(t.generation_uuid));

    ASSERT_TRUE(open_or_create_project(f.root));
    auto current = open_project_current(f.root);
    ASSERT_TRUE(current) << current.error();
    EXPECT_EQ(current->generation_uuid, f.first);
    // Overwriting the result with an error destroys the handle, so this test no longer holds the
    // first generation open during the retry.
    current = fail(KwError::storage("released"));
    EXPECT_EQ(journal_phase(f.root, t.transaction_uuid), JournalPhase::kAborted);
    EXPECT_FALSE(fs::exists(f.generation(t.generation_uuid)));
    EXPECT_EQ(entries_of(f.root / "trash"), std::vector<std::string>{});

    // The retry uses the same transaction and generation UUIDs. It can succeed because the
    // rollback freed the generation's directory name and left the journal ABORTED, not PUBLISHED.
    auto receipt = publish_request(f.root, t);
    ASSERT_TRUE(receipt) << receipt.error();
    auto after = open_project_current(f.root);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->generation_uuid, t.generation_uuid);
    EXPECT_EQ(loaded_bytes(*after), "t");
  }
}

TEST(RecoveryTest, OptimisticTransactionCannotClaimAnExistingGeneration) {
  Fixture f;
  PublicationRequest reuse = request_with("reuse");
  // The request now claims the generation that CURRENT already names.
  reuse.generation_uuid = f.first;
  auto refused = publish_optimistic(f.root, reuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "KW_IDEMPOTENCY_CONFLICT");
  // The refusal comes without a journal left behind, so later recoveries have nothing to settle
  // for it.
  EXPECT_FALSE(fs::exists(journal_path(f.root, reuse.transaction_uuid)));

  // A journal that such a writer left while staging is never taken for a publication.
  const std::string fingerprint = sha256_hex(sha256("request"));
  // The refused call is not relied on to have made this directory.
  ASSERT_TRUE(ensure_machine_directory(f.root, "transactions"));
  // The record names the first generation, which CURRENT also names. Matching on the generation
  // UUID alone would make this staging transaction look committed, so the test requires ABORTED
  // and an empty lookup.
  ASSERT_TRUE(write_transaction_journal(
      journal_path(f.root, reuse.transaction_uuid),
      begin_journal_record(reuse.transaction_uuid, f.first, f.first, JournalPhase::kPreparing,
                           fingerprint, fingerprint, {}, std::nullopt, std::nullopt)));
  ASSERT_TRUE(open_or_create_project(f.root));
  EXPECT_EQ(journal_phase(f.root, reuse.transaction_uuid), JournalPhase::kAborted);
  auto found = find_published_transaction(f.root, reuse.transaction_uuid);
  ASSERT_TRUE(found) << found.error();
  // The lookup succeeds with nothing found, which is different from failing.
  EXPECT_FALSE(*found);
  auto current = open_project_current(f.root);
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(current->generation_uuid, f.first);
  // Aborting the transaction must not touch the generation it named: the manifest digest and the
  // participants are still those of the created project.
  EXPECT_EQ(current->manifest_sha256, f.first_digest);
  EXPECT_TRUE(verify_participant_inventory(*current));
}

void make_fifo(const fs::path& path) {
  // mkfifo fails on a path that exists, so the old file has to go first. A failed assertion below
  // returns from this helper alone and the calling test carries on.
  fs::remove_all(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

TEST(RecoveryTest, OnlyAGenerationProvenToBeTheTransactionsOwnIsTrashed) {
  using Tamper = std::function<void(const fs::path& manifest, const PublicationRequest&)>;
  // `kept` says whether the generation directory stays in place. Kept with ABORTED means the
  // transaction was settled but the directory belongs to another one; kept with VALIDATED means
  // recovery could not decide and left both for a later run.
  struct Case {
    const char* name;
    Tamper tamper;
    bool kept;
    JournalPhase phase_after;
  };
  const Tamper none = [](const fs::path&, const PublicationRequest&) {};
  const Case cases[] = {
      {"intact manifest", none, false, JournalPhase::kAborted},
      {"manifest cut short after its transaction",
       [](const fs::path& m, const PublicationRequest& r) {
         const std::string bytes = testing::read_file(m);
         // The UUID text has 36 characters, so the cut keeps all of it and four bytes more. The
         // JSON is broken, yet the transaction's id can still be read, which is enough to prove
         // ownership.
         const size_t cut = bytes.find(uuid_text(r.transaction_uuid)) + 40;
         write_file(m, bytes.substr(0, cut));
       },
       false, JournalPhase::kAborted},
      {"empty manifest", [](const fs::path& m, const PublicationRequest&) { write_file(m, ""); },
       false, JournalPhase::kAborted},
      {"manifest of another transaction",
       [](const fs::path& m, const PublicationRequest&) {
         // Decoded and encoded again, so the manifest stays well formed and the transaction id is
         // the one thing that speaks against ownership.
         auto manifest = decode_generation_manifest(testing::read_file(m));
         ASSERT_TRUE(manifest);
         manifest->transaction_uuid = uuid_text(Uuid::new_v7());
         write_file(m, manifest_file_bytes(*manifest));
       },
       true, JournalPhase::kAborted},
      {"manifest is not JSON",
       [](const fs::path& m, const PublicationRequest&) { write_file(m, "{x"); }, true,
       JournalPhase::kValidated},
      {"manifest is a directory",
       [](const fs::path& m, const PublicationRequest&) {
         fs::remove(m);
         fs::create_directory(m);
       },
       true, JournalPhase::kValidated},
      {"manifest is a fifo", [](const fs::path& m, const PublicationRequest&) { make_fifo(m); },
       true, JournalPhase::kValidated},
      {"manifest links to /dev/zero",
       [](const fs::path& m, const PublicationRequest&) {
         fs::remove(m);
         fs::create_symlink("/dev/zero", m);
       },
       true, JournalPhase::kValidated},
      {"manifest over the read bound",
       [](const fs::path& m, const PublicationRequest&) {
         // One byte past the limit in a regular file, so size is what stops the read.
         write_file(m, std::string(kManifestReadLimit + 1, ' '));
       },
       true, JournalPhase::kValidated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const PublicationRequest t = request_with("t");
    // Dying right after this flush leaves a complete manifest with the journal at VALIDATED, one
    // phase short of DURABLE.
    const NamedStep manifest_written{"fsync", "manifest.json"};
    ASSERT_EQ(kill_at(manifest_written, {}, [&] { (void)publish_request(f.root, t); }),
              kKilledStatus);
    ASSERT_EQ(journal_phase(f.root, t.transaction_uuid), JournalPhase::kValidated);
    c.tamper(f.generation(t.generation_uuid) / "manifest.json", t);

    ASSERT_TRUE(open_or_create_project(f.root));
    // symlink_status looks at the entry itself, so a link left at this path would count as present
    // even if its target were gone.
    EXPECT_EQ(fs::exists(fs::symlink_status(f.generation(t.generation_uuid))), c.kept);
    EXPECT_EQ(journal_phase(f.root, t.transaction_uuid), c.phase_after);
    EXPECT_EQ(entries_of(f.root / "trash"), std::vector<std::string>{});
    // A kept directory still occupies the generation UUID that the retry needs, so the retry fails
    // and CURRENT stays on the first generation. Where the directory was trashed, the retry
    // publishes as new work.
    auto retry = publish_request(f.root, t);
    EXPECT_EQ(retry.has_value(), !c.kept);
    if (retry) {
      EXPECT_FALSE(retry->replayed);
    }
    auto current = open_project_current(f.root);
    ASSERT_TRUE(current) << current.error();
    EXPECT_EQ(current->generation_uuid, c.kept ? f.first : t.generation_uuid);
  }
}

TEST(RecoveryTest, LeasedGenerationIsNotTrashedUntilTheReaderLetsGo) {
  Fixture f;
  const PublicationRequest t = request_with("t");
  const NamedStep manifest_written{"fsync", "manifest.json"};
  ASSERT_EQ(kill_at(manifest_written, {}, [&] { (void)publish_request(f.root, t); }),
            kKilledStatus);
  const fs::path manifest = f.generation(t.generation_uuid) / "manifest.json";
  // CURRENT never named this generation, so it is opened by UUID together with a digest taken from
  // the manifest on disk.
  auto reader =
      open_project_generation(f.root, t.generation_uuid, sha256(testing::read_file(manifest)));
  ASSERT_TRUE(reader) << reader.error();

  // Same crash as the "intact manifest" case above, which ends ABORTED. The open reader is the
  // difference: the phase stays VALIDATED and the participant remains readable.
  ASSERT_TRUE(open_or_create_project(f.root));
  EXPECT_EQ(journal_phase(f.root, t.transaction_uuid), JournalPhase::kValidated);
  EXPECT_EQ(loaded_bytes(*reader), "t");

  // Replacing the result destroys the handle and gives up the lease, so the next open can finish
  // the rollback.
  reader = fail(KwError::storage("released"));
  ASSERT_TRUE(open_or_create_project(f.root));
  EXPECT_EQ(journal_phase(f.root, t.transaction_uuid), JournalPhase::kAborted);
  EXPECT_FALSE(fs::exists(f.generation(t.generation_uuid)));
  EXPECT_EQ(entries_of(f.root / "trash"), std::vector<std::string>{});
}

TEST(RecoveryTest, EveryOrphanIsSettledByTheNextWriterOrOpen) {
  struct Case {
    const char* name;
    bool recovery_killed_before_trash_emptied;
    bool settled_by_open;  // otherwise by another writer's begin
  };
  const Case cases[] = {
      {"orphan while staging, next writer", false, false},
      {"orphan while staging, next open", false, true},
      {"trash left by a killed recovery, next writer", true, false},
      {"trash left by a killed recovery, next open", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const PublicationRequest orphan = request_with("orphan");
    // Dies while the participant is being written: the generation directory exists, but the
    // journal has not left PREPARING.
    ASSERT_EQ(kill_at(NamedStep{"write", "assertions.parquet"}, {},
                      [&] { (void)publish_request(f.root, orphan); }),
              kKilledStatus);
    ASSERT_EQ(journal_phase(f.root, orphan.transaction_uuid), JournalPhase::kPreparing);
    ASSERT_TRUE(fs::exists(f.generation(orphan.generation_uuid)));
    if (c.recovery_killed_before_trash_emptied) {
      // The rename that puts the transaction's journal record in place. Once it has happened, the
      // first removal under trash is the point of death, which leaves an ABORTED journal and a
      // generation in trash that nobody has emptied.
      const NamedStep aborted_written{"rename", uuid_text(orphan.transaction_uuid) + ".json"};
      ASSERT_EQ(kill_at(aborted_written, NamedStep{"remove", "trash"},
                        [&] { (void)recover_interrupted_transactions(f.root); }),
                kKilledStatus);
      ASSERT_EQ(journal_phase(f.root, orphan.transaction_uuid), JournalPhase::kAborted);
      ASSERT_EQ(entries_of(f.root / "trash"),
                std::vector<std::string>{uuid_text(orphan.generation_uuid)});
    }

    // The expected survivors: the first generation alone after an open, and also the new one when
    // another writer did the settling.
    std::vector<Uuid> generations = {f.first};
    if (c.settled_by_open) {
      ASSERT_TRUE(open_or_create_project(f.root));
    } else {
      const PublicationRequest next = request_with("next");
      ASSERT_TRUE(publish_request(f.root, next));
      generations.push_back(next.generation_uuid);
    }
    EXPECT_EQ(journal_phase(f.root, orphan.transaction_uuid), JournalPhase::kAborted);
    EXPECT_EQ(entries_of(f.root / "generations"), sorted_texts(generations));
    EXPECT_EQ(entries_of(f.root / "trash"), std::vector<std::string>{});
    EXPECT_EQ(entries_of(f.root / "attempts"), std::vector<std::string>{});

    // An aborted transaction may be retried under the same ids, and it counts as new work, not as
    // a replay.
    auto retry = publish_request(f.root, orphan);
    ASSERT_TRUE(retry) << retry.error();
    EXPECT_FALSE(retry->replayed);
  }
}

TEST(RecoveryTest, ScratchOfARunningOptimisticWriterIsLeftAlone) {
  Fixture f;
  // Has the same name pattern as the scratch directory of a live atomic write, with no process
  // behind it.
  const fs::path dead_scratch = f.root / "transactions" / ".atomicwriteAbC123";
  write_file(dead_scratch / "tmpfile.tmp", "left by a dead writer");

  // `paused` tells the test that the writer is inside its journal write, and `resume` lets the
  // writer go on. The order of events is fixed by these two and not by timing.
  std::promise<void> paused;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  const PublicationRequest request = request_with("optimistic");
  // Starts as an error because the result needs some value before the thread assigns it. It is
  // read again after the join, so the two threads do not touch it at the same time.
  Result<PublicationReceipt> receipt = fail(KwError::storage("not run"));
  std::thread writer([&] {
    bool once = false;
    const ScopedIoFaultHook hook([&](std::string_view kind,
                                     const fs::path& path) -> std::optional<IoError> {
      const bool journal_scratch =
          path.string().find("transactions/.atomicwrite") != std::string::npos;
      // Later journal writes match the same path. Without the flag a second one would call
      // set_value on a promise already satisfied, which throws.
      if (!once && kind == "write" && journal_scratch) {
        once = true;
        paused.set_value();
        resumed.wait();
      }
      return std::nullopt;
    });
    receipt = publish_optimistic(f.root, request);
  });
  paused.get_future().wait();
  // The writer is inside its first journal write; its scratch directory and the dead one are
  // indistinguishable, so both stay.
  auto settled = recover_interrupted_transactions(f.root);
  EXPECT_TRUE(settled) << settled.error();
  EXPECT_TRUE(fs::exists(dead_scratch));
  // Has to come before the join, since the writer cannot finish until it is released.
  resume.set_value();
  writer.join();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(journal_phase(f.root, request.transaction_uuid), JournalPhase::kPublished);

  // With no writer running, the scratch left by the dead one can be removed.
  ASSERT_TRUE(recover_interrupted_transactions(f.root));
  EXPECT_FALSE(has_scratch(f.root / "transactions"));
}

// A writer killed at a named step, then the recovery killed at each of its own steps in turn:
// the next open still settles the transaction the one right way.
TEST(RecoveryTest, RecoveryKilledAtEachStepStillSettlesTheWriter) {
  // `after` is the step the writer must get past and `at` the one it dies on. `at` is a function
  // because some paths include the root, which differs with each fixture.
  struct Case {
    const char* name;
    std::optional<NamedStep> after;
    std::function<NamedStep(const fs::path& root)> at;
    bool committed;
  };
  // An empty step matches anything, so the kill lands on the first operation following `after`.
  const auto any = [](const fs::path&) { return NamedStep{}; };
  const Case cases[] = {
      {"while staging", std::nullopt,
       [](const fs::path&) { return NamedStep{"write", "assertions.parquet"}; }, false},
      {"manifest written", NamedStep{"fsync", "manifest.json"}, any, false},
      // The new CURRENT is written beside the old one before DURABLE, and renamed only after.
      {"new CURRENT written, not yet durable", std::nullopt,
       [](const fs::path& root) { return NamedStep{"fsync", (root / ".atomicwrite").string()}; },
       false},
      {"durable, CURRENT not replaced", std::nullopt,
       [](const fs::path& root) { return NamedStep{"rename", (root / "CURRENT").string()}; },
       false},
      {"CURRENT replaced", NamedStep{"rename", "CURRENT"}, any, true},
  };
  for (const Case& c : cases) {
    // Produces the same crash in a new project each time, which is what lets step numbers counted
    // in one run be used in another.
    const auto crashed = [&](Fixture& f, const PublicationRequest& t) {
      ASSERT_EQ(kill_at(c.after, c.at(f.root), [&] { (void)publish_request(f.root, t); }),
                kKilledStatus);
    };
    size_t recovery_steps = 0;
    {
      Fixture f;
      crashed(f, request_with("t"));
      // This pass injects no fault and counts the I/O steps of a full recovery, giving the bound
      // for the loop below.
      const ScopedIoFaultHook count(
          [&](std::string_view, const fs::path&) -> std::optional<IoError> {
            ++recovery_steps;
            return std::nullopt;
          });
      ASSERT_TRUE(open_or_create_project(f.root));
    }
    // With a count of three, three new projects are built and their recoveries die at the first,
    // second and third step.
    for (size_t step = 0; step < recovery_steps; ++step) {
      SCOPED_TRACE(std::string(c.name) + ", recovery killed at step " + std::to_string(step));
      Fixture f;
      const PublicationRequest t = request_with("t");
      crashed(f, t);
      // The kill ends the child process while the test itself lives on. The exit status is not
      // checked: if the child finishes its recovery before reaching the step, the assertions below
      // still apply.
      testing::run_in_child([&] {
        size_t seen = 0;
        const ScopedIoFaultHook kill(
            [&](std::string_view, const fs::path&) -> std::optional<IoError> {
              // The count starts at zero, so step 0 dies at the first operation. _exit runs no
              // destructors, so the child leaves its files as a sudden death would.
              if (seen++ == step) ::_exit(kKilledStatus);
              return std::nullopt;
            });
        (void)open_or_create_project(f.root);
        return 0;
      });
      ASSERT_TRUE(open_or_create_project(f.root));
      // The outcome depends on the writer's crash point alone, not on where recovery was
      // interrupted: replaced CURRENT means PUBLISHED, anything earlier means ABORTED.
      EXPECT_EQ(journal_phase(f.root, t.transaction_uuid),
                c.committed ? JournalPhase::kPublished : JournalPhase::kAborted);
      EXPECT_EQ(entries_of(f.root / "generations"),
                c.committed ? sorted_texts({f.first, t.generation_uuid}) : sorted_texts({f.first}));
      EXPECT_EQ(entries_of(f.root / "trash"), std::vector<std::string>{});
      EXPECT_FALSE(has_scratch(f.root));
      EXPECT_FALSE(has_scratch(f.root / "transactions"));
      auto retry = publish_request(f.root, t);
      ASSERT_TRUE(retry) << retry.error();
      // Committed work replays and a rolled back transaction is published anew, so the retry
      // succeeds in both cases.
      EXPECT_EQ(retry->replayed, c.committed);
    }
  }
}

TEST(RecoveryTest, PublishedManifestReadsAreBoundedAndRegularOnly) {
  using Replace = std::function<void(const fs::path&)>;
  struct Case {
    const char* name;
    Replace replace;
  };
  // /dev/zero has no end and a fifo without a writer blocks an ordinary open, so an unguarded read
  // would hang the test instead of failing it.
  const Case cases[] = {
      {"link to /dev/zero",
       [](const fs::path& m) {
         fs::remove(m);
         fs::create_symlink("/dev/zero", m);
       }},
      {"fifo", [](const fs::path& m) { make_fifo(m); }},
      {"directory",
       [](const fs::path& m) {
         fs::remove(m);
         fs::create_directory(m);
       }},
      {"over the read bound",
       [](const fs::path& m) { write_file(m, std::string(kManifestReadLimit + 1, ' ')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const PublicationRequest published = request_with("published");
    ASSERT_TRUE(publish_request(f.root, published));
    // Moves CURRENT to another generation, so the manifest damaged next is that of an ancestor and
    // not the one CURRENT names.
    ASSERT_TRUE(publish_request(f.root, request_with("on top")));
    c.replace(f.generation(published.generation_uuid) / "manifest.json");
    auto found = find_published_transaction(f.root, published.transaction_uuid);
    // An unreadable manifest has to be an error. Reporting "not found" would suggest that the
    // transaction had never been published.
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code(), "KW_IO");
    // The retry cannot confirm the earlier publication either, so it fails in the same way instead
    // of claiming a replay.
    auto replayed = publish_request(f.root, published);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().code(), "KW_IO");
  }
}

TEST(RecoveryTest, StagedParticipantThatIsAFifoIsRefusedWithoutBlocking) {
  TempDir dir;
  const fs::path staged = dir.path() / "assertions.parquet";
  make_fifo(staged);
  ParticipantDescriptor descriptor;
  // Zero length and the digest of no bytes are what an empty read would yield. Neither could cause
  // the refusal, so it must come from the file type.
  descriptor.byte_length = 0;
  descriptor.content_sha256 = sha256_hex(sha256(""));
  // An ordinary read-only open of a fifo waits for a writer, and none ever comes here, so a
  // blocking check would never return.
  auto verified = verify_staged_participant(staged, descriptor);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message(), "staged participant is not a regular non-link file");
}

}  // namespace
}  // namespace kw::storage::recovery_test
