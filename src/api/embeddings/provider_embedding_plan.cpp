/*
 * Turns a provider embedding plan into a report or a publication plan before any vectors are
 * requested. Inspection and publication share plan_source, which validates the plan, reads the
 * label's rows, fingerprints them and derives the compatibility identity from the descriptor; they
 * part ways in token counting and in whether a check can stop the work. The first failing step
 * ends the call with its own error. No state is kept between calls, so a later call reads the
 * graph again and can see a different source.
 */
#include "api/embeddings/provider_embedding_plan.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "api/embeddings/embedding_spaces.h"
#include "api/engine/text_index_verbs.h"
#include "providers/provider_batching.h"
#include "storage/records/embedding_text.h"
#include "storage/text/text_rows.h"

namespace kw::api {

namespace {

using providers::ProviderErrorClass;

constexpr char kPropertiesExplicit[] = "provider embedding properties must be explicit";
// Reported for a duplicate and for an invalid name alike.
constexpr char kPropertiesUnique[] = "provider embedding properties must be unique valid names";

// Default limits, shared by the checked and the unchecked read so that both accept the same
// sources.
storage::TextLimits provider_source_row_limits() { return storage::TextLimits{}; }

ProviderOperationResult<storage::TextSourceRows> read_source_rows(const KnotWright& engine,
                                                                  const ProviderEmbeddingPlan& plan,
                                                                  const ProviderCheck& check) {
  auto label_id = resolve_search_label(engine, plan.label);
  if (!label_id) return operation_fail(label_id.error());
  storage::SearchResult<storage::TextSourceRows> rows;
  // Publication passes a check, the other planners pass an empty function. An empty std::function
  // tests false here; calling it would throw.
  if (check) {
    rows = storage::text_source_rows_checked(
        engine.graph_workspace_path, *label_id, plan.properties, provider_source_row_limits(),
        [&]() -> storage::SearchResult<void> {
          // The check's own error is dropped: whatever stopped it, the read ends as a storage
          // cancellation.
          if (auto c = check(); !c)
            return storage::search_fail(storage::SearchStorageError::cancelled());
          return {};
        });
  } else {
    rows = storage::text_source_rows(engine.graph_workspace_path, *label_id, plan.properties,
                                     provider_source_row_limits());
  }
  if (!rows) return operation_fail(rows.error());
  return std::move(*rows);
}

}  // namespace

// The estimate and the real embedding run both batch with this spec, so the budgets are tested
// against the same limits that later split the requests.
providers::ProviderEmbeddingSpec provider_embedding_spec(const ProviderEmbeddingPlan& plan) {
  providers::ProviderEmbeddingSpec spec;
  spec.request_limits = plan.request_limits;
  // Filled by position: items, bytes, tokens. The three plan fields share one type, so a swapped
  // pair is easy to miss.
  spec.batch_limits = {plan.batch_limits.items, plan.batch_limits.input_bytes,
                       plan.batch_limits.input_tokens};
  spec.dimension = plan.dimensions;
  spec.normalize = plan.l2;
  return spec;
}

Result<bool> parse_provider_embedding_normalization(std::string_view text) {
  if (text == "none") return false;
  if (text == "l2") return true;
  return fail(KwError::validation("unknown provider embedding normalization " + std::string(text)));
}

ProviderOperationResult<void> validate_provider_embedding_properties(
    const ProviderEmbeddingPlan& plan) {
  if (plan.properties.empty()) return operation_fail(KwError::validation(kPropertiesExplicit));
  // Sorts a copy, because the plan's own order goes into the descriptor and the fingerprint call.
  // For example b, a, b sorts to a, b, b, and the equal neighbours reveal the duplicate.
  std::vector<std::string> sorted = plan.properties;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return operation_fail(KwError::validation(kPropertiesUnique));
  }
  for (const auto& name : plan.properties) {
    if (!is_valid_graph_property_name(name))
      return operation_fail(KwError::validation(kPropertiesUnique));
  }
  // Comes last, so a bad property list is reported before a contract that cannot embed documents.
  if (auto c = providers::require_provider_capability(
          plan.contract, providers::ProviderCapability::kDocumentEmbeddings);
      !c) {
    return operation_fail(c.error());
  }
  return {};
}

storage::SearchResult<storage::EmbeddingCompatibilityDescriptor> provider_compatibility_descriptor(
    const ProviderEmbeddingPlan& plan) {
  storage::EmbeddingCompatibilityDescriptor d;
  d.producer =
      storage::RemoteProducer{plan.contract.provider, plan.contract.model, plan.contract.revision,
                              plan.contract.response_contract_version};
  d.tokenizer = plan.contract.tokenizer;
  d.chunking = plan.contract.chunking;
  d.dimensions = plan.dimensions;
  d.normalization =
      plan.l2 ? storage::EmbeddingNormalization::kL2 : storage::EmbeddingNormalization::kNone;
  // Names stay in plan order, so a, b and b, a give different recipe arrays.
  JsonValue names = JsonValue::array();
  for (const auto& p : plan.properties) names.push_back(p);
  d.hyperparameters = JsonValue::object();
  d.input_recipe = JsonValue::object();
  d.input_recipe["format"] = kProviderDocumentFormat;
  d.input_recipe["properties"] = names;
  // provider_descriptor_source reads the label and properties keys back from this object to
  // recompute the source. Renaming either key makes it return nullopt for a space that was
  // described with the other name.
  d.source_projection_recipe = JsonValue::object();
  d.source_projection_recipe["label"] = plan.label;
  d.source_projection_recipe["properties"] = names;
  return storage::validate_embedding_producer(std::move(d));
}

ProviderOperationResult<ProviderBatchEstimate> estimate_provider_embedding_batches(
    const ProviderEmbeddingPlan& plan, std::span<const ProviderDocument> documents) {
  ProviderBatchEstimate estimate;
  // No documents means zero batches and zero totals, which is a success and not an error.
  if (documents.empty()) return estimate;
  std::vector<providers::EmbeddingInput> inputs;
  inputs.reserve(documents.size());
  for (const auto& d : documents) {
    inputs.push_back(providers::EmbeddingInput{d.text, Uuid(d.node_uuid), d.input_tokens});
  }
  auto planned = providers::plan_provider_batches(plan.contract, inputs, provider_embedding_spec(plan),
                                                  providers::never_cancelled());
  if (!planned) return operation_fail(planned.error());
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  bool bytes_overflow = false;
  bool tokens_overflow = false;
  for (const auto& request : planned->batches) {
    ProviderPlanBatch batch;
    batch.items = request.inputs.size();
    for (const auto& input : request.inputs) {
      batch.input_bytes += input.text.size();
      batch.input_tokens += input.input_tokens;
    }
    // Compares by subtraction because the sum itself would wrap. With a total of max - 5, a batch
    // of 5 still fits exactly, while a batch of 6 sets the flag. Once set, the flag stays set and
    // the total stops growing; the error is returned after the loop, bytes before tokens.
    bytes_overflow = bytes_overflow || estimate.input_bytes > kMax - batch.input_bytes;
    tokens_overflow = tokens_overflow || estimate.input_tokens > kMax - batch.input_tokens;
    if (!bytes_overflow) estimate.input_bytes += batch.input_bytes;
    if (!tokens_overflow) estimate.input_tokens += batch.input_tokens;
    estimate.batches.push_back(batch);
  }
  if (bytes_overflow) return operation_fail(KwError::validation("provider input bytes overflow"));
  if (tokens_overflow) return operation_fail(KwError::validation("provider input tokens overflow"));
  // Both budgets are inclusive and each batch counts as one call: with 3 provider calls allowed, 3
  // batches pass and 4 fail. Bytes have no budget here.
  if (estimate.batches.size() > plan.execution_limits.provider_calls ||
      estimate.input_tokens > plan.execution_limits.input_token_exposure) {
    return operation_fail(
        providers::provider_error(plan.contract, ProviderErrorClass::kResourceExhausted));
  }
  return estimate;
}

namespace {

// Steps shared by the inspection and the publication, up to the alias check: the name, the
// properties, the source read and its fingerprint, the descriptor, the limits and the identity.
struct PlannedSource {
  // Kept with the fingerprint so that documents are built from the very rows that were
  // fingerprinted, not from a second read.
  storage::TextSourceRows rows;
  storage::EmbeddingSource source;
  storage::EmbeddingCompatibilityDescriptor descriptor;
  Sha256Digest compatibility_id{};
};

ProviderOperationResult<PlannedSource> plan_source(const KnotWright& engine,
                                                   const ProviderEmbeddingPlan& plan,
                                                   const ProviderCheck& check, bool check_name,
                                                   bool check_alias) {
  if (check_name) {
    if (auto alias = storage::validate_embedding_display_name(plan.name); !alias) {
      return operation_fail(alias.error());
    }
  }
  // Runs before the read, so an invalid plan costs no graph access.
  if (auto v = validate_provider_embedding_properties(plan); !v) return operation_fail(v.error());
  PlannedSource out;
  auto rows = read_source_rows(engine, plan, check);
  if (!rows) return operation_fail(rows.error());
  out.rows = std::move(*rows);
  // Both variants must give equal sources for equal rows: publication compares the source computed
  // here under a check with one computed later without it, and a difference makes it plan and
  // embed again.
  auto source = check
                    ? provider_source_fingerprint_checked(
                          engine.graph_workspace_path, plan.properties, out.rows.documents,
                          [&]() -> storage::SearchResult<void> {
                            if (auto c = check(); !c) {
                              return storage::search_fail(storage::SearchStorageError::cancelled());
                            }
                            return {};
                          })
                    : provider_source_fingerprint(engine.graph_workspace_path, plan.properties,
                                                  out.rows.documents);
  if (!source) return operation_fail(source.error());
  out.source = *source;
  auto descriptor = provider_compatibility_descriptor(plan);
  if (!descriptor) return operation_fail(descriptor.error());
  out.descriptor = std::move(*descriptor);
  if (auto l = providers::check_provider_request_limits(plan.request_limits); !l) {
    return operation_fail(l.error());
  }
  auto id = storage::compatibility_id_of_descriptor(out.descriptor);
  if (!id) return operation_fail(id.error());
  out.compatibility_id = *id;
  // Has to follow the identity, since the alias is tested against the compatibility id this plan
  // would publish. A refresh turns this off.
  if (check_alias) {
    if (auto a =
            check_embedding_alias_target(engine, plan.name, out.compatibility_id, plan.replace);
        !a) {
      return operation_fail(a.error());
    }
  }
  return out;
}

}  // namespace

ProviderOperationResult<ProviderPlanInspection> plan_provider_embedding_inspection(
    const KnotWright& engine, const ProviderEmbeddingPlan& plan) {
  auto planned = plan_source(engine, plan, {}, /*check_name=*/true, /*check_alias=*/true);
  if (!planned) return operation_fail(planned.error());
  // Counts one token per UTF-8 byte, so {"a":"1"} counts as 9. Publication uses the caller's
  // counter instead, and its batches and totals may therefore differ from this report.
  const auto documents = build_provider_documents_estimated(planned->rows.documents);
  auto estimate = estimate_provider_embedding_batches(plan, documents);
  if (!estimate) return operation_fail(estimate.error());
  ProviderPlanInspection report;
  report.display_name = plan.name;
  report.compatibility_id = digest_hex(planned->compatibility_id);
  report.source_fingerprint = digest_hex(planned->source.source_fingerprint);
  report.graph_generation = planned->source.graph_generation;
  report.label = plan.label;
  report.properties = plan.properties;
  report.contract = plan.contract;
  report.dimensions = plan.dimensions;
  report.l2 = plan.l2;
  // Counts documents, not label members: of 5 members, 2 without a selected value leave 3.
  report.selected_nodes = documents.size();
  report.estimate = std::move(*estimate);
  report.request_limits = plan.request_limits;
  report.batch_limits = plan.batch_limits;
  report.execution_limits = plan.execution_limits;
  return report;
}

// Does not test the call and token budgets; the publishing caller runs
// estimate_provider_embedding_batches on the result before it embeds.
ProviderOperationResult<ProviderPublicationPlan> plan_provider_embedding_publication(
    const KnotWright& engine, const ProviderEmbeddingPlan& plan, const ProviderTokenCounter& count,
    const ProviderCheck& check, bool check_alias) {
  auto planned = plan_source(engine, plan, check, /*check_name=*/true, check_alias);
  if (!planned) return operation_fail(planned.error());
  // A check that fails in this step keeps its own engine error, unlike in the source steps, where
  // it becomes a storage cancellation.
  auto documents = build_provider_documents(planned->rows.documents, count, check);
  if (!documents) return operation_fail(documents.error());
  ProviderPublicationPlan out;
  out.descriptor = std::move(planned->descriptor);
  out.compatibility_id = planned->compatibility_id;
  out.source = planned->source;
  out.eligible.reserve(documents->size());
  // Must run before the documents are moved out below. It leaves eligible and documents with the
  // same length and order.
  for (const auto& d : *documents) out.eligible.emplace_back(d.node_uuid);
  out.documents = std::move(*documents);
  return out;
}

// Skips the name, descriptor, alias and documents, and takes no check. Publication calls it while
// holding the write slot, so its cost delays graph writes.
ProviderOperationResult<storage::EmbeddingSource> plan_provider_embedding_source(
    const KnotWright& engine, const ProviderEmbeddingPlan& plan) {
  if (auto v = validate_provider_embedding_properties(plan); !v) return operation_fail(v.error());
  auto rows = read_source_rows(engine, plan, {});
  if (!rows) return operation_fail(rows.error());
  auto source =
      provider_source_fingerprint(engine.graph_workspace_path, plan.properties, rows->documents);
  if (!source) return operation_fail(source.error());
  return *source;
}

ProviderOperationResult<std::optional<storage::EmbeddingSource>> provider_descriptor_source(
    const KnotWright& engine, const storage::EmbeddingCompatibilityDescriptor& descriptor) {
  using Out = std::optional<storage::EmbeddingSource>;
  if (!std::holds_alternative<storage::RemoteProducer>(descriptor.producer)) return Out();
  const JsonValue& recipe = descriptor.source_projection_recipe;
  const auto label = recipe.find("label");
  const auto names = recipe.find("properties");
  // A remote space whose recipe lacks a string label or a properties array also yields nullopt,
  // not an error.
  if (!recipe.is_object() || label == recipe.end() || !label->is_string() ||
      names == recipe.end() || !names->is_array()) {
    return Out();
  }
  // The label and properties are all that the read and the fingerprint take from a plan, so the
  // other fields keep their defaults. The names are used as recorded, in recorded order, without
  // validating them again.
  ProviderEmbeddingPlan plan;
  plan.label = label->get<std::string>();
  for (const auto& name : *names) {
    // One non-string name gives up on the whole recipe; skipping it would fingerprint a shorter
    // property list.
    if (!name.is_string()) return Out();
    plan.properties.push_back(name.get<std::string>());
  }
  auto rows = read_source_rows(engine, plan, {});
  if (!rows) return operation_fail(rows.error());
  auto source =
      provider_source_fingerprint(engine.graph_workspace_path, plan.properties, rows->documents);
  if (!source) return operation_fail(source.error());
  return Out(*source);
}

}  // namespace kw::api
