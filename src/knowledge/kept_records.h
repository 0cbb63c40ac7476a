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

#include "storage/project/generation_handle.h"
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

// One kept set per family, the last one loaded or staged.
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
    std::lock_guard guard(lock_);
    key_ = std::move(key);
    records_ = std::move(records);
  }

 private:
  std::mutex lock_;
  std::string key_;
  std::shared_ptr<const Records> records_;
};

}  // namespace kw::knowledge
