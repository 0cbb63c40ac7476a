/*
 * Turns lists of texts or 128-bit integers into statuses, capabilities, unsigned integers and
 * UUIDs. Every list function works in input order and stops at the first bad element, so no
 * partial list gets out. The two parsers return their error as a value; the others raise it in
 * Python themselves.
 */
#include "bindings/values/named_value_lists.h"

#include <array>
#include <utility>

#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "contract/hashing/fingerprint.h"

namespace kw::bindings {

namespace {

constexpr std::array<std::pair<std::string_view, AssertionStatus>, 6> kStatuses{{
    {"hypothesis", AssertionStatus::kHypothesis},
    {"supported", AssertionStatus::kSupported},
    {"refuted", AssertionStatus::kRefuted},
    {"disputed", AssertionStatus::kDisputed},
    {"retracted", AssertionStatus::kRetracted},
    {"superseded", AssertionStatus::kSuperseded},
}};

// Scans the table in order and answers a copy of the first match. The value type is taken from the
// table's pairs, so another table of name and value needs no new function.
template <typename Table>
auto find_named(const Table& table, std::string_view text)
    -> std::optional<typename Table::value_type::second_type> {
  for (const auto& [name, value] : table) {
    if (name == text) return value;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<AssertionStatus>> parse_assertion_status_list(
    std::span<const std::string> texts) {
  std::vector<AssertionStatus> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    auto status = find_named(kStatuses, text);
    if (!status) {
      return fail(KwError::validation("included_statuses contains an unknown status"));
    }
    out.push_back(*status);
  }
  return out;
}

Result<std::vector<ProviderCapability>> parse_provider_capability_list(
    std::span<const std::string> texts) {
  std::vector<ProviderCapability> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    auto capability = providers::parse_provider_capability(text);
    if (!capability) {
      // Unlike the status error, this one quotes the text that failed.
      return fail(KwError::validation("unknown provider capability " + quote_literal(text)));
    }
    out.push_back(*capability);
  }
  return out;
}

std::optional<std::vector<uint64_t>> convert_nonnegative_integer_list(
    std::span<const SignedInt128> values, std::string_view family, std::string_view option) {
  std::vector<uint64_t> out;
  out.reserve(values.size());
  for (const SignedInt128& value : values) {
    // The high half is 0 just for 0..2^64-1, so one test covers both ends: -1 has high -1, and
    // 2^64 has high 1 with low 0.
    if (value.high != 0) {
      raise_engine_error(KwError::validation(std::string(family) + " " + std::string(option) +
                                             " values must be nonnegative"));
      return std::nullopt;
    }
    out.push_back(value.low);
  }
  return out;
}

std::optional<std::vector<Uuid>> parse_uuid_text_list(std::span<const std::string> texts) {
  std::vector<Uuid> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    Result<Uuid> uuid = parse_uuid_argument(text);
    if (!uuid) {
      // `parse_uuid_argument` returns its error as a value, so it has to be raised before the
      // empty answer.
      raise_engine_error(uuid.error());
      return std::nullopt;
    }
    out.push_back(*uuid);
  }
  return out;
}

bool read_nonnegative_integer_option(PyObject* value, std::string_view family,
                                     std::string_view option, std::vector<uint64_t>& out) {
  auto integers = extract_list_value<SignedInt128Element>(value);
  if (!integers) {
    // The extraction has set its own Python error; it is cleared so that the one naming the option
    // takes its place.
    PyErr_Clear();
    raise_engine_error(KwError::validation(std::string(family) + " " + std::string(option) +
                                           " must be integer values"));
    return false;
  }
  auto converted = convert_nonnegative_integer_list(*integers, family, option);
  if (!converted) return false;
  // Assigned only after both steps succeed, so a failure leaves the caller's `out` as it was.
  out = std::move(*converted);
  return true;
}

}  // namespace kw::bindings
