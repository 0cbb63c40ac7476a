#include "relational/functions/unicode_case.h"

#include <arrow/api.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relational/functions/function_util.h"

namespace kw::relational {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct CaseMapClose {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};
using CaseMap = std::unique_ptr<UCaseMap, CaseMapClose>;

// The root locale: no language's own rules (Turkish dotted i among them) take part.
CaseMap open_case_map() {
  UErrorCode status = U_ZERO_ERROR;
  CaseMap map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return nullptr;
  return map;
}

// None when ICU refuses the text; the caller then leaves it to Arrow's kernel.
std::optional<std::string> map_text(const UCaseMap* map, bool upper, std::string_view text) {
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const auto length = static_cast<int32_t>(text.size());
    const int32_t needed =
        upper ? ucasemap_utf8ToUpper(map, out.data(), static_cast<int32_t>(out.size()),
                                     text.data(), length, &status)
              : ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                     text.data(), length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(needed), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<size_t>(needed));
    return out;
  }
  return std::nullopt;
}

template <typename ArrayType, typename BuilderType>
std::optional<std::shared_ptr<arrow::Array>> map_array(const UCaseMap* map, bool upper,
                                                       const ArrayType& values) {
  BuilderType builder;
  if (!builder.Reserve(values.length()).ok()) return std::nullopt;
  for (int64_t row = 0; row < values.length(); ++row) {
    if (values.IsNull(row)) {
      if (!builder.AppendNull().ok()) return std::nullopt;
      continue;
    }
    const std::string_view text = values.GetView(row);
    if (is_ascii(text)) {
      std::string mapped(text);
      for (char& c : mapped) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (!builder.Append(mapped).ok()) return std::nullopt;
      continue;
    }
    const auto mapped = map_text(map, upper, text);
    if (!mapped || !builder.Append(*mapped).ok()) return std::nullopt;
  }
  std::shared_ptr<arrow::Array> out;
  if (!builder.Finish(&out).ok()) return std::nullopt;
  return out;
}

template <typename ArrayType>
bool holds_only_ascii(const ArrayType& values) {
  for (int64_t row = 0; row < values.length(); ++row) {
    if (values.IsValid(row) && !is_ascii(values.GetView(row))) return false;
  }
  return true;
}

}  // namespace

RelResult<arrow::Datum> full_case_mapping(const arrow::Datum& text, bool upper) {
  const std::string kernel = upper ? "utf8_upper" : "utf8_lower";
  const auto id = text.type() ? text.type()->id() : arrow::Type::NA;
  if (id != arrow::Type::STRING && id != arrow::Type::LARGE_STRING) {
    return call_arrow(kernel, {text});
  }
  if (text.is_scalar()) {
    const auto& scalar = static_cast<const arrow::BaseBinaryScalar&>(*text.scalar());
    if (!scalar.is_valid || is_ascii(scalar.view())) return call_arrow(kernel, {text});
    const auto map = open_case_map();
    const auto mapped = map ? map_text(map.get(), upper, scalar.view()) : std::nullopt;
    if (!mapped) return call_arrow(kernel, {text});
    if (id == arrow::Type::STRING) {
      return arrow::Datum(std::make_shared<arrow::StringScalar>(*mapped));
    }
    return arrow::Datum(std::make_shared<arrow::LargeStringScalar>(*mapped));
  }
  if (!text.is_array()) return call_arrow(kernel, {text});
  const auto values = text.make_array();
  std::optional<std::shared_ptr<arrow::Array>> mapped;
  if (id == arrow::Type::STRING) {
    const auto& strings = static_cast<const arrow::StringArray&>(*values);
    if (holds_only_ascii(strings)) return call_arrow(kernel, {text});
    const auto map = open_case_map();
    if (map) {
      mapped = map_array<arrow::StringArray, arrow::StringBuilder>(map.get(), upper, strings);
    }
  } else {
    const auto& strings = static_cast<const arrow::LargeStringArray&>(*values);
    if (holds_only_ascii(strings)) return call_arrow(kernel, {text});
    const auto map = open_case_map();
    if (map) {
      mapped = map_array<arrow::LargeStringArray, arrow::LargeStringBuilder>(map.get(), upper,
                                                                             strings);
    }
  }
  if (!mapped) return call_arrow(kernel, {text});
  return arrow::Datum(std::move(*mapped));
}

}  // namespace kw::relational
