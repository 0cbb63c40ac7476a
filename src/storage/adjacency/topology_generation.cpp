/*
 * Reads one unsigned counter from a small JSON file, probing for the file first so that absence
 * and a failed read give different results.
 */
#include "storage/adjacency/topology_generation.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "storage/catalog/file_utils.h"
#include "storage/catalog/parquet_reading.h"

namespace kw::storage {

Result<uint64_t> read_topology_generation(const std::filesystem::path& root) {
  const auto path = root / "topology" / "generation.json";
  KW_ASSIGN_OR_RETURN(const FileProbe probe, probe_file(path));
  if (probe == FileProbe::kMissing) return uint64_t{0};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(storage_error_from_errno(errno));
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON comes back as a discarded value and takes the error return
  // below.
  const auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return fail(KwError::storage("malformed topology generation file " + path.string()));
  }
  const auto it = doc.find("topology_generation");
  // The parser types non-negative integers as unsigned: 7 passes, while -1, 7.0 and "7" are
  // malformed.
  if (it == doc.end() || !it->is_number_unsigned()) {
    return fail(KwError::storage("malformed topology generation file " + path.string()));
  }
  return it->get<uint64_t>();
}

}  // namespace kw::storage
