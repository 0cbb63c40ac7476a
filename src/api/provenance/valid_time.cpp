// `KnotWright::apply_valid_time`: the assertions of the epistemic snapshot at a cutoff, each
// judged at a valid time by the validity event in force at that cutoff.
#include <arrow/api.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "api/engine/engine.h"
#include "api/provenance/epistemic_reads.h"
#include "runtime/fork_safe_mutex.h"
#include "runtime/steps_at_once.h"
#include "knowledge/canonical_table_digest.h"
#include "knowledge/epistemic/epistemic_snapshot.h"
#include "knowledge/uuid_positions.h"
#include "provenance/validity_participants.h"
#include "storage/project/publication/participants.h"

namespace kw::api {

namespace {

using knowledge::AssertionValidityEvent;

runtime::ForkSafeMutex g_hook_lock;
std::function<void()> g_read_hook;

void run_read_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_lock);
    hook = g_read_hook;
  }
  if (hook) hook();
}

Status checked(const arrow::Status& status, std::string_view message) {
  if (!status.ok()) return fail(KwError::validation(std::string(message)));
  return ok();
}

Status arrow_ok(const arrow::Status& status) {
  if (!status.ok()) return fail(KwError::execution(status.message()));
  return ok();
}

// Per assertion, the event in force at the cutoff: the largest recorded_at not after it, the
// larger identity between equal instants. One open-addressing table over the events, keyed by
// the assertion of the first visible event of each, so neither building nor a lookup sorts or
// allocates per event.
class EventsInForce {
 public:
  EventsInForce(const std::vector<AssertionValidityEvent>& events, int64_t cutoff)
      : events_(events),
        first_(events.size(), AssertionOf{&events}),
        in_force_(events.size()) {
    for (size_t i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e.recorded_at > cutoff) continue;
      const auto position = static_cast<uint32_t>(i);
      if (first_.insert(position)) {
        in_force_[i] = position;
        continue;
      }
      uint32_t& current = in_force_[*first_.find(e.assertion_uuid)];
      const auto& held = events[current];
      if (e.recorded_at > held.recorded_at ||
          (e.recorded_at == held.recorded_at && e.validity_event_uuid > held.validity_event_uuid)) {
        current = position;
      }
    }
  }

  const AssertionValidityEvent* find(const Uuid& assertion_uuid) const {
    const auto first = first_.find(assertion_uuid);
    return first ? &events_[in_force_[*first]] : nullptr;
  }

 private:
  struct AssertionOf {
    const std::vector<AssertionValidityEvent>* events;
    const Uuid& operator()(uint32_t i) const { return (*events)[i].assertion_uuid; }
  };
  const std::vector<AssertionValidityEvent>& events_;
  knowledge::UuidPositions<AssertionOf> first_;
  // For the first visible event of each assertion, the position of the one in force.
  std::vector<uint32_t> in_force_;
};

bool holds_at(const AssertionValidityEvent& event, int64_t valid_time) {
  return (!event.valid_from || *event.valid_from <= valid_time) &&
         (!event.valid_to || valid_time < *event.valid_to);
}

std::shared_ptr<arrow::Schema> interpretation_schema(bool with_fingerprint) {
  const auto timestamp = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  arrow::FieldVector fields{
      arrow::field("assertion_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("validity_event_uuid", arrow::fixed_size_binary(16), true),
      arrow::field("interpretation", arrow::utf8(), false),
      arrow::field("is_valid", arrow::boolean(), true),
      arrow::field("transaction_cutoff", timestamp, false),
      arrow::field("valid_time", timestamp, false),
      arrow::field("policy_version", arrow::uint32(), false),
  };
  if (with_fingerprint) {
    fields.push_back(arrow::field("result_fingerprint", arrow::fixed_size_binary(32), false));
  }
  return arrow::schema(std::move(fields),
                       arrow::KeyValueMetadata::Make(
                           {std::string(kValidTimePolicyKey), std::string(kBaseSnapshotUnchangedKey)},
                           {std::string(kValidTimePolicy), "true"}));
}

}  // namespace

void set_valid_time_read_hook(std::function<void()> hook) {
  {
    std::lock_guard lock(g_hook_lock);
    std::swap(g_read_hook, hook);
  }
  // The hook let go is freed after the lock: a fork-safe lock is held for no more than a swap.
}

Result<std::shared_ptr<arrow::RecordBatch>> valid_time_at(
    const storage::GenerationHandle& generation, int64_t transaction_cutoff, int64_t valid_time) {
  KW_TRY(storage::require_capability(generation, "valid_time", 1));
  // The validity events and the snapshot are read side by side from the same generation; a
  // failure of the events' read still answers before one of the snapshot's.
  decltype(provenance::load_validity_participant_shared(generation))::value_type events;
  std::shared_ptr<const std::vector<Uuid>> assertions;
  // The events in force are found while the snapshot's assertions are still being read.
  std::optional<EventsInForce> in_force;
  KW_TRY(runtime::run_steps_at_once(
      {[&]() -> Status {
         KW_ASSIGN_OR_RETURN(events, provenance::load_validity_participant_shared(generation));
         run_read_hook();
         in_force.emplace(*events, transaction_cutoff);
         return ok();
       },
       [&]() -> Status {
         KW_ASSIGN_OR_RETURN(assertions, epistemic_assertions_at(generation, transaction_cutoff));
         return ok();
       }}));

  arrow::FixedSizeBinaryBuilder assertion(arrow::fixed_size_binary(16));
  arrow::FixedSizeBinaryBuilder event(arrow::fixed_size_binary(16));
  arrow::StringBuilder interpretation;
  arrow::BooleanBuilder is_valid;
  const auto timestamp = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  arrow::TimestampBuilder cutoff(timestamp, arrow::default_memory_pool());
  arrow::TimestampBuilder valid(timestamp, arrow::default_memory_pool());
  arrow::UInt32Builder version;
  const auto rows = static_cast<int64_t>(assertions->size());
  constexpr std::string_view kInterpreted = "interpreted";
  constexpr std::string_view kUninterpreted = "uninterpreted";
  // Every builder sized once, so the row loop appends without checks.
  KW_TRY(arrow_ok(assertion.Reserve(rows)));
  KW_TRY(arrow_ok(event.Reserve(rows)));
  KW_TRY(arrow_ok(interpretation.Reserve(rows)));
  KW_TRY(arrow_ok(interpretation.ReserveData(rows * static_cast<int64_t>(kUninterpreted.size()))));
  KW_TRY(arrow_ok(is_valid.Reserve(rows)));
  KW_TRY(arrow_ok(cutoff.Reserve(rows)));
  KW_TRY(arrow_ok(valid.Reserve(rows)));
  KW_TRY(arrow_ok(version.Reserve(rows)));
  // Each row's event is looked up in ranges side by side, beside the columns that need no
  // lookup; then the three columns that depend on it are filled. Nothing here can fail.
  std::vector<const AssertionValidityEvent*> found(assertions->size());
  std::vector<std::function<Status()>> steps;
  constexpr size_t kLookupRanges = 4;
  for (size_t r = 0; r < kLookupRanges; ++r) {
    const size_t begin = found.size() * r / kLookupRanges;
    const size_t end = found.size() * (r + 1) / kLookupRanges;
    steps.push_back([&, begin, end] {
      for (size_t i = begin; i < end; ++i) found[i] = in_force->find((*assertions)[i]);
      return ok();
    });
  }
  steps.push_back([&] {
    for (const auto& uuid : *assertions) assertion.UnsafeAppend(uuid.bytes().data());
    return ok();
  });
  steps.push_back([&] {
    for (int64_t i = 0; i < rows; ++i) {
      cutoff.UnsafeAppend(transaction_cutoff);
      valid.UnsafeAppend(valid_time);
      version.UnsafeAppend(1);
    }
    return ok();
  });
  (void)runtime::run_steps_at_once(steps);
  for (const AssertionValidityEvent* e : found) {
    if (e != nullptr) {
      event.UnsafeAppend(e->validity_event_uuid.bytes().data());
      interpretation.UnsafeAppend(kInterpreted);
      is_valid.UnsafeAppend(holds_at(*e, valid_time));
    } else {
      event.UnsafeAppendNull();
      interpretation.UnsafeAppend(kUninterpreted);
      is_valid.UnsafeAppendNull();
    }
  }
  arrow::ArrayBuilder* builders[] = {&assertion, &event, &interpretation, &is_valid,
                                     &cutoff,    &valid, &version};
  arrow::ArrayVector columns(7);
  for (size_t i = 0; i < columns.size(); ++i) KW_TRY(arrow_ok(builders[i]->Finish(&columns[i])));
  const auto n = rows;
  auto seven = arrow::RecordBatch::Make(interpretation_schema(false), n, columns);
  KW_TRY(arrow_ok(seven->Validate()));

  auto digest = knowledge::canonical_table_digest(std::span(&seven, 1));
  if (!digest) return fail(KwError::execution(digest.error().to_string()));
  arrow::FixedSizeBinaryBuilder fingerprint(arrow::fixed_size_binary(32));
  KW_TRY(arrow_ok(fingerprint.Reserve(n)));
  for (int64_t i = 0; i < n; ++i) {
    KW_TRY(checked(fingerprint.Append(digest->data()), "invalid fingerprint width"));
  }
  std::shared_ptr<arrow::Array> last;
  KW_TRY(arrow_ok(fingerprint.Finish(&last)));
  columns.push_back(std::move(last));
  auto result = arrow::RecordBatch::Make(interpretation_schema(true), n, std::move(columns));
  KW_TRY(arrow_ok(result->Validate()));
  return result;
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::apply_valid_time(
    int64_t transaction_cutoff, int64_t valid_time) const {
  // Resolved once: the validity events and the snapshot come from the same generation.
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  return valid_time_at(generation, transaction_cutoff, valid_time);
}

}  // namespace kw::api
