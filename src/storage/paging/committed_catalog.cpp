/*
 * Reads a graph's stored runtime catalog and turns the parameter behind a SKIP or LIMIT clause
 * into an unsigned count, refusing one that is missing, not an integer or negative with an error
 * naming the clause and parameter.
 */
#include "storage/paging/committed_catalog.h"

#include <string>
#include <variant>

#include "ir/runtime_catalog_file.h"

namespace kw::storage {

Result<ir::RuntimeCatalog> load_runtime_catalog_participant(
    const std::filesystem::path& graph_dir) {
  return ir::read_runtime_catalog(graph_dir);
}

Result<uint64_t> resolve_page_parameter(std::string_view clause, std::string_view name,
                                        const ir::ParameterMap& params) {
  const auto it = params.find(name);
  if (it == params.end()) {
    return fail(KwError::execution("missing query parameter `$" + std::string(name) + "` for " +
                                   std::string(clause)));
  }
  // Only a held Int matches; a value of another type is refused, not converted.
  const auto* integer = std::get_if<ir::LiteralValue::Int>(&it->second.value);
  if (integer == nullptr) {
    return fail(KwError::execution(std::string(clause) + " parameter `$" + std::string(name) +
                                   "` must be an integer"));
  }
  // Must precede the cast: 25 stays 25, but -1 would become 18446744073709551615.
  if (integer->value < 0) {
    return fail(KwError::execution(std::string(clause) + " parameter `$" + std::string(name) +
                                   "` must be a non-negative integer"));
  }
  return static_cast<uint64_t>(integer->value);
}

}  // namespace kw::storage
