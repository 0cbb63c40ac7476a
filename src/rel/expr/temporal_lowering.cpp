/*
 * Lowers the temporal functions, folding constant arguments to literals and calling registered
 * functions for the rest. `lower_function_call` takes the constructors: it settles missing, null
 * and entity arguments, tries to fold, and then passes the result of `read_argument` to the
 * builder for the kind. The builders fill a vector of slots whose positions the called function
 * relies on: sources first, then date components, time components and the time zone, as far as the
 * kind has them. `MapArgument` reads written maps and map values by the same keys, so one builder
 * serves both.
 */
#include "rel/expr/temporal_lowering.h"

#include <arrow/api.h>

#include <array>

#include "rel/expr/builtin_calls.h"
#include "rel/expr/expr_builders.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/operand_probes.h"
#include "rel/temporal/calendar.h"
#include "rel/temporal/component_map.h"
#include "rel/temporal/component_map_construct.h"
#include "rel/temporal/temporal_format.h"
#include "rel/temporal/temporal_normalize.h"
#include "rel/temporal/temporal_parse.h"
#include "rel/values/scalar_values.h"
#include "relational/map_key_mark.h"

namespace kw::rel {

using relational::Expr;
using Entries = std::vector<std::pair<std::string, ir::ExprId>>;

namespace {

// The order of the keys is the order of the slots. `push_date_slots` counts on `week` standing at
// index 3 with `dayOfWeek` right after it.
constexpr std::array<std::string_view, 8> kDateKeys = {
    "year", "month", "day", "week", "dayOfWeek", "ordinalDay", "quarter", "dayOfQuarter"};
// Also in slot order. Six components plus one source make the seven slots that the time
// constructors pad a whole value to.
constexpr std::array<std::string_view, 6> kTimeKeys = {
    "hour", "minute", "second", "millisecond", "microsecond", "nanosecond"};

Expr int64_null() { return relational::lit_null(arrow::int64()); }
Expr utf8_null() { return relational::lit_null(arrow::utf8()); }
const ir::IrExpr::MapLiteral* as_map(const LowerContext& ctx, ir::ExprId id) {
  return ctx.arena[id].get_if<ir::IrExpr::MapLiteral>();
}

// Points at the text inside the arena's literal instead of copying it, and is null for anything
// but a text literal.
const std::string* as_text(const LowerContext& ctx, ir::ExprId id) {
  const auto* lit = ctx.arena[id].get_if<ir::IrExpr::Literal>();
  if (lit == nullptr) return nullptr;
  const auto* s = std::get_if<ir::LiteralValue::Str>(&lit->value.value);
  return s ? &s->value.str() : nullptr;
}

const ir::ExprId* find_entry(const Entries& entries, std::string_view key) {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The map a constructor reads by key: the entries of a map written into the query, or the
// fields of a map given as a value (a variable, a parameter, an unwound row), which are read by
// the same keys so that both answer alike.
class MapArgument final {
 public:
  // Keeps the address of `entries` and a reference to the context, so both must outlive this
  // object.
  MapArgument(const LowerContext& ctx, const Entries& entries) : ctx_(ctx), entries_(&entries) {}
  // `type` must be the struct type of `value`, because `has` and `rows_holding` cast it without a
  // check.
  MapArgument(const LowerContext& ctx, Expr value, std::shared_ptr<arrow::DataType> type)
      : ctx_(ctx), value_(std::move(value)), type_(std::move(type)) {}

  // For a map value an assumption wins over the type: a build made for rows without `date` is told
  // there is none, although the struct has the field.
  bool has(std::string_view key) const {
    if (entries_ != nullptr) return find_entry(*entries_, key) != nullptr;
    for (const auto& [k, held] : assumed_) {
      if (k == key) return held;
    }
    // Arrow gives -1 here for a name that is missing and for one that occurs more than once.
    return static_cast<const arrow::StructType&>(*type_).GetFieldIndex(std::string(key)) >= 0;
  }

  // The rows that hold `key`, when only some do: maps with different keys travel as one over
  // all of them, a key a row lacks read as null there. None when `has` answers for every row.
  LowerResult<std::optional<Expr>> rows_holding(std::string_view key) const {
    // No row test is needed for a written map, for a key the map lacks, or for a key already fixed
    // by `assuming`. The last case is what lets the recursion in `build_by_source` end.
    if (entries_ != nullptr || !has(key) || assumes(key)) return std::nullopt;
    const auto& type = static_cast<const arrow::StructType&>(*type_);
    // A field without this mark belongs to every row's map, so a null in it is a null that was
    // given, not a missing key.
    if (!relational::is_absent_when_null_field(*type.GetFieldByName(std::string(key)))) {
      return std::nullopt;
    }
    KW_ASSIGN_OR_RETURN(Expr v, field(key));
    return std::optional<Expr>(relational::is_not_null(std::move(v)));
  }

  // The same map read as holding `key` on every row, or on none.
  MapArgument assuming(std::string_view key, bool held) const {
    // Works on a copy, so both answers for a key can be built from the same original.
    MapArgument out = *this;
    out.assumed_.emplace_back(std::string(key), held);
    return out;
  }

  // The lowered value under `key`, else `fallback`; a key only some rows hold is null on the
  // others.
  LowerResult<Expr> get_or(std::string_view key, Expr fallback) const {
    // A key assumed absent gets the fallback too, even if the struct has a field of that name.
    if (!has(key)) return fallback;
    if (entries_ != nullptr) return lower_expr(ctx_, *find_entry(*entries_, key));
    return field(key);
  }

  // The map given as a value; none for a written map.
  const Expr* value() const { return value_ ? &*value_ : nullptr; }

  // The timezone entry, or a null text when the map has none.
  LowerResult<Expr> timezone_or_null() const {
    if (entries_ == nullptr) return get_or("timezone", utf8_null());
    const auto zone = find_timezone_entry(*entries_);
    if (!zone) return utf8_null();
    return lower_expr(ctx_, *zone);
  }

 private:
  bool assumes(std::string_view key) const {
    return std::ranges::any_of(assumed_, [&](const auto& a) { return a.first == key; });
  }

  LowerResult<Expr> field(std::string_view key) const {
    return call_builtin_fn("get_field", {*value_, relational::lit_str(std::string(key))});
  }

  const LowerContext& ctx_;
  const Entries* entries_ = nullptr;
  std::optional<Expr> value_;
  std::shared_ptr<arrow::DataType> type_;
  std::vector<std::pair<std::string, bool>> assumed_;
};

template <size_t N>
LowerResult<void> push_slots(const MapArgument& map, const std::array<std::string_view, N>& keys,
                             std::vector<Expr>& out) {
  // Pushes exactly one slot per key, with an int64 null for a missing one, so later slots keep
  // their positions whatever the map holds. On an error `out` stays partly filled and must not be
  // used.
  for (const auto key : keys) {
    KW_ASSIGN_OR_RETURN(Expr e, map.get_or(key, int64_null()));
    out.push_back(std::move(e));
  }
  return {};
}

// Written-map overrides of a truncation are read as any written map is.
template <size_t N>
LowerResult<void> push_slots(const LowerContext& ctx, const Entries& entries,
                             const std::array<std::string_view, N>& keys,
                             std::vector<Expr>& out) {
  return push_slots(MapArgument(ctx, entries), keys, out);
}

LowerResult<Expr> timezone_or_null(const LowerContext& ctx, const Entries& entries) {
  return MapArgument(ctx, entries).timezone_or_null();
}

// A map built from components has Monday as the default day of a week; a base date's own
// weekday must not take its place at run time. `source` is the key of the base date.
LowerResult<void> default_week_day(const MapArgument& map, std::string_view source,
                                   std::vector<Expr>& slots, size_t week_slot) {
  // Without a week the weekday slot stays as it was read.
  if (!map.has("week")) return {};
  // The rows holding a week but neither a weekday nor a base date.
  std::vector<Expr> rows;
  // `rows` collects the conditions a row must meet to get the default. If the week is held by
  // every row there is no condition to add for it.
  KW_ASSIGN_OR_RETURN(auto week, map.rows_holding("week"));
  if (week) rows.push_back(std::move(*week));
  for (const std::string_view key : {std::string_view("dayOfWeek"), source}) {
    // A key that no row holds rules out no row.
    if (!map.has(key)) continue;
    KW_ASSIGN_OR_RETURN(auto held, map.rows_holding(key));
    // Each row brings its own weekday or base date, so none is left that needs the default.
    if (!held) return {};
    rows.push_back(relational::not_(std::move(*held)));
  }
  Expr& day = slots[week_slot + 1];
  // No conditions means that each row has a week and neither a weekday nor a base date: {year:
  // 2024, week: 10} gets 1 in its weekday slot.
  if (rows.empty()) {
    day = relational::lit_i64(1);
  } else {
    // `rows` is not empty here, so the conjunction has a value to dereference. Rows that fail it
    // keep the slot as it was.
    const relational::WhenThen monday{*relational::conjunction(rows), relational::lit_i64(1)};
    day = relational::case_when(std::nullopt, {monday}, day);
  }
  return {};
}

// Slots for the date components, starting at `slots.size()`; `source` is the key of the base
// date.
LowerResult<void> push_date_slots(const MapArgument& map, std::string_view source,
                                  std::vector<Expr>& slots) {
  // Taken before the slots are pushed, because sources already stand ahead of them. With one
  // source `first` is 1, so the week lands in slot 4 and the weekday in slot 5; with two sources
  // they are 5 and 6.
  const size_t first = slots.size();
  KW_TRY(push_slots(map, kDateKeys, slots));
  return default_week_day(map, source, slots, first + 3);
}

// A constructor's one argument: a map it reads by key, or a whole value it reads as one.
struct ConstructorArgument {
  // Exactly one of the two is set. The builders dereference `whole` whenever `map` is empty.
  std::optional<MapArgument> map;
  std::optional<Expr> whole;
};

LowerResult<ConstructorArgument> read_argument(const LowerContext& ctx, ir::ExprId a) {
  // A written map is kept as its entries and not lowered as a whole. A lowered value counts as a
  // map only if its type is known and is a plain map; a value of unknown type is passed on whole.
  if (const auto* map = as_map(ctx, a)) {
    return ConstructorArgument{MapArgument(ctx, map->entries), {}};
  }
  KW_ASSIGN_OR_RETURN(Expr x, lower_expr(ctx, a));
  const auto t = lowered_expr_type(ctx, x);
  if (t && is_plain_map_struct(*t)) return ConstructorArgument{MapArgument(ctx, x, t), {}};
  return ConstructorArgument{{}, std::move(x)};
}

LowerResult<Expr> project_call(std::string_view function, std::vector<Expr> slots) {
  return call_registered(function, std::move(slots));
}

// --- constant folding -------------------------------------------------------------------

std::optional<ComponentMap> constant_map(const LowerContext& ctx, ir::ExprId id) {
  const auto* map = as_map(ctx, id);
  if (map == nullptr) return std::nullopt;
  return collect_constant_component_map(ctx.arena, map->entries);
}

}  // namespace

std::optional<TimeValue> constant_time_argument(const LowerContext& ctx, ir::ExprId x) {
  // A written map that cannot be folded ends the attempt here, since the same expression cannot be
  // a text literal.
  if (as_map(ctx, x) != nullptr) {
    const auto map = constant_map(ctx, x);
    return map ? time_from_component_map(*map) : std::nullopt;
  }
  if (const std::string* text = as_text(ctx, x)) return parse_offset_time_text(*text);
  return std::nullopt;
}

std::optional<Duration> constant_duration_argument(const LowerContext& ctx, ir::ExprId x) {
  if (as_map(ctx, x) != nullptr) {
    const auto map = constant_map(ctx, x);
    return map ? duration_from_component_map(*map) : std::nullopt;
  }
  if (const std::string* text = as_text(ctx, x)) {
    return parse_duration_string(trim_white_space(*text));
  }
  return std::nullopt;
}

namespace {

// Computes the value now for a constant map or text. Nothing is returned for other arguments and
// for constants that do not parse, which leaves both to the later steps of `lower_function_call`.
std::optional<Expr> fold_constructor(const LowerContext& ctx, const std::string& kind,
                                     ir::ExprId a) {
  // `map` and `text` are never both set, as one expression is not both a map and a text literal.
  // The order in which the branches try them therefore has no effect.
  const std::optional<ComponentMap> map = constant_map(ctx, a);
  const std::string* text = as_text(ctx, a);
  if (kind == "date") {
    std::optional<int64_t> day;
    if (map) day = date_from_component_map(*map);
    if (!day && text) day = parse_date_text(*text);
    if (day) return date_literal(*day);
  } else if (kind == "time") {
    if (const auto t = constant_time_argument(ctx, a)) return time_literal(t->nanos, t->offset);
  } else if (kind == "datetime") {
    std::optional<DateTimeValue> v;
    if (text) v = parse_datetime_text(*text);
    if (!v && map) v = datetime_from_component_map(*map);
    if (v) return datetime_literal(*v);
  } else if (kind == "duration") {
    if (const auto d = constant_duration_argument(ctx, a)) return duration_literal(*d);
  } else if (kind == "localtime") {
    std::optional<int64_t> t;
    if (map) t = local_time_from_component_map(*map);
    if (!t && text) t = parse_local_time_text(*text);
    if (t) return local_time_literal(*t);
  } else if (kind == "localdatetime") {
    std::optional<LocalDateTimeValue> v;
    if (text) v = parse_local_datetime_text(*text);
    if (!v && map) v = local_datetime_from_component_map(*map);
    if (v) return local_datetime_literal(v->epoch_day, v->nanos);
  }
  return std::nullopt;
}

// Reads the instant held by the context and not the clock, so calls lowered with the same instant
// agree with each other. The context must hold a `statement_instant`, and the results that carry
// an offset get 0.
Expr clock_literal(const LowerContext& ctx, const std::string& kind) {
  const int64_t micros = ctx.statement_instant->instant_micros();
  constexpr int64_t kMicrosPerDay = kSecondsPerDay * 1'000'000;
  // Flooring keeps the time of day non-negative before 1970: -1 microsecond is day -1 with
  // 86'399'999'999 microseconds, which is 86'399'999'999'000 ns.
  const int64_t day = floor_div(micros, kMicrosPerDay);
  const int64_t nanos = floor_mod(micros, kMicrosPerDay) * 1'000;
  if (kind == "date") return date_literal(day);
  if (kind == "time") return time_literal(nanos, 0);
  if (kind == "localtime") return local_time_literal(nanos);
  if (kind == "localdatetime") return local_datetime_literal(day, nanos);
  // Kinds not matched above end here as a datetime. `duration` has been turned away by the caller.
  return datetime_literal(DateTimeValue{day, nanos, 0, std::nullopt});
}

// --- run-time constructors ---------------------------------------------------------------

// A whole value that is null on a row makes no value there, as the null written out makes none;
// the project functions read a null source as one the map lacks.
Expr null_where_null(const std::string& kind, const Expr& whole, Expr built) {
  return relational::case_when(
      std::nullopt,
      {relational::WhenThen{relational::is_null(whole),
                            relational::lit(typed_null_for_temporal_function(kind))}},
      std::move(built));
}

LowerResult<Expr> lower_date_constructor(const ConstructorArgument& a) {
  std::vector<Expr> slots;
  if (a.map) {
    // Built from components alone: 1970-01-01 supplies the defaults of construction.
    KW_ASSIGN_OR_RETURN(Expr b, a.map->get_or("date", date_literal(0)));
    slots.push_back(std::move(b));
    KW_TRY(push_date_slots(*a.map, "date", slots));
  } else {
    slots.push_back(*a.whole);
    // One base and eight components make nine slots. The null components say that nothing of the
    // value is overridden.
    slots.resize(9, int64_null());
  }
  return project_call("cypher_date_project", std::move(slots));
}

LowerResult<Expr> lower_time_constructor(const ConstructorArgument& a) {
  std::vector<Expr> slots;
  if (a.map) {
    // A local midnight: the timezone entry sets the offset without moving the clock.
    KW_ASSIGN_OR_RETURN(Expr b, a.map->get_or("time", local_time_literal(0)));
    slots.push_back(std::move(b));
    KW_TRY(push_slots(*a.map, kTimeKeys, slots));
    KW_ASSIGN_OR_RETURN(Expr zone, a.map->timezone_or_null());
    slots.push_back(std::move(zone));
  } else {
    slots.push_back(*a.whole);
    // The source and six time components make seven. The time zone is pushed separately because
    // its null is a text, which gives eight arguments as in the map branch.
    slots.resize(7, int64_null());
    slots.push_back(utf8_null());
  }
  return project_call("cypher_time_project", std::move(slots));
}

LowerResult<Expr> lower_localtime_constructor(const ConstructorArgument& a) {
  std::vector<Expr> slots;
  if (a.map) {
    // As for `time`, but without a time zone slot: both branches end with seven arguments.
    KW_ASSIGN_OR_RETURN(Expr b, a.map->get_or("time", local_time_literal(0)));
    slots.push_back(std::move(b));
    KW_TRY(push_slots(*a.map, kTimeKeys, slots));
  } else {
    slots.push_back(*a.whole);
    slots.resize(7, int64_null());
  }
  return project_call("cypher_localtime_project", std::move(slots));
}

// A map value whose rows differ in holding a date, time or datetime source is built both ways,
// each row taking the build its own map calls for: a source a map lacks is no null source.
template <typename Build>
LowerResult<Expr> build_by_source(const ConstructorArgument& a, const Build& build) {
  if (a.map) {
    // The first source key held by only some rows splits the build in two, and the recursion goes
    // on with the remaining keys. If `date` and `time` are both in doubt that makes four builds:
    // with both, with either one, and with neither. Three keys in doubt make eight.
    for (const std::string_view key : {"datetime", "date", "time"}) {
      KW_ASSIGN_OR_RETURN(auto held, a.map->rows_holding(key));
      if (!held) continue;
      KW_ASSIGN_OR_RETURN(Expr with, build_by_source({a.map->assuming(key, true), {}}, build));
      KW_ASSIGN_OR_RETURN(Expr without, build_by_source({a.map->assuming(key, false), {}}, build));
      return relational::case_when(std::nullopt, {relational::WhenThen{*held, std::move(with)}},
                                   std::move(without));
    }
  }
  // Reached when no source key is in doubt any more, and at once for a whole value or a written
  // map.
  return build(a);
}

// datetime and localdatetime: a date source, a time source, date and time components and,
// for datetime, the timezone.
LowerResult<Expr> lower_date_and_time(const ConstructorArgument& a, bool zoned) {
  const char* function = zoned ? "cypher_datetime_project" : "cypher_localdatetime_project";
  std::vector<Expr> slots;
  if (!a.map) {
    slots.push_back(*a.whole);
    // The value is given twice, as date source and as time source. Together with eight date and
    // six time components that makes 16 slots, or 17 with the time zone.
    slots.push_back(*a.whole);
    slots.resize(16, int64_null());
    if (zoned) slots.push_back(utf8_null());
    KW_ASSIGN_OR_RETURN(Expr built, project_call(function, std::move(slots)));
    return null_where_null(zoned ? "datetime" : "localdatetime", *a.whole, std::move(built));
  }
  const MapArgument& map = *a.map;
  // A `datetime` entry fills both source slots, and `date` and `time` entries beside it are then
  // not read as sources.
  const bool both = map.has("datetime");
  const std::string_view date = both ? "datetime" : "date";
  const std::string_view time = both ? "datetime" : "time";
  KW_ASSIGN_OR_RETURN(Expr d, map.get_or(date, untyped_null()));
  slots.push_back(std::move(d));
  KW_ASSIGN_OR_RETURN(Expr t, map.get_or(time, untyped_null()));
  slots.push_back(std::move(t));
  // `date` holds the key of the source in use, so a base given under `datetime` also keeps Monday
  // from being filled in.
  KW_TRY(push_date_slots(map, date, slots));
  KW_TRY(push_slots(map, kTimeKeys, slots));
  if (zoned) {
    KW_ASSIGN_OR_RETURN(Expr zone, map.timezone_or_null());
    slots.push_back(std::move(zone));
  }
  return project_call(function, std::move(slots));
}

// duration({days: x, ...}) with run-time amounts; none when the map names no duration key,
// which leaves the call to the unknown-function error.
std::optional<LowerResult<Expr>> lower_duration_map(const MapArgument& map) {
  bool any = false;
  for (const auto key : kDurationUnitKeys) any = any || map.has(key);
  if (!any) return std::nullopt;
  std::vector<Expr> slots;
  // Each unit gets a slot in the order of `kDurationUnitKeys`. A map {days: x} fills one of them
  // and leaves float64 nulls in the others.
  for (const auto key : kDurationUnitKeys) {
    auto slot = map.get_or(key, relational::lit_null(arrow::float64()));
    if (!slot) return lower_fail(std::move(slot).error());
    slots.push_back(std::move(*slot));
  }
  return call_registered("cypher_duration_project", std::move(slots));
}

// Arguments are lowered before the name is looked up, so an error inside an argument is reported
// ahead of an unknown function.
LowerResult<Expr> lower_builtin_or_unknown(const LowerContext& ctx, const std::string& name,
                                           const std::vector<ir::ExprId>& args) {
  std::vector<Expr> lowered;
  for (const auto arg : args) {
    KW_ASSIGN_OR_RETURN(Expr e, lower_expr(ctx, arg));
    lowered.push_back(std::move(e));
  }
  if (auto e = lower_builtin_call(ctx, name, std::move(lowered))) return std::move(*e);
  return lower_fail(LowerError::unknown_function(name));
}

// --- truncation ----------------------------------------------------------------------------

struct TruncationLayout {
  std::string_view name;
  std::string_view function;
  // The flags tell which groups of slots follow the value and the unit, in this order. They have
  // to match the arguments that the function named above takes.
  bool date_keys;
  bool time_keys;
  bool zone;
};

// The `lower_..._truncate` functions pick their entry by index, so reordering this table means
// changing them too.
constexpr std::array<TruncationLayout, 5> kTruncations = {{
    {"date.truncate", "cypher_date_truncate", true, false, false},
    {"time.truncate", "cypher_time_truncate", false, true, true},
    {"datetime.truncate", "cypher_datetime_truncate", true, true, true},
    {"localtime.truncate", "cypher_localtime_truncate", false, true, false},
    {"localdatetime.truncate", "cypher_localdatetime_truncate", true, true, false},
}};

LowerResult<Expr> lower_truncate(const LowerContext& ctx, const TruncationLayout& layout,
                                 const std::vector<ir::ExprId>& args) {
  if (args.size() < 2) return lower_fail(LowerError::unknown_function(std::string(layout.name)));
  KW_ASSIGN_OR_RETURN(Expr unit, lower_expr(ctx, args[0]));
  KW_ASSIGN_OR_RETURN(Expr value, lower_expr(ctx, args[1]));
  // Stands in for a missing override map, so the component slots are still pushed, all as nulls,
  // and the argument count does not depend on the call.
  static const Entries kNoEntries;
  const Entries* entries = &kNoEntries;
  if (args.size() >= 3) {
    const auto* map = as_map(ctx, args[2]);
    if (map == nullptr) {
      return lower_fail(LowerError::unsupported(std::string(layout.name) +
                                                " override map must be a literal map"));
    }
    entries = &map->entries;
  }
  // The timezone entry is lowered first, so its error wins over the components'.
  Expr zone = utf8_null();
  if (layout.zone) {
    KW_ASSIGN_OR_RETURN(zone, timezone_or_null(ctx, *entries));
  }
  // The value goes before the unit, the reverse of the order in the query. A date truncation ends
  // with 2 + 8 = 10 arguments, a datetime truncation with 2 + 8 + 6 + 1 = 17.
  std::vector<Expr> slots{std::move(value), std::move(unit)};
  // Uses `push_slots` and not `push_date_slots`, so an override with a week but no weekday leaves
  // the weekday null here.
  if (layout.date_keys) KW_TRY(push_slots(ctx, *entries, kDateKeys, slots));
  if (layout.time_keys) KW_TRY(push_slots(ctx, *entries, kTimeKeys, slots));
  if (layout.zone) slots.push_back(std::move(zone));
  return call_registered(layout.function, std::move(slots));
}

// --- epoch constructors ----------------------------------------------------------------------

std::optional<int64_t> int_literal(const LowerContext& ctx, ir::ExprId id) {
  const auto* lit = ctx.arena[id].get_if<ir::IrExpr::Literal>();
  if (lit == nullptr) return std::nullopt;
  const auto* i = std::get_if<ir::LiteralValue::Int>(&lit->value.value);
  return i ? std::optional<int64_t>(i->value) : std::nullopt;
}

// Folds integer literals to a text literal that spells the instant. There is no run-time form:
// arguments that are not literals, or are out of range, end in the unknown-function error at the
// bottom.
LowerResult<Expr> lower_epoch_constructor(const LowerContext& ctx, const std::string& name,
                                          const std::vector<ir::ExprId>& args) {
  if (name == "datetime.fromepoch" && args.size() == 2) {
    const auto s = int_literal(ctx, args[0]);
    const auto n = int_literal(ctx, args[1]);
    // The nanoseconds are cast to an unsigned type, where a negative count would turn into a huge
    // one.
    if (s && n && *n >= 0) {
      if (auto text = format_utc_instant(*s, static_cast<uint64_t>(*n))) {
        return relational::lit_str(*text);
      }
    }
  }
  if (name == "datetime.fromepochmillis" && args.size() == 1) {
    if (const auto m = int_literal(ctx, args[0])) {
      // Flooring keeps the fraction non-negative for the cast below: -1 ms becomes -1 second and
      // 999 ms, which is 999'000'000 ns.
      const int64_t seconds = floor_div(*m, 1000);
      const int64_t millis = floor_mod(*m, 1000);
      const int64_t day = floor_div(seconds, kSecondsPerDay);
      const int64_t shifted = day + 719'163;
      // The day must fit 32 bits after the shift and lie in the calendar range as well; otherwise
      // nothing is folded.
      if (shifted >= std::numeric_limits<int32_t>::min() &&
          shifted <= std::numeric_limits<int32_t>::max() && in_calendar_range(day)) {
        if (auto text = format_utc_instant(seconds, static_cast<uint64_t>(millis) * 1'000'000)) {
          return relational::lit_str(*text);
        }
      }
    }
  }
  return lower_fail(LowerError::unknown_function(name));
}

// A node or relationship is carried as its identity, whose bytes the constructors would read
// as a text: it is refused by its kind instead. Only the expressions that can stand for one
// are lowered to learn it.
LowerResult<void> refuse_entity_source(const LowerContext& ctx, const std::string& kind,
                                       ir::ExprId a) {
  const auto& node = ctx.arena[a];
  const auto* call = node.get_if<ir::IrExpr::FunctionCall>();
  if (!ctx.input_schema || !(node.get_if<ir::IrExpr::VarRef>() || node.get_if<ir::IrExpr::Case>() ||
                             (call && ascii_lower(call->name) == "coalesce"))) {
    return {};
  }
  // Lowered only to learn the kind. The result is dropped, and an argument that passes is lowered
  // again by `read_argument`.
  KW_ASSIGN_OR_RETURN(Expr lowered, lower_expr(ctx, a));
  const auto entity = identity_entity_kind(ctx, a, lowered);
  if (!entity) return {};
  return lower_fail(LowerError::invalid_argument_type(
      kind + "() cannot be called with (" +
      (*entity == EntityKind::kNode ? "Node" : "Relationship") + ")"));
}

}  // namespace

bool is_temporal_constructor_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "date" || lower == "time" || lower == "datetime" || lower == "localtime" ||
         lower == "localdatetime" || lower == "duration";
}

LowerResult<Expr> lower_function_call(const LowerContext& ctx, const std::string& name,
                                                  const std::vector<ir::ExprId>& args) {
  // Every choice below goes by the lower-case name, while the unknown-function error keeps the
  // spelling of the query.
  const std::string kind = ascii_lower(name);
  if (args.empty()) {
    // Must be refused before `clock_literal`, which would answer with a datetime.
    if (kind == "duration") return lower_fail(LowerError::unknown_function(name));
    return clock_literal(ctx, kind);
  }
  if (args.size() != 1) return lower_builtin_or_unknown(ctx, name, args);
  const ir::ExprId a = args[0];
  // The null gets the type that belongs to the function, so the expression stays typed although it
  // has no value.
  if (is_single_null_argument(ctx, args)) {
    return relational::lit(typed_null_for_temporal_function(kind));
  }
  KW_TRY(refuse_entity_source(ctx, kind, a));
  // Comes after the entity check and before anything is built for run time, so a constant argument
  // costs no work per row.
  if (auto folded = fold_constructor(ctx, kind, a)) return std::move(*folded);
  KW_ASSIGN_OR_RETURN(const ConstructorArgument arg, read_argument(ctx, a));
  if (arg.whole) {
    // A null held or passed is no value, as the null written out is.
    const auto t = lowered_expr_type(ctx, *arg.whole);
    if (t && t->id() == arrow::Type::NA) {
      return relational::lit(typed_null_for_temporal_function(kind));
    }
  }
  // A map given as a value is read by the same keys as one written; a row holding no map at
  // all makes no value.
  const auto answer = [&](LowerResult<Expr> built) -> LowerResult<Expr> {
    // Errors, whole values and written maps pass through unchanged. Only a map held in a value can
    // be null as a whole on some rows.
    if (!built || !arg.map || arg.map->value() == nullptr) return built;
    return null_where_null(kind, *arg.map->value(), std::move(*built));
  };
  // Passed to `build_by_source`, which may call it several times with different assumptions about
  // the same map. `duration` never gets here, so the last line covers just the two datetime kinds.
  const auto build = [&](const ConstructorArgument& a) -> LowerResult<Expr> {
    if (kind == "date") return lower_date_constructor(a);
    if (kind == "time") return lower_time_constructor(a);
    if (kind == "localtime") return lower_localtime_constructor(a);
    return lower_date_and_time(a, kind == "datetime");
  };
  if (kind != "duration") return answer(build_by_source(arg, build));
  if (arg.map) {
    if (auto built = lower_duration_map(*arg.map)) return answer(std::move(*built));
  } else if (is_string_typed(ctx, *arg.whole)) {
    // A text that did not fold above is parsed at run time.
    return call_registered("cypher_duration_parse", {*arg.whole});
  }
  if (const auto map = constant_map(ctx, a)) {
    if (auto text = constructor_map_text(kind, *map)) return relational::lit_str(*text);
  }
  if (const std::string* text = as_text(ctx, a)) {
    if (auto normal = normalize_duration_text(*text)) return relational::lit_str(*normal);
  }
  return lower_builtin_or_unknown(ctx, name, args);
}

// Goes straight to the run-time build, without the null, entity and folding steps of
// `lower_function_call`. A caller that depends on those steps has to go through that function.
LowerResult<Expr> lower_datetime_constructor(const LowerContext& ctx, ir::ExprId arg) {
  KW_ASSIGN_OR_RETURN(const ConstructorArgument a, read_argument(ctx, arg));
  return lower_date_and_time(a, true);
}

// The same direct route without a time zone slot, which makes 16 arguments and not 17.
LowerResult<Expr> lower_localdatetime_projection(const LowerContext& ctx, ir::ExprId arg) {
  KW_ASSIGN_OR_RETURN(const ConstructorArgument a, read_argument(ctx, arg));
  return lower_date_and_time(a, false);
}

LowerResult<Expr> lower_date_truncate(const LowerContext& ctx,
                                      const std::vector<ir::ExprId>& args) {
  return lower_truncate(ctx, kTruncations[0], args);
}

LowerResult<Expr> lower_time_truncate(const LowerContext& ctx,
                                      const std::vector<ir::ExprId>& args) {
  return lower_truncate(ctx, kTruncations[1], args);
}

LowerResult<Expr> lower_datetime_truncate(const LowerContext& ctx,
                                          const std::vector<ir::ExprId>& args) {
  return lower_truncate(ctx, kTruncations[2], args);
}

LowerResult<Expr> lower_localtime_truncate(const LowerContext& ctx,
                                           const std::vector<ir::ExprId>& args) {
  return lower_truncate(ctx, kTruncations[3], args);
}

LowerResult<Expr> lower_localdatetime_truncate(const LowerContext& ctx,
                                               const std::vector<ir::ExprId>& args) {
  return lower_truncate(ctx, kTruncations[4], args);
}

// Names are compared exactly, unlike those of the constructors, so they must arrive in lower case.
// Nothing means that the name is none of these.
std::optional<LowerResult<Expr>> lower_temporal_named_call(const LowerContext& ctx,
                                                           const std::string& name,
                                                           const std::vector<ir::ExprId>& args) {
  if (name == "date.truncate") return lower_date_truncate(ctx, args);
  if (name == "time.truncate") return lower_time_truncate(ctx, args);
  if (name == "datetime.truncate") return lower_datetime_truncate(ctx, args);
  if (name == "localtime.truncate") return lower_localtime_truncate(ctx, args);
  if (name == "localdatetime.truncate") return lower_localdatetime_truncate(ctx, args);
  if (name == "datetime.fromepoch" || name == "datetime.fromepochmillis") {
    return lower_epoch_constructor(ctx, name, args);
  }
  return std::nullopt;
}

// The name travels along as a third argument, a text literal, so the registered function can tell
// at run time which of its names was called.
LowerResult<Expr> lower_duration_between(const LowerContext& ctx,
                                              const std::string& lower_name,
                                              const std::vector<ir::ExprId>& args) {
  if (args.size() != 2) return lower_fail(LowerError::unknown_function(lower_name));
  KW_ASSIGN_OR_RETURN(Expr from, lower_expr(ctx, args[0]));
  KW_ASSIGN_OR_RETURN(Expr to, lower_expr(ctx, args[1]));
  return call_registered("cypher_duration_between",
                         {std::move(from), std::move(to), relational::lit_str(lower_name)});
}

}  // namespace kw::rel
