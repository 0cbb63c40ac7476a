#include "storage/embeddings/vector_snapshot.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "storage/project/file_io.h"
#include "storage/records/embedding_generation_manifest.h"
#include "storage/records/search_storage_error.h"
#include "storage/refused_memory.h"
#include "storage/temp_dir.h"

namespace kw::storage::vector_snapshot_test {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kWide = 4096;  // the widest vectors: the fewest rows per row group

VectorSnapshotRows rows_of(size_t n, uint64_t dimension) {
  VectorSnapshotRows rows;
  for (size_t i = 0; i < n; ++i) {
    Uuid::Bytes b{};
    b[0] = static_cast<uint8_t>(i >> 8);
    b[1] = static_cast<uint8_t>(i);
    b[15] = 7;
    rows.uuids.emplace_back(b);
    for (uint64_t k = 0; k < dimension; ++k) {
      rows.values.push_back(static_cast<float>((i * 31 + k * 7) % 97) / 13.0f + 0.25f);
    }
    rows.updated_at.push_back(1'700'000'000'000'000 + static_cast<int64_t>(i % 3));
  }
  return rows;
}

std::vector<const float*> rows_in_place_of(const VectorSnapshotRows& rows, uint64_t dimension) {
  std::vector<const float*> out;
  for (size_t i = 0; i < rows.size(); ++i) out.push_back(rows.values.data() + i * dimension);
  return out;
}

std::string file_bytes(const fs::path& path) {
  auto bytes = read_bounded_file(path, uint64_t{1} << 32);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::string();
}

int row_groups_of(const fs::path& path) {
  auto file = arrow::io::ReadableFile::Open(path.string());
  EXPECT_TRUE(file.ok());
  auto reader = parquet::arrow::OpenFile(*file, arrow::default_memory_pool());
  EXPECT_TRUE(reader.ok());
  return (*reader)->num_row_groups();
}

// Large snapshots are written as row groups encoded side by side: whatever the split, the file
// reads back bit for bit, its bytes depend neither on how the encoding was scheduled nor on
// whether the values were gathered from rows held elsewhere, and the digest handed back is that
// of the file.
TEST(VectorSnapshotTest, RowGroupSplitsRoundTripWithTheFileDigest) {
  struct Case {
    size_t rows;
    int row_groups;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {512, 1}, {513, 2}, {1100, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    testing::TempDir dir;
    const VectorSnapshotRows rows = rows_of(c.rows, kWide);
    const std::vector<const float*> in_place = rows_in_place_of(rows, kWide);
    const VectorSnapshotView gathered{rows.uuids, {}, rows.updated_at, in_place, true};
    Sha256Digest digests[3]{};
    std::string first;
    for (int pass = 0; pass < 3; ++pass) {
      auto written = write_vector_snapshot(dir.path(), pass < 2 ? view_of(rows) : gathered, kWide,
                                           VectorLimits{}, {}, &digests[pass]);
      ASSERT_TRUE(written.has_value()) << written.error().to_string();
      const std::string bytes = file_bytes(*written);
      EXPECT_EQ(digests[pass], sha256(bytes));
      if (pass == 0) first = bytes;
      EXPECT_EQ(bytes, first);
      EXPECT_EQ(row_groups_of(*written), c.row_groups);
    }
    auto loaded = load_vector_snapshot(dir.path(), kWide, VectorLimits{});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(*loaded, rows);
  }
}

// With a progress check the digest is not streamed; the file is the same as without one.
TEST(VectorSnapshotTest, ProgressCheckedWriteGivesTheSameFile) {
  const VectorSnapshotRows rows = rows_of(600, kWide);
  testing::TempDir plain;
  testing::TempDir checked;
  ASSERT_TRUE(write_vector_snapshot(plain.path(), view_of(rows), kWide, VectorLimits{}));
  size_t calls = 0;
  const VectorProgressCheck check = [&]() -> SearchResult<void> {
    ++calls;
    return {};
  };
  ASSERT_TRUE(write_vector_snapshot(checked.path(), view_of(rows), kWide, VectorLimits{}, check));
  EXPECT_GT(calls, rows.size());
  EXPECT_EQ(file_bytes(plain.path() / "vectors.parquet"),
            file_bytes(checked.path() / "vectors.parquet"));
}

template <typename T>
std::string error_of(const SearchResult<T>& r) {
  return r ? "" : r.error().to_string();
}

// Blocks decoded from the file hold what laying out the rows read flat gives, norms and rest
// norms included.
void expect_blocks_of(const SearchResult<VectorBlocks>& blocks, const VectorSnapshotRows& rows,
                      uint64_t dimension) {
  ASSERT_TRUE(blocks.has_value()) << blocks.error().to_string();
  VectorSnapshotRows copy = rows;
  const VectorBlocks expected = block_vector_rows(std::move(copy), dimension);
  EXPECT_EQ(blocks->dimension, dimension);
  EXPECT_EQ(blocks->uuids, expected.uuids);
  EXPECT_TRUE(blocks->values == expected.values);
  EXPECT_EQ(blocks->tail, expected.tail);
  EXPECT_EQ(blocks->norms, expected.norms);
  EXPECT_EQ(blocks->rest_norms, expected.rest_norms);
}

// The block load of dir/vectors.parquet over a mapping of it; the mapping's hash is the file's.
SearchResult<VectorBlocks> load_mapped_blocks(const fs::path& dir, uint64_t dimension,
                                              const VectorLimits& limits,
                                              Sha256Digest* content = nullptr) {
  auto fd = open_regular_file(dir / "vectors.parquet");
  EXPECT_TRUE(fd.has_value());
  if (!fd) return search_fail(SearchStorageError::missing(dir));
  const std::string bytes = file_bytes(dir / "vectors.parquet");
  auto mapped = MappedVectorFile::map(fd->get(), bytes.size());
  EXPECT_TRUE(mapped.has_value());
  if (!mapped) return search_fail(SearchStorageError::missing(dir));
  EXPECT_EQ(mapped->hash(), sha256(bytes));
  auto blocks = load_vector_snapshot_blocks(*mapped, dir, dimension, limits, content);
  // Pages the readers dropped read back from the file.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(mapped->bytes().data()),
                             mapped->bytes().size()),
            bytes);
  return blocks;
}

// A progress check that never stops the load; its presence makes the load read row groups in
// file order.
const VectorProgressCheck kInOrder = []() -> SearchResult<void> { return {}; };

// Overwrites the first bytes of the first data page of one column chunk with `junk`, so that
// reading that row group's column fails with a message naming the junk byte.
void break_column_chunk(const fs::path& path, int group, int column, char junk) {
  int64_t offset = 0;
  {
    auto file = arrow::io::ReadableFile::Open(path.string());
    ASSERT_TRUE(file.ok());
    auto reader = parquet::arrow::OpenFile(*file, arrow::default_memory_pool());
    ASSERT_TRUE(reader.ok());
    offset = (*reader)->parquet_reader()->metadata()->RowGroup(group)->ColumnChunk(column)
                 ->data_page_offset();
  }
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  const std::string bytes(24, junk);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good());
}

// Rows decoded side by side, flat or straight into blocks, are the rows read in order, and the
// content digest handed back is the one of the rows, whether the file has one row group or
// several. At 3000 values a row group holds 699 rows, so blocks of eight rows straddle groups
// decoded on different threads, and 1500 rows end in a part block. At 64 values the digest's
// bytes are gathered a few thousand rows at a time, past several decoded batches, and the
// second group ends in a part block.
TEST(VectorSnapshotTest, LoadsGiveTheRowsAndTheirContentDigest) {
  struct Case {
    size_t rows;
    uint64_t dimension;
  };
  for (const Case c : {Case{0, kWide}, Case{300, kWide}, Case{1100, kWide}, Case{1500, 3000},
                       Case{40'001, 64}}) {
    SCOPED_TRACE(c.rows);
    testing::TempDir dir;
    const VectorSnapshotRows rows = rows_of(c.rows, c.dimension);
    ASSERT_TRUE(write_vector_snapshot(dir.path(), view_of(rows), c.dimension, VectorLimits{}));
    const Sha256Digest digest = embedding_content_digest(rows.uuids, rows.values, c.dimension);
    for (const bool in_order : {false, true}) {
      Sha256Digest content{};
      auto loaded = load_vector_snapshot(dir.path(), c.dimension, VectorLimits{},
                                         in_order ? kInOrder : VectorProgressCheck{}, &content);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
      EXPECT_EQ(*loaded, rows);
      EXPECT_EQ(content, digest);
    }
    // Rows are laid out and gathered back for the digest eight at a time or one by one.
    for (const bool simd : {true, false}) {
      set_vector_simd_enabled(simd);
      Sha256Digest content{};
      expect_blocks_of(
          load_vector_snapshot_blocks(dir.path(), c.dimension, VectorLimits{}, &content), rows,
          c.dimension);
      EXPECT_EQ(content, digest);
      if (c.rows == 0) continue;  // an empty file is not mapped
      content = {};
      expect_blocks_of(load_mapped_blocks(dir.path(), c.dimension, VectorLimits{}, &content),
                       rows, c.dimension);
      EXPECT_EQ(content, digest);
    }
    set_vector_simd_enabled(true);
  }
}

// A file that fails answers the error the in-order read meets first, however many of its row
// groups are broken and wherever (that read takes a batch's columns one after another across
// row groups, so the first error is not always the one of the first broken group). Each
// breakage names its own junk byte, so the errors of two breakages differ.
TEST(VectorSnapshotTest, BrokenRowGroupsFailAsTheInOrderReadDoes) {
  struct Breakage {
    int group;
    int column;
  };
  const std::vector<Breakage> cases[] = {
      {{1, 1}},         {{2, 0}},         {{0, 2}},
      {{2, 0}, {1, 1}}, {{1, 1}, {2, 0}}, {{0, 1}, {2, 1}},
      {{1, 2}, {2, 0}, {1, 0}},
  };
  const VectorSnapshotRows rows = rows_of(1100, kWide);
  // An invalid field type in the page header: one of 13, 14, 15 per breakage.
  const auto junk = [](size_t i) { return static_cast<char>(0x1d + i); };
  for (const auto& broken : cases) {
    SCOPED_TRACE(broken.front().group * 10 + broken.front().column);
    testing::TempDir dir;
    ASSERT_TRUE(write_vector_snapshot(dir.path(), view_of(rows), kWide, VectorLimits{}));
    for (size_t i = 0; i < broken.size(); ++i) {
      break_column_chunk(dir.path() / "vectors.parquet", broken[i].group, broken[i].column,
                         junk(i));
    }
    const std::string in_order =
        error_of(load_vector_snapshot(dir.path(), kWide, VectorLimits{}, kInOrder));
    EXPECT_NE(in_order.find("Deserializing page header failed"), std::string::npos) << in_order;
    Sha256Digest content{};
    EXPECT_EQ(error_of(load_vector_snapshot(dir.path(), kWide, VectorLimits{}, {}, &content)),
              in_order);
    EXPECT_EQ(error_of(load_vector_snapshot_blocks(dir.path(), kWide, VectorLimits{}, &content)),
              in_order);
    EXPECT_EQ(error_of(load_mapped_blocks(dir.path(), kWide, VectorLimits{}, &content)),
              in_order);
  }
}

// Limits are met in the order the rows come, before the rows are taken whole.
TEST(VectorSnapshotTest, LimitsOfAMultiGroupFile) {
  testing::TempDir dir;
  const VectorSnapshotRows rows = rows_of(1100, kWide);
  ASSERT_TRUE(write_vector_snapshot(dir.path(), view_of(rows), kWide, VectorLimits{}));
  struct Case {
    VectorLimits limits;
    std::string message;
  };
  const Case cases[] = {
      {{.stored_vectors = 1099}, "search resource limit exceeded for stored_vectors: limit 1099"},
      {{.vector_cells = 1100 * kWide - 1},
       "search resource limit exceeded for vector_cells: limit " +
           std::to_string(1100 * kWide - 1)},
      {{.stored_vectors = 1100, .vector_cells = 1100 * kWide}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(error_of(load_vector_snapshot(dir.path(), kWide, c.limits)), c.message);
    EXPECT_EQ(error_of(load_vector_snapshot(dir.path(), kWide, c.limits, kInOrder)), c.message);
    EXPECT_EQ(error_of(load_vector_snapshot_blocks(dir.path(), kWide, c.limits)), c.message);
    EXPECT_EQ(error_of(load_mapped_blocks(dir.path(), kWide, c.limits)), c.message);
  }
}

// The checks of rows held in memory run in ranges of rows side by side; the error answered is
// still the one of the first failing row, also where a failure sits on a range's first row.
TEST(VectorSnapshotTest, RowChecksAnswerTheFirstFailingRow) {
  constexpr size_t kRows = 200;  // several ranges of 64 rows at the widest vectors
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  const std::string duplicate = "corrupt primary vector data at p: duplicate node_uuid";
  const std::string descending =
      "corrupt primary vector data at p: rows are not sorted by ascending node_uuid";
  const std::string not_finite =
      "corrupt primary vector data at p: invalid search vector: values must be finite Float32";
  struct Case {
    const char* name;
    std::optional<size_t> repeat_previous_uuid;
    std::optional<size_t> swap_with_previous;
    std::optional<size_t> nan_row;
    std::string message;
  };
  const Case cases[] = {
      {"valid", {}, {}, {}, ""},
      {"duplicate on a range's first row", 64, {}, {}, duplicate},
      {"descending inside a range", {}, 130, {}, descending},
      {"order fails before a value", {}, 100, 150, descending},
      {"value fails before the order", 150, {}, 100, not_finite},
      {"value on the last row", {}, {}, kRows - 1, not_finite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VectorSnapshotRows rows = rows_of(kRows, kWide);
    if (c.repeat_previous_uuid) {
      rows.uuids[*c.repeat_previous_uuid] = rows.uuids[*c.repeat_previous_uuid - 1];
    }
    if (c.swap_with_previous) {
      std::swap(rows.uuids[*c.swap_with_previous], rows.uuids[*c.swap_with_previous - 1]);
    }
    if (c.nan_row) rows.values[*c.nan_row * kWide + 3] = kNan;
    const auto checked = validate_stored_vector_rows(rows, kWide, VectorLimits{}, "p");
    EXPECT_EQ(checked ? "" : checked.error().to_string(), c.message);
    // The same rows read where they lie answer the same.
    const std::vector<const float*> in_place = rows_in_place_of(rows, kWide);
    VectorSnapshotView view{rows.uuids, {}, rows.updated_at, in_place};
    const auto placed = validate_stored_vector_rows(view, kWide, VectorLimits{}, "p");
    EXPECT_EQ(placed ? "" : placed.error().to_string(), c.message);
  }
}

// Writes `rows` as vectors.parquet with Parquet's own writer, unchecked, in row groups of
// `group_rows`, every column zstd-compressed.
void write_raw_snapshot(const fs::path& dir, const VectorSnapshotRows& rows, uint64_t d,
                        int64_t group_rows) {
  auto schema = validate_vector_batch(d, VectorLimits{});
  ASSERT_TRUE(schema.has_value());
  const auto n = static_cast<int64_t>(rows.size());
  auto uuid_data = arrow::Buffer::Wrap(reinterpret_cast<const uint8_t*>(rows.uuids.data()),
                                       static_cast<int64_t>(rows.uuids.size() * 16));
  auto values = std::make_shared<arrow::FloatArray>(
      static_cast<int64_t>(rows.values.size()),
      arrow::Buffer::Wrap(rows.values.data(), rows.values.size()));
  auto table = arrow::Table::Make(
      *schema, {std::make_shared<arrow::FixedSizeBinaryArray>(arrow::fixed_size_binary(16), n,
                                                              uuid_data),
                std::make_shared<arrow::FixedSizeListArray>((*schema)->field(1)->type(), n,
                                                            values),
                std::make_shared<arrow::TimestampArray>((*schema)->field(2)->type(), n,
                                                        arrow::Buffer::Wrap(rows.updated_at))});
  auto sink = arrow::io::FileOutputStream::Open((dir / "vectors.parquet").string());
  ASSERT_TRUE(sink.ok());
  parquet::WriterProperties::Builder props;
  props.compression(parquet::Compression::ZSTD);
  parquet::ArrowWriterProperties::Builder arrow_props;
  arrow_props.store_schema()->disable_compliant_nested_types();
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *sink, group_rows,
                                         props.build(), arrow_props.build())
                  .ok());
  ASSERT_TRUE((*sink)->Close().ok());
}

// Snapshots written before the vector values were stored plainly (one row group, every column
// zstd-compressed) still load.
TEST(VectorSnapshotTest, EarlierCompressedSingleGroupFilesLoad) {
  constexpr uint64_t d = 8;
  const VectorSnapshotRows rows = rows_of(300, d);
  testing::TempDir dir;
  write_raw_snapshot(dir.path(), rows, d, 300);
  auto loaded = load_vector_snapshot(dir.path(), d, VectorLimits{});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(*loaded, rows);
  expect_blocks_of(load_vector_snapshot_blocks(dir.path(), d, VectorLimits{}), rows, d);
}

// Rows that fail the stored-vector checks in a file of several row groups, wherever they sit,
// fail the decode into blocks with the error the in-order read answers, never as blocks.
TEST(VectorSnapshotTest, FailingRowsOfAMultiGroupFileFailTheBlockDecode) {
  constexpr uint64_t d = 5;
  constexpr size_t kRows = 300;  // six row groups of 50
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(VectorSnapshotRows&)> spoil;
  };
  const Case cases[] = {
      {"valid", [](VectorSnapshotRows&) {}},
      {"not finite in the fourth group",
       [&](VectorSnapshotRows& r) { r.values[160 * d + 2] = kNan; }},
      {"all zeros on a group's first row",
       [](VectorSnapshotRows& r) { std::fill_n(r.values.begin() + 250 * d, d, 0.0f); }},
      {"duplicate across a group boundary",
       [](VectorSnapshotRows& r) { r.uuids[100] = r.uuids[99]; }},
      {"descending inside a group",
       [](VectorSnapshotRows& r) { std::swap(r.uuids[71], r.uuids[72]); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VectorSnapshotRows rows = rows_of(kRows, d);
    c.spoil(rows);
    testing::TempDir dir;
    write_raw_snapshot(dir.path(), rows, d, 50);
    const auto flat = load_vector_snapshot(dir.path(), d, VectorLimits{}, kInOrder);
    for (const bool mapped : {false, true}) {
      Sha256Digest content{};
      const auto blocks = mapped ? load_mapped_blocks(dir.path(), d, VectorLimits{}, &content)
                                 : load_vector_snapshot_blocks(dir.path(), d, VectorLimits{},
                                                               &content);
      EXPECT_EQ(error_of(blocks), error_of(flat));
      if (flat) {
        expect_blocks_of(blocks, rows, d);
        EXPECT_EQ(content, embedding_content_digest(rows.uuids, rows.values, d));
      } else {
        EXPECT_NE(error_of(flat), "");
      }
    }
  }
}

// Memory refused anywhere in a snapshot write, in one row group or in several encoded side by
// side, values in place or gathered: the write ends with the engine's resource error (thrown as
// `std::bad_alloc` for the verb to answer), never as a failed build of the artifact, and a later
// write gives the same file.
TEST(VectorSnapshotTest, RefusedMemoryEndsAsTheResourceErrorNotABuildFailure) {
  struct Case {
    size_t rows;
    uint64_t dimension;
    bool gathered;
  };
  const Case cases[] = {{40, 8, false}, {520, kWide, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + (c.gathered ? " gathered" : ""));
    const VectorSnapshotRows rows = rows_of(c.rows, c.dimension);
    const std::vector<const float*> in_place = rows_in_place_of(rows, c.dimension);
    const VectorSnapshotView view =
        c.gathered ? VectorSnapshotView{rows.uuids, {}, rows.updated_at, in_place, true}
                   : view_of(rows);
    testing::TempDir dir;
    testing::expect_refusals_end_cleanly([&]() -> Result<std::string> {
      auto written = write_vector_snapshot(dir.path(), view, c.dimension, VectorLimits{});
      if (!written) return fail(search_storage_error_to_api(written.error()));
      return file_bytes(*written);
    });
  }
}

}  // namespace
}  // namespace kw::storage::vector_snapshot_test
