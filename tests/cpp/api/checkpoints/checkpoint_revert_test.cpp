/*
 * Tests reverting a project to a checkpoint, above all what remains when the process dies partway.
 * The crash tests first run one revert under an I/O hook to count the steps that change the disk,
 * then build a fresh project per round, kill a child process before a chosen step, and inspect and
 * continue from the parent. This works only if the probe and the child see the same sequence of
 * steps, so both use the same fixture and the same is_mutating filter. The remaining tests cover
 * the transition record, request validation, a failure after publication, and reverts that are
 * refused.
 */
#include "api/checkpoints/checkpoint_revert.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/checkpoints/checkpoints.h"
#include "api/embeddings/embedding_freshness_report.h"
#include "api/embeddings/embedding_publication.h"
#include "api/query/statement_entry.h"
#include "storage/checkpoints/restoration_transition.h"
#include "storage/project/file_io.h"
#include "storage/project/project_test_util.h"
#include "storage/project/publication.h"
#include "storage/records/journal_record.h"

namespace kw::api::checkpoint_revert_test {
namespace {

namespace fs = std::filesystem;
using storage::testing::fails_with;
using storage::testing::run_in_child;
using storage::testing::TempDir;

// The number goes into the last byte, and bytes 6 and 8 carry the version and variant bits, so
// uuid_of(40) reads 01000000-0000-7000-8000-000000000028. Equal numbers give equal UUIDs, which
// the replay tests rely on.
Uuid uuid_of(uint8_t n) {
  Uuid::Bytes b{};
  b[0] = 0x01;
  b[6] = 0x70;
  b[8] = 0x80;
  b[15] = n;
  return Uuid(b);
}

TEST(RestorationTransitionTest, OneRowReadBackWithItsSchema) {
  storage::RestorationTransition record;
  record.restoration_uuid = uuid_of(1);
  record.checkpoint_uuid = uuid_of(2);
  record.source_generation_uuid = uuid_of(3);
  record.prior_current_generation_uuid = uuid_of(4);
  record.restored_generation_uuid = uuid_of(5);
  record.operation_uuid = uuid_of(6);
  record.restored_at = 1'700'000'000'123'456;
  // The round without an actor has to come first: the record is shared by both rounds and the
  // actor, once set, stays set.
  for (const bool with_actor : {false, true}) {
    SCOPED_TRACE(with_actor ? "with an actor" : "without an actor");
    if (with_actor) record.actor_uuid = uuid_of(7);
    const auto participant = storage::encode_restoration_transition(record).value();
    // Encoding the same record twice must give identical bytes, so nothing that varies between
    // calls may enter the file.
    EXPECT_EQ(participant.bytes, storage::encode_restoration_transition(record).value().bytes);
    EXPECT_EQ(participant.schema_fingerprint, storage::restoration_transition_schema_fingerprint());
    EXPECT_EQ(storage::kRestorationTransitionDescriptor.size(), 425u);
    auto buffer = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(participant.bytes));
    auto opened = parquet::arrow::OpenFile(buffer, arrow::default_memory_pool());
    ASSERT_TRUE(opened.ok());
    auto reader = std::move(*opened);
    EXPECT_EQ(reader->parquet_reader()->metadata()->created_by(), "knotwright-restoration-transition/1");
    auto read = reader->ReadTable();
    ASSERT_TRUE(read.ok());
    const std::shared_ptr<arrow::Table> table = *read;
    // The second argument makes the comparison include the schema's metadata, not just field names
    // and types.
    EXPECT_TRUE(table->schema()->Equals(*storage::restoration_transition_schema(), true));
    ASSERT_EQ(table->num_rows(), 1);
    for (int c = 0; c < table->num_columns(); ++c) {
      // Column 7 is the one that may be null, and only while no actor is set.
      EXPECT_EQ(table->column(c)->null_count(), (c == 7 && !with_actor) ? 1 : 0) << c;
    }
    // An empty reason is a value, not a null.
    EXPECT_EQ(table->column(8)->chunk(0)->ToString().find("null"), std::string::npos);
  }
}

TEST(RevertIdentitiesTest, ReasonsReplaysAndEncodings) {
  const std::string limit = "checkpoint revert reason must contain 1..=1024 UTF-8 bytes after trimming";
  // The cases are blanks only, an ideographic space (U+3000) with a newline, one byte over the
  // limit, and a byte that cannot occur in UTF-8. The second shows that trimming goes beyond ASCII
  // blanks.
  for (const std::string& bad : {std::string("   "), std::string("\xe3\x80\x80\n"), std::string(1025, 'x'),
                                std::string("\xff")}) {
    EXPECT_TRUE(fails_with(storage::validate_revert_reason(bad), "KW_VALIDATION", limit));
  }
  EXPECT_EQ(storage::validate_revert_reason(" \xe3\x80\x80why \t").value(), "why");
  // The limit applies after trimming: 1026 bytes go in, the two outer spaces go, and the remaining
  // 1024 are just allowed.
  EXPECT_EQ(storage::validate_revert_reason(" " + std::string(1024, 'y') + " ").value().size(), 1024u);

  storage::RevertRequest request{"c", "why", uuid_of(1), std::nullopt};
  storage::RevertJournalExtension stored;
  stored.operation_uuid = uuid_of(1).to_string();
  stored.checkpoint_name = "c";
  stored.reason = "why";
  // The unchanged request must match the stored one. Without this baseline the conflicts below
  // could come from some other difference between the two.
  EXPECT_TRUE(storage::check_revert_replay(request, stored));
  struct Case {
    const char* label;
    std::function<void(storage::RevertRequest&)> change;
  };
  const Case conflicts[] = {
      {"another reason", [](auto& r) { r.reason = "other"; }},
      {"another name", [](auto& r) { r.name = "d"; }},
      {"an actor where none was stored", [](auto& r) { r.actor_uuid = uuid_of(9); }},
  };
  for (const Case& c : conflicts) {
    // Each case changes its own copy, so a conflict is due to a single field.
    auto changed = request;
    c.change(changed);
    EXPECT_TRUE(fails_with(storage::check_revert_replay(changed, stored), "KW_IDEMPOTENCY_CONFLICT",
                           "revert operation UUID was reused with different canonical request bytes"))
        << c.label;
  }
  for (const char* encoding : {"Parquet", "JSON", "csv", ""}) {
    EXPECT_TRUE(fails_with(storage::parse_checkpoint_participant_encoding(encoding),
                           "KW_CHECKPOINT_REGISTRY_CORRUPT",
                           "checkpoint participant encoding is unsupported"))
        << encoding;
  }
  // This spoils the stored record, so it has to come after the replay checks above.
  stored.checkpoint_uuid = "not a uuid";
  EXPECT_TRUE(fails_with(storage::receipt_from_revert_journal("c", uuid_of(1), stored, uuid_of(2)),
                         "KW_CHECKPOINT_REGISTRY_CORRUPT", "revert journal UUID is invalid"));
}

// A project with one node under checkpoint "before" and a second node after it.
struct Reverted {
  // Declared before root because members are initialised in declaration order and root is computed
  // from this directory.
  TempDir dir;
  fs::path root;
  SystemClock clock;
  int64_t now = 1'700'000'000'000'000;

  Reverted() : root(fs::canonical(dir.path())) {
    // The clock moves on by 1000 at each reading, so two readings are never equal. The lambda
    // holds this object's address, so a fixture must not be copied or moved; a copy's clock would
    // still advance the original.
    clock.reading = [this]() -> Result<int64_t> { return now += 1000; };
    auto engine = KnotWright::open(root.string(), WriteOptions{});
    EXPECT_TRUE(engine);
    EXPECT_TRUE(execute(*engine, "CREATE (:P {n: 1})"));
    // Placed between the two CREATE statements, so the checkpoint holds one node and the current
    // generation two. A count of 1 afterwards therefore shows that a revert took effect.
    EXPECT_TRUE(create_project_checkpoint(root, {"before", std::nullopt, uuid_of(40), std::nullopt}, clock));
    EXPECT_TRUE(execute(*engine, "CREATE (:P {n: 2})"));
  }
  // The name and reason are fixed, so two calls with the same operation UUID make the same request
  // and the second counts as a replay.
  Result<RevertOutcome> revert(const Uuid& operation) {
    RevertHook hook;
    return revert_project_to_checkpoint(root, {"before", "why", operation, std::nullopt}, clock, hook);
  }
  Uuid current() const { return storage::resolve_current_generation(root).value().generation_uuid; }
};

// Opens the project afresh, so it counts what is on disk and not what another engine holds in
// memory. Returns -1 if opening or querying fails, a value no real count can equal.
int64_t node_count(const fs::path& root) {
  auto engine = KnotWright::open(root.string(), WriteOptions{});
  if (!engine) return -1;
  auto result = execute(*engine, "MATCH (p:P) RETURN count(p) AS c");
  if (!result) return -1;
  return std::static_pointer_cast<arrow::Int64Array>(result->batches.at(0)->column(0))->Value(0);
}

// Picks out the hook events that change the disk. Other events are not counted, so step numbers
// refer to these kinds alone.
bool is_mutating(std::string_view kind) {
  return kind == "create" || kind == "write" || kind == "fsync" || kind == "sync_dir" ||
         kind == "rename" || kind == "link" || kind == "remove" || kind == "mkdir";
}

TEST(CheckpointRevertTest, KilledAtEveryStepThenRerunPublishesTheSameGeneration) {
  int steps = 0;
  {
    Reverted probe;
    // The hook goes in after the fixture is built, so the setup's own writes are not counted.
    // Returning nullopt lets each operation go ahead.
    storage::ScopedIoFaultHook hook([&](std::string_view kind, const fs::path&) -> std::optional<storage::IoError> {
      if (is_mutating(kind)) ++steps;
      return std::nullopt;
    });
    ASSERT_TRUE(probe.revert(uuid_of(50)));
  }
  ASSERT_GT(steps, 10);
  const Uuid operation = uuid_of(50);
  // Derived from the operation UUID alone, so the journal of a dead attempt can be found without
  // anything passed back from the child.
  const Uuid transaction = storage::derive_revert_transaction_uuid(operation);
  // Integer division keeps the number of rounds under 120. With 100 steps the stride is 1 and each
  // step is tried; with 130 it is 2 and the loop makes 65 rounds.
  const int stride = steps > 60 ? steps / 60 : 1;
  for (int k = 0; k < steps; k += stride) {
    SCOPED_TRACE("killed before step " + std::to_string(k));
    Reverted p;
    const Uuid before = p.current();
    // The killed child cannot remove its temporary folders; they go with this one.
    TempDir child_temp;
    const int status = run_in_child([&] {
      ::setenv("TMPDIR", child_temp.path().c_str(), 1);
      int seen = 0;
      storage::ScopedIoFaultHook hook([&](std::string_view kind, const fs::path&) -> std::optional<storage::IoError> {
        // The counter moves only on mutating events, because && stops before seen++ for the
        // others. With k = 0 the child dies before its first change. _exit runs no destructors, so
        // files and locks are left as a kill would leave them.
        if (is_mutating(kind) && seen++ == k) ::_exit(7);
        return std::nullopt;
      });
      return p.revert(operation) ? 0 : 1;
    });
    // 7 is the exit code of the kill. 0 or 1 would mean that the revert ended before reaching step
    // k, and the rest of the round would test nothing.
    ASSERT_EQ(status, 7);
    auto interrupted = storage::read_journal_revert(p.root, transaction);
    ASSERT_TRUE(interrupted);
    std::optional<std::string> staged_generation;
    // An empty value means that the child died before its revert was in the journal. Otherwise the
    // generation UUID is read now, before the rerun gets a chance to change the record.
    if (*interrupted) {
      staged_generation = storage::read_journal_record(
                              p.root / "transactions" / (transaction.to_string() + ".json"))
                              .value()
                              .generation_uuid;
    }
    // Every other round another writer publishes before the rerun.
    if (k % 2 == 1) {
      auto engine = KnotWright::open(p.root.string(), WriteOptions{});
      ASSERT_TRUE(engine);
      auto wrote = execute(*engine, "CREATE (:P {n: 3})");
      // The interrupted revert may already have become current: then the write succeeds too.
      ASSERT_TRUE(wrote) << wrote.error().to_string();
    }
    // Read after the other writer, since a revert that starts anew must name the generation
    // current at that moment as the one it replaced.
    const Uuid before_rerun = p.current();
    p.now += 5'000'000;  // the rerun's clock has moved on
    auto rerun = p.revert(operation);
    ASSERT_TRUE(rerun) << rerun.error().to_string();
    const Uuid restored = *rerun->receipt.result_generation_uuid;
    if (*interrupted) {
      // Resumed or replayed under the interrupted attempt's identities.
      EXPECT_EQ(restored.to_string(), *staged_generation);
      // The clock was moved five seconds ahead, so this equality holds only if the time comes from
      // the journal and not from a new reading.
      EXPECT_EQ(rerun->receipt.committed_at, (*interrupted)->restored_at);
      EXPECT_EQ(rerun->receipt.prior_current_generation_uuid.value().to_string(),
                (*interrupted)->prior_current_generation_uuid);
    } else {
      EXPECT_EQ(*rerun->receipt.prior_current_generation_uuid, before_rerun);
    }
    // The restored generation holds the checkpoint's content; it is current, or the parent of
    // the other writer's generation when the dead attempt had already become current.
    ASSERT_TRUE(rerun->restored);
    auto generation = storage::open_pinned_generation(p.root, restored, rerun->restored->manifest_sha256);
    ASSERT_TRUE(generation);
    auto view = KnotWright::open_project(p.root, *generation, true, WriteOptions{});
    ASSERT_TRUE(view);
    auto count = execute(*view, "MATCH (p:P) RETURN count(p) AS c");
    ASSERT_TRUE(count);
    EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>(count->batches.at(0)->column(0))->Value(0), 1);
    const auto current = storage::resolve_current_generation(p.root).value();
    // If the dead attempt had already become current, the other writer built on top of it, and the
    // rerun must not undo that writer's work. The restored generation is then the parent of the
    // current one.
    EXPECT_TRUE(current.generation_uuid == restored ||
                current.manifest->parent_generation_uuid == std::optional<std::string>(restored.to_string()));
    // One node when the restored generation is current; two when the other writer's {n: 3} was
    // added on top of it.
    EXPECT_EQ(node_count(p.root), current.generation_uuid == restored ? 1 : 2);
    // A third call replays what the rerun published.
    auto replay = p.revert(operation);
    ASSERT_TRUE(replay);
    // The receipts are compared whole, commit time included, although the clock has been read
    // again since.
    EXPECT_EQ(replay->receipt, rerun->receipt);
    EXPECT_NE(restored, before);
  }
}

// Both Doc nodes under `alias`, in a space of `dimensions`; `second` makes each publication's
// vectors, and so its generation, its own.
CallerEmbeddingRequest doc_rows(std::string alias, uint32_t dimensions, float second) {
  CallerEmbeddingRequest request;
  request.name = std::move(alias);
  request.dimensions = dimensions;
  request.replace = true;
  request.source_projection = JsonValue::object({{"by", "test"}});
  // For doc_rows("docs", 2, 2.0f) apple is [1, 0] and pear is [2, 1], so `second` changes pear
  // alone. Both vectors have their first element written, so dimensions must be at least 1.
  std::vector<float> apple(dimensions, 0.0f);
  apple[0] = 1.0f;
  std::vector<float> pear(dimensions, 1.0f);
  pear[0] = second;
  // The rows select nodes by their title, so the graph needs Doc nodes titled 'apple' and 'pear'
  // before the request is published.
  request.rows = {{NodePropertySelector{"Doc", "title", ir::LiteralValue::Str{"apple"}}, apple},
                  {NodePropertySelector{"Doc", "title", ir::LiteralValue::Str{"pear"}}, pear}};
  return request;
}

// "docs" names a two-dimension space at the checkpoint. After it the graph moves on, that space
// is published again, and a three-dimension space, published under "wide", takes "docs" too:
// the revert has a space to take back, one to mark and an alias to move back.
struct SpacesReverted {
  TempDir dir;
  fs::path root;
  SystemClock clock;
  int64_t now = 1'700'000'000'000'000;

  SpacesReverted() : root(fs::canonical(dir.path())) {
    clock.reading = [this]() -> Result<int64_t> { return now += 1000; };
    auto engine = KnotWright::open(root.string(), WriteOptions{});
    EXPECT_TRUE(engine);
    EXPECT_TRUE(execute(*engine, "CREATE (:Doc {title: 'apple'}), (:Doc {title: 'pear'})"));
    // Published before the checkpoint, so this is the only space the checkpoint knows. The later
    // publications use other values of `second` or other dimensions, which keeps their vectors
    // apart from these.
    EXPECT_TRUE(publish_caller_embeddings(*engine, doc_rows("docs", 2, 1.0f)));
    EXPECT_TRUE(create_project_checkpoint(root, {"before", std::nullopt, uuid_of(40), std::nullopt}, clock));
    EXPECT_TRUE(execute(*engine, "CREATE (:P {n: 2})"));
    EXPECT_TRUE(publish_caller_embeddings(*engine, doc_rows("docs", 2, 2.0f)));
    EXPECT_TRUE(publish_caller_embeddings(*engine, doc_rows("wide", 3, 3.0f)));
    // Uses the same vectors as "wide" just above, so what changes here is that "docs" now names
    // the three-dimension space.
    EXPECT_TRUE(publish_caller_embeddings(*engine, doc_rows("docs", 3, 3.0f)));
  }
  Result<RevertOutcome> revert(const Uuid& operation) {
    RevertHook hook;
    return revert_project_to_checkpoint(root, {"before", "why", operation, std::nullopt}, clock, hook);
  }
};

// Compares path text only and does not touch the disk. With dir /r/embeddings, /r/embeddings/a
// gives "a" and counts as inside, /r/CURRENT gives "../CURRENT" and does not, and the directory
// itself gives "." and does.
bool under(const fs::path& path, const fs::path& dir) {
  const auto rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

TEST(CheckpointRevertTest, KilledAtAnyStepOfTheSpacesItLeavesEachOneToBeMendedByAPublication) {
  // The mutating steps of a whole revert, and which of them write under embeddings/.
  std::vector<bool> of_spaces;
  {
    SpacesReverted probe;
    const fs::path embeddings = probe.root / "embeddings";
    storage::ScopedIoFaultHook hook([&](std::string_view kind, const fs::path& path) -> std::optional<storage::IoError> {
      // One entry per mutating step, so the index of an entry is the step number at which a child
      // can be killed.
      if (is_mutating(kind)) of_spaces.push_back(under(path, embeddings));
      return std::nullopt;
    });
    ASSERT_TRUE(probe.revert(uuid_of(50)));
  }
  // If no step touched the embeddings, the loop below would skip the very steps this test is about
  // and still pass.
  ASSERT_TRUE(std::find(of_spaces.begin(), of_spaces.end(), true) != of_spaces.end());
  const int steps = static_cast<int>(of_spaces.size());
  const int stride = steps > 30 ? steps / 30 : 1;
  // The bound includes `steps`, which is past the end of of_spaces; the skip condition tests k <
  // steps first and so does not read there.
  for (int k = 0; k <= steps; ++k) {
    // Every step among the spaces' and some of the graph's; `steps` itself is a revert not
    // killed at all.
    if (k < steps && !of_spaces[k] && k % stride != 0) continue;
    SCOPED_TRACE("killed before step " + std::to_string(k));
    SpacesReverted p;
    TempDir child_temp;
    const int status = run_in_child([&] {
      ::setenv("TMPDIR", child_temp.path().c_str(), 1);
      int seen = 0;
      storage::ScopedIoFaultHook hook([&](std::string_view kind, const fs::path&) -> std::optional<storage::IoError> {
        // In the last round k equals steps while seen runs only to steps - 1, so the kill does not
        // happen and the child exits with 0.
        if (is_mutating(kind) && seen++ == k) ::_exit(7);
        return std::nullopt;
      });
      return p.revert(uuid_of(50)) ? 0 : 1;
    });
    ASSERT_EQ(status, k < steps ? 7 : 0);
    auto engine = KnotWright::open(p.root.string(), WriteOptions{});
    ASSERT_TRUE(engine);
    for (const std::string alias : {"docs", "wide"}) {
      SCOPED_TRACE(alias);
      // Served or refused as a reverted or stale space, never found broken.
      auto opened = inspect_embedding_space_freshness(*engine, alias, false);
      if (!opened) {
        const std::string said = opened.error().to_string();
        // Either message means that the space was recognised as out of date. Any other error would
        // mean that the kill left files which cannot be read as a space.
        EXPECT_TRUE(said.find("stale search artifact") != std::string::npos ||
                    said.find("search source snapshot failed") != std::string::npos)
            << said;
      }
    }
    // Publishing each space again makes it answer.
    ASSERT_TRUE(publish_caller_embeddings(*engine, doc_rows("docs", 2, 7.0f)));
    ASSERT_TRUE(publish_caller_embeddings(*engine, doc_rows("wide", 3, 8.0f)));
    for (const std::string alias : {"docs", "wide"}) {
      auto served = inspect_embedding_space_freshness(*engine, alias, false);
      EXPECT_TRUE(served) << alias << ": " << served.error().to_string();
    }
  }
}

TEST(CheckpointRevertTest, FailureAfterPublicationStillAnswersWithTheReceipt) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  auto opened = KnotWright::open(root.string(), WriteOptions{});
  ASSERT_TRUE(opened);
  KnotWright engine = std::move(*opened);
  ASSERT_TRUE(execute(engine, "CREATE (:P {n: 1})"));
  ASSERT_TRUE(checkpoint(engine, {"before", std::nullopt, uuid_of(1), std::nullopt}));
  ASSERT_TRUE(execute(engine, "CREATE (:P {n: 2})"));
  const storage::RevertRequest request{"before", "why", uuid_of(2), std::nullopt};
  std::shared_ptr<arrow::RecordBatch> receipt;
  {
    // CURRENT is replaced; the flush of the root after it fails.
    bool current_replaced = false;
    // Fails the flush of the root directory, but only once CURRENT has been renamed into place.
    // Earlier flushes of the root pass, so the error strikes after the new generation is visible
    // and before the revert has returned.
    storage::ScopedIoFaultHook hook(
        [&](std::string_view kind, const fs::path& path) -> std::optional<storage::IoError> {
          if (kind == "rename" && path == root / "CURRENT") current_replaced = true;
          if (kind == "sync_dir" && path == root && current_replaced) {
            return storage::IoError::other("injected");
          }
          return std::nullopt;
        });
    auto reverted = revert_to_checkpoint(engine, request);
    // Confirms that the rename was seen. Without it the revert could succeed with the injected
    // failure never armed.
    ASSERT_TRUE(current_replaced);
    ASSERT_TRUE(reverted) << reverted.error().to_string();
    // Kept beyond the hook's scope, so the replay at the end runs without injected failures and
    // can be compared with it.
    receipt = *reverted;
  }
  const auto result = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(receipt->column(6));
  // The receipt holds the result generation as 16 raw bytes in column 6. The next line ties it to
  // what CURRENT names on disk.
  const Uuid restored = Uuid::from_bytes(std::span<const uint8_t>(result->GetValue(0), 16)).value();
  EXPECT_EQ(storage::resolve_current_generation(root).value().generation_uuid, restored);
  // The engine serves the restored content and writes on top of it.
  {
    // The guard lives in its own block, so it is released before the engine runs further
    // statements.
    auto guard = engine.lock_generation_uuid();
    ASSERT_TRUE(guard);
    EXPECT_EQ(**guard, restored);
  }
  auto count = execute(engine, "MATCH (p:P) RETURN count(p) AS c");
  ASSERT_TRUE(count);
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>(count->batches.at(0)->column(0))->Value(0), 1);
  ASSERT_TRUE(execute(engine, "CREATE (:P {n: 3})"));
  // The checkpoint's one node plus {n: 3}. A count of 3 would mean that the engine had written on
  // top of the content from before the revert.
  EXPECT_EQ(node_count(root), 2);
  // The same request replays the published revert.
  auto again = revert_to_checkpoint(engine, request);
  ASSERT_TRUE(again) << again.error().to_string();
  // The replay must return the same receipt although a write has been published since the revert.
  EXPECT_TRUE((*again)->Equals(*receipt));
}

TEST(CheckpointRevertTest, ViewsAndFailedRevertsLeaveTheEngineAsItWas) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  auto opened = KnotWright::open(root.string(), WriteOptions{});
  ASSERT_TRUE(opened);
  KnotWright engine = std::move(*opened);
  ASSERT_TRUE(checkpoint(engine, {"c", std::nullopt, uuid_of(1), std::nullopt}));
  // Opens the current generation as a view. The name "c" exists, so the refusal that follows is
  // due to the view and not to a missing checkpoint.
  auto pinned = KnotWright::open_project(root, storage::resolve_current_generation(root).value(), true,
                                         WriteOptions{});
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(fails_with(revert_to_checkpoint(*pinned, {"c", "why", uuid_of(2), std::nullopt}),
                         "KW_READ_ONLY_VIEW", "checkpoint views are read-only"));
  // Copied before the failing call. An unchanged token afterwards shows that the engine was not
  // replaced when the revert failed.
  const auto token = engine.instance_token;
  EXPECT_TRUE(fails_with(revert_to_checkpoint(engine, {"missing", "why", uuid_of(3), std::nullopt}),
                         "KW_CHECKPOINT_NOT_FOUND", "checkpoint name does not exist"));
  EXPECT_EQ(engine.instance_token, token);
}

}  // namespace
}  // namespace kw::api::checkpoint_revert_test
