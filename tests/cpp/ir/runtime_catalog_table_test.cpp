/*
 * Tests the runtime catalog as a table: its Arrow batch, its Parquet file and the errors on the
 * way back. Batches built by hand from Row values reach from_record_batch with contents that
 * interning would not produce, such as repeated keys, ids at the upper limit or wrong column
 * types. The file tests write below a directory of their own and read the table again through
 * read_runtime_catalog. The last tests look at the writer itself: replacing a table, leaving no
 * temporary file behind, and flushing only when asked.
 */
#include <arrow/api.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "ir/runtime_catalog.h"
#include "ir/runtime_catalog_file.h"

namespace kw::ir::runtime_catalog_table_test {
namespace {

namespace fs = std::filesystem;
constexpr uint32_t kBase = kRuntimeTypeIdBase;

// One table row, with the fields in column order. The two times are microseconds since the epoch,
// and an owner without a value stands for a null cell.
struct Row {
  std::string kind;
  std::string name;
  uint32_t id;
  uint64_t count;
  int64_t first;
  int64_t last;
  std::optional<std::string> owner;
};

// Puts rows into a batch without judging them, so tests can pass duplicate keys or unknown kinds.
// Failures are reported with EXPECT because the ASSERT macros return without a value and cannot be
// used in a function that returns one.
std::shared_ptr<arrow::RecordBatch> make_batch(const std::vector<Row>& rows) {
  arrow::StringBuilder kinds, names, owners;
  arrow::UInt32Builder ids;
  arrow::UInt64Builder counts;
  // Unit and zone have to agree with the catalog schema, since the finished arrays are placed
  // under it as they are.
  const auto ts = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  arrow::TimestampBuilder first(ts, arrow::default_memory_pool());
  arrow::TimestampBuilder last(ts, arrow::default_memory_pool());
  for (const Row& r : rows) {
    EXPECT_TRUE(kinds.Append(r.kind).ok());
    EXPECT_TRUE(names.Append(r.name).ok());
    EXPECT_TRUE(ids.Append(r.id).ok());
    EXPECT_TRUE(counts.Append(r.count).ok());
    EXPECT_TRUE(first.Append(r.first).ok());
    EXPECT_TRUE(last.Append(r.last).ok());
    EXPECT_TRUE((r.owner ? owners.Append(*r.owner) : owners.AppendNull()).ok());
  }
  std::vector<std::shared_ptr<arrow::Array>> cols(7);
  EXPECT_TRUE(kinds.Finish(&cols[0]).ok());
  EXPECT_TRUE(names.Finish(&cols[1]).ok());
  EXPECT_TRUE(ids.Finish(&cols[2]).ok());
  EXPECT_TRUE(counts.Finish(&cols[3]).ok());
  EXPECT_TRUE(first.Finish(&cols[4]).ok());
  EXPECT_TRUE(last.Finish(&cols[5]).ok());
  EXPECT_TRUE(owners.Finish(&cols[6]).ok());
  return arrow::RecordBatch::Make(runtime_catalog_schema(), static_cast<int64_t>(rows.size()),
                                  cols);
}

// The same array data under another type of the same layout.
std::shared_ptr<arrow::Array> retype(const std::shared_ptr<arrow::Array>& array,
                                     std::shared_ptr<arrow::DataType> type) {
  // The copy shares its buffers with the source array, so only the type on the copy changes and
  // the source keeps its own.
  auto data = array->data()->Copy();
  data->type = std::move(type);
  return arrow::MakeArray(data);
}

std::shared_ptr<arrow::RecordBatch> replace_column(const std::shared_ptr<arrow::RecordBatch>& b,
                                                   int i, std::shared_ptr<arrow::Array> array) {
  // The new field is named after its position, for example c0 for column 0, so every replaced
  // column also carries a name the schema does not have.
  auto field = arrow::field(std::string("c").append(std::to_string(i)), array->type());
  return b->SetColumn(i, field, std::move(array)).ValueOrDie();
}

// The casts are unchecked: the batch must have the seven columns of the catalog schema, in that
// order and with those types.
std::vector<Row> rows_of(const arrow::RecordBatch& batch) {
  const auto& kinds = static_cast<const arrow::StringArray&>(*batch.column(0));
  const auto& names = static_cast<const arrow::StringArray&>(*batch.column(1));
  const auto& ids = static_cast<const arrow::UInt32Array&>(*batch.column(2));
  const auto& counts = static_cast<const arrow::UInt64Array&>(*batch.column(3));
  const auto& first = static_cast<const arrow::TimestampArray&>(*batch.column(4));
  const auto& last = static_cast<const arrow::TimestampArray&>(*batch.column(5));
  const auto& owners = static_cast<const arrow::StringArray&>(*batch.column(6));
  std::vector<Row> rows;
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    rows.push_back({std::string(kinds.GetView(i)), std::string(names.GetView(i)), ids.Value(i),
                    counts.Value(i), first.Value(i), last.Value(i),
                    owners.IsNull(i) ? std::nullopt
                                     : std::optional<std::string>(owners.GetView(i))});
  }
  return rows;
}

// Needed so that EXPECT_EQ can compare whole vectors of rows.
bool operator==(const Row& a, const Row& b) {
  return a.kind == b.kind && a.name == b.name && a.id == b.id && a.count == b.count &&
         a.first == b.first && a.last == b.last && a.owner == b.owner;
}

// Gives each test an empty directory and removes it afterwards.
class RuntimeCatalogTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests apart when several processes run at the same
    // time.
    dir_ = fs::temp_directory_path() /
           ("kw_rc_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that ended before its TearDown may have left a directory of the same name,
    // and the tests count on starting empty.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RuntimeCatalogTableTest, SchemaAndRowsSurviveParquet) {
  RuntimeCatalog catalog;
  ASSERT_TRUE(catalog.intern_label_at("Person", 10));
  ASSERT_TRUE(catalog.intern_relation_type_at("KNOWS", 20));
  ASSERT_TRUE(catalog.intern_property_at("name", "Person", 30));
  ASSERT_TRUE(catalog.intern_label_at("Person", 40));

  const auto expected_schema = arrow::schema({
      arrow::field("entry_kind", arrow::utf8(), false),
      arrow::field("name", arrow::utf8(), false),
      arrow::field("runtime_id", arrow::uint32(), false),
      arrow::field("observation_count", arrow::uint64(), false),
      arrow::field("first_seen", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false),
      arrow::field("last_seen", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false),
      arrow::field("owner_label", arrow::utf8(), true),
  });
  // Person was interned at 10 and again at 40, which gives one row with count 2, first time 10 and
  // last time 40. KNOWS takes the next type id, while the property starts its own sequence at 0.
  const std::vector<Row> expected_rows = {
      {"entity_type", "Person", kBase, 2, 10, 40, std::nullopt},
      {"relation_type", "KNOWS", kBase + 1, 1, 20, 20, std::nullopt},
      {"property", "name", 0, 1, 30, 30, "Person"},
  };
  const auto batch = catalog.to_record_batch();
  EXPECT_TRUE(batch->schema()->Equals(*expected_schema, /*check_metadata=*/true));
  EXPECT_EQ(rows_of(*batch), expected_rows);

  ASSERT_TRUE(write_runtime_catalog(dir_, catalog));
  const auto read = read_runtime_catalog(dir_);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, catalog);
  const auto again = read->to_record_batch();
  EXPECT_TRUE(again->Equals(*batch, /*check_metadata=*/true));
}

TEST_F(RuntimeCatalogTableTest, EmptyCatalog) {
  const auto batch = RuntimeCatalog().to_record_batch();
  EXPECT_EQ(batch->num_columns(), 7);
  EXPECT_EQ(batch->num_rows(), 0);
  ASSERT_TRUE(write_runtime_catalog(dir_, RuntimeCatalog()));
  const auto read = read_runtime_catalog(dir_);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->empty());
  // Nothing was stored, so both sequences begin at their start values: kBase for types and 0 for
  // properties.
  EXPECT_EQ(read->next_type_id(), kBase);
  EXPECT_EQ(read->next_property_id(), 0u);
}

TEST_F(RuntimeCatalogTableTest, ManyEntriesSpanSeveralReaderBatches) {
  RuntimeCatalog catalog;
  // Even numbers become labels and odd ones properties without an owner, so n0 is a label and n1 a
  // property. Both id sequences and the null owners are thus mixed through the whole table.
  for (int i = 0; i < 2500; ++i) {
    const std::string name = std::string("n").append(std::to_string(i));
    ASSERT_TRUE(i % 2 == 0 ? catalog.intern_label_at(name, i)
                           : catalog.intern_property_at(name, std::nullopt, i));
  }
  ASSERT_TRUE(write_runtime_catalog(dir_, catalog));
  const auto read = read_runtime_catalog(dir_);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, catalog);
}

TEST_F(RuntimeCatalogTableTest, SequencesResumeAboveTheHighestStoredIds) {
  // The highest type id stands in the first row and a lower one in the last. Resuming from the
  // last row would give kBase + 2 and from the row count kBase + 3; only the maximum gives kBase +
  // 6.
  const auto batch = make_batch({
      {"entity_type", "A", kBase + 5, 1, 0, 0, std::nullopt},
      {"property", "p", 2, 1, 0, 0, std::nullopt},
      {"relation_type", "R", kBase + 1, 1, 0, 0, std::nullopt},
  });
  auto catalog = RuntimeCatalog::from_record_batch(*batch);
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  EXPECT_EQ(catalog->next_type_id(), kBase + 6);
  EXPECT_EQ(catalog->next_property_id(), 3u);
  EXPECT_EQ(*catalog->intern_label("B"), kBase + 6);
  EXPECT_EQ(*catalog->intern_property("q", std::nullopt), 3u);
  // Ids stored below the runtime range (written before it existed) keep their plan form free.
  const auto low = RuntimeCatalog::from_record_batch(
      *make_batch({{"relation_type", "OLD", 5, 1, 0, 0, std::nullopt}}));
  ASSERT_TRUE(low.has_value());
  // The stored 5 counts as kBase + 5 here, so the next id is kBase + 6 and not plain kBase.
  EXPECT_EQ(low->next_type_id(), kBase + 6);
  // Stored counts and stamps are taken as they are.
  EXPECT_EQ(catalog->entries()[0].observation_count, 1u);
  EXPECT_EQ(catalog->entries()[0].first_seen, 0);
}

TEST_F(RuntimeCatalogTableTest, DuplicateKeysKeepBothRowsAndIndexTheLater) {
  const auto batch = make_batch({
      {"entity_type", "A", kBase + 1, 1, 0, 0, std::nullopt},
      {"entity_type", "A", kBase + 3, 1, 0, 0, std::nullopt},
  });
  auto catalog = RuntimeCatalog::from_record_batch(*batch);
  ASSERT_TRUE(catalog.has_value());
  // Lookup by name gives the id of the later row, yet loading does not merge the two: both remain
  // entries and both are written out again.
  EXPECT_EQ(catalog->find_label("A"), kBase + 3);
  EXPECT_EQ(catalog->entries().size(), 2u);
  EXPECT_EQ(catalog->to_record_batch()->num_rows(), 2);
}

TEST_F(RuntimeCatalogTableTest, ExhaustedSequenceFailsInsteadOfWrapping) {
  // 4294967295 is the largest 32-bit id, so one step further would wrap to 0. Both sequences are
  // loaded at that limit.
  const auto batch = make_batch({
      {"relation_type", "R", 4294967295u, 1, 0, 0, std::nullopt},
      {"property", "p", 4294967295u, 1, 0, 0, std::nullopt},
  });
  auto catalog = RuntimeCatalog::from_record_batch(*batch);
  ASSERT_TRUE(catalog.has_value());
  // A known name needs no new id and is still found after the sequence has run out.
  EXPECT_EQ(*catalog->intern_relation_type("R"), 4294967295u);
  const auto label = catalog->intern_label("B");
  ASSERT_FALSE(label.has_value());
  EXPECT_TRUE(label.error().is_project(ProjectErrorCode::kResourceLimit));
  EXPECT_FALSE(catalog->intern_property("q", std::nullopt).has_value());
  // The refused names left no entry behind.
  EXPECT_EQ(catalog->entries().size(), 2u);
}

TEST_F(RuntimeCatalogTableTest, ReaderChecks) {
  // The cases below start from this batch or from one built anew. The property has an owner, so
  // all seven columns hold a value.
  const auto good = make_batch({{"property", "p", 0, 1, 0, 0, "A"}});
  arrow::Int64Builder wide;
  ASSERT_TRUE(wide.Append(0).ok());
  const auto wide_ids = wide.Finish().ValueOrDie();
  // Timestamps of every unit are stored as 64-bit integers, so the same data can be relabelled and
  // only the declared unit differs from the schema.
  const auto millis = retype(good->column(4), arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"));
  const auto seconds = retype(good->column(5), arrow::timestamp(arrow::TimeUnit::SECOND));
  struct Case {
    std::string label;
    std::shared_ptr<arrow::RecordBatch> batch;
    std::string message;  // empty: accepted
  };
  // Columns are taken by position and checked by type: a foreign name, a missing time zone or an
  // eighth column is accepted, but a different time unit is not. Kinds are compared with their
  // case, and one unknown kind in the second row rejects the whole batch.
  const std::vector<Case> cases = {
      {"renamed column", replace_column(good, 0, good->column(0)), ""},
      {"col0 binary", replace_column(good, 0, retype(good->column(0), arrow::binary())),
       "runtime_catalog col 0 (entry_kind) not Utf8"},
      {"col1 uint32", replace_column(good, 1, good->column(2)),
       "runtime_catalog col 1 (name) not Utf8"},
      {"col2 int64", replace_column(good, 2, wide_ids),
       "runtime_catalog col 2 (runtime_id) not UInt32"},
      {"col3", replace_column(good, 3, good->column(2)),
       "runtime_catalog col 3 (observation_count) not UInt64"},
      {"col4 millis", replace_column(good, 4, millis),
       "runtime_catalog col 4 (first_seen) not TimestampMicrosecond"},
      {"col5 seconds", replace_column(good, 5, seconds),
       "runtime_catalog col 5 (last_seen) not TimestampMicrosecond"},
      {"col6", replace_column(good, 6, good->column(2)),
       "runtime_catalog col 6 (owner_label) not Utf8"},
      {"col4 no zone",
       replace_column(good, 4, retype(good->column(4), arrow::timestamp(arrow::TimeUnit::MICRO))),
       ""},
      {"eighth column", good->AddColumn(7, "extra", good->column(0)).ValueOrDie(), ""},
      {"six columns", good->RemoveColumn(6).ValueOrDie(),
       "runtime_catalog has 6 columns, expected 7"},
      {"kind case", make_batch({{"Entity_Type", "A", 0, 1, 0, 0, std::nullopt}}),
       "runtime_catalog: unknown entry_kind 'Entity_Type'"},
      {"kind node",
       make_batch({{"entity_type", "A", 0, 1, 0, 0, std::nullopt},
                   {"node", "B", 1, 1, 0, 0, std::nullopt}}),
       "runtime_catalog: unknown entry_kind 'node'"},
  };
  for (const Case& c : cases) {
    const auto read = RuntimeCatalog::from_record_batch(*c.batch);
    if (c.message.empty()) {
      EXPECT_TRUE(read.has_value()) << c.label << ": " << read.error();
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.label;
    EXPECT_EQ(read.error().kind(), KwError::Kind::kStorage) << c.label;
    EXPECT_EQ(read.error().code(), "KW_IO") << c.label;
    EXPECT_EQ(read.error().message(), c.message) << c.label;
  }
}

TEST_F(RuntimeCatalogTableTest, MissingFileIsEmptyButDamagedFileIsAnError) {
  const auto missing = read_runtime_catalog(dir_);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  fs::create_directories(dir_ / "topology");
  const fs::path file = dir_ / kRuntimeCatalogRelativePath;
  // A file of zero bytes counts as damaged, just like one with foreign contents; only an absent
  // file reads as an empty catalog.
  for (const std::string& contents : {std::string(), std::string("not a parquet file")}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
    const auto read = read_runtime_catalog(dir_);
    ASSERT_FALSE(read.has_value()) << contents.size();
    EXPECT_EQ(read.error().code(), "KW_IO");
    // Only the start of the message is fixed here; what follows the colon is left open.
    EXPECT_TRUE(read.error().message().starts_with("failed to read " + file.string() + ": "))
        << read.error().message();
  }

  // A directory in the file's place cannot be read either.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(read_runtime_catalog(dir_).has_value());
}

TEST_F(RuntimeCatalogTableTest, WriteReplacesAndReportsItsPlace) {
  RuntimeCatalog first;
  ASSERT_TRUE(first.intern_label("A"));
  // The second catalog is the first one plus B, so reading it back shows that the later write won.
  RuntimeCatalog second = first;
  ASSERT_TRUE(second.intern_label("B"));
  // A durable write renames over the old table; a volatile one swaps the two files.
  for (const bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "volatile");
    const fs::path graph = dir_ / (durable ? "durable" : "volatile");
    ASSERT_TRUE(write_runtime_catalog(graph, first, durable));
    ASSERT_TRUE(write_runtime_catalog(graph, second, durable));
    EXPECT_EQ(*read_runtime_catalog(graph), second);
    // No temporary file is left beside the table.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(graph / "topology")) ++files;
    EXPECT_EQ(files, 1u);
  }

  const fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked);
  // A plain file holds the name of the directory the writer needs, so creating that directory
  // fails before any table is written. The stream is a temporary and closes at the end of the
  // statement.
  std::ofstream(blocked / "topology") << "x";
  const auto status = write_runtime_catalog(blocked, first);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().message().starts_with("failed to create " +
                                                   (blocked / "topology").string() + ": "))
      << status.error().message();
}

// Whether the file was flushed is told by a fifo in the temporary file's place: fsync refuses a
// fifo, so a write that flushes fails and one that skips its flushes succeeds. The read end is
// held open so the write neither blocks nor meets a broken pipe; the table fits the pipe.
TEST_F(RuntimeCatalogTableTest, OnlyADurableWriteFlushesTheFile) {
  struct Case {
    bool durable;
    bool written;
  };
  // The expected outcome is the reverse of the flag: the durable write fails on the fifo and the
  // volatile one succeeds.
  const Case cases[] = {{true, false}, {false, true}};
  RuntimeCatalog catalog;
  ASSERT_TRUE(catalog.intern_label("A"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.durable ? "durable" : "volatile");
    const fs::path graph = dir_ / (c.durable ? "durable" : "volatile");
    fs::create_directories(graph / "topology");
    const fs::path target = graph / kRuntimeCatalogRelativePath;
    // This has to be exactly the name the writer picks: a dot, the table's file name, .tmp- and
    // the process id, in the table's own directory. With another name the writer would never meet
    // the fifo.
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".tmp-" +
                                                  std::to_string(::getpid()));
    ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
    // With O_NONBLOCK, opening the read end returns at once although no writer exists yet; without
    // it the test would wait here forever.
    const int reader = ::open(temp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const auto status = write_runtime_catalog(graph, catalog, c.durable);
    ::close(reader);
    EXPECT_EQ(status.has_value(), c.written);
    if (!c.written) {
      // EINVAL is the error fsync gives for a fifo, so this text shows that the flush failed and
      // not the opening or the writing.
      EXPECT_EQ(status.error().message(), "failed to write " + target.string() + ": " +
                                              std::generic_category().message(EINVAL));
      // The failed write also removed its temporary entry. symlink_status looks at the name itself
      // and does not follow a link.
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    }
  }
}

}  // namespace
}  // namespace kw::ir::runtime_catalog_table_test
