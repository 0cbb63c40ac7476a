/*
 * Exercises project checkpoints from the stored registry up to the paged list and its Arrow table.
 * Operations run through Project, which owns a temporary project and a stepping clock, and the
 * tests then read the registry back from disk to see what was committed. Limits are reached by
 * building a registry in memory and installing it. The paging tests work on row digests alone,
 * feeding each token back in to obtain the next window.
 */
#include "api/checkpoints/checkpoints.h"

#include <arrow/api.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/checkpoints/checkpoint_tables.h"
#include "storage/checkpoints/registry_commit.h"
#include "storage/project/project_layout.h"
#include "storage/project/project_test_util.h"

namespace kw::api::checkpoints_test {
namespace {

namespace fs = std::filesystem;
using storage::testing::fails_with;
using storage::testing::TempDir;

// Writes n big-endian into the last four bytes, so every 32-bit n gives its own UUID: op(999'999)
// ends in 00 0f 42 3f. Bytes 6 and 8 hold version 7 and the variant. The tests keep their number
// ranges apart, because reusing an operation UUID has a meaning of its own here.
Uuid op(uint32_t n) {
  Uuid::Bytes b{};
  b[0] = 0x01;
  b[6] = 0x70;
  b[8] = 0x80;
  b[12] = static_cast<uint8_t>(n >> 24);
  b[13] = static_cast<uint8_t>(n >> 16);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return Uuid(b);
}

// Must stay where it was constructed: the clock's lambda holds this, and a copy would go on
// reading the first object's counter. dir is declared before root because root is computed from
// it.
struct Project {
  TempDir dir;
  fs::path root;
  SystemClock clock;
  int64_t now = 1'700'000'000'000'000;

  Project() : root(fs::canonical(dir.path())) {
    // EXPECT and not ASSERT, since the fatal macros return from the enclosing function and cannot
    // be used in a constructor.
    EXPECT_TRUE(storage::create_project_layout(root, true, std::nullopt));
    // Returns the current value and then adds one, so no two readings are equal and a replay
    // cannot match its first receipt merely because time stood still.
    clock.reading = [this]() -> Result<int64_t> { return now++; };
  }
  fs::path checkpoints() const { return root / "checkpoints"; }

  Result<storage::CheckpointReceipt> create(const std::string& name, const Uuid& operation,
                                            std::optional<std::string> description = std::nullopt,
                                            std::optional<Uuid> actor = std::nullopt) {
    return create_project_checkpoint(root, {name, std::move(description), operation, actor}, clock);
  }
  Result<storage::CheckpointReceipt> remove(const std::string& name, const Uuid& operation,
                                            std::optional<Uuid> actor = std::nullopt) {
    return delete_project_checkpoint(root, {name, operation, actor}, clock);
  }
  // Reads from disk on each call, so comparing two results shows whether anything was committed in
  // between.
  storage::Registry registry() const {
    return storage::read_checkpoint_registry(checkpoints()).value();
  }
  // Writes a registry built in memory, as many operations would have left it.
  void install(const storage::Registry& registry) const {
    fs::create_directories(checkpoints());
    // A failure here returns from install() only; the calling test carries on.
    ASSERT_TRUE(storage::commit_checkpoint_registry(checkpoints(), registry, op(999'999)));
  }
};

// Builds a request for the in-memory registry functions. All requests share one generation, and
// the digest has the 64 hex digits of a SHA-256. The description and the actor stay unset, which
// the list table test relies on to find nulls.
storage::CheckpointCreate create_of(const std::string& name, const Uuid& operation) {
  storage::CheckpointCreate c;
  c.create_operation_uuid = operation;
  c.name = name;
  c.generation_uuid = op(777'777);
  c.generation_manifest_sha256 = std::string(64, 'b');
  c.created_at = 1;
  return c;
}

TEST(CheckpointOperationsTest, IdempotencyAndConflicts) {
  // Sets up the three states the cases need: "a" created by op(1) and deleted by op(2), and "b"
  // still active from op(3).
  Project p;
  const auto first = p.create("a", op(1), "desc");
  ASSERT_TRUE(first) << first.error().to_string();
  const auto deleted = p.remove("a", op(2));
  ASSERT_TRUE(deleted);
  ASSERT_TRUE(p.create("b", op(3)));

  struct Case {
    const char* label;
    // Runs only when the loop calls it, after the registry snapshot has been taken.
    std::function<Result<storage::CheckpointReceipt>()> run;
    const char* code;
    const char* message;
  };
  // The first cases show that the operation UUID is looked up before the name: "b" is taken, yet
  // reusing op(3) with another description is an idempotency conflict and not
  // KW_CHECKPOINT_EXISTS. Only a fresh operation such as op(4) gets as far as the name. An absent
  // and an empty description count as different requests.
  const Case cases[] = {
      {"create reusing an active create with another description",
       [&] { return p.create("b", op(3), "other"); }, "KW_IDEMPOTENCY_CONFLICT",
       "checkpoint operation UUID was reused with different canonical request bytes"},
      {"create with an absent against an empty description", [&] { return p.create("b", op(3), ""); },
       "KW_IDEMPOTENCY_CONFLICT",
       "checkpoint operation UUID was reused with different canonical request bytes"},
      {"create reusing a delete's operation", [&] { return p.create("z", op(2)); },
       "KW_IDEMPOTENCY_CONFLICT", "checkpoint operation UUID was already used by delete_checkpoint"},
      {"create reusing a deleted create with another name", [&] { return p.create("z", op(1), "desc"); },
       "KW_IDEMPOTENCY_CONFLICT",
       "checkpoint create operation UUID was reused with different canonical request bytes"},
      {"delete reusing a delete with another actor", [&] { return p.remove("a", op(2), op(50)); },
       "KW_IDEMPOTENCY_CONFLICT",
       "checkpoint delete operation UUID was reused with different canonical request bytes"},
      {"delete reusing a create's operation", [&] { return p.remove("b", op(3)); },
       "KW_IDEMPOTENCY_CONFLICT", "checkpoint operation UUID was already used by checkpoint"},
      {"create of a taken name", [&] { return p.create("b", op(4)); }, "KW_CHECKPOINT_EXISTS",
       "checkpoint name already exists"},
      {"delete of an unknown name", [&] { return p.remove("nope", op(5)); },
       "KW_CHECKPOINT_NOT_FOUND", "checkpoint name does not exist"},
      {"name outside the grammar", [&] { return p.create("a/b", op(6)); }, "KW_VALIDATION",
       "checkpoint name is not canonical NFC content or violates the 1-128 byte grammar"},
      {"description with a control", [&] { return p.create("c", op(7), "a\tb"); }, "KW_VALIDATION",
       "checkpoint description exceeds 1024 UTF-8 bytes or contains controls"},
  };
  const storage::Registry before = p.registry();
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(c.run(), c.code, c.message)) << c.label;
  }
  // None of the refused requests may leave a trace in the registry, not even a new revision.
  EXPECT_EQ(p.registry(), before);

  // Replays answer with the first outcome and write nothing, also after the delete.
  EXPECT_EQ(p.create("a", op(1), "desc").value(), *first);
  // The name "a" is no longer active, so this answer has to come from the record of the earlier
  // delete.
  EXPECT_EQ(p.remove("a", op(2)).value(), *deleted);
  EXPECT_EQ(p.registry(), before);
  EXPECT_EQ(deleted->operation, "delete_checkpoint");
  // Creating "a" was revision 1 and deleting it revision 2. The receipt keeps 2 although creating
  // "b" has since moved the registry on.
  EXPECT_EQ(deleted->registry_revision, 2u);
  EXPECT_EQ(deleted->checkpoint_uuid, first->checkpoint_uuid);
}

// Covers both limits of the registry: a full set of active checkpoints refuses a create, whereas a
// full set of tombstones accepts another delete and drops its oldest entry.
TEST(CheckpointOperationsTest, ActiveAndTombstoneBounds) {
  Project p;
  storage::Registry full;
  for (uint32_t i = 0; i < storage::kMaxActiveCheckpoints; ++i) {
    // Uses op(10) up to op(1033) for 1024 entries, clear of the op(5000) and op(5001) used below.
    ASSERT_TRUE(storage::registry_create_checkpoint(full, create_of("n" + std::to_string(i), op(i + 10))));
  }
  p.install(full);
  EXPECT_TRUE(fails_with(p.create("one more", op(5000)), "KW_RESOURCE_LIMIT",
                         "active checkpoint limit is 1024"));
  ASSERT_TRUE(p.remove("n0", op(5001)));
  // The same operation UUID now succeeds: the refused attempt was not recorded, and deleting "n0"
  // freed one place.
  EXPECT_TRUE(p.create("one more", op(5000)));

  // 4096 tombstones, then one more deletion: the oldest goes, and with it its replay.
  storage::Registry deleted;
  // Each round creates "d" and deletes it again, so the name is free for the next round and only
  // tombstones pile up. Creates count from op(20'000) and deletes from op(30'000), 4096 apiece, so
  // the ranges never meet.
  for (uint32_t i = 0; i < storage::kMaxCheckpointTombstones; ++i) {
    ASSERT_TRUE(storage::registry_create_checkpoint(deleted, create_of("d", op(20'000 + i))));
    ASSERT_TRUE(storage::registry_delete_checkpoint(deleted, 0, op(30'000 + i), std::nullopt, 2));
  }
  Project q;
  q.install(deleted);
  // Taken as a copy, to compare with the registry after the eviction.
  const auto oldest = deleted.tombstones.front();
  // While its tombstone exists, repeating the delete returns the revision recorded at the time.
  EXPECT_EQ(q.remove("d", oldest.delete_operation_uuid).value().registry_revision,
            oldest.deleted_revision);
  // Adds tombstone 4097 through the real operations, which pushes out the one at the front.
  ASSERT_TRUE(q.create("d", op(40'000)));
  ASSERT_TRUE(q.remove("d", op(40'001)));
  const storage::Registry after = q.registry();
  EXPECT_EQ(after.tombstones.size(), storage::kMaxCheckpointTombstones);
  EXPECT_NE(after.tombstones.front(), oldest);
  // Without the tombstone the request counts as new, and "d" has just been deleted, so there is
  // nothing left to find.
  EXPECT_TRUE(fails_with(q.remove("d", oldest.delete_operation_uuid), "KW_CHECKPOINT_NOT_FOUND",
                         "checkpoint name does not exist"));
}

// Makes the checkpoints directory unsearchable and looks at it from an unprivileged child process.
// The child reports through its exit code: 0 when both calls failed as expected, 1 when one did
// not, 3 when it could not change user.
TEST(CheckpointOperationsTest, UnreadableCheckpointsDirectoryFailsAndKeepsEverything) {
  Project p;
  ASSERT_TRUE(p.create("kept", op(1)));
  const storage::Registry before = p.registry();
  // Hands the tree to the user the child will become, so that the mode set below is what stands in
  // its way. lchown changes a symbolic link itself and not its target.
  for (const auto& entry : fs::recursive_directory_iterator(p.dir.path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  // The recursive iterator yields only what lies below the directory, so the top needs its own
  // call.
  ASSERT_EQ(::chown(p.dir.path().c_str(), 65534, 65534), 0);
  // Without search permission, lookups inside fail with EACCES even for the owner. Root would
  // bypass this, hence the change of user.
  ASSERT_EQ(::chmod(p.checkpoints().c_str(), 0), 0);
  // Privileges are dropped in a child so that the parent keeps its own for restoring the mode and
  // reading the registry.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups go first and the user last, because a process that has given up root may no longer
    // change its groups. _exit leaves at once, without running destructors, so the child does not
    // delete the parent's temporary directory.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(3);
    }
    const std::string io = "checkpoint registry I/O failed: Permission denied";
    const bool read_fails = fails_with(storage::read_checkpoint_registry(p.checkpoints()), "KW_IO", io);
    // Any error will do for the create; the exact code and message are checked on the read alone.
    const bool create_fails = !p.create("new", op(2));
    ::_exit(read_fails && create_fails ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Restored ahead of the checks that can leave the test early, so that the directory is usable
  // again on each of those paths.
  ASSERT_EQ(::chmod(p.checkpoints().c_str(), 0755), 0);
  // WEXITSTATUS has a meaning only after a normal exit, not when a signal ended the child.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a refused lookup passed as an empty registry";
  EXPECT_EQ(p.registry(), before);
}

// A lookup of the pair that fails for any reason but "not found" is an I/O failure, never the
// empty registry a create would commit revision 1 over.
TEST(CheckpointOperationsTest, OnlyNotFoundIsAnAbsentRegistry) {
  Project p;
  fs::create_directories(p.checkpoints());
  // An existing directory without registry files is the one case here that reads as empty.
  EXPECT_EQ(p.registry(), storage::Registry{});
  // A file where the directory belongs makes every lookup in it fail with ENOTDIR.
  fs::remove_all(p.checkpoints());
  storage::testing::write_file(p.checkpoints(), "x");
  auto read = storage::read_checkpoint_registry(p.checkpoints());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "checkpoint registry I/O failed: Not a directory");
}

// The window over five rows ordered by their digests, as the list pages them.
struct Paging {
  std::vector<Sha256Digest> rows;
  Uuid request = checkpoint_list_request_binding();
  Uuid binding = op(1);
  // Row i is the digest of the one-element tuple "row<i>", so the rows are repeatable and differ
  // from each other.
  explicit Paging(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const std::string name = "row" + std::to_string(i);
      const std::array<std::string_view, 1> tuple = {name};
      rows.push_back(sort_tuple_digest(tuple));
    }
  }
  // Resolves a page request to a half-open range of rows: {0, 2} means rows 0 and 1. Without a
  // token the window starts at row 0.
  Result<invocation::PageWindow> window(std::optional<std::string> after, uint32_t limit,
                                        std::string_view operation = kCheckpointListOperation) {
    invocation::PageRequest page;
    page.after = std::move(after);
    page.limit = limit;
    return resolve_diff_page_window(operation, request, page, binding, rows);
  }
  // Returns the token for the page after w, or nothing once w reaches the last row. The limit
  // becomes part of the token, so the next request has to use the same one.
  std::optional<std::string> token(const invocation::PageWindow& w, uint32_t limit) {
    return next_page_token(kCheckpointListOperation, request, binding, limit, w, rows);
  }
};

// Follows five rows at limit 2 through {0, 2}, {2, 4} and {4, 5}, then tries the bounds of the
// limit and a set of tokens that must be refused.
TEST(CheckpointPagingTest, WindowsAndTokens) {
  Paging five(5);
  auto w1 = five.window(std::nullopt, 2).value();
  EXPECT_EQ(w1, (invocation::PageWindow{0, 2}));
  auto t1 = five.token(w1, 2);
  ASSERT_TRUE(t1);
  auto w2 = five.window(t1, 2).value();
  EXPECT_EQ(w2, (invocation::PageWindow{2, 4}));
  auto w3 = five.window(five.token(w2, 2), 2).value();
  EXPECT_EQ(w3, (invocation::PageWindow{4, 5}));
  EXPECT_FALSE(five.token(w3, 2));

  Paging four(4);
  // Four rows end exactly on a page edge. The second page is full, but its end equals the row
  // count, so no token may promise an empty third page.
  auto full = four.window(four.token(four.window(std::nullopt, 2).value(), 2), 2).value();
  EXPECT_EQ(full, (invocation::PageWindow{2, 4}));
  EXPECT_FALSE(four.token(full, 2)) << "a last full page carries no token";

  // The limit may exceed the number of rows; 10000 is the largest accepted value.
  EXPECT_TRUE(five.window(std::nullopt, 10000));
  const std::string limit_message = "page limit must be in 1..=10000";
  for (uint32_t limit : {0u, 10001u}) {
    EXPECT_TRUE(fails_with(five.window(std::nullopt, limit), "KW_VALIDATION", limit_message));
  }

  struct Case {
    const char* label;
    std::string token;
    const char* code;
    const char* message;
  };
  // Row 1 is the last row of the first page, so this cursor with offset 2 and limit 2 would be
  // valid. Each encoded token below changes one part of that: offset 3, for instance, calls for
  // the digest of row 2, and offset 0 has no row before it.
  const auto cursor = five.rows[1];
  const Case cases[] = {
      {"another operation",
       invocation::encode_page_token_v2(kCheckpointDiffSummaryOperation, five.request, five.binding, 2,
                                        2, cursor),
       "KW_PAGE_INVALID", "page token request mismatch"},
      {"another limit",
       invocation::encode_page_token_v2(kCheckpointListOperation, five.request, five.binding, 3, 2,
                                        cursor),
       "KW_PAGE_INVALID", "page token request mismatch"},
      {"another page binding",
       invocation::encode_page_token_v2(kCheckpointListOperation, five.request, op(2), 2, 2, cursor),
       "KW_PAGE_SNAPSHOT_GONE", "page token endpoints are no longer available"},
      {"offset beyond the rows",
       invocation::encode_page_token_v2(kCheckpointListOperation, five.request, five.binding, 2, 6,
                                        cursor),
       "KW_PAGE_INVALID", "page token cursor is not the last complete sort tuple"},
      {"offset zero",
       invocation::encode_page_token_v2(kCheckpointListOperation, five.request, five.binding, 2, 0,
                                        cursor),
       "KW_PAGE_INVALID", "page token cursor is not the last complete sort tuple"},
      {"cursor of another row",
       invocation::encode_page_token_v2(kCheckpointListOperation, five.request, five.binding, 2, 3,
                                        cursor),
       "KW_PAGE_INVALID", "page token cursor is not the last complete sort tuple"},
      {"not a token", "kw-page-v2:garbage", "KW_PAGE_INVALID", "invalid page token"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(five.window(c.token, 2), c.code, c.message)) << c.label;
  }
}

// Uses the overloads that take a row count and a callback, and records which rows they ask for.
// Digests should be needed only to check an incoming cursor and to write an outgoing one, however
// many rows there are.
TEST(CheckpointPagingTest, RowDigestsAreAskedOnlyAtThePageEdges) {
  Paging five(5);
  std::vector<uint64_t> asked;
  const RowDigestAt digest_at = [&](uint64_t row) -> Result<Sha256Digest> {
    asked.push_back(row);
    return five.rows[row];
  };
  const auto page = [&](std::optional<std::string> after) {
    invocation::PageRequest request;
    request.after = std::move(after);
    request.limit = 2;
    return request;
  };
  struct Case {
    const char* label;
    std::optional<std::string> after;
    invocation::PageWindow window;
    std::vector<uint64_t> asked;
  };
  // With limit 2 the middle page asks for row 1 to verify its token and row 3 to write the next.
  // The first page has no token to verify, and the last has none to write. The tokens come from
  // the overload over the rows, which leaves asked untouched.
  const Case cases[] = {
      {"first page", std::nullopt, {0, 2}, {1}},
      {"middle page", five.token({0, 2}, 2), {2, 4}, {1, 3}},
      {"last page", five.token({2, 4}, 2), {4, 5}, {3}},
  };
  for (const Case& c : cases) {
    asked.clear();
    const auto window = resolve_diff_page_window(kCheckpointListOperation, five.request,
                                                 page(c.after), five.binding, 5, digest_at);
    ASSERT_TRUE(window) << c.label;
    EXPECT_EQ(*window, c.window) << c.label;
    const auto token = next_page_token(kCheckpointListOperation, five.request, five.binding, 2,
                                       *window, 5, digest_at);
    // Tests that the call succeeded, not that a token exists: on the last page the result holds an
    // empty optional.
    ASSERT_TRUE(token) << c.label;
    EXPECT_EQ(*token, five.token(*window, 2)) << c.label;
    EXPECT_EQ(asked, c.asked) << c.label;
  }

  // An error from the callback must come through unchanged and not turn into an invalid token. A
  // middle page is used because resolving a first page asks for no digest.
  const RowDigestAt failing = [](uint64_t) -> Result<Sha256Digest> {
    return fail(KwError::api(ApiErrorCode::kCancelled, "operation was cancelled"));
  };
  EXPECT_TRUE(fails_with(resolve_diff_page_window(kCheckpointListOperation, five.request,
                                                  page(five.token({0, 2}, 2)), five.binding, 5,
                                                  failing),
                         "KW_CANCELLED", "operation was cancelled"));
}

// A binding has to change with its inputs, or a token could be accepted for a different listing.
// The order of the two checkpoints counts in a diff, and row order and revision count in a list.
TEST(CheckpointPagingTest, BindingsFollowTheirInputs) {
  const Sha256Digest m1 = sha256(std::string_view("one"));
  const Sha256Digest m2 = sha256(std::string_view("two"));
  EXPECT_NE(diff_page_binding_uuid(op(1), m1, op(2), m2), diff_page_binding_uuid(op(2), m2, op(1), m1));
  EXPECT_NE(diff_request_binding_uuid(std::nullopt, std::nullopt, CheckpointDiffScope::kSummary,
                                      CheckpointDiffDetail::kSummary),
            diff_request_binding_uuid(std::nullopt, std::nullopt, CheckpointDiffScope::kSummary,
                                      CheckpointDiffDetail::kRecords));
  storage::Registry registry;
  ASSERT_TRUE(storage::registry_create_checkpoint(registry, create_of("a", op(1))));
  ASSERT_TRUE(storage::registry_create_checkpoint(registry, create_of("b", op(2))));
  // swapped and revised are copies, so registry.active remains the unchanged side of both
  // comparisons.
  auto swapped = registry.active;
  std::swap(swapped[0], swapped[1]);
  auto revised = registry.active;
  revised[0].created_revision += 7;
  EXPECT_NE(list_page_binding_uuid(registry.active), list_page_binding_uuid(swapped));
  EXPECT_NE(list_page_binding_uuid(registry.active), list_page_binding_uuid(revised));
  EXPECT_TRUE(scope_matches(CheckpointDiffScope::kAll, "provenance"));
  EXPECT_TRUE(scope_matches(CheckpointDiffScope::kSummary, "graph"));
  EXPECT_TRUE(scope_matches(CheckpointDiffScope::kGraph, "graph"));
  EXPECT_FALSE(scope_matches(CheckpointDiffScope::kGraph, "ontology"));
}

TEST(CheckpointTablesTest, ListTableRefusesABadDigestAndKeepsNulls) {
  storage::Registry registry;
  ASSERT_TRUE(storage::registry_create_checkpoint(registry, create_of("a", op(1))));
  auto table = build_checkpoint_list_table(registry.active, std::nullopt).value();
  EXPECT_EQ(table->num_columns(), 7);
  // Values that create_of leaves unset must appear as nulls, not as empty strings or zeros.
  EXPECT_TRUE(table->column(2)->IsNull(0));
  EXPECT_TRUE(table->column(6)->IsNull(0));
  EXPECT_EQ(table->schema()->metadata()->Get("knotwright.contract.id").ValueOrDie(), "checkpoint");
  // Without a next page the metadata key is left out altogether, not stored with an empty value.
  EXPECT_FALSE(table->schema()->metadata()->Contains("knotwright.next_page_token"));
  auto bad = registry.active;
  // Leaves 63 digits to test the length; the second value has all 64 characters but ends in "g",
  // which is not a hex digit.
  bad[0].generation_manifest_sha256.pop_back();
  EXPECT_TRUE(fails_with(build_checkpoint_list_table(bad, std::nullopt), "KW_VALIDATION",
                         "invalid checkpoint digest"));
  bad[0].generation_manifest_sha256 = std::string(63, 'a') + "g";
  EXPECT_TRUE(fails_with(build_checkpoint_list_table(bad, std::nullopt), "KW_VALIDATION",
                         "invalid checkpoint digest"));
}

}  // namespace
}  // namespace kw::api::checkpoints_test
