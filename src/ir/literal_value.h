#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <arrow/type_fwd.h>

namespace kw::ir {

// A constant of the IR: literals of a statement, parameter values and procedure rows.
// Owns its elements and entries; copies are deep but for texts, which copies share. Equal when
// the same variant holds equal payloads (floats by numeric value, so Int 1 and Float 1.0 differ).
struct LiteralValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Bool {
    bool value = false;
    bool operator==(const Bool&) const = default;
  };
  struct Int {
    int64_t value = 0;
    bool operator==(const Int&) const = default;
  };
  struct Float {
    double value = 0.0;
    bool operator==(const Float&) const = default;
  };
  // A text shared by the copies of the value: a parameter of hundreds of megabytes is held
  // once, however many plans and Arrow values take it.
  class SharedText {
   public:
    SharedText() : text_(std::make_shared<const std::string>()) {}
    SharedText(std::string text)  // NOLINT: implicit by design
        : text_(std::make_shared<const std::string>(std::move(text))) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT
    const std::string& str() const { return *text_; }
    operator const std::string&() const { return *text_; }  // NOLINT
    const std::shared_ptr<const std::string>& shared() const { return text_; }
    bool operator==(const SharedText& other) const { return *text_ == *other.text_; }

   private:
    std::shared_ptr<const std::string> text_;
  };
  struct Str {
    SharedText value;
    bool operator==(const Str&) const = default;
  };
  struct Uuid {
    std::array<uint8_t, 16> bytes{};
    bool operator==(const Uuid&) const = default;
  };
  struct Duration {
    int64_t months = 0;
    int64_t days = 0;
    int64_t seconds = 0;
    int64_t nanos = 0;
    bool operator==(const Duration&) const = default;
  };
  // An instant: microseconds since the Unix epoch, UTC.
  struct DateTime {
    int64_t micros = 0;
    bool operator==(const DateTime&) const = default;
  };
  struct Date {
    int64_t days = 0;
    bool operator==(const Date&) const = default;
  };
  struct LocalDateTime {
    int64_t days = 0;
    int64_t nanos = 0;
    bool operator==(const LocalDateTime&) const = default;
  };
  // Nanoseconds since midnight.
  struct Time {
    int64_t nanos = 0;
    bool operator==(const Time&) const = default;
  };
  struct ZonedTime {
    int64_t nanos = 0;
    int32_t offset = 0;
    bool operator==(const ZonedTime&) const = default;
  };
  struct ZonedDateTime {
    int64_t days = 0;
    int64_t nanos = 0;
    int32_t offset = 0;
    std::optional<std::string> zone;
    bool operator==(const ZonedDateTime&) const = default;
  };
  struct List {
    std::vector<LiteralValue> items;
    bool operator==(const List&) const;
  };
  // Ordered entries, not a hash map.
  struct Map {
    std::vector<std::pair<std::string, LiteralValue>> entries;
    bool operator==(const Map&) const;
  };
  // A list of maps of plain values (null, bool, int, float, text; lists of them and maps of
  // them) held as one Arrow struct array: a key per field in the order first met, a key a row
  // lacks null there, a null row a null struct. It is the value the list of those maps reads
  // as, made straight from a caller's rows without a value per cell; copies share the array.
  struct Rows {
    std::shared_ptr<arrow::Array> rows;
    bool operator==(const Rows&) const;
  };

  using Variant = std::variant<Null, Bool, Int, Float, Str, Uuid, Duration, DateTime, Date,
                               LocalDateTime, Time, ZonedTime, ZonedDateTime, List, Map, Rows>;

  LiteralValue() = default;
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, LiteralValue> &&
             std::is_constructible_v<Variant, T &&>)
  LiteralValue(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  bool operator==(const LiteralValue&) const = default;

  Variant value;
};

// The rows as a list of maps, for the readers that walk a value item by item. A key a row lacks
// reads as that key holding null, as the rows' Arrow value reads it.
LiteralValue::List expand_rows(const LiteralValue::Rows& rows);

}  // namespace kw::ir
