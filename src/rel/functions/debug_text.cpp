/*
 * Renders scalar functions, aggregates and accumulators as record texts. Each of the three entry
 * points first asks whether the object supplies its own text; otherwise functions are described by
 * a type name and their signature, and accumulators by a fixed word. The remaining functions build
 * the pieces: inner values are turned into text first and then passed on as finished field texts,
 * so records can nest.
 */
#include "rel/functions/debug_text.h"

#include <arrow/api.h>

#include <map>

namespace kw::rel {

namespace {

// The type of each library function whose only field is its signature: one function per type,
// so the name tells the type. Functions with further fields give their own debug text.
const std::map<std::string_view, std::string_view>& function_records() {
  // Built on the first call and shared afterwards. The keys and values are views of string
  // literals, which live as long as the program, so the map owns no text.
  static const std::map<std::string_view, std::string_view> kRecords = {
      {"cypher_eq", "CypherEq"},
      {"cypher_in", "CypherIn"},
      {"cypher_cmp_pred", "CypherCmpPred"},
      {"cypher_order_key", "CypherOrderKey"},
      {"cypher_to_string", "CypherToString"},
      {"cypher_size", "CypherSize"},
      {"cypher_length_of_value", "CypherLengthOfValue"},
      {"cypher_range", "CypherRange"},
      {"cypher_reverse", "CypherReverse"},
      {"cypher_map_keys", "CypherMapKeys"},
      {"cypher_list_plus", "CypherListPlus"},
      {"cypher_dynamic_het_list", "CypherDynamicHetList"},
      {"cypher_entity_properties", "CypherEntityProperties"},
      {"cypher_map", "CypherMap"},
      {"cypher_properties_of_value", "CypherPropertiesOfValue"},
      {"cypher_value_access", "CypherValueAccess"},
      {"cypher_relationship_disjoint", "CypherRelationshipDisjoint"},
      {"cypher_row_marker", "CypherRowMarker"},
      {"cypher_date_project", "CypherDateProject"},
      {"cypher_time_project", "CypherTimeProject"},
      {"cypher_localtime_project", "CypherLocalTimeProject"},
      {"cypher_localdatetime_project", "CypherLocalDateTimeProject"},
      {"cypher_datetime_project", "CypherDateTimeProject"},
      {"cypher_date_truncate", "CypherDateTruncate"},
      {"cypher_time_truncate", "CypherTimeTruncate"},
      {"cypher_localtime_truncate", "CypherLocalTimeTruncate"},
      {"cypher_localdatetime_truncate", "CypherLocalDateTimeTruncate"},
      {"cypher_datetime_truncate", "CypherDateTimeTruncate"},
      {"cypher_date_component", "CypherDateComponent"},
      {"cypher_temporal_component", "CypherTemporalComponent"},
      {"cypher_duration_component", "CypherDurationComponent"},
      {"cypher_temporal_zone_str", "CypherTemporalZoneStr"},
      {"cypher_temporal_arith", "CypherTemporalArith"},
      {"cypher_duration_add", "CypherDurationAdd"},
      {"cypher_duration_between", "CypherDurationBetween"},
      {"cypher_duration_parse", "CypherDurationParse"},
      {"cypher_duration_scale", "CypherDurationScale"},
  };
  return kRecords;
}

}  // namespace

std::string signature_debug_text(const relational::Signature& signature) {
  // Whatever is neither immutable nor stable is shown as Volatile.
  const std::string volatility =
      signature.volatility == relational::Volatility::kImmutable ? "Immutable"
      : signature.volatility == relational::Volatility::kStable  ? "Stable"
                                                                  : "Volatile";
  // A variadic signature has a lower bound in place of a fixed count. With a minimum of 1 and
  // stable volatility the text is "Signature { min_args: 1, volatility: Stable }".
  if (signature.variadic) {
    return record_debug_text("Signature", {{"min_args", std::to_string(signature.min_args)},
                                           {"volatility", volatility}});
  }
  return record_debug_text(
      "Signature", {{"arity", std::to_string(signature.arity)}, {"volatility", volatility}});
}

std::string record_debug_text(std::string_view type,
                              const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out(type);
  out += " {";
  for (size_t i = 0; i < fields.size(); ++i) {
    // The first field brings the space after the brace and later ones bring the comma, so "T {"
    // grows to "T { a: x, b: y" before the closing " }". With no fields the result is "T { }".
    out += i == 0 ? " " : ", ";
    out.append(fields[i].first);
    out.append(": ");
    out.append(fields[i].second);
  }
  return out + " }";
}

// Two texts a and b give ["a", "b"]; an empty vector gives [].
std::string texts_debug_text(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_debug_text(texts[i]);
  }
  return out + "]";
}

std::string some_debug_text(std::string_view text) {
  std::string out = "Some(";
  out.append(text);
  out.push_back(')');
  return out;
}

std::string quoted_debug_text(std::string_view text) {
  std::string out;
  // The two extra bytes are the quotes, so the text is built without growing the buffer.
  out.reserve(text.size() + 2);
  out.push_back('"');
  // The text goes in as it is, without escaping, so the result is meant for reading and not for
  // parsing back.
  out.append(text);
  out.push_back('"');
  return out;
}

std::string hydration_debug_text(const PathNodeHydration& hydration) {
  std::string labels = "[";
  for (size_t i = 0; i < hydration.labels_by_type.size(); ++i) {
    if (i > 0) labels.append(", ");
    // Each pair is shown in parentheses, for example (1, "Person"), with only the second part
    // quoted.
    labels.push_back('(');
    labels.append(std::to_string(hydration.labels_by_type[i].first));
    labels.append(", ");
    labels.append(quoted_debug_text(hydration.labels_by_type[i].second));
    labels.push_back(')');
  }
  labels.push_back(']');
  std::vector<std::string> fields;
  // Arrow's own field text is used, which gives the name and type, and "not null" for a field that
  // is not nullable.
  for (const auto& f : hydration.fields) fields.push_back(f->ToString());
  // `labels` is already a finished list text and goes in unquoted, while the directory is still a
  // raw string and gets its quotes here.
  return record_debug_text("PathNodeHydration",
                           {{"dir", quoted_debug_text(hydration.dir.string())},
                            {"labels_by_type", labels},
                            {"prop_stems", texts_debug_text(hydration.prop_stems)},
                            {"fields", texts_debug_text(fields)}});
}

std::string function_debug_text(const relational::ScalarFunction& function) {
  // DebugTextSource is no base of ScalarFunction, so this is a cross-cast: it looks at the
  // complete object and succeeds when its class also derives from DebugTextSource, as
  // KindedFunction does.
  if (const auto* source = dynamic_cast<const DebugTextSource*>(&function)) {
    return source->debug_text();
  }
  const std::string signature = signature_debug_text(function.signature());
  const auto& records = function_records();
  const auto it = records.find(function.name());
  // A function outside the table is shown under its registered name, so a missing entry changes
  // the text but is no error. A listed one such as cypher_row_marker is shown as CypherRowMarker.
  if (it == records.end()) {
    return record_debug_text(function.name(), {{"signature", signature}});
  }
  return record_debug_text(it->second, {{"signature", signature}});
}

std::string aggregate_debug_text(const relational::AggregateFunction& function) {
  if (const auto* source = dynamic_cast<const DebugTextSource*>(&function)) {
    return source->debug_text();
  }
  // Aggregates have no table of type names; the registered name stands in the type's place.
  return record_debug_text(function.name(),
                           {{"signature", signature_debug_text(function.signature())}});
}

std::string accumulator_debug_text(const relational::Accumulator& accumulator) {
  if (const auto* source = dynamic_cast<const DebugTextSource*>(&accumulator)) {
    return source->debug_text();
  }
  return "Accumulator";
}

}  // namespace kw::rel
