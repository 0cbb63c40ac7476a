// Arrow `Status` is converted into a `KwError` where it is met.
#pragma once

#include <arrow/result.h>
#include <arrow/status.h>

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "contract/error.h"

namespace kw {

// An allocation Arrow could not make. Parquet's footer and page-header decoder catches what it
// meets, memory refused to it too, and reports it as an I/O error whose text it builds in a
// stream: that text names std::bad_alloc or, when the text itself could not grow, stops inside
// the decoder's own opening words. A zstd context that could not be made, which only memory
// refused to it causes, is an I/O error of the codec's too.
inline bool refused_memory(const arrow::Status& status) {
  if (status.IsOutOfMemory()) return true;
  if (!status.IsIOError()) return false;
  constexpr std::string_view kDecoderFailure = "Couldn't deserialize thrift: ";
  const std::string& text = status.message();
  return text.find("std::bad_alloc") != std::string::npos ||
         text.starts_with("ZSTD_DCtx create failed") ||
         text.starts_with("ZSTD_CCtx create failed") ||
         (!text.empty() && text.size() < kDecoderFailure.size() &&
          kDecoderFailure.starts_with(text));
}

// The error's variant is chosen by the layer that meets the failure (execution by default,
// storage in the storage layer); the text is Arrow's own.
inline KwError from_arrow(const arrow::Status& status,
                          KwError (*make)(std::string) = &KwError::execution) {
  // An allocation Arrow could not make is the statement's resource error, whatever the layer.
  if (refused_memory(status)) {
    return statement_out_of_memory();
  }
  return make(status.ToString());
}

// The error an exception that left a storage call stands for: memory refused to it is the
// statement's resource error, like an out-of-memory status; anything else a storage fault with
// its text.
inline KwError storage_error_from_exception(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    return from_arrow(arrow::Status::OutOfMemory(e.what()));
  }
  return KwError::storage(e.what());
}

}  // namespace kw

#define KW_ARROW_TRY(expr)                                         \
  do {                                                             \
    ::arrow::Status kw_arrow_status_ = (expr);                     \
    if (!kw_arrow_status_.ok()) return ::kw::fail(::kw::from_arrow(kw_arrow_status_)); \
  } while (false)

#define KW_ARROW_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                        \
  auto tmp = (expr);                                                          \
  if (!tmp.ok()) return ::kw::fail(::kw::from_arrow(tmp.status()));           \
  lhs = std::move(tmp).ValueUnsafe()

#define KW_ARROW_ASSIGN_OR_RETURN(lhs, expr) \
  KW_ARROW_ASSIGN_OR_RETURN_IMPL(KW_CONCAT(kw_arrow_result_, __COUNTER__), lhs, expr)
