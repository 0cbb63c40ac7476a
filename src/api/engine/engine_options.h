// The options an engine is opened with.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "contract/error.h"

namespace kw::api {

enum class WriteMode : uint8_t {
  kSingleWriter = 0,
  kQueuedWriter = 1,
  kOptimisticMultiWriter = 2,
};

// "single_writer", "queued_writer", "optimistic_multi_writer".
std::string_view write_mode_name(WriteMode mode);
std::optional<WriteMode> parse_write_mode(std::string_view name);

struct WriteOptions {
  uint64_t write_queue_capacity = 64;
  uint32_t max_rebase_attempts = 3;
  WriteMode write_mode = WriteMode::kSingleWriter;
  // Generations kept on the chain from CURRENT (CURRENT itself counted) when older ones are
  // reclaimed; what checkpoints and open handles read is kept besides.
  uint32_t keep_generations = 2;
};

struct StatementOptions {
  // The working memory one statement may hold (at least 1); a quarter of physical memory when
  // absent.
  std::optional<uint64_t> memory_limit_bytes;
};

// The capacity is checked first.
Result<WriteOptions> validate_write_options(const WriteOptions& options);

}  // namespace kw::api
