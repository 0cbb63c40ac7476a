// Publishing a complete generation of vectors into an embedding space: vectors the caller
// computed (each row naming its node by a selector) and the result table of an embedding
// algorithm. Both bind the alias to the published lineage and return its description.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "api/analyst/paths_verb.h"
#include "api/embeddings/embedding_spaces.h"
#include "contract/json/json_writer.h"
#include "storage/embeddings/embedding_publication.h"

namespace kw::api {

struct CallerEmbeddingRowInput {
  NodeSelector node;
  std::vector<float> vector;
};

struct CallerEmbeddingRequest {
  std::string name;
  std::string contract_version = "knotwright_binding_caller_v1";
  std::vector<CallerEmbeddingRowInput> rows;
  JsonValue source_projection = JsonValue::object();
  uint32_t dimensions = 0;
  storage::EmbeddingNormalization normalization = storage::EmbeddingNormalization::kNone;
  bool replace = false;
  // Runs once the rows are first resolved, before the publication attempts: the seam through
  // which a test moves the graph in between.
  std::function<void()> after_rows_resolved;
};

struct M18EmbeddingRequest {
  std::string name;
  std::string algorithm;
  std::string algorithm_version;
  std::shared_ptr<arrow::RecordBatch> result;
  JsonValue hyperparameters = JsonValue::object();
  JsonValue input_recipe = JsonValue::object();
  JsonValue source_projection = JsonValue::object();
  uint64_t dimensions = 0;
  storage::EmbeddingNormalization normalization = storage::EmbeddingNormalization::kNone;
  bool replace = false;
};

Result<EmbeddingSpaceDescription> publish_caller_embeddings(const KnotWright& engine,
                                                            const CallerEmbeddingRequest& request);
Result<EmbeddingSpaceDescription> publish_m18_embeddings(const KnotWright& engine,
                                                         const M18EmbeddingRequest& request);

// The result schema and its eight metadata entries, exactly.
Status check_m18_result_schema(const arrow::Schema& schema, std::string_view algorithm,
                               std::string_view algorithm_version, uint64_t dimensions,
                               const JsonValue& hyperparameters);

// Microseconds since the Unix epoch; 0 before it, saturating at the largest value.
int64_t now_unix_micros();

}  // namespace kw::api
