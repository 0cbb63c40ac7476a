/*
 * Moves evidence links between a generation's stored table and memory, keeping decoded lists so
 * that a later load can skip the decoding. A load first looks for a kept list under a key taken
 * from the generation, and reads and decodes the table only when there is none. The update encoder
 * appends a row group when the new links simply follow the committed ones, and otherwise hands
 * over to the whole-table encoder. A successful encode keeps its list under a key taken from the
 * staged participants.
 */
#include "knowledge/evidence/evidence_participants.h"

#include <arrow/api.h>

#include <algorithm>
#include <string_view>

#include "knowledge/kept_records.h"
#include "knowledge/knowledge_participants.h"
#include "knowledge/knowledge_tables.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kCapability = "knowledge";
constexpr std::string_view kFamily = "evidence";

}  // namespace

namespace {

using Links = std::vector<EvidenceLink>;

// Shared by the loads and encodes below. Entries are pointers to const lists and a load returns a
// copy, so a caller that changes its result leaves the kept list as it was.
KeptRecords<Links> g_kept_links;

KeptRecords<Links>& kept_links() { return g_kept_links; }

}  // namespace

Result<std::vector<EvidenceLink>> load_evidence_participant(
    const storage::GenerationHandle& generation) {
  const std::string_view families[] = {kFamily};
  std::string key = committed_records_key(generation, kCapability, families);
  if (auto kept = kept_links().find(key)) return *kept;
  const FamilyTable tables[] = {{kFamily, [] { return encode_evidence_links({}); }}};
  // One table: a family of one participant is never incomplete.
  KW_ASSIGN_OR_RETURN(auto batches, load_family_batches(generation, kCapability, tables, ""));
  // Without batches the result is an empty list, and nothing is kept for this key.
  if (!batches) return std::vector<EvidenceLink>();
  KW_ASSIGN_OR_RETURN(auto links, to_engine_result(decode_evidence_links((*batches)[0])));
  kept_links().keep(std::move(key), std::make_shared<const Links>(links));
  return links;
}

Result<std::vector<storage::StagedParticipant>> encode_evidence_participant(
    std::span<const EvidenceLink> links) {
  KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(encode_evidence_links(links)));
  KW_ASSIGN_OR_RETURN(auto staged, write_participant_parquet(
                                       knowledge_table_spec(kFamily, "evidence registry"), batch));
  std::vector<storage::StagedParticipant> out;
  out.push_back(std::move(staged));
  // The next write of the family reads these bytes back from memory.
  kept_links().keep(staged_records_key(out),
                    std::make_shared<const Links>(links.begin(), links.end()));
  keep_staged_bytes(out);
  return out;
}

Result<std::vector<storage::StagedParticipant>> encode_evidence_update(
    const storage::GenerationHandle& base, std::span<const EvidenceLink> committed,
    std::span<const EvidenceLink> merged) {
  // With committed [a, b], merged [a, b, c] grows by [c], while [a, x, b] fails the prefix test
  // because x belongs between stored rows. Equal sizes do not count as growth, so no empty row
  // group is appended. The size test must come first: std::equal reads as many elements of merged
  // as committed has.
  const bool grows = !committed.empty() && committed.size() < merged.size() &&
                     std::equal(committed.begin(), committed.end(), merged.begin());
  if (!grows) return encode_evidence_participant(merged);
  KW_ASSIGN_OR_RETURN(auto found, find_kept_participant(base, kCapability, kFamily));
  if (!found) return encode_evidence_participant(merged);
  const auto added = merged.subspan(committed.size());
  KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(encode_evidence_links(added)));
  KW_ASSIGN_OR_RETURN(auto appended,
                      append_participant_parquet(knowledge_table_spec(kFamily, "evidence registry"),
                                                 *found, batch));
  // An append that gives nothing without failing falls back to the whole encoding; a real error
  // has already returned above.
  if (!appended) return encode_evidence_participant(merged);
  std::vector<storage::StagedParticipant> out;
  out.push_back(std::move(*appended));
  // The staged table holds the old rows as well as the new, so the full merged list is kept, not
  // just the added part.
  kept_links().keep(staged_records_key(out),
                    std::make_shared<const Links>(merged.begin(), merged.end()));
  keep_staged_bytes(out);
  return out;
}

std::optional<int64_t> find_evidence_position(std::span<const EvidenceLink> links,
                                              const Uuid& evidence_uuid) {
  // A plain scan, because the stored order goes by recording time before UUID and so cannot be
  // searched by UUID.
  for (size_t i = 0; i < links.size(); ++i) {
    if (links[i].evidence_uuid == evidence_uuid) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

}  // namespace kw::knowledge
