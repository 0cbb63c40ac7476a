#include "storage/embeddings/embedding_publication.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "storage/embeddings/vector_batch.h"
#include "storage/project/file_io.h"
#include "storage/records/mutation_journal.h"
#include "storage/search/embedding_space_files.h"
#include "storage/topology/generation_counters.h"
#include "storage/temp_dir.h"

#include "embedding_test_descriptor.h"

namespace kw::storage::embedding_publication_test {
namespace fs = std::filesystem;
namespace {

using testing::descriptor;

Uuid uuid_of(uint8_t n) {
  Uuid::Bytes b{};
  b[15] = n;
  return Uuid(b);
}

EmbeddingSource source_at(uint64_t generation, uint64_t eligible) {
  return embedding_current_source(generation, Sha256Digest{1}, Sha256Digest{2}, eligible);
}

// With `digest_later`, the batch's content digest may still be hashing while it is published
// and its rows are read where they lie, as an engine publication hands it over.
EmbeddingPublicationRequest request(float scale, uint64_t generation, bool digest_later = false) {
  const std::vector<Uuid> uuids{uuid_of(2), uuid_of(1)};
  const std::vector<float> values{scale, 1.0f, 1.0f, scale};
  if (digest_later) {
    // The rows outlive every batch read from them.
    static std::list<std::vector<float>> kept;
    const std::vector<float>& held = kept.emplace_back(values);
    const float* rows[] = {held.data(), held.data() + 2};
    const BatchOfRowsOptions options{
        .hash_in_background = true, .rows_in_uuid_order = {}, .read_rows_in_place = true};
    auto batch = build_vector_batch_of_rows(uuids, rows, 2, EmbeddingNormalization::kNone,
                                            EmbeddingArtifactLimits{}, options);
    EXPECT_TRUE(batch.has_value());
    return EmbeddingPublicationRequest{descriptor(), std::move(*batch), source_at(generation, 2),
                                       10, 10, {}};
  }
  UnsortedVectorRows rows{uuids, values};
  std::set<Uuid> eligible(rows.uuids.begin(), rows.uuids.end());
  auto batch = build_complete_vector_batch(rows, eligible, 2, EmbeddingNormalization::kNone,
                                           EmbeddingArtifactLimits{});
  EXPECT_TRUE(batch.has_value());
  return EmbeddingPublicationRequest{descriptor(), std::move(*batch), source_at(generation, 2),
                                     10, 10, {}};
}

Sha256Digest compatibility() { return *compatibility_id_of_descriptor(descriptor()); }

// The active generation's id, with its journal readable, and, unless the writer was killed, no
// build directory left behind (a killed build leaves its private directory, which no reader
// looks at). With `fresh`, the generation is served fresh at its own source: nothing was written
// to the graph, so whatever step a publication stopped at, the journal goes with the generation
// it left active.
Sha256Digest check_consistent(const fs::path& root, bool killed = false, bool fresh = false) {
  auto active = read_active_embedding_generation(root, descriptor(), EmbeddingArtifactLimits{});
  EXPECT_TRUE(active.has_value()) << active.error().to_string();
  EXPECT_TRUE(active->has_value());
  const auto& manifest = (*active)->manifest;
  auto journal = load_mutation_journal(root, manifest, kMutationJournalUuidLimit,
                                       kMutationJournalByteLimit);
  EXPECT_TRUE(journal.has_value()) << journal.error().to_string();
  if (fresh) {
    auto view = open_active_embedding_generation(root, descriptor(),
                                                 source_at(manifest.graph_generation, 2),
                                                 CallerSourceKind::kCarriedForward, false, {}, {});
    EXPECT_TRUE(view.has_value()) << view.error().to_string();
    if (view && *view) {
      EXPECT_EQ((*view)->decision.kind, EmbeddingFreshnessDecision::Kind::kServeFresh);
      EXPECT_EQ((*view)->generation.manifest.generation_id, manifest.generation_id);
    }
  }
  const fs::path lineage = space_dir_for_compatibility(root, compatibility());
  for (const auto& e : fs::directory_iterator(lineage)) {
    if (killed) break;
    EXPECT_FALSE(e.path().filename().string().starts_with(".build-")) << e.path();
  }
  return manifest.generation_id;
}

TEST(EmbeddingPublicationTest, FailureOrKillAtEveryStepLeavesOldOrNewGeneration) {
  for (const auto& [kill, later] : {std::pair{false, false}, {true, false}, {false, true},
                                   {true, true}}) {
    for (int step = 0;; ++step) {
      testing::TempDir dir;
      const fs::path root = dir.path();
      auto first = publish_embedding_generation(root, request(2.0f, 1), {});
      ASSERT_TRUE(first.has_value()) << first.error().to_string();
      const Sha256Digest old_id = first->generation.manifest.generation_id;
      bool completed = false;
      if (kill) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          int seen = 0;
          ScopedIoFaultHook hook([&](std::string_view, const fs::path&) -> std::optional<IoError> {
            if (seen++ == step) _exit(9);
            return std::nullopt;
          });
          const bool ok =
              publish_embedding_generation(root, request(3.0f, 2, later), {}).has_value();
          _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        completed = WEXITSTATUS(status) == 0;
      } else {
        int seen = 0;
        ScopedIoFaultHook hook([&](std::string_view, const fs::path&) -> std::optional<IoError> {
          if (seen++ == step) return IoError::other("injected");
          return std::nullopt;
        });
        completed = publish_embedding_generation(root, request(3.0f, 2, later), {}).has_value();
      }
      const Sha256Digest active = check_consistent(root, kill, /*fresh=*/true);
      if (completed) {
        EXPECT_NE(active, old_id);
        break;
      }
      // A retry after the interruption always completes onto the new generation.
      auto retry = publish_embedding_generation(root, request(3.0f, 2, later), {});
      ASSERT_TRUE(retry.has_value()) << retry.error().to_string();
      EXPECT_EQ(check_consistent(root, kill, /*fresh=*/true),
                retry->generation.manifest.generation_id);
      EXPECT_TRUE(retry->journal.scope_proven);
      ASSERT_LT(step, 200);
    }
  }
}

// A digest that arrives after the vectors were written gives the generation, files and bytes
// of one known beforehand; when it names a generation already there, what was written is
// dropped and that generation is reused untouched.
TEST(EmbeddingPublicationTest, DigestHashedBesideTheWriteGivesTheSameGenerations) {
  testing::TempDir known_dir;
  testing::TempDir later_dir;
  auto known = publish_embedding_generation(known_dir.path(), request(2.0f, 1), {});
  auto later = publish_embedding_generation(later_dir.path(), request(2.0f, 1, true), {});
  ASSERT_TRUE(known.has_value()) << known.error().to_string();
  ASSERT_TRUE(later.has_value()) << later.error().to_string();
  EXPECT_EQ(later->kind, PublicationOutcome::Kind::kPublished);
  const Sha256Digest first = later->generation.manifest.generation_id;
  EXPECT_EQ(first, known->generation.manifest.generation_id);
  const auto generation_dir = [&](const fs::path& root, const Sha256Digest& id) {
    return space_dir_for_compatibility(root, compatibility()) / "generations" / digest_hex(id);
  };
  for (const char* name : {"vectors.parquet", "manifest.json"}) {
    EXPECT_EQ(testing::read_file(generation_dir(later_dir.path(), first) / name),
              testing::read_file(generation_dir(known_dir.path(), first) / name))
        << name;
  }
  const std::string first_vectors = testing::read_file(generation_dir(later_dir.path(), first) /
                                                "vectors.parquet");
  // Other vectors from another source, then the first ones again: the active generation's
  // source differs, so the vectors are written before the digest names the first generation.
  auto other = publish_embedding_generation(later_dir.path(), request(3.0f, 2, true), {});
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  EmbeddingPublicationRequest again = request(2.0f, 1, true);
  again.generated_at_micros = again.committed_at_micros = 20;
  int vectors_written = 0;
  std::optional<ScopedIoFaultHook> counting(
      std::in_place, [&](std::string_view kind, const fs::path& path) -> std::optional<IoError> {
        vectors_written += kind == "create" && path.filename() == "vectors.parquet";
        return std::nullopt;
      });
  auto reused = publish_embedding_generation(later_dir.path(), again, {});
  ASSERT_TRUE(reused.has_value()) << reused.error().to_string();
  const int written_before_reuse = vectors_written;
  EXPECT_GT(written_before_reuse, 0);
  EXPECT_EQ(reused->kind, PublicationOutcome::Kind::kReused);
  EXPECT_EQ(check_consistent(later_dir.path()), first);
  EXPECT_EQ(testing::read_file(generation_dir(later_dir.path(), first) / "vectors.parquet"),
            first_vectors);
  // Republished from the active generation's source, the content is hashed first.
  auto same = publish_embedding_generation(later_dir.path(), request(2.0f, 1, true), {});
  ASSERT_TRUE(same.has_value()) << same.error().to_string();
  EXPECT_EQ(vectors_written, written_before_reuse);
  counting.reset();
  EXPECT_EQ(same->kind, PublicationOutcome::Kind::kReused);
  EXPECT_EQ(check_consistent(later_dir.path()), first);
}

TEST(EmbeddingPublicationTest, WritesAppendedBeforeTheResetStayUnproven) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(publish_embedding_generation(root, request(2.0f, 1), {}).has_value());
  // A write at generation 3 lands in the old journal while new vectors, computed at
  // generation 2, are being published.
  CommittedMutationBatch batch{3, Sha256Digest{1}, Sha256Digest{2}, 2, {uuid_of(1)}, false, true};
  auto appended = append_embedding_mutation_batch(root, compatibility(), batch, {}, {});
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  auto second = publish_embedding_generation(root, request(3.0f, 2), {});
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(second->journal.current_graph_generation, 3u);
  EXPECT_FALSE(second->journal.scope_proven);
  auto view = open_active_embedding_generation(root, descriptor(), source_at(3, 2),
                                               CallerSourceKind::kCarriedForward, false, {}, {});
  ASSERT_TRUE(view.has_value()) << view.error().to_string();
  ASSERT_TRUE(view->has_value());
  EXPECT_EQ((*view)->decision.kind, EmbeddingFreshnessDecision::Kind::kRefreshRequired);
  EXPECT_EQ((*view)->freshness.reason, EmbeddingStaleReason::kUnprovenMutationScope);
  // The next append goes to the new generation's journal.
  batch.graph_generation = 4;
  auto next = append_embedding_mutation_batch(root, compatibility(), batch, {}, {});
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ(next->generation_id, second->generation.manifest.generation_id);
  EXPECT_EQ(next->relevant_committed_batches, 1u);
  batch.graph_generation = 4;
  auto repeated = append_embedding_mutation_batch(root, compatibility(), batch, {}, {});
  ASSERT_FALSE(repeated.has_value());
  EXPECT_NE(repeated.error().to_string().find("current graph generation must increase"),
            std::string::npos);
}

// A publication that names its graph workspace inherits a journal only as far as that graph's
// counter reaches: evidence past it is of writes a revert took back, and carried forward it
// would leave the space refusing every search until the graph caught up.
TEST(EmbeddingPublicationTest, AJournalAheadOfTheGraphIsNotInherited) {
  struct Case {
    uint64_t counter;
    uint64_t inherited_generation;
    bool scope_proven;
  };
  // The write journaled at 3, the new vectors computed at 2.
  const Case cases[] = {{3, 3, false}, {5, 3, false}, {2, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counter);
    testing::TempDir dir;
    const fs::path root = dir.path() / "project";
    const fs::path workspace = dir.path() / "graph";
    fs::create_directories(root);
    fs::create_directories(workspace);
    for (uint64_t i = 0; i < c.counter; ++i) {
      ASSERT_TRUE(advance_generation_counters(workspace, false, true).has_value());
    }
    ASSERT_TRUE(publish_embedding_generation(root, request(2.0f, 1), {}).has_value());
    CommittedMutationBatch batch{3, Sha256Digest{1}, Sha256Digest{2}, 2, {uuid_of(1)}, false, true};
    ASSERT_TRUE(append_embedding_mutation_batch(root, compatibility(), batch, {}, {}).has_value());
    EmbeddingPublicationRequest again = request(3.0f, 2);
    again.graph_workspace = workspace;
    auto second = publish_embedding_generation(root, again, {});
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    EXPECT_EQ(second->journal.current_graph_generation, c.inherited_generation);
    EXPECT_EQ(second->journal.scope_proven, c.scope_proven);
  }
}

// What a revert does to a space from the generation its checkpoint recorded: back to it with
// what its journal still rightly says, or left serving what it serves and refused until a
// publication makes another generation active.
TEST(EmbeddingPublicationTest, ARevertTakesASpaceBackOrMarksIt) {
  enum class Recorded { kActive, kEarlier, kGone, kNone };
  struct Case {
    std::string name;
    Recorded recorded;
    uint64_t counter;  // the graph's counter after the revert; the journal was last written at 3
    std::optional<std::string> refusal;
    uint64_t journal_batches;  // what the journal counts after the revert
    // Published again between the revert's look at the space and its alignment: left alone.
    bool moved = false;
  };
  const std::vector<Case> cases = {
      {"still active, journal within the graph", Recorded::kActive, 3, std::nullopt, 1},
      {"still active, journal ahead of the graph", Recorded::kActive, 2, std::nullopt, 0},
      {"the generation before", Recorded::kEarlier, 2, std::nullopt, 0},
      {"no longer kept", Recorded::kGone, 2, "no longer kept", 1},
      {"not recorded", Recorded::kNone, 2, "published after the checkpoint", 1},
      {"published again meanwhile, not recorded", Recorded::kNone, 2, std::nullopt, 1, true},
      {"published again meanwhile, gone", Recorded::kGone, 2, std::nullopt, 1, true},
      {"published again meanwhile, earlier", Recorded::kEarlier, 2, std::nullopt, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path root = dir.path() / "project";
    const fs::path workspace = dir.path() / "graph";
    fs::create_directories(root);
    fs::create_directories(workspace);
    for (uint64_t i = 0; i < c.counter; ++i) {
      ASSERT_TRUE(advance_generation_counters(workspace, false, true).has_value());
    }
    auto first = publish_embedding_generation(root, request(2.0f, 1), {});
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    std::optional<Sha256Digest> recorded = first->generation.manifest.generation_id;
    if (c.recorded != Recorded::kActive) {
      ASSERT_TRUE(publish_embedding_generation(root, request(3.0f, 2), {}).has_value());
    }
    CommittedMutationBatch batch{3, Sha256Digest{1}, Sha256Digest{2}, 2, {uuid_of(1)}, false, true};
    ASSERT_TRUE(append_embedding_mutation_batch(root, compatibility(), batch, {}, {}).has_value());
    if (c.recorded == Recorded::kGone) recorded = Sha256Digest{9};
    if (c.recorded == Recorded::kNone) recorded.reset();
    const fs::path space = space_dir_for_compatibility(root, compatibility());
    const auto active_before = read_active_generation_id(space).value().value();
    const Sha256Digest serving = c.moved ? Sha256Digest{7} : active_before;
    ASSERT_TRUE(
        restore_space_to_checkpoint(root, compatibility(), serving, recorded, workspace, {}));
    const auto active = read_active_generation_id(space).value().value();
    EXPECT_EQ(active, c.refusal || c.moved ? active_before : *recorded);
    auto journal = read_lineage_journal_any_generation(space / "mutations.json", compatibility(),
                                                       1000, 1 << 20);
    ASSERT_TRUE(journal && *journal);
    EXPECT_EQ((*journal)->relevant_committed_batches, c.journal_batches);
    EXPECT_LE((*journal)->current_graph_generation, c.refusal || c.moved ? 3u : c.counter);
    auto served = check_space_not_reverted(space, active);
    if (c.refusal) {
      ASSERT_FALSE(served.has_value());
      EXPECT_NE(served.error().to_string().find(*c.refusal), std::string::npos)
          << served.error().to_string();
      // A publication makes the space answer again, even one that makes the marked generation
      // active once more.
      EmbeddingPublicationRequest again = request(c.recorded == Recorded::kNone ? 3.0f : 2.0f,
                                                  c.recorded == Recorded::kNone ? 2 : 1);
      again.graph_workspace = workspace;
      auto published = publish_embedding_generation(root, again, {});
      ASSERT_TRUE(published.has_value()) << published.error().to_string();
      EXPECT_TRUE(check_space_not_reverted(space, published->generation.manifest.generation_id));
    } else {
      EXPECT_TRUE(served.has_value()) << served.error().to_string();
    }
  }
}

// A kill between active.json and the reset leaves the journal of the generation replaced: it
// reads as the reset the publication was about to write, and the next append goes on from it.
TEST(EmbeddingPublicationTest, TheReplacedJournalReadsAsTheResetItWouldBecome) {
  struct Case {
    const char* name;
    std::optional<uint64_t> written_at;  // a write appended while the new vectors were computed
    bool scope_proven;
  };
  const Case cases[] = {{"no write meanwhile", std::nullopt, true},
                        {"a write after the new vectors' source", 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path root = dir.path();
    ASSERT_TRUE(publish_embedding_generation(root, request(2.0f, 1), {}).has_value());
    CommittedMutationBatch batch{0, Sha256Digest{1}, Sha256Digest{2}, 2, {uuid_of(1)}, false, true};
    if (c.written_at) {
      batch.graph_generation = *c.written_at;
      ASSERT_TRUE(append_embedding_mutation_batch(root, compatibility(), batch, {}, {}));
    }
    const fs::path journal_path =
        space_dir_for_compatibility(root, compatibility()) / "mutations.json";
    const std::string replaced = testing::read_file(journal_path);
    auto second = publish_embedding_generation(root, request(3.0f, 2), {});
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    EXPECT_EQ(second->journal.scope_proven, c.scope_proven);
    std::ofstream(journal_path, std::ios::trunc | std::ios::binary) << replaced;
    const auto& manifest = second->generation.manifest;
    auto read = load_mutation_journal(root, manifest, kMutationJournalUuidLimit,
                                      kMutationJournalByteLimit);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, second->journal);
    if (c.scope_proven) {
      EXPECT_EQ(check_consistent(root, false, /*fresh=*/true), manifest.generation_id);
    }
    batch.graph_generation = 4;
    auto next = append_embedding_mutation_batch(root, compatibility(), batch, {}, {});
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    EXPECT_EQ(next->generation_id, manifest.generation_id);
    EXPECT_EQ(next->relevant_committed_batches, 1u);
    EXPECT_EQ(next->scope_proven, c.scope_proven);
  }
}

// A publication killed at any step while it creates a new space leaves nothing that a listing,
// a reader or a publication of another space meets; the next publication removes what it left.
TEST(EmbeddingPublicationTest, AKillWhileASpaceIsCreatedBlocksNoOtherCall) {
  EmbeddingPublicationRequest created = request(3.0f, 2);
  created.descriptor.source_projection_recipe = JsonValue{{"by", "created"}};
  const fs::path created_dir =
      space_dir_for_compatibility(fs::path(), *compatibility_id_of_descriptor(created.descriptor));
  for (int step = 0;; ++step) {
    SCOPED_TRACE(step);
    testing::TempDir dir;
    const fs::path root = dir.path();
    ASSERT_TRUE(publish_embedding_generation(root, request(2.0f, 1), {}).has_value());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int seen = 0;
      ScopedIoFaultHook hook([&](std::string_view, const fs::path&) -> std::optional<IoError> {
        if (seen++ == step) _exit(9);
        return std::nullopt;
      });
      EmbeddingPublicationRequest r = request(3.0f, 2);
      r.descriptor = created.descriptor;
      _exit(publish_embedding_generation(root, r, {}).has_value() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const bool completed = WEXITSTATUS(status) == 0;
    auto listed = enumerate_embedding_spaces(root, {});
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    const bool has_descriptor = fs::exists(root / created_dir / "space.json");
    EXPECT_EQ(listed->lineages.size(), has_descriptor ? 2u : 1u);
    check_consistent(root, /*killed=*/true, /*fresh=*/true);
    const bool activated = fs::exists(root / created_dir / "active.json");
    ASSERT_TRUE(publish_embedding_generation(root, request(4.0f, 3), {}).has_value());
    // What the kill left goes unless its generation was made active: a space without an active
    // generation or an alias would be listed with nothing to name it by.
    EXPECT_EQ(fs::exists(root / created_dir), activated);
    EmbeddingPublicationRequest again = request(3.0f, 2);
    again.descriptor = created.descriptor;
    ASSERT_TRUE(publish_embedding_generation(root, again, {}).has_value());
    auto after = enumerate_embedding_spaces(root, {});
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    EXPECT_EQ(after->lineages.size(), 2u);
    if (completed) break;
    ASSERT_LT(step, 200);
  }
}

// Each listed space by identity, with its active generation.
std::vector<std::string> listing(const fs::path& root) {
  auto listed = enumerate_embedding_spaces(root, {});
  if (!listed) return {"listing failed: " + listed.error().to_string()};
  std::vector<std::string> out;
  for (const auto& l : listed->lineages) {
    out.push_back(digest_hex(l->compatibility_id) + " " +
                  (l->active ? digest_hex(l->active->manifest.generation_id) : "none"));
  }
  return out;
}

// Stopped by its check at any of its polls, a publication leaves no trace of a space it was
// creating (no directory, nothing listed) and a space it was republishing as it was, whether the
// content digest was final or still hashing.
TEST(EmbeddingPublicationTest, APublicationItsCheckStopsLeavesNoSpaceItCreated) {
  EmbeddingCompatibilityDescriptor created = descriptor();
  created.source_projection_recipe = JsonValue{{"by", "created"}};
  const Sha256Digest created_id = *compatibility_id_of_descriptor(created);
  for (const bool new_space : {true, false}) {
    for (const bool digest_later : {false, true}) {
      for (int stop = 0;; ++stop) {
        SCOPED_TRACE(std::string(new_space ? "new space" : "republished") +
                     (digest_later ? ", digest hashing" : ", digest final") + ", poll " +
                     std::to_string(stop));
        testing::TempDir dir;
        const fs::path root = dir.path();
        ASSERT_TRUE(publish_embedding_generation(root, request(2.0f, 1), {}).has_value());
        const Sha256Digest kept = check_consistent(root);
        const auto before = listing(root);
        EmbeddingPublicationRequest r = request(5.0f, 2, digest_later);
        if (new_space) r.descriptor = created;
        int polls = 0;
        const EmbeddingCheck check = [&]() -> SearchResult<void> {
          if (polls++ == stop) return search_fail(SearchStorageError::cancelled());
          return {};
        };
        const auto published = publish_embedding_generation(root, r, {}, check);
        if (published) break;
        EXPECT_EQ(published.error().to_string(), SearchStorageError::cancelled().to_string());
        EXPECT_EQ(listing(root), before);
        EXPECT_FALSE(fs::exists(space_dir_for_compatibility(root, created_id)));
        EXPECT_EQ(check_consistent(root), kept);
        ASSERT_LT(stop, 1000);
      }
    }
  }
}

// A reader that opens the active generation while another thread keeps republishing the space
// (new vectors from the same source) always finds it fresh: the pointer and the journal are
// read as one state.
TEST(EmbeddingPublicationTest, AReaderBesideRepublicationsAlwaysSeesOneState) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(publish_embedding_generation(root, request(2.0f, 1), {}).has_value());
  std::atomic<bool> stop = false;
  std::atomic<int> publications = 0;
  std::thread publisher([&] {
    for (int i = 0; !stop; ++i) {
      if (publish_embedding_generation(root, request(3.0f + static_cast<float>(i % 4), 1), {})) {
        ++publications;
      }
    }
  });
  int stale = 0;
  int failed = 0;
  for (int i = 0; i < 1500 || publications < 20; ++i) {
    auto view = open_active_embedding_generation(root, descriptor(), source_at(1, 2),
                                                 CallerSourceKind::kCarriedForward, false, {}, {});
    if (!view || !*view) {
      ++failed;
    } else if ((*view)->decision.kind != EmbeddingFreshnessDecision::Kind::kServeFresh) {
      ++stale;
    }
  }
  stop = true;
  publisher.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(stale, 0);
}

TEST(EmbeddingPublicationTest, LocksWaitThenTimeOutAndRefuseNonFiles) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(publish_embedding_generation(root, request(2.0f, 1), {}).has_value());
  const fs::path lineage = space_dir_for_compatibility(root, compatibility());
  const fs::path journal_lock = lineage / ".writer.lock";
  auto held = acquire_embedding_lock(journal_lock, {}, "held");
  ASSERT_TRUE(held.has_value());
  int sleeps = 0;
  WriterLockWait wait;
  wait.sleep = [&](std::chrono::nanoseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(25));
    ++sleeps;
  };
  CommittedMutationBatch batch{2, Sha256Digest{1}, Sha256Digest{2}, 2, {}, false, true};
  auto appended = append_embedding_mutation_batch(root, compatibility(), batch, {}, wait);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().to_string(), "search writer lock failed at " +
                                              journal_lock.string() +
                                              ": timed out waiting for embedding writer");
  EXPECT_EQ(sleeps, 1200);
  const fs::path publication_lock =
      root / "embeddings" / (".writer-" + digest_hex(compatibility()) + ".lock");
  auto outer = acquire_embedding_lock(publication_lock, {}, "held");
  ASSERT_TRUE(outer.has_value());
  auto blocked = publish_embedding_generation(root, request(3.0f, 2), {{}, {}, wait});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().to_string().find("timed out after 30000 ms"), std::string::npos);
  // A lock holder released in time is waited for.
  int released_after = 0;
  WriterLockWait releasing;
  releasing.sleep = [&](std::chrono::nanoseconds) {
    if (++released_after == 3) held = EmbeddingLock();
  };
  EXPECT_TRUE(append_embedding_mutation_batch(root, compatibility(), batch, {}, releasing));
  // A link or a directory where a lock file belongs fails before anything is locked.
  held = EmbeddingLock();
  fs::remove(journal_lock);
  fs::create_directory(journal_lock);
  batch.graph_generation = 3;
  EXPECT_FALSE(append_embedding_mutation_batch(root, compatibility(), batch, {}, {}));
  fs::remove(journal_lock);
  fs::create_symlink("/etc/passwd", journal_lock);
  EXPECT_FALSE(acquire_embedding_lock(journal_lock, {}, "x").has_value());
}

TEST(EmbeddingPublicationTest, DeletionInterruptedAnywhereNeverStrandsAliases) {
  for (int step = 0;; ++step) {
    testing::TempDir dir;
    const fs::path root = dir.path();
    ASSERT_TRUE(publish_embedding_generation(root, request(2.0f, 1), {}).has_value());
    ASSERT_TRUE(bind_catalog_alias(root, "a", compatibility(), false, {}).has_value());
    ASSERT_TRUE(set_catalog_default(root, "a", {}).has_value());
    bool completed = false;
    {
      int seen = 0;
      ScopedIoFaultHook hook([&](std::string_view, const fs::path&) -> std::optional<IoError> {
        if (seen++ == step) return IoError::other("injected");
        return std::nullopt;
      });
      completed = delete_embedding_lineage(root, compatibility(), {}, {}).value_or(false);
    }
    auto spaces = enumerate_embedding_spaces(root, {});
    ASSERT_TRUE(spaces.has_value()) << spaces.error().to_string();
    auto catalog = read_embedding_catalog_checked(root, {});
    ASSERT_TRUE(catalog.has_value());
    for (const auto& [name, id] : catalog->spaces) {
      const bool listed = std::any_of(spaces->lineages.begin(), spaces->lineages.end(),
                                      [&](const auto& l) { return l->compatibility_id == id; });
      EXPECT_TRUE(listed || spaces->deleting.contains(id)) << "step " << step;
    }
    if (completed) {
      EXPECT_TRUE(catalog->spaces.empty());
      EXPECT_FALSE(catalog->default_name.has_value());
      EXPECT_TRUE(spaces->lineages.empty());
      break;
    }
    auto again = delete_embedding_lineage(root, compatibility(), {}, {});
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_FALSE(fs::exists(space_deletion_marker_path(root, compatibility())));
    ASSERT_LT(step, 100);
  }
}

// A change whose commit point refuses leaves catalog.json, the lineage and its aliases as they
// were; a change that changes nothing never reaches its commit point; and a commit runs before
// the catalog is replaced.
TEST(EmbeddingPublicationTest, ARefusedCommitLeavesTheCatalogAndTheLineageAsTheyWere) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(publish_embedding_generation(root, request(2.0f, 1), {}).has_value());
  ASSERT_TRUE(bind_catalog_alias(root, "a", compatibility(), false, {}).has_value());
  ASSERT_TRUE(set_catalog_default(root, "a", {}).has_value());
  const fs::path catalog = embedding_catalog_path(root);
  const std::string before = testing::read_file(catalog);
  const Sha256Digest generation = check_consistent(root);
  int commits = 0;
  const CatalogCommit refuse = [&]() -> SearchResult<void> {
    ++commits;
    return search_fail(SearchStorageError::build("refused"));
  };
  struct Case {
    const char* name;
    std::function<bool()> change;  // whether it succeeded
    bool commits;
  };
  const Case cases[] = {
      {"bind a new alias",
       [&] {
         return bind_catalog_alias(root, "b", compatibility(), false, {}, refuse).has_value();
       },
       true},
      {"bind the alias again",
       [&] {
         return bind_catalog_alias(root, "a", compatibility(), false, {}, refuse).has_value();
       },
       false},
      {"remove the alias", [&] { return remove_catalog_alias(root, "a", {}, refuse).has_value(); },
       true},
      {"remove an unknown alias",
       [&] { return remove_catalog_alias(root, "zz", {}, refuse).has_value(); }, false},
      {"clear the default",
       [&] { return set_catalog_default(root, std::nullopt, {}, refuse).has_value(); }, true},
      {"set the default again",
       [&] { return set_catalog_default(root, "a", {}, refuse).has_value(); }, false},
      {"delete the lineage",
       [&] {
         return delete_embedding_lineage(root, compatibility(), {}, {}, refuse).has_value();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commits = 0;
    EXPECT_EQ(c.change(), !c.commits);
    EXPECT_EQ(commits, c.commits ? 1 : 0);
    EXPECT_EQ(testing::read_file(catalog), before);
    EXPECT_EQ(check_consistent(root), generation);
    EXPECT_FALSE(fs::exists(space_deletion_marker_path(root, compatibility())));
  }
  bool committed_before_the_write = false;
  auto removed = remove_catalog_alias(root, "a", {}, [&]() -> SearchResult<void> {
    committed_before_the_write = testing::read_file(catalog) == before;
    return {};
  });
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(committed_before_the_write);
  EXPECT_NE(testing::read_file(catalog), before);
}

// A listing of several broken lineages answers the error of the first in directory order, and
// a broken directory entry after a broken lineage comes second. With many lineages, checked on
// several threads at once, the broken ones lie far apart, in the shares of different threads.
void expect_first_broken_lineage_in_directory_order(size_t lineages) {
  SCOPED_TRACE(std::to_string(lineages) + " lineages");
  testing::TempDir dir;
  const fs::path root = dir.path();
  for (size_t i = 0; i < lineages; ++i) {
    EmbeddingPublicationRequest r = request(2.0f, 1);
    r.descriptor.source_projection_recipe = JsonValue{{"by", std::to_string(i)}};
    ASSERT_TRUE(publish_embedding_generation(root, r, {}).has_value());
  }
  const fs::path spaces = root / "embeddings" / "spaces";
  auto listed = list_directory(spaces);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> all;  // lineage directories in the order a listing meets them
  for (const auto& e : *listed) all.push_back(e.name);
  ASSERT_EQ(all.size(), lineages);
  // The four lineages the cases break, spread over the listing.
  std::vector<std::string> order;
  for (size_t at = 0; at < 4; ++at) order.push_back(all[at * (lineages / 4)]);
  const auto vectors_of = [&](const std::string& name) {
    for (const auto& g : fs::directory_iterator(spaces / name / "generations")) {
      return g.path() / "vectors.parquet";
    }
    return fs::path();
  };
  struct Case {
    std::vector<size_t> broken;  // positions in `order`
    bool stray_entry;            // a directory that is no lineage
    std::optional<size_t> named;  // the lineage the error names; none: the stray entry's
  };
  const Case cases[] = {
      {{}, false, std::nullopt},  {{2}, false, 2},     {{3, 1}, false, 1},
      {{0, 2, 3}, false, 0},      {{}, true, std::nullopt}, {{1}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.broken) + (c.stray_entry ? " stray" : ""));
    std::vector<std::pair<fs::path, std::string>> restore;
    for (const size_t at : c.broken) {
      const fs::path file = vectors_of(order[at]);
      restore.emplace_back(file, *read_bounded_file(file, uint64_t{1} << 20));
      fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
      std::ofstream(file, std::ios::app | std::ios::binary) << 'x';
    }
    if (c.stray_entry) fs::create_directory(spaces / "not-a-lineage");
    auto found = enumerate_embedding_spaces(root, {});
    if (c.broken.empty() && !c.stray_entry) {
      ASSERT_TRUE(found.has_value()) << found.error().to_string();
      EXPECT_EQ(found->lineages.size(), lineages);
    } else {
      ASSERT_FALSE(found.has_value());
      const std::string text = found.error().to_string();
      // Directory order decides between the stray entry and a broken lineage.
      size_t stray_at = SIZE_MAX;
      if (c.stray_entry) {
        auto now = list_directory(spaces);
        for (size_t i = 0; i < now->size(); ++i) {
          if ((*now)[i].name == "not-a-lineage") stray_at = i;
        }
      }
      std::optional<size_t> first_broken;
      for (const size_t at : c.broken) {
        if (!first_broken || at < *first_broken) first_broken = at;
      }
      auto position_in_listing = [&](size_t at) {
        auto now = list_directory(spaces);
        for (size_t i = 0; i < now->size(); ++i) {
          if ((*now)[i].name == order[at]) return i;
        }
        return SIZE_MAX;
      };
      if (first_broken && position_in_listing(*first_broken) < stray_at) {
        EXPECT_NE(text.find(order[*first_broken]), std::string::npos) << text;
        EXPECT_NE(text.find("fingerprint does not match"), std::string::npos) << text;
      } else {
        EXPECT_NE(text.find("not-a-lineage"), std::string::npos) << text;
      }
    }
    for (const auto& [file, bytes] : restore) {
      std::ofstream(file, std::ios::trunc | std::ios::binary) << bytes;
    }
    fs::remove(spaces / "not-a-lineage");
  }
}

TEST(EmbeddingPublicationTest, EnumerationAnswersTheFirstBrokenLineageInDirectoryOrder) {
  for (const size_t lineages : {4, 40}) expect_first_broken_lineage_in_directory_order(lineages);
}

// The second process of the reset race: it appends one batch per graph generation from 2 up to
// kRaceLastGeneration to the lineage the parent keeps republishing, and fails on the first
// append refused. Only runs when the parent starts it.
constexpr uint64_t kRaceLastGeneration = 150;
constexpr const char* kRaceRootVariable = "KW_EMBEDDING_RACE_ROOT";

TEST(EmbeddingResetRaceChild, AppendsWhileTheParentPublishes) {
  const char* root_text = std::getenv(kRaceRootVariable);
  if (root_text == nullptr) GTEST_SKIP() << "runs only as the child of the reset race";
  const fs::path root(root_text);
  for (uint64_t g = 2; g <= kRaceLastGeneration; ++g) {
    CommittedMutationBatch batch{g, Sha256Digest{1}, Sha256Digest{2}, 2, {uuid_of(1 + g % 2)},
                                 false, true};
    auto appended = append_embedding_mutation_batch(root, compatibility(), batch, {}, {});
    ASSERT_TRUE(appended.has_value()) << "generation " << g << ": " << appended.error().to_string();
    if (g == 2) std::ofstream(root / "child-ready") << "1";
  }
}

TEST(EmbeddingPublicationTest, ResetRacingAppendsOfAnotherProcessLosesNoBatch) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(publish_embedding_generation(root, request(2.0f, 1), {}).has_value());
  // A separate program image, not a fork of this threaded one.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=EmbeddingResetRaceChild.*";
  const std::string env_entry = std::string(kRaceRootVariable) + "=" + root.string();
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()),
                             nullptr};
  std::vector<char*> envp;
  // Without the parent's sharding and output settings, which would make the child run nothing
  // or write over the parent's report.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GTEST_")) envp.push_back(*e);
  }
  envp.push_back(const_cast<char*>(env_entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  ASSERT_EQ(posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                             (root / "child-out").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644),
            0);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Each publication carries new vectors computed at generation 1, so every reset meets a
  // journal the other process has moved past that source.
  int status = 0;
  pid_t done = 0;
  int publications = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0) {
    if (!fs::exists(root / "child-ready")) {
      std::this_thread::yield();
      continue;
    }
    auto published =
        publish_embedding_generation(root, request(3.0f + static_cast<float>(publications), 1), {});
    ASSERT_TRUE(published.has_value()) << published.error().to_string();
    EXPECT_FALSE(published->journal.scope_proven);
    ++publications;
  }
  ASSERT_EQ(done, child);
  std::ifstream out(root / "child-out");
  const std::string child_output((std::istreambuf_iterator<char>(out)), {});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child_output;
  ASSERT_NE(child_output.find("[  PASSED  ] 1 test"), std::string::npos) << child_output;
  ASSERT_GT(publications, 0);
  // No batch was refused or wiped: the active journal saw the last write, and the vectors of
  // generation 1 are never served as fresh at that write's generation.
  auto active = read_active_embedding_generation(root, descriptor(), EmbeddingArtifactLimits{});
  ASSERT_TRUE(active.has_value() && active->has_value());
  auto journal = load_mutation_journal(root, (*active)->manifest, kMutationJournalUuidLimit,
                                       kMutationJournalByteLimit);
  ASSERT_TRUE(journal.has_value() && journal->has_value());
  EXPECT_EQ((*journal)->current_graph_generation, kRaceLastGeneration);
  EXPECT_FALSE((*journal)->scope_proven);
  auto view = open_active_embedding_generation(root, descriptor(),
                                               source_at(kRaceLastGeneration, 2),
                                               CallerSourceKind::kCarriedForward, false, {}, {});
  ASSERT_TRUE(view.has_value()) << view.error().to_string();
  ASSERT_TRUE(view->has_value());
  EXPECT_EQ((*view)->decision.kind, EmbeddingFreshnessDecision::Kind::kRefreshRequired);
  EXPECT_EQ((*view)->freshness.reason, EmbeddingStaleReason::kUnprovenMutationScope);
}

}  // namespace
}  // namespace kw::storage::embedding_publication_test
