#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "storage/catalog/parquet_file_write.h"

namespace kw::storage::testing {

// A fresh directory removed with everything in it when the test ends.
class TempDir final {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kw_catalog_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct EdgeRow {
  uint64_t edge_id;
  uint64_t src_id;
  uint64_t dst_id;
  std::string rel = {};  // only in the exploratory layout
};

inline std::shared_ptr<arrow::Array> u64_array(const std::vector<uint64_t>& values) {
  arrow::UInt64Builder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  return b.Finish().ValueOrDie();
}

inline std::shared_ptr<arrow::Array> utf8_array(const std::vector<std::string>& values) {
  arrow::StringBuilder b;
  EXPECT_TRUE(b.AppendValues(values).ok());
  return b.Finish().ValueOrDie();
}

// Writes an edge table with just the id columns (and rel_type_name when `exploratory`).
inline void write_edges(const std::filesystem::path& file, const std::vector<EdgeRow>& rows,
                        bool exploratory = false, int64_t row_group_rows = 1 << 20) {
  std::vector<uint64_t> e, s, d;
  std::vector<std::string> names;
  for (const auto& r : rows) {
    e.push_back(r.edge_id);
    s.push_back(r.src_id);
    d.push_back(r.dst_id);
    names.push_back(r.rel);
  }
  arrow::FieldVector fields = {arrow::field("edge_id", arrow::uint64(), false),
                               arrow::field("src_id", arrow::uint64(), false),
                               arrow::field("dst_id", arrow::uint64(), false)};
  std::vector<std::shared_ptr<arrow::Array>> columns = {u64_array(e), u64_array(s), u64_array(d)};
  if (exploratory) {
    fields.push_back(arrow::field("rel_type_name", arrow::utf8(), false));
    columns.push_back(utf8_array(names));
  }
  auto schema = arrow::schema(fields);
  std::filesystem::create_directories(file.parent_path());
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), columns);
  ASSERT_TRUE(write_parquet_file(file, schema, {batch}, row_group_rows).has_value());
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline void set_generation(const std::filesystem::path& root, uint64_t generation) {
  write_text(root / "topology" / "generation.json",
             "{\"topology_generation\":" + std::to_string(generation) +
                 ",\"search_generation\":0}");
}

}  // namespace kw::storage::testing
