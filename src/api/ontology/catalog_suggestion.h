// The runtime catalog as a versioned, ordered list of entries, and the conservative ontology
// draft made from it. Both read only; the catalog lock is held only while it is copied.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/engine/engine.h"
#include "contract/error.h"
#include "ontology/ontology_doc.h"

namespace kw::api {

enum class RuntimeCatalogEntryKind : uint8_t { kEntityType, kRelationType, kProperty };

std::string_view runtime_catalog_entry_kind_name(RuntimeCatalogEntryKind kind);

struct RuntimeCatalogEntry {
  RuntimeCatalogEntryKind kind = RuntimeCatalogEntryKind::kEntityType;
  std::string name;
  std::optional<std::string> owner;  // the owner label of a property
  uint64_t observation_count = 0;

  bool operator==(const RuntimeCatalogEntry&) const = default;
};

struct RuntimeCatalogContract {
  uint32_t contract_version = 1;
  std::vector<RuntimeCatalogEntry> entries;
};

struct OntologySuggestion {
  ontology::OntologyDoc document;
  std::string fingerprint_sha256;
  std::vector<std::string> omitted_relation_types;
  bool draft = true;
};

// Columns by position (entry_kind, name, observation_count, owner_label at 0, 1, 3, 6); entries
// sorted by kind, then owner (absent first), then name, bytewise. KW_SCHEMA_MISMATCH otherwise.
Result<std::vector<RuntimeCatalogEntry>> read_runtime_catalog_entries(
    const arrow::RecordBatch& batch);

Result<RuntimeCatalogContract> inspect_runtime_catalog(const KnotWright& engine);

// Entity types and their properties (as nullable utf8) from the catalog, no relation types: the
// catalog does not know their endpoints, so their names are listed as omitted. The fingerprint
// is the SHA-256 of the draft's compact text.
Result<OntologySuggestion> suggest_ontology(const KnotWright& engine, std::string_view ontology_id,
                                            std::string_view version);

}  // namespace kw::api
