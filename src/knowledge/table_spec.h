// The description of one stored record table of the knowledge and provenance layers: where its
// participant is staged, the schema it must carry and the rules its rows follow. The engine's
// participant checks and table-wide code read these instead of knowing each family.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/hashing/fingerprint.h"
#include "contract/hashing/sha256.h"

namespace kw::knowledge {

struct KnowledgeTableSpec {
  std::string_view namespace_name;  // capability namespace, e.g. "knowledge"
  std::string_view table;           // record family identifier, e.g. "algorithm_runs"
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::pair<std::string_view, uint32_t>> closed_value_registries;
  std::vector<std::string_view> sort_keys;
  std::vector<std::string_view> unique_key_columns;
  std::string_view owner;
  Sha256Digest schema_fingerprint{};
  std::optional<std::string_view> identity_column;
  uint64_t per_table_number = 0;
  uint64_t row_limit = 1'000'000;
  uint32_t record_version = 1;
  uint32_t capability_version = 1;
  std::optional<FingerprintDomain> fingerprint_domain;
};

}  // namespace kw::knowledge
