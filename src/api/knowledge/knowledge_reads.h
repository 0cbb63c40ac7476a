// The read frames of the knowledge verbs: a page of one family's rows and a single row, each
// cut from one encoding of the whole family.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "api/engine/engine.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "invocation/page_tokens.h"
#include "knowledge/knowledge_error.h"

namespace kw::api {

// The rows of `family` at `positions` (in that order) that the page window asks for, as one
// batch of `schema`, with a "kw-page-v1:" token for the rest in `knotwright.next_page_token`
// unless the window reaches the last position.
Result<std::shared_ptr<arrow::RecordBatch>> page_knowledge_rows(
    const arrow::RecordBatch& family, std::span<const int64_t> positions,
    const std::shared_ptr<arrow::Schema>& schema, const Uuid& generation,
    const invocation::PageRequest& page);

// The two argument errors of the knowledge verbs: "{name} must not be nil" (KW_VALIDATION) and
// "{subject} was not found" (KW_NOT_FOUND).
KwError nil_argument_error(std::string_view name);
KwError not_found_error(std::string_view subject);

// Row `position` of a family encoded whole, as a batch of its own.
Result<std::shared_ptr<arrow::RecordBatch>> family_row(
    knowledge::KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encoded, int64_t position);

// One family encoded whole and the position of the row a lookup found in it.
struct FamilyRow {
  std::shared_ptr<arrow::RecordBatch> family;
  int64_t position = 0;
};

// The single-row frame: a cancelled token fails before anything is read, `find` runs on the
// read generation (and names its own not-found error), the token is checked again, and the
// found row is returned as a batch of its own.
Result<std::shared_ptr<arrow::RecordBatch>> lookup_knowledge_row(
    const KnotWright& engine, const CancellationToken* cancellation,
    const std::function<Result<FamilyRow>(const storage::GenerationHandle&)>& find);

}  // namespace kw::api
