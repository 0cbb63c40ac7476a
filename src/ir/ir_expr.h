#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ir/ids.h"
#include "ir/literal_value.h"

namespace kw::ir {

// The internal call that marks its one argument, a node or relationship variable, as an entity
// where the value would otherwise be the entity's bare UUID (a DELETE target).
inline constexpr std::string_view kEntityIdentityCall = "_entity_identity";

enum class UnaryOperator : uint8_t { kNot, kNeg, kIsNull, kIsNotNull };

// =, <>, <, <=, >, >=, AND, OR, XOR, +, -, *, /, %, ^, IN, STARTS WITH, ENDS WITH, CONTAINS, =~
enum class BinaryOperator : uint8_t {
  kEq,
  kNeq,
  kLt,
  kLte,
  kGt,
  kGte,
  kAnd,
  kOr,
  kXor,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kPow,
  kIn,
  kStartsWith,
  kEndsWith,
  kContains,
  kRegexMatch,
};

enum class QuantifierKind : uint8_t { kAll, kAny, kNone, kSingle };

struct CaseArm {
  ExprId when;
  ExprId then;
  bool operator==(const CaseArm&) const = default;
};

// One node of an expression arena. Nodes refer to other nodes only through `ExprId`s into the
// same arena, always to smaller ids.
struct IrExpr {
  struct Literal {
    LiteralValue value;
    bool operator==(const Literal&) const = default;
  };
  struct VarRef {
    VarId var;
    bool operator==(const VarRef&) const = default;
  };
  struct PropertyAccess {
    ExprId base;
    PropId prop;
    bool operator==(const PropertyAccess&) const = default;
  };
  struct BinaryOp {
    BinaryOperator op = BinaryOperator::kEq;
    ExprId left;
    ExprId right;
    bool operator==(const BinaryOp&) const = default;
  };
  struct UnaryOp {
    UnaryOperator op = UnaryOperator::kNot;
    ExprId expr;
    bool operator==(const UnaryOp&) const = default;
  };
  // A Cypher function or an internal one the parser or binder introduces (`_node_struct`, ...).
  struct FunctionCall {
    std::string name;
    std::vector<ExprId> args;
    bool operator==(const FunctionCall&) const = default;
  };
  // A query parameter by its name without "$".
  struct Parameter {
    std::string name;
    bool operator==(const Parameter&) const = default;
  };
  struct Case {
    std::optional<ExprId> operand;
    std::vector<CaseArm> arms;
    std::optional<ExprId> else_expr;
    bool operator==(const Case&) const = default;
  };
  struct ListLiteral {
    std::vector<ExprId> items;
    bool operator==(const ListLiteral&) const = default;
  };
  // Entries in ascending byte order of their distinct keys.
  struct MapLiteral {
    std::vector<std::pair<std::string, ExprId>> entries;
    bool operator==(const MapLiteral&) const = default;
  };
  struct Quantifier {
    QuantifierKind kind = QuantifierKind::kAll;
    VarId loop_var;
    ExprId list;
    ExprId predicate;
    bool operator==(const Quantifier&) const = default;
  };
  struct ListComprehension {
    VarId loop_var;
    ExprId list;
    std::optional<ExprId> filter;
    std::optional<ExprId> projection;
    bool operator==(const ListComprehension&) const = default;
  };

  using Variant = std::variant<Literal, VarRef, PropertyAccess, BinaryOp, UnaryOp, FunctionCall,
                               Parameter, Case, ListLiteral, MapLiteral, Quantifier,
                               ListComprehension>;

  IrExpr() = default;
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, IrExpr> &&
             std::is_constructible_v<Variant, T &&>)
  IrExpr(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const IrExpr&) const = default;

  Variant value;
};

}  // namespace kw::ir
