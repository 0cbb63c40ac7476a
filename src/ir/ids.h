#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kw::ir {

// Identifiers of the query IR: distinct wrappers around 32-bit values, never converted into
// one another.

// A variable of a statement, shared across nesting levels by value.
struct VarId {
  uint32_t value = 0;
  auto operator<=>(const VarId&) const = default;
};

// Index of an expression node in the arena of the plan whose operation holds it.
struct ExprId {
  uint32_t value = 0;
  auto operator<=>(const ExprId&) const = default;
};

// A property key: an ontology or runtime-catalog property id.
struct PropId {
  uint32_t value = 0;
  auto operator<=>(const PropId&) const = default;
};

// A label or relation type. Ontology ids lie below 2^31; runtime labels and relation types
// lie at or above it (see runtime_catalog.h), so one value never names two types.
struct TypeId {
  uint32_t value = 0;
  auto operator<=>(const TypeId&) const = default;
};

struct IrVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t patch = 0;

  // "0.3.0"
  std::string to_string() const;
  auto operator<=>(const IrVersion&) const = default;
};

inline constexpr IrVersion kCurrentIrVersion{0, 3, 0};
// Result metadata key under which the engine publishes the IR version text.
inline constexpr const char* kIrVersionMetadataKey = "knotwright.ir_version";

// The adopted ontology a plan was bound against: its version, ":" and its checksum.
struct OntologyVersion {
  std::string value;
  bool operator==(const OntologyVersion&) const = default;
};

enum class OntologyMode : uint8_t {
  kExploratory = 0,
  kAdvisory = 1,
  kStrict = 2,
};

}  // namespace kw::ir

template <>
struct std::hash<kw::ir::VarId> {
  size_t operator()(kw::ir::VarId id) const noexcept { return std::hash<uint32_t>()(id.value); }
};
template <>
struct std::hash<kw::ir::ExprId> {
  size_t operator()(kw::ir::ExprId id) const noexcept { return std::hash<uint32_t>()(id.value); }
};
template <>
struct std::hash<kw::ir::PropId> {
  size_t operator()(kw::ir::PropId id) const noexcept { return std::hash<uint32_t>()(id.value); }
};
template <>
struct std::hash<kw::ir::TypeId> {
  size_t operator()(kw::ir::TypeId id) const noexcept { return std::hash<uint32_t>()(id.value); }
};
