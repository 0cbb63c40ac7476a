// Whether a generation is sound enough to become the project's content again: the checks a
// revert runs over the checkpoint's generation before anything is published.
#pragma once

#include <string_view>
#include <vector>

#include "contract/error.h"
#include "knowledge/runs/algorithm_run_records.h"
#include "knowledge/assertion/assertion_records.h"
#include "knowledge/confidence/confidence_records.h"
#include "knowledge/evidence/evidence_records.h"
#include "knowledge/hypothesis/hypothesis_records.h"
#include "knowledge/reasoning/reasoning_records.h"
#include "knowledge/status/status_records.h"
#include "knowledge/supersession/supersession_records.h"
#include "knowledge/status/validity_records.h"
#include "provenance/provenance_set.h"
#include "storage/project/generation_handle.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::api {

class KnotWright;

// The record families of a generation; a family whose capability is not listed stays empty.
struct CheckpointSourceRecords {
  provenance::ProvenanceSet provenance;
  knowledge::AssertionSet assertions;
  knowledge::ConfidenceSet confidence;
  std::vector<knowledge::EvidenceLink> evidence;
  knowledge::AlgorithmRunSet runs;
  std::vector<knowledge::ReasoningRecord> reasoning;
  std::vector<knowledge::AssertionStatusEvent> statuses;
  std::vector<knowledge::AssertionSupersession> supersessions;
  knowledge::HypothesisRecords hypotheses;
  std::vector<knowledge::AssertionValidityEvent> validity;
};

// The first reference to a record the same generation does not hold, as
// "{source} has a dangling {} reference" (KW_VALIDATION); `source` names what is checked.
Status check_source_references(const CheckpointSourceRecords& records,
                               std::string_view source = "checkpoint source");

// Its participant files match the manifest, its graph snapshot unpacks into a sound workspace,
// its workspace ontology and configuration records read and agree, every participant meets its
// family's contract as the checkpoint diff reads it, and the knowledge, epistemic, valid-time,
// hypothesis and algorithm-run records refer only to records the generation holds. Changes
// nothing in the project. A caller that has opened an engine over the unpacked snapshot already
// passes that engine: its workspace is checked and its graph read instead of unpacking the
// snapshot a second time.
//
// The import runs the same checks over a staged transaction, whose graph snapshot it checks
// unpacked (as an engine open reads it) rather than node by node as the diff reads it.
struct SourceChecks {
  bool graph_records = true;
  // Names the checked generation in the errors that say which source is unsound.
  std::string_view source = "checkpoint source";
  // An unreadable table is "invalid checkpoint parquet: " and the reader's text; without it,
  // "{source} has an unreadable {capability}@{family} participant", in this system's words only.
  bool reader_text = true;
};
// Without `unpacked`, the snapshot is unpacked for the check; `keep_unpacked`, when given,
// receives that workspace (a later open of the same generation can take its files).
Status validate_checkpoint_source(const storage::GenerationHandle& generation,
                                  const KnotWright* unpacked = nullptr,
                                  const SourceChecks& checks = {},
                                  storage::GraphWorkspace* keep_unpacked = nullptr);

}  // namespace kw::api
