#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "contract/error.h"

namespace kw::algorithms {

// The algorithm framework's error. Only the variant the output checks raise is here so far.
class AlgorithmError final {
 public:
  enum class Kind : uint8_t { kExecutionFailed };

  static AlgorithmError execution_failed(std::string message) {
    return AlgorithmError(Kind::kExecutionFailed, std::move(message));
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  KwError to_kw_error() const { return KwError::execution(message_); }

 private:
  AlgorithmError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace kw::algorithms
