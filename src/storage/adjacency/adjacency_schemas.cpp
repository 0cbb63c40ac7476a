#include "storage/adjacency/adjacency_schemas.h"

#include <arrow/type.h>

namespace kw::storage {

arrow::FieldVector adjacency_entry_fields() {
  return {arrow::field("edge_id", arrow::uint64(), false),
          arrow::field("neighbor_id", arrow::uint64(), false)};
}

const std::shared_ptr<arrow::Schema>& adjacency_list_schema() {
  static const std::shared_ptr<arrow::Schema> schema = arrow::schema({arrow::field(
      "adjacency",
      arrow::large_list(arrow::field("item", arrow::struct_(adjacency_entry_fields()), false)),
      false)});
  return schema;
}

const std::shared_ptr<arrow::Schema>& adjacency_manifest_schema() {
  static const std::shared_ptr<arrow::Schema> schema = arrow::schema({
      arrow::field("relation_type", arrow::utf8(), false),
      arrow::field("direction", arrow::utf8(), false),
      arrow::field("topology_generation", arrow::uint64(), false),
      arrow::field("built_at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false),
      arrow::field("node_count", arrow::uint64(), false),
      arrow::field("edge_count", arrow::uint64(), false),
  });
  return schema;
}

const std::shared_ptr<arrow::Schema>& adjacency_delta_schema() {
  static const std::shared_ptr<arrow::Schema> schema = arrow::schema({
      arrow::field("rel_type_name", arrow::utf8(), false),
      arrow::field("edge_id", arrow::uint64(), false),
      arrow::field("src_id", arrow::uint64(), false),
      arrow::field("dst_id", arrow::uint64(), false),
  });
  return schema;
}

bool same_fields(const arrow::Schema& found, const arrow::Schema& expected) {
  if (found.num_fields() != expected.num_fields()) return false;
  for (int i = 0; i < found.num_fields(); ++i) {
    if (!found.field(i)->Equals(*expected.field(i), /*check_metadata=*/true)) return false;
  }
  return true;
}

}  // namespace kw::storage
