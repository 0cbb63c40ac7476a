#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/properties/property_value.h"
#include "storage/topology/topology_builder.h"
#include "storage/topology/topology_writer.h"

namespace kw::exec::testing {

class TempDir final {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kw_exec_XXXXXX").string();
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

// Node n has the UUID ending in n; relationship k the UUID ending in 0x80 + k.
inline storage::EntityUuid node_uuid(uint8_t n) {
  storage::EntityUuid u{};
  u[0] = 0x10;
  u[15] = n;
  return u;
}
inline storage::EntityUuid edge_uuid(uint8_t k) {
  storage::EntityUuid u{};
  u[0] = 0x20;
  u[15] = k;
  return u;
}
// UUID n of a kind for large graphs: the middle bytes scatter them, so their order is not n's.
inline storage::EntityUuid scattered_uuid(uint8_t kind, uint32_t n) {
  storage::EntityUuid u{};
  u[0] = kind;
  const uint32_t mixed = n * 2654435761u;
  for (int i = 0; i < 4; ++i) u[4 + i] = static_cast<uint8_t>(mixed >> (8 * i));
  for (int i = 0; i < 4; ++i) u[12 + i] = static_cast<uint8_t>(n >> (8 * i));
  return u;
}

struct EdgeSpec {
  std::string rel;
  uint8_t src;
  uint8_t dst;
  storage::PropertyMap properties = {};
};

struct NodeSpec {
  std::vector<uint32_t> labels = {};
  storage::PropertyMap properties = {};
  std::optional<std::string> label_name = {};
};

// Nodes 1..nodes (dense ids 1..n in order) and the edges in order (edge ids 1..m; edge k has
// edge_uuid(k)), published as one topology generation.
inline void write_graph(const std::filesystem::path& root, uint8_t nodes,
                        const std::vector<EdgeSpec>& edges, bool typed = false,
                        const std::vector<NodeSpec>& node_specs = {}) {
  auto builder = storage::TopologyBuilder::open(root, typed, 1700000000000000);
  ASSERT_TRUE(builder.has_value()) << builder.error().to_string();
  for (uint8_t n = 1; n <= nodes; ++n) {
    const NodeSpec spec = n <= node_specs.size() ? node_specs[n - 1] : NodeSpec{};
    builder->add_topology_node_with_types(node_uuid(n), spec.labels);
    if (!spec.properties.empty()) {
      ASSERT_TRUE(builder->add_node_properties(node_uuid(n), spec.label_name, spec.properties));
    }
  }
  uint8_t k = 0;
  for (const auto& e : edges) {
    ++k;
    ASSERT_TRUE(builder->add_topology_edge(edge_uuid(k), e.rel, node_uuid(e.src),
        node_uuid(e.dst)));
    if (!e.properties.empty()) {
      ASSERT_TRUE(builder->add_edge_properties(edge_uuid(k), e.rel, e.properties));
    }
  }
  const auto flushed = storage::flush_topology_builder(*builder);
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
}

// A later generation: more relationships between the nodes written before (node n has id n);
// edge uuids continue after the stored ones.
inline void append_edges(const std::filesystem::path& root, const std::vector<EdgeSpec>& edges,
                         bool typed = false) {
  auto builder = storage::TopologyBuilder::open(root, typed, 1700000000000000);
  ASSERT_TRUE(builder.has_value()) << builder.error().to_string();
  for (const auto& e : edges) {
    builder->register_topology_node_id(node_uuid(e.src), e.src);
    builder->register_topology_node_id(node_uuid(e.dst), e.dst);
  }
  auto k = static_cast<uint8_t>(builder->next_edge_id() - 1);
  for (const auto& e : edges) {
    ++k;
    ASSERT_TRUE(builder->add_topology_edge(edge_uuid(k), e.rel, node_uuid(e.src),
        node_uuid(e.dst)));
  }
  const auto flushed = storage::flush_topology_builder(*builder);
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
}

}  // namespace kw::exec::testing
