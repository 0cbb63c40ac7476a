#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <arrow/api.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>
#include <gtest/gtest.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/page_index.h>

#include "storage/catalog/parquet_io.h"
#include "storage/topology/parquet_footer_merge.h"
#include "storage/topology/table_schemas.h"
#include "storage/topology/test_workspace.h"

namespace kw::storage::parquet_row_groups_test {
namespace {

using testing::TempDir;
using Batch = std::shared_ptr<arrow::RecordBatch>;

uint64_t next_value(uint64_t& state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return state >> 17;
}

// The rows of a column named this are a handful of short words, except in the second row group,
// where they are long and distinct: only there does the dictionary outgrow its page.
constexpr std::string_view kOverflowOnce = "overflow_once";

std::shared_ptr<arrow::Array> column_of(const arrow::Field& field, int64_t n, uint64_t& state,
                                        int64_t first_row = 0);

// Validity with every fifth slot null, for a nested column; none for a column without nulls.
std::shared_ptr<arrow::Buffer> every_fifth_null(const arrow::Field& field, int64_t n,
                                                int64_t& null_count) {
  null_count = 0;
  if (!field.nullable()) return nullptr;
  auto bitmap = *arrow::AllocateEmptyBitmap(n);
  for (int64_t i = 0; i < n; ++i) {
    if (i % 5 == 4) {
      ++null_count;
    } else {
      arrow::bit_util::SetBit(bitmap->mutable_data(), i);
    }
  }
  return bitmap;
}

// A list column: up to four items a row (a null row has none), items drawn like any column.
template <typename Offset>
std::shared_ptr<arrow::Array> list_of(const arrow::Field& field, int64_t n, uint64_t& state) {
  const auto& item = *static_cast<const arrow::BaseListType&>(*field.type()).value_field();
  int64_t null_count = 0;
  auto validity = every_fifth_null(field, n, null_count);
  std::vector<Offset> offsets{0};
  for (int64_t i = 0; i < n; ++i) {
    const bool null = validity && !arrow::bit_util::GetBit(validity->data(), i);
    offsets.push_back(offsets.back() + (null ? 0 : static_cast<Offset>(next_value(state) % 5)));
  }
  const auto items = column_of(item, offsets.back(), state);
  return arrow::MakeArray(arrow::ArrayData::Make(
      field.type(), n, {validity, arrow::Buffer::FromVector(std::move(offsets))}, {items->data()},
      null_count));
}

// A column of `n` values of `type` drawn from `state`; every fourth cell of a nullable field is
// null (every fifth of a nested one), and text is long and distinct, so a dictionary outgrows its
// page and falls back. `first_row` is the table row the column starts at.
std::shared_ptr<arrow::Array> column_of(const arrow::Field& field, int64_t n, uint64_t& state,
                                        int64_t first_row) {
  const auto& type = field.type();
  switch (type->id()) {
    case arrow::Type::LIST:
      return list_of<int32_t>(field, n, state);
    case arrow::Type::LARGE_LIST:
      return list_of<int64_t>(field, n, state);
    case arrow::Type::STRUCT: {
      int64_t null_count = 0;
      auto validity = every_fifth_null(field, n, null_count);
      std::vector<std::shared_ptr<arrow::ArrayData>> children;
      for (const auto& child : type->fields()) children.push_back(column_of(*child, n, state)->data());
      return arrow::MakeArray(
          arrow::ArrayData::Make(type, n, {validity}, std::move(children), null_count));
    }
    default:
      break;
  }
  std::unique_ptr<arrow::ArrayBuilder> builder;
  EXPECT_TRUE(arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder).ok());
  for (int64_t i = 0; i < n; ++i) {
    const uint64_t v = next_value(state);
    if (field.nullable() && i % 4 == 3) {
      EXPECT_TRUE(builder->AppendNull().ok());
      continue;
    }
    arrow::Status s;
    switch (type->id()) {
      case arrow::Type::FIXED_SIZE_BINARY: {
        uint8_t bytes[16];
        for (int b = 0; b < 16; ++b) bytes[b] = static_cast<uint8_t>(v >> (b % 8 * 7));
        bytes[15] = static_cast<uint8_t>(i);
        s = static_cast<arrow::FixedSizeBinaryBuilder&>(*builder).Append(bytes);
        break;
      }
      case arrow::Type::BINARY: {
        const std::string bytes(static_cast<size_t>(v % 24), static_cast<char>(v));
        s = static_cast<arrow::BinaryBuilder&>(*builder).Append(bytes);
        break;
      }
      case arrow::Type::LARGE_STRING: {
        std::string text = "[";
        text.append(std::to_string(v % 7)).append(", ").append(std::to_string(v % 1000));
        text.push_back(']');
        s = static_cast<arrow::LargeStringBuilder&>(*builder).Append(text);
        break;
      }
      case arrow::Type::INT32:
        s = static_cast<arrow::Int32Builder&>(*builder).Append(static_cast<int32_t>(v % 50) - 25);
        break;
      case arrow::Type::UINT32:
        s = static_cast<arrow::UInt32Builder&>(*builder).Append(static_cast<uint32_t>(v % 9));
        break;
      case arrow::Type::DATE32:
        s = static_cast<arrow::Date32Builder&>(*builder).Append(static_cast<int32_t>(v % 40000));
        break;
      case arrow::Type::TIME64:
        s = static_cast<arrow::Time64Builder&>(*builder).Append(
            static_cast<int64_t>(v % 86400) * 1000000000);
        break;
      case arrow::Type::UINT64:
        s = static_cast<arrow::UInt64Builder&>(*builder).Append(static_cast<uint64_t>(i) + 1);
        break;
      case arrow::Type::INT64:
        s = static_cast<arrow::Int64Builder&>(*builder).Append(static_cast<int64_t>(v % 100000));
        break;
      case arrow::Type::TIMESTAMP:
        s = static_cast<arrow::TimestampBuilder&>(*builder).Append(
            1700000000000000 + static_cast<int64_t>(v % 100000) * 1000000);
        break;
      case arrow::Type::DOUBLE:
        s = static_cast<arrow::DoubleBuilder&>(*builder).Append(static_cast<double>(v % 1000) / 8);
        break;
      case arrow::Type::BOOL:
        s = static_cast<arrow::BooleanBuilder&>(*builder).Append(v % 3 == 0);
        break;
      case arrow::Type::STRING:
        if (field.name() == kOverflowOnce &&
            (first_row + i) / kTopologyRowGroupRows != 1) {
          s = static_cast<arrow::StringBuilder&>(*builder).Append(std::string(1, 'a' + v % 5));
          break;
        }
        s = static_cast<arrow::StringBuilder&>(*builder).Append(
            "text-" + std::to_string(v) + "-" + std::string(static_cast<size_t>(v % 40), 'x'));
        break;
      default:
        ADD_FAILURE() << "no values for " << type->ToString();
    }
    EXPECT_TRUE(s.ok()) << s.ToString();
  }
  std::shared_ptr<arrow::Array> out;
  EXPECT_TRUE(builder->Finish(&out).ok());
  return out;
}

std::string after_prefix(const std::string& bytes, int64_t length) {
  const int64_t size = static_cast<int64_t>(bytes.size());
  return bytes.substr(0, static_cast<size_t>(std::min(length, size)));
}

std::vector<Batch> batches_of(const std::shared_ptr<arrow::Schema>& schema,
                              const std::vector<int64_t>& sizes) {
  uint64_t state = 7;
  std::vector<Batch> out;
  int64_t first_row = 0;
  for (const int64_t n : sizes) {
    std::vector<std::shared_ptr<arrow::Array>> columns;
    for (const auto& field : schema->fields()) {
      columns.push_back(column_of(*field, n, state, first_row));
    }
    out.push_back(arrow::RecordBatch::Make(schema, n, std::move(columns)));
    first_row += n;
  }
  return out;
}

std::string written_bytes(const std::filesystem::path& path,
                          const std::shared_ptr<arrow::Schema>& schema,
                          const std::vector<Batch>& batches, RowGroupEncoding encoding) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  const auto written = write_parquet_fd(fd, path, schema, batches, kTopologyRowGroupRows, encoding);
  EXPECT_TRUE(written) << written.error().message();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Row groups encoded apart and joined must give the bytes of one writer taking the batches in
// turn: row groups that span batches, batches that span row groups, an empty batch, a batch
// ending on a row-group boundary, dictionaries that fall back to plain pages (in one row group
// only, too), nulls at every level, and node, property and adjacency tables of every stored type.
TEST(ParquetRowGroupsTest, EncodedApartEqualsOneWriter) {
  constexpr int64_t kGroup = kTopologyRowGroupRows;
  const auto properties = arrow::schema(
      {arrow::field("edge_uuid", arrow::fixed_size_binary(16), false),
       arrow::field("count", arrow::int64()), arrow::field("flag", arrow::boolean()),
       arrow::field("label", arrow::utf8()), arrow::field("score", arrow::float64())},
      arrow::key_value_metadata({"knotwright.rel_type"}, {"KNOWS"}));
  const auto all_types = arrow::schema(
      {arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
       arrow::field("name", arrow::utf8()), arrow::field("blob", arrow::binary()),
       arrow::field("digest", arrow::fixed_size_binary(16)), arrow::field("count", arrow::int64()),
       arrow::field("small", arrow::int32()), arrow::field("score", arrow::float64()),
       arrow::field("flag", arrow::boolean()),
       arrow::field("at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")),
       arrow::field("local_at", arrow::timestamp(arrow::TimeUnit::MICRO, "Europe/Paris")),
       arrow::field("day", arrow::date32()),
       arrow::field("clock", arrow::time64(arrow::TimeUnit::NANO)),
       arrow::field("date", arrow::struct_(date_fields())),
       arrow::field("time", arrow::struct_(time_fields())),
       arrow::field("datetime", arrow::struct_(datetime_fields())),
       arrow::field("duration", arrow::struct_(duration_fields())),
       arrow::field("tags", arrow::list(arrow::utf8())),
       arrow::field("grid", arrow::list(arrow::list(arrow::int64()))),
       arrow::field("pairs", arrow::large_list(arrow::struct_(adjacency_entry_fields()))),
       arrow::field("as_text", arrow::large_utf8()),
       arrow::field(std::string(kOverflowOnce), arrow::utf8())},
      arrow::key_value_metadata({"knotwright.entity_type"}, {"Thing"}));
  struct Case {
    const char* name;
    std::shared_ptr<arrow::Schema> schema;
    std::vector<int64_t> batch_rows;
  };
  const Case cases[] = {
      {"edges, one batch of three groups and a bit", topology_edge_schema(), {3 * kGroup + 5}},
      {"edges, exactly two groups", topology_edge_schema(), {2 * kGroup}},
      {"edges, one row past a group", topology_edge_schema(), {kGroup + 1}},
      {"edges, one group only", topology_edge_schema(), {kGroup}},
      // More groups than a file encodes at a time: later groups start as earlier ones are written.
      {"edges, groups past the encoding window", topology_edge_schema(), {9 * kGroup + 1}},
      {"edges, batches across groups", topology_edge_schema(), {1000, kGroup + 7, 0, kGroup, 3}},
      {"edges, a batch ends on a boundary", topology_edge_schema(), {kGroup, 10, kGroup - 10, 5}},
      {"edge names", topology_union_edge_schema(), {kGroup + 100, 2000}},
      {"properties", properties, {40000, 2 * kGroup}},
      {"no rows", properties, {0}},
      {"nodes", topology_node_schema(), {kGroup + 11, kGroup, kGroup + 3}},
      {"properties of every stored type", all_types, {kGroup - 1, 2 * kGroup + 2, 500}},
      {"adjacency lists", adjacency_list_schema(), {3 * kGroup + 9}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const auto batches = batches_of(c.schema, c.batch_rows);
    const auto in_turn = written_bytes(dir.path() / "in_turn.parquet", c.schema, batches,
                                       RowGroupEncoding::kInTurn);
    // Also while the encoding threads keep what each row group freed for the next one: the
    // memory a group reuses must never be what an earlier group's bytes still lie in.
    for (const bool held : {false, true}) {
      std::optional<HeldEncodingMemory> scope;
      if (held) scope.emplace();
      const auto apart = written_bytes(dir.path() / "apart.parquet", c.schema, batches,
                                       RowGroupEncoding::kApart);
      EXPECT_EQ(apart.size(), in_turn.size()) << c.name << (held ? ", held" : "");
      EXPECT_TRUE(apart == in_turn) << c.name << (held ? ", held" : "");
    }
  }
}

// Batches made a slice at a time as their row groups are encoded give the bytes of the same
// batches written whole, wherever the slices fall; where the groups cannot be encoded apart
// (one group, a batch ending on a boundary) the batches are made whole once and handed back.
// A batch that cannot be made fails the write.
TEST(ParquetRowGroupsTest, MadeBatchesWriteTheBytesOfTheBatches) {
  constexpr int64_t kGroup = kTopologyRowGroupRows;
  struct Case {
    const char* name;
    std::vector<int64_t> batch_rows;
    bool made_whole;
  };
  const Case cases[] = {
      {"one batch of three groups and a bit", {3 * kGroup + 5}, false},
      {"batches across groups", {1000, kGroup + 7, 0, kGroup, 3}, false},
      {"one group only", {kGroup}, true},
      {"a batch ends on a boundary", {kGroup, 10, kGroup - 10, 5}, true},
  };
  const auto schema = topology_union_edge_schema();
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto batches = batches_of(schema, c.batch_rows);
    std::vector<MadeBatch> made_batches;
    for (const auto& batch : batches) {
      made_batches.push_back(
          {batch->num_rows(), [batch](int64_t offset, int64_t length) -> arrow::Result<Batch> {
             return batch->Slice(offset, length);
           }});
    }
    const auto whole = written_bytes(dir.path() / "whole.parquet", schema, batches,
                                     RowGroupEncoding::kApart);
    const auto path = dir.path() / "made.parquet";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<Batch> made;
    const auto written =
        write_made_parquet_fd(fd, path, schema, made_batches, kTopologyRowGroupRows, &made);
    ASSERT_TRUE(written) << written.error().message();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_TRUE(bytes.str() == whole);
    EXPECT_EQ(made.size(), c.made_whole ? batches.size() : 0u);

    made_batches.back().make = [](int64_t, int64_t) -> arrow::Result<Batch> {
      return arrow::Status::OutOfMemory("refused");
    };
    const int again = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(again, 0);
    const auto refused =
        write_made_parquet_fd(again, path, schema, made_batches, kTopologyRowGroupRows, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "KW_RESOURCE_LIMIT");
  }
}

TEST(ParquetRowGroupsTest, FooterMergeRefusesWhatItCannotRead) {
  // A struct holding num_rows (3: 5) and one row group (4: list of one struct with num_rows 5).
  const std::string good = std::string("\x36\x0a\x19\x1c\x36\x0a\x00\x00", 8);
  struct Case {
    const char* name;
    std::string metadata;
    bool merges;
  };
  const Case cases[] = {
      {"well formed", good, true},
      {"empty", "", false},
      {"cut short", good.substr(0, 5), false},
      {"no row groups", std::string("\x36\x0a\x00", 3), false},
      {"two row groups in a part", std::string("\x36\x0a\x19\x2c\x00\x00\x00", 7), false},
      {"unknown field type", std::string("\x3f\x00", 2), false},
      {"bytes after the end", good + std::string(1, '\0'), false},
  };
  for (const Case& c : cases) {
    const FooterPart parts[] = {{c.metadata, 0, {}}, {good, 100, {}}};
    EXPECT_EQ(merged_parquet_footer(parts, 10).has_value(), c.merges) << c.name;
    EXPECT_EQ(read_part_indexes(c.metadata).has_value(), c.merges) << c.name;
  }
}

}  // namespace
}  // namespace kw::storage::parquet_row_groups_test

namespace kw::storage::parquet_row_groups_test {
namespace {

// An append goes ahead only onto a file of exactly the schema appended, however often schemas
// alike in their Parquet columns (differing only in their Arrow metadata or type) were met
// before, and a file replaced under the same path is judged by what it now holds.
TEST(ParquetRowGroupsTest, AppendTakesOnlyAFileOfTheSameSchema) {
  const auto with_note = [](const char* note) {
    return arrow::schema({arrow::field("v", arrow::int64(), false,
                                       arrow::key_value_metadata({"note"}, {note}))});
  };
  const auto a = with_note("a");
  const auto b = with_note("b");
  const auto timestamps = arrow::schema({arrow::field("v", arrow::timestamp(arrow::TimeUnit::MICRO), false)});
  const auto plain = arrow::schema({arrow::field("v", arrow::int64(), false)});
  const auto rows_of = [](const std::shared_ptr<arrow::Schema>& schema, int64_t first) {
    arrow::Int64Builder values;
    for (int64_t i = 0; i < 3; ++i) EXPECT_TRUE(values.Append(first + i).ok());
    auto array = values.Finish().ValueOrDie();
    if (schema->field(0)->type()->id() != arrow::Type::INT64) {
      array = array->View(schema->field(0)->type()).ValueOrDie();
    }
    return arrow::RecordBatch::Make(schema, 3, {array});
  };
  struct Case {
    const char* name;
    std::shared_ptr<arrow::Schema> stored;
    std::shared_ptr<arrow::Schema> appended;
    bool taken;
  };
  const Case cases[] = {
      {"same schema", a, a, true},
      {"other field metadata", a, b, false},
      {"the other one stored", b, a, false},
      {"same again", b, b, true},
      {"an equal schema object", a, with_note("a"), true},
      {"another type on the same column", plain, timestamps, false},
      {"the type back", timestamps, timestamps, true},
      {"no metadata", plain, a, false},
  };
  TempDir dir;
  const auto stored = dir.path() / "t.parquet";
  const auto out = dir.path() / "out.parquet";
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Replaced in place each time: the same path holds another schema's file.
      const Batch first = rows_of(c.stored, 0);
      ASSERT_TRUE(write_parquet_file(stored, c.stored, std::span(&first, 1), 0));
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const Batch more = rows_of(c.appended, 3);
      auto taken = append_parquet_row_groups(stored, fd, out, c.appended, std::span(&more, 1), 32);
      ASSERT_TRUE(taken) << taken.error();
      EXPECT_EQ(*taken, c.taken);
      if (!*taken) continue;
      auto read = read_parquet_if_exists(out);
      ASSERT_TRUE(read && *read);
      EXPECT_TRUE((**read)->schema()->Equals(*c.appended, true));
      EXPECT_EQ((**read)->num_rows(), 6);
    }
  }
}

// An append keeps the stored row groups byte for byte and the new rows read back behind them,
// whether the stored file is small enough to be taken into memory or is copied on the disk, and
// a file grown either way takes the next append.
TEST(ParquetRowGroupsTest, AppendKeepsTheStoredBytesOfSmallAndLargeFiles) {
  const auto schema = arrow::schema({arrow::field("v", arrow::int64(), false)});
  uint64_t state = 7;
  const auto rows_of = [&](int64_t n) {
    arrow::Int64Builder values;
    for (int64_t i = 0; i < n; ++i) {
      EXPECT_TRUE(values.Append(static_cast<int64_t>(next_value(state))).ok());
    }
    return arrow::RecordBatch::Make(schema, n, {values.Finish().ValueOrDie()});
  };
  const auto bytes_of = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  };
  const auto data_end = [](const std::string& file) {
    uint32_t footer = 0;
    std::memcpy(&footer, file.data() + file.size() - 8, sizeof footer);
    return file.size() - 8 - footer;
  };
  struct Case {
    const char* name;
    int64_t stored_rows;
  };
  // Random values do not compress: 300,000 of them take more than the bytes a write keeps.
  const Case cases[] = {{"small", 1000}, {"large", 300'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<Batch> all{rows_of(c.stored_rows)};
    auto stored = dir.path() / "t0.parquet";
    ASSERT_TRUE(write_parquet_file(stored, schema, std::span(all.data(), 1), 65536));
    for (int round = 1; round <= 2; ++round) {
      const std::string before = bytes_of(stored);
      const auto out = dir.path() / ("t" + std::to_string(round) + ".parquet");
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const Batch more = rows_of(70'000);
      auto taken = append_parquet_row_groups(stored, fd, out, schema, std::span(&more, 1), 32);
      ASSERT_TRUE(taken) << taken.error();
      ASSERT_TRUE(*taken);
      all.push_back(more);
      const std::string after = bytes_of(out);
      const size_t kept = data_end(before);
      ASSERT_GT(after.size(), before.size());
      EXPECT_EQ(after.substr(0, kept), before.substr(0, kept));
      auto read = read_parquet_if_exists(out);
      ASSERT_TRUE(read && *read) << (read ? "" : read.error().to_string());
      const auto expected = arrow::ConcatenateRecordBatches(all).ValueOrDie();
      EXPECT_TRUE((**read)->Equals(*expected));
      stored = out;
    }
  }
}

// The row groups an append adds are packed for their size: integers by deltas, identities split
// into byte streams, pages compressed. Ids and identities counted up by one take a small part of
// their plain bytes; values whose differences overflow, extremes and nulls read back exactly
// beside the stored row group, and again once a merge at the bound decodes packed row groups and
// packs them anew.
TEST(ParquetRowGroupsTest, AppendedRowGroupsArePackedForTheirSize) {
  const auto schema = arrow::schema({arrow::field("given", arrow::int64(), true),
                                     arrow::field("dense", arrow::uint64(), false),
                                     arrow::field("identity", arrow::fixed_size_binary(16), false)});
  constexpr int64_t kRows = 4096;
  constexpr int kColumns = 3;
  using Value = std::function<std::optional<int64_t>(int64_t row)>;
  struct Case {
    const char* name;
    Value given;
    uint64_t step;  // between the dense ids and the identities of two rows
    bool packs_small;  // the appended bytes are well under the plain ones
  };
  const int64_t lowest = std::numeric_limits<int64_t>::min();
  const int64_t highest = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {"counted up", [](int64_t r) { return std::optional<int64_t>(1000 + r); }, 1, true},
      {"overflowing differences",
       [&](int64_t r) { return std::optional<int64_t>(r % 2 == 0 ? lowest : highest); },
       0x9e3779b97f4a7c15ull, false},
      {"nulls between",
       [](int64_t r) { return r % 3 == 1 ? std::nullopt : std::optional<int64_t>(-r * 7); }, 3,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t next_row = 0;
    const auto rows_of = [&](int64_t n) {
      arrow::Int64Builder given;
      arrow::UInt64Builder dense;
      arrow::FixedSizeBinaryBuilder identity(arrow::fixed_size_binary(16));
      for (int64_t i = 0; i < n; ++i, ++next_row) {
        const auto v = c.given(next_row);
        const uint64_t counted = static_cast<uint64_t>(next_row) * c.step;
        EXPECT_TRUE((v ? given.Append(*v) : given.AppendNull()).ok());
        EXPECT_TRUE(dense.Append(counted).ok());
        // A time-ordered identity: a fixed leading half, a counter behind it (big-endian).
        uint8_t bytes[16] = {0x01, 0xa2, 0xd7, 0xe7, 0x56, 0x63, 0x7e, 0x2a};
        for (int b = 0; b < 8; ++b) bytes[15 - b] = static_cast<uint8_t>(counted >> (8 * b));
        EXPECT_TRUE(identity.Append(bytes).ok());
      }
      return arrow::RecordBatch::Make(
          schema, n,
          {given.Finish().ValueOrDie(), dense.Finish().ValueOrDie(),
           identity.Finish().ValueOrDie()});
    };
    TempDir dir;
    // A full leading row group, which a merge at the bound keeps.
    std::vector<Batch> all{rows_of(kTopologyRowGroupRows)};
    auto stored = dir.path() / "t0.parquet";
    ASSERT_TRUE(
        write_parquet_file(stored, schema, std::span(all.data(), 1), kTopologyRowGroupRows));
    // The fourth append finds the file at the bound: the packed groups behind the kept one are
    // decoded and merged with the new rows into one packed group.
    constexpr int kMaxRowGroups = 4;
    const int groups_after[] = {2, 3, 4, 2};
    for (int round = 1; round <= 4; ++round) {
      SCOPED_TRACE(round);
      const auto out = dir.path() / ("t" + std::to_string(round) + ".parquet");
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const Batch more = rows_of(kRows);
      auto taken =
          append_parquet_row_groups(stored, fd, out, schema, std::span(&more, 1), kMaxRowGroups);
      ASSERT_TRUE(taken) << taken.error();
      ASSERT_TRUE(*taken);
      all.push_back(more);
      auto read = read_parquet_if_exists(out);
      ASSERT_TRUE(read && *read) << (read ? "" : read.error().to_string());
      EXPECT_TRUE((**read)->Equals(*arrow::ConcatenateRecordBatches(all).ValueOrDie()));
      const auto metadata = parquet::ParquetFileReader::OpenFile(out.string())->metadata();
      ASSERT_EQ(metadata->num_row_groups(), groups_after[round - 1]);
      EXPECT_EQ(metadata->RowGroup(0)->num_rows(), kTopologyRowGroupRows);
      const parquet::Encoding::type packing[kColumns] = {parquet::Encoding::DELTA_BINARY_PACKED,
                                                         parquet::Encoding::DELTA_BINARY_PACKED,
                                                         parquet::Encoding::BYTE_STREAM_SPLIT};
      const int64_t plain_width[kColumns] = {8, 8, 16};
      for (int g = 1; g < metadata->num_row_groups(); ++g) {
        const auto group = metadata->RowGroup(g);
        for (int column = 0; column < kColumns; ++column) {
          SCOPED_TRACE(column);
          const auto chunk = group->ColumnChunk(column);
          const auto& used = chunk->encodings();
          EXPECT_NE(std::find(used.begin(), used.end(), packing[column]), used.end());
          EXPECT_EQ(chunk->compression(), parquet::Compression::ZSTD);
          if (c.packs_small) {
            EXPECT_LT(chunk->total_compressed_size(), group->num_rows() * plain_width[column] / 4);
          }
        }
      }
      stored = out;
    }
  }
}

// A file at the row-group bound keeps its leading row groups byte for byte and merges the small
// ones appends left behind them with the new rows, the rows reading back in order; it is written
// anew only when every row group would be merged. Small files are grown in memory, the large one
// (random values do not compress) on the disk.
TEST(ParquetRowGroupsTest, AppendAtTheBoundMergesTheTrailingSmallRowGroups) {
  const auto schema = arrow::schema({arrow::field("v", arrow::int64(), false),
                                     arrow::field("s", arrow::utf8(), false)});
  uint64_t state = 11;
  const auto rows_of = [&](int64_t n) {
    arrow::Int64Builder values;
    arrow::StringBuilder texts;
    for (int64_t i = 0; i < n; ++i) {
      const uint64_t v = next_value(state);
      EXPECT_TRUE(values.Append(static_cast<int64_t>(v)).ok());
      EXPECT_TRUE(texts.Append("t" + std::to_string(v % 7)).ok());
    }
    return arrow::RecordBatch::Make(schema, n, {values.Finish().ValueOrDie(),
                                                texts.Finish().ValueOrDie()});
  };
  const auto bytes_of = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  };
  // Each row group's rows and where its first page begins.
  struct Group {
    int64_t rows;
    int64_t begins;
    bool operator==(const Group&) const = default;
  };
  const auto groups_of = [](const std::filesystem::path& path) {
    const auto metadata = parquet::ParquetFileReader::OpenFile(path.string())->metadata();
    std::vector<Group> out;
    for (int g = 0; g < metadata->num_row_groups(); ++g) {
      const auto group = metadata->RowGroup(g);
      int64_t begins = group->ColumnChunk(0)->data_page_offset();
      for (int c = 0; c < group->num_columns(); ++c) {
        const auto chunk = group->ColumnChunk(c);
        begins = std::min(begins, chunk->has_dictionary_page() ? chunk->dictionary_page_offset()
                                                               : chunk->data_page_offset());
      }
      out.push_back(Group{group->num_rows(), begins});
    }
    return out;
  };
  // What is wrong with the file's page indexes, which the dense read plan of a keyed read
  // takes; empty when every chunk's offset index reads and points into that chunk's own pages.
  const auto page_index_fault = [](const std::filesystem::path& path) -> std::string {
    const auto reader = parquet::ParquetFileReader::OpenFile(path.string());
    const auto metadata = reader->metadata();
    const auto indexes = reader->GetPageIndexReader();
    if (indexes == nullptr) return "no page index";
    for (int g = 0; g < metadata->num_row_groups(); ++g) {
      const std::string where = "row group " + std::to_string(g);
      try {
        const auto group = indexes->RowGroup(g);
        if (group == nullptr) return where + " has no page index";
        for (int c = 0; c < metadata->num_columns(); ++c) {
          const auto chunk = metadata->RowGroup(g)->ColumnChunk(c);
          const auto offsets = group->GetOffsetIndex(c);
          if (offsets == nullptr || group->GetColumnIndex(c) == nullptr) {
            return where + " lacks a column's indexes";
          }
          const int64_t begins = chunk->has_dictionary_page() ? chunk->dictionary_page_offset()
                                                              : chunk->data_page_offset();
          const auto& pages = offsets->page_locations();
          if (pages.empty() || pages[0].offset != chunk->data_page_offset()) {
            return where + ": the offset index does not start at the first data page";
          }
          for (const auto& page : pages) {
            if (page.offset < begins || page.offset >= begins + chunk->total_compressed_size()) {
              return where + ": a page lies outside its column chunk";
            }
          }
        }
      } catch (const std::exception& e) {
        return where + ": " + e.what();
      }
    }
    return {};
  };
  constexpr int kBound = 8;
  struct Case {
    const char* name;
    int64_t stored_rows;
    int64_t appended_rows;
    int appends;
    int rewrites;  // appends at the bound that keep nothing, so the caller writes the file anew
    int merges;    // appends at the bound that keep the leading row groups
  };
  const Case cases[] = {
      {"behind a full row group", kTopologyRowGroupRows, 1000, 24, 0, 3},
      {"only small row groups", 1000, 1000, 24, 1, 2},
      // One writer puts the indexes of all its row groups after the last: none of them is kept
      // by a cut before that.
      {"a large file written at once", 300'000, 1000, 12, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<Batch> all{rows_of(c.stored_rows)};
    auto stored = dir.path() / "t0.parquet";
    ASSERT_TRUE(
        write_parquet_file(stored, schema, std::span(all.data(), 1), kTopologyRowGroupRows));
    EXPECT_EQ(page_index_fault(stored), "");
    int merges = 0;
    int rewrites = 0;
    for (int round = 1; round <= c.appends; ++round) {
      SCOPED_TRACE(round);
      const std::string before = bytes_of(stored);
      const std::vector<Group> groups_before = groups_of(stored);
      const auto out = dir.path() / ("t" + std::to_string(round) + ".parquet");
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const Batch more = rows_of(c.appended_rows);
      all.push_back(more);
      auto taken = append_parquet_row_groups(stored, fd, out, schema, std::span(&more, 1), kBound);
      ASSERT_TRUE(taken) << taken.error();
      const bool at_bound = groups_before.size() >= static_cast<size_t>(kBound);
      if (!*taken) {
        ASSERT_TRUE(at_bound);
        ++rewrites;
        ASSERT_TRUE(write_parquet_file(out, schema, all, kTopologyRowGroupRows));
      } else {
        const std::vector<Group> groups_after = groups_of(out);
        // Row groups kept as they were, and the bytes before the first one that is not.
        size_t kept = 0;
        while (kept < groups_before.size() && kept < groups_after.size() &&
               groups_before[kept] == groups_after[kept]) {
          ++kept;
        }
        // Where the first row group not kept began, or where the stored row data ended.
        uint32_t footer = 0;
        std::memcpy(&footer, before.data() + before.size() - 8, sizeof footer);
        const int64_t kept_end = kept < groups_before.size()
                                     ? groups_before[kept].begins
                                     : static_cast<int64_t>(before.size() - 8 - footer);
        EXPECT_TRUE(after_prefix(bytes_of(out), kept_end) == after_prefix(before, kept_end))
            << kept << " row groups kept, ending at " << kept_end;
        if (at_bound) {
          ++merges;
          EXPECT_GE(kept, 1u);
          EXPECT_LT(groups_after.size(), static_cast<size_t>(kBound) - 1);
          int64_t merged_rows = 0;
          for (size_t g = kept; g < groups_after.size(); ++g) merged_rows += groups_after[g].rows;
          int64_t trailing_rows = c.appended_rows;
          for (size_t g = kept; g < groups_before.size(); ++g) {
            trailing_rows += groups_before[g].rows;
          }
          EXPECT_EQ(merged_rows, trailing_rows);
        } else {
          EXPECT_EQ(kept, groups_before.size());
          EXPECT_EQ(groups_after.size(), groups_before.size() + 1);
        }
      }
      auto read = read_parquet_if_exists(out);
      ASSERT_TRUE(read && *read) << (read ? "" : read.error().to_string());
      const auto expected = arrow::ConcatenateRecordBatches(all).ValueOrDie();
      ASSERT_TRUE((**read)->Equals(*expected)) << "the rows read back differ";
      ASSERT_EQ(page_index_fault(out), "");
      stored = out;
    }
    EXPECT_EQ(rewrites, c.rewrites);
    EXPECT_EQ(merges, c.merges);
  }
}

// A row group merged at the bound is decoded with its pages checked: a damaged one fails the
// append rather than being encoded again as sound rows. One of the kept row groups is copied as
// it is, for the reads that check it to find.
TEST(ParquetRowGroupsTest, AMergeAtTheBoundRefusesADamagedRowGroup) {
  const auto schema = arrow::schema({arrow::field("v", arrow::int64(), false)});
  uint64_t state = 5;
  const auto rows_of = [&](int64_t n) {
    arrow::Int64Builder values;
    for (int64_t i = 0; i < n; ++i) {
      EXPECT_TRUE(values.Append(static_cast<int64_t>(next_value(state))).ok());
    }
    return arrow::RecordBatch::Make(schema, n, {values.Finish().ValueOrDie()});
  };
  constexpr int kBound = 8;
  struct Case {
    const char* name;
    int damaged_group;
    bool appended;
  };
  const Case cases[] = {{"a merged row group", kBound - 1, false}, {"a kept row group", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Batch first = rows_of(kTopologyRowGroupRows);
    auto stored = dir.path() / "t0.parquet";
    ASSERT_TRUE(write_parquet_file(stored, schema, std::span(&first, 1), kTopologyRowGroupRows));
    for (int round = 1; round < kBound; ++round) {
      const auto out = dir.path() / ("t" + std::to_string(round) + ".parquet");
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const Batch more = rows_of(1000);
      auto taken = append_parquet_row_groups(stored, fd, out, schema, std::span(&more, 1), kBound);
      ASSERT_TRUE(taken && *taken);
      stored = out;
    }
    // A copy with a byte in the middle of the row group's pages turned over: a file of its
    // own, as files are never changed in place.
    const auto metadata = parquet::ParquetFileReader::OpenFile(stored.string())->metadata();
    ASSERT_EQ(metadata->num_row_groups(), kBound);
    const auto chunk = metadata->RowGroup(c.damaged_group)->ColumnChunk(0);
    const int64_t begins = chunk->has_dictionary_page() ? chunk->dictionary_page_offset()
                                                        : chunk->data_page_offset();
    const auto at = static_cast<size_t>(begins + chunk->total_compressed_size() / 2);
    std::string bytes = testing::file_bytes(stored);
    ASSERT_LT(at, bytes.size());
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    stored = dir.path() / "damaged.parquet";
    std::ofstream(stored, std::ios::binary) << bytes;
    const auto out = dir.path() / "grown.parquet";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const Batch more = rows_of(1000);
    auto taken = append_parquet_row_groups(stored, fd, out, schema, std::span(&more, 1), kBound);
    EXPECT_EQ(taken.has_value() && *taken, c.appended);
    if (!c.appended) {
      ASSERT_FALSE(taken.has_value());
      EXPECT_EQ(taken.error().code(), "KW_IO") << taken.error().message();
    }
  }
}

}  // namespace
}  // namespace kw::storage::parquet_row_groups_test
