// A damaged byte in a workspace table must fail the read, never decode to other rows.
#include <fstream>
#include <sstream>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "storage/catalog/topology_reads.h"
#include "storage/topology/generation_counters.h"
#include "storage/properties/property_reads.h"
#include "storage/topology/test_workspace.h"
#include "storage/topology/workspace_files.h"
#include "storage/topology/topology_writer.h"

namespace kw::storage::page_checksum_test {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Damages one byte at a time, over the full length of the node table and of the Person property
// table. A read may fail or return the original rows; returning anything else fails the test.
TEST(PageChecksumTest, EveryFlippedByteFailsOrReadsTheSameRows) {
  TempDir dir;
  auto builder = TopologyBuilder::open(dir.path(), true, 1700000000000000);
  ASSERT_TRUE(builder);
  // Ids, ages and names differ from row to row (i = 20 gives the name "140"), so a wrongly decoded
  // value is easy to tell from the right one.
  for (uint8_t i = 1; i <= 20; ++i) {
    builder->add_topology_node_with_types(uuid_of(i), {i % 3u});
    const PropertyMap properties = {{"age", int_v(i)}, {"name", str_v(std::to_string(i * 7))}};
    ASSERT_TRUE(builder->set_node_properties(uuid_of(i), "Person", properties));
  }
  ASSERT_TRUE(flush_topology_builder(*builder));

  struct Case {
    fs::path file;
    std::function<Result<std::shared_ptr<arrow::RecordBatch>>()> read;
  };
  const Case cases[] = {
      {node_table_path(dir.path()),
       [&]() -> Result<std::shared_ptr<arrow::RecordBatch>> {
         KW_ASSIGN_OR_RETURN(auto batches, read_topology_nodes(dir.path()));
         return batches.front();
       }},
      {node_property_dir(dir.path()) / "Person.parquet",
       [&]() -> Result<std::shared_ptr<arrow::RecordBatch>> {
         KW_ASSIGN_OR_RETURN(auto batches, read_property_file(dir.path(), "Person"));
         return batches.front();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    const std::string original = file_bytes(c.file);
    // Has to be read before any damage is done, as it is the measure for the reads below.
    const auto expected = c.read();
    ASSERT_TRUE(expected) << expected.error();
    size_t silent = 0;
    size_t refused = 0;
    for (size_t at = 0; at < original.size(); ++at) {
      std::string damaged = original;
      // XOR with a nonzero value changes any byte: 0x00 becomes 0x5A. Each round starts from the
      // original, so exactly one byte is wrong.
      damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
      put_bytes(c.file, damaged);
      const auto read = c.read();
      if (!read) {
        ++refused;
        continue;
      }
      // The second argument makes the comparison include schema metadata.
      if (!(*read)->Equals(**expected, true)) {
        ++silent;
        ADD_FAILURE() << "byte " << at << " of " << original.size() << " changed the rows";
      }
    }
    put_bytes(c.file, original);
    EXPECT_EQ(silent, 0u);
    // Reads that never looked at the damaged bytes would also report no silent change, so more
    // than half of the positions must be refused.
    EXPECT_GT(refused, original.size() / 2);
  }
}

}  // namespace
}  // namespace kw::storage::page_checksum_test
