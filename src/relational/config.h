#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <typeindex>

namespace kw::relational {

// The cores of the machine (at least 1).
size_t default_thread_count();

struct ExecutionOptions {
  size_t batch_size = 8192;
  size_t target_partitions = 1;
  // Threads the operators use inside one partition; results do not depend on it.
  size_t threads = default_thread_count();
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
