// Lists of named values given as texts or integers: assertion statuses, provider capabilities,
// nonnegative integers and UUID texts. Texts are matched whole and case-sensitive.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/module/py_ref.h"
#include "bindings/values/sequence_values.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "providers/provider_contract.h"

namespace kw::bindings {

// The status texts of the knowledge layer, in code order.
enum class AssertionStatus : uint8_t {
  kHypothesis,
  kSupported,
  kRefuted,
  kDisputed,
  kRetracted,
  kSuperseded,
};

using providers::ProviderCapability;

// In input order, repeats kept; an unknown text is a Validation error the caller raises.
Result<std::vector<AssertionStatus>> parse_assertion_status_list(
    std::span<const std::string> texts);
Result<std::vector<ProviderCapability>> parse_provider_capability_list(
    std::span<const std::string> texts);

// The functions below run with the interpreter lock held and raise their Validation error at
// once, answering nullopt.

// Each value must lie in 0..2^64-1, else "{family} {option} values must be nonnegative".
std::optional<std::vector<uint64_t>> convert_nonnegative_integer_list(
    std::span<const SignedInt128> values, std::string_view family, std::string_view option);
// Each text through `parse_uuid_argument`: the canonical lower-case hyphenated form only.
std::optional<std::vector<Uuid>> parse_uuid_text_list(std::span<const std::string> texts);

// An option value read as a list of integers (else "{family} {option} must be integer values"),
// then through `convert_nonnegative_integer_list`; false with the error raised.
bool read_nonnegative_integer_option(PyObject* value, std::string_view family,
                                     std::string_view option, std::vector<uint64_t>& out);

}  // namespace kw::bindings
