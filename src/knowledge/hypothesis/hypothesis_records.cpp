#include "knowledge/hypothesis/hypothesis_records.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <numeric>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "contract/canonical_bytes.h"
#include "contract/hashing/fingerprint.h"
#include "runtime/steps_at_once.h"
#include "contract/unicode_text.h"
#include "knowledge/record_contract.h"
#include "knowledge/record_room.h"
#include "knowledge/uuid_positions.h"
#include "relational/parallel.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kQuestionKeyField = "hypothesis_group.question_key";
constexpr std::string_view kQuestionKeyMessage =
    "must be non-empty bounded NFC without surrounding whitespace";
constexpr std::string_view kUnsupportedVersion = "unsupported version";
constexpr std::string_view kPredatesGroup = "cannot predate its hypothesis group";
constexpr std::string_view kMembershipAction = "hypothesis_membership.action";

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_question_key(std::string_view key) {
  if (key.empty() || key.size() > kQuestionKeyLimit) return false;
  // ASCII text is its own NFC form, and its White_Space characters are the ASCII ones; a
  // decoded family of a million groups would otherwise pay for a normalisation per key.
  if (std::all_of(key.begin(), key.end(), [](char c) { return (c & 0x80) == 0; })) {
    return !is_ascii_white_space(key.front()) && !is_ascii_white_space(key.back());
  }
  return !has_surrounding_white_space(key) && is_nfc(key);
}

// The constructors' checks, in their order; the replay runs the same ones on stored records.
std::optional<KnowledgeError> check_group(const HypothesisGroup& g) {
  if (auto error = require_version_7("group_uuid", g.group_uuid)) return error;
  if (auto error = require_present("provenance_uuid", g.provenance_uuid)) return error;
  if (!is_question_key(g.question_key)) {
    return KnowledgeError::invalid_field(kQuestionKeyField, kQuestionKeyMessage);
  }
  return std::nullopt;
}

std::optional<KnowledgeError> check_membership(const HypothesisMembershipEvent& e) {
  if (auto error = require_version_7("membership_event_uuid", e.membership_event_uuid)) {
    return error;
  }
  if (auto error = require_version_7("operation_uuid", e.operation_uuid)) return error;
  if (auto error = require_version_7("group_uuid", e.group_uuid)) return error;
  if (auto error = require_version_7("assertion_uuid", e.assertion_uuid)) return error;
  if (auto error = require_version_7("reasoning_uuid", e.reasoning_uuid)) return error;
  return require_present("provenance_uuid", e.provenance_uuid);
}

std::optional<KnowledgeError> check_selection(const HypothesisSelectionEvent& e) {
  if (auto error = require_version_7("selection_event_uuid", e.selection_event_uuid)) {
    return error;
  }
  if (auto error = require_version_7("operation_uuid", e.operation_uuid)) return error;
  if (auto error = require_version_7("group_uuid", e.group_uuid)) return error;
  if (auto error = require_version_7("reasoning_uuid", e.reasoning_uuid)) return error;
  if (e.selected_assertion_uuid) {
    if (auto error = require_version_7("selected_assertion_uuid", *e.selected_assertion_uuid)) {
      return error;
    }
  }
  return require_present("provenance_uuid", e.provenance_uuid);
}

// Canonical order of a list: recorded_at, then the identity.
template <typename Record, typename IdentityOf>
void sort_canonically(std::vector<Record>& records, IdentityOf identity_of) {
  const auto before = [&](const Record& a, const Record& b) {
    if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
    return identity_of(a) < identity_of(b);
  };
  // A stored list is in canonical order already: checking costs one pass, sorting many.
  if (std::is_sorted(records.begin(), records.end(), before)) return;
  std::stable_sort(records.begin(), records.end(), before);
}

// The events of one (recorded_at, operation_uuid) pair, as positions in the sorted lists, so
// in canonical order within the batch.
struct OperationBatch {
  int64_t recorded_at = 0;
  Uuid operation_uuid;
  Uuid smallest_event_uuid;
  std::span<const size_t> memberships;
  std::span<const size_t> selections;
};

// The batches in replay order, over positions they share.
struct OperationBatches {
  std::vector<size_t> membership_positions;
  std::vector<size_t> selection_positions;
  std::vector<OperationBatch> batches;
};

// The batches of lists that are each in batch order already, the usual case (one operation per
// instant): every batch is a run of each list, found by walking both lists at once, so neither
// keys nor a merge are made. They are the batches, positions and order the keyed merge gives.
void batches_of_ordered_lists(const std::vector<HypothesisMembershipEvent>& memberships,
                              const std::vector<HypothesisSelectionEvent>& selections,
                              OperationBatches& out) {
  out.membership_positions.resize(memberships.size());
  std::iota(out.membership_positions.begin(), out.membership_positions.end(), size_t{0});
  out.selection_positions.resize(selections.size());
  std::iota(out.selection_positions.begin(), out.selection_positions.end(), size_t{0});
  const auto key_of = [](const auto& e) { return std::tie(e.recorded_at, e.operation_uuid); };
  size_t i = 0;
  size_t j = 0;
  while (i < memberships.size() || j < selections.size()) {
    // The smaller head; the membership between equal keys, as the merge keeps memberships first.
    const bool from_memberships =
        j == selections.size() ||
        (i < memberships.size() && !(key_of(selections[j]) < key_of(memberships[i])));
    OperationBatch batch;
    if (from_memberships) {
      batch.recorded_at = memberships[i].recorded_at;
      batch.operation_uuid = memberships[i].operation_uuid;
    } else {
      batch.recorded_at = selections[j].recorded_at;
      batch.operation_uuid = selections[j].operation_uuid;
    }
    const auto key = std::tie(batch.recorded_at, batch.operation_uuid);
    bool any = false;
    const auto smallest = [&](const Uuid& event_uuid) {
      if (!any || event_uuid < batch.smallest_event_uuid) batch.smallest_event_uuid = event_uuid;
      any = true;
    };
    const size_t m = i;
    for (; i < memberships.size() && key_of(memberships[i]) == key; ++i) {
      smallest(memberships[i].membership_event_uuid);
    }
    const size_t s = j;
    for (; j < selections.size() && key_of(selections[j]) == key; ++j) {
      smallest(selections[j].selection_event_uuid);
    }
    batch.memberships = std::span<const size_t>(out.membership_positions.data() + m, i - m);
    batch.selections = std::span<const size_t>(out.selection_positions.data() + s, j - s);
    out.batches.push_back(batch);
  }
}

OperationBatches operation_batches(const std::vector<HypothesisMembershipEvent>& memberships,
                                   const std::vector<HypothesisSelectionEvent>& selections) {
  OperationBatches out;
  // At most one batch per event: the list never grows and copies itself. Its room is mapped
  // ahead, as a cold read meets it untouched.
  out.batches.reserve(memberships.size() + selections.size());
  relational::prepare_huge_page_room(out.batches.data(),
                                     out.batches.capacity() * sizeof(OperationBatch));
  const auto in_batch_order = [](const auto& list) {
    return std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) {
      if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
      return a.operation_uuid < b.operation_uuid;
    });
  };
  if (in_batch_order(memberships) && in_batch_order(selections)) {
    batches_of_ordered_lists(memberships, selections, out);
  } else {
    // Every event keyed by its batch, memberships before selections and each in list order, so
    // a stable sort leaves each batch's events together in canonical order; nothing is
    // allocated per batch.
    struct Keyed {
      int64_t recorded_at;
      Uuid operation_uuid;
      size_t position;
      bool selection;
    };
    std::vector<Keyed> keyed;
    reserve_record_room(keyed, memberships.size() + selections.size());
    for (size_t i = 0; i < memberships.size(); ++i) {
      keyed.push_back({memberships[i].recorded_at, memberships[i].operation_uuid, i, false});
    }
    for (size_t i = 0; i < selections.size(); ++i) {
      keyed.push_back({selections[i].recorded_at, selections[i].operation_uuid, i, true});
    }
    const auto batch_before = [](const Keyed& a, const Keyed& b) {
      if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
      return a.operation_uuid < b.operation_uuid;
    };
    std::stable_sort(keyed.begin(), keyed.end(), batch_before);
    // Reserved whole, so the spans of the batches stay valid as the lists fill.
    reserve_record_room(out.membership_positions, memberships.size());
    reserve_record_room(out.selection_positions, selections.size());
    for (size_t first = 0; first < keyed.size();) {
      size_t last = first;
      OperationBatch batch{keyed[first].recorded_at, keyed[first].operation_uuid, {}, {}, {}};
      const size_t m = out.membership_positions.size();
      const size_t s = out.selection_positions.size();
      bool any = false;
      for (; last < keyed.size() && keyed[last].recorded_at == batch.recorded_at &&
             keyed[last].operation_uuid == batch.operation_uuid;
           ++last) {
        const Keyed& k = keyed[last];
        const Uuid& event_uuid = k.selection ? selections[k.position].selection_event_uuid
                                             : memberships[k.position].membership_event_uuid;
        if (!any || event_uuid < batch.smallest_event_uuid) {
          batch.smallest_event_uuid = event_uuid;
        }
        any = true;
        (k.selection ? out.selection_positions : out.membership_positions).push_back(k.position);
      }
      batch.memberships = std::span<const size_t>(out.membership_positions.data() + m,
                                                  out.membership_positions.size() - m);
      batch.selections = std::span<const size_t>(out.selection_positions.data() + s,
                                                 out.selection_positions.size() - s);
      out.batches.push_back(batch);
      first = last;
    }
  }
  // Within one timestamp the batch with the smallest event UUID goes first, whatever the
  // operation UUIDs say.
  const auto replay_before = [](const OperationBatch& a, const OperationBatch& b) {
    if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
    if (a.smallest_event_uuid != b.smallest_event_uuid) {
      return a.smallest_event_uuid < b.smallest_event_uuid;
    }
    return a.operation_uuid < b.operation_uuid;
  };
  if (!std::is_sorted(out.batches.begin(), out.batches.end(), replay_before)) {
    std::sort(out.batches.begin(), out.batches.end(), replay_before);
  }
  return out;
}

// The current members of every group at once, as positions of the membership events that added
// them, keyed by (group, assertion): one open-addressing table for the whole replay instead of
// a node per member. Each slot keeps the low half of its key's hash, which gives its home slot
// and tells most keys apart without reading the event. Deletion shifts the following entries
// back, so no probe ever meets a tombstone.
class CurrentMembers {
 public:
  CurrentMembers(const std::vector<HypothesisMembershipEvent>& memberships, size_t capacity)
      : memberships_(memberships) {
    size_t slots = 16;
    while (slots < capacity * 2) slots <<= 1;
    slots_.assign(slots, Slot{});
    mask_ = slots - 1;
  }

  bool contains(const Uuid& group, const Uuid& assertion) const {
    const uint32_t hash = hash_of(group, assertion);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].position == kEmpty) return false;
      if (holds(slots_[i], hash, group, assertion)) return true;
    }
  }

  // Adds the member that event `position` adds; false when it is a member already.
  bool add(uint32_t position) {
    const auto& e = memberships_[position];
    const uint32_t hash = hash_of(e.group_uuid, e.assertion_uuid);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].position == kEmpty) {
        slots_[i] = Slot{position, hash};
        ++size_;
        return true;
      }
      if (holds(slots_[i], hash, e.group_uuid, e.assertion_uuid)) return false;
    }
  }

  // Starts loading the slot the key's probe begins at, for a lookup a few events later.
  void prefetch(const Uuid& group, const Uuid& assertion) const {
    __builtin_prefetch(&slots_[hash_of(group, assertion) & mask_]);
  }

  // Removes the member; false when it is not one.
  bool remove(const Uuid& group, const Uuid& assertion) {
    const uint32_t hash = hash_of(group, assertion);
    size_t i = hash & mask_;
    for (;; i = (i + 1) & mask_) {
      if (slots_[i].position == kEmpty) return false;
      if (holds(slots_[i], hash, group, assertion)) break;
    }
    // Backward-shift deletion: every later entry of the run that may sit in the hole moves up.
    for (size_t j = (i + 1) & mask_; slots_[j].position != kEmpty; j = (j + 1) & mask_) {
      const size_t want = slots_[j].hash & mask_;
      // The entry at j may fill the hole at i unless its home lies cyclically in (i, j].
      if (((j - want) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = Slot{};
    --size_;
    return true;
  }

  // Every current member's adding event, in no particular order.
  std::vector<uint32_t> positions() const {
    std::vector<uint32_t> out;
    out.reserve(size_);
    for (const Slot& slot : slots_) {
      if (slot.position != kEmpty) out.push_back(slot.position);
    }
    return out;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t position = kEmpty;
    uint32_t hash = 0;
  };

  // The table never reaches 2^32 slots, so the low half of the hash holds every home bit.
  static uint32_t hash_of(const Uuid& group, const Uuid& assertion) {
    uint64_t h = uuid_hash(assertion) * 0x9E3779B97F4A7C15ULL ^ uuid_hash(group);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
  }
  bool holds(const Slot& slot, uint32_t hash, const Uuid& group, const Uuid& assertion) const {
    if (slot.hash != hash) return false;
    const auto& e = memberships_[slot.position];
    return e.assertion_uuid == assertion && e.group_uuid == group;
  }

  const std::vector<HypothesisMembershipEvent>& memberships_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// The replay over the sorted lists: it validates them and leaves the state it ends in.
std::optional<KnowledgeError> replay_batches(
    std::map<Uuid, HypothesisGroupState>& final_state,
    const std::vector<HypothesisGroup>& groups,
    const std::vector<HypothesisMembershipEvent>& memberships,
    const std::vector<HypothesisSelectionEvent>& selections) {
  // Groups by position in `groups`; the state of each group is kept by that position.
  const auto group_key = [&groups](uint32_t i) -> const Uuid& { return groups[i].group_uuid; };
  UuidPositions<decltype(group_key)> group_of(groups.size(), group_key);
  for (size_t i = 0; i < groups.size(); ++i) group_of.insert(static_cast<uint32_t>(i));

  // A group touched by a membership event has a state even when it ends with no member.
  std::vector<uint8_t> has_memberships(groups.size(), 0);
  std::vector<std::optional<Uuid>> selected(groups.size());
  std::vector<std::optional<size_t>> last_selection(groups.size());
  CurrentMembers members(memberships, memberships.size());

  // (membership position, the group's selection before the batch) of each removal of a batch.
  std::vector<std::pair<size_t, std::optional<Uuid>>> removals;
  const OperationBatches batches = operation_batches(memberships, selections);
  // The member table is far larger than the caches: the first membership of a batch a few
  // ahead has its slot loaded while this one is replayed.
  constexpr size_t kAhead = 8;
  const auto& in_order = batches.batches;
  for (size_t b = 0; b < in_order.size(); ++b) {
    if (b + kAhead < in_order.size() && !in_order[b + kAhead].memberships.empty()) {
      const auto& ahead = memberships[in_order[b + kAhead].memberships.front()];
      members.prefetch(ahead.group_uuid, ahead.assertion_uuid);
    }
    const OperationBatch& batch = in_order[b];
    removals.clear();
    for (const size_t i : batch.memberships) {
      const auto& e = memberships[i];
      const auto group = group_of.find(e.group_uuid);
      if (!group) return KnowledgeError::dangling_reference("group_uuid");
      if (e.recorded_at < groups[*group].recorded_at) {
        return KnowledgeError::invalid_field("hypothesis_membership.recorded_at", kPredatesGroup);
      }
      has_memberships[*group] = 1;
      if (e.action == MembershipAction::kAdded) {
        if (!members.add(static_cast<uint32_t>(i))) {
          return KnowledgeError::invalid_field(kMembershipAction, "cannot add a current member");
        }
      } else {
        if (!members.remove(e.group_uuid, e.assertion_uuid)) {
          return KnowledgeError::invalid_field(kMembershipAction, "cannot remove a non-member");
        }
        // Membership events leave selections alone, so this is still the state before the
        // batch.
        removals.emplace_back(i, selected[*group]);
      }
    }
    for (const size_t i : batch.selections) {
      const auto& e = selections[i];
      const auto group = group_of.find(e.group_uuid);
      if (!group) return KnowledgeError::dangling_reference("group_uuid");
      if (e.recorded_at < groups[*group].recorded_at) {
        return KnowledgeError::invalid_field("hypothesis_selection.recorded_at", kPredatesGroup);
      }
      if (e.selected_assertion_uuid &&
          !members.contains(e.group_uuid, *e.selected_assertion_uuid)) {
        return KnowledgeError::invalid_field("hypothesis_selection.selected_assertion_uuid",
                                             "selected assertion must be a current member");
      }
      selected[*group] = e.selected_assertion_uuid;
      last_selection[*group] = i;
    }
    // Every event of the batch shares its operation UUID, so a selection event of the batch
    // for the group is one of the same operation.
    for (const auto& [i, before] : removals) {
      const auto& removal = memberships[i];
      if (before != removal.assertion_uuid) continue;
      const bool paired =
          std::any_of(batch.selections.begin(), batch.selections.end(), [&](size_t s) {
            const auto& e = selections[s];
            return e.group_uuid == removal.group_uuid &&
                   e.operation_uuid == removal.operation_uuid &&
                   e.selected_assertion_uuid != removal.assertion_uuid;
          });
      if (!paired) {
        return KnowledgeError::invalid_field(
            kMembershipAction,
            "selected-member removal requires a paired explicit selection event");
      }
    }
  }
  final_state.clear();
  // The current members bucketed by group (positions in `groups`), each bucket then sorted
  // by assertion on its own copied keys: no comparison reaches back into the events.
  const std::vector<uint32_t> current = members.positions();
  std::vector<uint32_t> group_at(current.size());
  std::vector<size_t> starts(groups.size() + 1, 0);
  for (size_t k = 0; k < current.size(); ++k) {
    group_at[k] = *group_of.find(memberships[current[k]].group_uuid);
    ++starts[group_at[k] + 1];
  }
  for (size_t g = 0; g < groups.size(); ++g) starts[g + 1] += starts[g];
  std::vector<std::pair<Uuid, size_t>> bucketed(current.size());
  {
    std::vector<size_t> next(starts.begin(), starts.end() - 1);
    for (size_t k = 0; k < current.size(); ++k) {
      bucketed[next[group_at[k]]++] = {memberships[current[k]].assertion_uuid, current[k]};
    }
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    if (starts[g] == starts[g + 1]) continue;
    const auto first = bucketed.begin() + static_cast<std::ptrdiff_t>(starts[g]);
    const auto last = bucketed.begin() + static_cast<std::ptrdiff_t>(starts[g + 1]);
    std::sort(first, last);
    final_state[groups[g].group_uuid].members.assign(first, last);
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    if (has_memberships[g]) final_state.try_emplace(groups[g].group_uuid);
    if (last_selection[g]) final_state[groups[g].group_uuid].last_selection = last_selection[g];
  }
  return std::nullopt;
}

CanonicalResult<void> put_uuid(CanonicalWriter& writer, const Uuid& uuid) {
  return writer.put_bytes(uuid.span());
}

CanonicalResult<void> write_group(CanonicalWriter& w, const HypothesisGroup& g) {
  if (auto st = put_uuid(w, g.group_uuid); !st) return st;
  if (auto st = w.put_text(g.question_key); !st) return st;
  if (auto st = put_uuid(w, g.provenance_uuid); !st) return st;
  if (auto st = w.put_u64(static_cast<uint64_t>(g.recorded_at)); !st) return st;
  return w.put_u32(g.contract_version);
}

CanonicalResult<void> write_membership(CanonicalWriter& w, const HypothesisMembershipEvent& e) {
  for (const Uuid* uuid :
       {&e.membership_event_uuid, &e.operation_uuid, &e.group_uuid, &e.assertion_uuid}) {
    if (auto st = put_uuid(w, *uuid); !st) return st;
  }
  if (auto st = w.put_text(membership_action_name(e.action)); !st) return st;
  if (auto st = put_uuid(w, e.reasoning_uuid); !st) return st;
  if (auto st = put_uuid(w, e.provenance_uuid); !st) return st;
  if (auto st = w.put_u64(static_cast<uint64_t>(e.recorded_at)); !st) return st;
  return w.put_u32(e.contract_version);
}

CanonicalResult<void> write_selection(CanonicalWriter& w, const HypothesisSelectionEvent& e) {
  for (const Uuid* uuid : {&e.selection_event_uuid, &e.operation_uuid, &e.group_uuid}) {
    if (auto st = put_uuid(w, *uuid); !st) return st;
  }
  if (!e.selected_assertion_uuid) {
    if (auto st = w.put_u8(0); !st) return st;
  } else {
    if (auto st = w.put_u8(1); !st) return st;
    if (auto st = put_uuid(w, *e.selected_assertion_uuid); !st) return st;
  }
  if (auto st = put_uuid(w, e.reasoning_uuid); !st) return st;
  if (auto st = put_uuid(w, e.provenance_uuid); !st) return st;
  if (auto st = w.put_u64(static_cast<uint64_t>(e.recorded_at)); !st) return st;
  return w.put_u32(e.contract_version);
}

template <typename Record, typename Write>
KnowledgeResult<std::vector<uint8_t>> canonical_bytes_of(const Record& record, Write write) {
  CanonicalWriter writer;
  if (auto st = canonical_step(write(writer, record)); !st) return knowledge_fail(st.error());
  return std::move(writer).take_payload();
}

// The first record of `records` with that identity, written and fingerprinted.
template <typename Record, typename IdentityOf, typename Write>
KnowledgeResult<Sha256Digest> fingerprint_of(std::span<const Record> records,
                                             IdentityOf identity_of, const Uuid& identity,
                                             std::string_view identity_name, Write write,
                                             FingerprintDomain domain) {
  const auto found = std::find_if(records.begin(), records.end(),
                                  [&](const Record& r) { return identity_of(r) == identity; });
  if (found == records.end()) {
    return knowledge_fail(KnowledgeError::dangling_reference(identity_name));
  }
  CanonicalWriter writer;
  if (auto st = canonical_step(write(writer, *found)); !st) return knowledge_fail(st.error());
  return content_fingerprint(domain, writer);
}

const auto group_identity = [](const HypothesisGroup& g) { return g.group_uuid; };
const auto membership_identity = [](const HypothesisMembershipEvent& e) {
  return e.membership_event_uuid;
};
const auto selection_identity = [](const HypothesisSelectionEvent& e) {
  return e.selection_event_uuid;
};

// One event list checked record by record (its own checks, the contract version, repeated
// identities), then sorted: the first failure, or none.
template <typename Event, typename Check>
std::optional<KnowledgeError> check_event_list(std::vector<Event>& events, Check check,
                                               std::string_view version_field,
                                               Uuid Event::*event_uuid,
                                               std::string_view uuid_field) {
  const auto identity_of = [&events, event_uuid](uint32_t i) -> const Uuid& {
    return events[i].*event_uuid;
  };
  UuidPositions<decltype(identity_of)> identities(events.size(), identity_of);
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (auto error = check(e)) return error;
    if (e.contract_version != 1) {
      return KnowledgeError::invalid_field(version_field, kUnsupportedVersion);
    }
    if (!identities.insert(static_cast<uint32_t>(i))) {
      return KnowledgeError::duplicate_identity(uuid_field);
    }
  }
  sort_canonically(events, [event_uuid](const Event& e) { return e.*event_uuid; });
  return std::nullopt;
}

}  // namespace

std::string_view membership_action_name(MembershipAction action) {
  return action == MembershipAction::kAdded ? "added" : "removed";
}

std::optional<MembershipAction> parse_membership_action(std::string_view text) {
  if (text == "added") return MembershipAction::kAdded;
  if (text == "removed") return MembershipAction::kRemoved;
  return std::nullopt;
}

KnowledgeResult<HypothesisGroup> HypothesisGroup::make(const Uuid& group_uuid,
                                                       std::string question_key,
                                                       const Uuid& provenance_uuid,
                                                       int64_t recorded_at) {
  HypothesisGroup g{group_uuid, std::move(question_key), provenance_uuid, recorded_at, 1};
  if (auto error = check_group(g)) return knowledge_fail(std::move(*error));
  return g;
}

KnowledgeResult<HypothesisMembershipEvent> HypothesisMembershipEvent::make(
    const Uuid& membership_event_uuid, const Uuid& operation_uuid, const Uuid& group_uuid,
    const Uuid& assertion_uuid, MembershipAction action, const Uuid& reasoning_uuid,
    const Uuid& provenance_uuid, int64_t recorded_at) {
  HypothesisMembershipEvent e{membership_event_uuid, operation_uuid, group_uuid,
                              assertion_uuid,        action,         reasoning_uuid,
                              provenance_uuid,       recorded_at,    1};
  if (auto error = check_membership(e)) return knowledge_fail(std::move(*error));
  return e;
}

KnowledgeResult<HypothesisSelectionEvent> HypothesisSelectionEvent::make(
    const Uuid& selection_event_uuid, const Uuid& operation_uuid, const Uuid& group_uuid,
    const std::optional<Uuid>& selected_assertion_uuid, const Uuid& reasoning_uuid,
    const Uuid& provenance_uuid, int64_t recorded_at) {
  HypothesisSelectionEvent e{
      selection_event_uuid, operation_uuid,  group_uuid,  selected_assertion_uuid,
      reasoning_uuid,       provenance_uuid, recorded_at, 1};
  if (auto error = check_selection(e)) return knowledge_fail(std::move(*error));
  return e;
}

KnowledgeResult<HypothesisRecords> replay_hypothesis_events(
    std::vector<HypothesisGroup> groups, std::vector<HypothesisMembershipEvent> memberships,
    std::vector<HypothesisSelectionEvent> selections) {
  if (auto st = check_row_limit("hypothesis_groups", groups.size()); !st) {
    return knowledge_fail(st.error());
  }
  if (auto st = check_row_limit("hypothesis_membership_events", memberships.size()); !st) {
    return knowledge_fail(st.error());
  }
  if (auto st = check_row_limit("hypothesis_selection_events", selections.size()); !st) {
    return knowledge_fail(st.error());
  }

  // Each list is checked, then sorted, on its own, the three side by side; the failure is the
  // one checking them in this order meets first.
  std::optional<KnowledgeError> failed[3];
  (void)runtime::run_steps_at_once(
      {[&] {
         const auto identity_of = [&groups](uint32_t i) -> const Uuid& {
           return groups[i].group_uuid;
         };
         UuidPositions<decltype(identity_of)> identities(groups.size(), identity_of);
         // Views into `groups`, dropped before the sort.
         std::unordered_set<std::string_view> keys;
         keys.reserve(groups.size());
         for (size_t i = 0; i < groups.size(); ++i) {
           const auto& g = groups[i];
           if (auto error = check_group(g)) return failed[0] = std::move(error), ok();
           if (g.contract_version != 1) {
             failed[0] = KnowledgeError::invalid_field("hypothesis_group.contract_version",
                                                       kUnsupportedVersion);
             return ok();
           }
           if (!identities.insert(static_cast<uint32_t>(i))) {
             failed[0] = KnowledgeError::duplicate_identity("group_uuid");
             return ok();
           }
           if (!keys.insert(g.question_key).second) {
             failed[0] = KnowledgeError::duplicate_identity("question_key");
             return ok();
           }
         }
         keys.clear();
         sort_canonically(groups, group_identity);
         return ok();
       },
       [&] {
         failed[1] = check_event_list(memberships, check_membership,
                                      "hypothesis_membership.contract_version",
                                      &HypothesisMembershipEvent::membership_event_uuid,
                                      "membership_event_uuid");
         return ok();
       },
       [&] {
         failed[2] = check_event_list(selections, check_selection,
                                      "hypothesis_selection.contract_version",
                                      &HypothesisSelectionEvent::selection_event_uuid,
                                      "selection_event_uuid");
         return ok();
       }});
  for (auto& error : failed) {
    if (error) return knowledge_fail(std::move(*error));
  }
  std::map<Uuid, HypothesisGroupState> state;
  if (auto error = replay_batches(state, groups, memberships, selections)) {
    return knowledge_fail(std::move(*error));
  }
  return HypothesisRecords{std::move(groups), std::move(memberships), std::move(selections),
                           std::move(state)};
}

KnowledgeResult<HypothesisRecords> merge_hypothesis_records(const HypothesisRecords& existing,
                                                            const HypothesisRecords& incoming) {
  auto groups = merge_flat_records<HypothesisGroup>(existing.groups, incoming.groups,
                                                    group_identity, "group_uuid");
  if (!groups) return knowledge_fail(groups.error());
  auto memberships = merge_flat_records<HypothesisMembershipEvent>(
      existing.memberships, incoming.memberships, membership_identity, "membership_event_uuid");
  if (!memberships) return knowledge_fail(memberships.error());
  auto selections = merge_flat_records<HypothesisSelectionEvent>(
      existing.selections, incoming.selections, selection_identity, "selection_event_uuid");
  if (!selections) return knowledge_fail(selections.error());
  return replay_hypothesis_events(std::move(*groups), std::move(*memberships),
                                  std::move(*selections));
}

std::vector<Uuid> current_hypothesis_members(const HypothesisRecords& records,
                                             const Uuid& group_uuid) {
  std::vector<Uuid> out;
  const auto found = records.state.find(group_uuid);
  if (found == records.state.end()) return out;
  for (const auto& [member, added_by] : found->second.members) out.push_back(member);
  return out;
}

std::optional<Uuid> current_hypothesis_selection(const HypothesisRecords& records,
                                                 const Uuid& group_uuid) {
  const auto found = records.state.find(group_uuid);
  if (found == records.state.end() || !found->second.last_selection) return std::nullopt;
  return records.selections[*found->second.last_selection].selected_assertion_uuid;
}

KnowledgeResult<std::vector<uint8_t>> hypothesis_group_canonical_bytes(
    const HypothesisGroup& group) {
  return canonical_bytes_of(group, write_group);
}

KnowledgeResult<std::vector<uint8_t>> hypothesis_membership_canonical_bytes(
    const HypothesisMembershipEvent& event) {
  return canonical_bytes_of(event, write_membership);
}

KnowledgeResult<std::vector<uint8_t>> hypothesis_selection_canonical_bytes(
    const HypothesisSelectionEvent& event) {
  return canonical_bytes_of(event, write_selection);
}

KnowledgeResult<Sha256Digest> hypothesis_group_fingerprint(const HypothesisRecords& records,
                                                           const Uuid& group_uuid) {
  return fingerprint_of<HypothesisGroup>(records.groups, group_identity, group_uuid, "group_uuid",
                                         write_group, FingerprintDomain::kHypothesisGroup);
}

KnowledgeResult<Sha256Digest> hypothesis_membership_fingerprint(const HypothesisRecords& records,
                                                                const Uuid& membership_event_uuid) {
  return fingerprint_of<HypothesisMembershipEvent>(
      records.memberships, membership_identity, membership_event_uuid, "membership_event_uuid",
      write_membership, FingerprintDomain::kHypothesisMembership);
}

KnowledgeResult<Sha256Digest> hypothesis_selection_fingerprint(const HypothesisRecords& records,
                                                               const Uuid& selection_event_uuid) {
  return fingerprint_of<HypothesisSelectionEvent>(
      records.selections, selection_identity, selection_event_uuid, "selection_event_uuid",
      write_selection, FingerprintDomain::kHypothesisSelection);
}

}  // namespace kw::knowledge
