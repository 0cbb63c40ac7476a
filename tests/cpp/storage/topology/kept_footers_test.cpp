// A write keeps the footers it parsed and the small tables it decoded, so that the next one does
// not parse or decode them again. What it then writes and reads must be exactly what it would
// have written and read without them.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/parsed_footers.h"
#include "storage/topology/generation_counters.h"
#include "storage/topology/staged_files.h"
#include "storage/topology/test_workspace.h"
#include "storage/topology/workspace_files.h"
#include "storage/topology/topology_writer.h"

namespace kw::storage::kept_footers_test {
namespace {

namespace fs = std::filesystem;
using namespace testing;

fs::path person_table(const fs::path& root) { return node_property_dir(root) / "Person.parquet"; }

// The node ids of the node table as a reader without any of the engine's caches decodes them.
std::vector<uint64_t> node_ids_read_fresh(const fs::path& root) {
  std::vector<uint64_t> out;
  auto opened = parquet::arrow::OpenFile(
      std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(
          file_bytes(node_table_path(root)))),
      arrow::default_memory_pool());
  EXPECT_TRUE(opened.ok()) << opened.status().ToString();
  if (!opened.ok()) return out;
  auto table = (*opened)->ReadTable();
  EXPECT_TRUE(table.ok()) << table.status().ToString();
  if (!table.ok()) return out;
  for (const auto& chunk : (*table)->GetColumnByName("node_id")->chunks()) {
    const auto& ids = static_cast<const arrow::UInt64Array&>(*chunk);
    for (int64_t i = 0; i < ids.length(); ++i) out.push_back(ids.Value(i));
  }
  return out;
}

// One statement's worth of nodes, as a CREATE of one node each writes them. With `unkept`,
// nothing the write kept serves the next one: every footer is held elsewhere (so an append
// parses its own) and no decoded table stays.
void add_person(const fs::path& root, uint8_t n, bool unkept,
                std::vector<std::shared_ptr<parquet::FileMetaData>>& held) {
  auto builder = TopologyBuilder::open(root, true, 1700000000000000);
  ASSERT_TRUE(builder) << builder.error();
  builder->add_topology_node_with_types(uuid_of(n), {1});
  ASSERT_TRUE(builder->set_node_properties(uuid_of(n), "Person", {{"age", int_v(n)}}));
  ASSERT_TRUE(flush_topology_builder(*builder));
  if (!unkept) return;
  for (const fs::path& table : {node_table_path(root), person_table(root)}) {
    const std::string bytes = file_bytes(table);
    if (auto kept = find_parsed_footer(parquet_footer_bytes(bytes))) held.push_back(kept);
    DecodedFileCache::shared().forget(table.string());
    DecodedFileCache::shared().forget(table.string() + "\x1fmax\x1fnode_id");
  }
}

TEST(KeptFootersTest, WritesAreTheSameWithAndWithoutWhatEarlierWritesKept) {
  // Past the row-group limit, so that whole rewrites come between the appends. The two runs go
  // one after the other: footers are kept by their bytes, which the two runs share.
  const int statements = kAppendedRowGroupLimit + 6;
  const fs::path tables[] = {"topology/nodes.parquet", "properties/Person.parquet"};
  std::vector<std::shared_ptr<parquet::FileMetaData>> held;
  std::vector<std::vector<std::string>> written(static_cast<size_t>(statements));
  TempDir kept_dir;
  for (int i = 1; i <= statements; ++i) {
    SCOPED_TRACE(i);
    add_person(kept_dir.path(), static_cast<uint8_t>(i), false, held);
    for (const fs::path& relative : tables) {
      written[static_cast<size_t>(i - 1)].push_back(file_bytes(kept_dir.path() / relative));
    }
    std::vector<uint64_t> want;
    for (uint64_t id = 1; id <= static_cast<uint64_t>(i); ++id) want.push_back(id);
    ASSERT_EQ(node_ids_read_fresh(kept_dir.path()), want);
  }
  TempDir unkept_dir;
  for (int i = 1; i <= statements; ++i) {
    SCOPED_TRACE(i);
    add_person(unkept_dir.path(), static_cast<uint8_t>(i), true, held);
    for (size_t t = 0; t < std::size(tables); ++t) {
      ASSERT_EQ(file_bytes(unkept_dir.path() / tables[t]),
                written[static_cast<size_t>(i - 1)][t])
          << tables[t];
    }
  }
}

TEST(KeptFootersTest, AKeptFooterIsTheParseOfTheBytesItIsKeptUnder) {
  TempDir dir;
  std::vector<std::shared_ptr<parquet::FileMetaData>> held;
  for (uint8_t n = 1; n <= 5; ++n) add_person(dir.path(), n, false, held);
  for (const fs::path& table : {node_table_path(dir.path()), person_table(dir.path())}) {
    SCOPED_TRACE(table.string());
    const std::string bytes = file_bytes(table);
    const auto kept = find_parsed_footer(parquet_footer_bytes(bytes));
    ASSERT_NE(kept, nullptr);
    const auto parsed = parquet::ReadMetaData(
        std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(bytes)));
    EXPECT_EQ(kept->num_rows(), parsed->num_rows());
    ASSERT_EQ(kept->num_row_groups(), parsed->num_row_groups());
    // Serialised again, both give the footer the file ends with.
    for (const auto& metadata : {kept, parsed}) {
      auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
      metadata->WriteTo(sink.get());
      EXPECT_EQ(sink->Finish().ValueOrDie()->ToString(), std::string(parquet_footer_bytes(bytes)));
    }
  }
}

TEST(KeptFootersTest, FootersAreFoundByTheirExactBytesAndChangedOnlyWhenNoOneHoldsThem) {
  TempDir dir;
  std::vector<std::shared_ptr<parquet::FileMetaData>> held;
  add_person(dir.path(), 1, false, held);
  add_person(dir.path(), 2, false, held);
  const std::string bytes = file_bytes(person_table(dir.path()));
  const std::string footer(parquet_footer_bytes(bytes));
  ASSERT_FALSE(footer.empty());
  std::string flipped = footer;
  flipped[flipped.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case others[] = {
      {"one bit flipped", flipped},
      {"cut short", footer.substr(0, footer.size() - 1)},
      {"one byte more", footer + "x"},
      {"nothing", ""},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_parsed_footer(c.bytes), nullptr);
    EXPECT_EQ(take_parsed_footer(c.bytes), nullptr);
  }
  struct Trailer {
    const char* name;
    std::string file;
  };
  const Trailer trailers[] = {
      {"no magic", bytes.substr(0, bytes.size() - 1)},
      {"footer longer than the file", std::string("PAR1\xff\xff\xff\x7f" "PAR1", 12)},
      {"too short", "PAR1"},
  };
  for (const auto& t : trailers) {
    SCOPED_TRACE(t.name);
    EXPECT_TRUE(parquet_footer_bytes(t.file).empty());
  }

  auto reader = find_parsed_footer(footer);
  ASSERT_NE(reader, nullptr);
  // A reader holds it: it is not handed out to be changed, and stays kept.
  EXPECT_EQ(take_parsed_footer(footer), nullptr);
  EXPECT_EQ(find_parsed_footer(footer), reader);
  reader.reset();
  const auto taken = take_parsed_footer(footer);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(find_parsed_footer(footer), nullptr);
}

TEST(KeptFootersTest, AKeptFooterDoesNotHideADamagedPage) {
  TempDir dir;
  std::vector<std::shared_ptr<parquet::FileMetaData>> held;
  add_person(dir.path(), 1, false, held);
  const fs::path table = node_table_path(dir.path());
  // Read from the file, not from the rows its write kept: the read keeps the footer.
  DecodedFileCache::shared().forget(table.string());
  ASSERT_TRUE(read_parquet_batches_if_exists(table));
  std::string bytes = file_bytes(table);
  ASSERT_NE(find_parsed_footer(parquet_footer_bytes(bytes)), nullptr);
  // The last byte of the first column's only page: inside what the page checksum covers.
  const auto metadata = parquet::ReadMetaData(
      std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(bytes)));
  const auto chunk = metadata->RowGroup(0)->ColumnChunk(0);
  ASSERT_FALSE(chunk->has_dictionary_page());
  const int64_t last = chunk->data_page_offset() + chunk->total_compressed_size() - 1;
  bytes[static_cast<size_t>(last)] ^= 0x5a;
  put_bytes(table, bytes);
  DecodedFileCache::shared().forget(table.string());
  auto read = read_parquet_batches_if_exists(table);
  EXPECT_FALSE(read);
}

}  // namespace
}  // namespace kw::storage::kept_footers_test
