// The engine's runtime catalog beside what its statements store: a statement's names join it
// so that no later statement binds against ids the stored columns read otherwise.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "api/engine/engine_reset.h"
#include "api/engine/engine_test_util.h"
#include "api/query/bound_statement.h"
#include "api/query/statement_entry.h"

namespace kw::api::statement_catalog_test {
namespace {

using testing::TempDir;

int64_t rows(const KnotWright& engine, std::string_view text) {
  auto read = execute(engine, text);
  EXPECT_TRUE(read) << text << ": " << (read ? std::string() : read.error().message());
  return read ? read->row_count : -1;
}

std::unique_ptr<KnotWright> open(const std::optional<std::string>& path) {
  auto opened = KnotWright::open_with_defaults(path);
  EXPECT_TRUE(opened) << opened.error();
  if (!opened) return nullptr;
  return std::make_unique<KnotWright>(std::move(*opened));
}

enum class Refusal { kReturned, kThrown };

struct NamesStepCase {
  const char* name;
  bool project;
  Refusal refusal;
};

constexpr NamesStepCase kNamesStepCases[] = {
    {"memory, poisoned lock", false, Refusal::kReturned},
    {"memory, refused allocation", false, Refusal::kThrown},
    {"project, poisoned lock", true, Refusal::kReturned},
    {"project, refused allocation", true, Refusal::kThrown},
};

// A write whose names cannot be made into the engine's catalog must not publish: were its
// node published with a label the engine's catalog lacks, the next new name would take that
// label's id, and the stored node would read as the other label from then on.
TEST(StatementCatalogTest, AWriteWhoseNamesCannotJoinTheCatalogPublishesNothing) {
  for (const NamesStepCase& c : kNamesStepCases) {
    SCOPED_TRACE(c.name);
    std::optional<TempDir> dir;
    if (c.project) dir.emplace();
    const auto path = dir ? std::optional<std::string>(dir->path().string()) : std::nullopt;
    auto engine = open(path);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(execute(*engine, "CREATE (:Old)"));

    bool refused_once = false;
    bool answered = false;
    {
      ScopedStatementNamesHook hook([&]() -> Status {
        if (std::exchange(refused_once, true)) return ok();
        if (c.refusal == Refusal::kThrown) throw std::bad_alloc();
        return fail(internal_fault("runtime catalog poisoned"));
      });
      try {
        answered = execute(*engine, "CREATE (:Fresh {p: 1})").has_value();
      } catch (const std::bad_alloc&) {
        answered = false;
      }
    }
    ASSERT_TRUE(refused_once);
    const int64_t fresh = answered ? 1 : 0;
    // What the statement answered is what was stored.
    EXPECT_EQ(rows(*engine, "MATCH (n) RETURN n"), 1 + fresh);
    EXPECT_EQ(rows(*engine, "MATCH (n:Fresh) RETURN n"), fresh);
    ASSERT_TRUE(execute(*engine, "CREATE (:Later {q: 2})"));
    const std::pair<const char*, int64_t> reads[] = {
        {"MATCH (n:Old) RETURN n", 1},
        {"MATCH (n:Fresh) RETURN n", fresh},
        {"MATCH (n:Later) RETURN n", 1},
        {"MATCH (n) RETURN n", 2 + fresh},
    };
    for (const auto& [text, expected] : reads) EXPECT_EQ(rows(*engine, text), expected) << text;
    if (!c.project) continue;
    engine.reset();
    auto reopened = open(path);
    ASSERT_TRUE(reopened);
    for (const auto& [text, expected] : reads) {
      EXPECT_EQ(rows(*reopened, text), expected) << "reopened: " << text;
    }
  }
}

struct ClearCase {
  const char* name;
  const char* statement;
  // A read run once first, so that the entry run after the clear is the kept plan.
  bool kept;
};

constexpr ClearCase kClearCases[] = {
    {"write of a known label", "CREATE (:X)", false},
    {"write of a known and a new label", "CREATE (:X), (:A)", false},
    {"kept read", "MATCH (n:X) RETURN n", true},
};

// A clear followed by as many new names leaves the catalog with the counts it had, and the id
// `X` was bound with now names `B`: a statement bound before the clear is bound again, never
// run with ids that read as other names.
TEST(StatementCatalogTest, AStatementBoundBeforeAClearIsBoundAgain) {
  for (const ClearCase& c : kClearCases) {
    SCOPED_TRACE(c.name);
    auto engine = open(std::nullopt);
    ASSERT_TRUE(engine);
    ASSERT_EQ(rows(*engine, "MATCH (n:X) RETURN n"), 0);
    if (c.kept) {
      ASSERT_TRUE(execute(*engine, c.statement));
    }
    auto prepared = prepare_cached_statement(*engine, c.statement, {}, StatementRoad::kExecute);
    ASSERT_TRUE(prepared) << prepared.error();

    ASSERT_TRUE(clear(*engine));
    ASSERT_TRUE(execute(*engine, "CREATE (:B)"));
    {
      auto catalog = engine->lock_runtime_catalog();
      ASSERT_TRUE(catalog);
      ASSERT_FALSE((**catalog).find_label("X"));
    }
    RunNotes notes;
    auto run = run_bound_statement(*engine, *(*prepared)->plan, {}, nullptr, &**prepared,
                                   nullptr, &notes);
    EXPECT_FALSE(run);
    EXPECT_TRUE(notes.catalog_moved);
    EXPECT_EQ(rows(*engine, "MATCH (n:B) RETURN n"), 1);
    EXPECT_EQ(rows(*engine, "MATCH (n) RETURN n"), 1);

    ASSERT_TRUE(execute(*engine, c.statement));
    const int64_t written = c.kept ? 0 : 1;
    EXPECT_EQ(rows(*engine, "MATCH (n:X) RETURN n"), written);
    EXPECT_EQ(rows(*engine, "MATCH (n:B) RETURN n"), 1);
  }
}

struct OtherNamesCase {
  const char* name;
  const char* statement;
  // Run once before the bind, so that its names are known (and a read is kept).
  bool warm;
  // Registers a name the statement does not use, after the statement was bound.
  const char* other;
  // Whether the statement gave a name a new id: only then are its ids taken by the other's.
  bool moved;
  // Read after the statement ran (or ran again once refused) and the other's name came in.
  const char* check;
  int64_t others;
};

constexpr OtherNamesCase kOtherNamesCases[] = {
    {"write of known names, another write", "MATCH (n:X) SET n.v = n.v + 1", true,
     "CREATE (:Other {q: 1})", false, "MATCH (n:X) WHERE n.v = 3 RETURN n", 1},
    {"write of known names, another read", "MATCH (n:X) SET n.v = n.v + 1", true,
     "MATCH (n:Other) RETURN n.q", false, "MATCH (n:X) WHERE n.v = 3 RETURN n", 0},
    {"read bound afresh, another read", "MATCH (n:X) RETURN n", false,
     "MATCH (n:Other) RETURN n.q", false, "MATCH (n:X) RETURN n", 0},
    {"kept read, another write", "MATCH (n:X) RETURN n", true, "CREATE (:Other)", false,
     "MATCH (n:X) RETURN n", 1},
    {"write of a new label, another write", "CREATE (:Fresh)", false, "CREATE (:Other)", true,
     "MATCH (n:Fresh) RETURN n", 1},
};

// Names others register leave every id a statement read naming what it named: a statement
// that gave no name a new id runs as bound, and is not bound again under the write slot. One
// that did is bound again, or its new label would share an id with the other's.
TEST(StatementCatalogTest, NamesOthersRegisterRefuseOnlyAStatementWithNewNames) {
  for (const OtherNamesCase& c : kOtherNamesCases) {
    SCOPED_TRACE(c.name);
    auto engine = open(std::nullopt);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(execute(*engine, "CREATE (:X {v: 1})"));
    if (c.warm) {
      ASSERT_TRUE(execute(*engine, c.statement));
    }
    auto prepared = prepare_cached_statement(*engine, c.statement, {}, StatementRoad::kExecute);
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_FALSE((*prepared)->new_names && !c.moved);
    ASSERT_TRUE(execute(*engine, c.other));
    {
      auto catalog = engine->lock_runtime_catalog();
      ASSERT_TRUE(catalog);
      ASSERT_TRUE((**catalog).find_label("Other"));
    }

    RunNotes notes;
    auto run = run_bound_statement(*engine, *(*prepared)->plan, {}, nullptr, &**prepared,
                                   nullptr, &notes);
    EXPECT_EQ(notes.catalog_moved, c.moved);
    EXPECT_EQ(run.has_value(), !c.moved);
    if (c.moved) {
      ASSERT_TRUE(execute(*engine, c.statement));
    }
    EXPECT_EQ(rows(*engine, c.check), 1);
    EXPECT_EQ(rows(*engine, "MATCH (n:Other) RETURN n"), c.others);
    EXPECT_EQ(rows(*engine, "MATCH (n:X) RETURN n"), 1);
  }
}

}  // namespace
}  // namespace kw::api::statement_catalog_test
