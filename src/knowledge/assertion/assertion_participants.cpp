/*
 * Loads a generation's assertions and graph refs from storage, and encodes a set back into staged
 * Parquet participants. Both directions meet in a process-wide store of decoded sets: loading
 * looks there first under a key for the committed records, and encoding puts its set there under a
 * key for the staged ones. The assertions table comes first and the graph-ref table second
 * throughout, because decoding picks its batches by index.
 */
#include "knowledge/assertion/assertion_participants.h"

#include <arrow/api.h>

#include <string_view>

#include "knowledge/kept_records.h"
#include "knowledge/knowledge_participants.h"
#include "knowledge/knowledge_tables.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kCapability = "knowledge";
constexpr std::string_view kAssertionsFamily = "assertions";
constexpr std::string_view kGraphRefsFamily = "assertion_graph_refs";

constexpr std::string_view kKeptFamilies[] = {kAssertionsFamily, kGraphRefsFamily};

KeptRecords<AssertionSet> g_kept_assertions;

KeptRecords<AssertionSet>& kept_assertions() { return g_kept_assertions; }

}  // namespace

Result<AssertionSet> load_assertion_participants(const storage::GenerationHandle& generation) {
  std::string key = committed_records_key(generation, kCapability, kKeptFamilies);
  if (auto kept = kept_assertions().find(key)) return *kept;
  const FamilyTable tables[] = {
      {kAssertionsFamily, [] { return encode_assertions({}); }},
      {kGraphRefsFamily, [] { return encode_assertion_graph_refs({}); }}};
  KW_ASSIGN_OR_RETURN(auto batches,
                      load_family_batches(generation, kCapability, tables,
                                          "knowledge assertion participant set is incomplete"));
  // No batches means the generation has neither table. The empty set is returned before the keep
  // below, so it does not enter the store.
  if (!batches) return to_engine_result(validate_assertions({}, {}));
  KW_ASSIGN_OR_RETURN(auto set, to_engine_result(decode_assertions((*batches)[0], (*batches)[1])));
  // The store gets its own copy, because the set itself still goes back to the caller.
  kept_assertions().keep(std::move(key), std::make_shared<const AssertionSet>(set));
  return set;
}

Result<std::vector<storage::StagedParticipant>> encode_assertion_participants(
    const AssertionSet& set) {
  // Both tables are encoded before either is written as Parquet, so an encoding error returns with
  // nothing written.
  KW_ASSIGN_OR_RETURN(auto assertions, to_engine_result(encode_assertions(set.assertions)));
  KW_ASSIGN_OR_RETURN(auto refs, to_engine_result(encode_assertion_graph_refs(set.graph_refs)));
  std::vector<storage::StagedParticipant> out;
  KW_ASSIGN_OR_RETURN(
      auto staged_assertions,
      write_participant_parquet(knowledge_table_spec(kAssertionsFamily, "assertion registry"),
                                assertions));
  out.push_back(std::move(staged_assertions));
  KW_ASSIGN_OR_RETURN(auto staged_refs,
                      write_participant_parquet(
                          knowledge_table_spec(kGraphRefsFamily, "assertion graph-ref registry"),
                          refs));
  out.push_back(std::move(staged_refs));
  // The next write of the family reads these bytes back from memory.
  kept_assertions().keep(staged_records_key(out), std::make_shared<const AssertionSet>(set));
  return out;
}

// Linear scan that stops at the first match. The index holds for this set only and can shift once
// a merge sorts new assertions in.
std::optional<int64_t> find_assertion_position(const AssertionSet& set,
                                               const Uuid& assertion_uuid) {
  for (size_t i = 0; i < set.assertions.size(); ++i) {
    if (set.assertions[i].assertion_uuid == assertion_uuid) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

}  // namespace kw::knowledge
