/*
 * Drives plan_find_retrieval, stable_find_retrieval and execute_find on a small four-node graph
 * and checks which error is reported, which rows come back and which files stay in the workspace.
 * docs() builds the graph, request() shapes a find on its Doc label, and titles() and message()
 * turn results into text to compare. Each test takes its own engine from docs(), since some of
 * them write nodes or damage index files. Most errors are matched by a part of their text, so
 * rewording one in the engine fails the case that expects it.
 */
#include "api/search/find_verb.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "api/engine/adjacency_verbs.h"
#include "api/query/statement_entry.h"
#include "api/search/find_channels.h"
#include "storage/search/search_key.h"

namespace kw::api::find_verb_test {
namespace {

namespace fs = std::filesystem;

// Two of the three Doc titles hold "crumble" and so does the Movie title, so a find that ignored
// the label would return an extra row. The checks are EXPECT because ASSERT works only in a
// function returning void.
KnotWright docs() {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  EXPECT_TRUE(engine) << engine.error().to_string();
  EXPECT_TRUE(execute(*engine, "CREATE (:Doc {title: 'apple crumble'}), "
                               "(:Doc {title: 'pear crumble'}), (:Doc {title: 'plum'}), "
                               "(:Movie {title: 'crumble'})"));
  return std::move(*engine);
}

// The label is set before change runs, so a case can replace or reset it. Left unchanged, the
// request names a label but no retrieval form, which is itself one of the refused cases.
FindRequest request(auto change) {
  FindRequest r;
  r.label = "Doc";
  change(r);
  return r;
}

std::string message(const Result<FindRetrieval>& r) {
  return r ? "ok" : r.error().to_string();
}

// Titles come out in batch order, so comparing the vector checks the ranking as well as the
// members. The batch must have a title column, as the pointer is used unchecked.
std::vector<std::string> titles(const arrow::RecordBatch& batch) {
  std::vector<std::string> out;
  const auto column = batch.GetColumnByName("title");
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    out.push_back(column->GetScalar(i).ValueOrDie()->ToString());
  }
  return out;
}

// Several requests break more than one rule, and the expected error fixes which check comes first.
// For example, vector with similar_to also lacks a space, yet the exclusivity error must be the
// one reported.
TEST(FindVerbTest, RequestChecksInOrder) {
  const auto engine = docs();
  const std::vector<float> v = {1, 0, 0};
  const NodeSelector unknown = Uuid(Uuid::Bytes{9});
  struct Case {
    std::string name;
    FindRequest request;
    std::string error;
  };
  // The semantic limits probe both ends of the range: 0 and 10001 are refused for the limit even
  // though space "s" is not configured, while 10000 passes that check and fails at the alias. So
  // the upper bound is inclusive and is tested before the space is looked up.
  const std::vector<Case> cases = {
      {"no label", request([](FindRequest& r) { r.label.reset(); r.query = "x"; }),
       "find requires label"},
      {"no label, semantic",
       request([](FindRequest& r) { r.label.reset(); r.semantic_query = "x"; }),
       "find requires label"},
      {"bad label", request([](FindRequest& r) { r.label = "Doc "; r.query = "x"; }),
       "invalid search label \"Doc \""},
      {"unknown label", request([](FindRequest& r) { r.label = "Nope"; r.query = "x"; }),
       "unknown search label \"Nope\""},
      {"vector and similar_to, no space",
       request([&](FindRequest& r) { r.vector = v; r.similar_to = unknown; }),
       "vector and similar_to are mutually exclusive"},
      {"similar_to of no node", request([&](FindRequest& r) { r.similar_to = unknown; }),
       "node selector matched no nodes"},
      {"space with only a query", request([](FindRequest& r) { r.query = "x"; r.space = "s"; }),
       "space requires a vector query form"},
      {"vector without space", request([&](FindRequest& r) { r.vector = v; }),
       "vector query form requires space"},
      {"force_stale with only a query",
       request([](FindRequest& r) { r.query = "x"; r.force_stale = true; }),
       "force_stale requires a vector query form"},
      {"label alone", request([](FindRequest&) {}), "find requires text or vector retrieval"},
      {"blank query", request([](FindRequest& r) { r.query = "  "; }), "must not be blank"},
      {"limit 0", request([](FindRequest& r) { r.query = "x"; r.limit = 0; }),
       "must be greater than zero"},
      {"semantic without space", request([](FindRequest& r) { r.semantic_query = "x"; }),
       "semantic_query requires space"},
      {"semantic with vector",
       request([&](FindRequest& r) { r.semantic_query = "x"; r.space = "s"; r.vector = v; }),
       "semantic_query is mutually exclusive with vector and similar_to"},
      {"semantic empty", request([](FindRequest& r) { r.semantic_query = ""; r.space = "s"; }),
       "find_with_provider requires semantic_query"},
      {"semantic limit 0",
       request([](FindRequest& r) { r.semantic_query = "x"; r.space = "s"; r.limit = 0; }),
       "find limit must be between 1 and 10000"},
      {"semantic limit 10001",
       request([](FindRequest& r) { r.semantic_query = "x"; r.space = "s"; r.limit = 10001; }),
       "find limit must be between 1 and 10000"},
      {"semantic limit 10000, unknown space",
       request([](FindRequest& r) { r.semantic_query = "x"; r.space = "s"; r.limit = 10000; }),
       "embedding alias is not configured"},
  };
  // Every case must be refused, so one engine serves them all. The ASSERT stops the test before
  // error() is read from a result that holds a value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = plan_find_retrieval(engine, c.request);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().to_string().find(c.error), std::string::npos) << message(found);
  }
}

TEST(FindVerbTest, RerankAndProviderServicesComeTogether) {
  const auto engine = docs();
  ProviderServices services;
  const auto base = request([](FindRequest& r) { r.query = "crumble"; r.limit = 5; });
  RerankOptions rerank{"q", {"title"}, 5, RerankFailurePolicy::kError, std::nullopt, {}, {}};
  struct Case {
    std::string name;
    std::optional<RerankOptions> rerank;
    std::optional<OmittedReranker> omitted;
    uint64_t limit;
    bool services;
    std::string error;
  };
  // Works on a copy, so the shared rerank options keep their own depth for the cases that use them
  // directly.
  auto depth = [&](uint64_t d) {
    auto r = rerank;
    r.candidate_depth = d;
    return r;
  };
  // Each link of the chain 1 <= limit <= depth <= 10000 is broken once: limit 5 over depth 4,
  // depth 10001, and limit 0. The last case passes no services and no rerank, so its error comes
  // from the omitted reranker's declaration alone.
  const std::vector<Case> cases = {
      {"rerank without services", rerank, std::nullopt, 5, false,
       "rerank options and provider execution must be supplied together"},
      {"services without rerank", std::nullopt, std::nullopt, 5, true,
       "rerank options and provider execution must be supplied together"},
      {"rerank with an omitted reranker", rerank, OmittedReranker{"openrouter", "m", true, std::nullopt}, 5,
       true, "explicit rerank cannot also declare an omitted reranker"},
      {"depth below limit", depth(4), std::nullopt, 5, true,
       "rerank requires 1 <= find limit <= candidate_depth <= 10000"},
      {"depth 10001", depth(10001), std::nullopt, 5, true,
       "rerank requires 1 <= find limit <= candidate_depth <= 10000"},
      {"limit 0", depth(5), std::nullopt, 0, true,
       "rerank requires 1 <= find limit <= candidate_depth <= 10000"},
      {"omitted reranker without the capability", std::nullopt,
       OmittedReranker{"openrouter", "m", false, std::nullopt}, 5, false,
       "class=unsupported_capability provider=openrouter model=m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FindCall call{base, c.rerank, c.omitted, false};
    // Changes only this call's copy of the request; base keeps its limit of 5 for the advisory
    // check further down.
    call.request.limit = c.limit;
    const auto outcome = execute_find(engine, call, c.services ? &services : nullptr);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().to_string().find(c.error), std::string::npos)
        << outcome.error().to_string();
  }
  // A declared reranker left out is one advisory, unless suppressed.
  for (const bool suppress : {false, true}) {
    FindCall call{base, std::nullopt, OmittedReranker{"openrouter", "m", true, std::nullopt}, suppress};
    const auto outcome = execute_find(engine, call);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    // An ASSERT, because the text check below indexes advisories[0] and must not run on an empty
    // list.
    ASSERT_EQ(outcome->advisories.size(), suppress ? 0u : 1u);
    if (!suppress) {
      EXPECT_EQ(outcome->advisories[0].text,
                "configured reranker openrouter/m was omitted; explicit reranking may improve "
                "top-result quality");
    }
  }
}

// The limit of 5 is above the number of matches, so the two rows are bounded by the term and the
// label: "plum" lacks the word, and the Movie has another label.
TEST(FindVerbTest, TextRetrievalOfOneLabel) {
  const auto engine = docs();
  const auto found =
      plan_find_retrieval(engine, request([](FindRequest& r) {
        r.query = "crumble";
        r.limit = 5;
      }));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(titles(*found->batch), (std::vector<std::string>{"apple crumble", "pear crumble"}));
  EXPECT_FALSE(found->forced_stale_evidence);
}

// A write between the two generation readings reruns the retrieval once; one in each attempt
// refuses the answer.
TEST(FindVerbTest, WriteBetweenGenerationReadings) {
  for (const int writes : {1, 2}) {
    SCOPED_TRACE(writes);
    const auto engine = docs();
    std::vector<int> attempts;
    // The callback gets the attempt number, counted from 1. With writes = 1 only the first attempt
    // is disturbed and the second succeeds; with writes = 2 both are.
    const auto found = plan_find_retrieval(
        engine, request([](FindRequest& r) { r.query = "crumble"; }), [&](int attempt) {
          attempts.push_back(attempt);
          if (attempt <= writes) {
            // ASSERT compiles here because the lambda returns void; a failure leaves only the
            // lambda, not the test.
            ASSERT_TRUE(execute(engine, "CREATE (:Doc {title: 'more crumble'})"));
          }
        });
    if (writes == 1) {
      ASSERT_TRUE(found) << found.error().to_string();
      EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
      // The rows of the second attempt, which saw the write.
      EXPECT_EQ(found->batch->num_rows(), 3);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().kind(), KwError::Kind::kLifecycle);
      EXPECT_EQ(found.error().message(), "graph changed during both search publication attempts");
      // Attempts 1 and 2 and no third: the retry happens once, then the find gives up.
      EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
    }
  }
}

// Paths are relative to root and include directories, so two listings of one workspace can be
// subtracted from each other.
std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

// The index a text find builds travels with the next generation: past the generation's room it
// is refused and no version is left behind for the next write to carry.
TEST(FindVerbTest, TextIndexBuiltByFindMustFitTheGeneration) {
  const auto engine = docs();
  // Taken after docs() has written its nodes, so that only paths added by the refused find count
  // below.
  const auto before = listing(engine.graph_workspace_path);
  FindChannelRequest request;
  request.label = "Doc";
  request.label_id = *(*engine.lock_runtime_catalog())->find_label("Doc");
  request.query = "crumble";
  request.limit = 3;
  request.room = storage::GenerationRoom{engine.graph_workspace_path};
  // One byte in total leaves nothing for the index, which is why the expected message reports
  // limit 0.
  request.room->total_bytes = 1;
  const auto refused = stable_find_retrieval(engine, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "search resource limit exceeded for text_index_bytes: limit 0");
  std::set<std::string> left;
  for (const auto& path : listing(engine.graph_workspace_path)) {
    if (!before.contains(path)) left.insert(path);
  }
  // New paths as such are allowed; what must not remain is a version or an unfinished build
  // directory or file.
  for (const auto& path : left) {
    EXPECT_EQ(path.find("version"), std::string::npos) << path;
    EXPECT_EQ(path.find(".build-"), std::string::npos) << path;
  }
  // With the room it has, the same find builds and answers; a graph write publishes it after.
  request.room.reset();
  // Only the room differs from the refused request, so this success ties the refusal to the room
  // and shows that it left nothing blocking a later build.
  ASSERT_TRUE(stable_find_retrieval(engine, request));
  ASSERT_TRUE(execute(engine, "CREATE (:Doc {title: 'x'})"));
}

// A space name that is no alias reaches the label's vector index only through its current
// pointer: an absent pointer is no index, a broken one is reported rather than passed over.
TEST(FindVerbTest, VectorIndexPointerAbsentOrBroken) {
  const auto engine = docs();
  const NodeSelector plum = NodePropertySelector{"Doc", "title", ir::LiteralValue::Str{"plum"}};
  // Only plum gets a vector, so the find below returns one row although the label has three nodes.
  // The query has two components, like the indexed vector.
  ASSERT_TRUE(index_search_label(engine, "Doc", VectorIndexOrder{plum, {1.0F, 0.0F}, "minilm"}));
  const std::vector<float> v = {1, 0};
  const auto find = [&] {
    return plan_find_retrieval(engine, request([&](FindRequest& r) {
                                 r.vector = v;
                                 r.space = "minilm";
                               }));
  };
  const auto found = find();
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(titles(*found->batch), (std::vector<std::string>{"plum"}));

  // Label and space must be the ones indexed above, since the key decides the directory in which
  // the pointer is looked for.
  const auto key = storage::canonical_vector_key("Doc", "minilm");
  ASSERT_TRUE(key);
  const fs::path pointer =
      storage::search_artifact_dir(engine.graph_workspace_path, *key) / "current.json";
  ASSERT_TRUE(fs::is_regular_file(pointer));
  const fs::path kept = pointer.string() + ".kept";
  // Moved aside, not deleted, so the intact pointer can be put back at the end. The "absent" case
  // relies on this, as its make does nothing.
  fs::rename(pointer, kept);
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  };
  // Only the absent pointer yields the same error as an unknown space. The other three put
  // something at the path, namely cut-off JSON, a version that climbs out of the directory, and a
  // directory, and each must be named in its own error.
  const std::vector<Case> cases = {
      {"absent", [] {}, "embedding alias is not configured"},
      {"not JSON", [&] { std::ofstream(pointer) << "{"; }, "current.json"},
      {"another pointer", [&] { std::ofstream(pointer) << R"({"version":"../x"})"; },
       "expected a safe version pointer"},
      {"a directory", [&] { fs::create_directory(pointer); },
       "current pointer must be a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream in make is closed when its statement ends, so the content is on file
    // before the find reads it.
    c.make();
    const auto refused = find();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find(c.error), std::string::npos)
        << refused.error().to_string();
    // Copes with a file, a directory or nothing at the path, so each case starts with the pointer
    // absent. A directory left behind would also block the final rename.
    fs::remove_all(pointer);
  }
  fs::rename(kept, pointer);
  // The same find works again once the pointer is back, so the refusals did not harm the index.
  // The second find, inside message, runs only if the check fails.
  EXPECT_TRUE(find()) << message(find());
}

}  // namespace
}  // namespace kw::api::find_verb_test
