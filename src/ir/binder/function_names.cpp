#include "ir/binder/function_names.h"

#include <algorithm>
#include <array>

namespace kw::ir::binder {
namespace {

// Sorted by bytes so that membership is a binary search.
constexpr std::array<std::string_view, 98> kKnownFunctions = {
    "_slice",
    "_slice_from_start",
    "_slice_to_end",
    "_subscript",
    "abs",
    "allshortestpaths",
    "avg",
    "ceil",
    "char_length",
    "character_length",
    "coalesce",
    "collect",
    "concat",
    "count",
    "date",
    "date.realtime",
    "date.statement",
    "date.transaction",
    "date.truncate",
    "datetime",
    "datetime.fromepoch",
    "datetime.fromepochmillis",
    "datetime.realtime",
    "datetime.statement",
    "datetime.transaction",
    "datetime.truncate",
    "duration",
    "duration.between",
    "duration.indays",
    "duration.inmonths",
    "duration.inseconds",
    "elementid",
    "endnode",
    "exists",
    "exp",
    "extract",
    "filter",
    "floor",
    "head",
    "id",
    "keys",
    "labels",
    "last",
    "length",
    "localdatetime",
    "localdatetime.realtime",
    "localdatetime.statement",
    "localdatetime.transaction",
    "localdatetime.truncate",
    "localtime",
    "localtime.realtime",
    "localtime.statement",
    "localtime.transaction",
    "localtime.truncate",
    "log",
    "lower",
    "ltrim",
    "max",
    "min",
    "nodes",
    "percentilecont",
    "percentiledisc",
    "point",
    "power",
    "properties",
    "rand",
    "range",
    "reduce",
    "relationships",
    "replace",
    "reverse",
    "round",
    "rtrim",
    "shortestpath",
    "sign",
    "size",
    "split",
    "sqrt",
    "startnode",
    "string.concat",
    "substring",
    "sum",
    "tail",
    "time",
    "time.realtime",
    "time.statement",
    "time.transaction",
    "time.truncate",
    "timestamp",
    "toboolean",
    "tofloat",
    "tointeger",
    "tolower",
    "tostring",
    "toupper",
    "trim",
    "type",
    "upper",
};

}  // namespace

std::string full_function_name(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_known_function(std::string_view normalised_name) {
  return std::binary_search(kKnownFunctions.begin(), kKnownFunctions.end(), normalised_name);
}

}  // namespace kw::ir::binder
