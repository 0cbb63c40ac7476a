// Parquet files the tests write by hand, beside the engine's writers: Arrow's writer with its
// default properties and the Arrow schema stored, so a read gives the columns back as written.
#pragma once

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>

#include <filesystem>

namespace kw::parquet_test_files {

// `table` at `path` in row groups of `group_rows` rows; a failure fails the calling test.
inline void write_table_file(const std::filesystem::path& path, const arrow::Table& table,
                             int64_t group_rows) {
  auto out = arrow::io::FileOutputStream::Open(path.string());
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_TRUE(parquet::arrow::WriteTable(table, arrow::default_memory_pool(), *out, group_rows,
                                         parquet::default_writer_properties(),
                                         parquet::ArrowWriterProperties::Builder()
                                             .store_schema()
                                             ->build())
                  .ok());
  ASSERT_TRUE((*out)->Close().ok());
}

}  // namespace kw::parquet_test_files
