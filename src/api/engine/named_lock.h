// Locks that remember a holder that failed: when a fault unwinds through a holder, the lock is
// marked poisoned for good and every later acquisition reports it under the lock's own message.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "contract/error.h"
#include "ir/binder/bind_context.h"

namespace kw::api {

// A fault of the running call that is not an error of the operation (a poisoned lock, a broken
// internal promise). The Python edge raises it like any other engine error.
KwError internal_fault(std::string_view message);

// Marks `flag` when the scope is left by an unwinding fault that began inside it.
class PoisonOnUnwind final {
 public:
  explicit PoisonOnUnwind(std::atomic<bool>& flag)
      : flag_(&flag), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (flag_ != nullptr && std::uncaught_exceptions() > exceptions_) flag_->store(true);
  }
  PoisonOnUnwind(PoisonOnUnwind&& other) noexcept
      : flag_(std::exchange(other.flag_, nullptr)), exceptions_(other.exceptions_) {}
  PoisonOnUnwind& operator=(PoisonOnUnwind&&) = delete;
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;

 private:
  std::atomic<bool>* flag_;
  int exceptions_;
};

template <typename T>
class NamedMutex;

// Holds a `NamedMutex` and gives access to its value.
template <typename T>
class NamedGuard final {
 public:
  NamedGuard(std::unique_lock<std::mutex> lock, T& value, std::atomic<bool>& poisoned)
      : lock_(std::move(lock)), poison_(poisoned), value_(&value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  // Destroyed before the lock, so the flag is set while the lock is still held.
  std::unique_lock<std::mutex> lock_;
  PoisonOnUnwind poison_;
  T* value_;
};

template <typename T>
class NamedMutex final {
 public:
  explicit NamedMutex(T value = T{}) : value_(std::move(value)) {}

  // The guard and whether the lock was poisoned when it was taken; the caller decides what a
  // poisoned lock means.
  std::pair<NamedGuard<T>, bool> lock_mutex() {
    std::unique_lock lock(mutex_);
    const bool was_poisoned = poisoned_.load();
    return {NamedGuard<T>(std::move(lock), value_, poisoned_), was_poisoned};
  }
  // The guard, or the internal fault carrying `message` when the lock is poisoned.
  Result<NamedGuard<T>> lock(std::string_view message) {
    auto [guard, was_poisoned] = lock_mutex();
    if (was_poisoned) return fail(internal_fault(message));
    return std::move(guard);
  }
  bool poisoned() const { return poisoned_.load(); }
  void mark_poisoned() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// A read-write lock without data, with the same poisoned flag (set only by exclusive holders).
class NamedSharedMutex final {
 public:
  Result<std::shared_lock<std::shared_mutex>> lock_shared(std::string_view message);
  Result<std::pair<std::unique_lock<std::shared_mutex>, PoisonOnUnwind>> lock_exclusive(
      std::string_view message);
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// The engine's runtime catalog: the binder's shared cell and the poisoned flag of its lock.
struct RuntimeCatalogCell {
  std::shared_ptr<ir::binder::SharedRuntimeCatalog> shared =
      std::make_shared<ir::binder::SharedRuntimeCatalog>();
  std::atomic<bool> poisoned{false};
};

// A fault that unwinds through the guard poisons the catalog only when the holder changed it:
// every change of the catalog is whole or none, so a holder that only read it, or that ran out
// of memory before changing it, leaves it sound.
class RuntimeCatalogGuard final {
 public:
  RuntimeCatalogGuard(std::unique_lock<std::mutex> lock, RuntimeCatalogCell& cell)
      : lock_(std::move(lock)),
        cell_(&cell),
        stamp_(cell.shared->catalog.stamp()),
        exceptions_(std::uncaught_exceptions()) {}
  RuntimeCatalogGuard(RuntimeCatalogGuard&& other) noexcept
      : lock_(std::move(other.lock_)),
        cell_(std::exchange(other.cell_, nullptr)),
        stamp_(other.stamp_),
        exceptions_(other.exceptions_) {}
  RuntimeCatalogGuard& operator=(RuntimeCatalogGuard&&) = delete;
  RuntimeCatalogGuard(const RuntimeCatalogGuard&) = delete;
  ~RuntimeCatalogGuard() {
    if (cell_ != nullptr && std::uncaught_exceptions() > exceptions_ &&
        cell_->shared->catalog.stamp() != stamp_) {
      cell_->poisoned.store(true);
    }
  }
  ir::RuntimeCatalog& operator*() const { return cell_->shared->catalog; }
  ir::RuntimeCatalog* operator->() const { return &cell_->shared->catalog; }

 private:
  std::unique_lock<std::mutex> lock_;
  RuntimeCatalogCell* cell_;
  ir::CatalogStamp stamp_;
  int exceptions_;
};

// Puts a catalog a publication stored in place of the cell's, once the publication is done:
// made before it from the cell's catalog at stamp `from` (read from the cell, not from the copy,
// whose assignment moved its epoch) and given only more names, it is swapped in without a step
// that can fail. The epoch stays, so statements bound meanwhile that gave no name a new id still
// fit. The poisoned flag is not asked: the catalog put in is whole, and a flag set stays set. A
// cell that moved past `from` meanwhile (nothing changes it while the publisher holds the write
// slot, so a fault elsewhere) cannot take it without ids moving away from the stored ones: it is
// poisoned instead, every later use refuses, and a reopen reads what was published.
void install_published_catalog(RuntimeCatalogCell& cell, ir::RuntimeCatalog&& catalog,
                               ir::CatalogStamp from) noexcept;

// "runtime catalog poisoned" unless the caller names the lock otherwise.
Result<RuntimeCatalogGuard> lock_runtime_catalog(
    RuntimeCatalogCell& cell, std::string_view message = "runtime catalog poisoned");

}  // namespace kw::api
