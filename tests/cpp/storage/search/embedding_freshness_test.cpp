/*
 * Checks how a recorded embedding generation is compared with what is known about later mutations,
 * and what is then done with the answer. An observation, built by hand or read from a mutation
 * journal, is classified as fresh, stale or substantially stale, and that class together with the
 * force flag gives the serving decision. The later tests cover the two sources of observations:
 * merging a caller's source with the journal, and reading a journal file that belongs to an
 * earlier generation. The helpers build both sides from the same label and dependency digests, so
 * a case differs just in the arguments it passes.
 */
#include "storage/search/embedding_freshness.h"

#include <gtest/gtest.h>

#include "storage/records/search_file.h"
#include "storage/search/current_observation.h"
#include "storage/temp_dir.h"

namespace kw::storage::embedding_freshness_test {
namespace {

const Sha256Digest kLabels = sha256("labels");
const Sha256Digest kDeps = sha256("deps");

// The fingerprint comes from the same function that builds the observed source, so equal arguments
// on both sides give matching content. Without that, the quiet cases would fail as unexplained
// fingerprint changes.
RecordedEmbeddingGeneration recorded(uint64_t generation, uint64_t eligible) {
  const auto source = embedding_current_source(generation, kLabels, kDeps, eligible);
  return RecordedEmbeddingGeneration{sha256("space"), sha256("gen"), source.source_fingerprint,
                                     generation,      eligible,      kLabels,
                                     kDeps};
}

// The numbers after the generation and eligible count are changed UUIDs, then relevant batches;
// the flags are structural, then proven scope. Passing other labels changes the content without
// touching any of the counters.
EmbeddingMutationObservation observed(uint64_t generation, uint64_t eligible, uint64_t changed,
                                      uint64_t batches, bool structural, bool proven,
                                      const Sha256Digest& labels = kLabels) {
  return EmbeddingMutationObservation{embedding_current_source(generation, labels, kDeps, eligible),
                                      changed, batches, structural, proven};
}

// Folds a result into one string, "class: reason" or the error text, so a table can hold both
// outcomes in one column. A fresh result has no reason and prints as the class alone.
std::string outcome(const SearchResult<EmbeddingFreshness>& r) {
  if (!r) return r.error().to_string();
  std::string out(embedding_freshness_class_name(r->freshness));
  if (r->reason) out += ": " + std::string(embedding_stale_reason_name(*r->reason));
  return out;
}

TEST(EmbeddingFreshnessTest, Classification) {
  struct Case {
    std::string name;
    RecordedEmbeddingGeneration rec;
    EmbeddingMutationObservation obs;
    std::string result;
  };
  const std::string invalid = "invalid search embedding freshness observation: ";
  // Contradictory input is an error, not a class: going from generation 10 to 12 allows two
  // batches, so two pass and three are refused. Changed content with no batch and a proven scope
  // is also refused, whereas an unproven scope explains it and takes precedence over the
  // structural flag. For 100 eligible UUIDs, 5 changed is substantially stale and 4 is merely
  // stale, until the batches reach 128. A generation with nothing eligible has its own reason, as
  // no fraction can be formed. A changed count of 2^62 exceeds 64 bits once multiplied by four,
  // and is reported instead of wrapping.
  const Case cases[] = {
      {"current before recorded", recorded(12, 10), observed(10, 10, 0, 0, false, true),
       invalid + "current graph generation predates the recorded generation"},
      {"more batches than generations", recorded(10, 10), observed(12, 10, 1, 3, false, true),
       invalid + "relevant batch count exceeds the committed graph generation delta"},
      {"two batches in two generations", recorded(10, 100), observed(12, 100, 1, 2, false, true),
       "stale: relevant_mutation"},
      {"quiet and same", recorded(10, 10), observed(10, 10, 0, 0, false, true), "fresh"},
      {"quiet, newer generation, same content", recorded(10, 10), observed(14, 10, 0, 0, false, true),
       "fresh"},
      {"quiet and other content", recorded(10, 10),
       observed(10, 10, 0, 0, false, true, sha256("other labels")),
       invalid + "source fingerprint changed without a relevant mutation or unproven scope"},
      {"quiet and other eligible count", recorded(10, 10), observed(11, 11, 0, 0, false, true),
       invalid + "source fingerprint changed without a relevant mutation or unproven scope"},
      {"unproven, whatever the fingerprints", recorded(10, 10),
       observed(10, 10, 0, 0, false, false, sha256("other")),
       "substantially_stale: unproven_mutation_scope"},
      {"unproven and structural", recorded(10, 10), observed(11, 10, 1, 1, true, false),
       "substantially_stale: unproven_mutation_scope"},
      {"structural over an empty generation", recorded(10, 0), observed(11, 0, 0, 1, true, true),
       "substantially_stale: structural_mutation"},
      {"change in an empty generation", recorded(0, 0), observed(200, 1, 1, 1, false, true),
       "substantially_stale: empty_generation_mutation"},
      {"5 of 100 changed", recorded(0, 100), observed(200, 100, 5, 1, false, true),
       "substantially_stale: changed_uuid_fraction"},
      {"4 of 100 in 127 batches", recorded(0, 100), observed(200, 100, 4, 127, false, true),
       "stale: relevant_mutation"},
      {"4 of 100 in 128 batches", recorded(0, 100), observed(200, 100, 4, 128, false, true),
       "substantially_stale: mutation_batch_limit"},
      {"a batch and nothing changed", recorded(10, 10), observed(11, 10, 0, 1, false, true),
       "stale: relevant_mutation"},
      {"fraction overflows", recorded(0, 1), observed(200, 1, uint64_t{1} << 62, 1, false, true),
       "search resource limit exceeded for embedding_freshness_arithmetic: limit "
       "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(classify_embedding_freshness(c.rec, c.obs)), c.result) << c.name;
  }
}

// Evidence is tied to batches: three changed UUIDs or a structural flag with a batch count of zero
// is refused when the observation is built. An unproven scope needs no batch, so an observation
// with no evidence at all remains valid.
TEST(EmbeddingFreshnessTest, ObservationsNeedABatchForEvidence) {
  const auto source = embedding_current_source(3, kLabels, kDeps, 2);
  const std::string refused =
      "invalid search embedding mutation observation: changed UUID and structural evidence "
      "require a committed relevant batch";
  EXPECT_EQ(observe_embedding_mutation(source, 3, 0, false, true).error().to_string(), refused);
  EXPECT_EQ(observe_embedding_mutation(source, 0, 0, true, true).error().to_string(), refused);
  EXPECT_TRUE(observe_embedding_mutation(source, 0, 0, false, false));
  EXPECT_TRUE(observe_embedding_mutation(source, 3, 1, true, true));
}

TEST(EmbeddingFreshnessTest, DecisionsAndMarker) {
  const auto rec = recorded(10, 100);
  using K = EmbeddingFreshnessDecision::Kind;
  // All three differ from the recorded generation by at most one batch. One changed UUID in 100
  // stays below the substantial threshold, so the structural flag alone separates the last from
  // the second.
  const auto fresh = classify_embedding_freshness(rec, observed(10, 100, 0, 0, false, true)).value();
  const auto stale = classify_embedding_freshness(rec, observed(11, 100, 1, 1, false, true)).value();
  const auto sub = classify_embedding_freshness(rec, observed(11, 100, 1, 1, true, true)).value();
  // Force has no effect on fresh or ordinary stale results; it matters just for the substantially
  // stale one, where it turns a required refresh into forced serving.
  for (const bool force : {false, true}) {
    EXPECT_EQ(decide_embedding_freshness(rec, fresh, force).kind, K::kServeFresh);
    EXPECT_EQ(decide_embedding_freshness(rec, stale, force).kind, K::kServeStale);
  }
  EXPECT_EQ(decide_embedding_freshness(rec, sub, false).kind, K::kRefreshRequired);
  const auto forced = decide_embedding_freshness(rec, sub, true);
  EXPECT_EQ(embedding_freshness_decision_name(forced.kind), "serve_forced_stale");
  const std::string marker = force_stale_marker(forced);
  EXPECT_EQ(marker, "embedding_force_stale:v1 compatibility_id=" + digest_hex(rec.compatibility_id) +
                        " generation_id=" + digest_hex(rec.generation_id) +
                        " recorded_source=" + digest_hex(rec.source_fingerprint) +
                        " current_source=" + digest_hex(sub.source.source_fingerprint) +
                        " reason=structural_mutation");
  // The fixed part is four digests of 64 hex digits, 256 characters, plus 98 characters of labels
  // and spaces, giving 354. The length therefore varies with the reason name alone.
  EXPECT_EQ(marker.size(), 354u + std::string("structural_mutation").size());
}

TEST(CurrentObservationTest, SelectionBetweenCallerAndJournal) {
  // Two changed UUIDs in one batch: 2 of 100 is plain "stale", which makes kept evidence easy to
  // tell from the "unproven" result that replaces it.
  const auto journal = observed(7, 100, 2, 1, false, true);
  struct Case {
    std::string name;
    EmbeddingCurrentSource caller;
    CallerSourceKind kind;
    std::string result;  // the classification against a generation recorded at 7, or the error
  };
  const auto caller_at = [](uint64_t g, uint64_t eligible = 100, const Sha256Digest& labels = kLabels) {
    return embedding_current_source(g, labels, kDeps, eligible);
  };
  // The caller's generation is compared with the journal's 7. Older is refused, and equal must
  // agree in content. A newer source keeps the journal's evidence if it was recomputed and its
  // content matches; a carried-forward one loses it even when the content is equal.
  const Case cases[] = {
      // A recomputed source whose content the journal already describes keeps its evidence.
      {"recomputed, newer, same content", caller_at(8), CallerSourceKind::kRecomputed,
       "stale: relevant_mutation"},
      {"recomputed, newer, other content", caller_at(8, 101), CallerSourceKind::kRecomputed,
       "substantially_stale: unproven_mutation_scope"},
      {"carried forward, newer", caller_at(8), CallerSourceKind::kCarriedForward,
       "substantially_stale: unproven_mutation_scope"},
      {"same generation and identity", caller_at(7), CallerSourceKind::kRecomputed,
       "stale: relevant_mutation"},
      {"same generation, other eligible count", caller_at(7, 101), CallerSourceKind::kRecomputed,
       "invalid search embedding current source: caller and journal disagree at the same graph "
       "generation"},
      {"caller older", caller_at(6), CallerSourceKind::kRecomputed,
       "invalid search embedding current source: caller source predates durable mutation "
       "evidence"},
  };
  // Recorded at 6, one below the journal's 7, because the journal's single batch needs a
  // generation delta of at least one. Recorded at 7, the delta would be zero and classification
  // would refuse the batch count.
  const auto rec = recorded(6, 100);
  for (const auto& c : cases) {
    const auto selected = select_current_observation(journal, c.caller, c.kind);
    const std::string result =
        selected ? outcome(classify_embedding_freshness(rec, *selected)) : selected.error().to_string();
    EXPECT_EQ(result, c.result) << c.name;
    if (selected) {
      // Whichever evidence is kept, the selected observation describes the caller's source, not
      // the journal's.
      EXPECT_EQ(selected->source, c.caller) << c.name;
    }
  }
  // The write the refresh notice found irrelevant: a fresh journal, a newer graph generation.
  const auto quiet = observed(6, 100, 0, 0, false, true);
  EXPECT_EQ(outcome(classify_embedding_freshness(
                rec, select_current_observation(quiet, caller_at(9), CallerSourceKind::kRecomputed)
                         .value())),
            "fresh");
  // With no journal the scope is marked unproven, so such an observation classifies as
  // substantially stale instead of passing as fresh.
  EXPECT_EQ(observation_without_evidence(caller_at(9)),
            (EmbeddingMutationObservation{caller_at(9), 0, 0, false, false}));
}

// Two manifests from here differ in their content digest alone. The generation id is not set by
// hand but taken from the validated manifest that is returned. The fingerprint must be built from
// the same generation, digests and count as the fields above it.
EmbeddingGenerationManifest manifest_for(const Sha256Digest& content) {
  EmbeddingGenerationManifest m;
  m.compatibility_id = sha256("space");
  m.graph_generation = 7;
  m.label_membership_digest = kLabels;
  m.dependency_input_digest = kDeps;
  m.eligible_uuid_count = 2;
  m.source_fingerprint = embedding_source_fingerprint(7, kLabels, kDeps, 2);
  m.content_digest = content;
  m.vector_count = 2;
  m.dimension = 3;
  m.publication_fingerprint = sha256("parquet");
  return validate_embedding_generation_manifest(m).value();
}

TEST(CurrentObservationTest, JournalOfThePreviousGenerationReadsAsTheReset) {
  testing::TempDir dir;
  const auto path = dir.path() / "mutations.json";
  const auto previous = manifest_for(sha256("old vectors"));
  const auto active = manifest_for(sha256("new vectors"));
  // Guards the premise of the test: if both manifests shared an id, the journal on disk would
  // already belong to the active generation.
  ASSERT_NE(previous.generation_id, active.generation_id);
  ASSERT_TRUE(write_mutation_journal(
      path, encode_mutation_journal(start_mutation_journal(previous), kMutationJournalByteLimit).value()));
  // A publication stopped between active.json and its reset: the replaced journal reads as the
  // reset that publication writes, so the space is served as it would be once it is written.
  const auto read = validate_mutation_journal(path, active, 10, kMutationJournalByteLimit).value();
  ASSERT_TRUE(read.has_value());
  // Reset and start give the same journal here because the previous one carries no recorded
  // mutations.
  EXPECT_EQ(*read, reset_mutation_journal(active, start_mutation_journal(previous)));
  EXPECT_EQ(*read, start_mutation_journal(active));
  EXPECT_EQ(outcome(classify_embedding_freshness(recorded_embedding_generation(active),
                                                 observe_mutation_journal(*read).value())),
            "fresh");
  // The next reset replaces it.
  ASSERT_TRUE(write_mutation_journal(
      path, encode_mutation_journal(start_mutation_journal(active), kMutationJournalByteLimit).value()));
  const auto journal = validate_mutation_journal(path, active, 10, kMutationJournalByteLimit).value();
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(outcome(classify_embedding_freshness(recorded_embedding_generation(active),
                                                 observe_mutation_journal(*journal).value())),
            "fresh");

  // A journal of another space stays an error.
  auto foreign = start_mutation_journal(previous);
  foreign.compatibility_id = sha256("other space");
  ASSERT_TRUE(write_mutation_journal(path, encode_mutation_journal(foreign, kMutationJournalByteLimit).value()));
  EXPECT_EQ(validate_mutation_journal(path, active, 10, kMutationJournalByteLimit).error().to_string(),
            "corrupt search manifest at " + path.string() +
                ": journal linkage does not match active generation");
  // The file has to go before a directory can take its name. The writer then refuses the path
  // instead of replacing whatever is there.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(write_mutation_journal(path, "{}").error().to_string(),
            "corrupt search manifest at " + path.string() + ": journal path must be a regular file");
}

}  // namespace
}  // namespace kw::storage::embedding_freshness_test
