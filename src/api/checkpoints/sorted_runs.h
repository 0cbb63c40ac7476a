// External sorting of fixed-size entries: entries are sorted in memory up to a run size, runs
// beyond the first go to files in a private temporary directory, and a k-way merge reads them
// back in order. A comparison of two large generations then holds a few runs' buffers, not
// every record it compares.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <array>
#include <vector>

#include "runtime/cpu_count.h"
#include "contract/error.h"
#include "relational/parallel.h"
#include "storage/workspace/graph_workspace.h"

namespace kw::api {

// The largest run sorted in memory before it is written out.
inline constexpr size_t kDefaultSortedRunBytes = size_t{64} << 20;
size_t sorted_run_bytes();
// Tests make runs tiny so that a small fixture spills; 0 restores the default.
void set_sorted_run_bytes_for_tests(size_t bytes);

// The directory spill files go to, made (mode 0700) on first use and removed with its last
// holder, together with anything left in it.
class SpillArea final {
 public:
  Result<std::filesystem::path> next_path();

 private:
  std::mutex mutex_;  // "checkpoint diff spill area lock"
  std::shared_ptr<storage::TemporaryDirectory> dir_;
  uint64_t counter_ = 0;
};

// One written file, removed when its last holder lets go. It keeps its directory alive.
class SpillFile final {
 public:
  SpillFile(std::filesystem::path path, std::shared_ptr<SpillArea> area)
      : path_(std::move(path)), area_(std::move(area)) {}
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<SpillArea> area_;
};

class SpillWriter final {
 public:
  ~SpillWriter();
  Status open(const std::filesystem::path& path);
  Status append(const void* data, size_t size);
  Status close();

 private:
  Status flush();
  int fd_ = -1;
  std::vector<uint8_t> buffer_;
};

class SpillReader final {
 public:
  ~SpillReader();
  Status open(const std::filesystem::path& path);
  // Fills `data` whole; "checkpoint diff spill file is truncated" when the file ends first.
  Status read(void* data, size_t size);
  // The same from `offset` on, wherever the last read ended.
  Status read_at(uint64_t offset, void* data, size_t size);

 private:
  int fd_ = -1;
};

// Whether a UUID repeats, found without ordering them all: the keys are spread by a hash of their
// bytes into parts checked apart (equal keys share a part), on up to `threads` threads. The
// answer is the same at any count.
bool uuids_repeat(const std::vector<std::array<uint64_t, 2>>& keys, size_t threads);
// The same over the keys of several pieces taken together, without joining them first.
bool uuids_repeat(std::span<const std::vector<std::array<uint64_t, 2>>> pieces, size_t threads);

// Sorts [begin, end) as std::stable_sort does, on up to `threads` threads: pieces are sorted on
// their own and merged pairwise, each merge taking the left piece first among equal entries, so
// the order is the one of a single stable sort at any thread count.
// `stable` false: any order among equal entries, for entries that are equal only when they are
// the same bytes (where no order among equals can be told apart), sorted faster.
template <typename Entry, typename Less>
void parallel_stable_sort(typename std::vector<Entry>::iterator begin,
                          typename std::vector<Entry>::iterator end, Less less, size_t threads,
                          bool stable = true) {
  constexpr size_t kPieceEntries = size_t{1} << 15;
  const auto n = static_cast<size_t>(end - begin);
  const size_t pieces = std::min(threads, n / kPieceEntries);
  const auto sort_piece = [stable, &less](auto from, auto to) {
    if (stable) {
      std::stable_sort(from, to, less);
    } else {
      std::sort(from, to, less);
    }
  };
  if (pieces <= 1) {
    sort_piece(begin, end);
    return;
  }
  std::vector<size_t> bounds(pieces + 1);
  for (size_t i = 0; i <= pieces; ++i) bounds[i] = n * i / pieces;
  (void)relational::parallel_for(pieces, pieces, [&](size_t i) -> relational::RelStatus {
    sort_piece(begin + static_cast<std::ptrdiff_t>(bounds[i]),
               begin + static_cast<std::ptrdiff_t>(bounds[i + 1]));
    return {};
  });
  std::vector<Entry> scratch(n);
  Entry* from = &*begin;
  Entry* to = scratch.data();
  for (size_t width = 1; width < pieces; width *= 2) {
    const size_t pairs = (pieces + 2 * width - 1) / (2 * width);
    (void)relational::parallel_for(pairs, std::min(pairs, threads),
                                   [&](size_t p) -> relational::RelStatus {
      const size_t lo = bounds[2 * width * p];
      const size_t mid = bounds[std::min(pieces, 2 * width * p + width)];
      const size_t hi = bounds[std::min(pieces, 2 * width * p + 2 * width)];
      std::merge(from + lo, from + mid, from + mid, from + hi, to + lo, less);
      return {};
    });
    std::swap(from, to);
  }
  if (from != &*begin) std::copy(from, from + n, begin);
}

// A finished sorted sequence: in memory, in one file, or in several sorted parts that are read
// together through a merge (equal entries in the order of the parts) instead of being written
// again as one file. `count` is the entries of all parts.
template <typename Entry>
struct SortedRun {
  static_assert(std::is_trivially_copyable_v<Entry>);
  std::vector<Entry> resident;
  std::shared_ptr<SpillFile> file;
  uint64_t count = 0;
  std::vector<SortedRun> parts;
  bool spilled() const { return file != nullptr || !parts.empty(); }
};

// The runs a reader merges to read `run`: its parts, or itself.
template <typename Entry>
std::vector<const SortedRun<Entry>*> run_parts(const SortedRun<Entry>& run) {
  std::vector<const SortedRun<Entry>*> out;
  if (run.parts.empty()) {
    out.push_back(&run);
  } else {
    for (const auto& part : run.parts) out.push_back(&part);
  }
  return out;
}

// Reads one run that has no parts.
template <typename Entry>
class RunCursor final {
 public:
  explicit RunCursor(const SortedRun<Entry>& run) : run_(&run) {}
  // Moves to the next entry; false past the end.
  Result<bool> next() {
    if (position_ >= run_->count) return false;
    if (run_->file == nullptr) {
      current_ = &run_->resident[position_++];
      return true;
    }
    if (block_at_ >= block_.size()) {
      if (!opened_) {
        KW_TRY(reader_.open(run_->file->path()));
        opened_ = true;
      }
      const uint64_t left = run_->count - position_;
      block_.resize(static_cast<size_t>(std::min<uint64_t>(left, kBlockEntries)));
      KW_TRY(reader_.read(block_.data(), block_.size() * sizeof(Entry)));
      block_at_ = 0;
    }
    current_ = &block_[block_at_++];
    ++position_;
    return true;
  }
  const Entry& current() const { return *current_; }

 private:
  static constexpr uint64_t kBlockEntries = std::max<uint64_t>(1, (256u << 10) / sizeof(Entry));
  const SortedRun<Entry>* run_;
  uint64_t position_ = 0;
  const Entry* current_ = nullptr;
  SpillReader reader_;
  bool opened_ = false;
  std::vector<Entry> block_;
  size_t block_at_ = 0;
};

// The entries of several runs in order; equal entries come in the order of their runs.
template <typename Entry, typename Less>
class RunMerge final {
 public:
  RunMerge(const std::vector<const SortedRun<Entry>*>& runs, Less less) : less_(less) {
    for (const auto* run : runs) {
      for (const auto* part : run_parts(*run)) cursors_.emplace_back(*part);
    }
  }
  // The entries of one run, whatever its parts.
  RunMerge(const SortedRun<Entry>& run, Less less) : RunMerge(run_parts(run), less) {}
  Result<bool> next() {
    if (!started_) {
      started_ = true;
      for (size_t i = 0; i < cursors_.size(); ++i) {
        KW_ASSIGN_OR_RETURN(const bool more, cursors_[i].next());
        if (more) push(i);
      }
    } else if (top_ < cursors_.size()) {
      KW_ASSIGN_OR_RETURN(const bool more, cursors_[top_].next());
      if (more) push(top_);
    }
    if (heap_.empty()) {
      top_ = cursors_.size();
      return false;
    }
    std::pop_heap(heap_.begin(), heap_.end(), heap_less());
    top_ = heap_.back();
    heap_.pop_back();
    return true;
  }
  const Entry& current() const { return cursors_[top_].current(); }

 private:
  // "a comes after b", so the heap's top is the least entry, the earliest run among equals.
  auto heap_less() const {
    return [this](size_t a, size_t b) {
      const Entry& x = cursors_[a].current();
      const Entry& y = cursors_[b].current();
      if (less_(y, x)) return true;
      if (less_(x, y)) return false;
      return a > b;
    };
  }
  void push(size_t i) {
    heap_.push_back(i);
    std::push_heap(heap_.begin(), heap_.end(), heap_less());
  }
  Less less_;
  std::vector<RunCursor<Entry>> cursors_;
  std::vector<size_t> heap_;
  size_t top_ = 0;
  bool started_ = false;
};

// What a sorter does with entries that compare equal.
enum class EqualEntries : uint8_t { kKeepAll, kKeepLast, kRefuse };

// Sorts added entries into one run; the run stays in memory when it fits in one run size and
// the caller lets it, else it is merged into one file.
template <typename Entry, typename Less>
class RunSorter final {
 public:
  RunSorter(std::shared_ptr<SpillArea> area, size_t run_bytes, Less less)
      : area_(std::move(area)),
        run_entries_(std::max<size_t>(1, run_bytes / sizeof(Entry))),
        less_(less) {}

  // Continues after an earlier run, whose entries come before equal ones added later.
  void seed(SortedRun<Entry> run) {
    if (run.count == 0) return;
    if (!run.spilled() && spilled_.empty() && buffer_.empty()) {
      buffer_ = std::move(run.resident);
      seeded_sorted_ = buffer_.size();
      return;
    }
    if (run.parts.empty()) {
      spilled_.push_back(std::move(run));
      return;
    }
    for (auto& part : run.parts) spilled_.push_back(std::move(part));
  }

  Status add(const Entry& entry) {
    if (buffer_.size() >= run_entries_) KW_TRY(spill_buffer());
    buffer_.push_back(entry);
    return ok();
  }

  // The same as adding each in turn.
  Status add_all(std::span<const Entry> entries) {
    while (!entries.empty()) {
      if (buffer_.size() >= run_entries_) KW_TRY(spill_buffer());
      const size_t take = std::min(entries.size(), run_entries_ - buffer_.size());
      buffer_.insert(buffer_.end(), entries.begin(),
                     entries.begin() + static_cast<std::ptrdiff_t>(take));
      entries = entries.subspan(take);
    }
    return ok();
  }

  size_t buffered_bytes() const { return buffer_.size() * sizeof(Entry); }

  // `refused` is the error when equal entries are refused.
  Result<SortedRun<Entry>> finish(EqualEntries equal, bool may_stay_resident,
                                  const KwError& refused) {
    sort_buffer();
    if (spilled_.empty() && may_stay_resident) {
      SortedRun<Entry> run;
      if (equal != EqualEntries::kKeepAll) {
        std::vector<Entry> kept;
        kept.reserve(buffer_.size());
        for (size_t i = 0; i < buffer_.size(); ++i) {
          if (i + 1 < buffer_.size() && !less_(buffer_[i], buffer_[i + 1])) {
            if (equal == EqualEntries::kRefuse) return fail(refused);
            continue;
          }
          kept.push_back(buffer_[i]);
        }
        buffer_ = std::move(kept);
      }
      run.count = buffer_.size();
      run.resident = std::move(buffer_);
      buffer_ = {};
      return run;
    }
    if (!buffer_.empty()) KW_TRY(spill_sorted_buffer());
    if (equal != EqualEntries::kKeepLast) {
      // The parts stay as they are and are merged where they are read; a refused repeat is
      // looked for by one merge that writes nothing.
      if (equal == EqualEntries::kRefuse) KW_TRY(refuse_equal_entries(refused));
      if (spilled_.size() == 1) {
        SortedRun<Entry> only = std::move(spilled_.front());
        spilled_.clear();
        return only;
      }
      SortedRun<Entry> out;
      for (auto& part : spilled_) {
        out.count += part.count;
        out.parts.push_back(std::move(part));
      }
      spilled_.clear();
      return out;
    }
    std::vector<const SortedRun<Entry>*> runs;
    for (const auto& run : spilled_) runs.push_back(&run);
    RunMerge<Entry, Less> merge(runs, less_);
    KW_ASSIGN_OR_RETURN(const std::filesystem::path path, area_->next_path());
    SortedRun<Entry> out;
    out.file = std::make_shared<SpillFile>(path, area_);
    SpillWriter writer;
    KW_TRY(writer.open(path));
    bool held = false;
    Entry last{};
    while (true) {
      KW_ASSIGN_OR_RETURN(const bool more, merge.next());
      if (!more) break;
      const Entry& entry = merge.current();
      if (held && equal != EqualEntries::kKeepAll && !less_(last, entry)) {
        if (equal == EqualEntries::kRefuse) return fail(refused);
        last = entry;  // the later of two equal entries wins
        continue;
      }
      if (held) {
        KW_TRY(writer.append(&last, sizeof(Entry)));
        ++out.count;
      }
      last = entry;
      held = true;
    }
    if (held) {
      KW_TRY(writer.append(&last, sizeof(Entry)));
      ++out.count;
    }
    KW_TRY(writer.close());
    spilled_.clear();
    return out;
  }

 private:
  Status refuse_equal_entries(const KwError& refused) {
    std::vector<const SortedRun<Entry>*> runs;
    for (const auto& run : spilled_) runs.push_back(&run);
    RunMerge<Entry, Less> merge(runs, less_);
    bool held = false;
    Entry last{};
    while (true) {
      KW_ASSIGN_OR_RETURN(const bool more, merge.next());
      if (!more) return ok();
      const Entry& entry = merge.current();
      if (held && !less_(last, entry)) return fail(refused);
      last = entry;
      held = true;
    }
  }
  void sort_buffer() {
    // A seeded prefix is sorted already; equal entries keep their order of arrival.
    const auto middle = buffer_.begin() + static_cast<std::ptrdiff_t>(seeded_sorted_);
    parallel_stable_sort<Entry>(middle, buffer_.end(), less_,
                                std::max<size_t>(1, runtime::usable_cpu_count()));
    std::inplace_merge(buffer_.begin(), middle, buffer_.end(), less_);
    seeded_sorted_ = buffer_.size();
  }
  Status spill_buffer() {
    sort_buffer();
    return spill_sorted_buffer();
  }
  Status spill_sorted_buffer() {
    KW_ASSIGN_OR_RETURN(const std::filesystem::path path, area_->next_path());
    SortedRun<Entry> run;
    run.file = std::make_shared<SpillFile>(path, area_);
    SpillWriter writer;
    KW_TRY(writer.open(path));
    KW_TRY(writer.append(buffer_.data(), buffer_.size() * sizeof(Entry)));
    KW_TRY(writer.close());
    run.count = buffer_.size();
    spilled_.push_back(std::move(run));
    buffer_.clear();
    seeded_sorted_ = 0;
    return ok();
  }

  std::shared_ptr<SpillArea> area_;
  size_t run_entries_;
  Less less_;
  std::vector<Entry> buffer_;
  size_t seeded_sorted_ = 0;
  std::vector<SortedRun<Entry>> spilled_;
};

}  // namespace kw::api
