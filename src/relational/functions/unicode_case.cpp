/*
 * Changes the case of text by the full Unicode mappings through ICU, and leaves to Arrow's own
 * kernels the input that gains nothing from them. The entry point sorts its input by type and
 * shape, looks for a byte outside ASCII, and only then opens a case map, once per call. Scalars
 * and arrays both end in the same per-value routine, which writes into a string lent by the caller
 * and returns how many of its bytes count.
 */
#include "relational/functions/unicode_case.h"

#include <arrow/api.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relational/functions/function_util.h"

namespace kw::relational {

namespace {

// True for empty text. The cast matters where char is signed: the lead byte of ß, 0xC3, would be
// negative and pass as below 0x80.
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

char ascii_case(bool upper, char c) {
  if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

const char* function_name(bool upper) { return upper ? "toUpper" : "toLower"; }

// The mapped text is left in the first bytes of `out`, whose capacity later rows reuse; its
// length is returned. A failure is the statement's error: another mapping would answer
// differently for the same text.
RelResult<size_t> map_text(const UCaseMap* map, bool upper, std::string_view text,
                           std::string& out) {
  if (is_ascii(text)) {
    // The string grows but never shrinks, so its size may exceed this text's; callers must use the
    // returned length.
    out.resize(std::max(out.size(), text.size()));
    std::transform(text.begin(), text.end(), out.begin(),
                   [upper](char c) { return ascii_case(upper, c); });
    return text.size();
  }
  // ICU takes and returns lengths as int32_t, so longer text must be refused before the casts
  // below.
  constexpr size_t kMaxText = std::numeric_limits<int32_t>::max();
  if (text.size() > kMaxText) {
    return rel_fail(EngineError::execution(std::string(function_name(upper)) + " takes text of at most " +
                                           std::to_string(kMaxText) + " bytes, got " +
                                           std::to_string(text.size())));
  }
  // Most text keeps its length; a few characters grow (ß to SS), so a little room spares a
  // second pass.
  out.resize(std::max(out.size(), std::min(kMaxText, text.size() + text.size() / 8 + 16)));
  // A text of 100 bytes starts with room for at least 100 + 12 + 16 = 128. If it needs 150, ICU
  // reports an overflow and returns 150, and the second pass runs with that room.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset on each pass, because ICU does nothing when handed a status that already holds a
    // failure.
    UErrorCode status = U_ZERO_ERROR;
    const auto length = static_cast<int32_t>(text.size());
    const auto room = static_cast<int32_t>(std::min(kMaxText, out.size()));
    const int32_t needed =
        upper ? ucasemap_utf8ToUpper(map, out.data(), room, text.data(), length, &status)
              : ucasemap_utf8ToLower(map, out.data(), room, text.data(), length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<size_t>(needed));
      continue;
    }
    // An overflow on the second pass counts as a failure here. A result that fills the room
    // exactly gives only a warning about the missing terminator, which passes; the returned length
    // makes a terminator needless.
    if (U_FAILURE(status)) {
      return rel_fail(EngineError::execution(std::string(function_name(upper)) +
                                             " could not map the case of a text value: " +
                                             u_errorName(status)));
    }
    return static_cast<size_t>(needed);
  }
  return rel_fail(EngineError::internal("case mapping grew past the length it asked for"));
}

// Scans the bytes of all rows in one sweep instead of row by row. The offsets honour a slice: two
// rows with offsets 3, 5 and 9 check bytes 3 to 8. Bytes lying under a null row count too, which
// can at worst choose the slower path.
template <typename ArrayType>
bool holds_only_ascii(const ArrayType& values) {
  if (values.length() == 0) return true;
  const auto begin = values.value_offset(0);
  const auto end = values.value_offset(values.length());
  return is_ascii(std::string_view(reinterpret_cast<const char*>(values.raw_data()) + begin,
                                   static_cast<size_t>(end - begin)));
}

template <typename ArrayType, typename BuilderType>
RelResult<std::shared_ptr<arrow::Array>> map_array(const UCaseMap* map, bool upper,
                                                   const ArrayType& values) {
  BuilderType builder;
  REL_ARROW_TRY(builder.Reserve(values.length()));
  // The input's size is only a first estimate; Append makes more room when the mapped text is
  // longer.
  REL_ARROW_TRY(builder.ReserveData(values.total_values_length()));
  std::string buffer;
  for (int64_t row = 0; row < values.length(); ++row) {
    if (values.IsNull(row)) {
      REL_ARROW_TRY(builder.AppendNull());
      continue;
    }
    // The buffer is overwritten by the next row, so the builder must copy the bytes before the
    // loop goes on.
    KW_ASSIGN_OR_RETURN(const size_t length, map_text(map, upper, values.GetView(row), buffer));
    REL_ARROW_TRY(builder.Append(std::string_view(buffer.data(), length)));
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(builder.Finish(&out));
  return out;
}

RelResult<CaseMap> case_map() {
  auto map = open_case_map();
  if (map == nullptr) {
    return rel_fail(EngineError::internal("the Unicode case mapping could not be opened"));
  }
  return map;
}

}  // namespace

RelResult<arrow::Datum> full_case_mapping(const arrow::Datum& text, bool upper) {
  const std::string kernel = upper ? "utf8_upper" : "utf8_lower";
  // A datum without a type is treated as the null type and so takes the Arrow path below.
  const auto id = text.type() ? text.type()->id() : arrow::Type::NA;
  if (id != arrow::Type::STRING && id != arrow::Type::LARGE_STRING) {
    return call_arrow(kernel, {text});
  }
  if (text.is_scalar()) {
    const auto& scalar = static_cast<const arrow::BaseBinaryScalar&>(*text.scalar());
    if (!scalar.is_valid || is_ascii(scalar.view())) return call_arrow(kernel, {text});
    KW_ASSIGN_OR_RETURN(const auto map, case_map());
    std::string mapped;
    KW_ASSIGN_OR_RETURN(const size_t length,
                            map_text(map.get(), upper, scalar.view(), mapped));
    mapped.resize(length);
    if (id == arrow::Type::STRING) {
      return arrow::Datum(std::make_shared<arrow::StringScalar>(std::move(mapped)));
    }
    return arrow::Datum(std::make_shared<arrow::LargeStringScalar>(std::move(mapped)));
  }
  // Chunked arrays stop here and get Arrow's mapping, even when they hold text outside ASCII.
  if (!text.is_array()) return call_arrow(kernel, {text});
  const auto values = text.make_array();
  if (id == arrow::Type::STRING) {
    const auto& strings = static_cast<const arrow::StringArray&>(*values);
    if (holds_only_ascii(strings)) return call_arrow(kernel, {text});
    KW_ASSIGN_OR_RETURN(const auto map, case_map());
    KW_ASSIGN_OR_RETURN(
        auto mapped, (map_array<arrow::StringArray, arrow::StringBuilder>(map.get(), upper, strings)));
    return arrow::Datum(std::move(mapped));
  }
  // The type check at the top leaves LARGE_STRING as the one remaining case, which makes this cast
  // valid.
  const auto& strings = static_cast<const arrow::LargeStringArray&>(*values);
  if (holds_only_ascii(strings)) return call_arrow(kernel, {text});
  KW_ASSIGN_OR_RETURN(const auto map, case_map());
  KW_ASSIGN_OR_RETURN(auto mapped, (map_array<arrow::LargeStringArray, arrow::LargeStringBuilder>(
                                           map.get(), upper, strings)));
  return arrow::Datum(std::move(mapped));
}

}  // namespace kw::relational
