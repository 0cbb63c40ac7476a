/*
 * Pins the catalog returned by knowledge_table_specs() to a literal list and checks that repeated
 * lookups hand back shared schema objects. The first test walks the specs by index, comparing
 * names and then checking that the columns each spec refers to exist in its own schema. The second
 * compares two calls with each other and with the single-table lookup, knowledge_table_spec().
 */
#include "knowledge/knowledge_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace kw::knowledge::knowledge_tables_test {
namespace {

TEST(KnowledgeTablesTest, ListsEveryTableOnceInItsNamespaceOrder) {
  const auto specs = knowledge_table_specs();
  // Order is part of the check because rows are matched by index. The valid_time entry sits
  // between epistemic ones, so the list is not grouped by namespace.
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"knowledge", "assertions"},
      {"knowledge", "assertion_graph_refs"},
      {"knowledge", "confidence_assessments"},
      {"knowledge", "confidence_inputs"},
      {"knowledge", "evidence"},
      {"knowledge", "algorithm_runs"},
      {"knowledge", "algorithm_run_events"},
      {"epistemic", "reasoning"},
      {"epistemic", "assertion_status_events"},
      {"epistemic", "assertion_supersessions"},
      {"epistemic", "hypothesis_groups"},
      {"epistemic", "hypothesis_membership_events"},
      {"epistemic", "hypothesis_selection_events"},
      {"valid_time", "assertion_validity_events"},
      {"epistemic", "algorithm_interpretation_attachments"},
  };
  // Must be fatal: the loop indexes expected with positions from specs, so a longer specs would
  // read past its end.
  ASSERT_EQ(specs.size(), expected.size());
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (size_t i = 0; i < specs.size(); ++i) {
    const auto& spec = specs[i];
    SCOPED_TRACE(std::string(spec.table));
    EXPECT_EQ(spec.namespace_name, expected[i].first);
    EXPECT_EQ(spec.table, expected[i].second);
    EXPECT_TRUE(seen.insert({spec.namespace_name, spec.table}).second);
    // Checkpoint diff keys every table by these columns, and they must exist in the schema.
    ASSERT_FALSE(spec.unique_key_columns.empty());
    for (const auto& column : spec.unique_key_columns) {
      EXPECT_NE(spec.schema->GetFieldByName(std::string(column)), nullptr) << column;
    }
    for (const auto& column : spec.sort_keys) {
      EXPECT_NE(spec.schema->GetFieldByName(std::string(column)), nullptr) << column;
    }
    // The identity column is optional; a spec without one skips this check.
    if (spec.identity_column) {
      EXPECT_NE(spec.schema->GetFieldByName(std::string(*spec.identity_column)), nullptr);
    }
    EXPECT_EQ(spec.owner, "knotwright-knowledge");
    EXPECT_EQ(spec.row_limit, 1'000'000u);
    EXPECT_EQ(spec.record_version, 1u);
    EXPECT_EQ(spec.capability_version, 1u);
    // contract_version has to stay the last field, so a new column goes before it.
    EXPECT_EQ(spec.schema->field(spec.schema->num_fields() - 1)->name(), "contract_version");
  }
}

TEST(KnowledgeTablesTest, SharesTheRegisteredSchemas) {
  const auto first = knowledge_table_specs();
  const auto second = knowledge_table_specs();
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    // Compares addresses, so an equal but rebuilt schema fails.
    EXPECT_EQ(first[i].schema.get(), second[i].schema.get()) << first[i].table;
    EXPECT_EQ(first[i].schema_fingerprint, second[i].schema_fingerprint) << first[i].table;
  }
  // Index 4 is evidence, counting from assertions at 0; inserting a table ahead of it shifts this
  // index.
  EXPECT_EQ(knowledge_table_spec("evidence", "test").schema.get(), first[4].schema.get());
}

}  // namespace
}  // namespace kw::knowledge::knowledge_tables_test
