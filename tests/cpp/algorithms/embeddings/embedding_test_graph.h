// Small embedding projections for the tests, built from the graphs the Python reference wrote.
#pragma once

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "algorithms/projection/algorithm_projection.h"
#include "test_data_dir.h"

namespace kw::algorithms::testing {

inline nlohmann::json read_embedding_reference(const std::string& name) {
  std::ifstream in(kw::test_data_dir() / "algorithms" / "embeddings" / name);
  return nlohmann::json::parse(in);
}

inline UuidBytes uuid_from_json(const nlohmann::json& bytes) {
  UuidBytes out{};
  for (size_t i = 0; i < 16; ++i) out[i] = bytes[i].get<uint8_t>();
  return out;
}

inline UuidBytes small_uuid(uint8_t last, uint8_t first = 0) {
  UuidBytes out{};
  out[0] = first;
  out[15] = last;
  return out;
}

// {"nodes": [uuid...], "adjacency": [[[edge uuid, target position], ...], ...]}; surrogates are
// 10 * (position + 1) so that they differ from positions.
// Optional "directed" (default true) and "weights" (one list per node, parallel to "adjacency").
inline AlgorithmProjection projection_from_json(const nlohmann::json& graph) {
  AlgorithmProjection p;
  p.directed = graph.value("directed", true);
  p.offsets.push_back(0);
  for (size_t i = 0; i < graph["nodes"].size(); ++i) {
    p.nodes.push_back(10 * (i + 1));
    p.node_uuids.push_back(uuid_from_json(graph["nodes"][i]));
    for (size_t k = 0; k < graph["adjacency"][i].size(); ++k) {
      const auto& entry = graph["adjacency"][i][k];
      ProjectedEdge e;
      e.edge_uuid = uuid_from_json(entry[0]);
      if (graph.contains("weights")) e.weight = graph["weights"][i][k].get<double>();
      e.target = entry[1].get<uint64_t>();
      e.edge_id = p.entries.size() + 1;
      p.entries.push_back(e);
    }
    p.offsets.push_back(p.entries.size());
  }
  p.index_uuids();
  return p;
}

}  // namespace kw::algorithms::testing
