// Arrow readers over bytes already in memory, without copying them.
#pragma once

#include <memory>
#include <string_view>

#include <arrow/buffer.h>
#include <arrow/io/memory.h>

namespace kw {

// The reader borrows `bytes`: they must outlive it.
inline std::shared_ptr<arrow::io::BufferReader> borrowed_buffer_reader(std::string_view bytes) {
  return std::make_shared<arrow::io::BufferReader>(std::make_shared<arrow::Buffer>(
      reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size())));
}

}  // namespace kw
