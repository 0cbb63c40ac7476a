#include "relational/row_encoding.h"

#include <arrow/api.h>

#include <cstring>
#include <limits>

namespace kw::relational {

bool groupable_directly(const arrow::DataType& type) {
  using arrow::Type;
  switch (type.id()) {
    case Type::BOOL:
    case Type::INT8:
    case Type::INT16:
    case Type::INT32:
    case Type::INT64:
    case Type::UINT8:
    case Type::UINT16:
    case Type::UINT32:
    case Type::UINT64:
    case Type::HALF_FLOAT:
    case Type::FLOAT:
    case Type::DOUBLE:
    case Type::STRING:
    case Type::LARGE_STRING:
    case Type::BINARY:
    case Type::LARGE_BINARY:
    case Type::FIXED_SIZE_BINARY:
    case Type::DATE32:
    case Type::DATE64:
    case Type::TIME32:
    case Type::TIME64:
    case Type::TIMESTAMP:
    case Type::DURATION:
    case Type::DECIMAL128:
    case Type::DECIMAL256:
      return true;
    default:
      return false;
  }
}

namespace {

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

RelStatus encode_value(const arrow::Array& a, int64_t i, std::string& out);

RelStatus encode_range(const arrow::Array& values, int64_t start, int64_t len, std::string& out) {
  put_u64(out, static_cast<uint64_t>(len));
  for (int64_t k = 0; k < len; ++k) KW_TRY(encode_value(values, start + k, out));
  return {};
}

RelStatus encode_value(const arrow::Array& a, int64_t i, std::string& out) {
  using arrow::Type;
  if (a.IsNull(i)) {
    out.push_back('\0');
    return {};
  }
  out.push_back('\1');
  switch (a.type_id()) {
    case Type::BOOL:
      out.push_back(static_cast<const arrow::BooleanArray&>(a).Value(i) ? '\1' : '\0');
      return {};
    case Type::STRING:
    case Type::BINARY: {
      const auto v = static_cast<const arrow::BinaryArray&>(a).GetView(i);
      put_u64(out, v.size());
      out.append(v.data(), v.size());
      return {};
    }
    case Type::LARGE_STRING:
    case Type::LARGE_BINARY: {
      const auto v = static_cast<const arrow::LargeBinaryArray&>(a).GetView(i);
      put_u64(out, v.size());
      out.append(v.data(), v.size());
      return {};
    }
    case Type::LIST: {
      const auto& l = static_cast<const arrow::ListArray&>(a);
      return encode_range(*l.values(), l.value_offset(i), l.value_length(i), out);
    }
    case Type::LARGE_LIST: {
      const auto& l = static_cast<const arrow::LargeListArray&>(a);
      return encode_range(*l.values(), l.value_offset(i), l.value_length(i), out);
    }
    case Type::FIXED_SIZE_LIST: {
      const auto& l = static_cast<const arrow::FixedSizeListArray&>(a);
      return encode_range(*l.values(), l.value_offset(i), l.value_length(i), out);
    }
    case Type::MAP: {
      const auto& m = static_cast<const arrow::MapArray&>(a);
      const int64_t s = m.value_offset(i);
      const int64_t n = m.value_length(i);
      put_u64(out, static_cast<uint64_t>(n));
      for (int64_t k = 0; k < n; ++k) {
        KW_TRY(encode_value(*m.keys(), s + k, out));
        KW_TRY(encode_value(*m.items(), s + k, out));
      }
      return {};
    }
    case Type::STRUCT: {
      const auto& st = static_cast<const arrow::StructArray&>(a);
      for (int f = 0; f < st.num_fields(); ++f) KW_TRY(encode_value(*st.field(f), i, out));
      return {};
    }
    default:
      break;
  }
  if (a.type_id() == arrow::Type::DOUBLE || a.type_id() == arrow::Type::FLOAT) {
    // -0.0 and 0.0 are one key; so are all NaNs.
    double d = a.type_id() == arrow::Type::DOUBLE ? static_cast<const arrow::DoubleArray&>(a).Value(i)
                                                  : static_cast<const arrow::FloatArray&>(a).Value(i);
    if (d == 0.0) d = 0.0;
    if (d != d) d = std::numeric_limits<double>::quiet_NaN();
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof(bits));
    put_u64(out, bits);
    return {};
  }
  if (arrow::is_fixed_width(a.type_id())) {
    const auto& fw = static_cast<const arrow::FixedWidthType&>(*a.type());
    const int width = fw.bit_width() / 8;
    const auto* data = a.data()->GetValues<uint8_t>(1, 0);
    if (width > 0 && data) {
      out.append(reinterpret_cast<const char*>(data + (a.offset() + i) * width),
                 static_cast<size_t>(width));
      return {};
    }
  }
  // Anything else falls back to the value's text.
  auto s = a.GetScalar(i);
  if (!s.ok()) return rel_fail(from_arrow_status(s.status()));
  const std::string text = (*s)->ToString();
  put_u64(out, text.size());
  out += text;
  return {};
}

}  // namespace

RelResult<std::shared_ptr<arrow::Array>> encode_rows(const arrow::Array& values) {
  arrow::LargeBinaryBuilder b;
  std::string buf;
  for (int64_t i = 0; i < values.length(); ++i) {
    buf.clear();
    if (values.type_id() != arrow::Type::NA) KW_TRY(encode_value(values, i, buf));
    REL_ARROW_TRY(b.Append(buf));
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

}  // namespace kw::relational
