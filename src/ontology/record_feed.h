// The records of a document handed, as they are read, from the thread reading them to one
// thread writing them out, so that the two overlap.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ontology/ontology_doc.h"

namespace kw::ontology {

class OntologyRecordFeed final {
 public:
  // The document's lists, in the order they are written.
  enum class List : uint8_t { kEntities, kRelations, kProperties, kConstraints, kMigrations };
  static constexpr size_t kLists = 5;

  template <typename T>
  static constexpr List list_of();

  // Reader side. `records` is the list's storage, reserved for every record it will hold: it
  // neither moves nor goes away until the writer is done. Records [0, ready) are complete.
  void open(List list, const void* records);
  void advance(List list, size_t ready);
  void close(List list, size_t ready);
  // The read is over: lists never opened are empty.
  void finish();
  // The read failed: returns once the writer no longer looks at any record, so the reader may
  // free them.
  void abandon();

  // Writer side. The record at `index`, waiting until it is read; nullptr past the list's end
  // or once the read failed (then `abandoned()`).
  template <typename T>
  const T* wait(size_t index) {
    return static_cast<const T*>(wait(list_of<T>(), index, sizeof(T)));
  }
  bool abandoned() const;
  // Called once the writer looks at no record again.
  void writer_done();

 private:
  struct Slot {
    const void* records = nullptr;
    size_t ready = 0;
    bool closed = false;
  };
  const void* wait(List list, size_t index, size_t record_size);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::array<Slot, kLists> slots_{};
  // The writer's last look at each list, so that most records are reached without the lock.
  std::array<Slot, kLists> seen_{};
  bool finished_ = false;
  bool abandoned_ = false;
  bool writer_done_ = false;
};

template <typename T>
constexpr OntologyRecordFeed::List OntologyRecordFeed::list_of() {
  if constexpr (std::is_same_v<T, EntityTypeDef>) return List::kEntities;
  if constexpr (std::is_same_v<T, RelationTypeDef>) return List::kRelations;
  if constexpr (std::is_same_v<T, PropertyDef>) return List::kProperties;
  if constexpr (std::is_same_v<T, ConstraintDef>) return List::kConstraints;
  if constexpr (std::is_same_v<T, MigrationDef>) return List::kMigrations;
}

}  // namespace kw::ontology
