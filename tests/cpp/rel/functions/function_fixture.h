#pragma once

// g++ 12 reports a false overflow in std::string concatenations inlined into test bodies.
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wrestrict"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rel/functions/cypher_functions.h"
#include "rel/values/het_value.h"
#include "relational/functions/function.h"

namespace kw::rel::testing {

inline std::shared_ptr<arrow::Array> arr(const std::shared_ptr<arrow::DataType>& type,
                                         const std::string& json) {
  auto a = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(a.ok()) << a.status().ToString() << " for " << json;
  return a.ok() ? *a : nullptr;
}

// A one-row scalar of `type` from the JSON array element text.
inline std::shared_ptr<arrow::Scalar> sc(const std::shared_ptr<arrow::DataType>& type,
                                         const std::string& json) {
  auto a = arr(type, "[" + json + "]");
  return *a->GetScalar(0);
}

// The heterogeneous value type of depth 1 and some of its rows.
inline std::shared_ptr<arrow::DataType> het1() { return het_value_type(1); }
inline std::string het_int(int64_t v) {
  return R"({"__het_key":)" + std::to_string(v) + R"(,"__het_tag":0,"__het_int":)" +
         std::to_string(v) + "}";
}
inline std::string het_str(const std::string& v) {
  return R"({"__het_tag":2,"__het_str":")" + v + "\"}";
}
inline std::string het_bool(bool v) {
  return std::string(R"({"__het_tag":3,"__het_bool":)") + (v ? "true" : "false") + "}";
}

std::string show(const std::shared_ptr<arrow::Array>& a);

// One value as text; lists as "[a, b]", null as "null".
inline std::string show_scalar(const arrow::Scalar& s) {
  if (!s.is_valid) return "null";
  if (s.type->id() == arrow::Type::LIST || s.type->id() == arrow::Type::LARGE_LIST) {
    return show(static_cast<const arrow::BaseListScalar&>(s).value);
  }
  return s.ToString();
}

// Rows as one text: "[true, null, 3]".
inline std::string show(const std::shared_ptr<arrow::Array>& a) {
  std::string out = "[";
  for (int64_t i = 0; i < a->length(); ++i) {
    if (i) out += ", ";
    out += show_scalar(**a->GetScalar(i));
  }
  return out + "]";
}

// Invokes a library function over arrays or scalars of `n` rows.
inline relational::RelResult<std::shared_ptr<arrow::Array>> invoke(
    const std::string& name, std::vector<arrow::Datum> args, int64_t n = -1) {
  auto f = cypher_scalar_function(name);
  EXPECT_TRUE(f != nullptr) << name;
  if (n < 0) n = args.empty() || args[0].is_scalar() ? 1 : args[0].length();
  relational::ScalarFunctionArgs a;
  for (const auto& d : args) a.arg_fields.push_back(arrow::field("x", d.type()));
  a.args = std::move(args);
  a.num_rows = n;
  KW_ASSIGN_OR_RETURN(auto d, f->invoke(a));
  return d.make_array();
}

// The text of a failed call's error, or "ok".
template <typename T>
std::string error_text(const relational::RelResult<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

}  // namespace kw::rel::testing
