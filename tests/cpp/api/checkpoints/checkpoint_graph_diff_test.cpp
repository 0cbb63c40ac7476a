/*
 * Pins the bytes behind logical graph fingerprints and checks how records are collected from an
 * engine. The value tests hash one array slot and compare the digest with a SHA-256 over bytes
 * written out by hand, or with the hash of the same value stored another way. Others hold
 * append_scalar_text to the text that Arrow's own Scalar::ToString gives. The last tests
 * fingerprint a whole record and collect the nodes and edges of small graphs, including under a
 * cancelled token.
 */
#include "api/checkpoints/checkpoint_graph_diff.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>

#include "api/engine/engine_test_util.h"
#include "api/query/statement_entry.h"

namespace kw::api::checkpoint_graph_diff_test {
namespace {

// Big-endian: the first character takes the top byte, so u64(7) is seven zero bytes followed by
// 0x07.
std::string u64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (56 - 8 * i));
  return out;
}

// The length goes in front so that neighbouring texts cannot run together: "ab" then "c" gives
// other bytes than "a" then "bc".
std::string named(std::string_view name) { return u64(name.size()) + std::string(name); }

// Row r gets first + r in byte 0 and zeros elsewhere. The sum is cut to one byte, so the values
// are distinct for up to 256 rows.
std::shared_ptr<arrow::Array> uuid_array(int64_t rows, uint8_t first) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  for (int64_t r = 0; r < rows; ++r) {
    std::array<uint8_t, 16> bytes{};
    bytes[0] = static_cast<uint8_t>(first + r);
    EXPECT_TRUE(b.Append(bytes.data()).ok());
  }
  return *b.Finish();
}

// Lists of int64 from JSON-like rows: nullopt is a null list.
std::shared_ptr<arrow::Array> list_array(const std::vector<std::optional<std::vector<int64_t>>>& rows) {
  // The list builder shares this child builder. A list is opened with b.Append() and its elements
  // are then appended to the child directly, so that call must come before the elements.
  auto values = std::make_shared<arrow::Int64Builder>();
  arrow::ListBuilder b(arrow::default_memory_pool(), values);
  for (const auto& row : rows) {
    // A null list and an empty one are different rows: nullopt clears the validity bit, while an
    // empty vector makes a valid list of length 0.
    if (!row) {
      EXPECT_TRUE(b.AppendNull().ok());
      continue;
    }
    EXPECT_TRUE(b.Append().ok());
    for (const int64_t v : *row) EXPECT_TRUE(values->Append(v).ok());
  }
  return *b.Finish();
}

// The array's own type is passed, so the declared and the actual shape agree here. The test of
// mismatched shapes calls the hash function directly for that reason. A failure is recorded, yet a
// digest is still returned.
Sha256Digest hash_one(const arrow::Array& array, int64_t row) {
  Sha256Hasher hasher;
  EXPECT_TRUE(hash_logical_graph_value(hasher, *array.type(), array, row));
  return hasher.finish();
}

TEST(LogicalGraphValueTest, EncodingOfNullsListsAndScalars) {
  const auto lists = list_array({std::vector<int64_t>{}, std::nullopt, std::vector<int64_t>{7}});
  struct Case {
    int64_t row;
    std::string bytes;
  };
  // A null is a single zero byte. Any other value starts with byte 1 and the name of its kind; a
  // list adds its length in eight bytes and then its elements, encoded by the same rules. So [7]
  // is 1, "list", u64(1), then 1, "scalar", u64(1), "7". The explicit string lengths are needed
  // because a literal that starts with a zero byte would otherwise give an empty string.
  const Case cases[] = {
      {0, std::string("\x01list", 5) + u64(0)},
      {1, std::string("\x00", 1)},
      {2, std::string("\x01list", 5) + u64(1) + std::string("\x01scalar", 7) + named("7")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(hash_one(*lists, c.row), sha256(c.bytes));
  }
  // Without the leading byte an empty list and a null one could be confused.
  EXPECT_NE(hash_one(*lists, 0), hash_one(*lists, 1));
}

TEST(LogicalGraphValueTest, StructFieldsGoInNameOrderAndNullStructsAreNotVisited) {
  const auto b = *arrow::MakeArrayFromScalar(arrow::Int64Scalar(2), 2);
  const auto a = *arrow::MakeArrayFromScalar(arrow::StringScalar("x"), 2);
  std::shared_ptr<arrow::Buffer> validity = *arrow::AllocateBitmap(2);
  // A freshly allocated bitmap has no promised contents, so both bits are written: row 0 valid,
  // row 1 null.
  arrow::bit_util::SetBit(validity->mutable_data(), 0);
  arrow::bit_util::ClearBit(validity->mutable_data(), 1);
  const auto ba = *arrow::StructArray::Make({b, a}, std::vector<std::string>{"b", "a"}, validity);
  const auto ab = *arrow::StructArray::Make({a, b}, std::vector<std::string>{"a", "b"});
  // The two arrays hold the same fields in opposite order and must hash alike.
  EXPECT_EQ(hash_one(*ba, 0), hash_one(*ab, 0));
  // Each field is written as its length-prefixed name followed by its encoded value, "a" before
  // "b" although "b" is stored first. Unlike a list, a struct writes no count.
  EXPECT_EQ(hash_one(*ba, 0), sha256(std::string("\x01struct", 7) + named("a") +
                                     std::string("\x01scalar", 7) + named("x") + named("b") +
                                     std::string("\x01scalar", 7) + named("2")));
  // The children still hold 2 and "x" in row 1, so a digest of the lone null byte shows that they
  // were not read.
  EXPECT_EQ(hash_one(*ba, 1), sha256(std::string("\x00", 1)));
}

// Heterogeneous maps are lists of key/value entries; the stored order of the entries must not
// change the fingerprint, while a changed value must.
TEST(LogicalGraphValueTest, HeterogeneousMapEntriesHashInKeyOrder) {
  auto entry_type = arrow::struct_({arrow::field("__het_mkey", arrow::utf8(), false),
                                    arrow::field("__het_mval", arrow::int64())});
  auto build = [&](const std::vector<std::pair<std::string, int64_t>>& entries) {
    auto keys = std::make_shared<arrow::StringBuilder>();
    auto vals = std::make_shared<arrow::Int64Builder>();
    // The struct builder shares the key and value builders. Each entry therefore takes three
    // appends, one for the struct slot, one for the key and one for the value, and all three must
    // stay in step.
    auto structs = std::make_shared<arrow::StructBuilder>(
        entry_type, arrow::default_memory_pool(),
        std::vector<std::shared_ptr<arrow::ArrayBuilder>>{keys, vals});
    arrow::ListBuilder list(arrow::default_memory_pool(), structs,
                            arrow::list(arrow::field("item", entry_type)));
    EXPECT_TRUE(list.Append().ok());
    for (const auto& [k, v] : entries) {
      EXPECT_TRUE(structs->Append().ok());
      EXPECT_TRUE(keys->Append(k).ok());
      EXPECT_TRUE(vals->Append(v).ok());
    }
    return *list.Finish();
  };
  const auto sorted = hash_one(*build({{"a", 1}, {"b", 2}, {"c", 3}}), 0);
  EXPECT_EQ(hash_one(*build({{"c", 3}, {"a", 1}, {"b", 2}}), 0), sorted);
  EXPECT_EQ(hash_one(*build({{"b", 2}, {"c", 3}, {"a", 1}}), 0), sorted);
  // The keys are the same and one value differs.
  EXPECT_NE(hash_one(*build({{"a", 1}, {"b", 2}, {"c", 4}}), 0), sorted);
  // The values of "a" and "b" are swapped. Both the set of keys and the set of values are
  // unchanged, so this fails if keys and values are hashed without being tied to each other.
  EXPECT_NE(hash_one(*build({{"a", 2}, {"b", 1}, {"c", 3}}), 0), sorted);
}

TEST(LogicalGraphValueTest, ArrayOfAnotherShapeIsRefused) {
  // One int64 array is offered under three nested types. The declared type decides which message
  // comes back, and the mismatch must be reported rather than the array read as something it is
  // not.
  const auto ints = *arrow::MakeArrayFromScalar(arrow::Int64Scalar(1), 1);
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string message;
  };
  const Case cases[] = {
      {arrow::list(arrow::int64()), "logical graph list is incompatible"},
      {arrow::large_list(arrow::int64()), "logical graph large list is incompatible"},
      {arrow::struct_({arrow::field("a", arrow::int64())}), "logical graph struct is incompatible"},
  };
  for (const auto& c : cases) {
    Sha256Hasher hasher;
    const auto status = hash_logical_graph_value(hasher, *c.type, *ints, 0);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message);
  }
}

// The kinds written without a scalar must read exactly as Scalar::ToString renders them.
TEST(LogicalGraphValueTest, DirectScalarTextIsTheScalarsOwnText) {
  // The values sit at the edges of their types: the lowest and highest integers, an empty string,
  // text with quotes, a newline and a non-ASCII letter, and binary with zero bytes inside. The
  // 16-byte literal is split into pieces because the letters A to F straight after \x00 would be
  // read as part of the hex escape; its pieces count 2 + 13 + 1 = 16.
  const std::shared_ptr<arrow::Scalar> values[] = {
      std::make_shared<arrow::Int8Scalar>(-128),
      std::make_shared<arrow::Int8Scalar>(127),
      std::make_shared<arrow::Int16Scalar>(-32768),
      std::make_shared<arrow::Int32Scalar>(0),
      std::make_shared<arrow::Int64Scalar>(std::numeric_limits<int64_t>::min()),
      std::make_shared<arrow::Int64Scalar>(std::numeric_limits<int64_t>::max()),
      std::make_shared<arrow::UInt8Scalar>(255),
      std::make_shared<arrow::UInt16Scalar>(65535),
      std::make_shared<arrow::UInt32Scalar>(4294967295u),
      std::make_shared<arrow::UInt64Scalar>(std::numeric_limits<uint64_t>::max()),
      std::make_shared<arrow::BooleanScalar>(true),
      std::make_shared<arrow::BooleanScalar>(false),
      std::make_shared<arrow::StringScalar>(""),
      std::make_shared<arrow::StringScalar>("zoë \"quoted\"\n"),
      std::make_shared<arrow::LargeStringScalar>("large"),
      std::make_shared<arrow::BinaryScalar>(arrow::Buffer::FromString(std::string("\xff\x00\xc3", 3))),
      std::make_shared<arrow::LargeBinaryScalar>(arrow::Buffer::FromString("text")),
      std::make_shared<arrow::FixedSizeBinaryScalar>(
          arrow::Buffer::FromString(std::string("\x80\x00" "ABCDEFGHIJKLM" "\xff", 16)),
          arrow::fixed_size_binary(16)),
      std::make_shared<arrow::FixedSizeBinaryScalar>(arrow::Buffer::FromString("0123456789abcdef"),
                                                     arrow::fixed_size_binary(16)),
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value->type->ToString() + " " + value->ToString());
    // Row 1 of two equal rows is read, so widths and offsets have to be applied to reach the
    // value.
    const auto array = *arrow::MakeArrayFromScalar(*value, 2);
    std::string text;
    // Fatal if refused, since there would then be no text worth comparing.
    ASSERT_TRUE(append_scalar_text(*array, 1, text));
    EXPECT_EQ(text, value->ToString());
  }
}

// The property values of a query: dense unions of scalars, lists and maps of them.
TEST(LogicalGraphValueTest, DirectTextOfUnionsListsAndMapsIsTheScalarsOwnText) {
  // The type codes equal the child positions, so the code given to leaves.Append() below is also
  // the index of the child builder that must receive the value.
  const auto leaf = arrow::dense_union({arrow::field("int", arrow::int64()),
                                        arrow::field("float", arrow::float64()),
                                        arrow::field("string", arrow::utf8()),
                                        arrow::field("bool", arrow::boolean())},
                                       {0, 1, 2, 3});
  auto made = *arrow::MakeBuilder(leaf);
  // These casts rely on the field order of leaf: int, float, string, bool. Changing that order
  // means changing them as well. The references belong to made and must not outlive it.
  auto& leaves = static_cast<arrow::DenseUnionBuilder&>(*made);
  auto& ints = static_cast<arrow::Int64Builder&>(*leaves.child_builder(0));
  auto& floats = static_cast<arrow::DoubleBuilder&>(*leaves.child_builder(1));
  auto& texts = static_cast<arrow::StringBuilder&>(*leaves.child_builder(2));
  auto& bools = static_cast<arrow::BooleanBuilder&>(*leaves.child_builder(3));
  // 0: 5, 1: "x", 2: true, 3: int null, 4: 0.1, 5: -7, 6: "", 7: false
  ASSERT_TRUE(leaves.Append(0).ok() && ints.Append(5).ok());
  // Each slot takes two appends, the type code on the union and then the value on the matching
  // child, which keeps the dense offsets right.
  ASSERT_TRUE(leaves.Append(2).ok() && texts.Append("x").ok());
  ASSERT_TRUE(leaves.Append(3).ok() && bools.Append(true).ok());
  // A dense union has no validity bitmap of its own, so the null lives in the int child while the
  // union slot itself looks filled.
  ASSERT_TRUE(leaves.Append(0).ok() && ints.AppendNull().ok());
  ASSERT_TRUE(leaves.Append(1).ok() && floats.Append(0.1).ok());
  ASSERT_TRUE(leaves.Append(0).ok() && ints.Append(-7).ok());
  ASSERT_TRUE(leaves.Append(2).ok() && texts.Append("").ok());
  ASSERT_TRUE(leaves.Append(3).ok() && bools.Append(false).ok());
  const auto values = *leaves.Finish();
  // n lists need n + 1 offsets, and two equal neighbours make an empty one: 0, 4, 4 gives a first
  // list with slots 0 to 3 and a second with none.
  const auto offsets = [](std::vector<int32_t> v) {
    arrow::Int32Builder b;
    EXPECT_TRUE(b.AppendValues(v).ok());
    return *b.Finish();
  };
  // Lists [0,1,2,3] [] [5,6,7] [3] [4]; maps {a:0,b:1} {} {c:2,d:3,e:5} {f:4}.
  const auto lists = *arrow::ListArray::FromArrays(*offsets({0, 4, 4, 7, 7, 8}),
                                                   *values->Slice(0, 8));
  arrow::StringBuilder key_builder;
  for (const char* k : {"a", "b", "c", "d", "e", "f"}) ASSERT_TRUE(key_builder.Append(k).ok());
  const auto keys = *key_builder.Finish();
  arrow::Int32Builder picks;
  ASSERT_TRUE(picks.AppendValues(std::vector<int32_t>{0, 1, 2, 3, 5, 4}).ok());
  // Slots 4 and 5 change places, so the float ends up alone under key "f". The maps are then {a:
  // 5, b: "x"}, {}, {c: true, d: null, e: -7} and {f: 0.1}.
  const auto map_items = *arrow::compute::Take(*values, **picks.Finish());
  const auto maps = *arrow::MapArray::FromArrays(offsets({0, 2, 2, 5, 6}), keys,
                                                 map_items);
  struct Case {
    const char* name;
    std::shared_ptr<arrow::Array> array;
    int64_t row;
    bool direct;  // false: only a scalar renders it
  };
  // Several lists are built over slices that do not start at slot 0, so the slice offset must be
  // honoured when type codes and child values are looked up. Slice(3, 2) holds the null int and
  // 0.1, Slice(5, 3) holds -7, "" and false, and Slice(2, 2) holds true and the null.
  const Case cases[] = {
      {"union int", values, 0, true},
      {"union text", values, 1, true},
      {"union bool", values, 2, true},
      {"union with a null child", values, 3, true},
      {"union float", values, 4, true},
      {"list of unions", lists, 0, true},
      {"list holding a float", *arrow::ListArray::FromArrays(*offsets({0, 2}),
                                                             *values->Slice(3, 2)),
       0, true},
      {"empty list", lists, 1, true},
      {"list of unions without floats", *arrow::ListArray::FromArrays(*offsets({0, 3}),
                                                                      *values->Slice(5, 3)),
       0, true},
      {"list holding a null union", *arrow::ListArray::FromArrays(*offsets({0, 2}),
                                                                  *values->Slice(2, 2)),
       0, true},
      {"map", maps, 0, true},
      {"empty map", maps, 1, true},
      {"map with a null item", maps, 2, true},
      {"map holding a float", maps, 3, true},
      // Leaves with no text of their own here render as their scalars do.
      {"list of dates", *arrow::ListArray::FromArrays(
                            *offsets({0, 2}), **arrow::MakeArrayFromScalar(
                                                  arrow::Date32Scalar(19000), 2)),
       0, true},
      {"union of a timestamp",
       *arrow::DenseUnionArray::Make(
           **arrow::MakeArrayFromScalar(arrow::Int8Scalar(0), 1), *offsets({0}),
           {*arrow::MakeArrayFromScalar(
               arrow::TimestampScalar(1'700'000'000'123'456,
                                      arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")),
               1)},
           std::vector<std::string>{"ts"}),
       0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text is asked of Arrow at run time, so this test compares two renderings and
    // fixes neither. The golden fingerprint further down is what pins the text itself.
    const std::string expected = (*c.array->GetScalar(c.row))->ToString();
    std::string text;
    const bool direct = append_scalar_text(*c.array, c.row, text);
    EXPECT_EQ(direct, c.direct) << expected;
    if (direct) {
      EXPECT_EQ(text, expected);
    }
  }
}

// A property map shows its entries in key order, whatever order its table's columns had: the
// same entries stored in another order give the text and the fingerprint of the sorted map.
TEST(LogicalGraphValueTest, MapEntriesGoInKeyOrderWhateverTheirStoredOrder) {
  const auto item = arrow::dense_union(
      {arrow::field("int", arrow::int64()), arrow::field("float", arrow::float64())}, {0, 1});
  const auto map_type = arrow::map(arrow::utf8(), item);
  // The map sits inside a union, so the key order has to hold for a map reached through another
  // type and not only for one at the top.
  const auto outer = arrow::dense_union({arrow::field("map", map_type)}, {0});
  // Each row's entries as (key, int or float).
  using Entry = std::pair<std::string, std::variant<int64_t, double>>;
  // Builds one array with one map per row and keeps the entries in the order given; nothing is
  // sorted here.
  const auto make = [&](const std::vector<std::vector<Entry>>& rows) {
    auto made = *arrow::MakeBuilder(outer);
    auto& unions = static_cast<arrow::DenseUnionBuilder&>(*made);
    auto& maps = static_cast<arrow::MapBuilder&>(*unions.child_builder(0));
    auto& keys = static_cast<arrow::StringBuilder&>(*maps.key_builder());
    auto& items = static_cast<arrow::DenseUnionBuilder&>(*maps.item_builder());
    auto& ints = static_cast<arrow::Int64Builder&>(*items.child_builder(0));
    auto& floats = static_cast<arrow::DoubleBuilder&>(*items.child_builder(1));
    for (const auto& row : rows) {
      // The union slot and the map are opened before any entry is added, because opening the map
      // fixes where its entries begin.
      EXPECT_TRUE(unions.Append(0).ok() && maps.Append().ok());
      for (const auto& [key, value] : row) {
        EXPECT_TRUE(keys.Append(key).ok());
        // The variant's alternative selects the union child: code 0 for an integer, code 1 for a
        // double. Each key must be matched by exactly one item.
        if (const auto* i = std::get_if<int64_t>(&value)) {
          EXPECT_TRUE(items.Append(0).ok() && ints.Append(*i).ok());
        } else {
          EXPECT_TRUE(items.Append(1).ok() && floats.Append(std::get<double>(value)).ok());
        }
      }
    }
    return *unions.Finish();
  };
  struct Case {
    const char* name;
    std::vector<Entry> stored;
    std::vector<Entry> sorted;
  };
  const Case cases[] = {
      {"two entries reversed", {{"b", int64_t{2}}, {"a", int64_t{1}}},
       {{"a", int64_t{1}}, {"b", int64_t{2}}}},
      {"a float among them", {{"z", 0.5}, {"k", int64_t{1}}, {"a", int64_t{3}}},
       {{"a", int64_t{3}}, {"k", int64_t{1}}, {"z", 0.5}}},
      // Byte order: upper case before lower case, a prefix before what it starts, UTF-8
      // lead bytes after ASCII.
      {"byte order of keys", {{"\xc3\xa9", int64_t{1}}, {"ab", int64_t{2}}, {"a", int64_t{3}},
                              {"B", int64_t{4}}},
       {{"B", int64_t{4}}, {"a", int64_t{3}}, {"ab", int64_t{2}}, {"\xc3\xa9", int64_t{1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Row 0 holds the entries as stored and row 1 the same entries sorted, so both orders go
    // through one array.
    const auto values = make({c.stored, c.sorted});
    std::string stored_text, sorted_text;
    ASSERT_TRUE(append_scalar_text(*values, 0, stored_text));
    ASSERT_TRUE(append_scalar_text(*values, 1, sorted_text));
    EXPECT_EQ(stored_text, sorted_text);
    // Arrow renders map entries in their stored order, so just the sorted row can be held against
    // its text.
    EXPECT_EQ(sorted_text, (*values->GetScalar(1))->ToString());
    // The digests must agree as well, because a fingerprint that followed the stored order would
    // report equal maps as changed.
    EXPECT_EQ(hash_one(*values, 0), hash_one(*values, 1));
  }
}

// The fingerprint of a row holding every kind of column a node query returns, pinned so that
// an Arrow upgrade that renders scalars differently shows up here.
TEST(LogicalGraphValueTest, GoldenRecordFingerprint) {
  auto ts = *arrow::MakeArrayFromScalar(
      arrow::TimestampScalar(1'700'000'000'123'456, arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")),
      1);
  // Called on the spot, the lambda returns a one-row list column holding ["Person"].
  const auto labels = [] {
    auto values = std::make_shared<arrow::StringBuilder>();
    arrow::ListBuilder b(arrow::default_memory_pool(), values);
    EXPECT_TRUE(b.Append().ok());
    EXPECT_TRUE(values->Append("Person").ok());
    return *b.Finish();
  }();
  // One value of each kind: integer, double, text with a non-ASCII letter, boolean, date,
  // timestamp, list and a null string. The array order must match the names given to the struct
  // below.
  const arrow::ArrayVector props = {
      *arrow::MakeArrayFromScalar(arrow::Int64Scalar(-42), 1),
      *arrow::MakeArrayFromScalar(arrow::DoubleScalar(0.1), 1),
      *arrow::MakeArrayFromScalar(arrow::StringScalar("zoë"), 1),
      *arrow::MakeArrayFromScalar(arrow::BooleanScalar(true), 1),
      *arrow::MakeArrayFromScalar(arrow::Date32Scalar(19000), 1),
      ts,
      list_array({std::vector<int64_t>{1, 2}}),
      *arrow::MakeArrayOfNull(arrow::utf8(), 1),
  };
  // The names are deliberately left in stored order, since the struct encoding sorts fields by
  // name anyway.
  const auto properties = *arrow::StructArray::Make(
      props, std::vector<std::string>{"i", "f", "s", "b", "d", "t", "l", "n"});
  const auto schema = arrow::schema({arrow::field("record_uuid", arrow::fixed_size_binary(16)),
                                     arrow::field("labels", labels->type()),
                                     arrow::field("properties", properties->type())});
  const auto batch = arrow::RecordBatch::Make(schema, 1, {uuid_array(1, 1), labels, properties});
  const auto digest = logical_graph_record_fingerprint(*batch, 0);
  ASSERT_TRUE(digest);
  // The literal depends both on the encoding and on how Arrow writes values such as 0.1, the date
  // and the timestamp. If either changes, this line fails even though the tests that compare
  // against ToString may still pass.
  EXPECT_EQ(digest_hex(*digest), "c345689cfcd884197f03786e6c448d5a6b237806f1322e1aca034cf6f4c0f681");
}

TEST(LogicalGraphRecordsTest, WholeGraphAroundTheOldPageSize) {
  // Covers an empty graph, exactly 4096 nodes, and one more. Collecting in batches of 4096 must
  // neither fail on a batch that is exactly full nor lose the single record after it.
  for (const int nodes : {0, 4096, 4097}) {
    SCOPED_TRACE(nodes);
    // A new engine for each size, so the nodes of one round are not counted in the next.
    auto engine = KnotWright::open_with_defaults(std::nullopt);
    ASSERT_TRUE(engine);
    if (nodes > 0) {
      ASSERT_TRUE(execute(
          *engine, "UNWIND range(1, " + std::to_string(nodes) + ") AS i CREATE (:N {i: i})"));
    }
    const auto records = collect_logical_graph_records(*engine, kLogicalGraphNodeQuery, nullptr);
    ASSERT_TRUE(records) << records.error().message();
    ASSERT_EQ(records->size(), static_cast<size_t>(nodes));
    // Records must come back ordered by record_uuid. The comparison accepts equal neighbours, so
    // it checks order and not uniqueness.
    EXPECT_TRUE(std::is_sorted(records->begin(), records->end(), [](const auto& a, const auto& b) {
      return a.record_uuid < b.record_uuid;
    }));
    // The graph has no relationships, and that must be an empty success rather than an error.
    const auto edges = collect_logical_graph_records(*engine, kLogicalGraphEdgeQuery, nullptr);
    ASSERT_TRUE(edges);
    EXPECT_TRUE(edges->empty());
  }
}

TEST(LogicalGraphRecordsTest, CancelledBeforeTheFirstPull) {
  auto engine = KnotWright::open_with_defaults(std::nullopt);
  ASSERT_TRUE(engine);
  CancellationToken token;
  // Cancelled before the call and on an empty graph, so the token has to be checked even when
  // there is no record to process.
  token.cancel();
  const auto records = collect_logical_graph_records(*engine, kLogicalGraphNodeQuery, &token);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().message(), "operation was cancelled");
}

}  // namespace
}  // namespace kw::api::checkpoint_graph_diff_test
