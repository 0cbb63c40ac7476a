// Names against the ontology and the runtime catalog, by ontology mode, and the catalog staging
// of the bind entry.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "cypher/parse_query.h"
#include "ir/binder/plan_text.h"

namespace kw::ir::binder::testing::bind_resolution_test {
namespace {

// Person(0) <- Employee(1), Company(2); KNOWS(0). `name` on Person and Company, `title` on
// Person and Employee, `salary` on Employee, `since` on KNOWS.
class FakeOntology final : public OntologyLookup {
 public:
  // The plan stamp joins this with the checksum, so the ontology version expected further down is
  // `1.2:abc`.
  std::string version() const override { return "1.2"; }
  std::string checksum() const override { return "abc"; }
  std::optional<uint32_t> entity_type_id(std::string_view name) const override {
    return find(entities_, name);
  }
  std::optional<uint32_t> relation_type_id(std::string_view name) const override {
    return find(relations_, name);
  }
  std::optional<std::string> entity_type_name(uint32_t id) const override {
    return name_of(entities_, id);
  }
  std::optional<std::string> relation_type_name(uint32_t id) const override {
    return name_of(relations_, id);
  }
  // Returns the declarations that reach the type as (owner type, property id) pairs. Employee (1)
  // also takes what Person (0) declares, so `title` on Employee gives both {0, 20} and {1, 21},
  // which the strict-mode test expects to be refused as ambiguous, while `name` on Employee gives
  // just {0, 10}.
  PropertyDeclarations entity_property_declarations(uint32_t type,
                                                    std::string_view property) const override {
    PropertyDeclarations out;
    for (const auto& [owner, prop] : entity_props(property)) {
      if (owner == type || (type == 1 && owner == 0)) out.emplace_back(owner, prop);
    }
    return out;
  }
  PropertyDeclarations relation_property_declaration(uint32_t type,
                                                     std::string_view property) const override {
    if (type == 0 && property == "since") return {{0, 40}};
    return {};
  }
  PropertyDeclarations any_entity_property_declarations(
      std::string_view property) const override {
    return entity_props(property);
  }
  PropertyDeclarations any_relation_property_declarations(
      std::string_view property) const override {
    // KNOWS is the one relation type here, so asking about type 0 covers untyped relationships
    // too; a second relation type would need its declarations merged in.
    return relation_property_declaration(0, property);
  }

 private:
  // `std::less<>` lets the map compare its string keys with a `string_view` directly, so no
  // temporary string is built for the lookup.
  static std::optional<uint32_t> find(const std::map<std::string, uint32_t, std::less<>>& m,
                                      std::string_view name) {
    const auto it = m.find(name);
    return it == m.end() ? std::nullopt : std::optional<uint32_t>(it->second);
  }
  // Scans by value because the maps are keyed by name; ids must stay unique within a map, or the
  // alphabetically first name would win.
  static std::optional<std::string> name_of(const std::map<std::string, uint32_t, std::less<>>& m,
                                            uint32_t id) {
    for (const auto& [n, i] : m) {
      if (i == id) return n;
    }
    return std::nullopt;
  }
  // Ids differ per owner, so `name` on Person (10) and on Company (11) are separate properties,
  // which is what makes `n.name` on an unlabeled node ambiguous. Owners are listed in the order in
  // which the expected messages name them.
  static PropertyDeclarations entity_props(std::string_view property) {
    if (property == "name") return {{0, 10}, {2, 11}};
    if (property == "title") return {{0, 20}, {1, 21}};
    if (property == "salary") return {{1, 30}};
    return {};
  }

  std::map<std::string, uint32_t, std::less<>> entities_{
      {"Person", 0}, {"Employee", 1}, {"Company", 2}};
  std::map<std::string, uint32_t, std::less<>> relations_{{"KNOWS", 0}};
};

// With `false` no ontology is added, so strict mode has nothing to check names against: a label is
// still refused with the usual message, while a property read on a node gets a message of its own.
BindOptions strict(bool with_ontology) {
  BindOptions options = in_mode(OntologyMode::kStrict);
  if (with_ontology) options.ontology = std::make_shared<FakeOntology>();
  return options;
}

struct ModeCase {
  const char* query;
  bool with_ontology;
  const char* diagnostics;  // empty when the statement binds
};

TEST(BinderResolution, StrictModeChecksNamesAgainstTheOntology) {
  // Each expected text is `kind:message@start..end`, with a half-open span in the query: in `MATCH
  // (n:Robot) RETURN n` the node pattern opens at offset 6 and closes at 14, giving 6..15. The
  // rows also fix what strict mode lets through: map keys, parameter fields, `node_uuid` and
  // `edge_uuid` raise nothing although no ontology declares them.
  const ModeCase cases[] = {
      {"MATCH (n:Person)-[r:KNOWS]->(m:Employee) RETURN n.name, r.since, m.salary", true, ""},
      {"MATCH (n:Robot) RETURN n", true, "0:unknown label `Robot` (strict mode)@6..15"},
      {"MATCH ()-[r:LIKES]->() RETURN r", true,
       "1:unknown relation type `LIKES` (strict mode)@8..20"},
      {"MATCH (n) RETURN n.name", true,
       "5:property `name` is ambiguous for unlabeled entity; declarations: Person, Company@17..23"},
      {"MATCH (n:Employee) RETURN n.title", true,
       "5:property `title` is ambiguous for entity `Employee`; declarations: Person, "
       "Employee@26..33"},
      {"MATCH (n:Company) RETURN n.name", true, ""},
      {"MATCH (n:Person) RETURN n.salary", true,
       "2:property `salary` is not declared for entity `Person` (strict mode)@24..32"},
      {"MATCH ()-[r]->() RETURN r.since, r.weight", true,
       "2:property `weight` is not declared for untyped relationship (strict mode)@33..41"},
      {"MATCH (n) RETURN n.x", false,
       "2:unknown property `x` (strict mode has no ontology)@17..20"},
      {"WITH {a: 1} AS m RETURN m.a, $p.b", false, ""},
      {"MATCH (n:Robot)-[r]->() RETURN n.node_uuid, r.edge_uuid", true,
       "0:unknown label `Robot` (strict mode)@6..15"},
      {"CREATE (n:Robot)", false, "0:unknown label `Robot` (strict mode)@7..16"},
  };
  for (const auto& c : cases) {
    const Bound bound = bind_text(c.query, strict(c.with_ontology));
    // An empty expectation means that no error was reported, and the non-fatal check lets the
    // remaining rows run. A query that fails to parse would leave the errors empty as well, but
    // `bind_text` records that failure itself.
    EXPECT_EQ(diagnostics_text(bound.errors), c.diagnostics) << c.query;
  }
}

TEST(BinderResolution, OntologyIdsWinInEveryModeAndStampThePlan) {
  for (const auto mode :
       {OntologyMode::kExploratory, OntologyMode::kAdvisory, OntologyMode::kStrict}) {
    BindOptions options = in_mode(mode);
    options.ontology = std::make_shared<FakeOntology>();
    options.catalog = std::make_shared<SharedRuntimeCatalog>();
    const Bound bound = bind_text("MATCH (n:Person)-[:KNOWS]->() RETURN n", options);
    ASSERT_TRUE(bound.plan);
    // `v0:0` carries Person's ontology id and `v1:0` that of KNOWS, so neither has the high bit of
    // a runtime id. Matching just the start leaves the projection out of this test.
    EXPECT_TRUE(plan_text(*bound.plan).starts_with("NodeScan v0:0\nExpand v0 v1:0 v2 Out 1..1\n"));
    EXPECT_EQ(bound.plan->ontology_version->value, "1.2:abc");
    // Declared names never reach the runtime catalog.
    EXPECT_TRUE(options.catalog->catalog.empty());
  }
}

TEST(BinderResolution, RuntimeNamesAreStagedAndCommittedOnlyOnSuccess) {
  auto catalog = std::make_shared<SharedRuntimeCatalog>();
  // Interned ahead of the bind so that KNOWS is already in the catalog. The count of 2 expected
  // below is this call plus the one use in the query, whereas Robot reaches 2 through its two uses
  // in the pattern.
  ASSERT_TRUE(catalog->catalog.intern_relation_type("KNOWS"));
  BindOptions options;
  options.catalog = catalog;

  const Bound ok = bind_text("MATCH (a:Robot)-[:KNOWS]->(b:Robot) RETURN a", options);
  ASSERT_TRUE(ok.plan);
  const auto label = catalog->catalog.find_label("Robot");
  ASSERT_TRUE(label);
  const auto& entries = catalog->catalog.entries();
  const auto count = [&](std::string_view name) {
    for (const auto& e : entries) {
      // Property entries are passed over, so a property of the same name cannot be counted by
      // mistake.
      if (e.name == name && e.kind != RuntimeEntryKind::kProperty) return e.observation_count;
    }
    // Both returns must deduce one type, hence the zero spelled as `uint64_t`; it means the name
    // is absent.
    return uint64_t{0};
  };
  EXPECT_EQ(count("Robot"), 2u);
  EXPECT_EQ(count("KNOWS"), 2u);
  // Relation types travel in plans with bit 31 set; labels as interned.
  const auto* expand = ok.plan->ops[1].get_if<GraphOp::Expand>();
  ASSERT_NE(expand, nullptr);
  EXPECT_EQ(expand->rel_ty->value,
            encode_runtime_relation_type_id(*catalog->catalog.find_relation_type("KNOWS")));

  // A copy, not a reference, since the comparison after the failed bind needs the state from
  // before it.
  const RuntimeCatalog before = catalog->catalog;
  // `nope` is undefined in the RETURN, which follows the pattern that introduces `Android` and
  // `serial`, so the bind fails after new names were already met. None of them may reach the
  // shared catalog.
  const Bound failed = bind_text("MATCH (a:Android {serial: 1}) RETURN a, nope", options);
  EXPECT_FALSE(failed.plan);
  EXPECT_TRUE(catalog->catalog == before);
  EXPECT_FALSE(catalog->catalog.find_label("Android"));
}

TEST(BinderResolution, ConcurrentBindsLoseNoName) {
  // Each bind writes back its staged copy; holding the engine's lock for the whole bind keeps
  // one statement's write-back from dropping another's names.
  BindOptions options;
  // `bind_text` uses a catalog that is passed in instead of making one, so both threads write to
  // this object.
  options.catalog = std::make_shared<SharedRuntimeCatalog>();
  // The prefixes keep the two threads' names apart (A0 to A49, B0 to B49), so a lost write-back
  // shows as a missing label and is not hidden by the other thread interning the same name.
  const auto worker = [&](char prefix) {
    for (int i = 0; i < 50; ++i) {
      std::string query = "MATCH (n:";
      query += prefix;
      query += std::to_string(i);
      query += ") RETURN n";
      bind_text(query, options);
    }
  };
  std::thread a(worker, 'A');
  std::thread b(worker, 'B');
  // Both joins must come before the checks, which read the catalog directly.
  a.join();
  b.join();
  for (int i = 0; i < 50; ++i) {
    const std::string number = std::to_string(i);
    EXPECT_TRUE(options.catalog->catalog.find_label(std::string("A").append(number)));
    EXPECT_TRUE(options.catalog->catalog.find_label(std::string("B").append(number)));
  }
}

TEST(BinderResolution, AdvisoryModeBindsUnknownNamesThroughTheCatalog) {
  BindOptions options = in_mode(OntologyMode::kAdvisory);
  options.ontology = std::make_shared<FakeOntology>();
  options.catalog = std::make_shared<SharedRuntimeCatalog>();
  const Bound bound = bind_text("MATCH (n:Robot)-[:BUILDS]->(m) RETURN n.serial", options);
  ASSERT_TRUE(bound.plan);
  EXPECT_TRUE(options.catalog->catalog.find_label("Robot"));
  EXPECT_TRUE(options.catalog->catalog.find_relation_type("BUILDS"));

  // The advisories stay inside the binder.
  auto parsed = cypher::parse_query("MATCH (n:Robot) RETURN n.serial");
  ASSERT_TRUE(parsed);
  // This reuses the catalog into which the first bind already committed `Robot`. The advisory is
  // still expected, so it depends on the ontology lacking the name, not on the catalog lacking it.
  const BindContext context(options.ontology, options.catalog, OntologyMode::kAdvisory);
  Binder binder(context);
  // The clauses are fed to a binder by hand, in statement order, because RETURN uses the `n` that
  // MATCH binds.
  for (const auto& clause : parsed->clauses) binder.bind_clause(clause);
  EXPECT_EQ(diagnostics_text(binder.advisories),
            "0:unknown label `Robot` \u2014 using runtime catalog@6..15\n"
            "2:unknown property `serial` \u2014 using runtime catalog@23..31");
  // In this mode an unknown name is advice and must not count as an error.
  EXPECT_TRUE(binder.diagnostics.empty());
}

}  // namespace
}  // namespace kw::ir::binder::testing::bind_resolution_test
