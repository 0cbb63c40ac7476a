#pragma once

#include <arrow/type_fwd.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

// What the temporal constructors (date, time, localtime, datetime, localdatetime, duration)
// can be given, and how they refuse the rest: the keys of their component maps and the kinds of
// value they read as a whole.
namespace kw::rel {

// Every key of a component map that `kind` reads; empty for a name that is no constructor.
std::span<const std::string_view> constructor_component_keys(std::string_view kind);

// Whether `kind` reads the map key `key`.
bool is_constructor_component(std::string_view kind, std::string_view key);

// The refusal of a map none of whose keys `kind` reads, naming the first of them.
std::string unknown_component_text(std::string_view kind, std::string_view key);

// A value `kind` takes whole: null, text, a map, a value of mixed kinds (read row by row) or,
// except for duration, a date, time or date-time.
bool constructor_reads_type(std::string_view kind, const arrow::DataType& type);

// The refusal of a value `kind` cannot read, naming its kind as a query knows it.
std::string constructor_refusal_text(std::string_view kind, const arrow::DataType& type);
std::string constructor_refusal_text(std::string_view kind, std::string_view value_kind);

}  // namespace kw::rel
