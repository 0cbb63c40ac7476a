// The canonical record of one analyst-verb invocation (tag "KWID") and its codec.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/algorithm_catalog.h"
#include "contract/canonical_bytes.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"

namespace kw::invocation {

using Digest32 = std::array<uint8_t, 32>;

inline constexpr uint64_t kMaxDescriptorParameters = 64;
inline constexpr uint64_t kMaxDescriptorListItems = 1'000'000;

// Alternatives in kind order: bool, u64, u64_list, f64, utf8, uuid, uuid_list, utf8_list,
// f64_list.
struct U64List {
  std::vector<uint64_t> items;
  bool operator==(const U64List&) const = default;
};
struct UuidList {
  std::vector<Uuid> items;
  bool operator==(const UuidList&) const = default;
};
struct Utf8List {
  std::vector<std::string> items;
  bool operator==(const Utf8List&) const = default;
};
struct F64List {
  std::vector<double> items;
  bool operator==(const F64List&) const = default;
};
using DescriptorValue =
    std::variant<bool, uint64_t, U64List, double, std::string, Uuid, UuidList, Utf8List, F64List>;

// "bool", "u64", "u64_list", "f64", "utf8", "uuid", "uuid_list", "utf8_list", "f64_list".
std::string_view descriptor_kind_name(const DescriptorValue& value);

using DescriptorParameters = std::map<std::string, DescriptorValue, std::less<>>;

class DescriptorError final {
 public:
  enum class Kind : uint8_t {
    kCanonical,
    kUnsupportedVersion,
    kInvalid,
    kProjectionChanged,
    kSchemaMismatch,
    kEngine,
  };
  static DescriptorError canonical(const CanonicalError& error);
  static DescriptorError unsupported_version(uint32_t version);
  static DescriptorError invalid(std::string message);
  static DescriptorError projection_changed();
  static DescriptorError schema_mismatch();
  static DescriptorError engine(KwError error);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The engine error of an Engine failure, else nullptr.
  const KwError* engine_error() const { return engine_ ? &*engine_ : nullptr; }
  std::string to_string() const { return message_; }
  std::string_view code() const;

 private:
  DescriptorError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;  // the displayed text
  std::optional<KwError> engine_;
};

// "KW_DESCRIPTOR_INVALID", "KW_UNSUPPORTED_CONTRACT_VERSION", "KW_PROJECTION_CHANGED",
// "KW_SCHEMA_MISMATCH", or the engine error's code.
std::string_view descriptor_error_code(const DescriptorError& error);

template <typename T>
using DescriptorResult = std::expected<T, DescriptorError>;

struct InvocationDescriptor {
  std::vector<uint8_t> canonical_bytes;
  Digest32 projection_fingerprint{};
  DescriptorParameters parameters;
  Digest32 result_schema_fingerprint{};
  Digest32 fingerprint{};
  uint32_t contract_version = 1;
  AlgorithmFamily verb = AlgorithmFamily::kRank;
  uint8_t algorithm = 0;
};

// The fingerprint of the catalogue's output columns of `id` ("KWAS" payload, domain schema).
DescriptorResult<Digest32> result_schema_fingerprint(AlgorithmId id);

DescriptorResult<InvocationDescriptor> encode_invocation_descriptor(
    AlgorithmFamily verb, uint8_t algorithm, const Digest32& projection_fingerprint,
    const DescriptorParameters& parameters);
DescriptorResult<InvocationDescriptor> decode_invocation_descriptor(
    std::span<const uint8_t> bytes);
DescriptorResult<DescriptorValue> read_descriptor_value(CanonicalReader& reader);

}  // namespace kw::invocation
