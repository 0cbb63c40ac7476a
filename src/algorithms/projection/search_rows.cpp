// The compact entries a weighted search reads, kept beside the projection they were made from.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "algorithms/projection/algorithm_projection.h"
#include "relational/parallel.h"

namespace kw::algorithms {

struct SearchRowsSlot::Held {
  std::mutex mutex;
  std::shared_ptr<const SearchRows> rows;
  // The entries the rows were made from: a projection whose entries moved or changed size makes
  // them again.
  const ProjectedEdge* made_from = nullptr;
  size_t entries = 0;
};

namespace {

std::shared_ptr<const SearchRows> make_rows(std::span<const ProjectedEdge> entries) {
  auto rows = std::make_shared<SearchRows>();
  rows->entries.resize(entries.size());
  SearchEntry* out = rows->entries.data();
  relational::parallel_ranges(entries.size(), size_t{1} << 18, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      out[k] = SearchEntry{entries[k].weight, static_cast<uint32_t>(entries[k].target)};
    }
  });
  rows->note_weights();
  return rows;
}

}  // namespace

void SearchRows::note_weights() {
  // In entry order, as a search that checks the weights one by one sums them.
  bool valid = true;
  double least = std::numeric_limits<double>::infinity();
  double total = 0.0;
  for (const SearchEntry& entry : entries) {
    valid = valid && std::isfinite(entry.weight) && entry.weight >= 0.0;
    least = std::min(least, entry.weight);
    total += entry.weight;
  }
  weights_valid = valid;
  smallest = least;
  sum = total;
}

void SearchRowsSlot::adopt(std::span<const ProjectedEdge> entries,
                           std::shared_ptr<const SearchRows> rows) {
  held_ = std::make_shared<Held>();
  held_->rows = std::move(rows);
  held_->made_from = entries.data();
  held_->entries = entries.size();
}

SearchRowsSlot::SearchRowsSlot() : held_(std::make_shared<Held>()) {}
SearchRowsSlot::SearchRowsSlot(const SearchRowsSlot&) : SearchRowsSlot() {}
SearchRowsSlot& SearchRowsSlot::operator=(const SearchRowsSlot&) {
  held_ = std::make_shared<Held>();
  return *this;
}
SearchRowsSlot::~SearchRowsSlot() = default;

std::shared_ptr<const SearchRows> SearchRowsSlot::rows(
    std::span<const ProjectedEdge> entries) const {
  if (held_ == nullptr) return make_rows(entries);
  const std::lock_guard lock(held_->mutex);
  if (held_->rows == nullptr || held_->made_from != entries.data() ||
      held_->entries != entries.size()) {
    held_->rows = make_rows(entries);
    held_->made_from = entries.data();
    held_->entries = entries.size();
  }
  return held_->rows;
}

uint64_t SearchRowsSlot::bytes() const {
  if (held_ == nullptr) return 0;
  const std::lock_guard lock(held_->mutex);
  return held_->rows == nullptr ? 0 : held_->rows->entries.capacity() * sizeof(SearchEntry);
}

}  // namespace kw::algorithms
