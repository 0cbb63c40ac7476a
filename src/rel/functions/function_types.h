/*
 * Gives functions that differ by an enum value one class template on top of CypherFunction. The
 * traits of the enum supply what the debug text needs, while the object itself stores just the
 * kind beside the base's data. The kind does not select the behaviour: name and body are passed in
 * separately, so the code that constructs a function must pair them with the right kind.
 */
#pragma once

// The function types whose functions differ by a kind: cypher_and, cypher_or and cypher_xor are
// one type, CypherBoolOp, with three kinds, and so on. The kind decides equality and hashing
// together with the signature, and shows in the debug text under its member name.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "rel/functions/cypher_function.h"
#include "rel/functions/debug_text.h"

namespace kw::rel {

// The values index kMembers in the matching traits, so they must run from 0 without gaps and in
// the order of the names there: kXor is 2 and shows as "Xor".
enum class BoolOpKind : uint8_t { kAnd = 0, kOr = 1, kXor = 2 };
enum class StringPredicateKind : uint8_t { kStarts = 0, kEnds = 1, kContains = 2 };
enum class ConversionKind : uint8_t { kInteger = 0, kFloat = 1, kBoolean = 2 };
enum class GraphMetadataKind : uint8_t { kLabels = 0, kRelationshipType = 1 };

// The type name, the kinds' member names, and whether the kind is declared before the
// signature.
template <typename Kind>
struct KindTraits;
// The primary template is only declared, so a kind without a specialisation fails to compile once
// debug_text() is instantiated.
template <>
struct KindTraits<BoolOpKind> {
  static constexpr std::string_view kType = "CypherBoolOp";
  static constexpr std::array<std::string_view, 3> kMembers = {"And", "Or", "Xor"};
  static constexpr bool kKindFirst = false;
};
template <>
struct KindTraits<StringPredicateKind> {
  static constexpr std::string_view kType = "CypherStringPredicate";
  static constexpr std::array<std::string_view, 3> kMembers = {"Starts", "Ends", "Contains"};
  static constexpr bool kKindFirst = false;
};
template <>
struct KindTraits<ConversionKind> {
  static constexpr std::string_view kType = "CypherConversion";
  static constexpr std::array<std::string_view, 3> kMembers = {"Integer", "Float", "Boolean"};
  // Puts the kind in front, as in "CypherConversion { kind: Integer, signature: … }".
  static constexpr bool kKindFirst = true;
};
template <>
struct KindTraits<GraphMetadataKind> {
  static constexpr std::string_view kType = "CypherGraphMetadata";
  static constexpr std::array<std::string_view, 2> kMembers = {"Labels", "RelationshipType"};
  static constexpr bool kKindFirst = true;
};

template <typename Kind>
class KindedFunction final : public CypherFunction, public DebugTextSource {
 public:
  KindedFunction(Kind kind, std::string name, relational::Signature signature,
                 CypherReturnType return_type, CypherBody body,
                 CypherConstantPath constant_path = nullptr)
      : CypherFunction(std::move(name), signature, std::move(return_type), std::move(body),
                       std::move(constant_path)),
        kind_(kind) {}

  Kind kind() const { return kind_; }

  bool equals(const relational::ScalarFunction& other) const override {
    // KindedFunction means this very instantiation here, so functions of different enums are never
    // equal, even where their kinds share a number, such as kAnd and kStarts.
    const auto* o = dynamic_cast<const KindedFunction*>(&other);
    return o != nullptr && o->kind_ == kind_ && CypherFunction::equals(other);
  }
  size_t hash_value() const override {
    // For one name and arity the kinds 0, 1 and 2 give three different hashes, while equal
    // functions still hash alike.
    return CypherFunction::hash_value() * 31 + static_cast<size_t>(kind_);
  }
  std::string debug_text() const override {
    using Traits = KindTraits<Kind>;
    // The index is not range-checked, so the kind must be a declared enumerator.
    std::pair<std::string, std::string> kind{
        "kind", std::string(Traits::kMembers[static_cast<size_t>(kind_)])};
    std::pair<std::string, std::string> signature{"signature",
                                                  signature_debug_text(this->signature())};
    if (Traits::kKindFirst) return record_debug_text(Traits::kType, {kind, signature});
    return record_debug_text(Traits::kType, {signature, kind});
  }

 private:
  Kind kind_;
};

using CypherBoolOp = KindedFunction<BoolOpKind>;
using CypherStringPredicate = KindedFunction<StringPredicateKind>;
using CypherConversion = KindedFunction<ConversionKind>;
using CypherGraphMetadata = KindedFunction<GraphMetadataKind>;

}  // namespace kw::rel
