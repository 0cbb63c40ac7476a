/*
 * Builds Arrow record batches, runs them through canonical_table_digest and checks the outcome in
 * three ways: against bytes spelled out by hand, against a second table that must or must not
 * share the digest, and against an exact error text. In the hand-built checks, Bytes collects
 * schema bytes and row bytes, table_stream joins them, expected_digest frames and hashes the
 * result, and the hex forms are compared. The small helpers turn JSON text or C++ values into
 * arrays and wrap them in one batch. The tests share no state, and each one walks a table of named
 * cases. The last test repeats the hand-built comparison on tables of more than 8 MiB, filling the
 * Arrow builders and the expected bytes side by side, so the two must be kept in step cell by
 * cell.
 */
#include "knowledge/canonical_table_digest.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "contract/hashing/sha256.h"

namespace kw::knowledge::canonical_table_digest_test {
namespace {

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;
using arrow::field;

// Expected streams are written out byte by byte here, independently of the canonical writer.
class Bytes {
 public:
  // The writers return the object itself, so a stream reads as one chain from left to right in the
  // order its bytes are hashed.
  Bytes& u8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Bytes& u16(uint16_t v) { return be(v, 2); }
  Bytes& u32(uint32_t v) { return be(v, 4); }
  Bytes& u64(uint64_t v) { return be(v, 8); }
  // A bare literal passed here ends at its first NUL byte. Data that holds a NUL must come with an
  // explicit length, as the "\0z" cell does further down.
  Bytes& raw(std::string_view s) {
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(const std::vector<uint8_t>& b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  // The length goes first as eight bytes and counts bytes, not characters: "v" becomes seven zero
  // bytes, 01, 76, while an e with an acute accent counts as two.
  Bytes& text(std::string_view s) { return u64(s.size()).raw(s); }
  // Returns a reference into this object. A chain that starts from a temporary Bytes must have its
  // result copied within the same expression, as the Case initialisers do.
  const std::vector<uint8_t>& get() const { return out_; }

 private:
  // Most significant byte first: the loop starts with the largest shift, so be(0x1234, 4) appends
  // 00 00 12 34. Bits above the given width are dropped.
  Bytes& be(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> out_;
};

// Rebuilds the hashed input without the code under test: tag, fixed numbers, the domain with its
// length, then the payload with its length. The domain has 23 characters, so its two length bytes
// are 00 17. Changing a width or the order here changes every hand-built expectation at once.
Sha256Digest expected_digest(const std::vector<uint8_t>& payload) {
  const std::string domain = "knotwright/arrow-result";
  Bytes pre;
  pre.raw("KWFP").u8(1).u16(static_cast<uint16_t>(domain.size())).raw(domain).u32(1);
  pre.u64(payload.size()).raw(payload);
  return sha256(std::span<const uint8_t>(pre.get()));
}

// Schema bytes carry a length, while the row bytes close the stream and carry only the row count.
// The count covers the whole table, so nothing in the stream tells where one batch ended and the
// next began.
std::vector<uint8_t> table_stream(const std::vector<uint8_t>& schema, uint64_t rows,
                                  const std::vector<uint8_t>& row_bytes) {
  Bytes out;
  out.raw("KWT1").u64(schema.size()).raw(schema).u64(rows).raw(row_bytes);
  return out.get();
}

// ValueOrDie aborts the whole test program on text that does not parse as the given type, so a
// typo in a case does not show up as an ordinary test failure.
std::shared_ptr<arrow::Array> json(const std::shared_ptr<arrow::DataType>& type,
                                   const std::string& text) {
  return arrow::json::ArrayFromJSONString(type, text).ValueOrDie();
}

// Goes through a builder because JSON text cannot spell a NaN with a chosen payload. EXPECT is
// used since ASSERT returns without a value, which a function with a result does not allow.
std::shared_ptr<arrow::Array> doubles(const std::vector<double>& values) {
  arrow::DoubleBuilder builder;
  EXPECT_TRUE(builder.AppendValues(values).ok());
  return builder.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> floats(const std::vector<float>& values) {
  arrow::FloatBuilder builder;
  EXPECT_TRUE(builder.AppendValues(values).ok());
  return builder.Finish().ValueOrDie();
}

// Builds the cell from a C++ string, which lets a case use a generated value of more than 16
// million bytes.
std::shared_ptr<arrow::Array> one_text(const std::string& value) {
  arrow::StringBuilder builder;
  EXPECT_TRUE(builder.Append(value).ok());
  return builder.Finish().ValueOrDie();
}

// Append keeps the entries in the order given and does not merge equal keys. The case about
// insertion order depends on this.
std::shared_ptr<arrow::KeyValueMetadata> meta(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  auto m = std::make_shared<arrow::KeyValueMetadata>();
  for (const auto& [k, v] : entries) m->Append(k, v);
  return m;
}

// Takes the row count from the first column, or 0 without columns. RecordBatch::Make does not
// check lengths or types, so the caller must pass columns of equal length. A table with rows but
// no columns has to call Make directly.
std::shared_ptr<arrow::RecordBatch> batch(
    arrow::FieldVector fields, std::vector<std::shared_ptr<arrow::Array>> columns,
    std::shared_ptr<arrow::KeyValueMetadata> metadata = nullptr) {
  // Must be read before the columns are moved into Make below.
  const int64_t rows = columns.empty() ? 0 : columns.front()->length();
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields), std::move(metadata)), rows,
                                  std::move(columns));
}

// One column named "v".
std::shared_ptr<arrow::RecordBatch> column(const std::shared_ptr<arrow::DataType>& type,
                                           const std::string& values, bool nullable = true) {
  return batch({field("v", type, nullable)}, {json(type, values)});
}

// Takes the field type from the array itself, so the two cannot disagree.
std::shared_ptr<arrow::RecordBatch> column_of(std::shared_ptr<arrow::Array> values,
                                              bool nullable = true) {
  return batch({field("v", values->type(), nullable)}, {values});
}

// Indices select from the dictionary: "[1, 0, null, 1]" over ["x", "y"] reads as y, x, null, y.
std::shared_ptr<arrow::RecordBatch> dictionary_strings(const std::string& indices,
                                                       const std::string& dictionary) {
  const auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
  auto array =
      arrow::json::DictArrayFromJSONString(type, indices, dictionary).ValueOrDie();
  return batch({field("v", type)}, {array});
}

// The error is read only when the check fails, because gtest evaluates the streamed message only
// then. After a failure the test goes on with a default digest. Two failed sides would then
// compare equal, but the test is already marked as failed by the check here.
Sha256Digest digest_of(const Batches& batches) {
  auto digest = canonical_table_digest(batches);
  EXPECT_TRUE(digest.has_value()) << digest.error().to_string();
  return digest.value_or(Sha256Digest{});
}

// Sets every exponent bit and puts the payload in the fraction. The payload must be non-zero and
// below 2^52: with 0 the result would be infinity, not NaN.
double nan_with_payload(uint64_t payload) {
  return std::bit_cast<double>(0x7FF0000000000000ull | payload);
}

// Schema bytes of one field "v" with the given nullability and type bytes, no metadata.
std::vector<uint8_t> one_field_schema(bool nullable, const std::vector<uint8_t>& type_bytes) {
  Bytes s;
  // Field count, then name, nullable flag, type bytes and the field's metadata count, and last the
  // metadata count of the schema. The two closing zeros are therefore different counts.
  s.raw("KWS1").u32(1).text("v").u8(nullable ? 1 : 0).raw(type_bytes).u32(0).u32(0);
  return s.get();
}

TEST(CanonicalTableDigestGolden, StreamsMatchHandBuiltBytes) {
  // schema is what canonical_schema_bytes must return for the first batch, rows is the total over
  // the batches, and row_bytes holds the cells row by row, not column by column.
  struct Case {
    const char* name;
    Batches batches;
    std::vector<uint8_t> schema;
    uint64_t rows;
    std::vector<uint8_t> row_bytes;
  };
  std::vector<Case> cases;

  // An empty list of batches still has a digest: a schema with no fields and no metadata, followed
  // by zero rows.
  cases.push_back({"no batches", {}, Bytes().raw("KWS1").u32(0).u32(0).get(), 0, {}});

  // A batch without rows still contributes its schema, so this digest differs from the one for no
  // batches.
  cases.push_back({"zero rows",
                   {batch({field("n", arrow::int32(), false)}, {json(arrow::int32(), "[]")})},
                   Bytes().raw("KWS1").u32(1).text("n").u8(0).u8(0x12).u32(0).u32(0).get(),
                   0,
                   {}});

  {
    // Every scalar type once, with schema and field metadata of every class.
    auto fixed = json(arrow::fixed_size_binary(2), R"(["ab"])");
    // A value before 1970 in milliseconds, to show that the scaling to microseconds keeps the
    // sign. The zone "Z" must come out as the same type bytes as "UTC" in the next case.
    auto ts = json(arrow::timestamp(arrow::TimeUnit::MILLI, "Z"), "[-1500]");
    arrow::FieldVector fields = {
        field("b", arrow::boolean(), false),
        field("i", arrow::int32(), false, meta({{"knotwright.seed", "7"}, {"other", "x"}})),
        field("l", arrow::int64(), false),
        field("u", arrow::uint32(), false),
        field("w", arrow::uint64(), false),
        field("f", arrow::float32(), false),
        field("d", arrow::float64(), false),
        field("s", arrow::utf8(), true),
        field("y", arrow::binary(), true),
        field("x", arrow::fixed_size_binary(2), true),
        field("t", ts->type(), true),
    };
    std::vector<std::shared_ptr<arrow::Array>> columns = {
        json(arrow::boolean(), "[true]"),
        json(arrow::int32(), "[-2]"),
        json(arrow::int64(), "[-3]"),
        json(arrow::uint32(), "[4000000000]"),
        json(arrow::uint64(), "[18446744073709551615]"),
        floats({std::bit_cast<float>(0x7FC12345u)}),
        doubles({-0.0}),
        json(arrow::utf8(), R"(["h\u00e9"])"),
        json(arrow::binary(), R"(["\u0000z"])"),
        fixed,
        ts,
    };
    // Two of these five keys are expected in the stream. "zeta" and "knot" lie outside the
    // "knotwright." prefix and knotwright.query_id is dropped although it has the prefix. The keys
    // are given out of order on purpose of the sorted output below.
    auto schema_meta = meta({{"knotwright.verb", "rank"},
                             {"zeta", "1"},
                             {"knotwright.query_id", "q"},
                             {"knotwright.contract.a", "x"},
                             {"knot", "short"}});
    Bytes s;
    s.raw("KWS1").u32(11);
    s.text("b").u8(0).u8(0x02).u32(0);
    // The metadata count is 1, not 2, because it counts the entries that are kept; "other" leaves
    // no trace.
    s.text("i").u8(0).u8(0x12).u32(1).text("knotwright.seed").text("7");
    s.text("l").u8(0).u8(0x13).u32(0);
    s.text("u").u8(0).u8(0x16).u32(0);
    s.text("w").u8(0).u8(0x17).u32(0);
    s.text("f").u8(0).u8(0x21).u32(0);
    s.text("d").u8(0).u8(0x22).u32(0);
    s.text("s").u8(1).u8(0x30).u32(0);
    s.text("y").u8(1).u8(0x31).u32(0);
    // The byte width follows the type byte, and only then comes the metadata count, so u32(2) and
    // u32(0) are not a pair.
    s.text("x").u8(1).u8(0x32).u32(2).u32(0);
    s.text("t").u8(1).u8(0x52).u8(1).u32(0);
    // Kept schema entries follow in key order, "knotwright.contract.a" ahead of "knotwright.verb",
    // although they were added the other way round.
    s.u32(2).text("knotwright.contract.a").text("x").text("knotwright.verb").text("rank");
    Bytes r;
    // Each present cell starts with 1, also in a field that cannot be null. A null cell is a
    // single 0 with nothing after it.
    r.u8(1).u8(1);
    // Signed values are written in two's complement at the width of their type: -2 in 32 bits is
    // FFFFFFFE.
    r.u8(1).u32(0xFFFFFFFEu);
    r.u8(1).u64(0xFFFFFFFFFFFFFFFDull);
    r.u8(1).u32(4000000000u);
    r.u8(1).u64(0xFFFFFFFFFFFFFFFFull);
    // The payload bits of 0x7FC12345 are gone: each float NaN is written as 7FC00000.
    r.u8(1).u32(0x7FC00000u);
    // Negative zero is written with the bits of positive zero, so the sign bit is cleared.
    r.u8(1).u64(0);
    // The JSON escape becomes two UTF-8 bytes, which makes the length 3 for two characters.
    r.u8(1).text("h\xc3\xa9");
    // The explicit size keeps the leading NUL; without it the view would be empty.
    r.u8(1).u64(2).raw(std::string_view("\0z", 2));
    r.u8(1).raw("ab");
    // -1500 ms times 1000 gives -1,500,000 microseconds, written as a 64-bit two's complement
    // number.
    r.u8(1).u64(static_cast<uint64_t>(int64_t{-1'500'000}));
    cases.push_back({"scalars and metadata", {batch(fields, columns, schema_meta)}, s.get(), 1,
                     r.get()});
  }

  {
    // Fixed-width columns only, read from a slice, with null cells: written straight from the
    // Arrow buffers, they must give the same bytes as every other cell.
    arrow::FieldVector fields = {
        field("b", arrow::boolean(), true),
        field("i", arrow::int32(), false),
        field("d", arrow::float64(), true),
        field("x", arrow::fixed_size_binary(2), true),
        field("t", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), true),
    };
    std::vector<std::shared_ptr<arrow::Array>> columns = {
        json(arrow::boolean(), "[true, null, false]"),
        json(arrow::int32(), "[1, -2, 3]"),
        nullptr,  // below
        json(arrow::fixed_size_binary(2), R"(["ab", "cd", null])"),
        json(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), "[5, 6, null]"),
    };
    arrow::DoubleBuilder with_null;
    EXPECT_TRUE(with_null.Append(1.5).ok());
    EXPECT_TRUE(with_null.AppendNull().ok());
    EXPECT_TRUE(with_null.Append(-0.0).ok());
    // Replaces the placeholder before the batch is made, because batch receives a copy of the
    // column pointers and would keep the null one.
    columns[2] = *with_null.Finish();
    auto whole = batch(fields, columns);
    Bytes s;
    s.raw("KWS1").u32(5);
    s.text("b").u8(1).u8(0x02).u32(0);
    s.text("i").u8(0).u8(0x12).u32(0);
    s.text("d").u8(1).u8(0x22).u32(0);
    s.text("x").u8(1).u8(0x32).u32(2).u32(0);
    s.text("t").u8(1).u8(0x52).u8(1).u32(0);
    s.u32(0);
    Bytes r;
    // First row of the slice, which is row 1 of the whole batch: null, -2, null, "cd", 6. The
    // slice starts at offset 1, so the validity bits and the packed booleans begin in the middle
    // of a byte.
    r.u8(0).u8(1).u32(0xFFFFFFFEu).u8(0).u8(1).raw("cd").u8(1).u64(6);
    // Second row: false is 1 then 0, which differs from the single 0 of a null. Then come 3, the
    // negative zero as zero bits, and two nulls.
    r.u8(1).u8(0).u8(1).u32(3).u8(1).u64(0).u8(0).u8(0);
    cases.push_back({"fixed-width columns of a slice", {whole->Slice(1, 2)}, s.get(), 2, r.get()});
  }

  {
    // The same without a null anywhere: every row has one width.
    arrow::FieldVector fields = {field("i", arrow::int32(), false),
                                 field("x", arrow::fixed_size_binary(2), false)};
    auto whole = batch(fields, {json(arrow::int32(), "[1, -2, 3]"),
                                json(arrow::fixed_size_binary(2), R"(["ab", "cd", "ef"])")});
    Bytes s;
    s.raw("KWS1").u32(2);
    s.text("i").u8(0).u8(0x12).u32(0);
    s.text("x").u8(0).u8(0x32).u32(2).u32(0);
    s.u32(0);
    Bytes r;
    // Both rows take 8 bytes: 1 + 4 for the integer and 1 + 2 for the binary cell. The presence
    // byte stays even though no cell can be null.
    r.u8(1).u32(0xFFFFFFFEu).u8(1).raw("cd").u8(1).u32(3).u8(1).raw("ef");
    cases.push_back({"fixed-width columns without nulls", {whole->Slice(1, 2)}, s.get(), 2,
                     r.get()});
  }

  {
    // Nested values, null cells and a null struct whose children are not visited.
    const auto list_type = arrow::list(field("item", arrow::int64(), true));
    // The item field cannot be null here, while the list itself can. The two flags are independent
    // and both appear in the schema bytes.
    const auto fixed_list_type = arrow::fixed_size_list(field("e", arrow::int32(), false), 2);
    const auto struct_type = arrow::struct_(
        {field("a", arrow::boolean(), false), field("b", arrow::utf8(), true)});
    arrow::FieldVector fields = {field("l", list_type), field("f", fixed_list_type),
                                 field("s", struct_type)};
    std::vector<std::shared_ptr<arrow::Array>> columns = {
        json(list_type, "[[1, null], null, []]"),
        json(fixed_list_type, "[[1, 2], null, [3, 4]]"),
        json(struct_type, R"([{"a": true, "b": null}, null, {"a": false, "b": "z"}])"),
    };
    Bytes s;
    s.raw("KWS1").u32(3);
    // The item is written as a complete field with name, flag, type and metadata count. The first
    // closing zero belongs to the item, the second to the list field around it.
    s.text("l").u8(1).u8(0x60).text("item").u8(1).u8(0x13).u32(0).u32(0);
    // A fixed list has its length in the schema, ahead of the item field.
    s.text("f").u8(1).u8(0x61).u32(2).text("e").u8(0).u8(0x12).u32(0).u32(0);
    // A struct gives its number of children and then each child as a complete field, nested to the
    // same rules.
    s.text("s").u8(1).u8(0x62).u32(2);
    s.text("a").u8(0).u8(0x02).u32(0).text("b").u8(1).u8(0x30).u32(0).u32(0);
    s.u32(0);
    Bytes r;
    // row 0
    r.u8(1).u64(2).u8(1).u64(1).u8(0);
    // No count comes before the items, since the schema already gives the length 2. A variable
    // list writes its count as eight bytes, as in the line above.
    r.u8(1).u8(1).u32(1).u8(1).u32(2);
    // The first 1 marks the struct as present, the next two bytes are "a" being present and true,
    // and the 0 is the null in "b".
    r.u8(1).u8(1).u8(1).u8(0);
    // row 1
    r.u8(0).u8(0).u8(0);
    // row 2
    r.u8(1).u64(0);
    r.u8(1).u8(1).u32(3).u8(1).u32(4);
    r.u8(1).u8(1).u8(0).u8(1).text("z");
    cases.push_back({"nested", {batch(fields, columns)}, s.get(), 3, r.get()});
  }

  // The rows run on from batch to batch and the count is the sum, 2 + 1 = 3.
  cases.push_back({"two batches",
                   {column(arrow::utf8(), R"(["a", null])"), column(arrow::utf8(), R"(["b"])")},
                   one_field_schema(true, {0x30}),
                   3,
                   Bytes().u8(1).text("a").u8(0).u8(1).text("b").get()});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const arrow::Schema empty({});
    // front() must not be called on an empty vector, so the case without batches uses a schema
    // with no fields. The reference stays valid because the batch in the case holds its schema.
    const arrow::Schema& schema = c.batches.empty() ? empty : *c.batches.front()->schema();
    auto schema_bytes = canonical_schema_bytes(schema);
    ASSERT_TRUE(schema_bytes.has_value()) << schema_bytes.error().to_string();
    // Compared before the digest, since a digest mismatch alone does not tell whether the schema
    // or the rows are wrong.
    EXPECT_EQ(*schema_bytes, c.schema);
    EXPECT_EQ(digest_hex(digest_of(c.batches)),
              digest_hex(expected_digest(table_stream(c.schema, c.rows, c.row_bytes))));
  }
}

// Each pair holds the same logical table in two physical forms. This covers what must not reach
// the hashed bytes, such as offset width, dictionary encoding, time unit, NaN bits and ignored
// metadata.
TEST(CanonicalTableDigestEquivalence, EqualLogicalContentGivesEqualDigests) {
  using arrow::TimeUnit;
  struct Case {
    const char* name;
    Batches left;
    Batches right;
  };
  const auto i64 = arrow::int64();
  // The split in the first case includes an empty batch between two filled ones. For time units,
  // -7 microseconds must equal -7000 nanoseconds. In the last case one table mixes a large string
  // batch that carries an ignored key with a dictionary batch, so batches are matched on their
  // canonical schema and not on their Arrow types.
  const std::vector<Case> cases = {
      {"batch boundaries",
       {column(i64, "[1, 2, 3]")},
       {column(i64, "[1]"), column(i64, "[]"), column(i64, "[2, 3]")}},
      {"utf8 and large utf8", {column(arrow::utf8(), R"(["a", null, ""])")},
       {column(arrow::large_utf8(), R"(["a", null, ""])")}},
      {"binary and large binary", {column(arrow::binary(), R"(["a", "bc"])")},
       {column(arrow::large_binary(), R"(["a", "bc"])")}},
      {"list and large list", {column(arrow::list(i64), "[[1, 2], null, []]")},
       {column(arrow::large_list(i64), "[[1, 2], null, []]")}},
      {"dictionary and plain strings", {dictionary_strings("[1, 0, null, 1]", R"(["x", "y"])")},
       {column(arrow::utf8(), R"(["y", "x", null, "y"])")}},
      {"microseconds and nanoseconds",
       {column(arrow::timestamp(TimeUnit::MICRO), "[2, -7]")},
       {column(arrow::timestamp(TimeUnit::NANO), "[2000, -7000]")}},
      {"seconds and milliseconds",
       {column(arrow::timestamp(TimeUnit::SECOND, "UTC"), "[3]")},
       {column(arrow::timestamp(TimeUnit::MILLI, "UTC"), "[3000]")}},
      {"UTC and Etc/UTC", {column(arrow::timestamp(TimeUnit::MICRO, "UTC"), "[1]")},
       {column(arrow::timestamp(TimeUnit::MICRO, "Etc/UTC"), "[1]")}},
      {"Z and +00:00", {column(arrow::timestamp(TimeUnit::MICRO, "Z"), "[1]")},
       {column(arrow::timestamp(TimeUnit::MICRO, "+00:00"), "[1]")}},
      {"NaN payloads", {column_of(doubles({nan_with_payload(1), -nan_with_payload(2)}))},
       {column_of(doubles({std::nan(""), std::numeric_limits<double>::quiet_NaN()}))}},
      {"signed zero 64", {column_of(doubles({-0.0}))}, {column_of(doubles({0.0}))}},
      {"signed zero 32", {column_of(floats({-0.0f}))}, {column_of(floats({0.0f}))}},
      {"float32 NaN payloads", {column_of(floats({std::bit_cast<float>(0xFFC00001u)}))},
       {column_of(floats({std::nanf("")}))}},
      {"metadata outside the namespace",
       {batch({field("v", i64)}, {json(i64, "[1]")})},
       {batch({field("v", i64, true, meta({{"knot", "1"}}))}, {json(i64, "[1]")},
              meta({{"pandas", "{}"}, {"knotwrightx", "2"}}))}},
      {"ignored namespace keys",
       {batch({field("v", i64)}, {json(i64, "[1]")})},
       {batch({field("v", i64)}, {json(i64, "[1]")},
              meta({{"knotwright.query_id", "q"}, {"knotwright.ontology_version", "3"},
                    {"knotwright.ontology_mode", "strict"}}))}},
      {"metadata insertion order",
       {batch({field("v", i64)}, {json(i64, "[1]")},
              meta({{"knotwright.verb", "a"}, {"knotwright.seed", "1"}}))},
       {batch({field("v", i64)}, {json(i64, "[1]")},
              meta({{"knotwright.seed", "1"}, {"knotwright.verb", "a"}}))}},
      {"schemas differing only in ignored parts across batches",
       {column(arrow::utf8(), R"(["a", "b"])")},
       {batch({field("v", arrow::large_utf8())}, {json(arrow::large_utf8(), R"(["a"])")},
              meta({{"knotwright.query_id", "q"}})),
        dictionary_strings("[0]", R"(["b"])")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(digest_hex(digest_of(c.left)), digest_hex(digest_of(c.right)));
  }
}

// The counterpart to the equality test: each pair differs in one respect that must stay visible in
// the stream.
TEST(CanonicalTableDigestDifference, ContentChangesChangeTheDigest) {
  struct Case {
    const char* name;
    Batches left;
    Batches right;
  };
  const auto i64 = arrow::int64();
  // Several pairs have identical cell bytes and differ only in the schema. An int64 1 and a uint64
  // 1 are the same eight bytes, and so are the text and the binary "a", so the type byte has to
  // tell them apart. In the last case the values move together with their fields, which still
  // counts as a change because column order is part of the table.
  const std::vector<Case> cases = {
      {"a value", {column(i64, "[1, 2]")}, {column(i64, "[1, 3]")}},
      {"row order", {column(i64, "[1, 2]")}, {column(i64, "[2, 1]")}},
      {"a null against an empty text", {column(arrow::utf8(), "[null]")},
       {column(arrow::utf8(), R"([""])")}},
      {"a null list against an empty list", {column(arrow::list(i64), "[null]")},
       {column(arrow::list(i64), "[[]]")}},
      {"nullability", {column(i64, "[1]", true)}, {column(i64, "[1]", false)}},
      {"field name", {column(i64, "[1]")}, {batch({field("w", i64)}, {json(i64, "[1]")})}},
      {"integer width", {column(i64, "[1]")}, {column(arrow::int32(), "[1]")}},
      {"signedness", {column(i64, "[1]")}, {column(arrow::uint64(), "[1]")}},
      {"text against binary", {column(arrow::utf8(), R"(["a"])")},
       {column(arrow::binary(), R"(["a"])")}},
      {"timestamp without and with a zone",
       {column(arrow::timestamp(arrow::TimeUnit::MICRO), "[1]")},
       {column(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), "[1]")}},
      {"a retained metadata value",
       {batch({field("v", i64)}, {json(i64, "[1]")}, meta({{"knotwright.seed", "1"}}))},
       {batch({field("v", i64)}, {json(i64, "[1]")}, meta({{"knotwright.seed", "2"}}))}},
      {"a retained field metadata key",
       {column(i64, "[1]")},
       {batch({field("v", i64, true, meta({{"knotwright.contract.x", ""}}))},
              {json(i64, "[1]")})}},
      {"a row moved into a new column order",
       {batch({field("a", i64), field("b", i64)}, {json(i64, "[1]"), json(i64, "[2]")})},
       {batch({field("b", i64), field("a", i64)}, {json(i64, "[2]"), json(i64, "[1]")})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(digest_hex(digest_of(c.left)), digest_hex(digest_of(c.right)));
  }
}

TEST(CanonicalTableDigestErrors, FailuresCarryTheirTexts) {
  using arrow::TimeUnit;
  // error is the complete text from to_string(), so rewording a message means changing it here
  // too.
  struct Case {
    const char* name;
    Batches batches;
    std::string error;
  };
  const auto i64 = arrow::int64();
  const std::string invalid = "invalid canonical Arrow table: ";
  // Shared by values that do not fit and by zones that are refused, so the text alone does not
  // tell the two apart.
  const std::string inexact =
      "Arrow temporal value cannot be represented exactly in canonical microseconds";
  // A dictionary is accepted as a top-level column, as dictionary_strings shows, but refused as a
  // list item. The case below assembles such a list by hand, with the data buffer of [0, 1] as its
  // offsets.
  const auto dict_list = arrow::list(arrow::dictionary(arrow::int32(), arrow::utf8()));
  // Claims 2^63 - 1 rows without holding any data. Two such batches add up to 2^64 - 2, which
  // still fits in 64 unsigned bits, so it takes the third to overflow.
  const auto no_columns = arrow::RecordBatch::Make(
      arrow::schema({}), std::numeric_limits<int64_t>::max(),
      std::vector<std::shared_ptr<arrow::Array>>{});
  // The limits are hit closely: 9223372036855 s is 9223372036855000000 microseconds, just above
  // the int64 maximum of 9223372036854775807, and -9223372036854776 ms falls just below the
  // minimum. 1500 ns would be 1.5 microseconds. The int16 list and the regional zone come with no
  // rows, so the type alone must cause the refusal. The text is one byte longer than 16 MiB.
  std::vector<Case> cases = {
      {"retained metadata differs between batches",
       {batch({field("v", i64)}, {json(i64, "[1]")}, meta({{"knotwright.seed", "1"}})),
        batch({field("v", i64)}, {json(i64, "[2]")}, meta({{"knotwright.seed", "2"}}))},
       invalid + "record batches have different logical schemas"},
      {"types differ between batches", {column(i64, "[1]"), column(arrow::int32(), "[1]")},
       invalid + "record batches have different logical schemas"},
      {"row count overflow", {no_columns, no_columns, no_columns},
       invalid + "Arrow row count exceeds UInt64"},
      {"null in a non-nullable field", {column(i64, "[1, null]", false)},
       invalid + "non-nullable Arrow field contains null"},
      {"null in a non-nullable struct child",
       {column(arrow::struct_({field("a", i64, false)}), R"([{"a": null}])")},
       invalid + "non-nullable Arrow field contains null"},
      {"null in a non-nullable list item",
       {column(arrow::list(field("item", i64, false)), "[[1, null]]")},
       invalid + "non-nullable Arrow field contains null"},
      {"column contradicts its field",
       {arrow::RecordBatch::Make(arrow::schema({field("v", i64)}), 1,
                                 {json(arrow::int32(), "[1]")})},
       invalid + "Arrow array/type mismatch"},
      {"8-bit integers", {column(arrow::int8(), "[1]")}, "unsupported canonical Arrow type: Int8"},
      {"dates", {column(arrow::date32(), "[1]")}, "unsupported canonical Arrow type: Date32"},
      {"unsupported list items", {column(arrow::list(arrow::int16()), "[]")},
       "unsupported canonical Arrow type: Int16"},
      {"dictionary inside a list",
       {batch({field("v", dict_list)},
              {std::make_shared<arrow::ListArray>(
                  dict_list, 1, json(arrow::int32(), "[0, 1]")->data()->buffers[1],
                  arrow::DictionaryArray::FromArrays(
                      arrow::dictionary(arrow::int32(), arrow::utf8()),
                      json(arrow::int32(), "[0]"), json(arrow::utf8(), R"(["x"])"))
                      .ValueOrDie())})},
       "unsupported canonical Arrow type: Dictionary(Int32, Utf8)"},
      {"unclassified schema key",
       {batch({field("v", i64)}, {json(i64, "[1]")},
              meta({{"knotwright.next_page_token", "t"}}))},
       "unclassified KnotWright Arrow metadata key: knotwright.next_page_token"},
      {"unclassified field key",
       {batch({field("v", i64, true, meta({{"knotwright.", ""}}))}, {json(i64, "[1]")})},
       "unclassified KnotWright Arrow metadata key: knotwright."},
      {"nanoseconds with a remainder", {column(arrow::timestamp(TimeUnit::NANO), "[1500]")},
       inexact},
      {"negative nanoseconds with a remainder",
       {column(arrow::timestamp(TimeUnit::NANO), "[-1500]")}, inexact},
      {"seconds overflow",
       {column(arrow::timestamp(TimeUnit::SECOND), "[9223372036855]")}, inexact},
      {"milliseconds overflow",
       {column(arrow::timestamp(TimeUnit::MILLI), "[-9223372036854776]")}, inexact},
      {"regional zone without rows",
       {column(arrow::timestamp(TimeUnit::MICRO, "Europe/Paris"), "[]")}, inexact},
      {"non-zero offset", {column(arrow::timestamp(TimeUnit::MICRO, "+01:00"), "[1]")}, inexact},
      {"text cell over the limit",
       {column_of(one_text(std::string(16'777'217, 'a')))},
       "canonical limit exceeded for text: observed 16777217, limit 16777216"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto digest = canonical_table_digest(c.batches);
    // ASSERT leaves the test if a digest came back, because error() may only be read when there is
    // no value.
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().to_string(), c.error);
  }
}

// Uses canonical_schema_bytes directly, since the type alone is enough to trigger the refusal and
// no array of a negative width has to be built.
TEST(CanonicalTableDigestSchema, NegativeWidthsAreRefused) {
  struct Case {
    const char* name;
    std::shared_ptr<arrow::DataType> type;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"fixed binary", std::make_shared<arrow::FixedSizeBinaryType>(-1),
       "invalid canonical Arrow table: fixed binary width is negative"},
      {"fixed list", std::make_shared<arrow::FixedSizeListType>(arrow::int64(), -2),
       "invalid canonical Arrow table: fixed list length is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = canonical_schema_bytes(*arrow::schema({field("v", c.type)}));
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().to_string(), c.error);
  }
}

// Tables of several MiB take the chunked, encode-ahead route; their streams are still built
// here byte by byte.
TEST(CanonicalTableDigestGolden, LargeTablesMatchHandBuiltBytes) {
  // Divided by the number of batches with truncation: three batches get 66,666 rows each, 199,998
  // in total.
  constexpr int64_t kRows = 200'000;
  struct Case {
    const char* name;
    bool nulls;    // every seventh row null in the nullable columns
    bool strings;  // variable-width columns beside the fixed ones
    int batches;
    bool sliced = false;  // each batch a slice of a longer one
  };
  const std::vector<Case> cases = {
      {"fixed columns, one batch", false, false, 1},
      {"fixed columns, three batches", false, false, 3},
      {"fixed columns with nulls", true, false, 2},
      {"fixed and variable-width columns", false, true, 1},
      {"variable-width columns with nulls", true, true, 2},
      {"sliced variable-width columns", true, true, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arrow::FieldVector fields = {
        field("b", arrow::boolean(), false),
        field("i", arrow::int32(), false),
        field("f", arrow::float32(), false),
        field("d", arrow::float64(), c.nulls),
        field("t", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false),
        field("u", arrow::fixed_size_binary(16), c.nulls),
        field("x", arrow::fixed_size_binary(3), false),
    };
    const auto uuid_list = arrow::list(field("item", arrow::fixed_size_binary(16), false));
    const auto int_list = arrow::large_list(field("item", arrow::int64(), true));
    if (c.strings) {
      fields.push_back(field("s", arrow::utf8(), false));
      fields.push_back(field("y", arrow::large_binary(), c.nulls));
      fields.push_back(field("l", uuid_list, c.nulls));
      fields.push_back(field("k", int_list, false));
    }
    Bytes schema;
    schema.raw("KWS1").u32(static_cast<uint32_t>(fields.size()));
    // Type bytes in the order of the fields above, with widths written out as four bytes. Cases
    // without strings use the first seven. The lists hold only their type byte here, and large and
    // plain variants share one byte. A new field needs an entry at the same position.
    const std::vector<std::vector<uint8_t>> types = {
        {0x02}, {0x12}, {0x21}, {0x22}, {0x52, 1}, {0x32, 0, 0, 0, 16}, {0x32, 0, 0, 0, 3}, {0x30},
        {0x31}, {0x60}, {0x60}};
    for (size_t f = 0; f < fields.size(); ++f) {
      schema.text(fields[f]->name()).u8(fields[f]->nullable() ? 1 : 0).raw(types[f]);
      // Position 9 is "l" and 10 is "k". The item field has to be added before the metadata count
      // of the list field, which the line after these two writes.
      if (f == 9) schema.text("item").u8(0).u8(0x32).u32(16).u32(0);
      if (f == 10) schema.text("item").u8(1).u8(0x13).u32(0);
      schema.u32(0);
    }
    schema.u32(0);

    // Collects the expected cells over all batches, so it is declared outside the loop, while the
    // builders start afresh for each batch.
    Bytes rows;
    Batches batches;
    const int64_t per_batch = kRows / c.batches;
    for (int part = 0; part < c.batches; ++part) {
      arrow::BooleanBuilder b;
      arrow::Int32Builder i;
      arrow::FloatBuilder f;
      arrow::DoubleBuilder d;
      arrow::TimestampBuilder t(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                arrow::default_memory_pool());
      arrow::FixedSizeBinaryBuilder u(arrow::fixed_size_binary(16));
      arrow::FixedSizeBinaryBuilder x(arrow::fixed_size_binary(3));
      arrow::StringBuilder str;
      arrow::LargeBinaryBuilder bin;
      // The list type is passed explicitly to keep the item field non-nullable; on its own the
      // builder would make it nullable.
      arrow::ListBuilder uuids(arrow::default_memory_pool(),
                               std::make_shared<arrow::FixedSizeBinaryBuilder>(
                                   arrow::fixed_size_binary(16)),
                               uuid_list);
      arrow::LargeListBuilder ints(arrow::default_memory_pool(),
                                   std::make_shared<arrow::Int64Builder>(), int_list);
      // A sliced batch has rows before and after the ones it shows; they are never encoded.
      const int64_t pad = c.sliced ? 5 : 0;
      // Adds one row to every builder and nothing to the expected bytes. The builders must stay
      // equally long. An ASSERT in here leaves only the lambda, not the test.
      const auto filler = [&]() {
        ASSERT_TRUE(b.Append(true).ok());
        ASSERT_TRUE(i.Append(-1).ok());
        ASSERT_TRUE(f.Append(1.0f).ok());
        ASSERT_TRUE(d.Append(2.0).ok());
        ASSERT_TRUE(t.Append(3).ok());
        ASSERT_TRUE(u.Append(std::string(16, 'p')).ok());
        ASSERT_TRUE(x.Append(std::string(3, 'q')).ok());
        ASSERT_TRUE(str.Append("padding").ok());
        ASSERT_TRUE(bin.Append("padding").ok());
        // Append opens a new list, and values added to the child builder afterwards belong to it.
        // The order cannot be swapped.
        ASSERT_TRUE(uuids.Append().ok());
        ASSERT_TRUE(static_cast<arrow::FixedSizeBinaryBuilder*>(uuids.value_builder())
                        ->Append(std::string(16, 'r'))
                        .ok());
        ASSERT_TRUE(ints.Append().ok());
        ASSERT_TRUE(static_cast<arrow::Int64Builder*>(ints.value_builder())->Append(7).ok());
      };
      for (int64_t k = 0; k < pad; ++k) filler();
      for (int64_t k = 0; k < per_batch; ++k) {
        // Counts over the whole table and leaves out the padding, so the values carry on from one
        // batch to the next instead of repeating.
        const int64_t r = part * per_batch + k;
        const bool null = c.nulls && r % 7 == 3;
        ASSERT_TRUE(b.Append(r % 3 == 0).ok());
        rows.u8(1).u8(r % 3 == 0 ? 1 : 0);
        // The product is computed in 64 bits and cut to the low 32, which spreads the values over
        // both signs: row 1 gives 2654435761, stored as -1640531535.
        const auto iv = static_cast<int32_t>(r * 2654435761u);
        ASSERT_TRUE(i.Append(iv).ok());
        rows.u8(1).u32(static_cast<uint32_t>(iv));
        // Negative zeros and NaNs among the values, which encode in their canonical forms.
        const float fv = r % 11 == 0 ? -0.0f : (r % 13 == 0 ? std::nanf("") : r * 0.25f - 9.0f);
        ASSERT_TRUE(f.Append(fv).ok());
        // Negative zero compares equal to 0.0f and so becomes zero bits. A NaN does not, and the
        // next line replaces its bits.
        const uint32_t fbits = fv == 0.0f ? 0u : std::bit_cast<uint32_t>(fv);
        rows.u8(1).u32(std::isnan(fv) ? 0x7FC00000u : fbits);
        // Only NaN needs a canonical form here: r * -1.5 is a multiple of 0.5, so adding 0.125
        // never gives zero.
        const double dv = r % 17 == 0 ? nan_with_payload(5) : r * -1.5 + 0.125;
        if (null) {
          ASSERT_TRUE(d.AppendNull().ok());
          rows.u8(0);
        } else {
          ASSERT_TRUE(d.Append(dv).ok());
          rows.u8(1).u64(std::isnan(dv) ? 0x7FF8000000000000ull : std::bit_cast<uint64_t>(dv));
        }
        // Negative for rows 0 to 499 and positive from row 500 on, where the product first passes
        // 500,000,000.
        ASSERT_TRUE(t.Append(r * 1'000'003 - 500'000'000).ok());
        rows.u8(1).u64(static_cast<uint64_t>(r * 1'000'003 - 500'000'000));
        std::string uuid(16, '\0');
        // Each byte mixes a shifted part of r with its own position, and the cast keeps the low 8
        // bits. For row 1, byte 0 is 1, byte 1 is 29 and byte 4 is 117. Zero bytes occur, so these
        // strings must be passed with their length.
        for (int j = 0; j < 16; ++j) uuid[j] = static_cast<char>((r >> (j % 4 * 5)) + j * 29);
        if (null) {
          ASSERT_TRUE(u.AppendNull().ok());
          rows.u8(0);
        } else {
          ASSERT_TRUE(u.Append(uuid).ok());
          rows.u8(1).raw(uuid);
        }
        // Also written in rows where the column "u" is null, since "x" has no nulls.
        const std::string three = uuid.substr(5, 3);
        ASSERT_TRUE(x.Append(three).ok());
        rows.u8(1).raw(three);
        if (c.strings) {
          // Lengths run from 0 to 39. Row 0 is empty and row 41 is a single "p".
          const std::string text(static_cast<size_t>(r % 40), static_cast<char>('a' + r % 26));
          ASSERT_TRUE(str.Append(text).ok());
          rows.u8(1).text(text);
          if (null) {
            ASSERT_TRUE(bin.AppendNull().ok());
            ASSERT_TRUE(uuids.AppendNull().ok());
            // One 0 for "y" and one for "l"; a null list writes no count.
            rows.u8(0).u8(0);
          } else {
            const std::string bytes = uuid.substr(0, static_cast<size_t>(r % 9));
            ASSERT_TRUE(bin.Append(bytes).ok());
            rows.u8(1).text(bytes);
            // Empty lists among the others.
            const int count = static_cast<int>(r % 4);
            ASSERT_TRUE(uuids.Append().ok());
            rows.u8(1).u64(static_cast<uint64_t>(count));
            auto& items = static_cast<arrow::FixedSizeBinaryBuilder&>(*uuids.value_builder());
            for (int j = 0; j < count; ++j) {
              std::string item = uuid;
              // Gives the items of one list different first bytes, so that items in the wrong
              // order change the digest.
              item[0] = static_cast<char>(j);
              ASSERT_TRUE(items.Append(item).ok());
              rows.u8(1).raw(item);
            }
          }
          // Nullable items: a null among them in every fifth row.
          ASSERT_TRUE(ints.Append().ok());
          auto& values = static_cast<arrow::Int64Builder&>(*ints.value_builder());
          const int count = static_cast<int>(r % 3);
          rows.u8(1).u64(static_cast<uint64_t>(count));
          for (int j = 0; j < count; ++j) {
            // A null needs a second item, so it occurs where r % 5 is 0 and r % 3 is 2: rows 5,
            // 20, 35 and so on.
            if (r % 5 == 0 && j == 1) {
              ASSERT_TRUE(values.AppendNull().ok());
              rows.u8(0);
            } else {
              ASSERT_TRUE(values.Append(r * 3 + j).ok());
              rows.u8(1).u64(static_cast<uint64_t>(r * 3 + j));
            }
          }
        }
      }
      for (int64_t k = 0; k < pad; ++k) filler();
      std::vector<std::shared_ptr<arrow::Array>> columns = {
          b.Finish().ValueOrDie(), i.Finish().ValueOrDie(), f.Finish().ValueOrDie(),
          d.Finish().ValueOrDie(), t.Finish().ValueOrDie(), u.Finish().ValueOrDie(),
          x.Finish().ValueOrDie()};
      if (c.strings) {
        columns.push_back(str.Finish().ValueOrDie());
        columns.push_back(bin.Finish().ValueOrDie());
        columns.push_back(uuids.Finish().ValueOrDie());
        columns.push_back(ints.Finish().ValueOrDie());
      }
      // Cuts off the padding. For the list columns this moves only the window over the offsets;
      // the child arrays still begin with the padding items, so the first visible list starts at
      // child position 5 and not at 0. Without padding the slice spans the whole column.
      for (auto& column : columns) column = column->Slice(pad, per_batch);
      batches.push_back(batch(fields, columns));
    }
    // Makes sure the table is large enough for the route this test is about. The fixed columns
    // take 51 bytes per row without nulls, about 10.2 million in total against a bound of
    // 8,388,608. Lowering kRows much would fail here.
    ASSERT_GT(rows.get().size(), 8u << 20);
    // Taken from the batches and not from kRows, because the division may have dropped rows.
    const auto total = static_cast<uint64_t>(per_batch * c.batches);
    EXPECT_EQ(digest_hex(digest_of(batches)),
              digest_hex(expected_digest(table_stream(schema.get(), total, rows.get()))));
  }
}

}  // namespace
}  // namespace kw::knowledge::canonical_table_digest_test
