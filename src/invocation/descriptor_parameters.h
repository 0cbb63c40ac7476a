// Typed reads of descriptor parameters and the check of a run's result against the descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "invocation/invocation_descriptor.h"

namespace kw::invocation {

// In the required reads, absence and a value of another kind are both `invalid` errors; a stored
// false is a normal result.
DescriptorResult<bool> descriptor_required_bool(const DescriptorParameters& p, std::string_view name);
DescriptorResult<uint64_t> descriptor_required_u64(const DescriptorParameters& p,
                                                   std::string_view name);
// Absence is a success that holds nothing, so test the result for an error first and then the
// optional inside it.
DescriptorResult<std::optional<uint64_t>> descriptor_optional_u64(const DescriptorParameters& p,
                                                                  std::string_view name);
// An integer is not widened: a value stored as u64 is an error here.
DescriptorResult<double> descriptor_required_f64(const DescriptorParameters& p,
                                                 std::string_view name);
DescriptorResult<std::string> descriptor_required_utf8(const DescriptorParameters& p,
                                                       std::string_view name);
DescriptorResult<std::optional<std::string>> descriptor_optional_utf8(
    const DescriptorParameters& p, std::string_view name);
// Text is not parsed into a UUID; the value must have been stored as one.
DescriptorResult<std::optional<Uuid>> descriptor_optional_uuid(const DescriptorParameters& p,
                                                               std::string_view name);
// The items are copied out of the map, so the vector is the caller's own; it may be empty.
DescriptorResult<std::vector<uint64_t>> descriptor_required_u64_list(
    const DescriptorParameters& p, std::string_view name);
DescriptorResult<std::vector<double>> descriptor_required_f64_list(const DescriptorParameters& p,
                                                                   std::string_view name);
// An absent name gives no vector at all, while a list stored without items gives an empty one;
// callers can tell the two apart.
DescriptorResult<std::optional<std::vector<Uuid>>> descriptor_optional_uuid_list(
    const DescriptorParameters& p, std::string_view name);
DescriptorResult<std::vector<std::string>> descriptor_required_utf8_list(
    const DescriptorParameters& p, std::string_view name);

// Every catalogued column must be present by name with its nullability and Arrow type; other
// columns and the column order are free.
DescriptorResult<std::shared_ptr<arrow::RecordBatch>> check_result_schema(
    const InvocationDescriptor& descriptor, std::shared_ptr<arrow::RecordBatch> result);

}  // namespace kw::invocation
