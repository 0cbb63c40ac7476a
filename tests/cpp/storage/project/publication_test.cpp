/*
 * Drives publications through their steps against temporary projects on disk and checks what each
 * outcome leaves in CURRENT, the journal, the attempt directory and staging/. A request goes to
 * acquire_writer_lock or acquire_transaction_lock, which gives either the receipt of an earlier
 * publication or a PendingPublication; the latter is moved through validation and then into
 * publish_generation. Tests that need just the end result use publish_request or
 * publish_optimistic, while those that interfere between steps call the steps themselves. Lock
 * tests hold a lock in the test's own thread and bring the rival in from another thread or a child
 * process. Replaced files are removed in the background, so checks of directory contents may first
 * need wait_for_reclaim_removals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "storage/project/journal.h"
#include "storage/project/machine_files.h"
#include "storage/project/publication/participant_staging.h"
#include "storage/project/publication/participants.h"
#include "storage/project/project_checks.h"
#include "storage/project/publication_test_util.h"
#include "storage/project/reclaim_removal.h"

namespace kw::storage::publication_test {
namespace {

namespace fs = std::filesystem;
using testing::publish_request;
using testing::NewProject;
using testing::read_file;
using testing::request_with;
using testing::write_file;

// Follows one transaction through publication, replay, conflict and a damaged manifest. The later
// parts use the generation and journal left by the first, so the order of the blocks matters.
TEST(PublicationTest, PublishesAndReplays) {
  NewProject f;
  const PublicationRequest request = request_with("assertion rows");
  // Passing f.first makes the helper's check insist that the attempt's parent is still the
  // project's first generation.
  auto receipt = publish_request(f.root, request, f.first);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_FALSE(receipt->replayed);
  EXPECT_EQ(receipt->generation_uuid, request.generation_uuid);

  // The project is opened again here so that the checks below don't rest on the receipt alone.
  auto current = open_project_current(f.root);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->generation_uuid, request.generation_uuid);
  EXPECT_EQ(current->manifest_sha256, receipt->manifest_sha256);
  EXPECT_EQ(current->manifest->parent_generation_uuid, uuid_text(f.first));
  EXPECT_EQ(current->manifest->transaction_uuid, uuid_text(request.transaction_uuid));
  EXPECT_TRUE(verify_participant_inventory(*current));
  auto loaded = find_participant(*current, "knowledge", "assertions");
  // Two things are asserted: the lookup itself did not fail, and it found a participant.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->bytes, "assertion rows");
  EXPECT_EQ(current->manifest->participants[0].relative_path, "knowledge/assertions.parquet");

  // The journal keeps UUIDs and digests as text, hence the conversions in the comparisons.
  auto journal = read_journal_record(journal_path(f.root, request.transaction_uuid));
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->phase, JournalPhase::kPublished);
  EXPECT_EQ(journal->generation_manifest_sha256, sha256_hex(receipt->manifest_sha256));
  EXPECT_EQ(journal->parent_generation_uuid, uuid_text(f.first));

  // The same transaction again: the recorded receipt, nothing written (once the former names
  // of the records the publication replaced are gone).
  wait_for_reclaim_removals();
  // The snapshot comes after the wait, so a late background removal can't show up as a change made
  // by the replay.
  const auto before = testing::tree(f.root);
  // No expected parent is passed. It would not be looked at anyway, since publish_request returns
  // a recorded receipt before it validates.
  auto replayed = publish_request(f.root, request);
  ASSERT_TRUE(replayed);
  EXPECT_TRUE(replayed->replayed);
  EXPECT_EQ(replayed->manifest_sha256, receipt->manifest_sha256);
  EXPECT_EQ(testing::tree(f.root), before);
  auto found = find_published_transaction(f.root, request.transaction_uuid);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->generation_uuid, request.generation_uuid);

  // The same transaction UUID for other content is a conflict.
  PublicationRequest other = request_with("other rows");
  // Both UUIDs are copied, so the participant's bytes are the one difference from the first
  // request and must be what causes the conflict.
  other.transaction_uuid = request.transaction_uuid;
  other.generation_uuid = request.generation_uuid;
  auto conflict = publish_request(f.root, other);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code(), "KW_IDEMPOTENCY_CONFLICT");

  // An altered published manifest (no longer current) is caught on replay.
  ASSERT_TRUE(publish_request(f.root, request_with("next")));
  // This is the manifest of the first publication, which the "next" one has just replaced as
  // current.
  const fs::path manifest = f.root / "generations" / uuid_text(request.generation_uuid) / "manifest.json";
  // A trailing space leaves the JSON's meaning alone but changes its bytes and so its SHA-256,
  // which then no longer equals the one in the journal.
  write_file(manifest, read_file(manifest) + " ");
  EXPECT_TRUE(testing::fails_with(publish_request(f.root, request), "KW_PROJECT_CORRUPT",
                                  "published transaction manifest does not match its journal"));
}

// The new generation's directories are made in staging/ under the name a reclaimed tree of it
// would take: a tree already there (an earlier try's, still queued for removal) is never taken
// for them, and none is left there once the generation is published.
TEST(PublicationTest, ATreeInStagingUnderTheNewGenerationsNameIsNotTakenForIt) {
  // With leftover set, a tree with different bytes is planted under the staging name before the
  // publication starts.
  struct Case {
    const char* name;
    bool leftover;
  };
  for (const Case c : {Case{"nothing in the way", false}, Case{"an earlier try's tree", true}}) {
    SCOPED_TRACE(c.name);
    NewProject f;
    const PublicationRequest request = request_with("assertion rows");
    const fs::path staged =
        f.root / "staging" / ("reclaim-" + uuid_text(request.generation_uuid));
    {
      // Removals are held back in this scope, so the helper can't clear the planted tree during
      // the publication, and the checks inside see what the publication itself did. The scope
      // closes before the wait below, which then runs with removals no longer deferred.
      const ScopedReclaimRemovalsDeferred deferred;
      if (c.leftover) {
        // The participant's path is the same as in the new generation but the bytes differ, so
        // reading the file tells which tree was used.
        write_file(staged / "participants" / "knowledge" / "assertions.parquet", "stale rows");
      }
      auto receipt = publish_request(f.root, request, f.first);
      ASSERT_TRUE(receipt) << receipt.error();
      // A planted tree must still be there with its own bytes, neither reused nor overwritten.
      // With nothing planted, the name must be free again after publishing.
      if (c.leftover) {
        EXPECT_EQ(read_file(staged / "participants" / "knowledge" / "assertions.parquet"),
                  "stale rows");
      } else {
        EXPECT_FALSE(fs::exists(staged));
      }
    }
    // Once the queued removals have run, the published generation must still be whole, which shows
    // that they took away none of its files.
    wait_for_reclaim_removals();
    auto current = open_project_current(f.root);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->generation_uuid, request.generation_uuid);
    EXPECT_TRUE(verify_participant_inventory(*current));
    auto loaded = find_participant(*current, "knowledge", "assertions");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->bytes, "assertion rows");
  }
}

// Each case takes a fresh valid request, spoils one thing in it and expects the first step to
// refuse it with a fixed message.
TEST(PublicationTest, InvalidRequestsAreRefusedBeforeAnyJournal) {
  struct Case {
    std::string name;
    std::function<void(PublicationRequest&)> change;
    std::string message;
  };
  // The limits are probed just past their edge: 65 bytes where 64 is the most, and version 0 where
  // 1 is the least. The indexes rely on request_with, which puts knowledge at capabilities[0] and
  // graph at capabilities[1].
  const std::vector<Case> cases = {
      {"no capability", [](auto& r) { r.capabilities.clear(); },
       "a generation must declare at least one capability"},
      {"upper-case capability", [](auto& r) { r.capabilities[1].capability_id = "Graph"; },
       "machine ID must be 1-64 lowercase ASCII letters, digits, hyphens, or underscores"},
      {"65-byte capability", [](auto& r) { r.capabilities[0].capability_id = std::string(65, 'k'); },
       "machine ID must be 1-64 lowercase ASCII letters, digits, hyphens, or underscores"},
      {"graph at version 2", [](auto& r) { r.capabilities[1].capability_version = 2; },
       "every generation must declare graph capability version 1"},
      {"capability version 0", [](auto& r) { r.capabilities[0].capability_version = 0; },
       "capability contract versions must be positive"},
      {"duplicate capability", [](auto& r) { r.capabilities.push_back({"knowledge", 2}); },
       "duplicate capability identity"},
      {"duplicate participant",
       [](auto& r) {
         // The copy differs from the first participant in its encoding alone and is still a
         // duplicate, so the encoding is not part of a participant's identity.
         auto second = r.participants[0];
         second.encoding = ParticipantEncoding::kJson;
         r.participants.push_back(second);
       },
       "duplicate participant identity"},
      {"record version 0", [](auto& r) { r.participants[0].record_version = 0; },
       "participant contract versions must be positive"},
      {"undeclared capability", [](auto& r) { r.participants[0].capability_id = "provenance"; },
       "participant capability is not declared"},
      {"version conflict", [](auto& r) { r.participants[0].capability_version = 2; },
       "participant capability version conflicts with declaration"},
  };
  // One project can serve all the cases because each request is expected to be refused and gets
  // new UUIDs, so the journal path looked at belongs to that case alone.
  NewProject f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublicationRequest request = request_with("rows");
    c.change(request);
    // Validation is not called here, so the refusal must come from acquiring the lock.
    EXPECT_TRUE(testing::fails_with(acquire_writer_lock(f.root, request), "KW_PUBLICATION_FAILED",
                                    c.message));
    EXPECT_FALSE(fs::exists(journal_path(f.root, request.transaction_uuid)));
  }
}

TEST(PublicationTest, SecondWriterIsBusyAcrossThreadsAndProcesses) {
  NewProject f;
  // Taken before the first lock, so the comparison at the end covers the holder as well as both
  // refused writers.
  const std::string current = read_file(f.root / "CURRENT");
  const PublicationRequest held_request = request_with("first");
  // The PendingPublication inside held keeps the writer lock and must live until both rivals have
  // tried.
  auto held = acquire_writer_lock(f.root, held_request);
  ASSERT_TRUE(held && std::holds_alternative<PendingPublication>(*held));

  const PublicationRequest second = request_with("second");
  // The message carries the UUIDs of the refused request, not those of the holder.
  const std::string busy = "another process or engine is writing to this project; try again: "
                           "transaction_uuid=" + uuid_text(second.transaction_uuid) +
                           " generation_uuid=" + uuid_text(second.generation_uuid) +
                           " phase=WRITER_LOCK committed=false cause=busy";
  // One rival runs in this process and one in another, because a lock owned by the process as a
  // whole would let a second thread through.
  std::thread other([&] {
    EXPECT_TRUE(testing::fails_with(acquire_writer_lock(f.root, second), "KW_WRITER_BUSY", busy));
  });
  other.join();
  // The child reports through its exit status, since a gtest failure recorded in another process
  // would not count in this one.
  const int child = testing::run_in_child([&] {
    auto result = acquire_writer_lock(f.root, second);
    return !result && result.error().message() == busy ? 0 : 1;
  });
  EXPECT_EQ(child, 0);
  EXPECT_EQ(read_file(f.root / "CURRENT"), current);
}

// Both attempts use the same request and the same operation digest, so the clash is over the lock
// and not over what the transaction is.
TEST(PublicationTest, SecondAttemptOfOneTransactionIsBusy) {
  NewProject f;
  const PublicationRequest request = request_with("first");
  // Stays alive to the end of the test, so the transaction's lock is still held when the other
  // thread tries.
  auto held = acquire_transaction_lock(f.root, request, sha256("op"));
  ASSERT_TRUE(held && std::holds_alternative<PendingPublication>(*held));
  const std::string busy = "another process or engine is publishing this transaction; try again: "
                           "transaction_uuid=" + uuid_text(request.transaction_uuid) +
                           " generation_uuid=" + uuid_text(request.generation_uuid) +
                           " phase=TRANSACTION_LOCK committed=false cause=busy";
  std::thread other([&] {
    EXPECT_TRUE(testing::fails_with(acquire_transaction_lock(f.root, request, sha256("op")),
                                    "KW_WRITER_BUSY", busy));
  });
  other.join();
}

// An opening process settles orphans under the writer lock taken shared: a writer meeting it
// waits for the settle to end instead of failing, while a writer holding it still makes others
// busy (above).
TEST(PublicationTest, WriterWaitsForASettlingOpen) {
  NewProject f;
  // The test opens the lock file itself before any publication has run, so it makes sure of the
  // directory first.
  ASSERT_TRUE(ensure_machine_directory(f.root, "locks"));
  const fs::path lock_path = f.root / "locks" / "writer.lock";
  auto file = open_writer_lock_file(lock_path);
  ASSERT_TRUE(file);
  // Takes the writer lock in the way an opening process does while it settles, which a writer
  // treats differently from a lock held by another writer.
  auto settling = try_lock_writer_for_settle(file->get(), lock_path);
  ASSERT_TRUE(settling && *settling == LockOutcome::kAcquired);
  std::atomic<bool> released{false};
  // A Result needs some value before the thread assigns one, and a failure here can't be mistaken
  // for a publication. Unlike released, receipt and published_before_release need not be atomic:
  // this thread reads them after join.
  Result<PublicationReceipt> receipt = fail(KwError::storage("not run"));
  bool published_before_release = false;
  std::thread writer([&] {
    receipt = publish_request(f.root, request_with("waits"));
    // Becomes true if the publication ended while the settle's lock was still held, that is, if
    // the writer did not wait.
    published_before_release = !released.load();
  });
  // Gives the writer time to run into the lock. A writer that starts later finds it free and still
  // publishes, so a slow machine does not make the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The flag is set before the unlock. In the other order the writer could publish between the
  // two, read false and look as if it had not waited.
  released = true;
  unlock_ignoring_errors(file->get());
  writer.join();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_FALSE(published_before_release);
}

// A settle of another process holds a transaction's lock while it looks at the transaction's
// journal: a writer of that transaction beginning meanwhile waits for it, as for a settling
// open, instead of being told another writer publishes its transaction.
TEST(PublicationTest, TransactionWriterWaitsForASettle) {
  NewProject f;
  const PublicationRequest request = request_with("waits");
  auto file = open_transaction_lock_file(f.root, request.transaction_uuid);
  ASSERT_TRUE(file) << file.error();
  // A shared lock on the transaction's own lock file stands for the settle here; the writer lock
  // is left alone.
  auto settling = try_lock_shared(file->get(), f.root);
  ASSERT_TRUE(settling && *settling == LockOutcome::kAcquired);
  std::atomic<bool> released{false};
  Result<PublicationReceipt> receipt = fail(KwError::storage("not run"));
  bool published_before_release = false;
  std::thread writer([&] {
    // publish_optimistic begins with acquire_transaction_lock, so it meets the lock held above.
    receipt = testing::publish_optimistic(f.root, request);
    published_before_release = !released.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  released = true;
  unlock_ignoring_errors(file->get());
  writer.join();
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_FALSE(published_before_release);
}

// The stale parent is found here by the publisher's check during validation, with the writer lock
// mode.
TEST(PublicationTest, WriterThatReadAnOlderGenerationIsRefused) {
  NewProject f;
  ASSERT_TRUE(publish_request(f.root, request_with("winner"), f.first));
  const std::string current = read_file(f.root / "CURRENT");
  // This request is published with f.first as its expected parent, although the winner's
  // generation is now current.
  const PublicationRequest late = request_with("late");
  EXPECT_TRUE(testing::fails_with(publish_request(f.root, late, f.first), "KW_VALIDATION",
                                  "project generation changed before graph publication"));
  EXPECT_EQ(read_file(f.root / "CURRENT"), current);
  auto journal = read_journal_record(journal_path(f.root, late.transaction_uuid));
  ASSERT_TRUE(journal);
  // A refusal by the check leaves the journal at kStaged. It differs from a stale parent found at
  // commit, which the next test expects to end in kAborted.
  EXPECT_EQ(journal->phase, JournalPhase::kStaged);
}

TEST(PublicationTest, OptimisticTransactionWithAStaleParentAborts) {
  NewProject f;
  const PublicationRequest a = request_with("a");
  const PublicationRequest b = request_with("b");
  // Two transactions can be open at once because each takes its own lock; both start from the
  // first generation.
  auto begun_a = acquire_transaction_lock(f.root, a, sha256("op a"));
  auto begun_b = acquire_transaction_lock(f.root, b, sha256("op b"));
  ASSERT_TRUE(begun_a && begun_b) << (begun_a ? begun_b.error() : begun_a.error());
  // Both are validated before either publishes, and with no publisher check, so the stale parent
  // is left for publish_generation to find.
  auto valid_a = validate_publication(std::move(std::get<PendingPublication>(*begun_a)), nullptr);
  auto valid_b = validate_publication(std::move(std::get<PendingPublication>(*begun_b)), nullptr);
  ASSERT_TRUE(valid_a && valid_b);
  // Copied now because valid_b is moved away before the directory is checked.
  const fs::path attempt_b = valid_b->attempt_dir;
  ASSERT_TRUE(publish_generation(std::move(*valid_a)));
  const std::string current = read_file(f.root / "CURRENT");
  // The error names the parent that b started from and the one it met, here the first generation
  // and the generation of a.
  const std::string expected =
      "transaction_uuid=" + uuid_text(b.transaction_uuid) + " generation_uuid=" +
      uuid_text(b.generation_uuid) +
      " phase=COMMIT_LOCK committed=false cause=stale_parent expected_parent=" + uuid_text(f.first) +
      " actual_parent=" + uuid_text(a.generation_uuid);
  EXPECT_TRUE(testing::fails_with(publish_generation(std::move(*valid_b)), "KW_WRITE_CONFLICT", expected));
  EXPECT_EQ(read_file(f.root / "CURRENT"), current);
  // The failed attempt's own directory is removed, but the directory above it stays.
  EXPECT_FALSE(fs::exists(attempt_b));
  EXPECT_TRUE(fs::is_directory(attempt_b.parent_path()));
  auto journal = read_journal_record(journal_path(f.root, b.transaction_uuid));
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->phase, JournalPhase::kAborted);

  // The aborted transaction starts afresh and publishes on the new parent.
  auto retry = acquire_transaction_lock(f.root, b, sha256("op b"));
  ASSERT_TRUE(retry) << retry.error();
  auto validated = validate_publication(std::move(std::get<PendingPublication>(*retry)), nullptr);
  ASSERT_TRUE(validated);
  auto receipt = publish_generation(std::move(*validated));
  ASSERT_TRUE(receipt) << receipt.error();
  // The parent is a's generation, so the retry took its base anew instead of keeping the first
  // generation.
  EXPECT_EQ(open_project_current(f.root)->manifest->parent_generation_uuid,
            uuid_text(a.generation_uuid));
}

// An optimistic transaction whose attempt lost its base tries again on the newer one while
// another publisher holds the writer lock (so nothing settles the lost attempt first): a retry of
// the same operation begins a new attempt whatever bytes it stages now; only another operation
// under the transaction's UUID is an identity conflict.
TEST(PublicationTest, AnOptimisticRetryOfALostAttemptBeginsAfresh) {
  // The digest depends on the transaction's UUID and not on the bytes, so a retry with other rows
  // still counts as the same operation.
  const auto same_operation = [](const PublicationRequest& r) {
    return sha256("op " + uuid_text(r.transaction_uuid));
  };
  // The first attempt always begins the same way. The fields say how it is lost, what the retry
  // stages and whether the retry claims the same operation.
  struct Case {
    const char* name;
    // How the first attempt ended once the base moved on.
    std::function<void(PendingPublication, const Uuid& base)> lose;
    bool same_bytes;
    bool other_operation;
    const char* refused;  // the retry's message, or nothing
  };
  // The base passed in is older than the attempt's real parent, so parent_check_only refuses it.
  const auto stale_at_validation = [](PendingPublication p, const Uuid& base) {
    auto validated = validate_staged_publication(std::move(p), base, parent_check_only("graph"));
    // ASSERT_FALSE returns from this lambda alone and not from the test, and it needs a function
    // that returns void.
    ASSERT_FALSE(validated);
    EXPECT_EQ(validated.error().message(), "project generation changed before graph publication");
  };
  const auto dropped = [](PendingPublication p, const Uuid&) {
    // The attempt is moved into a local and destroyed at the end of the scope, so it ends after
    // staging with neither validation nor publication.
    PendingPublication gone(std::move(p));
  };
  const Case cases[] = {
      {"refused at validation, new bytes", stale_at_validation, false, false, nullptr},
      {"refused at validation, the same bytes", stale_at_validation, true, false, nullptr},
      {"dropped after staging, new bytes", dropped, false, false, nullptr},
      {"dropped after staging, the same bytes", dropped, true, false, nullptr},
      {"dropped after staging, another operation", dropped, false, true, "cause=identity_conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewProject f;
    const PublicationRequest first = request_with("rows on the first base");
    // Built on the first generation; a rival publishes before the attempt begins.
    ASSERT_TRUE(publish_request(f.root, request_with("rival")));
    auto begun = acquire_transaction_lock(f.root, first, same_operation(first));
    ASSERT_TRUE(begun) << begun.error();
    // f.first is the base the work was built on, while the attempt's parent is the rival's
    // generation because the rival published before it began.
    c.lose(std::move(std::get<PendingPublication>(*begun)), f.first);

    const fs::path lock_path = f.root / "locks" / "writer.lock";
    auto writer = open_writer_lock_file(lock_path);
    ASSERT_TRUE(writer);
    // Stands for another publisher during the retry. Beginning a transaction must succeed, or
    // report the identity conflict, without waiting for this lock.
    auto held = try_lock_exclusive(writer->get(), lock_path);
    ASSERT_TRUE(held && *held == LockOutcome::kAcquired);
    PublicationRequest retry = request_with(c.same_bytes ? "rows on the first base"
                                                         : "rows on the newer base");
    // Both UUIDs are kept, which makes this a retry of the first transaction and not a new one.
    retry.transaction_uuid = first.transaction_uuid;
    retry.generation_uuid = first.generation_uuid;
    auto again = acquire_transaction_lock(
        f.root, retry, c.other_operation ? sha256("another operation") : same_operation(retry));
    // Released as soon as the retry has begun and before its result is looked at, so each path
    // from here, the refused case included, goes on without the lock.
    unlock_ignoring_errors(writer->get());
    if (c.refused) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().code(), "KW_IDEMPOTENCY_CONFLICT");
      EXPECT_NE(again.error().message().find(c.refused), std::string::npos) << again.error();
      continue;
    }
    ASSERT_TRUE(again) << again.error();
    auto& pending = std::get<PendingPublication>(*again);
    // Read before pending is moved. Inside the argument list the order of evaluation is
    // unspecified, so it could be read from a moved-from object. Using the attempt's own parent as
    // the base lets the check pass.
    const Uuid base = pending.parent_generation_uuid();
    auto validated =
        validate_staged_publication(std::move(pending), base, parent_check_only("graph"));
    ASSERT_TRUE(validated) << validated.error();
    auto receipt = publish_generation(std::move(*validated));
    ASSERT_TRUE(receipt) << receipt.error();
    // The lost attempt must not count as published, so this has to be a real publication and not a
    // replay.
    EXPECT_FALSE(receipt->replayed);
    EXPECT_EQ(read_journal_record(journal_path(f.root, first.transaction_uuid))->phase,
              JournalPhase::kPublished);
    // The directory for the whole transaction is gone, which covers the lost attempt as well as
    // the successful one.
    EXPECT_FALSE(fs::exists(f.root / "attempts" / uuid_text(first.transaction_uuid)));
  }
}

TEST(PublicationTest, StagedFileChangedBeforeCommitIsCaught) {
  NewProject f;
  const PublicationRequest request = request_with("abcdef");
  auto begun = acquire_writer_lock(f.root, request);
  ASSERT_TRUE(begun);
  auto& pending = std::get<PendingPublication>(*begun);
  // The path is built before pending is moved into validation.
  const fs::path staged = pending.attempt_dir / "participants" / "knowledge" / "assertions.parquet";
  auto validated = validate_publication(std::move(pending), nullptr);
  ASSERT_TRUE(validated);
  // Adds owner write so that the rewrite works whatever mode the staged file has.
  fs::permissions(staged, fs::perms::owner_write, fs::perm_options::add);
  // "abcdeX" has the same six bytes in length as "abcdef", so a length check can't see the change
  // and the digest has to.
  write_file(staged, "abcdeX");
  const std::string current = read_file(f.root / "CURRENT");
  EXPECT_TRUE(testing::fails_with(publish_generation(std::move(*validated)), "KW_PUBLICATION_FAILED",
                                  "staged participant digest changed"));
  EXPECT_EQ(read_file(f.root / "CURRENT"), current);
  // The failure leaves the journal at kValidated, and CURRENT still names the old generation.
  EXPECT_EQ(read_journal_record(journal_path(f.root, request.transaction_uuid))->phase,
            JournalPhase::kValidated);
}

// Validation looks at a staged file's kind and length only; the digest is checked once, on the
// way to DURABLE. A change of the bytes at either point before that is caught there.
TEST(PublicationTest, StagedBytesChangedBeforeOrAfterValidationAreCaught) {
  // The two flags give four cases: when the bytes change, and whether the file keeps its inode.
  struct Case {
    const char* name;
    bool before_validation;
    bool new_inode;  // replaced by a rename instead of rewritten in place
  };
  const Case cases[] = {
      {"in place, before validation", true, false},
      {"in place, after validation", false, false},
      {"renamed over, before validation", true, true},
      {"renamed over, after validation", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewProject f;
    const PublicationRequest request = request_with("abcdef");
    auto begun = acquire_writer_lock(f.root, request);
    ASSERT_TRUE(begun);
    auto pending = std::get<PendingPublication>(std::move(*begun));
    const fs::path staged =
        pending.attempt_dir / "participants" / "knowledge" / "assertions.parquet";
    const auto tamper = [&] {
      if (c.new_inode) {
        // The rename puts a different inode under the same name. A descriptor opened earlier would
        // still read the old bytes, so a digest taken through it would miss this change.
        write_file(staged.string() + ".other", "abcdeX");
        fs::rename(staged.string() + ".other", staged);
      } else {
        write_file(staged, "abcdeX");
      }
    };
    if (c.before_validation) tamper();
    auto validated = validate_publication(std::move(pending), nullptr);
    // Validation is expected to pass in all four cases, also when the bytes have already been
    // changed.
    ASSERT_TRUE(validated) << validated.error();
    if (!c.before_validation) tamper();
    const std::string current = read_file(f.root / "CURRENT");
    EXPECT_TRUE(testing::fails_with(publish_generation(std::move(*validated)),
                                    "KW_PUBLICATION_FAILED", "staged participant digest changed"));
    EXPECT_EQ(read_file(f.root / "CURRENT"), current);
    // The records prepared for the commit went with the failed publication, and the former
    // names of those replaced go once the removal helper is done.
    wait_for_reclaim_removals();
    // Looks at the direct entries of the two directories, without going into subdirectories.
    for (const fs::path& d : {f.root, f.root / "transactions"}) {
      for (const auto& entry : fs::directory_iterator(d)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".atomicwrite")) << entry.path();
      }
    }
  }
}

TEST(PublicationTest, PhaseFailureCauseIsFiltered) {
  const Uuid t{};
  // The semicolon is dropped from the cause: "incomplete; run" becomes "incomplete run". The
  // fields of the message therefore stay on one plain line.
  const KwError e = phase_failure_error(t, t, "ABORTED", false,
                                        "aborted transaction cleanup is incomplete; run recovery again");
  EXPECT_TRUE(e.message().ends_with(
      "phase=ABORTED committed=false cause=aborted transaction cleanup is incomplete run recovery again"));
  // Of the 200 letters 96 are kept. Because "cause=" comes right before them in the expected
  // ending, a longer cause would fail too.
  const KwError long_cause = phase_failure_error(t, t, "X", true, std::string(200, 'a'));
  EXPECT_TRUE(long_cause.message().ends_with("cause=" + std::string(96, 'a')));
}

}  // namespace
}  // namespace kw::storage::publication_test
