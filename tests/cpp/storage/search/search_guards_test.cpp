/*
 * Checks the small guards that run on a search's inputs: the result limit, the match between a
 * vector manifest and the requested key, the freshness decision and the text selector. A guard's
 * result is turned into plain text, "ok" or the full error, and compared with a literal. The
 * manifest test starts from one matching manifest and spoils it one field at a time.
 */
#include "storage/search/search_guards.h"

#include <gtest/gtest.h>

#include <functional>

namespace kw::storage::search_guards_test {
namespace {

std::string outcome(const SearchResult<void>& r) { return r ? "ok" : r.error().to_string(); }

// The bound is inclusive: 10000 passes and 10001 does not. The limits are default constructed, so
// changing that default changes the expected text here.
TEST(SearchGuardsTest, SearchLimit) {
  const VectorLimits limits;
  EXPECT_EQ(outcome(check_search_limit(0, limits)),
            "invalid search limit: must be greater than zero");
  EXPECT_EQ(outcome(check_search_limit(10'000, limits)), "ok");
  EXPECT_EQ(outcome(check_search_limit(10'001, limits)),
            "search resource limit exceeded for search_results: limit 10000");
}

TEST(SearchGuardsTest, VectorManifestKey) {
  const std::filesystem::path path = "/idx/manifest.json";
  // A manifest that matches the key in full. It has to pass first, otherwise the refusals below
  // could come from a field that was wrong from the start.
  SearchIndexManifest good;
  good.index_kind = SearchIndexKind::kVector;
  good.label = "Doc";
  good.space = "space";
  good.dimension = 8;
  good.backend_version = kVectorBackendVersion;
  good.contract_version = kVectorContractVersion;
  good.completed = true;
  const auto key = canonical_vector_key("Doc", "space").value();
  EXPECT_EQ(outcome(check_vector_manifest_key(path, good, key)), "ok");

  // Each entry breaks one field. The label "doc" against "Doc" shows that labels are compared by
  // exact case. The generic lambdas have different types, so std::function is what lets them share
  // a vector.
  const std::vector<std::pair<std::string, std::function<void(SearchIndexManifest&)>>> changes = {
      {"text kind", [](auto& m) { m.index_kind = SearchIndexKind::kText; }},
      {"other label", [](auto& m) { m.label = "doc"; }},
      {"no space", [](auto& m) { m.space.reset(); }},
      {"other space", [](auto& m) { m.space = "other"; }},
      {"properties", [](auto& m) { m.properties = std::vector<std::string>{"title"}; }},
      {"other backend", [](auto& m) { m.backend_version = "arrow-parquet-57"; }},
      {"other contract", [](auto& m) { m.contract_version = "knotwright_vector_v2"; }},
      {"no dimension", [](auto& m) { m.dimension.reset(); }},
      {"not completed", [](auto& m) { m.completed = false; }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh copy for each change. Changing the same manifest repeatedly would leave earlier
    // faults in place, and as the message is the same for all of them, a missing check would go
    // unnoticed.
    SearchIndexManifest manifest = good;
    change(manifest);
    EXPECT_EQ(outcome(check_vector_manifest_key(path, manifest, key)),
              "corrupt primary vector data at /idx/manifest.json: vector manifest does not match "
              "the requested backend key")
        << name;
  }
  // A key with a space does not match a manifest without one, nor the other way round.
  SearchIndexManifest spaceless = good;
  spaceless.space.reset();
  SearchArtifactKey no_space_key = key;
  // The space is removed from the finished key by hand, because canonical_vector_key refuses an
  // empty space.
  no_space_key.space.reset();
  EXPECT_FALSE(check_vector_manifest_key(path, good, no_space_key));
  EXPECT_TRUE(check_vector_manifest_key(path, spaceless, no_space_key));
}

TEST(SearchGuardsTest, SubstantiallyStaleSpacesAreRefused) {
  using Kind = EmbeddingFreshnessDecision::Kind;
  struct Case {
    Kind kind;
    std::optional<EmbeddingStaleReason> reason;
    std::string expected;
  };
  // The kind alone decides. kChangedUuidFraction is served under kServeForcedStale and refused
  // under kRefreshRequired, where the reason is only added to the message.
  const std::vector<Case> cases = {
      {Kind::kServeFresh, std::nullopt, "ok"},
      {Kind::kServeStale, EmbeddingStaleReason::kRelevantMutation, "ok"},
      {Kind::kServeForcedStale, EmbeddingStaleReason::kChangedUuidFraction, "ok"},
      {Kind::kRefreshRequired, EmbeddingStaleReason::kChangedUuidFraction,
       "stale search artifact: embedding space is substantially stale: changed_uuid_fraction"},
      {Kind::kRefreshRequired, EmbeddingStaleReason::kStructuralMutation,
       "stale search artifact: embedding space is substantially stale: structural_mutation"},
  };
  for (const auto& c : cases) {
    EmbeddingFreshnessDecision decision;
    decision.kind = c.kind;
    decision.reason = c.reason;
    EXPECT_EQ(outcome(refuse_substantially_stale(decision)), c.expected);
  }
}

TEST(SearchGuardsTest, TextSelectorForLabel) {
  struct Case {
    std::string label;
    std::vector<std::string> names;
    std::string expected;  // "label|a,b" or the error
  };
  // The label is checked before the properties: an empty label wins over the control character in
  // the name beside it. The size cases sit on both sides of the bound: 1 + 128 + 128 + 127 = 384
  // passes and 128 + 128 + 128 + 1 = 385 does not. The "|" and "," in the expected text are added
  // by the loop below and do not count.
  const std::vector<Case> cases = {
      {"Doc", {"b", "a", "b"}, "Doc|a,b"},
      {"  Doc ", {" title"}, "Doc|title"},
      {"", {"\x01"}, "invalid search label: must not be empty"},
      {" \t", {"title"}, "invalid search label: must not be empty"},
      {"Doc", {"ti\x01tle"}, "invalid search property: must not contain control characters"},
      {"Doc", {}, "invalid search properties: at least one property is required"},
      {std::string(128, 'a'), {"_"}, std::string(128, 'a') + "|_"},
      {"a", {std::string(128, 'b'), std::string(128, 'c'), std::string(127, 'd')}, "a|" +
       std::string(128, 'b') + "," + std::string(128, 'c') + "," + std::string(127, 'd')},
      {std::string(128, 'a'), {std::string(128, 'b'), std::string(128, 'c'), "d"},
       "invalid search artifact key: 385 normalized bytes exceeds 384"},
  };
  for (const auto& c : cases) {
    const auto key = text_selector_for_label(c.label, c.names);
    std::string got;
    if (!key) {
      got = key.error().to_string();
    } else {
      // Joins the stored properties in the order the key holds them, so the comparison also covers
      // sorting and the removal of duplicates.
      got = key->label + "|";
      for (size_t i = 0; i < key->properties.size(); ++i) {
        got += (i ? "," : "") + key->properties[i];
      }
      EXPECT_FALSE(key->space.has_value());
    }
    EXPECT_EQ(got, c.expected) << c.label;
  }
  // A label alone is limited to 128 bytes, well before the 384 of a whole key comes into play.
  EXPECT_TRUE(check_search_selector_label(std::string(128, 'a')));
  EXPECT_EQ(outcome(check_search_selector_label(std::string(129, 'a'))),
            "invalid search label: 129 UTF-8 bytes exceeds 128");
}

}  // namespace
}  // namespace kw::storage::search_guards_test
