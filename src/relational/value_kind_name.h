#pragma once

// The kind of a value in the words a query uses for it ("Integer", "List<String>", "Date"), for
// every refusal that would otherwise show the columns' types.

#include <arrow/type_fwd.h>

#include <optional>
#include <string>

namespace kw::relational {

// Integer, Float, String, Boolean, Null, List<kind of its items>, Map, DateTime, LocalTime;
// the kinds the layers above lay out as structs (Date, Duration, Node, …) as their namer says;
// "values of mixed kinds" for a column of several kinds (an item of several kinds is "Any");
// the system's type name for a type that is none of these.
std::string value_kind_name(const arrow::DataType& type);

// The kind of a struct whose layout a layer above owns, or none for a plain map. Set once, when
// that layer's functions are registered; read on every message.
using StructKindNamer = std::optional<std::string> (*)(const arrow::DataType& type);
void set_struct_kind_namer(StructKindNamer namer);

}  // namespace kw::relational
