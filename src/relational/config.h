#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <typeindex>

namespace kw::relational {

// The cores of the machine (at least 1).
size_t default_thread_count();
// A quarter of the machine's physical memory.
uint64_t default_memory_limit_bytes();

struct ExecutionOptions {
  size_t batch_size = 8192;
  size_t target_partitions = 1;
  // Threads the operators use inside one partition; results do not depend on it.
  size_t threads = default_thread_count();
  // The working memory one statement's operators may hold; past it the statement fails with a
  // resource error.
  uint64_t memory_limit_bytes = default_memory_limit_bytes();
};

// Typed extensions carried by the configuration, one per type.
class ConfigExtensions final {
 public:
  template <typename T>
  void set(std::shared_ptr<T> value) {
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  template <typename T>
  std::shared_ptr<T> get() const {
    const auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  size_t size() const { return values_.size(); }

 private:
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

struct ConfigOptions {
  ExecutionOptions execution;
  ConfigExtensions extensions;
  // A failing logical optimizer rule is skipped instead of failing the query.
  bool skip_failed_rules = false;
};

}  // namespace kw::relational
