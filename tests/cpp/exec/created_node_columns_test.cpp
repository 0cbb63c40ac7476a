/*
 * Checks that a CREATE of nodes stored as whole columns leaves the same result as one stored row
 * by row. make_create and make_create_of build a pattern with its input batches and computed
 * columns, `write` sends them down either road into a TopologyBuilder and flushes it, and the
 * expect_same helpers compare the returned rows and the Parquet files, setting aside the random
 * node UUIDs. Refusal has two stages: creates_node_columns judges the pattern and columns
 * beforehand, and emit_created_node_columns can still decline after a look at the values, in which
 * case the builder must be left as it was.
 */
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "exec/create_kernels.h"
#include "graph_fixture.h"
#include "rel/expr/lower_expr.h"
#include "rel/values/het_value.h"
#include "contract/uuid/uuid.h"
#include "storage/catalog/parquet_io.h"
#include "storage/topology/topology_writer.h"

namespace kw::exec::created_node_columns_test {
namespace {

using testing::TempDir;

// Both roads open their builder with this one time, so the clock cannot make their files differ.
// Seeded nodes use a time one less, which puts them before the CREATE.
constexpr int64_t kTimestamp = 1'700'000'000'000'000;

// Counts up from `first`: 3 rows from 5 give 5, 6, 7, and zero rows give an empty array. Distinct
// values make a swapped or repeated row visible.
std::shared_ptr<arrow::Array> int_column(int64_t first, int64_t rows) {
  arrow::Int64Builder builder;
  for (int64_t i = 0; i < rows; ++i) EXPECT_TRUE(builder.Append(first + i).ok());
  return builder.Finish().ValueOrDie();
}

// The text counterpart of int_column: 2 rows from 4 give "p4" and "p5", so each text can be
// matched to the number in the same row.
std::shared_ptr<arrow::Array> text_column(int64_t first, int64_t rows) {
  arrow::StringBuilder builder;
  for (int64_t i = 0; i < rows; ++i) {
    EXPECT_TRUE(builder.Append("p" + std::to_string(first + i)).ok());
  }
  return builder.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> null_ints(int64_t rows) {
  arrow::Int64Builder builder;
  EXPECT_TRUE(builder.AppendNulls(rows).ok());
  return builder.Finish().ValueOrDie();
}

// One CREATE (:U {...}) over input rows of one Int64 column `x`: its computed properties are the
// columns given per batch, its literals those given.
struct Create {
  CreatePattern pattern;
  // Runs in step with `computed`: entry k there holds the property columns for the rows of batch
  // k, and the row road reads both with one index.
  std::vector<BatchPtr> batches;
  std::vector<ComputedPropertyColumns> computed;
};

Create make_create(const std::vector<int64_t>& batch_rows,
                   const std::vector<std::pair<std::string, ir::LiteralValue>>& literals,
                   const std::vector<std::string>& computed_names,
                   std::vector<std::string> labels = {"U"}) {
  Create out;
  plan::ResolvedNodeSpec spec;
  // The computed columns are filed under the same number 7, here and in the tests that reach into
  // them, so a change has to be made in all these places.
  spec.var = ir::VarId{7};
  // Label ids count from 3, so {"U", "V"} gets 3 and 4. The seeded nodes use the same numbers for
  // these labels, which is what makes them share a label with the created ones.
  for (size_t i = 0; i < labels.size(); ++i) spec.label_ids.push_back(static_cast<uint32_t>(3 + i));
  spec.label_names = labels;
  spec.properties = literals;
  for (const auto& name : computed_names) {
    // The values do not have to come from this expression: both roads are handed finished columns
    // in `computed`. The spec still needs an entry for each name.
    spec.computed_properties.emplace_back(name, relational::lit(arrow::MakeScalar(int64_t{0})));
  }
  const auto input = arrow::schema({arrow::field("x", arrow::int64())});
  // The output row is the input column, then the four node columns, then the literals, then the
  // computed properties. make_create_of relies on the computed fields coming last, since it
  // appends its own.
  arrow::FieldVector fields = input->fields();
  fields.push_back(arrow::field("node_uuid", arrow::fixed_size_binary(16)));
  fields.push_back(arrow::field("node_id", arrow::uint64()));
  fields.push_back(arrow::field("type_id", arrow::uint32()));
  fields.push_back(arrow::field("type_ids", arrow::list(arrow::field("item", arrow::uint32(), false))));
  for (const auto& [name, literal] : literals) {
    fields.push_back(arrow::field(name, ::kw::rel::ir_literal_to_arrow(literal)->type));
  }
  std::map<std::string, bool> text;
  for (const auto& name : computed_names) {
    // The name picks the type: a computed property that starts with "s" is text and any other is
    // Int64. The choice is kept in a map because the field type here and the column built below
    // must agree.
    text[name] = name.starts_with("s");
    fields.push_back(arrow::field(name, text[name] ? arrow::utf8() : arrow::int64()));
  }
  out.pattern.nodes = {spec};
  out.pattern.schema = arrow::schema(fields);
  // Numbering runs on across batches. For 300, 1, 0, 4096 and 77 rows the batches start at 1, 301,
  // 302, 302 and 4398, so no value occurs twice and batches taken in the wrong order would show.
  int64_t first = 1;
  for (const int64_t rows : batch_rows) {
    out.batches.push_back(arrow::RecordBatch::Make(input, rows, {int_column(first, rows)}));
    ComputedPropertyColumns computed;
    for (const auto& name : computed_names) {
      computed[7].emplace_back(name, text[name] ? text_column(first, rows) : int_column(first, rows));
    }
    out.computed.push_back(std::move(computed));
    first += rows;
  }
  return out;
}

// What one road hands back: one output batch per input batch, and counters summed over the whole
// CREATE.
struct Written {
  std::vector<BatchPtr> rows;
  CreateCounters counters;
};

// The CREATE through the builder one node at a time, or as whole columns; then flushed.
Written write(const Create& create, const std::filesystem::path& root, bool columns,
              bool typed = true) {
  auto builder = storage::TopologyBuilder::open(root, typed, kTimestamp);
  EXPECT_TRUE(builder.has_value());
  Written out;
  if (columns) {
    // The result has two layers. An outer failure is an error, while an empty inner value means
    // that the columns declined the rows. These callers expect neither, so both are reported as
    // test failures.
    auto rows = emit_created_node_columns(create.pattern, *builder, create.batches,
                                          create.computed, out.counters);
    EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_TRUE(rows.has_value() && rows->has_value()) << "the columns refused the rows";
    // The guard keeps an absent result from being dereferenced. `rows` then stays empty and the
    // comparison of batch counts fails as well.
    if (rows.has_value() && rows->has_value()) out.rows = std::move(**rows);
  } else {
    // Batches go one by one into the same builder and the same counters, so the single flush below
    // covers the whole CREATE, as it does on the column road. A flush per batch could lay the
    // files out differently.
    for (size_t k = 0; k < create.batches.size(); ++k) {
      auto rows = emit_create_rows(create.pattern, *builder, *create.batches[k], create.computed[k],
                                   {}, nullptr, out.counters);
      EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
      out.rows.push_back(std::move(*rows));
    }
  }
  const auto flushed = storage::flush_topology_builder(*builder);
  EXPECT_TRUE(flushed.has_value()) << flushed.error().to_string();
  return out;
}

// Paths are relative so that two directories can be compared, and sorted because directory
// iteration has no fixed order. Files without the .parquet extension are left out of the
// comparison.
std::vector<std::string> files_under(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().extension() == ".parquet") {
      out.push_back(std::filesystem::relative(entry.path(), root).string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The identity columns hold new random UUIDs on each road: they must be version 7 and ascending,
// and are left out of the comparison.
bool is_identity(const std::string& name) { return name == "node_uuid"; }

// The version of a UUID is the high half of byte 6. memcmp compares the 16 bytes as unsigned
// values from the front, and asking for strictly less also rules out two equal neighbours.
void expect_ascending_v7(const arrow::Array& column) {
  ASSERT_EQ(column.type_id(), arrow::Type::FIXED_SIZE_BINARY);
  const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(column);
  for (int64_t r = 0; r < uuids.length(); ++r) {
    EXPECT_EQ(uuids.GetValue(r)[6] >> 4, 7);
    if (r > 0) {
      EXPECT_LT(std::memcmp(uuids.GetValue(r - 1), uuids.GetValue(r), 16), 0);
    }
  }
}

// Selects by index, so the remaining columns keep their order and a difference in column order
// still shows in the comparison.
std::shared_ptr<arrow::Table> without_identities(const std::shared_ptr<arrow::Table>& table) {
  std::vector<int> kept;
  for (int i = 0; i < table->num_columns(); ++i) {
    if (!is_identity(table->field(i)->name())) kept.push_back(i);
  }
  return table->SelectColumns(kept).ValueOrDie();
}

// The rows later clauses read from either road: the same but for the new identities.
void expect_same_rows(const Written& by_rows, const Written& by_columns) {
  // The batch count must match before the loop, which indexes both sides by k. For the same reason
  // the schemas are asserted equal before the columns are walked with the count taken from `a`.
  ASSERT_EQ(by_rows.rows.size(), by_columns.rows.size());
  for (size_t k = 0; k < by_rows.rows.size(); ++k) {
    const auto& a = *by_rows.rows[k];
    const auto& b = *by_columns.rows[k];
    ASSERT_TRUE(a.schema()->Equals(*b.schema()));
    for (int i = 0; i < a.num_columns(); ++i) {
      if (is_identity(a.schema()->field(i)->name())) continue;
      EXPECT_TRUE(a.column(i)->Equals(*b.column(i))) << a.schema()->field(i)->name();
    }
  }
}

// Equal tables are not enough, since the same rows can be stored in different ways. So the footers
// are compared first, with row groups, schema, key-value metadata, encodings and compression, and
// then the data read back. The assertions on counts come before the loops that use them as bounds
// for both files.
void expect_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  SCOPED_TRACE(a.filename().string());
  const auto open = [](const std::filesystem::path& path) {
    auto file = arrow::io::ReadableFile::Open(path.string()).ValueOrDie();
    return parquet::arrow::OpenFile(file, arrow::default_memory_pool()).ValueOrDie();
  };
  const auto ra = open(a);
  const auto rb = open(b);
  const auto& ma = *ra->parquet_reader()->metadata();
  const auto& mb = *rb->parquet_reader()->metadata();
  ASSERT_EQ(ma.num_row_groups(), mb.num_row_groups());
  ASSERT_EQ(ma.num_columns(), mb.num_columns());
  ASSERT_TRUE(ma.schema()->Equals(*mb.schema()));
  // A file without key-value metadata has a null pointer here, which is turned into an empty
  // string so that two such files compare equal.
  const auto kv = [](const parquet::FileMetaData& m) {
    return m.key_value_metadata() ? m.key_value_metadata()->ToString() : std::string();
  };
  EXPECT_EQ(kv(ma), kv(mb));
  for (int g = 0; g < ma.num_row_groups(); ++g) {
    const auto ga = ma.RowGroup(g);
    const auto gb = mb.RowGroup(g);
    EXPECT_EQ(ga->num_rows(), gb->num_rows());
    for (int c = 0; c < ma.num_columns(); ++c) {
      EXPECT_EQ(ga->ColumnChunk(c)->encodings(), gb->ColumnChunk(c)->encodings()) << c;
      EXPECT_EQ(ga->ColumnChunk(c)->compression(), gb->ColumnChunk(c)->compression()) << c;
    }
  }
  const auto ta = ra->ReadTable().ValueOrDie();
  const auto tb = rb->ReadTable().ValueOrDie();
  // The `true` includes the schema metadata in the comparison; without it, fields that differ just
  // in their metadata would pass.
  ASSERT_TRUE(ta->schema()->Equals(*tb->schema(), true)) << ta->schema()->ToString(true) << "\n"
                                                          << tb->schema()->ToString(true);
  // A table without a node_uuid column is skipped. The chunks are joined first so that the order
  // is also checked across chunk borders, and over stored and new nodes together when the graph
  // was not empty.
  for (const auto& table : {ta, tb}) {
    if (const auto uuids = table->GetColumnByName("node_uuid")) {
      expect_ascending_v7(*arrow::Concatenate(uuids->chunks()).ValueOrDie());
    }
  }
  EXPECT_TRUE(without_identities(ta)->Equals(*without_identities(tb)));
}

TEST(CreatedNodeColumnsTest, WholeColumnsWriteWhatTheRowRoadWrites) {
  struct Case {
    const char* name;
    std::vector<int64_t> batch_rows;
    std::vector<std::pair<std::string, ir::LiteralValue>> literals;
    std::vector<std::string> computed;
    // A label a write knows only by its id stores its properties in the untyped table.
    bool named = true;
  };
  // The sizes include an empty batch and one of a single row between larger ones, so a mistake in
  // the offsets from batch to batch shifts values and fails the comparison.
  const std::vector<Case> cases = {
      {"one computed column", {1000}, {}, {"x"}},
      {"a label known by its id", {700, 20}, {}, {"x"}, false},
      {"batches of several sizes", {300, 1, 0, 4096, 77}, {}, {"x"}},
      {"literals beside computed columns",
       {50, 60},
       {{"kind", ir::LiteralValue::Str{"a"}},
        {"w", ir::LiteralValue::Float{0.5}},
        {"on", ir::LiteralValue::Bool{true}}},
       {"x", "s"}},
      {"literals only", {10}, {{"n", ir::LiteralValue::Int{3}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Create create = make_create(c.batch_rows, c.literals, c.computed);
    // Clearing the names leaves label_ids in place, so the node still has its label, known by
    // number alone.
    if (!c.named) create.pattern.nodes.front().label_names.clear();
    ASSERT_TRUE(creates_node_columns(create.pattern, create.computed));
    TempDir rows_dir, columns_dir;
    const Written by_rows = write(create, rows_dir.path(), false);
    const Written by_columns = write(create, columns_dir.path(), true);
    EXPECT_EQ(by_rows.counters.nodes_created, by_columns.counters.nodes_created);
    EXPECT_EQ(by_rows.counters.properties_set, by_columns.counters.properties_set);
    EXPECT_EQ(by_rows.counters.edges_created, 0u);
    const auto files = files_under(rows_dir.path());
    ASSERT_EQ(files, files_under(columns_dir.path()));
    // Without this check two empty directories would count as equal and the test would pass with
    // nothing written.
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
      expect_same_file(rows_dir.path() / file, columns_dir.path() / file);
    }
    expect_same_rows(by_rows, by_columns);
  }
}

// Nodes stored by the row road before a CREATE: `count` nodes of `label` (type id `type_id`)
// with the properties `make` gives the i-th; one flush per `per_write` nodes.
void seed(const std::filesystem::path& root, bool typed, const std::string& label,
          uint32_t type_id, int count, const std::function<storage::PropertyMap(int)>& make,
          int per_write = 0) {
  // A `per_write` of 0 means a single flush for the whole count. With 34 nodes and 1 per write the
  // loop runs 34 times, each time with a new builder over the same directory, so the stored tables
  // grow write by write.
  const int step = per_write > 0 ? per_write : count;
  for (int first = 0; first < count; first += step) {
    auto builder = storage::TopologyBuilder::open(root, typed, kTimestamp - 1);
    ASSERT_TRUE(builder.has_value());
    // `i` runs over the whole count and does not restart at each write, so `make` sees a different
    // number for each node. The minimum cuts the last write short when the count is not a multiple
    // of the step.
    for (int i = first; i < std::min(count, first + step); ++i) {
      const storage::EntityUuid uuid = Uuid::new_v7().bytes();
      builder->add_topology_node(uuid, type_id);
      auto properties = make(i);
      // An empty map leaves the node in the topology but sets no properties for it, which is how a
      // seed gets nodes without properties.
      if (!properties.empty()) {
        ASSERT_TRUE(builder->set_node_properties(uuid, label, std::move(properties)));
      }
    }
    ASSERT_TRUE(storage::flush_topology_builder(*builder));
  }
}

// If a name is given twice, the later value replaces the earlier one.
storage::PropertyMap props(std::vector<std::pair<std::string, storage::PropertyValue>> values) {
  storage::PropertyMap out;
  for (auto& [name, value] : values) out.insert_or_assign(name, std::move(value));
  return out;
}

// The files of two directories, which must name the same tables.
void expect_same_files(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto files = files_under(a);
  ASSERT_EQ(files, files_under(b));
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) expect_same_file(a / file, b / file);
}

// Over a graph that holds nodes already, the whole columns grow the stored tables as the row
// road does: the same files after the CREATE and after a later write on top of it.
TEST(CreatedNodeColumnsTest, OverStoredNodesWholeColumnsWriteWhatTheRowRoadWrites) {
  using storage::PropertyValue;
  struct Seed {
    const char* name;
    bool typed;
    std::function<void(const std::filesystem::path&, bool)> make;
  };
  // Stored values run from 0 down to -39 for 40 nodes while a CREATE counts up from 1, so stored
  // and new rows cannot be mistaken for each other.
  const auto int_x = [](int i) { return props({{"x", PropertyValue::integer(-i)}}); };
  const std::vector<Seed> seeds = {
      {"the same label", true,
       [&](auto& root, bool typed) { seed(root, typed, "U", 3, 40, int_x); }},
      {"another label", true,
       [&](auto& root, bool typed) { seed(root, typed, "V", 4, 40, int_x); }},
      {"a stored column the new rows lack", true,
       [](auto& root, bool typed) {
         seed(root, typed, "U", 3, 30, [](int i) {
           return props({{"y", PropertyValue::string("y" + std::to_string(i))}});
         });
       }},
      {"stored values of another kind", true,
       [](auto& root, bool typed) {
         // The new rows give `x` as integers and, in one shape, `s` as text, so both names meet a
         // stored column of another kind.
         seed(root, typed, "U", 3, 30, [](int i) {
           return props({{"x", PropertyValue::floating(i + 0.25)},
                         {"s", PropertyValue::integer(i)}});
         });
       }},
      {"a stored list and a date", true,
       [](auto& root, bool typed) {
         seed(root, typed, "U", 3, 20, [](int i) {
           return props({{"l", PropertyValue::list({PropertyValue::integer(i)})},
                         {"d", PropertyValue(storage::DateValue{i})}});
         });
       }},
      {"stored nulls and nodes without properties", true,
       [](auto& root, bool typed) {
         // Thirty nodes fall into three groups of ten: no properties for 0, 3, 6 and so on, an
         // integer for 1, 4, 7, and an explicit null for 2, 5, 8. A null given by name and a
         // property that was not given may be stored differently, so both are present.
         seed(root, typed, "U", 3, 30, [](int i) {
           return i % 3 == 0 ? storage::PropertyMap{}
                             : props({{"x", i % 3 == 1 ? PropertyValue::integer(i)
                                                       : PropertyValue::null()}});
         });
       }},
      {"a node table of many row groups", true,
       [&](auto& root, bool typed) { seed(root, typed, "U", 3, 34, int_x, 1); }},
      {"labels sharing the untyped table", false,
       [](auto& root, bool typed) {
         seed(root, typed, "V", 4, 30, [](int i) {
           return props({{"x", PropertyValue::integer(i)}, {"k", PropertyValue::boolean(true)}});
         });
       }},
      {"another label's text under the same name, untyped", false,
       [](auto& root, bool typed) {
         // In the untyped layout the labels share one table, so this text under `x` meets the
         // integers that a U node brings under the same name.
         seed(root, typed, "V", 4, 30, [](int i) {
           return props({{"x", PropertyValue::string(std::to_string(i))}});
         });
       }},
      {"a batch the whole columns wrote", true,
       [](auto& root, bool typed) {
         // The one seed that is itself written by the column road, so that both roads are also run
         // on top of files it produced.
         auto builder = storage::TopologyBuilder::open(root, typed, kTimestamp - 1);
         ASSERT_TRUE(builder.has_value());
         const Create first = make_create({4500}, {}, {"x", "s"});
         CreateCounters counters;
         const auto made = emit_created_node_columns(first.pattern, *builder, first.batches,
                                                     first.computed, counters);
         ASSERT_TRUE(made.has_value() && made->has_value());
         ASSERT_TRUE(storage::flush_topology_builder(*builder));
       }},
  };
  struct Shape {
    const char* name;
    std::vector<std::pair<std::string, ir::LiteralValue>> literals;
    std::vector<std::string> computed;
    bool named = true;
  };
  const std::vector<Shape> shapes = {
      {"x", {}, {"x"}},
      {"x and text", {}, {"x", "s"}},
      {"literals beside x",
       {{"kind", ir::LiteralValue::Str{"a"}}, {"w", ir::LiteralValue::Float{0.5}},
        {"on", ir::LiteralValue::Bool{true}}},
       {"x"}},
      {"a literal only", {{"y", ir::LiteralValue::Str{"z"}}}, {}},
      {"a label known by its id", {}, {"x"}, false},
  };
  // Ten seeds, five shapes and these two sizes make 100 runs, each with a pair of directories of
  // its own.
  const std::vector<std::vector<int64_t>> sizes = {{50}, {300, 1, 0, 700}};
  for (const auto& s : seeds) {
    // The seed is written once and then copied for both roads. Seeding them separately would draw
    // new UUIDs for each, while with copies both start from the same bytes and a difference has to
    // come from the CREATE.
    TempDir base;
    s.make(base.path(), s.typed);
    for (const auto& shape : shapes) {
      for (const auto& batch_rows : sizes) {
        SCOPED_TRACE(std::string(s.name) + " / " + shape.name + " / " +
                     std::to_string(batch_rows.size()) + " batches");
        Create create = make_create(batch_rows, shape.literals, shape.computed);
        if (!shape.named) create.pattern.nodes.front().label_names.clear();
        ASSERT_TRUE(creates_node_columns(create.pattern, create.computed));
        TempDir rows_dir, columns_dir;
        for (const auto* dir : {&rows_dir, &columns_dir}) {
          std::filesystem::copy(base.path(), dir->path(),
                                std::filesystem::copy_options::recursive);
        }
        const Written by_rows = write(create, rows_dir.path(), false, s.typed);
        const Written by_columns = write(create, columns_dir.path(), true, s.typed);
        EXPECT_EQ(by_rows.counters.nodes_created, by_columns.counters.nodes_created);
        EXPECT_EQ(by_rows.counters.properties_set, by_columns.counters.properties_set);
        expect_same_rows(by_rows, by_columns);
        expect_same_files(rows_dir.path(), columns_dir.path());
        // The next write meets the same tables on either side.
        const Create later = make_create({7}, {}, {"x"});
        // This write takes the row road on both sides. It reads what the two roads left behind, so
        // a difference in stored state that the first comparison missed can still surface here.
        for (const auto* dir : {&rows_dir, &columns_dir}) write(later, dir->path(), false, s.typed);
        expect_same_files(rows_dir.path(), columns_dir.path());
      }
    }
  }
}

// One column of a batch: its name, its type and its cells as JSON.
struct Cells {
  std::string name;
  std::shared_ptr<arrow::DataType> type;
  std::string json;
};

// JSON that does not parse is reported under the column's name and gives a null pointer, which the
// caller tests before asking for the length.
std::shared_ptr<arrow::Array> cells_of(const Cells& cells) {
  auto array = arrow::json::ArrayFromJSONString(cells.type, cells.json);
  EXPECT_TRUE(array.ok()) << cells.name << ": " << array.status().ToString();
  return array.ok() ? *array : nullptr;
}

// One CREATE (:U {...}) whose computed properties are the columns given batch by batch (the same
// names and types in every batch), with the literals given before them.
Create make_create_of(const std::vector<std::vector<Cells>>& batches,
                      const std::vector<std::pair<std::string, ir::LiteralValue>>& literals = {}) {
  std::vector<std::string> names;
  for (const auto& cells : batches.front()) names.push_back(cells.name);
  // make_create is used for the node spec, the fixed columns and the literals; its zero-row
  // batches are thrown away below. The computed names are left out of the call because it would
  // choose their types by name, while here the cells state them.
  Create out = make_create(std::vector<int64_t>(batches.size(), 0), literals, {});
  auto& spec = out.pattern.nodes.front();
  arrow::FieldVector fields = out.pattern.schema->fields();
  // The first batch settles names and types for the whole CREATE, so there must be at least one
  // batch, and the later ones must repeat its columns.
  for (const auto& cells : batches.front()) {
    spec.computed_properties.emplace_back(cells.name,
                                          relational::lit(arrow::MakeScalar(int64_t{0})));
    fields.push_back(arrow::field(cells.name, cells.type));
  }
  out.pattern.schema = arrow::schema(fields);
  out.batches.clear();
  out.computed.clear();
  const auto input = arrow::schema({arrow::field("x", arrow::int64())});
  int64_t first = 1;
  for (const auto& batch : batches) {
    ComputedPropertyColumns computed;
    int64_t rows = 0;
    for (const auto& cells : batch) {
      auto array = cells_of(cells);
      // The length is read before the array is moved into `computed`. The last column decides the
      // row count, so the columns of one batch need equally many cells.
      rows = array ? array->length() : 0;
      computed[7].emplace_back(cells.name, std::move(array));
    }
    out.batches.push_back(arrow::RecordBatch::Make(input, rows, {int_column(first, rows)}));
    out.computed.push_back(std::move(computed));
    first += rows;
  }
  return out;
}

// Heterogeneous values as a column of records with optional fields gives them.
std::string het_int(int64_t v) {
  // For 7 the record is {"__het_key":7,"__het_tag":0,"__het_int":7}. The fields it leaves out read
  // back as null, just as with optional fields.
  return R"({"__het_key":)" + std::to_string(v) + R"(,"__het_tag":0,"__het_int":)" +
         std::to_string(v) + "}";
}
// Like het_int, but with tag 1. std::to_string prints six decimals, so 2.5 becomes 2.500000;
// values that need more digits would be rounded.
std::string het_float(double v) {
  return R"({"__het_key":)" + std::to_string(v) + R"(,"__het_tag":1,"__het_float":)" +
         std::to_string(v) + "}";
}
// The text goes between the quotes as it is, without escaping, so it must not contain a quote or a
// backslash. Unlike the numbers, it carries no key.
std::string het_text(const std::string& v) { return R"({"__het_tag":2,"__het_str":")" + v + "\"}"; }
// The items are records already written as JSON, made by the helpers above. No items give an empty
// list, which is a present value and not a null.
std::string het_list(const std::vector<std::string>& items) {
  std::string out = R"({"__het_tag":4,"__het_list":[)";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}
// The cells are joined as they are, so the word null among them makes a null cell: {"null",
// het_text("b")} gives two rows of which the first is null.
std::string json_list(const std::vector<std::string>& cells) {
  std::string out = "[";
  for (size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + cells[i];
  return out + "]";
}

// Rows with missing keys, nulls, lists, dates and values of mixed kinds take the whole columns,
// which store what the row road stores: the same files, over an empty graph and over stored
// nodes, and the same rows and counters.
TEST(CreatedNodeColumnsTest, ColumnsOfNullsListsDatesAndMixedKindsWriteWhatTheRowRoadWrites) {
  const auto i64 = arrow::int64();
  const auto text = arrow::utf8();
  // Cells that hold plain values use the type made with 0; those that hold lists use the one made
  // with 1.
  const auto het0 = ::kw::rel::het_value_type(0);
  const auto het1 = ::kw::rel::het_value_type(1);
  const auto date = arrow::struct_({arrow::field("epoch_day", i64)});
  const auto datetime =
      arrow::struct_({arrow::field("date", i64),
                      arrow::field("time", arrow::time64(arrow::TimeUnit::NANO)),
                      arrow::field("offset", arrow::int32()), arrow::field("zone", text)});
  const auto duration = arrow::struct_({arrow::field("months", i64), arrow::field("days", i64),
                                        arrow::field("seconds", i64), arrow::field("nanos", i64)});
  const auto stamp = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  // The outer list is the batches, the inner one the columns of a batch. Literals are optional and
  // come before the computed columns in the output.
  struct Case {
    const char* name;
    std::vector<std::vector<Cells>> batches;
    std::vector<std::pair<std::string, ir::LiteralValue>> literals = {};
  };
  // Nulls are placed where they could mislead a writer that looks at the first row or first batch
  // alone: a name missing from row 1, a column whose first batch is entirely null, a name that
  // holds integers in one batch and text in the next. Wherever a column has nulls, another column
  // has a value in the same row, so no row is left without properties.
  const std::vector<Case> cases = {
      {"nulls, and a name the first row lacks that sorts first",
       {{{"b", i64, "[1, 2, 3]"}, {"a", text, R"([null, "x", null])"}},
        {{"b", i64, "[4, null]"}, {"a", text, R"(["y", "z"])"}}}},
      {"a column that no row gives", {{{"id", i64, "[1, 2]"}, {"n", i64, "[null, null]"}}}},
      {"a column given in one batch only",
       {{{"id", i64, "[1, 2]"}, {"s", text, "[null, null]"}},
        {{"id", i64, "[3]"}, {"s", text, R"(["c"])"}}}},
      {"records with optional fields",
       {{{"id", het0, json_list({het_int(1), het_int(2), het_int(3)})},
         {"s", het0, json_list({"null", het_text("b"), "null"})},
         {"x", het0, json_list({het_float(0.5), "null", het_float(1.5)})}}}},
      {"ints and text under one name",
       {{{"id", i64, "[1, 2, 3]"}, {"v", het0, json_list({het_int(1), het_text("t"), "null"})}}}},
      {"ints and floats under one name",
       {{{"v", het0, json_list({het_int(1), het_float(2.5)})}}}},
      {"kinds that differ from batch to batch",
       {{{"id", i64, "[1, 2]"}, {"v", het0, json_list({het_int(1), het_int(2)})}},
        {{"id", i64, "[3, 4]"}, {"v", het0, json_list({het_text("a"), "null"})}}}},
      {"lists with nulls, empty lists and null items",
       {{{"id", i64, "[1, 2, 3, 4]"},
         {"l", arrow::list(i64), "[[1, 2], null, [], [null, 3]]"},
         {"t", arrow::list(text), R"([["a"], ["b", null], null, []])"}}}},
      {"lists that hold no typed item",
       {{{"id", i64, "[1, 2, 3]"}, {"l", arrow::list(i64), "[[], [null], null]"}}}},
      {"lists of mixed items",
       {{{"id", i64, "[1, 2]"},
         {"l", het1, json_list({het_list({het_int(1), het_text("a")}), het_list({})})}}}},
      {"dates with nulls",
       {{{"id", i64, "[1, 2, 3]"},
         {"d", date, R"([{"epoch_day": 5}, null, {"epoch_day": -3}])"}}}},
      {"datetimes, durations and timestamps",
       {{{"id", i64, "[1, 2, 3]"},
         {"dt", datetime,
          R"([{"date": 1, "time": 5, "offset": 3600, "zone": "Europe/Paris"},
              {"date": 2, "time": 0, "offset": 0, "zone": ""}, null])"},
         {"du", duration, R"([{"months": 1, "days": 2, "seconds": 3, "nanos": 4}, null, null])"},
         {"ts", stamp, "[0, null, 1700000000000000]"}}}},
      {"a list and a date literal beside computed columns",
       {{{"id", i64, "[1, 2]"}, {"s", text, R"([null, "b"])"}}},
       {{"tags", ir::LiteralValue::List{{ir::LiteralValue::Str{"a"}, ir::LiteralValue::Int{2}}}},
        {"day", ir::LiteralValue::Date{19000}}}},
  };
  using storage::PropertyValue;
  struct Seed {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Seed> seeds = {
      {"an empty graph", [](const std::filesystem::path&) {}},
      {"stored values of other kinds under the same names",
       [](const std::filesystem::path& root) {
         // Here `s`, `v` and `l` are stored as integers, text and lists of text, while the cases
         // bring text, integers and lists of integers among others, so the tables have to take in
         // both kinds.
         seed(root, true, "U", 3, 20, [](int i) {
           return props({{"s", PropertyValue::integer(i)}, {"v", PropertyValue::string("w")},
                         {"l", PropertyValue::list({PropertyValue::string("q")})},
                         {"d", PropertyValue(storage::DateValue{i})}});
         });
       }},
      {"stored values of the same kinds",
       [](const std::filesystem::path& root) {
         // The kinds match the cases for `id` and `d` and for the integer lists under `l`, while
         // `z` is given by no case, so the new rows have to leave a stored column empty.
         seed(root, true, "U", 3, 20, [](int i) {
           return props({{"id", PropertyValue::integer(-i)},
                         {"l", PropertyValue::list({PropertyValue::integer(i)})},
                         {"d", PropertyValue(storage::DateValue{i})},
                         {"z", PropertyValue::boolean(true)}});
         });
       }},
  };
  for (const auto& c : cases) {
    // Built once per case and used for each seed and road, so the inputs are identical and just
    // the starting graph changes.
    const Create create = make_create_of(c.batches, c.literals);
    for (const auto& s : seeds) {
      SCOPED_TRACE(std::string(c.name) + " / " + s.name);
      ASSERT_TRUE(creates_node_columns(create.pattern, create.computed));
      TempDir base, rows_dir, columns_dir;
      s.make(base.path());
      for (const auto* dir : {&rows_dir, &columns_dir}) {
        // For the empty graph there is nothing to copy, and both roads start from an empty
        // directory.
        std::filesystem::copy(base.path(), dir->path(), std::filesystem::copy_options::recursive);
      }
      const Written by_rows = write(create, rows_dir.path(), false);
      const Written by_columns = write(create, columns_dir.path(), true);
      EXPECT_EQ(by_rows.counters.nodes_created, by_columns.counters.nodes_created);
      EXPECT_EQ(by_rows.counters.properties_set, by_columns.counters.properties_set);
      expect_same_rows(by_rows, by_columns);
      expect_same_files(rows_dir.path(), columns_dir.path());
    }
  }
}

// Values the whole columns cannot stand for leave the rows to the row road before the builder
// holds anything of them.
TEST(CreatedNodeColumnsTest, ValuesTheColumnsCannotStandForLeaveTheBuilderUntouched) {
  const auto het0 = ::kw::rel::het_value_type(0);
  const auto i64 = arrow::int64();
  struct Case {
    const char* name;
    std::vector<Cells> cells;
  };
  // The first case has a second row whose tag announces an integer but which has no integer field.
  // It is neither null nor a value, and the good first row must not be stored on its own either.
  const std::vector<Case> cases = {
      {"a present value that holds nothing",
       {{"id", i64, "[1, 2]"}, {"v", het0, json_list({het_int(1), R"({"__het_tag":0})"})}}},
      {"a UUID",
       {{"id", i64, "[1]"}, {"u", arrow::fixed_size_binary(16), R"(["0123456789abcdef"])"}}},
      {"a map",
       {{"id", i64, "[1]"},
        {"m", ::kw::rel::het_value_type(1),
         R"([{"__het_tag":5,"__het_map":[
               {"__het_mkey":"k","__het_mval":{"__het_tag":0,"__het_int":1}}]}])"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Create create = make_create_of({c.cells});
    // These columns pass the check made beforehand; it is the look at the values during the emit
    // that turns them down.
    ASSERT_TRUE(creates_node_columns(create.pattern, create.computed));
    TempDir root;
    auto builder = storage::TopologyBuilder::open(root.path(), true, kTimestamp);
    ASSERT_TRUE(builder.has_value());
    // Taken before the attempt, so that the comparison below shows whether any node id was handed
    // out.
    const uint64_t next = builder->next_node_id();
    CreateCounters counters;
    const auto made = emit_created_node_columns(create.pattern, *builder, create.batches,
                                                create.computed, counters);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    // Declining is not an error: the outer result holds a value and the inner one is empty. With
    // the next id, the columnar groups and the counters unchanged, a caller can send the same rows
    // down the row road with the same builder, and no node is created or counted twice.
    EXPECT_FALSE(made->has_value());
    EXPECT_EQ(builder->next_node_id(), next);
    EXPECT_FALSE(builder->has_columnar_groups());
    EXPECT_EQ(counters.nodes_created, 0u);
    EXPECT_EQ(counters.properties_set, 0u);
  }
}

TEST(CreatedNodeColumnsTest, RowsTheColumnsCannotStandForTakeTheRowRoad) {
  const auto with_nulls = [] {
    Create create = make_create({4, 4}, {}, {"x"});
    // The indexes pick batch 1, variable 7 and its first property. As `x` is the only property,
    // rows 5 to 8 are left without any value, unlike the accepted cases with nulls, where another
    // column fills the row.
    create.computed[1][7][0].second = null_ints(4);
    return create;
  };
  struct Case {
    const char* name;
    Create create;
  };
  const std::vector<Case> cases = {
      {"a null value", with_nulls()},
      {"no property", make_create({4}, {}, {})},
      {"two labels", make_create({4}, {}, {"x"}, {"U", "V"})},
      {"a null literal", make_create({4}, {{"n", ir::LiteralValue::Null{}}}, {"x"})},
      {"a name given twice", make_create({4}, {{"x", ir::LiteralValue::Int{1}}}, {"x"})},
  };
  // No builder is opened here: the pattern and its columns are enough for these refusals. One
  // unfit batch, literal or label is enough to send the whole CREATE to the row road.
  for (const auto& c : cases) {
    EXPECT_FALSE(creates_node_columns(c.create.pattern, c.create.computed)) << c.name;
  }
}

}  // namespace
}  // namespace kw::exec::created_node_columns_test
