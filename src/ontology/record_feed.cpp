/*
 * Passes progress on a document's records between a reading and a writing thread through shared
 * slots under one mutex. The reader opens a list, advances and closes it, then finishes or
 * abandons; the writer waits by index and ends with writer_done.
 */
#include "ontology/record_feed.h"

namespace kw::ontology {

void OntologyRecordFeed::open(List list, const void* records) {
  const std::lock_guard lock(mutex_);
  slots_[static_cast<size_t>(list)].records = records;
}

// ready is a running total, not an increment: 3 then 5 makes records 0 to 4 available.
void OntologyRecordFeed::advance(List list, size_t ready) {
  {
    const std::lock_guard lock(mutex_);
    slots_[static_cast<size_t>(list)].ready = ready;
  }
  changed_.notify_all();
}

void OntologyRecordFeed::close(List list, size_t ready) {
  {
    const std::lock_guard lock(mutex_);
    Slot& slot = slots_[static_cast<size_t>(list)];
    slot.ready = ready;
    slot.closed = true;
  }
  changed_.notify_all();
}

void OntologyRecordFeed::finish() {
  {
    const std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

void OntologyRecordFeed::abandon() {
  std::unique_lock lock(mutex_);
  abandoned_ = true;
  changed_.notify_all();
  // Blocks for good if the writer never calls writer_done.
  changed_.wait(lock, [&] { return writer_done_; });
}

bool OntologyRecordFeed::abandoned() const {
  const std::lock_guard lock(mutex_);
  return abandoned_;
}

void OntologyRecordFeed::writer_done() {
  {
    const std::lock_guard lock(mutex_);
    writer_done_ = true;
  }
  changed_.notify_all();
}

const void* OntologyRecordFeed::wait(List list, size_t index, size_t record_size) {
  Slot& seen = seen_[static_cast<size_t>(list)];
  // Only the writer side touches seen_, so no lock is needed. This path doesn't check abandoned_,
  // hence abandon must wait before records are freed.
  if (index >= seen.ready) {
    if (seen.closed) return nullptr;
    std::unique_lock lock(mutex_);
    const Slot& slot = slots_[static_cast<size_t>(list)];
    changed_.wait(lock, [&] {
      return abandoned_ || index < slot.ready || slot.closed || (finished_ && !slot.records);
    });
    if (abandoned_) return nullptr;
    seen = slot;
    // Remembered as closed, so later waits on this unopened list return without the lock.
    if (finished_ && !slot.records) seen.closed = true;
    if (index >= seen.ready) return nullptr;
  }
  return static_cast<const char*>(seen.records) + index * record_size;
}

}  // namespace kw::ontology
