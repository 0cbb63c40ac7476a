/*
 * Renders plans, operations, expressions and literals as one line of nested text such as `Name {
 * a: 1, b: Some(2) }`. A debug_text call creates a fresh Writer, whose overloaded `write` picks
 * the form by static type and calls itself for nested values, appending to one shared string.
 * Record is the helper for the braced form: it writes the name on construction, adds fields and
 * closes on `end`. Variants take their printed name from a table indexed by the active alternative
 * and their fields from a visitor. The enum name functions at the bottom supply the words for
 * operators, kinds and modes.
 */
#include "ir/debug_text.h"

#include <array>
#include <string>
#include <variant>

namespace kw::ir {

namespace {

// Indexed by `op.value.index()`, so the order must be that of the alternatives in GraphOp's
// variant. The compiler does not compare the two: an alternative inserted in the middle shifts the
// names after it unless its name is inserted here at the same position.
constexpr std::array<std::string_view, 28> kGraphOpNames = {
    "NodeScan",  "EdgeScan",      "TypedEdgeScan",
    "Expand",    "RelationshipUnique",
    "Filter",    "Project",       "Aggregate",
    "Sort",      "Limit",         "LimitParam",
    "LimitExpr", "Skip",          "SkipParam",
    "SkipExpr",  "Optional",      "Exists",
    "PatternComprehension",       "ListElementPatternComprehension",
    "Union",     "Unwind",        "Call",
    "Create",    "Merge",         "Delete",
    "Set",       "Remove",        "With",
};

// Indexed like the table above, by the alternative held in LiteralValue. `List` stands here twice
// because LV::Rows is printed as a list too.
constexpr std::array<std::string_view, 16> kLiteralNames = {
    "Null", "Bool", "Int",           "Float", "Str",       "Uuid",          "Duration", "DateTime",
    "Date", "LocalDateTime", "Time", "ZonedTime", "ZonedDateTime", "List", "Map", "List",
};

// Same rule for the alternatives of IrExpr.
constexpr std::array<std::string_view, 12> kExprNames = {
    "Literal", "VarRef",    "PropertyAccess", "BinaryOp",   "UnaryOp",    "FunctionCall",
    "Parameter", "Case",    "ListLiteral",    "MapLiteral", "Quantifier", "ListComprehension",
};

// Record keeps a Writer reference while Writer's inline members create Records, so one of the two
// has to be declared ahead.
class Writer;

// "Name { a: 1, b: 2 }"
class Record final {
 public:
  // Writes the name and the opening brace at once, so a Record must be created at the point where
  // its text belongs.
  Record(Writer& w, std::string_view name);
  // Returns the Record itself for chaining. On a temporary Record the whole chain up to `end` has
  // to stay in one expression, because the temporary is gone after it.
  template <typename T>
  Record& field(std::string_view name, const T& value);
  // Has to be called explicitly: no destructor writes the closing brace.
  void end();

 private:
  Writer& w_;
  // True until the first field is written; it decides whether a comma goes in front.
  bool first_ = true;
};

// Holds the output and one `write` overload per printable type. Containers and records call
// `write` again for their parts, so a new type becomes printable inside optionals, vectors and
// pairs as soon as it has an overload here.
class Writer final {
 public:
  // Record appends to this string directly, and render moves it out at the end.
  std::string out;

  void raw(std::string_view text) { out += text; }

  // Text must arrive as a std::string: a `const char*` would convert to bool and select this
  // overload.
  void write(bool v) { out += v ? "true" : "false"; }
  void write(uint16_t v) { out += std::to_string(v); }
  void write(int32_t v) { out += std::to_string(v); }
  void write(uint32_t v) { out += std::to_string(v); }
  void write(int64_t v) { out += std::to_string(v); }
  void write(uint64_t v) { out += std::to_string(v); }
  // std::to_string promotes the byte to int, so 65 is printed as `65` and not as the letter.
  void write(uint8_t v) { out += std::to_string(v); }
  // Strings are quoted and escaped, so a comma or brace inside one cannot be taken for structure.
  void write(const std::string& v) { out += debug_quoted(v); }

  void write(VarId id) { wrapped("VarId", id.value); }
  // Just the number is written, as in `ExprId(4)`. The node it refers to is not looked up, so an
  // operation rendered alone does not show its expressions.
  void write(ExprId id) { wrapped("ExprId", id.value); }
  void write(PropId id) { wrapped("PropId", id.value); }
  void write(TypeId id) { wrapped("TypeId", id.value); }
  void write(const OntologyVersion& v) { wrapped("OntologyVersion", v.value); }

  void write(Direction v) { out += direction_name(v); }
  void write(SortOrder v) { out += sort_order_name(v); }
  void write(AggFunc v) { out += agg_func_name(v); }
  void write(OntologyMode v) { out += ontology_mode_name(v); }
  void write(BinaryOperator v) { out += binary_operator_name(v); }
  void write(UnaryOperator v) { out += unary_operator_name(v); }
  void write(QuantifierKind v) { out += quantifier_kind_name(v); }

  // Absent and present stay distinct at each level of nesting: an empty optional gives `None`, one
  // holding 5 gives `Some(5)`.
  template <typename T>
  void write(const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    write(*v);
    out += ')';
  }

  // Elements keep their stored order, and an empty vector gives `[]`.
  template <typename T>
  void write(const std::vector<T>& items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      write(items[i]);
    }
    out += ']';
  }

  // Bytes are written as decimal numbers, for example `[0, 255]`.
  template <size_t N>
  void write(const std::array<uint8_t, N>& bytes) {
    out += '[';
    for (size_t i = 0; i < N; ++i) {
      if (i > 0) out += ", ";
      write(bytes[i]);
    }
    out += ']';
  }

  // Written as `(first, second)`, so a vector of pairs reads as `[(a, b), (c, d)]`.
  template <typename A, typename B>
  void write(const std::pair<A, B>& pair) {
    out += '(';
    write(pair.first);
    out += ", ";
    write(pair.second);
    out += ')';
  }

  // An owned child plan is written as the plan itself.
  void write(const Box<GraphPlan>& child) {
    // A Box is empty after its value was moved out, or when copied from such a Box. The test must
    // precede the dereference. Unlike an optional, a child that is there gets no `Some(...)`
    // around it.
    if (child.get() == nullptr) {
      out += "None";
      return;
    }
    write(*child);
  }

  void write(const IrVersion& v) {
    Record(*this, "IrVersion").field("major", v.major).field("minor", v.minor)
        .field("patch", v.patch).end();
  }

  // Declared here and defined after Record::field, as these visit a variant and choose the form by
  // the alternative held.
  void write(const LiteralValue& v);
  void write(const IrExpr& e);
  void write(const CaseArm& arm) {
    Record(*this, "CaseArm").field("when", arm.when).field("then", arm.then).end();
  }
  void write(const ExprArena& arena) {
    Record(*this, "ExprArena").field("nodes", arena.nodes()).end();
  }
  // The struct overloads from here on list their fields by hand, in the order they are printed. A
  // field added to a struct stays out of the text until it is added to its overload, and
  // reordering the calls changes the output.
  void write(const ProjectItem& v) {
    Record(*this, "ProjectItem").field("expr", v.expr).field("alias", v.alias)
        .field("out_var", v.out_var).end();
  }
  void write(const SortKey& v) {
    Record(*this, "SortKey").field("expr", v.expr).field("order", v.order)
        .field("nulls_first", v.nulls_first).end();
  }
  void write(const AggExpr& v) {
    Record(*this, "AggExpr").field("func", v.func).field("arg", v.arg)
        .field("percentile", v.percentile).field("alias", v.alias).field("out_var", v.out_var)
        .end();
  }
  // The property is shown both as `prop` and as `prop_name`, so two items that differ in just one
  // of them yield different texts.
  void write(const SetPropItem& v) {
    Record(*this, "SetPropItem").field("target", v.target).field("prop", v.prop)
        .field("prop_name", v.prop_name).field("value", v.value).end();
  }
  void write(const SetMapItem& v) {
    Record(*this, "SetMapItem").field("target", v.target).field("map", v.map)
        .field("replace", v.replace).end();
  }
  void write(const LabelItem& v) {
    Record(*this, "LabelItem").field("target", v.target).field("labels", v.labels).end();
  }
  void write(const RemovePropItem& v) {
    Record(*this, "RemovePropItem").field("target", v.target).field("prop", v.prop)
        .field("prop_name", v.prop_name).end();
  }
  void write(const CreateNodeSpec& v) {
    Record(*this, "CreateNodeSpec").field("var", v.var).field("labels", v.labels)
        .field("properties", v.properties).field("is_reference", v.is_reference).end();
  }
  void write(const CreateEdgeSpec& v) {
    Record(*this, "CreateEdgeSpec").field("var", v.var).field("src", v.src).field("dst", v.dst)
        .field("rel_type", v.rel_type).field("direction", v.direction)
        .field("properties", v.properties).end();
  }
  // Nodes come before edges whatever their order in the query, as the pattern keeps them in
  // separate lists.
  void write(const CreatePattern& v) {
    Record(*this, "CreatePattern").field("nodes", v.nodes).field("edges", v.edges).end();
  }
  void write(const ProcedureField& v) {
    Record(*this, "ProcedureField").field("name", v.name).field("type_name", v.type_name)
        .field("nullable", v.nullable).end();
  }
  void write(const ProcedureDefinition& v) {
    Record(*this, "ProcedureDefinition").field("name", v.name).field("inputs", v.inputs)
        .field("outputs", v.outputs).field("rows", v.rows).end();
  }
  void write(const ProcedureYield& v) {
    Record(*this, "ProcedureYield").field("field", v.field).field("alias", v.alias)
        .field("var", v.var).end();
  }
  void write(const MergeAction& v);
  void write(const GraphOp& op);
  // Closes the recursion: operations can own child plans, and such a child is written through this
  // same overload with its own version, mode, operations and expression arena. The text therefore
  // grows with the full depth of nesting.
  void write(const GraphPlan& plan) {
    Record(*this, "GraphPlan").field("ir_version", plan.ir_version)
        .field("dialect", plan.dialect).field("ontology_version", plan.ontology_version)
        .field("ontology_mode", plan.ontology_mode).field("feature_flags", plan.feature_flags)
        .field("ops", plan.ops).field("exprs", plan.exprs).end();
  }

 private:
  // The `Name(value)` form for things with a single payload: `wrapped("VarId", 3)` gives
  // `VarId(3)`. The payload goes back through `write`, so it may itself be a record or a list.
  template <typename T>
  void wrapped(std::string_view name, const T& value) {
    out += name;
    out += '(';
    write(value);
    out += ')';
  }

  friend class Record;
};

Record::Record(Writer& w, std::string_view name) : w_(w) {
  w_.out += name;
  w_.out += " { ";
}

// Defined after Writer because it calls its `write` overloads. The separator goes in front of a
// field and not behind it, so `end` has no trailing comma to remove. Fields `a` = 1 and `b` = true
// on a Record `X` give `X { a: 1, b: true }`.
template <typename T>
Record& Record::field(std::string_view name, const T& value) {
  if (!first_) w_.out += ", ";
  first_ = false;
  w_.out += name;
  w_.out += ": ";
  w_.write(value);
  return *this;
}

// Adds its own leading space, so a Record closed without any field reads `X {  }` with two spaces.
void Record::end() { w_.out += " }"; }

// The name comes from the table by index, the form from the type: nothing but the name for null,
// `Name(value)` for a single payload, braces for several parts.
void Writer::write(const LiteralValue& v) {
  const std::string_view name = kLiteralNames[v.value.index()];
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        using LV = LiteralValue;
        if constexpr (std::is_same_v<T, LV::Null>) {
          out += name;
        } else if constexpr (std::is_same_v<T, LV::Bool> || std::is_same_v<T, LV::Int> ||
                             std::is_same_v<T, LV::Str>) {
          wrapped(name, x.value);
        } else if constexpr (std::is_same_v<T, LV::Float>) {
          // Spelled out because Writer has no overload for double, and a call would be ambiguous
          // between the integer ones. debug_float keeps the fraction, so `Float(1.0)` also differs
          // from `Int(1)` in its payload.
          out += name;
          out += '(';
          out += debug_float(x.value);
          out += ')';
        } else if constexpr (std::is_same_v<T, LV::Uuid>) {
          wrapped(name, x.bytes);
        } else if constexpr (std::is_same_v<T, LV::Duration>) {
          // The four parts are printed as stored, without carrying one into another: 1 month and
          // 30 days remain different texts.
          Record(*this, name).field("months", x.months).field("days", x.days)
              .field("seconds", x.seconds).field("nanos", x.nanos).end();
        } else if constexpr (std::is_same_v<T, LV::DateTime>) {
          // Temporal values appear as their raw counts, here microseconds, and are not formatted
          // as calendar dates.
          wrapped(name, x.micros);
        } else if constexpr (std::is_same_v<T, LV::Date>) {
          wrapped(name, x.days);
        } else if constexpr (std::is_same_v<T, LV::LocalDateTime>) {
          Record(*this, name).field("days", x.days).field("nanos", x.nanos).end();
        } else if constexpr (std::is_same_v<T, LV::Time>) {
          wrapped(name, x.nanos);
        } else if constexpr (std::is_same_v<T, LV::ZonedTime>) {
          Record(*this, name).field("nanos", x.nanos).field("offset", x.offset).end();
        } else if constexpr (std::is_same_v<T, LV::ZonedDateTime>) {
          // Offset and zone are both printed, so two values with equal offsets but different zones
          // can be told apart.
          Record(*this, name).field("days", x.days).field("nanos", x.nanos)
              .field("offset", x.offset).field("zone", x.zone).end();
        } else if constexpr (std::is_same_v<T, LV::List>) {
          wrapped(name, x.items);
        } else if constexpr (std::is_same_v<T, LV::Rows>) {
          // Rows are expanded into an ordinary list first. A rows literal and a list with the same
          // items thus give the same text, and the output does not reveal which of the two was
          // held.
          wrapped(name, expand_rows(x).items);
        } else {
          // Makes the last branch exact: a new alternative without a branch of its own stops the
          // build here instead of being printed as a map.
          static_assert(std::is_same_v<T, LV::Map>);
          wrapped(name, x.entries);
        }
      },
      v.value);
}

// Works like the literal overload: name by index, form by type. Child expressions held as ids
// appear as `ExprId(n)`, so this prints one node and not the tree below it.
void Writer::write(const IrExpr& e) {
  const std::string_view name = kExprNames[e.value.index()];
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, IrExpr::Literal>) {
          wrapped(name, x.value);
        } else if constexpr (std::is_same_v<T, IrExpr::VarRef>) {
          wrapped(name, x.var);
        } else if constexpr (std::is_same_v<T, IrExpr::PropertyAccess>) {
          Record(*this, name).field("base", x.base).field("prop", x.prop).end();
        } else if constexpr (std::is_same_v<T, IrExpr::BinaryOp>) {
          Record(*this, name).field("op", x.op).field("left", x.left).field("right", x.right)
              .end();
        } else if constexpr (std::is_same_v<T, IrExpr::UnaryOp>) {
          Record(*this, name).field("op", x.op).field("expr", x.expr).end();
        } else if constexpr (std::is_same_v<T, IrExpr::FunctionCall>) {
          Record(*this, name).field("name", x.name).field("args", x.args).end();
        } else if constexpr (std::is_same_v<T, IrExpr::Parameter>) {
          // Shows the parameter's name; no value is known at this level.
          wrapped(name, x.name);
        } else if constexpr (std::is_same_v<T, IrExpr::Case>) {
          Record(*this, name).field("operand", x.operand).field("arms", x.arms)
              .field("else_expr", x.else_expr).end();
        } else if constexpr (std::is_same_v<T, IrExpr::ListLiteral>) {
          wrapped(name, x.items);
        } else if constexpr (std::is_same_v<T, IrExpr::MapLiteral>) {
          // Entries follow their stored order and are not sorted by key, so two maps with the same
          // entries in a different order give different texts.
          wrapped(name, x.entries);
        } else if constexpr (std::is_same_v<T, IrExpr::Quantifier>) {
          Record(*this, name).field("kind", x.kind).field("loop_var", x.loop_var)
              .field("list", x.list).field("predicate", x.predicate).end();
        } else {
          // Guards the final branch as in the literal overload.
          static_assert(std::is_same_v<T, IrExpr::ListComprehension>);
          Record(*this, name).field("loop_var", x.loop_var).field("list", x.list)
              .field("filter", x.filter).field("projection", x.projection).end();
        }
      },
      e.value);
}

// Has no name table: the labels are written out in the branches, so the order of the variant's
// alternatives does not matter here.
void Writer::write(const MergeAction& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SetPropItem>) {
          // The item keeps its own record inside the wrapper, giving `Property(SetPropItem { ...
          // })`.
          wrapped("Property", x);
        } else if constexpr (std::is_same_v<T, SetMapItem>) {
          wrapped("Map", x);
        } else {
          // The label case is flattened into one record under the name `AddLabels` instead of
          // wrapping a `LabelItem`. There is no type assertion here, so any further alternative
          // with `target` and `labels` would also be printed this way.
          Record(*this, "AddLabels").field("target", x.target).field("labels", x.labels).end();
        }
      },
      v.value);
}

// Writes one operation as a record. The branches differ just in the fields they add, and
// alternatives with the same field names share a branch, told apart by the name from the table.
void Writer::write(const GraphOp& op) {
  const std::string_view name = kGraphOpNames[op.value.index()];
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        using G = GraphOp;
        // Opened before the branches and closed once after them, so a branch must add fields only;
        // calling `end` inside one would write the brace twice.
        Record r(*this, name);
        if constexpr (std::is_same_v<T, G::NodeScan> || std::is_same_v<T, G::EdgeScan>) {
          r.field("var", x.var).field("ty", x.ty);
        } else if constexpr (std::is_same_v<T, G::TypedEdgeScan>) {
          r.field("var", x.var).field("rel_ty", x.rel_ty);
        } else if constexpr (std::is_same_v<T, G::Expand>) {
          r.field("src", x.src).field("edge", x.edge).field("dst", x.dst)
              .field("rel_ty", x.rel_ty).field("dir", x.dir).field("min_hops", x.min_hops)
              .field("max_hops", x.max_hops);
        } else if constexpr (std::is_same_v<T, G::RelationshipUnique>) {
          r.field("edge", x.edge).field("prior_edges", x.prior_edges);
        } else if constexpr (std::is_same_v<T, G::Filter>) {
          r.field("predicate", x.predicate);
        } else if constexpr (std::is_same_v<T, G::Project>) {
          r.field("items", x.items).field("distinct", x.distinct);
        } else if constexpr (std::is_same_v<T, G::Aggregate>) {
          r.field("group_by", x.group_by).field("group_aliases", x.group_aliases)
              .field("group_vars", x.group_vars).field("aggs", x.aggs);
        } else if constexpr (std::is_same_v<T, G::Sort>) {
          r.field("keys", x.keys);
        } else if constexpr (std::is_same_v<T, G::Limit> || std::is_same_v<T, G::Skip>) {
          // Limit and Skip read `Limit { count: 10 }` and `Skip { count: 10 }`. Their parameter
          // and expression variants are alternatives of their own, with names of their own.
          r.field("count", x.count);
        } else if constexpr (std::is_same_v<T, G::LimitParam> ||
                             std::is_same_v<T, G::SkipParam>) {
          r.field("name", x.name);
        } else if constexpr (std::is_same_v<T, G::LimitExpr> || std::is_same_v<T, G::SkipExpr>) {
          r.field("expr", x.expr);
        } else if constexpr (std::is_same_v<T, G::Optional>) {
          // The child is a whole plan, so its text contains the complete `GraphPlan { ... }`
          // record of the level below.
          r.field("child", x.child);
        } else if constexpr (std::is_same_v<T, G::Exists>) {
          r.field("child", x.child).field("negated", x.negated);
        } else if constexpr (std::is_same_v<T, G::PatternComprehension>) {
          r.field("child", x.child).field("output", x.output);
        } else if constexpr (std::is_same_v<T, G::ListElementPatternComprehension>) {
          r.field("list_expr", x.list_expr).field("loop_var", x.loop_var)
              .field("child", x.child).field("pattern_output", x.pattern_output)
              .field("filter", x.filter).field("projection", x.projection)
              .field("output", x.output);
        } else if constexpr (std::is_same_v<T, G::Union>) {
          r.field("all", x.all).field("inputs", x.inputs);
        } else if constexpr (std::is_same_v<T, G::Unwind>) {
          r.field("list_expr", x.list_expr).field("alias", x.alias);
        } else if constexpr (std::is_same_v<T, G::Call>) {
          r.field("procedure", x.procedure).field("args", x.args).field("yields", x.yields);
        } else if constexpr (std::is_same_v<T, G::Create>) {
          r.field("pattern", x.pattern);
        } else if constexpr (std::is_same_v<T, G::Merge>) {
          r.field("pattern", x.pattern).field("on_create", x.on_create)
              .field("on_match", x.on_match);
        } else if constexpr (std::is_same_v<T, G::Delete>) {
          r.field("vars", x.vars).field("exprs", x.exprs).field("detach", x.detach);
        } else if constexpr (std::is_same_v<T, G::Set>) {
          r.field("items", x.items).field("map_items", x.map_items)
              .field("label_items", x.label_items);
        } else if constexpr (std::is_same_v<T, G::Remove>) {
          r.field("items", x.items).field("label_items", x.label_items);
        } else {
          // A new operation without a branch fails to compile here, but its entry in kGraphOpNames
          // still has to be added by hand.
          static_assert(std::is_same_v<T, G::With>);
          r.field("items", x.items).field("distinct", x.distinct)
              .field("where_predicate", x.where_predicate);
        }
        r.end();
      },
      op.value);
}

// Uses a new Writer per call, so calls share no state. The explicit move is needed because `w.out`
// is a member, which a plain return would copy.
template <typename T>
std::string render(const T& value) {
  Writer w;
  w.write(value);
  return std::move(w.out);
}

}  // namespace

// The static type of the argument selects the Writer overload. These thin functions are the way in
// from outside, as Writer and render are local to this source.
std::string debug_text(const GraphPlan& plan) { return render(plan); }
std::string debug_text(const GraphOp& op) { return render(op); }
std::string debug_text(const IrExpr& expr) { return render(expr); }
std::string debug_text(const ExprArena& arena) { return render(arena); }
std::string debug_text(const LiteralValue& value) { return render(value); }
std::string debug_text(const MergeAction& action) { return render(action); }

// The switch has no default, which lets a compiler warn about an enumerator that was left out. The
// return after it covers values that match no enumerator.
std::string_view direction_name(Direction dir) {
  switch (dir) {
    case Direction::kOut:
      return "Out";
    case Direction::kIn:
      return "In";
    case Direction::kUndirected:
      return "Undirected";
  }
  return "Out";
}

// The enumerator's numeric value is the index, so the table must follow the declaration order of
// BinaryOperator.
std::string_view binary_operator_name(BinaryOperator op) {
  static constexpr std::array<std::string_view, 20> kNames = {
      "Eq",  "Neq", "Lt",  "Lte", "Gt",  "Gte", "And", "Or",         "Xor",      "Add",
      "Sub", "Mul", "Div", "Mod", "Pow", "In",  "StartsWith", "EndsWith", "Contains",
      "RegexMatch"};
  // The modulo keeps the index inside the table: a value of 20 wraps to 0 and prints `Eq`. An
  // unknown operator thus shows up under a wrong but valid name, not as an error.
  return kNames[static_cast<size_t>(op) % kNames.size()];
}

// Same scheme with four names, so here a value of 4 would wrap to `Not`.
std::string_view unary_operator_name(UnaryOperator op) {
  static constexpr std::array<std::string_view, 4> kNames = {"Not", "Neg", "IsNull",
                                                             "IsNotNull"};
  return kNames[static_cast<size_t>(op) % kNames.size()];
}

// Indexed by the quantifier's numeric value, in the order of the enum.
std::string_view quantifier_kind_name(QuantifierKind kind) {
  static constexpr std::array<std::string_view, 4> kNames = {"All", "Any", "None", "Single"};
  return kNames[static_cast<size_t>(kind) % kNames.size()];
}

// The distinct form of an aggregate is an enumerator of its own, so distinctness is part of the
// name and needs no extra field in the AggExpr record.
std::string_view agg_func_name(AggFunc func) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "Count", "CountDistinct", "Sum",     "SumDistinct",     "Avg",            "AvgDistinct",
      "Min",   "Max",           "Collect", "CollectDistinct", "PercentileDisc", "PercentileCont"};
  return kNames[static_cast<size_t>(func) % kNames.size()];
}

// Any value other than kDesc reads as `Asc`.
std::string_view sort_order_name(SortOrder order) {
  return order == SortOrder::kDesc ? "Desc" : "Asc";
}

// A value outside the three modes falls through to the last return and reads as `Exploratory`.
std::string_view ontology_mode_name(OntologyMode mode) {
  switch (mode) {
    case OntologyMode::kExploratory:
      return "Exploratory";
    case OntologyMode::kAdvisory:
      return "Advisory";
    case OntologyMode::kStrict:
      return "Strict";
  }
  return "Exploratory";
}

}  // namespace kw::ir
