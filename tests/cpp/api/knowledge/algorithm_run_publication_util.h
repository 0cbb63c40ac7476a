// Publishes algorithm-run tables as the current generation, as a process that started the runs
// would have left them, without an engine (which would reconcile them on open).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "api/write/graph_publication.h"
#include "knowledge/runs/algorithm_runs.h"
#include "storage/project/publication/participant_staging.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication.h"

namespace kw::api::testing {

// `events_too` false leaves the events table out of the generation.
inline void publish_algorithm_runs(const std::filesystem::path& root,
                                   std::vector<knowledge::AlgorithmRunRecord> records,
                                   std::vector<knowledge::AlgorithmRunEvent> events,
                                   bool events_too = true) {
  auto set = knowledge::validate_algorithm_runs(std::move(records), std::move(events));
  ASSERT_TRUE(set) << set.error().message();
  auto tables = knowledge::encode_algorithm_run_participants(*set);
  ASSERT_TRUE(tables) << tables.error();

  auto current = storage::resolve_current_generation(root);
  ASSERT_TRUE(current) << current.error();
  // The run tables the capability started with give way to the ones written here.
  const ParticipantName replaced[] = {{"knowledge", "algorithm_runs"},
                                      {"knowledge", "algorithm_run_events"}};
  auto participants = carry_over_participants(*current, replaced);
  ASSERT_TRUE(participants);
  participants->push_back((*tables)[0]);
  if (events_too) participants->push_back((*tables)[1]);
  std::sort(participants->begin(), participants->end(), [](const auto& a, const auto& b) {
    return std::tie(a.capability_id, a.record_family_id) <
           std::tie(b.capability_id, b.record_family_id);
  });
  storage::PublicationRequest request;
  request.transaction_uuid = Uuid::new_v7();
  request.generation_uuid = Uuid::new_v7();
  request.capabilities = storage::list_capabilities(*current);
  request.participants = std::move(*participants);
  const Uuid parent = current->generation_uuid;
  *current = storage::GenerationHandle{};
  auto staged = storage::stage_participant_file(root, request);
  ASSERT_TRUE(staged) << staged.error();
  auto validated = storage::validate_staged_publication(
      std::move(std::get<storage::PublicationTransaction>(*staged)), parent, {});
  ASSERT_TRUE(validated) << validated.error();
  ASSERT_TRUE(storage::publish_generation(std::move(*validated)));
}

}  // namespace kw::api::testing
