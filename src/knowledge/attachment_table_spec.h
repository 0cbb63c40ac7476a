// The table of belief-projection attachments, as the knowledge table list names it: its
// registered schema and descriptor fingerprint.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>

#include "contract/sha256.h"
#include "knowledge/table_spec.h"

namespace kw::knowledge {

const std::shared_ptr<arrow::Schema>& belief_projection_attachment_schema();
const Sha256Digest& belief_projection_attachment_schema_fingerprint();

// `algorithm_interpretation_attachments`.
KnowledgeTableSpec attachment_table_spec();

}  // namespace kw::knowledge
