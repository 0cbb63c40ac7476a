// Provenance and knowledge tables encoded while their memory is refused, at any one allocation
// or at every one from there on, end with the resource error or give the bytes an unhindered
// encoding gives; they never crash.
#include <functional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "knowledge/knowledge_participants.h"
#include "knowledge/table_spec.h"
#include "provenance/provenance_append.h"
#include "provenance/provenance_participants.h"
#include "storage/refused_memory.h"

namespace kw::provenance::refused_participant_memory_test {
namespace {

using storage::testing::expect_refusals_end_cleanly;
using storage::testing::rows_of_every_kind;

TEST(RefusedParticipantMemory, EveryRefusalEndsInTheResourceErrorOrTheSameBytes) {
  const auto rows = rows_of_every_kind(3);
  knowledge::KnowledgeTableSpec spec;
  spec.namespace_name = "provenance";
  spec.table = "refused";
  spec.schema = rows->schema();
  auto committed = stage_provenance_table(spec, rows);
  ASSERT_TRUE(committed) << committed.error();
  const auto bytes_of = [](Result<storage::StagedParticipant> staged) -> Result<std::string> {
    if (!staged) return fail(staged.error());
    return std::move(staged->bytes);
  };
  struct Case {
    const char* name;
    std::function<Result<std::string>()> write;
  };
  const std::vector<Case> cases = {
      {"provenance table", [&] { return bytes_of(stage_provenance_table(spec, rows)); }},
      {"provenance row group appended",
       [&] { return append_parquet_row_group(committed->bytes, spec.schema, *rows); }},
      {"knowledge table",
       [&] { return bytes_of(knowledge::write_participant_parquet(spec, rows)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusals_end_cleanly(c.write);
  }
}

}  // namespace
}  // namespace kw::provenance::refused_participant_memory_test
