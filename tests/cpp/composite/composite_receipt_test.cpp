// The receipt's frozen schema, and what a recorded receipt must match.
#include "composite/composite_receipt.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kw::composite::receipt_test {
namespace {

// Bytes 6 and 8 carry the version nibble 7 and the variant bits 10, so the UUID has the form of
// version 7. The rest of the request keeps its defaults, so two calls with one tag give equal
// requests.
CompositeTransactionRequest request_with(uint8_t tag) {
  CompositeTransactionRequest r;
  Uuid::Bytes b{};
  b[0] = tag;
  b[6] = 0x70;
  b[8] = 0x80;
  r.operation_uuid = Uuid(b);
  return r;
}

TEST(CompositeReceiptTest, BuiltFromTheRequestAlone) {
  const auto request = request_with(1);
  auto first = build_composite_receipt(request);
  auto second = build_composite_receipt(request);
  ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
  // Arrow leaves schema metadata out of Equals unless asked, so without the flag two receipts that
  // differ only there would compare equal.
  EXPECT_TRUE((*first)->Equals(**second, /*check_metadata=*/true));
  EXPECT_TRUE(check_prior_composite_receipt(**first));
  auto other = request_with(1);
  other.contract_version = 2;  // another content under the same operation
  auto third = build_composite_receipt(other);
  ASSERT_TRUE(third);
  // The operation UUID is the same in both requests, so columns 2 and 3 must each follow the
  // content: raising the contract version alone has to change both.
  EXPECT_FALSE((*third)->column(2)->Equals(*(*first)->column(2)));
  EXPECT_FALSE((*third)->column(3)->Equals(*(*first)->column(3)));
}

TEST(CompositeReceiptTest, PriorReceiptChecks) {
  auto built = build_composite_receipt(request_with(1));
  ASSERT_TRUE(built);
  const auto batch = *built;
  const std::string schema_error =
      "composite prior receipt schema does not match the frozen contract";
  struct Case {
    const char* name;
    std::function<std::shared_ptr<arrow::RecordBatch>()> make;
    std::string error;
  };
  const Case cases[] = {
      {"fields in another order",
       [&] {
         auto fields = batch->schema()->fields();
         // Fields and columns are swapped together, so the batch stays consistent in itself and
         // only the field order can be refused.
         std::swap(fields[5], fields[6]);
         auto columns = batch->columns();
         std::swap(columns[5], columns[6]);
         return arrow::RecordBatch::Make(
             arrow::schema(fields, batch->schema()->metadata()), 1, columns);
       },
       schema_error},
      {"one metadata entry missing",
       [&] {
         // The schema shares its metadata, so the entry is deleted from a copy; batch must stay
         // intact for the cases after this one.
         auto metadata = batch->schema()->metadata()->Copy();
         EXPECT_TRUE(metadata->Delete("knotwright.row_order").ok());
         return batch->ReplaceSchemaMetadata(metadata);
       },
       schema_error},
      {"a nullable contract version",
       [&] {
         auto fields = batch->schema()->fields();
         // The column data stays the same; the nullable flag alone must break the match.
         fields[4] = fields[4]->WithNullable(true);
         return arrow::RecordBatch::Make(
             arrow::schema(fields, batch->schema()->metadata()), 1, batch->columns());
       },
       schema_error},
      {"no row", [&] { return batch->Slice(0, 0); },
       "composite prior receipt must contain exactly one row"},
  };
  for (const auto& c : cases) {
    auto checked = check_prior_composite_receipt(*c.make());
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kw::composite::receipt_test
