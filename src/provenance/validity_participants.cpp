/*
 * Turns a generation's validity events from stored batches into records and back into a staged
 * participant. The plain load decodes the family's single table. The shared load puts a
 * process-wide store of decoded events in front of it, so a hit skips both reading and decoding.
 * Staging runs the other way, from events through one encoded batch to Parquet.
 */
#include "provenance/validity_participants.h"

#include <arrow/api.h>

#include <string>
#include <string_view>

#include "knowledge/kept_records.h"
#include "knowledge/knowledge_participants.h"
#include "storage/project/publication/participants.h"
#include "storage/records/generation_manifest.h"

namespace kw::provenance {

namespace {

constexpr std::string_view kCapability = "valid_time";
constexpr std::string_view kFamily = "assertion_validity_events";

using Events = std::vector<knowledge::AssertionValidityEvent>;
knowledge::KeptRecords<Events> g_kept_validity_events;

}  // namespace

Result<std::vector<knowledge::AssertionValidityEvent>> load_validity_participant(
    const storage::GenerationHandle& generation) {
  const knowledge::FamilyTable tables[] = {
      {kFamily, [] { return knowledge::encode_validity_events({}); }}};
  // One table: a family of one participant is never incomplete.
  KW_ASSIGN_OR_RETURN(auto batches,
                      knowledge::load_family_batches(generation, kCapability, tables, ""));
  // An absent participant is a successful, empty load, not an error.
  if (!batches) return std::vector<knowledge::AssertionValidityEvent>();
  return knowledge::to_engine_result(knowledge::decode_validity_events((*batches)[0]));
}

Result<std::shared_ptr<const std::vector<knowledge::AssertionValidityEvent>>>
load_validity_participant_shared(const storage::GenerationHandle& generation) {
  // Checked before the lookup, because a hit returns without reaching the load below.
  KW_TRY(storage::require_capability(generation, kCapability, 1));
  auto& kept = g_kept_validity_events;
  const std::string_view families[] = {kFamily};
  std::string key = knowledge::committed_records_key(generation, kCapability, families);
  if (auto found = kept.find(key)) return found;
  // A failed load returns here, before `keep`, so an error is not kept and the next call tries
  // again.
  KW_ASSIGN_OR_RETURN(auto loaded, load_validity_participant(generation));
  // Const, because the store and its readers share this one vector; a reader's pointer stays valid
  // even if the store lets go of it.
  auto shared = std::make_shared<const Events>(std::move(loaded));
  kept.keep(std::move(key), shared);
  return shared;
}

Result<std::vector<storage::StagedParticipant>> stage_validity_participant(
    std::span<const knowledge::AssertionValidityEvent> events) {
  KW_ASSIGN_OR_RETURN(auto batch,
                      knowledge::to_engine_result(knowledge::encode_validity_events(events)));
  KW_ASSIGN_OR_RETURN(auto staged, knowledge::write_participant_parquet(
                                       knowledge::assertion_validity_table_spec(), batch));
  std::vector<storage::StagedParticipant> out;
  out.push_back(std::move(staged));
  return out;
}

}  // namespace kw::provenance
