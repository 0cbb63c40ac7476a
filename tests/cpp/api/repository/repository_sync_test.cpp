/*
 * Exercises sync_repository on scratch repositories, from the first drift report through
 * publication, replay, conflict and reclaim. Most tests start with prepare(), which leaves an
 * initialised project with no repository snapshot, and then call sync() in check mode to observe
 * or with an operation UUID to publish. Results are mostly compared as short strings from
 * status(), while the CURRENT file shows whether a publication took place. Two tests go below that
 * level: one recomputes the generation UUID from the manifest, the other changes a definition
 * through an I/O hook while a sync is running.
 */
#include "api/repository/repository_sync.h"

#include <gtest/gtest.h>

#include <set>

#include "api/repository/repository_fixture.h"
#include "api/repository/repository_layout.h"
#include "contract/hashing/fingerprint.h"
#include "contract/hashing/sha256.h"
#include "storage/project/file_io.h"
#include "storage/project/generation_handle.h"
#include "storage/project/reclaim_removal.h"

namespace kw::api::repository_sync_test {
namespace {

using repository_testing::outcome;
using repository_testing::Repository;
namespace fs = std::filesystem;

// Fixed, distinct and non-nil, so a test can reuse an operation on purpose or switch to another
// one.
const Uuid kOperation = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kOther = *Uuid::parse("22222222-2222-4222-8222-222222222222");
const Uuid kActor = *Uuid::parse("33333333-3333-4333-8333-333333333333");
// Has the shape of a SHA-256 digest in hex, 64 digits; no source data is hashed to get it.
const std::string kZeros(64, '0');

// Appends a sources section to the default configuration. zeta is listed ahead of alpha so that a
// test can see the result sorted by id rather than in file order. An empty media_type leaves the
// key out altogether.
std::string config_with_source(const std::string& uri, const std::string& sha,
                               const std::string& media_type = "") {
  return std::string(kDefaultConfigTemplate) + "sources:\n  - {id: zeta, uri: " + uri +
         (media_type.empty() ? "" : ", media_type: " + media_type) + ", sha256: " + sha +
         "}\n  - {id: alpha, uri: u, sha256: " + kZeros + "}\n";
}

// An initialised, committed repository with one definition file.
void prepare(Repository& repo) {
  // Written ahead of initialisation, which keeps a configuration it finds; the sources are thus in
  // place from the start.
  repo.write(".knotwright/knotwright.yaml", config_with_source("file:///data", kZeros));
  ASSERT_TRUE(initialize_repository(repo.context()));
  repo.write(".knotwright/ontology/people.yaml", "name: people\n");
  if (repo.context().git) {
    // Committing everything leaves a clean tree, so the first inspection reports dirty as false.
    ASSERT_EQ(repo.commit_all(), 0);
  }
}

// With check set, the call only reports. Without it, drift is published under the given operation,
// and the actor is recorded in the snapshot.
Result<RepositorySyncOutcome> sync(const Repository& repo, bool check,
                                   std::optional<Uuid> operation = std::nullopt,
                                   std::optional<Uuid> actor = std::nullopt) {
  return sync_repository(repo.context(), RepositorySyncRequest{check, operation, actor});
}

// Folds a result into one comparable string: the error text, or the status name with " replay"
// added for an idempotent repeat, as in "in_sync replay".
std::string status(const Result<RepositorySyncOutcome>& result) {
  if (!result) return outcome(result);
  std::string text(repository_sync_status_name(result->status));
  if (result->idempotent_replay) text += " replay";
  return text;
}

std::string current_text(const Repository& repo) { return repo.read(".knotwright/state/CURRENT"); }

TEST(RepositorySync, ChecksPublishesAndReplays) {
  Repository repo;
  prepare(repo);
  // Initialisation alone records no snapshot, so the first check is drift and has no snapshot
  // operation to report.
  const auto fresh = sync(repo, true);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(status(fresh), "drift");
  EXPECT_FALSE(fresh->snapshot_operation_uuid);
  ASSERT_EQ(fresh->inputs.definitions.size(), 4u);
  const std::vector<std::string> kinds = {"migrations", "ontology", "schemas", "seeds"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(fresh->inputs.definitions[i].definition_id, kinds[i]);
  // prepare() puts nothing in migrations, so this constant is the digest of a definition directory
  // left as initialisation made it.
  EXPECT_EQ(fresh->inputs.definitions[0].sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_EQ(fresh->inputs.sources.size(), 2u);
  EXPECT_EQ(fresh->inputs.sources[0].source_id, "alpha");
  ASSERT_TRUE(fresh->inputs.git.commit_sha);
  EXPECT_FALSE(fresh->inputs.git.dirty);

  // Each refusal has a different cause: no operation, a nil operation, then a valid operation with
  // a nil actor.
  EXPECT_EQ(outcome(sync(repo, false)),
            "KW_VALIDATION: sync drift requires an explicit operation UUID");
  EXPECT_EQ(outcome(sync(repo, false, Uuid::nil())),
            "KW_VALIDATION: sync operation UUID must not be nil");
  EXPECT_EQ(outcome(sync(repo, false, kOperation, Uuid::nil())),
            "KW_VALIDATION: sync actor UUID must not be nil");

  const std::string before = current_text(repo);
  const auto published = sync(repo, false, kOperation, kActor);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(status(published), "published");
  EXPECT_NE(published->generation_uuid, published->prior_generation_uuid);
  // The prior generation is still the one the first check saw, so the three refused calls
  // published nothing.
  EXPECT_EQ(published->prior_generation_uuid, fresh->generation_uuid);
  EXPECT_EQ(published->snapshot_actor_uuid, kActor);
  EXPECT_NE(current_text(repo), before);
  const std::string after = current_text(repo);

  const auto in_sync = sync(repo, true);
  EXPECT_EQ(status(in_sync), "in_sync");
  EXPECT_EQ(in_sync->generation_uuid, published->generation_uuid);
  // The snapshot names the operation that published it, while the requested operation stays empty
  // because a check passes none.
  EXPECT_EQ(in_sync->snapshot_operation_uuid, kOperation);
  EXPECT_FALSE(in_sync->requested_operation_uuid);

  const auto replay = sync(repo, false, kOperation, kActor);
  EXPECT_EQ(status(replay), "in_sync replay");
  EXPECT_EQ(replay->requested_operation_uuid, replay->snapshot_operation_uuid);
  // The actor is part of the operation's identity: leaving it out conflicts just as naming another
  // one does.
  for (const std::optional<Uuid>& actor : {std::optional<Uuid>(), std::optional<Uuid>(kOther)}) {
    EXPECT_EQ(outcome(sync(repo, false, kOperation, actor)),
              "KW_IDEMPOTENCY_CONFLICT: repository sync operation UUID was reused with a "
              "different actor identity");
  }
  // With nothing to publish, a different operation, even a nil one, is accepted and recorded
  // nowhere. The snapshot still names kOperation and CURRENT keeps its text.
  EXPECT_EQ(status(sync(repo, false, kOther)), "in_sync");
  EXPECT_EQ(status(sync(repo, false, Uuid::nil())), "in_sync");
  EXPECT_EQ(sync(repo, true)->snapshot_operation_uuid, kOperation);
  EXPECT_EQ(current_text(repo), after);

  // The key that published is no key for other inputs.
  repo.write(".knotwright/ontology/people.yaml", "name: persons\n");
  ASSERT_EQ(repo.commit_all(), 0);
  EXPECT_EQ(outcome(sync(repo, false, kOperation, kActor)),
            "KW_IDEMPOTENCY_CONFLICT: repository sync operation UUID was reused with different "
            "repository inputs");
  EXPECT_EQ(current_text(repo), after);
  // kOther was passed before, but only while in sync, so it is not bound to any inputs and can
  // publish now.
  EXPECT_EQ(status(sync(repo, false, kOther, kActor)), "published");
  EXPECT_EQ(status(sync(repo, true)), "in_sync");
}

TEST(RepositorySync, EachInputDrifts) {
  struct Case {
    std::string name;
    std::function<void(Repository&)> change;
  };
  // The last two cases touch neither definitions nor configuration: an empty commit moves only the
  // commit id, and an untracked file only makes the tree dirty.
  const std::vector<Case> cases = {
      {"definition", [](Repository& r) {
         r.write(".knotwright/schemas/a.json", "{}");
         ASSERT_EQ(r.commit_all(), 0);
       }},
      {"source digest", [](Repository& r) {
         r.write(".knotwright/knotwright.yaml",
                 config_with_source("file:///data", std::string(64, 'a')));
         ASSERT_EQ(r.commit_all(), 0);
       }},
      {"source uri", [](Repository& r) {
         r.write(".knotwright/knotwright.yaml", config_with_source("file:///other", kZeros));
         ASSERT_EQ(r.commit_all(), 0);
       }},
      {"source media type", [](Repository& r) {
         r.write(".knotwright/knotwright.yaml",
                 config_with_source("file:///data", kZeros, "text/csv"));
         ASSERT_EQ(r.commit_all(), 0);
       }},
      {"commit", [](Repository& r) { ASSERT_EQ(r.run("commit -q --allow-empty -m more"), 0); }},
      {"untracked file", [](Repository& r) { r.write("notes.txt", "n"); }},
  };
  for (const auto& c : cases) {
    Repository repo;
    prepare(repo);
    // Every case starts from its own published, in-sync repository, so the drift that follows can
    // come only from the change.
    ASSERT_EQ(status(sync(repo, false, kOperation)), "published") << c.name;
    ASSERT_EQ(status(sync(repo, true)), "in_sync") << c.name;
    c.change(repo);
    EXPECT_EQ(status(sync(repo, true)), "drift") << c.name;
  }
}

TEST(RepositorySync, PublicationKeepsTheOtherParticipantsAndDerivesItsGeneration) {
  Repository repo;
  prepare(repo);
  // Taken before any sync, as the baseline for the participants that publication must carry over.
  const auto before = storage::open_project_current(repo.context().state_dir);
  ASSERT_TRUE(before);
  const auto first = sync(repo, false, kOperation);
  ASSERT_TRUE(first) << first.error().message();
  repo.write(".knotwright/seeds/a.yaml", "k: v\n");
  ASSERT_EQ(repo.commit_all(), 0);
  // A second publication is needed to show that a new snapshot replaces the old one instead of
  // joining it.
  const auto second = sync(repo, false, kOther, kActor);
  ASSERT_TRUE(second) << second.error().message();
  const auto after = storage::open_project_current(repo.context().state_dir);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->generation_uuid, second->generation_uuid);

  // Drops the snapshot participant, the one entry expected to differ, and keeps manifest order so
  // the lists compare directly.
  auto others = [](const storage::GenerationHandle& g) {
    std::vector<storage::ParticipantDescriptor> out;
    for (const auto& p : g.manifest->participants) {
      if (p.record_family_id != "repository_snapshot") out.push_back(p);
    }
    return out;
  };
  EXPECT_EQ(others(*after), others(*before));
  size_t snapshots = 0;
  Sha256Hasher hasher;
  // Recomputes the generation UUID independently. The hash takes this label, the 16 operation
  // bytes, then for each participant in manifest order its capability id, a zero byte, its family
  // id, a zero byte and its raw digest. Changing the order or the separators in the implementation
  // breaks the match.
  hasher.update(std::string_view("knotwright-repository-sync-generation/1"));
  hasher.update(kOther.span());
  for (const auto& p : after->manifest->participants) {
    snapshots += p.record_family_id == "repository_snapshot";
    hasher.update(p.capability_id);
    // The explicit length matters: a view built from "\0" alone would be empty. The separator
    // keeps the pairs "ab", "c" and "a", "bc" from hashing alike.
    hasher.update(std::string_view("\0", 1));
    hasher.update(p.record_family_id);
    hasher.update(std::string_view("\0", 1));
    // The manifest holds the digest as hex, but the 32 decoded bytes are what is hashed.
    const auto raw = parse_digest_hex(p.content_sha256);
    ASSERT_TRUE(raw);
    hasher.update(std::span<const uint8_t>(*raw));
  }
  EXPECT_EQ(snapshots, 1u);
  EXPECT_EQ(uuid_v8_from_digest(hasher.finish()), second->generation_uuid);
}

// The staged publication is checked against a second inspection: a definition written while the
// generation is staged stops it, and nothing is published.
TEST(RepositorySync, ADefinitionChangedDuringStagingStopsThePublication) {
  Repository repo(false);
  prepare(repo);
  const std::string before = current_text(repo);
  bool changed = false;
  {
    // The hook lives only inside this block, so the syncs after it run undisturbed.
    storage::ScopedIoFaultHook hook(
        [&](std::string_view, const fs::path& path) -> std::optional<storage::IoError> {
          // Fires once, on the first hooked I/O below the generations directory. Returning nullopt
          // injects no error, so the sync can fail only because of the new file.
          if (!changed && path.string().find("/.knotwright/state/generations/") != std::string::npos) {
            repo.write(".knotwright/ontology/late.yaml", "k: v\n");
            changed = true;
          }
          return std::nullopt;
        });
    EXPECT_EQ(outcome(sync(repo, false, kOperation)),
              "KW_VALIDATION: repository definitions changed during sync");
  }
  // Proves the hook matched a path; otherwise the test would not have exercised a change during
  // the sync.
  EXPECT_TRUE(changed);
  EXPECT_EQ(current_text(repo), before);
  // late.yaml is still there, so this sync takes it in from the start and publishes.
  EXPECT_EQ(status(sync(repo, false, kOther)), "published");
  EXPECT_EQ(status(sync(repo, true)), "in_sync");
}

TEST(RepositorySync, OutsideGitRecordsNoCommit) {
  Repository repo(false);
  prepare(repo);
  const auto published = sync(repo, false, kOperation);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_FALSE(published->inputs.git.commit_sha);
  // Without Git there is no commit to record, and dirty is false rather than unknown; the later
  // check must still match that snapshot.
  EXPECT_FALSE(published->inputs.git.dirty);
  EXPECT_EQ(status(sync(repo, true)), "in_sync");
}

// A repository that only syncs (CI) has no engine to reclaim for it: each sync reclaims after
// its own publication, keeping CURRENT and its parent.
TEST(RepositorySync, RepeatedSyncsKeepCurrentAndItsParent) {
  Repository repo(false);
  prepare(repo);
  const fs::path state = repo.context().state_dir;
  // Lists the directory afresh on each call; a set makes the comparison independent of iteration
  // order.
  const auto generations = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(state / "generations")) {
      out.insert(e.path().filename());
    }
    return out;
  };
  // Starts as the generation made by initialisation, which becomes the parent of the first
  // publication.
  std::string parent = storage::uuid_text(storage::open_project_current(state)->generation_uuid);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // New content on each pass causes drift, and a new operation UUID avoids a conflict with
    // earlier inputs.
    repo.write(".knotwright/seeds/s.yaml", "k: " + std::to_string(i) + "\n");
    const auto published = sync(repo, false, Uuid::new_v7());
    ASSERT_EQ(status(published), "published");
    const std::string current = storage::uuid_text(published->generation_uuid);
    // Checked as soon as sync returns: the grandparent must already be gone from generations. On
    // pass 0 the set is the initial generation and the first published one; on pass 1 the initial
    // one has dropped out.
    EXPECT_EQ(generations(), (std::set<std::string>{parent, current}));
    parent = current;
  }
  // Removal may still be running after sync returns, so staging is inspected for reclaim- entries
  // only once it has finished.
  storage::wait_for_reclaim_removals();
  for (const auto& e : fs::directory_iterator(state / "staging")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("reclaim-")) << e.path();
  }
  EXPECT_EQ(status(sync(repo, true)), "in_sync");
}

TEST(RepositorySync, RefusesBrokenDefinitionsBeforeTheProject) {
  Repository repo(false);
  prepare(repo);
  fs::remove_all(repo.root() / ".knotwright/seeds");
  EXPECT_EQ(outcome(sync(repo, true)),
            "KW_VALIDATION: declared definition directory is missing: .knotwright/seeds");
  // The link leads to a valid definition directory in the same repository, so it is refused for
  // being a link, not for its target.
  fs::create_directory_symlink(repo.root() / ".knotwright/ontology",
                               repo.root() / ".knotwright/seeds");
  EXPECT_EQ(outcome(sync(repo, true)), "KW_VALIDATION: symlinks are not allowed in managed paths");
}

}  // namespace
}  // namespace kw::api::repository_sync_test
