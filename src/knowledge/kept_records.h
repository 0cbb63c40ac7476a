// Validated record sets kept in memory under the content of the participant files they were
// read from or staged as. Equal bytes decode to equal records, so a set found under a key is the
// set any generation holding those bytes would give: the next write of a family reads back what
// the last one staged without decoding and validating it again.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "contract/error.h"
#include "runtime/fork_safe_mutex.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication/participants.h"
#include "storage/project/publication_request.h"

namespace kw::knowledge {

// The contracts and content digests of the participants of `families` (in that order) in
// `capability_id`; empty when the generation holds none of them.
std::string committed_records_key(const storage::GenerationHandle& generation,
                                  std::string_view capability_id,
                                  std::span<const std::string_view> families);
// The same key for participants about to be published, in the order given. Their content
// digests are computed here once and recorded on them for the store.
std::string staged_records_key(std::span<storage::StagedParticipant> staged);

// The bytes of participants just staged, kept by their content digest (one table per family):
// a write that grows such a table next takes them from memory instead of reading its file back
// and checking it against that same digest. `staged` carries its digests (`staged_records_key`).
void keep_staged_bytes(std::span<const storage::StagedParticipant> staged);
// The participant of `generation`, from the kept bytes when they are the ones its manifest
// names, else read from its file as `storage::find_participant` does.
Result<std::optional<storage::LoadedParticipant>> find_kept_participant(
    const storage::GenerationHandle& generation, std::string_view capability_id,
    std::string_view family);

// One kept set per family, the last one loaded or staged. Process-wide: an object of namespace
// scope, made as the library loads.
template <typename Records>
class KeptRecords {
 public:
  std::shared_ptr<const Records> find(const std::string& key) {
    if (key.empty()) return nullptr;
    std::lock_guard guard(lock_);
    return key == key_ ? records_ : nullptr;
  }
  void keep(std::string key, std::shared_ptr<const Records> records) {
    if (key.empty()) return;
    {
      std::lock_guard guard(lock_);
      std::swap(key_, key);
      std::swap(records_, records);
    }
    // The set let go is freed after the lock: a fork-safe lock is held for no more than a swap.
  }

 private:
  runtime::ForkSafeMutex lock_;
  std::string key_;
  std::shared_ptr<const Records> records_;
};

}  // namespace kw::knowledge
