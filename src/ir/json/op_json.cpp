/*
 * Writes a whole graph plan as JSON: a header, the operators in order, then the expression nodes.
 * Each operator is an object with one key, its kind, over an object of members that mostly hold
 * ids and flags. An operator that holds a child plan calls back into the plan writer, so nesting
 * in the plan becomes nesting in the output. Everything goes through one PrettyJsonWriter in call
 * order; `w` and the Members helpers share it, so moving a statement moves a member in the text.
 */
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <variant>

#include "contract/overloaded.h"
#include "ir/debug_text.h"
#include "ir/json/plan_json.h"

namespace kw::ir::json {

namespace {

// Looked up by variant index in serialize_graph_op_json, so the order must follow
// GraphOp::Variant. The assert below compares sizes only; two swapped names would still compile.
constexpr std::array<std::string_view, 28> kOpNames = {
    "NodeScan",  "EdgeScan",   "TypedEdgeScan",        "Expand",
    "RelationshipUnique",      "Filter",               "Project",
    "Aggregate", "Sort",       "Limit",                "LimitParam",
    "LimitExpr", "Skip",       "SkipParam",            "SkipExpr",
    "Optional",  "Exists",     "PatternComprehension", "ListElementPatternComprehension",
    "Union",     "Unwind",     "Call",                 "Create",
    "Merge",     "Delete",     "Set",                  "Remove",
    "With"};
static_assert(kOpNames.size() == std::variant_size_v<GraphOp::Variant>);

// Member writers: each writes `"name": value` into the open object.
class Members final {
 public:
  explicit Members(PrettyJsonWriter& w) : w_(w) {}

  // Also serves plain numbers such as min_hops. The parameter is 32 bits wide, so a wider value
  // would be narrowed; Limit and Skip write their counts through u64 directly.
  void id(std::string_view name, uint32_t value) {
    w_.key(name);
    w_.u64(value);
  }
  // Writes null for an absent value instead of dropping the key. Members that are dropped when
  // absent are tested at the call site or go through list_unless_empty.
  template <typename Id>
  void opt(std::string_view name, const std::optional<Id>& value) {
    w_.key(name);
    if (value) {
      w_.u64(value->value);
    } else {
      w_.null();
    }
  }
  template <typename Id>
  void ids(std::string_view name, const std::vector<Id>& values) {
    w_.key(name);
    w_.begin_array();
    for (const auto& v : values) w_.u64(v.value);
    w_.end_array();
  }
  void flag(std::string_view name, bool value) {
    w_.key(name);
    w_.boolean(value);
  }
  void text(std::string_view name, std::string_view value) {
    w_.key(name);
    w_.string(value);
  }
  // `write` must emit exactly one JSON value per item, since it runs inside the open array. Empty
  // input still gives the key, with an empty array.
  template <typename T, typename F>
  void list(std::string_view name, const std::vector<T>& items, F&& write) {
    w_.key(name);
    w_.begin_array();
    for (const auto& item : items) write(item);
    w_.end_array();
  }
  // With no items the key itself is left out, so a consumer has to take a missing key as an empty
  // list.
  template <typename T, typename F>
  void list_unless_empty(std::string_view name, const std::vector<T>& items, F&& write) {
    if (!items.empty()) list(name, items, write);
  }
  // The child is written as a complete plan, with its own version header, ops and exprs, not as a
  // bare list of operators.
  void plan(std::string_view name, const GraphPlan& child) {
    w_.key(name);
    serialize_graph_plan_json(child, w_);
  }

 private:
  // The helper is not tied to an object: a member lands in whichever object the writer has open at
  // that moment. Using an outer Members inside a nested record would therefore write into the
  // inner object. The writer must outlive the helper.
  PrettyJsonWriter& w_;
};

// Writes one record object around the members `body` writes.
template <typename F>
void record(PrettyJsonWriter& w, F&& body) {
  w.begin_object();
  Members m(w);
  body(m);
  w.end_object();
}

void project_item(PrettyJsonWriter& w, const ProjectItem& item) {
  record(w, [&](Members& m) {
    m.id("expr", item.expr.value);
    w.key("alias");
    if (item.alias) {
      w.string(*item.alias);
    } else {
      w.null();
    }
    m.opt("out_var", item.out_var);
  });
}

void set_prop_item(PrettyJsonWriter& w, const SetPropItem& item) {
  record(w, [&](Members& m) {
    m.id("target", item.target.value);
    m.id("prop", item.prop.value);
    m.text("prop_name", item.prop_name);
    m.id("value", item.value.value);
  });
}

void set_map_item(PrettyJsonWriter& w, const SetMapItem& item) {
  record(w, [&](Members& m) {
    m.id("target", item.target.value);
    m.id("map", item.map.value);
    m.flag("replace", item.replace);
  });
}

// Takes the parts and not a struct because two types feed it: LabelItem from Set and Remove, and
// MergeAction::AddLabels.
void label_item(PrettyJsonWriter& w, VarId target, const std::vector<TypeId>& labels) {
  record(w, [&](Members& m) {
    m.id("target", target.value);
    m.ids("labels", labels);
  });
}

void merge_action(PrettyJsonWriter& w, const MergeAction& action) {
  // The single key names the kind of action and the payload follows under it. The payload writers
  // are the ones the Set operator uses, so a change to one of them alters both outputs.
  w.begin_object();
  std::visit(Overloaded{
                 [&](const SetPropItem& item) {
                   w.key("Property");
                   set_prop_item(w, item);
                 },
                 [&](const SetMapItem& item) {
                   w.key("Map");
                   set_map_item(w, item);
                 },
                 [&](const MergeAction::AddLabels& item) {
                   w.key("AddLabels");
                   label_item(w, item.target, item.labels);
                 },
             },
             action.value);
  w.end_object();
}

void create_pattern(PrettyJsonWriter& w, const CreatePattern& pattern) {
  record(w, [&](Members& m) {
    m.list("nodes", pattern.nodes, [&](const CreateNodeSpec& node) {
      record(w, [&](Members& n) {
        n.id("var", node.var.value);
        n.ids("labels", node.labels);
        n.opt("properties", node.properties);
        n.flag("is_reference", node.is_reference);
      });
    });
    m.list("edges", pattern.edges, [&](const CreateEdgeSpec& edge) {
      record(w, [&](Members& e) {
        e.id("var", edge.var.value);
        e.id("src", edge.src.value);
        e.id("dst", edge.dst.value);
        e.opt("rel_type", edge.rel_type);
        e.text("direction", direction_name(edge.direction));
        e.opt("properties", edge.properties);
      });
    });
  });
}

void procedure_fields(Members& m, PrettyJsonWriter& w, std::string_view name,
                      const std::vector<ProcedureField>& fields) {
  m.list(name, fields, [&](const ProcedureField& field) {
    record(w, [&](Members& f) {
      f.text("name", field.name);
      f.text("type_name", field.type_name);
      f.flag("nullable", field.nullable);
    });
  });
}

void op_members(PrettyJsonWriter& w, Members& m, const GraphOp& op) {
  // The visitor needs a handler for each alternative, so a new operator does not compile until it
  // gets one here. Handlers write only members; the surrounding object belongs to the caller.
  std::visit(
      Overloaded{
          [&](const GraphOp::NodeScan& o) {
            m.id("var", o.var.value);
            m.opt("ty", o.ty);
          },
          [&](const GraphOp::EdgeScan& o) {
            m.id("var", o.var.value);
            m.opt("ty", o.ty);
          },
          [&](const GraphOp::TypedEdgeScan& o) {
            m.id("var", o.var.value);
            m.id("rel_ty", o.rel_ty.value);
          },
          [&](const GraphOp::Expand& o) {
            m.id("src", o.src.value);
            m.id("edge", o.edge.value);
            m.id("dst", o.dst.value);
            m.opt("rel_ty", o.rel_ty);
            m.text("dir", direction_name(o.dir));
            m.id("min_hops", o.min_hops);
            // No maximum gives null, which keeps it apart from a maximum of 0. The optional holds
            // a bare number without a `value` member, so opt does not fit here.
            w.key("max_hops");
            if (o.max_hops) {
              w.u64(*o.max_hops);
            } else {
              w.null();
            }
          },
          [&](const GraphOp::RelationshipUnique& o) {
            m.id("edge", o.edge.value);
            m.ids("prior_edges", o.prior_edges);
          },
          [&](const GraphOp::Filter& o) { m.id("predicate", o.predicate.value); },
          [&](const GraphOp::Project& o) {
            m.list("items", o.items, [&](const ProjectItem& item) { project_item(w, item); });
            m.flag("distinct", o.distinct);
          },
          [&](const GraphOp::Aggregate& o) {
            m.ids("group_by", o.group_by);
            // Absent aliases become null entries and are not skipped, so later ones keep their
            // index: "a", none, "b" gives ["a", null, "b"]. The key disappears only when the
            // vector itself is empty.
            m.list_unless_empty("group_aliases", o.group_aliases,
                                [&](const std::optional<std::string>& alias) {
                                  if (alias) {
                                    w.string(*alias);
                                  } else {
                                    w.null();
                                  }
                                });
            m.list_unless_empty("group_vars", o.group_vars, [&](const std::optional<VarId>& v) {
              if (v) {
                w.u64(v->value);
              } else {
                w.null();
              }
            });
            m.list("aggs", o.aggs, [&](const AggExpr& agg) {
              record(w, [&](Members& a) {
                a.text("func", agg_func_name(agg.func));
                a.opt("arg", agg.arg);
                // percentile and out_var appear only when set, unlike arg, which is null when
                // absent. With none of the three set, the record has func, a null arg and alias.
                if (agg.percentile) a.id("percentile", agg.percentile->value);
                a.text("alias", agg.alias);
                if (agg.out_var) a.id("out_var", agg.out_var->value);
              });
            });
          },
          [&](const GraphOp::Sort& o) {
            m.list("keys", o.keys, [&](const SortKey& key) {
              record(w, [&](Members& k) {
                k.id("expr", key.expr.value);
                k.text("order", sort_order_name(key.order));
                k.flag("nulls_first", key.nulls_first);
              });
            });
          },
          [&](const GraphOp::Limit& o) {
            w.key("count");
            w.u64(o.count);
          },
          [&](const GraphOp::LimitParam& o) { m.text("name", o.name); },
          [&](const GraphOp::LimitExpr& o) { m.id("expr", o.expr.value); },
          [&](const GraphOp::Skip& o) {
            w.key("count");
            w.u64(o.count);
          },
          [&](const GraphOp::SkipParam& o) { m.text("name", o.name); },
          [&](const GraphOp::SkipExpr& o) { m.id("expr", o.expr.value); },
          [&](const GraphOp::Optional& o) { m.plan("child", *o.child); },
          [&](const GraphOp::Exists& o) {
            // The child must be set: it is dereferenced without a test, as in the other operators
            // that hold one.
            m.plan("child", *o.child);
            m.flag("negated", o.negated);
          },
          [&](const GraphOp::PatternComprehension& o) {
            m.plan("child", *o.child);
            m.id("output", o.output.value);
          },
          [&](const GraphOp::ListElementPatternComprehension& o) {
            m.id("list_expr", o.list_expr.value);
            m.id("loop_var", o.loop_var.value);
            m.plan("child", *o.child);
            m.id("pattern_output", o.pattern_output.value);
            m.opt("filter", o.filter);
            m.opt("projection", o.projection);
            m.id("output", o.output.value);
          },
          [&](const GraphOp::Union& o) {
            m.flag("all", o.all);
            // Each input is a full plan with its own expression list, so the same expression id in
            // two inputs can mean different nodes.
            m.list("inputs", o.inputs,
                   [&](const GraphPlan& input) { serialize_graph_plan_json(input, w); });
          },
          [&](const GraphOp::Unwind& o) {
            m.id("list_expr", o.list_expr.value);
            m.id("alias", o.alias.value);
          },
          [&](const GraphOp::Call& o) {
            // The whole procedure description is embedded, its rows of typed literals included,
            // not just a name to look up.
            w.key("procedure");
            record(w, [&](Members& p) {
              p.text("name", o.procedure.name);
              procedure_fields(p, w, "inputs", o.procedure.inputs);
              procedure_fields(p, w, "outputs", o.procedure.outputs);
              p.list("rows", o.procedure.rows, [&](const std::vector<LiteralValue>& row) {
                w.begin_array();
                for (const auto& value : row) serialize_literal_value_json(value, w);
                w.end_array();
              });
            });
            m.ids("args", o.args);
            m.list("yields", o.yields, [&](const ProcedureYield& y) {
              record(w, [&](Members& f) {
                f.text("field", y.field);
                f.text("alias", y.alias);
                f.id("var", y.var.value);
              });
            });
          },
          [&](const GraphOp::Create& o) {
            w.key("pattern");
            create_pattern(w, o.pattern);
          },
          [&](const GraphOp::Merge& o) {
            w.key("pattern");
            create_pattern(w, o.pattern);
            const auto action = [&](const MergeAction& a) { merge_action(w, a); };
            m.list_unless_empty("on_create", o.on_create, action);
            m.list_unless_empty("on_match", o.on_match, action);
          },
          [&](const GraphOp::Delete& o) {
            m.ids("vars", o.vars);
            if (!o.exprs.empty()) m.ids("exprs", o.exprs);
            m.flag("detach", o.detach);
          },
          [&](const GraphOp::Set& o) {
            m.list("items", o.items, [&](const SetPropItem& item) { set_prop_item(w, item); });
            // items is written even when empty, while map_items and label_items are left out. A
            // Set that only adds labels therefore shows an empty items list beside label_items.
            m.list_unless_empty("map_items", o.map_items,
                                [&](const SetMapItem& item) { set_map_item(w, item); });
            m.list_unless_empty("label_items", o.label_items, [&](const LabelItem& item) {
              label_item(w, item.target, item.labels);
            });
          },
          [&](const GraphOp::Remove& o) {
            m.list("items", o.items, [&](const RemovePropItem& item) {
              record(w, [&](Members& r) {
                r.id("target", item.target.value);
                r.id("prop", item.prop.value);
                r.text("prop_name", item.prop_name);
              });
            });
            m.list_unless_empty("label_items", o.label_items, [&](const LabelItem& item) {
              label_item(w, item.target, item.labels);
            });
          },
          [&](const GraphOp::With& o) {
            m.list("items", o.items, [&](const ProjectItem& item) { project_item(w, item); });
            // Appears only as true, in contrast to Project, which writes false as well.
            if (o.distinct) m.flag("distinct", true);
            m.opt("where_predicate", o.where_predicate);
          },
      },
      op.value);
}

std::string lower_case(std::string_view text) {
  std::string out(text);
  // tolower is defined only for EOF and values an unsigned char can hold, so the cast keeps bytes
  // above 127 from arriving as negative numbers where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void serialize_graph_op_json(const GraphOp& op, PrettyJsonWriter& w) {
  w.begin_object();
  // Two objects are opened: the outer one holds just the kind, the inner one its members. A filter
  // on expression 3 reads {"Filter": {"predicate": 3}}.
  w.key(kOpNames[op.value.index()]);
  w.begin_object();
  Members m(w);
  op_members(w, m, op);
  w.end_object();
  w.end_object();
}

// Also the point where child plans recurse, through Members::plan and the Union handler, so it
// must emit exactly one value and close all it opens.
void serialize_graph_plan_json(const GraphPlan& plan, PrettyJsonWriter& w) {
  w.begin_object();
  w.key("ir_version");
  w.begin_object();
  w.key("major");
  w.u64(plan.ir_version.major);
  w.key("minor");
  w.u64(plan.ir_version.minor);
  w.key("patch");
  w.u64(plan.ir_version.patch);
  w.end_object();
  w.key("dialect");
  w.string(plan.dialect);
  w.key("ontology_version");
  if (plan.ontology_version) {
    w.string(plan.ontology_version->value);
  } else {
    w.null();
  }
  w.key("ontology_mode");
  // Only this enum name is folded to lower case; the others go out as their name functions return
  // them.
  w.string(lower_case(ontology_mode_name(plan.ontology_mode)));
  w.key("feature_flags");
  w.begin_array();
  for (const auto& flag : plan.feature_flags) w.string(flag);
  w.end_array();
  w.key("ops");
  w.begin_array();
  for (const auto& op : plan.ops) serialize_graph_op_json(op, w);
  w.end_array();
  w.key("exprs");
  w.begin_object();
  w.key("nodes");
  w.begin_array();
  // Nodes are written flat in the order nodes() yields them, with no id beside them, so position
  // is all that tells one entry from another. Skipping or sorting nodes here would lose that.
  for (const auto& node : plan.exprs.nodes()) serialize_ir_expr_json(node, w);
  w.end_array();
  w.end_object();
  w.end_object();
}

std::string graph_plan_json(const GraphPlan& plan) {
  PrettyJsonWriter writer;
  serialize_graph_plan_json(plan, writer);
  // The local writer is given up here; nothing touches it after the move.
  return std::move(writer).take();
}

}  // namespace kw::ir::json
