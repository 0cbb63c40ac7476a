// The hypothesis family: groups that each name one open question, and the append-only
// membership and selection events that add candidate assertions to a group, take them out and
// select one of them as the group's current answer. Current members and selection are never
// stored; they are what the events say when replayed in order, one operation batch (the events
// of one operation and one timestamp) at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "knowledge/knowledge_error.h"

namespace kw::knowledge {

inline constexpr size_t kQuestionKeyLimit = 1024;

struct HypothesisGroup {
  Uuid group_uuid;
  std::string question_key;  // NFC, 1 to 1024 bytes, no surrounding White_Space
  Uuid provenance_uuid;
  int64_t recorded_at = 0;  // microseconds since the Unix epoch, UTC
  uint32_t contract_version = 1;

  // group_uuid version 7, provenance_uuid non-nil, then the question key; the key is checked,
  // never rewritten.
  static KnowledgeResult<HypothesisGroup> make(const Uuid& group_uuid, std::string question_key,
                                               const Uuid& provenance_uuid, int64_t recorded_at);
  friend bool operator==(const HypothesisGroup&, const HypothesisGroup&) = default;
};

enum class MembershipAction : uint8_t { kAdded, kRemoved };

// "added", "removed".
std::string_view membership_action_name(MembershipAction action);
// Exact, case-sensitive texts only.
std::optional<MembershipAction> parse_membership_action(std::string_view text);

struct HypothesisMembershipEvent {
  Uuid membership_event_uuid;
  Uuid operation_uuid;
  Uuid group_uuid;
  Uuid assertion_uuid;
  MembershipAction action = MembershipAction::kAdded;
  Uuid reasoning_uuid;
  Uuid provenance_uuid;
  int64_t recorded_at = 0;
  uint32_t contract_version = 1;

  // The five UUIDv7 fields in declaration order (version test alone), then provenance non-nil.
  static KnowledgeResult<HypothesisMembershipEvent> make(
      const Uuid& membership_event_uuid, const Uuid& operation_uuid, const Uuid& group_uuid,
      const Uuid& assertion_uuid, MembershipAction action, const Uuid& reasoning_uuid,
      const Uuid& provenance_uuid, int64_t recorded_at);
  friend bool operator==(const HypothesisMembershipEvent&,
                         const HypothesisMembershipEvent&) = default;
};

struct HypothesisSelectionEvent {
  Uuid selection_event_uuid;
  Uuid operation_uuid;
  Uuid group_uuid;
  std::optional<Uuid> selected_assertion_uuid;  // none clears the selection
  Uuid reasoning_uuid;
  Uuid provenance_uuid;
  int64_t recorded_at = 0;
  uint32_t contract_version = 1;

  // selection_event_uuid, operation_uuid, group_uuid, reasoning_uuid version 7, then a present
  // selected assertion version 7, then provenance non-nil.
  static KnowledgeResult<HypothesisSelectionEvent> make(
      const Uuid& selection_event_uuid, const Uuid& operation_uuid, const Uuid& group_uuid,
      const std::optional<Uuid>& selected_assertion_uuid, const Uuid& reasoning_uuid,
      const Uuid& provenance_uuid, int64_t recorded_at);
  friend bool operator==(const HypothesisSelectionEvent&,
                         const HypothesisSelectionEvent&) = default;
};

// One group as the replay left it: each member with the position (in `memberships`) of the
// event that last added it, ascending by assertion UUID, and the position (in `selections`) of
// the last selection event it applied.
struct HypothesisGroupState {
  std::vector<std::pair<Uuid, size_t>> members;
  std::optional<size_t> last_selection;
  friend bool operator==(const HypothesisGroupState&, const HypothesisGroupState&) = default;
};

// A validated family in canonical order: each list by (recorded_at, identity), with the state
// its replay ended in. Only `replay_hypothesis_events` and what calls it make values that
// satisfy this. The replay orders operation batches of one instant by their smallest event
// UUID, which need not be list order, so current state is read from `state`, never by walking
// the lists.
struct HypothesisRecords {
  std::vector<HypothesisGroup> groups;
  std::vector<HypothesisMembershipEvent> memberships;
  std::vector<HypothesisSelectionEvent> selections;
  std::map<Uuid, HypothesisGroupState> state = {};  // groups with at least one event
  friend bool operator==(const HypothesisRecords&, const HypothesisRecords&) = default;
};

// Row limits; every record's checks, version and unique identity (and unique question key);
// then the sort, and the replay of the operation batches in order, which checks group
// references, timestamps, membership transitions, selections of current members and the
// pairing of a selected member's removal with a selection event of its operation.
KnowledgeResult<HypothesisRecords> replay_hypothesis_events(
    std::vector<HypothesisGroup> groups, std::vector<HypothesisMembershipEvent> memberships,
    std::vector<HypothesisSelectionEvent> selections);

// Groups, then memberships, then selections: a new identity is appended, an equal record is a
// replay, a changed one an idempotency conflict; the union is replayed again.
KnowledgeResult<HypothesisRecords> merge_hypothesis_records(const HypothesisRecords& existing,
                                                            const HypothesisRecords& incoming);

// The group's members after the replay, ascending; empty for an unknown group.
std::vector<Uuid> current_hypothesis_members(const HypothesisRecords& records,
                                             const Uuid& group_uuid);
// What the group's last applied selection event selected; none when it cleared the selection or
// when the group has no selection event.
std::optional<Uuid> current_hypothesis_selection(const HypothesisRecords& records,
                                                 const Uuid& group_uuid);

// The untagged canonical content of one record, the contract version last.
KnowledgeResult<std::vector<uint8_t>> hypothesis_group_canonical_bytes(
    const HypothesisGroup& group);
KnowledgeResult<std::vector<uint8_t>> hypothesis_membership_canonical_bytes(
    const HypothesisMembershipEvent& event);
KnowledgeResult<std::vector<uint8_t>> hypothesis_selection_canonical_bytes(
    const HypothesisSelectionEvent& event);

// The content fingerprint of the record with that identity under "knotwright/hypothesis-group",
// "-membership" or "-selection"; none is a dangling reference to the identity column.
KnowledgeResult<Sha256Digest> hypothesis_group_fingerprint(const HypothesisRecords& records,
                                                           const Uuid& group_uuid);
KnowledgeResult<Sha256Digest> hypothesis_membership_fingerprint(const HypothesisRecords& records,
                                                                const Uuid& membership_event_uuid);
KnowledgeResult<Sha256Digest> hypothesis_selection_fingerprint(const HypothesisRecords& records,
                                                               const Uuid& selection_event_uuid);

}  // namespace kw::knowledge
