/*
 * Holds the spelling tables behind the conversions between configuration enums and text. Each enum
 * has one constexpr array of names, and its enum_names specialization returns a span over that
 * array. The arrays have static storage, so the spans and views handed out stay valid for the
 * whole program. enum_name indexes a table by enumerator value and enum_from_name searches it by
 * text, so both directions depend on the order of the entries.
 */
#include "config/config_enums.h"

#include <array>

namespace kw::config {
namespace {

// Entry 3 is "job" because TargetKind::kJob has the value 3. Swapping two names would still
// compile and exchange their meanings in both directions.
constexpr std::array<std::string_view, 5> kTargetKind = {"embedded", "service", "worker", "job",
                                                         "host"};
constexpr std::array<std::string_view, 3> kTargetOwnership = {"embedded", "local", "external"};
constexpr std::array<std::string_view, 4> kArtifactKind = {"python_wheel", "node_package",
                                                           "native_binary", "oci_image"};
constexpr std::array<std::string_view, 4> kSecretSource = {"environment", "pulumi", "terraform",
                                                           "secret_manager"};
constexpr std::array<std::string_view, 3> kExecutionKind = {"process", "container", "host"};
constexpr std::array<std::string_view, 2> kSchedulingKind = {"long_running", "on_demand"};
constexpr std::array<std::string_view, 3> kExposure = {"none", "private", "public"};
constexpr std::array<std::string_view, 3> kWriteMode = {"single_writer", "queued_writer",
                                                        "optimistic_multi_writer"};
constexpr std::array<std::string_view, 3> kStorageKind = {"local", "volume", "object"};

}  // namespace

// The span takes its length from the array, so that length is also the number of names
// enum_from_name tries.
template <>
std::span<const std::string_view> enum_names<TargetKind>() { return kTargetKind; }
template <>
std::span<const std::string_view> enum_names<TargetOwnership>() { return kTargetOwnership; }
template <>
std::span<const std::string_view> enum_names<ArtifactKind>() { return kArtifactKind; }
template <>
std::span<const std::string_view> enum_names<SecretSource>() { return kSecretSource; }
template <>
std::span<const std::string_view> enum_names<ExecutionKind>() { return kExecutionKind; }
template <>
std::span<const std::string_view> enum_names<SchedulingKind>() { return kSchedulingKind; }
template <>
std::span<const std::string_view> enum_names<Exposure>() { return kExposure; }
template <>
std::span<const std::string_view> enum_names<WriteMode>() { return kWriteMode; }
template <>
std::span<const std::string_view> enum_names<StorageKind>() { return kStorageKind; }

}  // namespace kw::config
