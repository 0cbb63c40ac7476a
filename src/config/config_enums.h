// The closed value sets of the project configuration and their one spelling each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kw::config {

// The enumerators of these sets take the values 0, 1, 2 and so on without gaps, because a value
// doubles as an index into the name table. A new enumerator needs its name at the same position
// there: kWorker is 2, and so is the index of "worker".
enum class TargetKind : uint8_t { kEmbedded, kService, kWorker, kJob, kHost };
enum class TargetOwnership : uint8_t { kEmbedded, kLocal, kExternal };
enum class ArtifactKind : uint8_t { kPythonWheel, kNodePackage, kNativeBinary, kOciImage };
enum class SecretSource : uint8_t { kEnvironment, kPulumi, kTerraform, kSecretManager };
enum class ExecutionKind : uint8_t { kProcess, kContainer, kHost };
enum class SchedulingKind : uint8_t { kLongRunning, kOnDemand };
enum class Exposure : uint8_t { kNone, kPrivate, kPublic };
enum class WriteMode : uint8_t { kSingleWriter, kQueuedWriter, kOptimisticMultiWriter };
enum class StorageKind : uint8_t { kLocal, kVolume, kObject };

// Names of each set in declaration order; the enumerator value is the index.
template <typename E>
std::span<const std::string_view> enum_names();

// The specializations are declared before the templates below use them. The primary template has
// no body, so an enum without its own specialization fails at link time.
template <>
std::span<const std::string_view> enum_names<TargetKind>();
template <>
std::span<const std::string_view> enum_names<TargetOwnership>();
template <>
std::span<const std::string_view> enum_names<ArtifactKind>();
template <>
std::span<const std::string_view> enum_names<SecretSource>();
template <>
std::span<const std::string_view> enum_names<ExecutionKind>();
template <>
std::span<const std::string_view> enum_names<SchedulingKind>();
template <>
std::span<const std::string_view> enum_names<Exposure>();
template <>
std::span<const std::string_view> enum_names<WriteMode>();
template <>
std::span<const std::string_view> enum_names<StorageKind>();

template <typename E>
std::string_view enum_name(E value) {
  // The index is not checked, so the value must be a declared enumerator.
  return enum_names<E>()[static_cast<size_t>(value)];
}

// Exact, case-sensitive lookup of a name.
template <typename E>
std::optional<E> enum_from_name(std::string_view name) {
  const auto names = enum_names<E>();
  for (size_t i = 0; i < names.size(); ++i) {
    // "worker" matches at index 2 and becomes TargetKind::kWorker, while "Worker" matches nothing
    // and gives nullopt.
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace kw::config
