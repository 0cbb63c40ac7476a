/*
 * Turns a property value into text by visiting its variant and appending to a single string. Lists
 * and maps call back into `append_text` for their items, so nested values share that string and
 * follow the same rules as top-level ones.
 */
#include "storage/properties/property_text.h"

#include <charconv>
#include <cmath>

namespace kw::storage {

namespace {

void append_float(std::string& out, double v) {
  // NaN is handled first so that it has one spelling, whatever its sign bit.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // The longest fixed forms of a double need about 330 characters, for tiny values with over 300
  // zeros after the point, so the buffer suffices and the error code is not consulted. A whole
  // number gets no fraction: 2.0 becomes "2".
  char buffer[512];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), v, std::chars_format::fixed);
  out.append(buffer, result.ptr);
}

void append_offset(std::string& out, int32_t offset) {
  out += offset < 0 ? "-" : "+";
  // Widening before the negation keeps the lowest int32 value from overflowing. An offset of 0 is
  // written "+0s".
  out += std::to_string(offset < 0 ? -static_cast<int64_t>(offset) : offset);
  out += "s";
}

void append_text(std::string& out, const PropertyValue& value) {
  struct Visitor {
    std::string& out;
    // Null adds nothing: alone it gives an empty string, and in a list it leaves its place between
    // the commas empty.
    void operator()(const NullValue&) {}
    void operator()(bool v) { out += v ? "true" : "false"; }
    void operator()(int64_t v) { out += std::to_string(v); }
    void operator()(double v) { append_float(out, v); }
    void operator()(const std::string& v) { out += v; }
    void operator()(const UuidValue& v) {
      static constexpr char kHex[] = "0123456789abcdef";
      // Two lowercase digits per byte, high half first and without dashes: the byte 0xAF gives
      // "af".
      for (uint8_t b : v.bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    }
    // All four parts are written even when zero, so an empty duration reads "0mo0d0s0ns".
    void operator()(const DurationValue& v) {
      out += std::to_string(v.months) + "mo" + std::to_string(v.days) + "d" +
             std::to_string(v.seconds) + "s" + std::to_string(v.nanos) + "ns";
    }
    void operator()(const TimestampValue& v) { out += std::to_string(v.micros); }
    void operator()(const DateValue& v) { out += std::to_string(v.days); }
    void operator()(const LocalDateTimeValue& v) {
      out += std::to_string(v.date) + "d" + std::to_string(v.time) + "ns";
    }
    void operator()(const LocalTimeValue& v) { out += std::to_string(v.nanos) + "ns"; }
    void operator()(const TimeValue& v) {
      out += std::to_string(v.time) + "ns";
      append_offset(out, v.offset);
    }
    void operator()(const DateTimeValue& v) {
      out += std::to_string(v.date) + "d" + std::to_string(v.time) + "ns";
      append_offset(out, v.offset);
      if (v.zone) out += *v.zone;
    }
    void operator()(const ListValue& v) {
      out += "[";
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ",";
        append_text(out, v.items[i]);
      }
      out += "]";
    }
    void operator()(const MapValue& v) {
      out += "{";
      for (size_t i = 0; i < v.entries.size(); ++i) {
        if (i > 0) out += ",";
        out += v.entries[i].name;
        out += ":";
        append_text(out, v.entries[i].value);
      }
      out += "}";
    }
  };
  std::visit(Visitor{out}, value.value);
}

}  // namespace

std::string property_value_text(const PropertyValue& value) {
  std::string out;
  append_text(out, value);
  return out;
}

}  // namespace kw::storage
