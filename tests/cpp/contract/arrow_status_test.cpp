#include "contract/arrow_status.h"

#include <string>

#include <arrow/status.h>
#include <gtest/gtest.h>

#include "knowledge/knowledge_error.h"

namespace kw {
namespace {

// Memory refused to a read is the statement's resource error wherever the read reports it, also
// where Parquet's decoder has turned the refusal into an I/O error; a file that fails to decode
// stays the layer's own error.
TEST(ArrowStatusTest, MemoryRefusedToADecoderIsTheResourceErrorNotABrokenFile) {
  struct Case {
    const char* name;
    arrow::Status status;
    const char* storage_code;
    const char* knowledge_code;
  };
  const Case cases[] = {
      {"out of memory", arrow::Status::OutOfMemory("malloc of size 64 failed"),
       "KW_RESOURCE_LIMIT", "KW_RESOURCE_LIMIT"},
      {"footer decoder refused memory",
       arrow::Status::IOError("Couldn't deserialize thrift: std::bad_alloc\n"),
       "KW_RESOURCE_LIMIT", "KW_RESOURCE_LIMIT"},
      {"decoder's text cut short where it could not grow",
       arrow::Status::IOError("Couldn't deseri"), "KW_RESOURCE_LIMIT", "KW_RESOURCE_LIMIT"},
      {"zstd decompression context refused memory",
       arrow::Status::IOError("ZSTD_DCtx create failed: ", "Allocation error : not enough memory"),
       "KW_RESOURCE_LIMIT", "KW_RESOURCE_LIMIT"},
      {"zstd compression context refused memory", arrow::Status::IOError("ZSTD_CCtx create failed"),
       "KW_RESOURCE_LIMIT", "KW_RESOURCE_LIMIT"},
      {"another I/O error", arrow::Status::IOError("Couldn't open the file"), "KW_IO",
       "KW_VALIDATION"},
      {"footer that does not decode",
       arrow::Status::IOError("Couldn't deserialize thrift: TProtocolException: Invalid data\n"),
       "KW_IO", "KW_VALIDATION"},
      {"bad_alloc named outside an I/O error", arrow::Status::Invalid("std::bad_alloc"),
       "KW_IO", "KW_VALIDATION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(from_arrow(c.status, &KwError::storage).code(), c.storage_code);
    EXPECT_EQ(knowledge::invalid_knowledge_parquet_error(c.status).code(), c.knowledge_code);
  }
}

}  // namespace
}  // namespace kw
