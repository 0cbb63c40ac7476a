/*
 * Judges how far a recorded embedding generation lags behind the graph and what may be served from
 * it. An observation is built from caller counts or from a journal, classify_embedding_freshness
 * compares it with the recorded generation, and decide_embedding_freshness turns the class into a
 * serving decision that force_stale_marker can print. The functions share no state and work only
 * on their arguments. Evidence that contradicts itself or the generation gap is returned as an
 * error rather than classified.
 */
#include "storage/search/embedding_freshness.h"

#include <limits>

namespace kw::storage {

namespace {

using E = SearchStorageError;

std::unexpected<SearchStorageError> invalid_observation(std::string reason) {
  return search_fail(E::invalid_selector("embedding freshness observation", std::move(reason)));
}

}  // namespace

EmbeddingCurrentSource embedding_current_source(uint64_t graph_generation,
                                                const Sha256Digest& label_membership_digest,
                                                const Sha256Digest& dependency_input_digest,
                                                uint64_t eligible_uuid_count) {
  // The braces fill the struct by position: the two neighbouring digests have one type and could
  // be swapped without a compile error.
  return EmbeddingCurrentSource{
      embedding_source_fingerprint(graph_generation, label_membership_digest,
                                   dependency_input_digest, eligible_uuid_count),
      graph_generation, label_membership_digest, dependency_input_digest, eligible_uuid_count};
}

bool same_source_content(const EmbeddingCurrentSource& a, const EmbeddingCurrentSource& b) {
  // Leaves out source_fingerprint as well as graph_generation, because the fingerprint is derived
  // with the generation as an input and would differ after an unrelated write.
  return a.label_membership_digest == b.label_membership_digest &&
         a.dependency_input_digest == b.dependency_input_digest &&
         a.eligible_uuid_count == b.eligible_uuid_count;
}

RecordedEmbeddingGeneration recorded_embedding_generation(const EmbeddingGenerationManifest& m) {
  // Positional as well, but eligible_uuid_count comes before the two digests here, unlike in
  // EmbeddingCurrentSource.
  return RecordedEmbeddingGeneration{m.compatibility_id,   m.generation_id,
                                     m.source_fingerprint, m.graph_generation,
                                     m.eligible_uuid_count, m.label_membership_digest,
                                     m.dependency_input_digest};
}

std::string_view embedding_stale_reason_name(EmbeddingStaleReason reason) {
  switch (reason) {
    case EmbeddingStaleReason::kUnprovenMutationScope: return "unproven_mutation_scope";
    case EmbeddingStaleReason::kStructuralMutation: return "structural_mutation";
    case EmbeddingStaleReason::kEmptyGenerationMutation: return "empty_generation_mutation";
    case EmbeddingStaleReason::kChangedUuidFraction: return "changed_uuid_fraction";
    case EmbeddingStaleReason::kMutationBatchLimit: return "mutation_batch_limit";
    case EmbeddingStaleReason::kRelevantMutation: return "relevant_mutation";
  }
  return "";
}

std::string_view embedding_freshness_class_name(EmbeddingFreshnessClass freshness) {
  switch (freshness) {
    case EmbeddingFreshnessClass::kFresh: return "fresh";
    case EmbeddingFreshnessClass::kStale: return "stale";
    case EmbeddingFreshnessClass::kSubstantiallyStale: return "substantially_stale";
  }
  return "";
}

std::string_view embedding_freshness_decision_name(EmbeddingFreshnessDecision::Kind kind) {
  using K = EmbeddingFreshnessDecision::Kind;
  switch (kind) {
    case K::kServeFresh: return "serve_fresh";
    case K::kServeStale: return "serve_stale";
    case K::kRefreshRequired: return "refresh_required";
    case K::kServeForcedStale: return "serve_forced_stale";
  }
  return "";
}

SearchResult<EmbeddingMutationObservation> observe_embedding_mutation(
    const EmbeddingCurrentSource& source, uint64_t changed_uuids,
    uint64_t relevant_committed_batches, bool structural_mutation, bool scope_proven) {
  // Zero batches with 3 changed UUIDs contradict each other and fail. The reverse, 2 batches with
  // no changed UUIDs, is accepted, and so is an unproven scope with all counts zero.
  if (relevant_committed_batches == 0 && (changed_uuids > 0 || structural_mutation)) {
    return search_fail(E::invalid_selector(
        "embedding mutation observation",
        "changed UUID and structural evidence require a committed relevant batch"));
  }
  return EmbeddingMutationObservation{source, changed_uuids, relevant_committed_batches,
                                      structural_mutation, scope_proven};
}

SearchResult<EmbeddingMutationObservation> observe_mutation_journal(
    const EmbeddingMutationJournal& j) {
  const EmbeddingCurrentSource source{j.current_source_fingerprint, j.current_graph_generation,
                                      j.current_label_membership_digest,
                                      j.current_dependency_input_digest,
                                      j.current_eligible_uuid_count};
  return observe_embedding_mutation(source, j.changed_uuids.size(), j.relevant_committed_batches,
                                    j.structural_mutation, j.scope_proven);
}

SearchResult<EmbeddingFreshness> classify_embedding_freshness(
    const RecordedEmbeddingGeneration& recorded, const EmbeddingMutationObservation& o) {
  const uint64_t cur = o.source.graph_generation;
  const uint64_t rec = recorded.graph_generation;
  // Must come first: the subtraction below is unsigned, and cur 9 with rec 10 would wrap to a huge
  // delta that lets any batch count through.
  if (cur < rec) {
    return invalid_observation("current graph generation predates the recorded generation");
  }
  // From generation 10 to 13 at most 3 relevant batches can have been committed; 4 are rejected.
  if (o.relevant_committed_batches > cur - rec) {
    return invalid_observation("relevant batch count exceeds the committed graph generation delta");
  }
  const auto stale = [&](EmbeddingFreshnessClass c, EmbeddingStaleReason r) {
    return EmbeddingFreshness{o.source, c, r};
  };
  constexpr auto kSub = EmbeddingFreshnessClass::kSubstantiallyStale;
  const bool quiet = o.relevant_committed_batches == 0 && o.changed_uuids == 0 &&
                     !o.structural_mutation && o.scope_proven;
  // Quiet evidence leads to fresh or to an error, never to stale: proof that nothing relevant
  // happened cannot stand beside changed digests or a changed count.
  if (quiet) {
    const EmbeddingCurrentSource recorded_source{
        recorded.source_fingerprint, rec, recorded.label_membership_digest,
        recorded.dependency_input_digest, recorded.eligible_uuid_count};
    if (same_source_content(o.source, recorded_source)) {
      return EmbeddingFreshness{o.source, EmbeddingFreshnessClass::kFresh, std::nullopt};
    }
    return invalid_observation(
        "source fingerprint changed without a relevant mutation or unproven scope");
  }
  // The order of these tests sets which reason is reported. An unproven scope wins because the
  // counts may then be incomplete, even if a structural mutation is also on record.
  if (!o.scope_proven) return stale(kSub, EmbeddingStaleReason::kUnprovenMutationScope);
  if (o.structural_mutation) return stale(kSub, EmbeddingStaleReason::kStructuralMutation);
  const uint64_t eligible = recorded.eligible_uuid_count;
  // With no eligible UUIDs recorded there is no base for a fraction; 0 * 100 >= 0 * 5 would report
  // the fraction reason even with nothing changed.
  if (eligible == 0) return stale(kSub, EmbeddingStaleReason::kEmptyGenerationMutation);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Keeps both products below from wrapping around, which could make a large change look small.
  if (o.changed_uuids > kMax / 100 || eligible > kMax / 5) {
    return search_fail(E::resource_exhausted("embedding_freshness_arithmetic", kMax));
  }
  // Cross-multiplied to stay in integers, with the 5 percent bound included: of 200 eligible
  // UUIDs, 10 changed gives 1000 >= 1000 and is substantial, while 9 gives 900 and goes on.
  if (o.changed_uuids * 100 >= eligible * 5) {
    return stale(kSub, EmbeddingStaleReason::kChangedUuidFraction);
  }
  // 127 batches still count as plainly stale, 128 do not, however few UUIDs they touched.
  if (o.relevant_committed_batches > 127) {
    return stale(kSub, EmbeddingStaleReason::kMutationBatchLimit);
  }
  return stale(EmbeddingFreshnessClass::kStale, EmbeddingStaleReason::kRelevantMutation);
}

EmbeddingFreshnessDecision decide_embedding_freshness(const RecordedEmbeddingGeneration& recorded,
                                                      const EmbeddingFreshness& freshness,
                                                      bool force_stale) {
  using K = EmbeddingFreshnessDecision::Kind;
  EmbeddingFreshnessDecision d;
  d.reason = freshness.reason;
  switch (freshness.freshness) {
    case EmbeddingFreshnessClass::kFresh: d.kind = K::kServeFresh; break;
    case EmbeddingFreshnessClass::kStale: d.kind = K::kServeStale; break;
    case EmbeddingFreshnessClass::kSubstantiallyStale:
      // force_stale matters in this class alone; fresh and plainly stale results are served
      // without it.
      d.kind = force_stale ? K::kServeForcedStale : K::kRefreshRequired;
      break;
  }
  // Only a forced decision carries the four digests; for the other kinds they keep their zero
  // defaults, and force_stale_marker would print those zeros.
  if (d.kind == K::kServeForcedStale) {
    d.compatibility_id = recorded.compatibility_id;
    d.generation_id = recorded.generation_id;
    d.recorded_source_fingerprint = recorded.source_fingerprint;
    d.current_source_fingerprint = freshness.source.source_fingerprint;
  }
  return d;
}

std::string force_stale_marker(const EmbeddingFreshnessDecision& d) {
  std::string out = "embedding_force_stale:v1 compatibility_id=";
  out += digest_hex(d.compatibility_id);
  out += " generation_id=";
  out += digest_hex(d.generation_id);
  out += " recorded_source=";
  out += digest_hex(d.recorded_source_fingerprint);
  out += " current_source=";
  out += digest_hex(d.current_source_fingerprint);
  out += " reason=";
  if (d.reason) out += embedding_stale_reason_name(*d.reason);
  return out;
}

}  // namespace kw::storage
