/*
 * Pins the exact texts of the canonical Arrow errors and of a node handle.
 */
#include "contract/canonical_arrow_error.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

namespace kw::canonical_arrow_error_test {
namespace {

TEST(CanonicalArrowErrorTest, Texts) {
  // The wrapped error already prints the "invalid canonical payload: " prefix, and wrapping it
  // must not add a second one.
  EXPECT_EQ(CanonicalArrowError::canonical(CanonicalError::malformed("truncated payload")).to_string(),
            "invalid canonical payload: truncated payload");
  EXPECT_EQ(CanonicalArrowError::invalid_table("r").to_string(), "invalid canonical Arrow table: r");
  // The text says Float16, while Arrow itself prints this type as halffloat.
  EXPECT_EQ(CanonicalArrowError::unsupported_type(*arrow::float16()).to_string(),
            "unsupported canonical Arrow type: Float16");
  EXPECT_EQ(CanonicalArrowError::unclassified_metadata_key("knotwright.x").to_string(),
            "unclassified KnotWright Arrow metadata key: knotwright.x");
  EXPECT_EQ(CanonicalArrowError::inexact_temporal().to_string(),
            "Arrow temporal value cannot be represented exactly in canonical microseconds");
  // The label comes first and the UUID is printed as given, without quotes.
  EXPECT_EQ(node_handle_text("Person", "0191d3b2-7c3e-7a10-8b2c-0123456789ab"),
            "Person(uuid=0191d3b2-7c3e-7a10-8b2c-0123456789ab)");
}

}  // namespace
}  // namespace kw::canonical_arrow_error_test
