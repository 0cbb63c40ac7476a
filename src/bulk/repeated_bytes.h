// The bytes of one value repeated on every row of a large column, held once: the column's
// address range maps the same few pages of one memory file again and again, so it costs neither
// the fill nor the memory of its rows.
#pragma once

#include <arrow/buffer.h>

#include <cstdint>
#include <memory>
#include <span>

namespace kw::bulk {

// `count` copies of `unit` laid end to end, read-only; nothing when the column is too small to
// be worth the mappings, the unit does not divide a page, or the system refuses one of them
// (the caller then fills a buffer of its own).
std::shared_ptr<arrow::Buffer> mapped_repeated_bytes(std::span<const uint8_t> unit, int64_t count);

}  // namespace kw::bulk
