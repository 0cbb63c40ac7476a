// The tables of the hypothesis families, as the knowledge table list names them: their
// registered schemas and descriptor fingerprints.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <vector>

#include "contract/sha256.h"
#include "knowledge/table_spec.h"

namespace kw::knowledge {

const std::shared_ptr<arrow::Schema>& hypothesis_group_schema();
const std::shared_ptr<arrow::Schema>& hypothesis_membership_schema();
const std::shared_ptr<arrow::Schema>& hypothesis_selection_schema();
const Sha256Digest& hypothesis_group_schema_fingerprint();
const Sha256Digest& hypothesis_membership_schema_fingerprint();
const Sha256Digest& hypothesis_selection_schema_fingerprint();

// `hypothesis_groups`, `hypothesis_membership_events`, `hypothesis_selection_events`.
std::vector<KnowledgeTableSpec> hypothesis_table_specs();

}  // namespace kw::knowledge
