// A knowledge write whose process is killed before it commits is retried under the same
// operation UUID after another writer has published: the retry publishes as a first attempt
// would, other arguments under that UUID are refused, and no record is stored twice.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "api/knowledge/knowledge_test_util.h"
#include "storage/project/file_io.h"
#include "storage/project/journal.h"

namespace kw::api {
namespace {

namespace fs = std::filesystem;
using testing::Batch;
using testing::KnowledgeProject;
using testing::TempDir;

// One dated write: its request (or the same operation with another argument), the count of its
// family's rows, and that count before the write.
struct VerbCase {
  const char* name;
  std::function<Batch(const KnotWright&, bool other)> write;
  std::function<int64_t(const KnotWright&)> stored;
  int64_t before;
};

int64_t rows(const Batch& batch) {
  EXPECT_TRUE(batch) << batch.error();
  return batch ? (*batch)->num_rows() : -1;
}

bool journal_left_unpublished(const fs::path& root, const Uuid& operation_uuid) {
  auto journal = storage::read_journal_if_present(storage::journal_path(root, operation_uuid));
  EXPECT_TRUE(journal) << journal.error();
  return journal && *journal && (*journal)->phase != storage::JournalPhase::kPublished;
}

TEST(KnowledgeRetryAfterKillTest, ARetryOfAKilledWritePublishesItOnce) {
  KnowledgeProject p;
  const auto assertion = p.create_assertion();
  const Uuid operation = Uuid::new_v7();

  auto claim = p.assertion_request("ada met bob");
  claim.operation_uuid = operation;
  AttachEvidenceRequest link;
  link.operation_uuid = operation;
  link.evidence_uuid = Uuid::new_v7();
  link.assertion_uuid = assertion.assertion_uuid;
  link.source_uuid = p.ada;
  link.source_kind = knowledge::EvidenceSourceKind::kGraphNode;
  link.weight = 0.5;
  AssessConfidenceRequest confidence;
  confidence.operation_uuid = operation;
  confidence.confidence_uuid = Uuid::new_v7();
  confidence.assertion_uuid = assertion.assertion_uuid;
  confidence.policy = knowledge::ConfidencePolicy::kExplicit;
  confidence.value = 0.25;

  const std::vector<VerbCase> cases = {
      {"create_assertion",
       [&](const KnotWright& e, bool other) {
         auto r = claim;
         if (other) r.claim = "ada met carol";
         return e.create_assertion(r);
       },
       [](const KnotWright& e) { return rows(e.list_assertions(std::nullopt, testing::page())); },
       1},
      {"attach_evidence",
       [&](const KnotWright& e, bool other) {
         auto r = link;
         if (other) r.weight = 0.75;
         return e.attach_evidence(r);
       },
       [&](const KnotWright& e) {
         return rows(e.list_evidence_links(assertion.assertion_uuid, std::nullopt, testing::page()));
       },
       0},
      {"assess_confidence",
       [&](const KnotWright& e, bool other) {
         auto r = confidence;
         if (other) r.value = 0.5;
         return e.assess_confidence(r);
       },
       [&](const KnotWright& e) {
         return rows(e.list_confidence_assessments(assertion.assertion_uuid, testing::page()));
       },
       0},
  };

  // Closed, so that nothing of its own changes the project while it is copied.
  { const KnotWright closed = std::move(p.engine); }
  for (const auto& c : cases) {
    const int64_t before = c.before;
    bool finished = false;
    bool met_a_left_journal = false;
    // Every file operation early on, where the journal and the generation take shape; later
    // ones in steps, to keep the loop short.
    for (int k = 1; k < 400 && !finished; k += k < 40 ? 1 : 4) {
      TempDir dir;
      fs::copy(p.root(), dir.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      TempDir child_temp;  // the killed child cannot remove its temporary folders
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::setenv("TMPDIR", child_temp.path().c_str(), 1);
        auto engine = KnotWright::open(dir.path().string(), {});
        if (!engine) ::_exit(2);
        int seen = 0;
        storage::ScopedIoFaultHook hook(
            [&](std::string_view, const fs::path&) -> std::optional<storage::IoError> {
              if (++seen == k) ::raise(SIGKILL);
              return std::nullopt;
            });
        ::_exit(c.write(*engine, false) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
          << c.name << " " << k << " " << status;
      finished = !killed;

      auto reopened = KnotWright::open(dir.path().string(), {});
      ASSERT_TRUE(reopened) << c.name << " " << k << ": " << reopened.error();
      const auto& engine = *reopened;
      // Another writer publishes first: the retry then stands on a newer generation than the
      // attempt it repeats.
      auto other = execute(engine, "CREATE (:Other)");
      ASSERT_TRUE(other) << c.name << " " << k << ": " << other.error();
      if (journal_left_unpublished(dir.path(), operation)) {
        met_a_left_journal = true;
        auto refused = c.write(engine, true);
        ASSERT_FALSE(refused) << c.name << " " << k;
        EXPECT_EQ(refused.error().code(), "KW_IDEMPOTENCY_CONFLICT") << c.name << " " << k;
      }
      auto retried = c.write(engine, false);
      ASSERT_TRUE(retried) << c.name << " " << k << ": " << retried.error();
      EXPECT_EQ(c.stored(engine), before + 1) << c.name << " " << k;
      const Uuid published = testing::current_generation(dir.path());
      auto again = c.write(engine, false);
      ASSERT_TRUE(again) << c.name << " " << k << ": " << again.error();
      EXPECT_EQ(testing::current_generation(dir.path()), published) << c.name << " " << k;
      EXPECT_EQ(c.stored(engine), before + 1) << c.name << " " << k;
    }
    EXPECT_TRUE(finished) << c.name;
    EXPECT_TRUE(met_a_left_journal) << c.name;
  }
}

}  // namespace
}  // namespace kw::api
