/*
 * Answers, from one fixed table, whether a function name is known and how many arguments it takes,
 * and words the refusal of a call with a wrong count. Names are looked up in lower case, with the
 * parts of a dotted name joined into one string first; a lookup compares bytes exactly, so a name
 * that still holds capitals is not found. The refusal path takes the name as written, lower-cases
 * it itself and keeps the written spelling for the message. The table is constant and the only
 * shared state, so calls need no lock and no order.
 */
#include "ir/binder/function_names.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace kw::ir::binder {
namespace {

// Sorted by bytes so that membership is a binary search. `reduce`, `filter` and `extract` have
// no call form of their own here: as calls they reach the lowering, which does not know them.
constexpr std::array<KnownFunction, 98> kKnownFunctions = {{
    {"_slice", FunctionArity{3, 3}},
    {"_slice_from_start", FunctionArity{2, 2}},
    {"_slice_to_end", FunctionArity{2, 2}},
    {"_subscript", FunctionArity{2, 2}},
    {"abs", FunctionArity{1, 1}},
    {"allshortestpaths", FunctionArity{1, 1}},
    {"avg", FunctionArity{1, 1}},
    {"ceil", FunctionArity{1, 1}},
    {"char_length", FunctionArity{1, 1}},
    {"character_length", FunctionArity{1, 1}},
    {"coalesce", FunctionArity{1, kVariadic}},
    {"collect", FunctionArity{1, 1}},
    {"concat", FunctionArity{1, kVariadic}},
    {"count", FunctionArity{1, 1}},
    {"date", FunctionArity{0, 1}},
    {"date.realtime", FunctionArity{0, 1}},
    {"date.statement", FunctionArity{0, 1}},
    {"date.transaction", FunctionArity{0, 1}},
    {"date.truncate", FunctionArity{2, 3}},
    {"datetime", FunctionArity{0, 1}},
    {"datetime.fromepoch", FunctionArity{2, 2}},
    {"datetime.fromepochmillis", FunctionArity{1, 1}},
    {"datetime.realtime", FunctionArity{0, 1}},
    {"datetime.statement", FunctionArity{0, 1}},
    {"datetime.transaction", FunctionArity{0, 1}},
    {"datetime.truncate", FunctionArity{2, 3}},
    {"duration", FunctionArity{1, 1}},
    {"duration.between", FunctionArity{2, 2}},
    {"duration.indays", FunctionArity{2, 2}},
    {"duration.inmonths", FunctionArity{2, 2}},
    {"duration.inseconds", FunctionArity{2, 2}},
    {"elementid", FunctionArity{1, 1}},
    {"endnode", FunctionArity{1, 1}},
    {"exists", FunctionArity{1, 1}},
    {"exp", FunctionArity{1, 1}},
    {"extract", std::nullopt},
    {"filter", std::nullopt},
    {"floor", FunctionArity{1, 1}},
    {"head", FunctionArity{1, 1}},
    {"id", FunctionArity{1, 1}},
    {"keys", FunctionArity{1, 1}},
    {"labels", FunctionArity{1, 1}},
    {"last", FunctionArity{1, 1}},
    {"length", FunctionArity{1, 1}},
    {"localdatetime", FunctionArity{0, 1}},
    {"localdatetime.realtime", FunctionArity{0, 1}},
    {"localdatetime.statement", FunctionArity{0, 1}},
    {"localdatetime.transaction", FunctionArity{0, 1}},
    {"localdatetime.truncate", FunctionArity{2, 3}},
    {"localtime", FunctionArity{0, 1}},
    {"localtime.realtime", FunctionArity{0, 1}},
    {"localtime.statement", FunctionArity{0, 1}},
    {"localtime.transaction", FunctionArity{0, 1}},
    {"localtime.truncate", FunctionArity{2, 3}},
    {"log", FunctionArity{1, 2}},
    {"lower", FunctionArity{1, 1}},
    {"ltrim", FunctionArity{1, 1}},
    {"max", FunctionArity{1, 1}},
    {"min", FunctionArity{1, 1}},
    {"nodes", FunctionArity{1, 1}},
    {"percentilecont", FunctionArity{2, 2}},
    {"percentiledisc", FunctionArity{2, 2}},
    {"point", FunctionArity{1, 1}},
    {"power", FunctionArity{2, 2}},
    {"properties", FunctionArity{1, 1}},
    {"rand", FunctionArity{0, 0}},
    {"range", FunctionArity{2, 3}},
    {"reduce", std::nullopt},
    {"relationships", FunctionArity{1, 1}},
    {"replace", FunctionArity{3, 3}},
    {"reverse", FunctionArity{1, 1}},
    {"round", FunctionArity{1, 3}},
    {"rtrim", FunctionArity{1, 1}},
    {"shortestpath", FunctionArity{1, 1}},
    {"sign", FunctionArity{1, 1}},
    {"size", FunctionArity{1, 1}},
    {"split", FunctionArity{2, 2}},
    {"sqrt", FunctionArity{1, 1}},
    {"startnode", FunctionArity{1, 1}},
    {"string.concat", FunctionArity{1, kVariadic}},
    {"substring", FunctionArity{2, 3}},
    {"sum", FunctionArity{1, 1}},
    {"tail", FunctionArity{1, 1}},
    {"time", FunctionArity{0, 1}},
    {"time.realtime", FunctionArity{0, 1}},
    {"time.statement", FunctionArity{0, 1}},
    {"time.transaction", FunctionArity{0, 1}},
    {"time.truncate", FunctionArity{2, 3}},
    {"timestamp", FunctionArity{0, 0}},
    {"toboolean", FunctionArity{1, 1}},
    {"tofloat", FunctionArity{1, 1}},
    {"tointeger", FunctionArity{1, 1}},
    {"tolower", FunctionArity{1, 1}},
    {"tostring", FunctionArity{1, 1}},
    {"toupper", FunctionArity{1, 1}},
    {"trim", FunctionArity{1, 1}},
    {"type", FunctionArity{1, 1}},
    {"upper", FunctionArity{1, 1}},
}};

// The search stops at the first entry not less than the name, which may be another name: "dat"
// lands on "date", and "Count" lands on "_slice" because capitals sort before the underscore. The
// equality test turns both into null. An entry without an arity, such as "filter", still gives a
// pointer, and that pointer leads into static storage.
const KnownFunction* find_function(std::string_view normalised_name) {
  const auto it = std::lower_bound(
      kKnownFunctions.begin(), kKnownFunctions.end(), normalised_name,
      [](const KnownFunction& f, std::string_view name) { return f.name < name; });
  // The end test must come first: a name that sorts after "upper" yields end(), which may not be
  // dereferenced.
  return it != kKnownFunctions.end() && it->name == normalised_name ? &*it : nullptr;
}

}  // namespace

std::string full_function_name(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Parts "date" and "truncate" give "date.truncate", the spelling the table uses. Case is kept,
    // and no parts give an empty string.
    if (i > 0) out += '.';
    out += parts[i];
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // A plain range test does not depend on the locale, and the bytes of multi-byte UTF-8
    // characters fall outside it whether char is signed or not.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Asks for the entry, not its arity, so "reduce" counts as known although function_arity gives
// nothing for it.
bool is_known_function(std::string_view normalised_name) {
  return find_function(normalised_name) != nullptr;
}

std::span<const KnownFunction> known_functions() { return kKnownFunctions; }

// An empty result has two meanings: the name is not in the table, or its entry declares no arity.
// is_known_function tells them apart.
std::optional<FunctionArity> function_arity(std::string_view normalised_name) {
  const KnownFunction* f = find_function(normalised_name);
  return f == nullptr ? std::nullopt : f->arity;
}

std::string arity_text(const FunctionArity& arity) {
  const auto arguments = [](size_t n) { return n == 1 ? " argument" : " arguments"; };
  // Tested before the other forms, which would print the huge kVariadic value as an upper bound.
  if (arity.max == kVariadic) {
    return "at least " + std::to_string(arity.min) + arguments(arity.min);
  }
  if (arity.min == arity.max) {
    if (arity.min == 0) return "no arguments";
    return std::to_string(arity.min) + arguments(arity.min);
  }
  // The noun follows the upper bound: {0, 1} reads "0 or 1 argument" and {1, 3} reads "1 to 3
  // arguments".
  const char* between = arity.max == arity.min + 1 ? " or " : " to ";
  return std::to_string(arity.min) + between + std::to_string(arity.max) + arguments(arity.max);
}

// An unknown name also gives no refusal, so an empty result does not prove that the function
// exists.
std::optional<std::string> arity_refusal(std::string_view full_name, size_t given, bool star) {
  const std::string normalised = ascii_lower(full_name);
  const auto arity = function_arity(normalised);
  if (!arity) return std::nullopt;
  const std::string head = std::string(full_name) + "() takes ";
  // Only count takes a star, and then in place of its one argument.
  if (star) {
    // count(*) arrives as a star with no arguments and passes, while sum(*) yields "sum() takes 1
    // argument, not *".
    if (normalised == "count" && given == 0) return std::nullopt;
    return head + arity_text(*arity) + ", not *";
  }
  if (given >= arity->min && (arity->max == kVariadic || given <= arity->max)) {
    return std::nullopt;
  }
  // The table holds {1, 1} for count, so its star form is added here: count(a, b) yields "count()
  // takes 1 argument or *, got 2".
  const std::string takes = normalised == "count" ? "1 argument or *" : arity_text(*arity);
  return head + takes + ", got " + std::to_string(given);
}

}  // namespace kw::ir::binder
