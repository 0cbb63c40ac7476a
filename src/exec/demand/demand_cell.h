#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace kw::exec {

class DemandCell;

// One counted share of a cell's active reads; keeps the cell alive until dropped.
class ReadPermit final {
 public:
  explicit ReadPermit(std::shared_ptr<DemandCell> cell) : cell_(std::move(cell)) {}
  ReadPermit(const ReadPermit&) = delete;
  ReadPermit& operator=(const ReadPermit&) = delete;
  ReadPermit(ReadPermit&& other) noexcept = default;
  ReadPermit& operator=(ReadPermit&& other) noexcept;
  ~ReadPermit();

 private:
  void release();
  std::shared_ptr<DemandCell> cell_;
};

// Shared by a bounded plan's guard and its expansions: the guard counts delivered rows and
// cancels; expansions take a permit around each read and stop once cancelled.
class DemandCell final : public std::enable_shared_from_this<DemandCell> {
 public:
  static std::shared_ptr<DemandCell> make() { return std::make_shared<DemandCell>(); }

  // Returns whether the cell was already cancelled. Wakes nobody.
  bool cancel() { return cancelled_.exchange(true); }
  bool is_cancelled() const { return cancelled_.load(); }
  std::optional<ReadPermit> try_acquire();
  // Adds rows; the result is the saturating total.
  uint64_t add_delivered(uint64_t rows);
  uint64_t delivered_rows() const { return delivered_rows_.load(); }
  uint64_t active_permits() const { return active_permits_.load(); }
  // Blocks until no permit is held.
  void wait_idle();

 private:
  friend class ReadPermit;
  void release_one();

  std::atomic<uint64_t> active_permits_{0};
  std::atomic<uint64_t> delivered_rows_{0};
  std::atomic<bool> cancelled_{false};
  std::mutex waiters_lock_;
  std::condition_variable waiters_;
};

}  // namespace kw::exec
