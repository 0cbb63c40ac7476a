/*
 * Exercises the publishing of search index versions on a real file system. A writer takes the
 * artifact's lock, fills a build directory and hands both to run_search_publication, which makes
 * it a directory under versions and then moves current.json to it. Readers go the other way, from
 * the pointer to the named version and its manifest. The tests damage each link of that chain,
 * inject I/O faults, and run several processes at once. What must hold throughout is that a reader
 * gets a whole version or a precise error, and that old versions and leftovers are removed.
 */
#include "storage/search/search_publication.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <utility>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/records/record_file.h"
#include "storage/temp_dir.h"

namespace kw::storage::search_publication_test {
namespace fs = std::filesystem;
namespace {

const std::string kFingerprint = "kw-fnv1a256:" + std::string(64, 'c');

SearchArtifactKey key() {
  return canonical_text_key("Doc", std::vector<std::string>{"title"}).value();
}

// The generation is what tells one publication from another in these tests, so comparing manifests
// shows which version was loaded. With completed set to false the manifest still validates, but
// the loader refuses it.
SearchIndexManifest manifest(uint64_t generation, bool completed = true) {
  return validate_search_manifest(key(), "xapian", "knotwright_text_v1", std::nullopt,
                                  {kFingerprint, generation}, completed)
      .value();
}

// One whole publication under the writer lock, with a data file naming its generation.
SearchResult<PublishedSearch> publish(const fs::path& artifact, uint64_t generation) {
  // The lock is a local, so it is held over the build and the publication and let go on return. A
  // test that already holds the lock of this artifact must not call this function, since the
  // second acquire would wait for the first.
  auto lock = acquire_search_writer_lock(artifact);
  if (!lock) return std::unexpected(lock.error());
  auto build = create_search_build_dir(artifact);
  if (!build) return std::unexpected(build.error());
  // Readers compare this content with the generation in the manifest to detect a version put
  // together from two publications.
  testing::write_file(build->dir() / "index" / "data", std::to_string(generation));
  return run_search_publication(std::move(*build), manifest(generation), *lock);
}

// With the error_code overload a directory that cannot be opened gives an empty set instead of an
// exception.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// An empty string means that the load did not fail. It also covers the case where nothing is
// published, so callers that expect a version must check for one separately.
std::string error_of(const SearchResult<std::optional<PublishedSearch>>& r) {
  return r ? "" : r.error().to_string();
}

TEST(SearchPublicationTest, PublishesVersionsBehindThePointer) {
  testing::TempDir root;
  const fs::path artifact = search_artifact_dir(root.path(), key());
  // Before the first publication the load succeeds with an empty optional; a missing pointer is
  // not an error.
  EXPECT_FALSE(load_current_search_publication(root.path(), key()).value().has_value());

  const auto first = publish(artifact, 1).value();
  const auto second = publish(artifact, 2).value();
  EXPECT_EQ(names_in(artifact / "versions"),
            (std::set<std::string>{first.version_dir.filename().string(),
                                   second.version_dir.filename().string()}));
  // The pointer holds the bare directory name and no path.
  EXPECT_EQ(testing::read_file(artifact / "current.json"),
            "{\"version\":\"" + second.version_dir.filename().string() + "\"}");
  EXPECT_EQ(testing::read_file(second.version_dir / "manifest.json"),
            encode_search_manifest(manifest(2)).value());
  DecodedFileCache cache(1 << 20);
  // The cache is listed twice so that the second load can be served from what the first one
  // stored.
  for (DecodedFileCache* c : {static_cast<DecodedFileCache*>(nullptr), &cache, &cache}) {
    const auto loaded = load_current_search_publication(root.path(), key(), c).value();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->version_dir, second.version_dir);
    EXPECT_EQ(loaded->manifest, manifest(2));
  }
  // The exact set also proves that no build directory or temporary file stayed behind.
  EXPECT_EQ(names_in(artifact), (std::set<std::string>{".writer.lock", "current.json", "versions"}));
  // What the cache kept of the pointer never hides the version published after it.
  const auto third = publish(artifact, 3).value();
  const auto loaded = load_current_search_publication(root.path(), key(), &cache).value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->version_dir, third.version_dir);
  EXPECT_EQ(loaded->manifest, manifest(3));
}

TEST(SearchPublicationTest, KeepsTheCurrentAndPreviousVersionOnly) {
  testing::TempDir root;
  const fs::path artifact = search_artifact_dir(root.path(), key());
  fs::create_directories(artifact / ".build-crash1" / "x");  // a build a crashed writer left
  std::vector<std::string> versions;
  for (uint64_t g = 1; g <= 10; ++g) {
    versions.push_back(publish(artifact, g).value().version_dir.filename());
  }
  // Indexes 8 and 9 are generations 9 and 10. The abandoned build directory is gone as well, which
  // the next check shows.
  EXPECT_EQ(names_in(artifact / "versions"), (std::set<std::string>{versions[8], versions[9]}));
  EXPECT_EQ(names_in(artifact), (std::set<std::string>{".writer.lock", "current.json", "versions"}));
}

TEST(SearchPublicationTest, CurrentPointerFixtures) {
  testing::TempDir root;
  const fs::path artifact = search_artifact_dir(root.path(), key());
  const auto published = publish(artifact, 3).value();
  const std::string name = published.version_dir.filename().string();
  const fs::path current = artifact / "current.json";
  const std::string valid = "{\"version\":\"" + name + "\"}";
  // One message serves for a wrong JSON shape and for a name that breaks the naming rule.
  const std::string unsafe = "corrupt search manifest at " + current.string() +
                             ": expected a safe version pointer";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: loads the published version
  };
  // The name is joined to the versions directory, so dots and separators are refused before any
  // path is built from it; otherwise a name with ../ could lead elsewhere. A well-formed name
  // without a directory passes that rule and fails later, as a missing manifest. Padding with
  // blanks puts the size limit between 4096 and 4097 bytes.
  const Case cases[] = {
      {"layout and extra member", "{ \"extra\": [1],\n  \"version\" : \"" + name + "\" }", ""},
      {"exactly 4096 bytes", valid + std::string(4096 - valid.size(), ' '), ""},
      {"4097 bytes", valid + std::string(4097 - valid.size(), ' '),
       "search resource limit exceeded for current_pointer_bytes: limit 4096"},
      {"bare prefix", "{\"version\":\"version-\"}", unsafe},
      {"dot", "{\"version\":\"version-a.b\"}", unsafe},
      {"separator", "{\"version\":\"version-../x\"}", unsafe},
      {"number", "{\"version\":7}", unsafe},
      {"array", "[\"" + name + "\"]", unsafe},
      {"no member", "{\"v\":\"" + name + "\"}", unsafe},
      {"unknown version", "{\"version\":\"version-zzzzzz\"}",
       "search artifact is missing at " +
           (artifact / "versions" / "version-zzzzzz" / "manifest.json").string()},
  };
  // With a cache too: every rewritten pointer is read again.
  DecodedFileCache cache(1 << 20);
  for (DecodedFileCache* with : {static_cast<DecodedFileCache*>(nullptr), &cache}) {
    for (const auto& c : cases) {
      testing::write_file(current, c.bytes);
      const auto r = load_current_search_publication(root.path(), key(), with);
      EXPECT_EQ(error_of(r), c.error) << c.name;
      // The empty error string would also match a load that found nothing; value() throws on an
      // empty optional, so that outcome fails here.
      if (c.error.empty() && r) {
        EXPECT_EQ(r->value().version_dir, published.version_dir) << c.name;
      }
    }
  }
  testing::write_file(current, "{\"version\":");
  EXPECT_TRUE(error_of(load_current_search_publication(root.path(), key()))
                  .starts_with("corrupt search manifest at " + current.string() + ": "));

  // Not a regular file: refused without following or blocking.
  const fs::path elsewhere = root.path() / "pointer.json";
  // The target holds a valid pointer, so the refusal cannot come from its content.
  testing::write_file(elsewhere, valid);
  fs::remove(current);
  fs::create_symlink(elsewhere, current);
  const std::string not_regular = "corrupt search manifest at " + current.string() +
                                  ": current pointer must be a regular file";
  EXPECT_EQ(error_of(load_current_search_publication(root.path(), key())), not_regular);
  fs::remove(current);
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a loader that
  // opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(current.c_str(), 0644), 0);
  EXPECT_EQ(error_of(load_current_search_publication(root.path(), key())), not_regular);
  fs::remove(current);
  fs::create_directory(current);
  EXPECT_EQ(error_of(load_current_search_publication(root.path(), key())), not_regular);
}

TEST(SearchPublicationTest, ManifestOfTheNamedVersion) {
  testing::TempDir root;
  const fs::path artifact = search_artifact_dir(root.path(), key());
  const auto published = publish(artifact, 3).value();
  const fs::path path = published.version_dir / "manifest.json";
  // Owner write permission is added first so that the manifest can be rewritten whatever mode the
  // publication left on it.
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  testing::write_file(path, encode_search_manifest(manifest(3, false)).value());
  EXPECT_EQ(error_of(load_current_search_publication(root.path(), key())),
            "corrupt search manifest at " + path.string() + ": published manifest is not completed");
  // The other members are absent, yet the version is what gets reported, so it is judged before
  // they are required.
  testing::write_file(path, "{\"manifest_version\":2}");
  EXPECT_EQ(error_of(load_current_search_publication(root.path(), key())),
            "incompatible search manifest at " + path.string() + ": version 2, supported 1");
  // The pointer still names this version, so its missing manifest is an error, unlike a missing
  // pointer. The reader must also give up here instead of following the unchanged pointer forever.
  fs::remove(path);
  EXPECT_EQ(error_of(load_current_search_publication(root.path(), key())),
            "search artifact is missing at " + path.string());
}

TEST(SearchPublicationTest, RefusesBuildsHoldingLinks) {
  testing::TempDir root;
  const fs::path artifact = search_artifact_dir(root.path(), key());
  const auto before = publish(artifact, 1).value();
  // Taken after publish has returned, because publish needs the same lock for itself.
  auto lock = acquire_search_writer_lock(artifact).value();
  // One link lies at the top of the build and one two directories down, so the search for links
  // has to be recursive.
  for (const std::string& inner : {std::string("link"), std::string("a/b/link")}) {
    auto build = create_search_build_dir(artifact).value();
    // Copied now because the build is moved away below, and its path is still needed to see that
    // it was removed.
    const fs::path dir = build.dir();
    testing::write_file(dir / "a" / "b" / "file", "x");
    fs::create_directory_symlink(root.path(), dir / inner);
    const auto r = run_search_publication(std::move(build), manifest(2), lock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "search artifact build failed: search build must not contain symlink " +
                  (dir / inner).string());
    // A refused build is deleted too. symlink_status looks at the entry itself and does not follow
    // links.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  }
  EXPECT_EQ(load_current_search_publication(root.path(), key()).value()->version_dir,
            before.version_dir);

  // A lock of another artifact does not cover this one.
  testing::TempDir other;
  // This lock is valid and held, but for a different directory; holding some writer lock is not
  // enough.
  auto foreign = acquire_search_writer_lock(other.path()).value();
  auto build = create_search_build_dir(artifact).value();
  EXPECT_EQ(run_search_publication(std::move(build), manifest(2), foreign).error().to_string(),
            "search artifact build failed: search writer lock does not cover the artifact");
}

TEST(SearchPublicationTest, WriterLockTimesOut) {
  testing::TempDir root;
  // The holder is in the same process, so the lock must exclude a second acquire there as well as
  // one from another process.
  auto held = acquire_search_writer_lock(root.path() / "a").value();
  const auto busy = acquire_search_writer_lock(
      root.path() / "a", {std::chrono::milliseconds(50), std::chrono::milliseconds(5)});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(), "search writer lock failed at " +
                                          (root.path() / "a" / ".writer.lock").string() +
                                          ": timed out after 50 ms");
}

TEST(SearchPublicationTest, WriterLockTimeoutNamesTheConfiguredLimit) {
  using std::chrono::nanoseconds;
  // The limit is cut down to whole milliseconds, not rounded: 999999 ns is one nanosecond short of
  // 1 ms and reads as 0.
  const std::pair<nanoseconds, std::string> cases[] = {
      {nanoseconds(0), "timed out after 0 ms"},
      {nanoseconds(999'999), "timed out after 0 ms"},
      {std::chrono::milliseconds(1500), "timed out after 1500 ms"},
      {std::chrono::seconds(30), "timed out after 30000 ms"},
  };
  for (const auto& [limit, reason] : cases) EXPECT_EQ(writer_lock_timeout_reason(limit), reason);
}

// Another process holds the lock: a zero wait fails after one attempt, and a waiting writer gets
// the lock once the holder lets go. The missing parents are created first.
TEST(SearchPublicationTest, WriterLockAcrossProcesses) {
  testing::TempDir root;
  const fs::path artifact = root.path() / "deep" / "er" / "a";
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  // The fork comes before any lock is taken, so the child's lock is its own and not an inherited
  // descriptor. One pipe reports that the lock is held, the other tells the child to finish.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto held = acquire_search_writer_lock(artifact);
    const char ready = held ? 'y' : 'n';
    char go = 0;
    // The read keeps the child, and with it the lock, in place until the parent sends its byte.
    // The child then leaves through _exit, which skips the destructors of objects copied from the
    // parent, such as root, and the lock goes with the process.
    const bool ok = ::write(to_parent[1], &ready, 1) == 1 && ::read(to_child[0], &go, 1) == 1;
    ::_exit(ok && held ? 0 : 1);
  }
  char ready = 0;
  ASSERT_EQ(::read(to_parent[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'y');
  const auto busy = acquire_search_writer_lock(artifact, {std::chrono::nanoseconds(0),
                                                          std::chrono::milliseconds(5)});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), SearchStorageError::Kind::kLock);
  EXPECT_EQ(busy.error().detail(), "timed out after 0 ms");
  const char go = 'g';
  ASSERT_EQ(::write(to_child[1], &go, 1), 1);
  // The child may still hold the lock at this moment, so this call has to wait. The limit of 60
  // seconds leaves room for a slow machine.
  const auto waited = acquire_search_writer_lock(artifact, {std::chrono::seconds(60),
                                                            std::chrono::milliseconds(5)});
  EXPECT_TRUE(waited) << waited.error().to_string();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

// Each step a publication takes is failed once in turn: a failure either leaves the previous
// version in force or, once the pointer moved, the new one; never a build directory or a
// temporary file, and a later publication goes through.
TEST(SearchPublicationTest, FailureAtEachStepKeepsAWholeVersion) {
  size_t steps = 0;
  {
    testing::TempDir root;
    const fs::path artifact = search_artifact_dir(root.path(), key());
    ASSERT_TRUE(publish(artifact, 1));
    auto lock = acquire_search_writer_lock(artifact).value();
    auto build = create_search_build_dir(artifact).value();
    testing::write_file(build.dir() / "data", "2");
    // Installed after the lock and the build exist, so the count covers the steps of
    // run_search_publication alone. Returning no error lets each step proceed.
    ScopedIoFaultHook count([&](std::string_view, const fs::path&) {
      ++steps;
      return std::optional<IoError>();
    });
    ASSERT_TRUE(run_search_publication(std::move(build), manifest(2), lock));
  }
  // Guards the loop below, which would pass without testing anything if the hook were not called.
  ASSERT_GT(steps, 8u);
  for (size_t k = 0; k < steps; ++k) {
    testing::TempDir root;
    const fs::path artifact = search_artifact_dir(root.path(), key());
    const auto old = publish(artifact, 1).value();
    std::string failed_kind;
    // Declared outside the block to outlive it. The starting error does not contain the word
    // injected, so it would be noticed if it were not replaced.
    SearchResult<PublishedSearch> r = std::unexpected(SearchStorageError::cancelled());
    {
      auto lock = acquire_search_writer_lock(artifact).value();
      auto build = create_search_build_dir(artifact).value();
      testing::write_file(build.dir() / "data", "2");
      size_t seen = 0;
      ScopedIoFaultHook fail([&](std::string_view kind, const fs::path&) -> std::optional<IoError> {
        // The counter rises on each call and matches k once, so exactly one step fails and the
        // later ones go through. With k at 0 the first step fails.
        if (seen++ != k) return std::nullopt;
        failed_kind = kind;
        return IoError::other("injected");
      });
      r = run_search_publication(std::move(build), manifest(2), lock);
    }
    // The block has ended, so the fault hook and the lock are gone and this load sees the
    // directory as a later reader would.
    const auto loaded = load_current_search_publication(root.path(), key()).value();
    ASSERT_TRUE(loaded.has_value()) << k;
    if (!r) {
      EXPECT_NE(r.error().to_string().find("injected"), std::string::npos) << k;
      // Only a failed directory flush comes after the pointer moved.
      if (failed_kind != "sync_dir") {
        EXPECT_EQ(loaded->version_dir, old.version_dir) << k << failed_kind;
      }
    } else {
      // A publication may succeed although a step failed; then the new version must be the one in
      // force.
      EXPECT_EQ(loaded->manifest, manifest(2)) << k << failed_kind;
    }
    for (const auto& name : names_in(artifact)) {
      EXPECT_FALSE(name.starts_with(".build-") || name.ends_with(".tmp")) << k << " " << name;
    }
    // Takes the writer lock again, so it also shows that the failed attempt did not keep it.
    const auto next = publish(artifact, 3);
    ASSERT_TRUE(next) << k;
    EXPECT_EQ(load_current_search_publication(root.path(), key()).value()->manifest, manifest(3));
  }
}

TEST(SearchPublicationTest, PointerWriteFailuresKeepTheOldPointer) {
  testing::TempDir root;
  const fs::path target = root.path() / "current.json";
  testing::write_file(target, "{\"version\":\"version-old\"}");
  for (const std::string& kind : {std::string("create"), std::string("write"),
                                  std::string("fsync"), std::string("rename")}) {
    ScopedIoFaultHook fail([&](std::string_view k, const fs::path&) -> std::optional<IoError> {
      if (k != kind) return std::nullopt;
      return IoError::other("injected");
    });
    const auto r = write_search_current_pointer(target, "{\"version\":\"version-new\"}");
    ASSERT_FALSE(r) << kind;
    // The message names the target, not the temporary file that the failing step may have been
    // working on.
    EXPECT_TRUE(r.error().to_string().ends_with("failed at " + target.string() + ": injected"))
        << r.error().to_string();
    EXPECT_EQ(testing::read_file(target), "{\"version\":\"version-old\"}") << kind;
    EXPECT_EQ(names_in(root.path()), (std::set<std::string>{"current.json"})) << kind;
  }
  // A bare file name has an empty parent path and is refused before anything is written.
  EXPECT_EQ(write_search_current_pointer("current.json", "x").error().to_string(),
            "search artifact build failed: current pointer has no parent");
}

// A version retired between the reader's look at its manifest and the manifest's open (two
// publications moved the pointer on and pruned it) sends the reader after the pointer again.
TEST(SearchPublicationTest, AVersionRetiredUnderAReaderIsFollowedToTheNewest) {
  DecodedFileCache cache(1 << 20);
  for (DecodedFileCache* c : {static_cast<DecodedFileCache*>(nullptr), &cache}) {
    SCOPED_TRACE(c == nullptr ? "without a cache" : "with a cache");
    testing::TempDir root;
    const fs::path artifact = search_artifact_dir(root.path(), key());
    const auto retired = publish(artifact, 1).value();
    std::optional<PublishedSearch> newest;
    bool once = false;
    ScopedRecordOpenHook hook([&](const fs::path& path) {
      // The exchange runs only for the retired manifest's path and returns false the first time,
      // so the publications below happen once. The flag is set before them, which keeps the hook
      // from repeating the work if that path is opened again.
      if (path != retired.version_dir / "manifest.json" || std::exchange(once, true)) return;
      ASSERT_TRUE(publish(artifact, 2));
      // After generation 2 the versions are 1 and 2; generation 3 leaves 2 and 3, so the directory
      // the reader is about to open is gone.
      newest = publish(artifact, 3).value();
      ASSERT_FALSE(fs::exists(retired.version_dir));
    });
    const auto loaded = load_search_publication_at(artifact, c);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    ASSERT_TRUE(loaded->has_value());
    // An assertion inside the hook leaves just the lambda, so the test checks here that the hook
    // got to its end.
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ((*loaded)->version_dir, newest->version_dir);
    EXPECT_EQ((*loaded)->manifest, manifest(3));
  }
}

// Two processes publish one artifact while this one reads: every version seen is whole, and the
// artifact ends with the last two.
TEST(SearchPublicationTest, ConcurrentPublishersAndAReader) {
  testing::TempDir root;
  const fs::path artifact = search_artifact_dir(root.path(), key());
  constexpr uint64_t kRounds = 10;
  std::vector<pid_t> children;
  for (uint64_t writer = 1; writer <= 2; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      for (uint64_t i = 0; i < kRounds; ++i) {
        // Writer 1 uses generations 100 to 109 and writer 2 uses 200 to 209, so no two
        // publications share a number. A failure is remembered and the remaining rounds still run.
        if (!publish(artifact, writer * 100 + i)) status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  size_t seen = 0;
  std::vector<std::string> failures;
  const auto read_once = [&] {
    const auto r = load_current_search_publication(root.path(), key());
    if (!r) {
      failures.push_back(r.error().to_string());
      return;
    }
    // Normal at the start, before either child has published.
    if (!r->has_value()) return;
    const auto& p = **r;
    std::ifstream in(p.version_dir / "index" / "data");
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A retired version may vanish after its manifest was read, never be half there.
    if (in.is_open() && data != std::to_string(p.manifest.source_generation)) {
      failures.push_back("version " + p.version_dir.string() + " holds " + data);
    }
    ++seen;
  };
  // The value -1 marks a child that has not been reaped yet.
  std::vector<int> statuses(children.size(), -1);
  for (bool running = true; running;) {
    read_once();
    running = false;
    for (size_t i = 0; i < children.size(); ++i) {
      // A finished child must not be waited for again, since waitpid would fail for it.
      if (statuses[i] != -1) continue;
      int status = 0;
      // With WNOHANG a result of 0 means that the child is still running, which keeps the loop
      // going.
      if (::waitpid(children[i], &status, WNOHANG) == 0) {
        running = true;
      } else {
        statuses[i] = status;
      }
    }
  }
  // Both writers have ended by now, so this read must find a version even if the earlier ones came
  // too early.
  read_once();
  for (const int status : statuses) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a publisher failed: " << status;
  }
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(names_in(artifact / "versions").size(), 2u);
  EXPECT_EQ(names_in(artifact), (std::set<std::string>{".writer.lock", "current.json", "versions"}));
}

}  // namespace
}  // namespace kw::storage::search_publication_test
