/*
 * Builds logical expressions, turns them into physical ones over a small batch with nulls, and
 * compares the printed results or error messages with known text. Typing, naming, equality,
 * hashing, rewriting and placeholder binding are checked on the expression trees themselves. A
 * user-defined scalar function then follows the longer path through plan building, optimizing and
 * running, to show when a call may be folded into a constant. Arithmetic faults surface during
 * evaluation, while a wrong argument count, a wrong argument type or a missing function is refused
 * when the plan is built.
 */
#include <arrow/api.h>
#include <arrow/compute/api_scalar.h>
#include <gtest/gtest.h>

#include "relational/expr.h"
#include "relational/functions/function.h"
#include "relational/physical/physical_expr.h"
#include "relational/session.h"
#include "fixture.h"

namespace kw::relational::expr_test {
namespace {

using testing::batch;

// Four rows that put the null of column f in another row than the nulls of i, s, b and l, so that
// i * f meets a null from each side. Column l also holds an empty list and a list with a null
// element, which must stay distinct from a null list.
std::shared_ptr<arrow::RecordBatch> sample() {
  return batch({{"i", arrow::int64(), "[1, -2, null, 4]"},
                {"f", arrow::float64(), "[0.5, 2.5, 1.0, null]"},
                {"s", arrow::utf8(), R"(["ab", "Cd", null, "xyz"])"},
                {"b", arrow::boolean(), "[true, false, null, true]"},
                {"l", arrow::list(arrow::int64()), "[[1, 2, 3], [], null, [4, null]]"}});
}

// Returns the result column as comma-separated text with NULL for nulls, or "ERR " and the message
// when planning or evaluation fails. Since both kinds of failure come back as text, value tests
// and error tests can share this helper.
std::string eval(const Expr& e) {
  const auto b = sample();
  // The fields get the qualifier "t" here, yet the cases may still name them without it, as in
  // col("i").
  auto schema = PlanSchema::from_arrow("t", *b->schema());
  EXPECT_TRUE(schema.has_value());
  auto pe = create_physical_expr(e, **schema);
  if (!pe) return "ERR " + pe.error().to_string();
  auto arr = evaluate_to_array(**pe, *b);
  if (!arr) return "ERR " + arr.error().to_string();
  std::string out;
  for (int64_t r = 0; r < (*arr)->length(); ++r) {
    if (r) out += ",";
    auto s = (*arr)->GetScalar(r);
    out += (*s)->is_valid ? (*s)->ToString() : "NULL";
  }
  return out;
}

// Looks a builtin up by name and reports a failed lookup as a test failure with its message, which
// keeps the tables of cases free of result handling.
Expr fn(std::string_view name, std::vector<Expr> args) {
  auto e = call_builtin(name, std::move(args));
  EXPECT_TRUE(e.has_value()) << e.error().to_string();
  return *e;
}

TEST(ExprEvalTest, OperatorsAndFunctions) {
  struct Case {
    std::string label;
    Expr expr;
    std::string want;
  };
  // Some results depend on a rule worth knowing. Modulo takes the sign of the dividend, so -2 % 3
  // is -2. Casting 2.5 to an integer cuts it to 2, while round goes away from zero to 3. A list
  // with a null cannot rule out a match: 1 IN (1, NULL) is true, but -2 IN (1, NULL) is NULL. List
  // positions start at 1, -1 means the last element, and 0 or a position past the end gives NULL.
  const Case cases[] = {
      {"plus", binary(col("i"), Operator::kPlus, lit_i64(10)), "11,8,NULL,14"},
      {"mixed numeric", binary(col("i"), Operator::kMultiply, col("f")), "0.5,-5,NULL,NULL"},
      {"modulo", binary(col("i"), Operator::kModulo, lit_i64(3)), "1,-2,NULL,1"},
      {"compare", binary(col("i"), Operator::kGt, lit_i64(0)), "true,false,NULL,true"},
      {"and kleene", and_(col("b"), lit_null(arrow::boolean())), "NULL,false,NULL,NULL"},
      {"or kleene", or_(col("b"), lit_null(arrow::boolean())), "true,NULL,NULL,true"},
      {"not", not_(col("b")), "false,true,NULL,false"},
      {"negative", negative(col("i")), "-1,2,NULL,-4"},
      {"is null", is_null(col("s")), "false,false,true,false"},
      {"is not distinct", binary(col("i"), Operator::kIsNotDistinctFrom, lit_null(arrow::int64())),
       "false,false,true,false"},
      {"is distinct", binary(col("i"), Operator::kIsDistinctFrom, lit_i64(1)), "false,true,true,true"},
      {"concat op", binary(col("s"), Operator::kStringConcat, lit_str("!")), "ab!,Cd!,NULL,xyz!"},
      {"regex", binary(col("s"), Operator::kRegexMatch, lit_str("^[a-z]+$")), "true,false,NULL,true"},
      {"regex icase", binary(col("s"), Operator::kRegexIMatch, lit_str("^c")), "false,true,NULL,false"},
      {"cast", cast(col("f"), arrow::int64()), "0,2,1,NULL"},
      {"try cast", try_cast(col("s"), arrow::int64()), "NULL,NULL,NULL,NULL"},
      {"case searched",
       case_when(std::nullopt, {{binary(col("i"), Operator::kLt, lit_i64(0)), lit_str("neg")},
                                {binary(col("i"), Operator::kGt, lit_i64(2)), lit_str("big")}},
                 lit_str("other")),
       "other,neg,other,big"},
      {"case operand no else", case_when(col("i"), {{lit_i64(4), lit_str("four")}}, std::nullopt),
       "NULL,NULL,NULL,four"},
      {"in list", in_list(col("i"), {lit_i64(1), lit_i64(4)}, false), "true,false,NULL,true"},
      {"in list with null", in_list(col("i"), {lit_i64(1), lit_null(arrow::int64())}, false),
       "true,NULL,NULL,NULL"},
      {"not in", in_list(col("i"), {lit_i64(1)}, true), "false,true,NULL,true"},
      {"coalesce", fn("coalesce", {col("i"), lit_i64(0)}), "1,-2,0,4"},
      {"upper", fn("upper", {col("s")}), "AB,CD,NULL,XYZ"},
      {"substr", fn("substr", {col("s"), lit_i64(2), lit_i64(5)}), "b,d,NULL,yz"},
      {"character_length", fn("character_length", {col("s")}), "2,2,NULL,3"},
      {"concat skips nulls", fn("concat", {col("s"), lit_null(arrow::utf8()), lit_str("-")}),
       "ab-,Cd-,-,xyz-"},
      {"round half away", fn("round", {col("f")}), "1,3,1,NULL"},
      {"power ints", fn("power", {col("i"), lit_i64(2)}), "1,4,NULL,16"},
      {"log base", fn("log", {lit_f64(2), lit_f64(8)}), "3,3,3,3"},
      {"abs", fn("abs", {col("i")}), "1,2,NULL,4"},
      {"array_length", fn("array_length", {col("l")}), "3,0,NULL,2"},
      {"array_element first", fn("array_element", {col("l"), lit_i64(1)}), "1,NULL,NULL,4"},
      {"array_element last", fn("array_element", {col("l"), lit_i64(-1)}), "3,NULL,NULL,NULL"},
      {"array_element zero", fn("array_element", {col("l"), lit_i64(0)}), "NULL,NULL,NULL,NULL"},
      {"array_slice", fn("array_slice", {col("l"), lit_i64(2), lit_i64(-1)}),
       "list<item: int64>[2, 3],list<item: int64>[],NULL,list<item: int64>[null]"},
      {"array_has", fn("array_has", {col("l"), lit_i64(4)}), "false,false,NULL,true"},
      {"make_array", fn("array_length", {fn("make_array", {col("i"), lit_i64(7)})}), "2,2,2,2"},
      // Structs that differ only in which fields may be null (one side of an outer join).
      {"make_array of structs differing in nullability",
       fn("get_field",
          {fn("array_element",
              {fn("make_array", {fn("named_struct", {lit_str("a"), lit_i64(7)}),
                                 fn("named_struct", {lit_str("a"), col("i")})}),
               lit_i64(2)}),
           lit_str("a")}),
       "1,-2,NULL,4"},
      {"array_append",
       fn("array_length", {fn("array_append", {col("l"), lit_i64(9)})}), "4,1,1,3"},
      {"array_concat", fn("array_length", {fn("array_concat", {col("l"), col("l")})}), "6,0,NULL,4"},
      {"array_pop_front", fn("array_element", {fn("array_pop_front", {col("l")}), lit_i64(1)}),
       "2,NULL,NULL,NULL"},
      {"string_to_array",
       fn("array_length", {fn("string_to_array", {col("s"), lit_str("y"), lit_null(arrow::utf8())})}),
       "1,1,NULL,2"},
      {"struct roundtrip",
       fn("get_field", {fn("named_struct", {lit_str("a"), col("i"), lit_str("b"), col("s")}),
                        lit_str("b")}),
       "ab,Cd,NULL,xyz"},
  };
  // The label is printed on a mismatch, because the expression and its expected text alone would
  // not show which case failed.
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.label;
}

// Each message must hold the operator, function, field or type that caused it, so the cases search
// for a fragment and leave out the prefix that eval adds.
TEST(ExprEvalTest, ErrorsNameTheOffender) {
  struct Case {
    Expr expr;
    std::string fragment;
  };
  // Overflow depends on the row values. For i * INT64_MAX the first row, 1, still fits, and it is
  // -2 in the second row that overflows. Subtracting INT64_MIN from 1 would need 2^63 + 1, and
  // negating INT64_MIN would need 2^63, one more than int64 can hold.
  const Case cases[] = {
      {col("missing"), "No field named missing"},
      {binary(col("s"), Operator::kPlus, lit_i64(1)), "+ cannot be applied to String and Integer"},
      {and_(col("i"), col("b")), "logical AND"},
      {fn("array_length", {col("i")}), "size() requires a list, got Integer"},
      {fn("get_field", {col("s"), lit_str("a")}), "get_field requires a struct"},
      {binary(col("i"), Operator::kDivide, lit_i64(0)), "Execution error: division by zero"},
      {binary(col("i"), Operator::kModulo, lit_i64(0)), "Execution error: division by zero"},
      {binary(col("i"), Operator::kPlus, lit_i64(INT64_MAX)),
       "Execution error: integer overflow in +"},
      {binary(col("i"), Operator::kMinus, lit_i64(INT64_MIN)),
       "Execution error: integer overflow in -"},
      {binary(col("i"), Operator::kMultiply, lit_i64(INT64_MAX)),
       "Execution error: integer overflow in *"},
      {negative(lit_i64(INT64_MIN)), "Execution error: integer overflow in -"},
  };
  for (const auto& c : cases) {
    const auto got = eval(c.expr);
    EXPECT_NE(got.find(c.fragment), std::string::npos) << got;
  }
  // An unknown name already fails in call_builtin, before there is an expression to evaluate, so
  // this case cannot go through eval.
  auto unknown = call_builtin("no_such_fn", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Invalid function 'no_such_fn'");
}

TEST(ExprTest, TypingNamesEqualityAndRewrite) {
  const auto b = sample();
  const auto schema = *PlanSchema::from_arrow("t", *b->schema());
  const Expr e = binary(col("t.i"), Operator::kPlus, lit_f64(1.5));
  // An int64 column plus a float literal is typed as double, and the type is found from the schema
  // without evaluating anything.
  EXPECT_EQ((*e.get_type(*schema))->id(), arrow::Type::DOUBLE);
  EXPECT_EQ(e.schema_name(), "t.i + Float64(1.5)");
  EXPECT_EQ(e.to_string(), "t.i + Float64(1.5)");
  EXPECT_EQ(fn("upper", {col("s")}).schema_name(), "upper(s)");
  // Equality compares structure, not identity: two trees built separately are equal and must then
  // hash alike. A different literal value breaks equality, and so does a different type on two
  // null literals.
  EXPECT_EQ(e, binary(col("t.i"), Operator::kPlus, lit_f64(1.5)));
  EXPECT_EQ(e.hash(), binary(col("t.i"), Operator::kPlus, lit_f64(1.5)).hash());
  EXPECT_FALSE(e == binary(col("t.i"), Operator::kPlus, lit_f64(2.5)));
  EXPECT_FALSE(lit_null(arrow::int64()) == lit_null(arrow::utf8()));

  // Bottom-up rewrite: every literal doubled.
  auto doubled = transform_up(e, [](const Expr& x) -> RelResult<std::optional<Expr>> {
    // The cast to DoubleScalar holds because the only literal in this tree is the 1.5 made by
    // lit_f64. Another literal type here would need its own branch.
    if (const auto* l = x.as<Literal>()) {
      return lit_f64(2 * static_cast<const arrow::DoubleScalar&>(*l->value).value);
    }
    // An empty optional tells the rewrite to keep the node as it is, so the column and the
    // operator survive while 1.5 becomes 3.
    return std::nullopt;
  });
  ASSERT_TRUE(doubled);
  EXPECT_EQ(doubled->to_string(), "t.i + Float64(3)");

  // The placeholder is written "$x" but its value is looked up under "x", without the dollar sign.
  // Once 41 is bound no columns are needed, so 41 + 1 can be evaluated as a constant.
  auto bound = bind_placeholders(binary(placeholder("$x"), Operator::kPlus, lit_i64(1)),
                                 {{"x", std::make_shared<arrow::Int64Scalar>(41)}});
  ASSERT_TRUE(bound);
  EXPECT_EQ((*evaluate_constant(*bound))->ToString(), "42");
  // A placeholder with no value is an error that names it with its dollar sign, rather than being
  // left in the tree.
  auto unbound = bind_placeholders(placeholder("$y"), {});
  ASSERT_FALSE(unbound);
  EXPECT_NE(unbound.error().message().find("$y"), std::string::npos);
}

}  // namespace
}  // namespace kw::relational::expr_test

namespace kw::relational::expr_test {
namespace {

// Doubles its argument; counts its calls; folds a call of a literal itself.
class Twice final : public ScalarFunction {
 public:
  // The signature accepts exactly one argument. Volatility is the one thing that differs between
  // the two instances in the test, so any difference in folding must come from it.
  explicit Twice(Volatility v) : sig_(Signature::exact(1, v)) {}
  std::string name() const override { return "twice"; }
  const Signature& signature() const override { return sig_; }
  // Checks the argument type while the plan is being built, so a bad call fails before any rows
  // are read. Reading t[0] needs the argument count to have been checked first; the test expects a
  // call with no arguments to be refused by the signature.
  RelResult<std::shared_ptr<arrow::DataType>> return_type(const DataTypes& t) const override {
    if (t[0]->id() != arrow::Type::INT64) {
      return rel_fail(EngineError::plan("twice requires Int64, got " + type_display(*t[0])));
    }
    return arrow::int64();
  }
  RelResult<arrow::Datum> invoke(const ScalarFunctionArgs& a) const override {
    ++calls;
    saw_scalar = a.args[0].is_scalar();
    // The factor is an array with one 2 per row, so the product is an array of num_rows values
    // even when the argument is a scalar. For the literal 5 over three rows that gives 10, 10, 10.
    auto arr = arrow::MakeArrayFromScalar(*std::make_shared<arrow::Int64Scalar>(2), a.num_rows);
    auto r = arrow::compute::Multiply(a.args[0], *arr);
    if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
    return *r;
  }
  static inline int calls = 0;
  // Shared by all instances and overwritten by each invoke, so it tells about the latest call
  // alone.
  static inline bool saw_scalar = false;

 private:
  Signature sig_;
};

TEST(ScalarUdfTest, InvocationTypingAndFolding) {
  auto immutable = std::make_shared<Twice>(Volatility::kImmutable);
  auto volatile_fn = std::make_shared<Twice>(Volatility::kVolatile);
  // Three calls cover the folding choices: an immutable call on a column, an immutable call on a
  // literal, and a volatile call on the same literal.
  auto plan = LogicalPlanBuilder(testing::table("t", {{"x", arrow::int64(), "[1, null, 3]"}}))
                  .project({call(immutable, {col("x")}).alias("a"), call(immutable, {lit_i64(5)}).alias("b"),
                            call(volatile_fn, {lit_i64(5)}).alias("c")})
                  .build();
  ASSERT_TRUE(plan) << plan.error().to_string();
  SessionContext ctx;
  auto optimized = ctx.optimize(*plan);
  ASSERT_TRUE(optimized);
  // Just the immutable call with a constant argument becomes Int64(10). The call on x needs row
  // values, and the volatile one must still run at execution because its result may not be assumed
  // to repeat.
  EXPECT_EQ(optimized->display_indent(),
            "Projection: twice(x) AS a, Int64(10) AS b, twice(Int64(5)) AS c\n  TableScan: t");
  Twice::calls = 0;
  auto got = testing::run(*plan);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>({"2|10|10", "NULL|10|10", "6|10|10"}));
  EXPECT_TRUE(Twice::saw_scalar);  // the volatile call got its literal as a scalar

  // A string column reaches return_type, whose message comes out of build unchanged.
  auto bad = LogicalPlanBuilder(testing::table("t", {{"s", arrow::utf8(), R"(["a"])"}}))
                 .project({call(immutable, {col("s")})})
                 .build();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "twice requires Int64, got Utf8");
  // The relation has no columns, which does not matter here, as the argument count is refused
  // before any input is read.
  auto arity = LogicalPlanBuilder::empty(true).project({call(immutable, {})}).build();
  ASSERT_FALSE(arity);
  EXPECT_NE(arity.error().message().find("'twice' does not accept 0 arguments"), std::string::npos);
}

}  // namespace
}  // namespace kw::relational::expr_test

namespace kw::relational::expr_test {
namespace {

TEST(ExprTest, CallWithoutFunctionIsAPlanError) {
  // A call with a null function can still be made, printed and compared, so diagnostics work on
  // it. It turns into an error, not a crash, when build has to find its type.
  const Expr broken = call(nullptr, {lit_i64(1)});
  EXPECT_EQ(broken.to_string(), "<missing function>");
  EXPECT_EQ(broken, call(nullptr, {lit_i64(1)}));
  auto plan = LogicalPlanBuilder::empty(true).project({broken}).build();
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "call of a missing function");
}

}  // namespace
}  // namespace kw::relational::expr_test
