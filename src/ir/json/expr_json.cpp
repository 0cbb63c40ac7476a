/*
 * Writes literal values and expression nodes as JSON at the point where the caller's
 * PrettyJsonWriter stands; each of the two public functions emits one complete object. The variant
 * index picks a name from a table and std::visit writes the matching payload, so the tables must
 * follow the order of the alternatives. An expression refers to its operands by numeric id and
 * does not nest them. Recursion therefore happens only inside literals, where lists, rows and maps
 * hold further literals.
 */
#include <array>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <variant>

#include "contract/overloaded.h"
#include "ir/debug_text.h"
#include "ir/json/plan_json.h"

namespace kw::ir::json {

namespace {

// An absent id becomes an explicit null, so callers can write the key first without a condition.
void id_or_null(PrettyJsonWriter& w, const std::optional<ExprId>& id) {
  if (id) {
    w.u64(id->value);
  } else {
    w.null();
  }
}

void expr_ids(PrettyJsonWriter& w, const std::vector<ExprId>& ids) {
  w.begin_array();
  for (const auto& id : ids) w.u64(id.value);
  w.end_array();
}

// Runs inside the object opened by serialize_literal_value_json, after its type member. Each
// handler except Null's adds one value member; a null literal is complete as {"type": "Null"}.
void literal_payload(const LiteralValue& value, PrettyJsonWriter& w) {
  std::visit(
      Overloaded{
          [&](const LiteralValue::Null&) {},
          [&](const LiteralValue::Bool& v) { w.key("value"); w.boolean(v.value); },
          [&](const LiteralValue::Int& v) { w.key("value"); w.i64(v.value); },
          [&](const LiteralValue::Float& v) { w.key("value"); w.float_number(v.value); },
          [&](const LiteralValue::Str& v) { w.key("value"); w.string(v.value.str()); },
          [&](const LiteralValue::Uuid& v) {
            w.key("value");
            w.begin_array();
            for (const uint8_t b : v.bytes) w.u64(b);
            w.end_array();
          },
          [&](const LiteralValue::Duration& v) {
            // Only the position tells the parts apart, so zero parts are written too: 1 month and
            // 2 days comes out as [1, 2, 0, 0].
            w.key("value");
            w.begin_array();
            w.i64(v.months);
            w.i64(v.days);
            w.i64(v.seconds);
            w.i64(v.nanos);
            w.end_array();
          },
          [&](const LiteralValue::DateTime& v) { w.key("value"); w.i64(v.micros); },
          [&](const LiteralValue::Date& v) { w.key("value"); w.i64(v.days); },
          [&](const LiteralValue::LocalDateTime& v) {
            w.key("value");
            w.begin_array();
            w.i64(v.days);
            w.i64(v.nanos);
            w.end_array();
          },
          [&](const LiteralValue::Time& v) { w.key("value"); w.i64(v.nanos); },
          [&](const LiteralValue::ZonedTime& v) {
            w.key("value");
            w.begin_array();
            w.i64(v.nanos);
            w.i64(v.offset);
            w.end_array();
          },
          [&](const LiteralValue::ZonedDateTime& v) {
            w.key("value");
            w.begin_array();
            w.i64(v.days);
            w.i64(v.nanos);
            w.i64(v.offset);
            if (v.zone) {
              w.string(*v.zone);
            } else {
              w.null();
            }
            w.end_array();
          },
          [&](const LiteralValue::List& v) {
            w.key("value");
            w.begin_array();
            // Goes back through the full literal writer, so every item carries its own tag and a
            // non-finite float inside a list gets the same special form as one outside.
            for (const auto& item : v.items) serialize_literal_value_json(item, w);
            w.end_array();
          },
          [&](const LiteralValue::Rows& v) {
            w.key("value");
            w.begin_array();
            for (const auto& item : expand_rows(v).items) serialize_literal_value_json(item, w);
            w.end_array();
          },
          [&](const LiteralValue::Map& v) {
            w.key("value");
            w.begin_array();
            // Entries become [key, value] pairs and not JSON object members, which keeps their
            // stored order visible and would let equal keys both survive.
            for (const auto& [key, item] : v.entries) {
              w.begin_array();
              w.string(key);
              serialize_literal_value_json(item, w);
              w.end_array();
            }
            w.end_array();
          },
      },
      value.value);
}

// Indexed by the variant's position, so an entry's place matters, not just its presence. "List"
// stands twice because Rows is expanded into a list and shares that name.
constexpr std::array<std::string_view, 16> kLiteralNames = {
    "Null", "Bool", "Int",           "Float", "Str",       "Uuid", "Duration", "DateTime",
    "Date", "LocalDateTime", "Time", "ZonedTime", "ZonedDateTime", "List", "Map", "List"};

constexpr std::array<std::string_view, 12> kExprNames = {
    "Literal", "VarRef",  "PropertyAccess", "BinaryOp",    "UnaryOp",    "FunctionCall",
    "Parameter", "Case", "ListLiteral",    "MapLiteral", "Quantifier", "ListComprehension"};

// These catch an alternative added without a name, but only by count: reordering the alternatives
// without reordering the names still compiles and labels values wrongly.
static_assert(kLiteralNames.size() == std::variant_size_v<LiteralValue::Variant>);
static_assert(kExprNames.size() == std::variant_size_v<IrExpr::Variant>);

}  // namespace

void serialize_literal_value_json(const LiteralValue& value, PrettyJsonWriter& w) {
  w.begin_object();
  // JSON has no number for NaN or the infinities, so they leave here as a string under $float,
  // with no type member. Minus infinity gives {"$float": "-Infinity"}, while 1.5 takes the
  // ordinary path with type and value.
  if (const auto* f = std::get_if<LiteralValue::Float>(&value.value);
      f && !std::isfinite(f->value)) {
    w.key("$float");
    // NaN has to be tested first: it compares false with 0 and would otherwise come out as
    // -Infinity.
    w.string(std::isnan(f->value) ? "NaN" : (f->value > 0 ? "+Infinity" : "-Infinity"));
    w.end_object();
    return;
  }
  w.key("type");
  w.string(kLiteralNames[value.value.index()]);
  literal_payload(value, w);
  w.end_object();
}

void serialize_ir_expr_json(const IrExpr& expr, PrettyJsonWriter& w) {
  w.begin_object();
  // The kind is the object's only key and the payload sits under it. A reference to variable 3
  // reads {"VarRef": 3}; kinds with several named parts put an object there instead.
  w.key(kExprNames[expr.value.index()]);
  std::visit(
      Overloaded{
          [&](const IrExpr::Literal& e) { serialize_literal_value_json(e.value, w); },
          [&](const IrExpr::VarRef& e) { w.u64(e.var.value); },
          [&](const IrExpr::PropertyAccess& e) {
            w.begin_object();
            w.key("base");
            w.u64(e.base.value);
            w.key("prop");
            w.u64(e.prop.value);
            w.end_object();
          },
          [&](const IrExpr::BinaryOp& e) {
            w.begin_object();
            w.key("op");
            w.string(binary_operator_name(e.op));
            w.key("left");
            w.u64(e.left.value);
            w.key("right");
            w.u64(e.right.value);
            w.end_object();
          },
          [&](const IrExpr::UnaryOp& e) {
            w.begin_object();
            w.key("op");
            w.string(unary_operator_name(e.op));
            w.key("expr");
            w.u64(e.expr.value);
            w.end_object();
          },
          [&](const IrExpr::FunctionCall& e) {
            w.begin_object();
            w.key("name");
            w.string(e.name);
            w.key("args");
            expr_ids(w, e.args);
            w.end_object();
          },
          [&](const IrExpr::Parameter& e) { w.string(e.name); },
          [&](const IrExpr::Case& e) {
            w.begin_object();
            w.key("operand");
            // Null here marks a CASE without an operand, as a null else_expr marks one without an
            // ELSE; both keys are written either way.
            id_or_null(w, e.operand);
            w.key("arms");
            w.begin_array();
            for (const auto& arm : e.arms) {
              w.begin_object();
              w.key("when");
              w.u64(arm.when.value);
              w.key("then");
              w.u64(arm.then.value);
              w.end_object();
            }
            w.end_array();
            w.key("else_expr");
            id_or_null(w, e.else_expr);
            w.end_object();
          },
          [&](const IrExpr::ListLiteral& e) { expr_ids(w, e.items); },
          [&](const IrExpr::MapLiteral& e) {
            w.begin_array();
            for (const auto& [key, id] : e.entries) {
              w.begin_array();
              w.string(key);
              w.u64(id.value);
              w.end_array();
            }
            w.end_array();
          },
          [&](const IrExpr::Quantifier& e) {
            w.begin_object();
            w.key("kind");
            w.string(quantifier_kind_name(e.kind));
            w.key("loop_var");
            w.u64(e.loop_var.value);
            w.key("list");
            w.u64(e.list.value);
            w.key("predicate");
            w.u64(e.predicate.value);
            w.end_object();
          },
          [&](const IrExpr::ListComprehension& e) {
            w.begin_object();
            w.key("loop_var");
            w.u64(e.loop_var.value);
            w.key("list");
            w.u64(e.list.value);
            w.key("filter");
            id_or_null(w, e.filter);
            w.key("projection");
            id_or_null(w, e.projection);
            w.end_object();
          },
      },
      expr.value);
  w.end_object();
}

}  // namespace kw::ir::json
