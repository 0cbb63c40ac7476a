/*
 * Moves a confidence set between memory and a generation's two tables, one for assessments and one
 * for inputs. Loading fetches the batches of both and hands them to the decoder, which validates
 * the pair as a whole. Encoding builds both Arrow batches, then writes each as Parquet, in the
 * same table order that loading uses.
 */
#include "knowledge/confidence/confidence_participants.h"

#include <arrow/api.h>

#include <string_view>

#include "knowledge/knowledge_participants.h"
#include "knowledge/knowledge_tables.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kCapability = "knowledge";
constexpr std::string_view kAssessmentsFamily = "confidence_assessments";
constexpr std::string_view kInputsFamily = "confidence_inputs";

}  // namespace

Result<ConfidenceSet> load_confidence_participants(const storage::GenerationHandle& generation) {
  // The order here fixes the indexes used below: `(*batches)[0]` holds the assessments and
  // `(*batches)[1]` the inputs, so the two places must change together.
  const FamilyTable tables[] = {
      {kAssessmentsFamily, [] { return encode_confidence_assessments({}); }},
      {kInputsFamily, [] { return encode_confidence_inputs({}); }}};
  KW_ASSIGN_OR_RETURN(auto batches,
                      load_family_batches(generation, kCapability, tables,
                                          "knowledge confidence participant set is incomplete"));
  if (!batches) return ConfidenceSet{};
  return to_engine_result(decode_confidence_assessments((*batches)[0], (*batches)[1]));
}

Result<std::vector<storage::StagedParticipant>> encode_confidence_participants(
    const ConfidenceSet& set) {
  // Both batches are encoded before either is written as Parquet, so an encoding error returns
  // before any write.
  KW_ASSIGN_OR_RETURN(auto assessments, to_engine_result(encode_confidence_assessments(set)));
  KW_ASSIGN_OR_RETURN(auto inputs, to_engine_result(encode_confidence_inputs(set)));
  std::vector<storage::StagedParticipant> out;
  KW_ASSIGN_OR_RETURN(
      auto staged_assessments,
      write_participant_parquet(
          knowledge_table_spec(kAssessmentsFamily, "confidence assessment registry"), assessments));
  out.push_back(std::move(staged_assessments));
  KW_ASSIGN_OR_RETURN(
      auto staged_inputs,
      write_participant_parquet(knowledge_table_spec(kInputsFamily, "confidence input registry"),
                                inputs));
  out.push_back(std::move(staged_inputs));
  return out;
}

std::optional<int64_t> find_confidence_position(const ConfidenceSet& set,
                                                const Uuid& confidence_uuid) {
  // A validated set holds each identity once, so the first match is the sole one.
  for (size_t i = 0; i < set.assessments.size(); ++i) {
    if (set.assessments[i].confidence_uuid == confidence_uuid) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

}  // namespace kw::knowledge
