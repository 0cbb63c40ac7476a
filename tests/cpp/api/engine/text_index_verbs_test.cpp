/*
 * Runs the text index verbs against real engines: checking and resolving a label, building an
 * index and asking for its state. Tests create nodes with statements, call index_text_label or
 * inspect_text_index, and compare the short string verdict() makes of the report. A build
 * publishes a new project generation and moves the engine onto it, so the tests on disk compare
 * artifact versions and generation UUIDs before and after. Refused orders must leave neither an
 * artifact nor a moved generation behind.
 */
#include "api/engine/text_index_verbs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/engine/engine_test_util.h"
#include "api/query/statement_entry.h"

namespace kw::api::text_index_verbs_test {
namespace {

namespace fs = std::filesystem;
using testing::current_generation;
using testing::engine_generation;
using testing::TempDir;

// Folds a report into one string, such as "current/-" when there is no reason or
// "missing/not_built" when there is one. A failed call gives "error: " and its message, so a
// comparison that fails prints the cause.
std::string verdict(const Result<TextIndexInspection>& report) {
  if (!report) return "error: " + report.error().message();
  return report->artifact.state + "/" + report->artifact.reason.value_or("-");
}

// Deliberately not in alphabetical order: the built artifact must list the names sorted, as body,
// title.
std::vector<std::string> titles_and_bodies() { return {"title", "body"}; }

TEST(TextIndexVerbsTest, SearchLabelText) {
  struct Case {
    std::string label;
    bool valid;
  };
  // Inner spaces and letters outside ASCII are accepted. Refused are the empty label, white space
  // at either end, including the no-break space U+00A0, control characters anywhere (tab, NUL,
  // U+0085), and the byte 0xff, which UTF-8 never contains. The NUL case gives its length of 3,
  // since the literal alone would end at the NUL and become the valid label "D".
  const std::vector<Case> cases = {
      {"Doc", true},           {"Doc Item", true},     {"Été", true},
      {"", false},             {" Doc", false},        {"Doc ", false},
      {"Doc\u00a0", false},    {"Do\tc", false},       {std::string("D\0c", 3), false},
      {"Doc\u0085x", false},   {"\xff", false},
  };
  for (const auto& c : cases) {
    const auto checked = check_search_label_text(c.label);
    EXPECT_EQ(checked.has_value(), c.valid) << c.label;
    if (!checked) {
      EXPECT_EQ(checked.error().code(), "KW_VALIDATION");
      EXPECT_TRUE(checked.error().message().starts_with("invalid search label \""))
          << checked.error().message();
    }
  }
  // The message shows the tab as a backslash and a t, so no raw control character reaches the
  // output.
  EXPECT_EQ(check_search_label_text("Do\tc").error().message(), "invalid search label \"Do\\tc\"");
}

TEST(TextIndexVerbsTest, LabelsResolveFromTheRuntimeCatalog) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine) << engine.error();
  // The catalog knows a label only once a statement has created a node with it; the same lookup
  // succeeds after the CREATE below.
  auto unknown = resolve_search_label(*engine, "Doc");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown search label \"Doc\"");
  ASSERT_TRUE(execute(*engine, "CREATE (:Doc {title: 'apple'}), (:Movie {title: 'pear'})"));
  auto doc = resolve_search_label(*engine, "Doc");
  auto movie = resolve_search_label(*engine, "Movie");
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_TRUE(movie) << movie.error();
  EXPECT_NE(*doc, *movie);
  // Nothing is built for an unknown label.
  auto refused = index_text_label(*engine, "Nope", TextIndexOrder{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown search label \"Nope\"");
}

TEST(TextIndexVerbsTest, StatesFollowTheGraph) {
  TempDir dir;
  // Carries the last version out of the block, whose end closes the first engine before the
  // project is opened again.
  std::optional<std::string> last_version;
  {
    auto engine = KnotWright::open(dir.path().string(), WriteOptions{});
    ASSERT_TRUE(engine) << engine.error();
    ASSERT_TRUE(execute(*engine, "CREATE (:Doc {title: 'apple pie', body: 'sweet'}), "
                                 "(:Doc {title: 'pear', body: 'fruit'})"));
    EXPECT_EQ(verdict(inspect_text_index(*engine, "Doc", std::nullopt)), "missing/not_built");

    // The second field asks for a rebuild even when a current version exists. With false, the same
    // order given twice builds once.
    const TextIndexOrder explicit_order{titles_and_bodies(), false};
    auto built = index_text_label(*engine, "Doc", explicit_order);
    ASSERT_EQ(verdict(built), "current/-");
    EXPECT_EQ(built->artifact.properties, (std::vector<std::string>{"body", "title"}));
    EXPECT_TRUE(built->artifact.source_fingerprint.starts_with("kw-fnv1a256:"));
    // The report names the generation published by the build itself, which both the engine and the
    // project on disk have moved to.
    EXPECT_EQ(built->project_generation_uuid, engine_generation(*engine));
    EXPECT_EQ(built->project_generation_uuid, current_generation(dir.path()));

    auto reused = index_text_label(*engine, "Doc", explicit_order);
    ASSERT_EQ(verdict(reused), "current/-");
    // Neither the graph nor the selected names changed, so the existing version is handed back
    // instead of a new one.
    EXPECT_EQ(reused->artifact.artifact_generation, built->artifact.artifact_generation);
    // The observed selection of this label is the same two names.
    EXPECT_EQ(verdict(inspect_text_index(*engine, "Doc", std::nullopt)), "current/-");

    // A graph write makes the index stale but does not rebuild it, and inspecting only reports
    // that. The next index order does the building.
    ASSERT_TRUE(execute(*engine, "MATCH (d:Doc) SET d.title = 'x'"));
    EXPECT_EQ(verdict(inspect_text_index(*engine, "Doc", titles_and_bodies())),
              "stale/source_generation_changed");
    auto fresh = index_text_label(*engine, "Doc", TextIndexOrder{});
    ASSERT_EQ(verdict(fresh), "current/-");
    EXPECT_NE(fresh->artifact.artifact_generation, built->artifact.artifact_generation);

    // Nothing was written since the previous build, so only the rebuild flag can account for the
    // new version.
    auto rebuilt = index_text_label(*engine, "Doc", TextIndexOrder{std::nullopt, true});
    ASSERT_EQ(verdict(rebuilt), "current/-");
    EXPECT_NE(rebuilt->artifact.artifact_generation, fresh->artifact.artifact_generation);

    last_version = rebuilt->artifact.artifact_generation;
  }
  // The version travels with the generation: a reopened project finds it current.
  auto reopened = KnotWright::open(dir.path().string(), WriteOptions{});
  ASSERT_TRUE(reopened) << reopened.error();
  auto again = inspect_text_index(*reopened, "Doc", std::nullopt);
  ASSERT_EQ(verdict(again), "current/-");
  EXPECT_EQ(again->artifact.artifact_generation, last_version);
}

TEST(TextIndexVerbsTest, LabelsWithoutTextAndBadSelections) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_TRUE(execute(*engine, "CREATE (:Num {n: 1}), (:Doc {title: 'apple'})"));
  // Num nodes hold only an integer, so there is nothing to index. That is a successful report with
  // a reason, not an error.
  auto none = index_text_label(*engine, "Num", TextIndexOrder{});
  ASSERT_EQ(verdict(none), "missing/no_text_properties");
  EXPECT_TRUE(none->artifact.properties.empty());

  struct Case {
    std::vector<std::string> properties;
    std::string message;
  };
  // An empty list is an explicit selection of nothing and is refused, unlike an absent one, which
  // takes the properties observed on the label. In the second case "title " is trimmed to "title"
  // before the duplicate check, so the two names collide.
  const std::vector<Case> cases = {
      {{}, "invalid search properties: at least one property is required"},
      {{"title", "title "},
       "invalid search properties: normalized property names must not contain duplicates"},
  };
  for (const auto& c : cases) {
    auto refused = index_text_label(*engine, "Doc", TextIndexOrder{c.properties, false});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "KW_VALIDATION");
    EXPECT_EQ(refused.error().message(), c.message);
  }
  // No Doc node has a body, and a name that is not observed on the label is refused rather than
  // indexed as empty.
  auto unobserved = index_text_label(*engine, "Doc", TextIndexOrder{{{"body"}}, false});
  ASSERT_FALSE(unobserved);
  EXPECT_EQ(unobserved.error().code(), "KW_VALIDATION");
  // After three refused orders the label still counts as never built.
  EXPECT_EQ(verdict(inspect_text_index(*engine, "Doc", std::nullopt)), "missing/not_built");
}

TEST(TextIndexVerbsTest, RefusedPublicationPutsTheWorkspaceBack) {
  TempDir dir;
  auto late = KnotWright::open(dir.path().string(), WriteOptions{});
  ASSERT_TRUE(late) << late.error();
  ASSERT_TRUE(execute(*late, "CREATE (:Doc {title: 'apple'})"));
  {
    // A second engine opens on the generation late has just published and publishes another, which
    // leaves late one generation behind.
    auto early = KnotWright::open(dir.path().string(), WriteOptions{});
    ASSERT_TRUE(early) << early.error();
    ASSERT_TRUE(execute(*early, "CREATE (:Other)"));
  }
  const Uuid seen = engine_generation(*late);
  auto refused = index_text_label(*late, "Doc", TextIndexOrder{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), testing::kGenerationChanged);
  EXPECT_EQ(engine_generation(*late), seen);
  // The refusal concerns publication, so whatever the build put into the workspace has to be gone
  // again. Otherwise the next inspection would find an index that no generation of the project
  // contains.
  EXPECT_FALSE(fs::exists(late->graph_workspace_path / "indexes" / "search"));
  EXPECT_EQ(verdict(inspect_text_index(*late, "Doc", std::nullopt)), "missing/not_built");
}

}  // namespace
}  // namespace kw::api::text_index_verbs_test
