#include "storage/embeddings/vector_snapshot.h"

#include <cstring>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "storage/project/file_io.h"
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
// reads back bit for bit, its bytes do not depend on how the encoding was scheduled, and the
// digest handed back is that of the file.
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
    Sha256Digest digests[2]{};
    std::string first;
    for (int pass = 0; pass < 2; ++pass) {
      auto written = write_vector_snapshot(dir.path(), view_of(rows), kWide, VectorLimits{}, {},
                                           &digests[pass]);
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

// Snapshots written before the vector values were stored plainly (one row group, every column
// zstd-compressed) still load.
TEST(VectorSnapshotTest, EarlierCompressedSingleGroupFilesLoad) {
  constexpr uint64_t d = 8;
  const VectorSnapshotRows rows = rows_of(300, d);
  auto schema = validate_vector_batch(d, VectorLimits{});
  ASSERT_TRUE(schema.has_value());
  const auto n = static_cast<int64_t>(rows.size());
  auto uuid_data = arrow::Buffer::Wrap(reinterpret_cast<const uint8_t*>(rows.uuids.data()),
                                       static_cast<int64_t>(rows.uuids.size() * 16));
  auto values = std::make_shared<arrow::FloatArray>(static_cast<int64_t>(rows.values.size()),
                                                    arrow::Buffer::Wrap(rows.values));
  auto table = arrow::Table::Make(
      *schema, {std::make_shared<arrow::FixedSizeBinaryArray>(arrow::fixed_size_binary(16), n,
                                                              uuid_data),
                std::make_shared<arrow::FixedSizeListArray>((*schema)->field(1)->type(), n,
                                                            values),
                std::make_shared<arrow::TimestampArray>((*schema)->field(2)->type(), n,
                                                        arrow::Buffer::Wrap(rows.updated_at))});
  testing::TempDir dir;
  auto sink = arrow::io::FileOutputStream::Open((dir.path() / "vectors.parquet").string());
  ASSERT_TRUE(sink.ok());
  parquet::WriterProperties::Builder props;
  props.compression(parquet::Compression::ZSTD);
  parquet::ArrowWriterProperties::Builder arrow_props;
  arrow_props.store_schema()->disable_compliant_nested_types();
  ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *sink, n,
                                         props.build(), arrow_props.build())
                  .ok());
  ASSERT_TRUE((*sink)->Close().ok());
  auto loaded = load_vector_snapshot(dir.path(), d, VectorLimits{});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(*loaded, rows);
}

}  // namespace
}  // namespace kw::storage::vector_snapshot_test
