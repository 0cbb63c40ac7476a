// Reclaiming embedding generations and build directories: what stays, what goes, what a pinned
// reader keeps, and what a killed publication or sweep leaves.
#include "storage/embeddings/embedding_reclaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "storage/embeddings/catalog_store.h"
#include "storage/embeddings/embedding_publication.h"
#include "storage/records/embedding_catalog.h"
#include "storage/search/embedding_catalog_files.h"
#include "storage/project/file_io.h"
#include "storage/project/reclaim_removal.h"
#include "storage/temp_dir.h"

#include "embedding_reclaim_kill_loop.h"

namespace kw::storage::embedding_reclaim_test {
namespace fs = std::filesystem;
namespace {

using embedding_reclaim_kill::active_name;
using embedding_reclaim_kill::generation_names;
using embedding_reclaim_kill::leftovers;
using embedding_reclaim_kill::publish;
using embedding_reclaim_kill::space_of;
using embedding_reclaim_kill::torn_generations;

// A scratch directory on a memory file system where there is one: these tests publish many
// times, and the flushes would dominate on a disk.
class ScratchDir final {
 public:
  ScratchDir() : path_(random_kill_root()) {}
  ~ScratchDir() { test_scratch::remove(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  static fs::path random_kill_root() {
    std::string pattern =
        (test_scratch::memory_base() / "kw-embedding-reclaim-XXXXXX").string();
    return ::mkdtemp(pattern.data());
  }
  fs::path path_;
};

std::string generation_of(const SearchResult<PublicationOutcome>& outcome) {
  EXPECT_TRUE(outcome.has_value()) << outcome.error().to_string();
  return outcome ? digest_hex(outcome->generation.manifest.generation_id) : std::string();
}

TEST(EmbeddingReclaimTest, HundredPublicationsKeepTheActiveGenerationAndTheOneBefore) {
  ScratchDir dir;
  const fs::path root = dir.path();
  std::string before = generation_of(publish(root, 1));
  for (uint64_t content = 2; content <= 100; ++content) {
    const std::string now = generation_of(publish(root, content));
    ASSERT_EQ(generation_names(root), (std::set<std::string>{now, before})) << content;
    before = now;
  }
  wait_for_reclaim_removals();
  EXPECT_EQ(leftovers(root), std::vector<std::string>{});
  EXPECT_EQ(torn_generations(root), std::vector<std::string>{});
}

// Reused generations: the one active before stays the previous one, also when a publication
// reactivates the active generation itself.
TEST(EmbeddingReclaimTest, AReusedGenerationKeepsTheOneActiveBeforeIt) {
  ScratchDir dir;
  const fs::path root = dir.path();
  struct Step {
    uint64_t content;
    std::vector<uint64_t> kept;
  };
  const std::vector<Step> steps = {
      {1, {1}}, {2, {1, 2}}, {1, {1, 2}}, {1, {1, 2}}, {3, {1, 3}}, {3, {1, 3}}, {2, {2, 3}},
  };
  std::map<uint64_t, std::string> names;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.content);
    names[step.content] = generation_of(publish(root, step.content));
    std::set<std::string> kept;
    for (const uint64_t c : step.kept) kept.insert(names.at(c));
    EXPECT_EQ(generation_names(root), kept);
    EXPECT_EQ(active_name(root), names.at(step.content));
  }
}

// A generation reused and reclaimed again while the helper has yet to remove its first copy:
// each copy keeps a staged tree of its own until the helper gets to it, and the writer removes
// neither.
TEST(EmbeddingReclaimTest, AGenerationReclaimedTwiceBeforeTheHelperRunsStagesTwoTrees) {
  ScratchDir dir;
  const fs::path root = dir.path();
  const fs::path staging = space_of(root) / kEmbeddingStagingDirectory;
  const auto staged = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(staging)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  std::string first;
  {
    const ScopedReclaimRemovalsDeferred slow_removals;
    // 1 leaves at 3, comes back at 4 and leaves again at 6.
    std::map<uint64_t, std::string> names;
    for (const uint64_t content : {1, 2, 3, 1, 4, 5}) {
      names[content] = generation_of(publish(root, content));
    }
    first = names.at(1);
    EXPECT_EQ(generation_names(root), (std::set<std::string>{names.at(4), names.at(5)}));
    const auto trees = staged();
    ASSERT_EQ(trees.size(), 4u);  // 1 twice, 2 and 3
    size_t copies = 0;
    for (const auto& name : trees) {
      copies += name.starts_with("generation-" + first);
      EXPECT_TRUE(fs::exists(staging / name / "vectors.parquet")) << name;
    }
    EXPECT_EQ(copies, 2u);
  }
  wait_for_reclaim_removals();
  EXPECT_EQ(leftovers(root), std::vector<std::string>{});
  EXPECT_EQ(torn_generations(root), std::vector<std::string>{});
}

void make_leftovers(const fs::path& space) {
  testing::write_file(space / ".build-Ab12Cd" / "vectors.parquet", "half written");
  testing::write_file(space / ".build-zz9" / "manifest.json", "{");
  testing::write_file(space / ".active.json.Qw12Er.tmp", "{");
  // Staged by killed reclaims, under the names of older releases and of this one.
  for (const std::string suffix : {"", "-Zx81Kq"}) {
    testing::write_file(space / kEmbeddingStagingDirectory /
                            ("generation-" + std::string(64, 'a') + suffix) / "vectors.parquet",
                        "staged by a killed reclaim");
  }
}

// Not ours, or not a leftover: never touched.
const std::vector<std::string> kForeign = {".build-", "build-x", "notes.txt", ".build-a.b"};

void make_foreign(const fs::path& space) {
  for (const auto& name : kForeign) testing::write_file(space / name, "keep");
}

TEST(EmbeddingReclaimTest, LeftoversGoAtTheNextPublicationAndAtOpen) {
  for (const bool at_open : {false, true}) {
    SCOPED_TRACE(at_open);
    ScratchDir dir;
    const fs::path root = dir.path();
    ASSERT_TRUE(publish(root, 1));
    const fs::path space = space_of(root);
    make_leftovers(space);
    make_foreign(space);
    if (at_open) {
      embedding_reclaim_kill::reopen(root);
    } else {
      ASSERT_TRUE(publish(root, 2));
      wait_for_reclaim_removals();
    }
    // What only looks like a build stays with the rest.
    EXPECT_EQ(leftovers(root), (std::vector<std::string>{".build-", ".build-a.b"}));
    for (const auto& name : kForeign) EXPECT_TRUE(fs::exists(space / name)) << name;
    EXPECT_TRUE(active_name(root));
  }
}

// Beside a published space, another space as a kill or a loss left it: an open's sweep and a
// publication's remove it only when it holds nothing published (a creation cut short before its
// pointer), no alias names it, its deletion is not under way and its lock is free; whatever else
// it lost, a space that holds something published keeps every file.
TEST(EmbeddingReclaimTest, ASweepRemovesOnlySpacesThatHoldNothingPublished) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // in the space; a name ending in '/' is a directory
    bool removed;
    bool aliased = false;
    bool locked = false;
    bool deleting = false;
  };
  const std::string generation = "generations/" + std::string(64, 'c') + "/manifest.json";
  const std::vector<Case> cases = {
      {"killed before its descriptor", {".space.json.Ab12Cd.tmp"}, true},
      {"killed before its first generation",
       {"space.json", "generations/", ".build-Ab12Cd/vectors.parquet", ".writer.lock"},
       true},
      {"the same, named by an alias", {"space.json", "generations/"}, false, true},
      {"the same, its lock held", {"space.json", "generations/"}, false, false, true},
      {"the same, being deleted", {"space.json"}, false, false, false, true},
      {"lost only its descriptor", {"active.json", "mutations.json", generation}, false},
      {"a generation placed, no pointer yet", {"space.json", generation}, true},
      {"two generations that lost their pointer and journal",
       {"space.json", generation, "generations/" + std::string(64, 'd') + "/manifest.json"},
       false},
      {"the same, without its descriptor", {generation}, false},
      {"only a journal left", {"mutations.json"}, false},
  };
  const std::string other = std::string(64, 'b');
  const Sha256Digest other_id = *parse_digest_hex(other);
  for (const bool at_open : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (at_open ? " at open" : " at a publication"));
      ScratchDir dir;
      const fs::path root = dir.path();
      ASSERT_TRUE(publish(root, 1));
      const fs::path space = root / "embeddings" / "spaces" / other;
      fs::create_directories(space);
      for (const auto& name : c.files) {
        if (name.ends_with('/')) {
          fs::create_directories(space / name);
        } else {
          testing::write_file(space / name, "kept");
        }
      }
      if (c.aliased) {
        ASSERT_TRUE(bind_catalog_alias(root, "named", other_id, false, {}));
      }
      if (c.deleting) testing::write_file(space_deletion_marker_path(root, other_id), other);
      std::optional<EmbeddingLock> held;
      if (c.locked) {
        auto lock = acquire_embedding_lock(root / "embeddings" / (".writer-" + other + ".lock"),
                                           WriterLockWait{}, "busy");
        ASSERT_TRUE(lock);
        held = std::move(*lock);
      }
      if (at_open) {
        embedding_reclaim_kill::reopen(root);
      } else {
        ASSERT_TRUE(publish(root, 2));
      }
      EXPECT_EQ(fs::exists(space), !c.removed);
      for (const auto& name : c.files) {
        if (!c.removed && !name.starts_with(".build-")) {
          EXPECT_TRUE(fs::exists(space / name)) << name;
        }
      }
      EXPECT_TRUE(active_name(root));
    }
  }
}

// A publication holding the space's lock may be building: an open leaves its build alone, and
// never removes anything through a link put where .staging belongs.
TEST(EmbeddingReclaimTest, AnOpenLeavesARunningPublicationAndLinksAlone) {
  ScratchDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(publish(root, 1));
  const fs::path space = space_of(root);
  make_leftovers(space);
  {
    auto held = acquire_embedding_lock(
        root / "embeddings" / (".writer-" + digest_hex(embedding_reclaim_kill::compatibility()) +
                               ".lock"),
        WriterLockWait{}, "busy");
    ASSERT_TRUE(held);
    embedding_reclaim_kill::reopen(root);
    EXPECT_EQ(leftovers(root).size(), 5u);
  }
  const fs::path outside = root / "outside";
  testing::write_file(outside / "precious", "keep");
  fs::remove_all(space / kEmbeddingStagingDirectory);
  fs::create_directory_symlink(outside, space / kEmbeddingStagingDirectory);
  embedding_reclaim_kill::reopen(root);
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(fs::exists(space / ".build-Ab12Cd"));  // it had nowhere safe to go
  ASSERT_TRUE(publish(root, 2));
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(active_name(root));
}

TEST(EmbeddingReclaimTest, APinnedReaderKeepsItsGenerationUntilItLetsGo) {
  ScratchDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(publish(root, 1));
  auto held = read_active_embedding_generation(root, testing::descriptor(),
                                               EmbeddingArtifactLimits{});
  ASSERT_TRUE(held && *held);
  const std::string name = digest_hex((*held)->manifest.generation_id);
  for (uint64_t content = 2; content <= 21; ++content) ASSERT_TRUE(publish(root, content));
  EXPECT_TRUE(generation_names(root).contains(name));
  EXPECT_EQ(generation_names(root).size(), 3u);
  auto hashed = fingerprint_embedding_file((*held)->generation_dir / "vectors.parquet",
                                           EmbeddingArtifactLimits{}.vector_parquet_bytes);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(*hashed, (*held)->manifest.publication_fingerprint);
  // A copy holds it as well; the last one to go lets it go.
  auto copy = **held;
  held->reset();
  ASSERT_TRUE(publish(root, 22));
  EXPECT_TRUE(generation_names(root).contains(name));
  copy = VerifiedEmbeddingGeneration{};
  ASSERT_TRUE(publish(root, 23));
  EXPECT_FALSE(generation_names(root).contains(name));
  EXPECT_EQ(generation_names(root).size(), 2u);
}

TEST(EmbeddingReclaimTest, AReaderInAnotherProcessKeepsItsGenerationAcrossPublications) {
  ScratchDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(publish(root, 1));
  const std::string name = *active_name(root);
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t reader = embedding_reclaim_kill::spawn([&] {
    auto held = read_active_embedding_generation(root, testing::descriptor(),
                                                 EmbeddingArtifactLimits{});
    if (!held || !*held) ::_exit(2);
    (void)::write(ready[1], "r", 1);
    char c;
    (void)::read(go[0], &c, 1);
    auto hashed = fingerprint_embedding_file((*held)->generation_dir / "vectors.parquet",
                                             EmbeddingArtifactLimits{}.vector_parquet_bytes);
    ::_exit(hashed && *hashed == (*held)->manifest.publication_fingerprint ? 0 : 3);
  });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  for (uint64_t content = 2; content <= 21; ++content) ASSERT_TRUE(publish(root, content));
  EXPECT_TRUE(generation_names(root).contains(name));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(publish(root, 22));
  EXPECT_FALSE(generation_names(root).contains(name));
  for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// The pin waits for a reclaim holding the directory, and then tells whether the directory is
// still the one its path names.
TEST(EmbeddingReclaimTest, APinTakenWhileTheGenerationIsReclaimedFindsItGone) {
  enum class Then { kLeftInPlace, kMovedAway, kReplaced };
  for (const Then then : {Then::kLeftInPlace, Then::kMovedAway, Then::kReplaced}) {
    SCOPED_TRACE(static_cast<int>(then));
    testing::TempDir dir;
    const fs::path generation = dir.path() / "generations" / std::string(64, 'b');
    fs::create_directories(generation);
    FileDescriptor reclaim(::open(generation.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(reclaim.get(), LOCK_EX), 0);
    std::atomic<bool> returned = false;
    std::shared_ptr<const EmbeddingLock> pin;
    std::thread reader([&] {
      pin = pin_embedding_generation(generation);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);  // it waits for the reclaim
    if (then != Then::kLeftInPlace) fs::rename(generation, dir.path() / "staged");
    if (then == Then::kReplaced) fs::create_directories(generation);
    ::flock(reclaim.get(), LOCK_UN);
    reader.join();
    EXPECT_EQ(pin != nullptr, then == Then::kLeftInPlace);
  }
  testing::TempDir dir;
  EXPECT_EQ(pin_embedding_generation(dir.path() / "missing"), nullptr);
  testing::write_file(dir.path() / "file", "x");
  EXPECT_EQ(pin_embedding_generation(dir.path() / "file"), nullptr);
}

// Readers on threads of this process never fail while a writer publishes and reclaims beside
// them: each either holds the generation it read, or reads active.json again.
TEST(EmbeddingReclaimTest, ReadersBesideAPublishingWriterAlwaysReadAWholeGeneration) {
  ScratchDir dir;
  const fs::path root = dir.path();
  ASSERT_TRUE(publish(root, 1));
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0;
  std::vector<std::string> problems(2);
  std::vector<std::thread> readers;
  for (size_t r = 0; r < problems.size(); ++r) {
    readers.emplace_back([&, r] {
      while (!done && problems[r].empty()) {
        auto active = read_active_embedding_generation(root, testing::descriptor(),
                                                       EmbeddingArtifactLimits{});
        if (!active || !*active) {
          problems[r] = active ? "no active generation" : active.error().to_string();
          break;
        }
        auto hashed = fingerprint_embedding_file(
            (*active)->generation_dir / "vectors.parquet",
            EmbeddingArtifactLimits{}.vector_parquet_bytes);
        if (!hashed || *hashed != (*active)->manifest.publication_fingerprint) {
          problems[r] = "held generation unreadable";
        }
        ++reads;
      }
    });
  }
  for (uint64_t content = 2; content <= 60; ++content) ASSERT_TRUE(publish(root, content));
  done = true;
  for (auto& t : readers) t.join();
  for (const auto& p : problems) EXPECT_EQ(p, "");
  EXPECT_GT(reads.load(), 0);
  ASSERT_TRUE(publish(root, 61));
  EXPECT_EQ(generation_names(root).size(), 2u);
}

// Killed at each step of a publication that reclaims, and then at each step of the sweep the
// next open makes: no step leaves a torn generation in generations/ or a leftover the open and
// the next publication do not remove, and the active generation stays readable.
TEST(EmbeddingReclaimTest, KilledAtEveryStepOfAPublicationAndOfTheOpenAfterIt) {
  // The third publication hands the first generation's tree in .staging/ to this process's
  // removal helper. A sweep here skips it, but a forked child knows nothing of the helper and
  // removes what is still there itself: the helper is let finish first, so that the probe and
  // every child start from the same space and pass the same steps.
  const auto prepare = [](const fs::path& root) {
    for (uint64_t content = 1; content <= 3; ++content) ASSERT_TRUE(publish(root, content));
    wait_for_reclaim_removals();
    make_leftovers(space_of(root));
  };
  const auto count_steps = [](const std::function<void()>& body) {
    size_t steps = 0;
    const ScopedIoFaultHook hook([&](std::string_view, const fs::path&) {
      ++steps;
      return std::optional<IoError>();
    });
    body();
    return steps;
  };
  const auto kill_at = [](size_t step, const std::function<void()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
      size_t seen = 0;
      const ScopedIoFaultHook hook([&](std::string_view, const fs::path&) {
        if (seen++ == step) ::_exit(9);
        return std::optional<IoError>();
      });
      body();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const auto check = [](const fs::path& root, const std::string& at) {
    EXPECT_EQ(torn_generations(root), std::vector<std::string>{}) << at;
    const auto active = active_name(root);
    EXPECT_TRUE(active && generation_names(root).contains(*active)) << at;
  };
  size_t publication_steps = 0;
  size_t sweep_steps = 0;
  {
    ScratchDir probe;
    prepare(probe.path());
    publication_steps = count_steps([&] { (void)publish(probe.path(), 4); });
    make_leftovers(space_of(probe.path()));
    sweep_steps = count_steps([&] { embedding_reclaim_kill::reopen(probe.path()); });
  }
  ASSERT_GT(publication_steps, 10u);
  ASSERT_GT(sweep_steps, 3u);
  for (size_t k = 0; k <= publication_steps; ++k) {
    // Each second step of the open after it, and the open's last one, keep the run short.
    for (size_t j = 0; j <= sweep_steps + 1; j += (j + 2 < sweep_steps ? 2 : 1)) {
      const std::string at = "publication step " + std::to_string(k) + ", open step " +
                             std::to_string(j);
      ScratchDir dir;
      const fs::path root = dir.path();
      prepare(root);
      const int published = kill_at(k, [&] { _exit(publish(root, 4) ? 0 : 1); });
      // The steps are those the probe counted, neither fewer nor more.
      ASSERT_EQ(published, k < publication_steps ? 9 : 0)
          << at << (k < publication_steps ? ": finished early" : ": the last step never came");
      check(root, at);
      const int opened = kill_at(j, [&] { embedding_reclaim_kill::reopen(root); });
      ASSERT_TRUE(opened == 9 || opened == 0) << at << ": " << opened;
      check(root, at);
      embedding_reclaim_kill::reopen(root);
      EXPECT_EQ(leftovers(root), std::vector<std::string>{}) << at;
      const std::string before = *active_name(root);
      const std::string now = generation_of(publish(root, 5));
      EXPECT_EQ(generation_names(root), (std::set<std::string>{before, now})) << at;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(EmbeddingReclaimTest, WritersKilledAtRandomMomentsLeaveABoundedReadableSpace) {
  ScratchDir dir;
  const auto report = embedding_reclaim_kill::run(dir.path(), 60, 20270114, 6'000);
  std::string failures;
  for (const auto& f : report.failures) failures += f + "\n";
  EXPECT_EQ(failures, "");
  EXPECT_EQ(report.rounds, 60u);
  EXPECT_GT(report.progressed, 0u);
}

}  // namespace
}  // namespace kw::storage::embedding_reclaim_test

namespace kw::storage::embedding_reclaim_test {
namespace {

// A publication that moves an alias onto a space another alias names, refused at its commit or
// killed at each step of it: the other alias serves the vectors it served unless the alias moved,
// after an open as after the next publication of the space, and no pending activation is left.
using embedding_reclaim_kill::compatibility;
using embedding_reclaim_kill::request_for;

TEST(EmbeddingReclaimTest, AnAliasMovedOntoANamedSpaceCommitsTheGenerationWithIt) {
  enum class Stop : uint8_t { kRefused, kKilledBeforeRecord, kKilledBeforeCatalog,
                              kKilledAfterCatalog, kCompleted };
  struct Case {
    const char* name;
    Stop stop;
    bool moved;  // the alias names the space afterwards, with the new generation active
  };
  const Case cases[] = {
      {"refused", Stop::kRefused, false},
      {"killed before the pending activation", Stop::kKilledBeforeRecord, false},
      {"killed before the catalog write", Stop::kKilledBeforeCatalog, false},
      {"killed after the catalog write", Stop::kKilledAfterCatalog, true},
      {"completed", Stop::kCompleted, true},
  };
  const Sha256Digest other = *parse_digest_hex(std::string(64, 'e'));
  for (const bool at_open : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (at_open ? ", then an open" : ", then a publication"));
      ScratchDir dir;
      const fs::path root = dir.path();
      const std::string first = generation_of(publish(root, 1));
      ASSERT_TRUE(bind_catalog_alias(root, "x", compatibility(), false, {}));
      // "s1" names another space until the publication moves it.
      const auto other_dir = create_space_dir_chain(root, other);
      ASSERT_TRUE(other_dir);
      fs::create_directories(*other_dir / "generations");
      testing::write_file(*other_dir / "space.json", "kept");
      auto catalog = read_embedding_catalog(embedding_catalog_path(root), {});
      ASSERT_TRUE(catalog);
      catalog->spaces["s1"] = other;
      ASSERT_TRUE(write_embedding_catalog(embedding_catalog_path(root), *catalog, {}));

      std::string second;
      const PublicationCommit commit = [&](const PlacedGeneration& placed) -> SearchResult<bool> {
        second = digest_hex(placed.generation_id);
        if (c.stop == Stop::kRefused) return search_fail(SearchStorageError::build("refused"));
        if (c.stop == Stop::kKilledBeforeRecord) ::_exit(0);
        if (auto p = write_pending_activation(placed, "s1"); !p) return std::unexpected(p.error());
        if (c.stop == Stop::kKilledBeforeCatalog) ::_exit(0);
        if (auto b = bind_catalog_alias(root, "s1", compatibility(), true, {}); !b) {
          return std::unexpected(b.error());
        }
        if (c.stop == Stop::kKilledAfterCatalog) ::_exit(0);
        return true;
      };
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const auto outcome = publish_embedding_generation(root, request_for(2), {}, {}, commit);
        ::_exit(outcome ? 10 : 11);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      const int expected = c.stop == Stop::kRefused ? 11 : c.stop == Stop::kCompleted ? 10 : 0;
      EXPECT_EQ(WEXITSTATUS(status), expected);
      if (at_open) {
        embedding_reclaim_kill::reopen(root);
      } else {
        // A publication of another content does what the killed one left first.
        ASSERT_TRUE(publish(root, 3));
      }
      const auto names = read_embedding_catalog(embedding_catalog_path(root), {});
      ASSERT_TRUE(names);
      EXPECT_EQ(names->spaces.at("s1") == compatibility(), c.moved);
      EXPECT_FALSE(fs::exists(space_of(root) / kPendingActivationFile));
      if (at_open) {
        const auto active = active_name(root);
        ASSERT_TRUE(active);
        EXPECT_EQ(*active == first, !c.moved);
      }
      EXPECT_EQ(torn_generations(root), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace kw::storage::embedding_reclaim_test
