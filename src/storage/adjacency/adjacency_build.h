#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract/error.h"
#include "runtime/side_thread.h"
#include "storage/adjacency/adjacency_files.h"
#include "storage/adjacency/adjacency_validation.h"
#include "storage/adjacency/csr.h"

namespace kw::storage {

// Every edge of a workspace's topology edge tables.
struct TopologyEdges {
  std::vector<EdgeTriple> all;
  // Only relation types that are plain file stems (and not "_all"); byte-wise name order.
  std::map<std::string, std::vector<EdgeTriple>, std::less<>> by_relation_type;
};

Result<TopologyEdges> read_topology_edges(const std::filesystem::path& root);

struct AdjacencyBuildContext {
  std::filesystem::path root;
  uint64_t topology_generation = 0;
  int64_t built_at = 0;
  std::vector<AdjacencyManifestEntry> entries;
  // Polled before each CSR file; none means the build cannot be cancelled.
  std::function<bool()> cancelled;
  // Each CSR file is read back and compared with the rows it was written from while they are
  // still in memory; the files that differ are listed in `issues`.
  bool check_written = false;
  std::vector<AdjacencyValidationIssue> issues;
  // With the check: the digest of every edge, taken from the out rows of "_all".
  std::string topology_fingerprint;
};

// The digest of a build's out rows of "_all", which nothing the build writes depends on: it may
// still be taken on a thread of its own while the caller goes on (publishing the index), and is
// waited for only where it is read. Read from one thread at a time.
class TopologyDigest final {
 public:
  // A digest already taken (empty: none was).
  static std::shared_ptr<TopologyDigest> ready(std::string value);
  // Takes `adjacency_out_rows_fingerprint` of `out_rows` beside the caller, or here when no
  // thread is free; the rows are let go once it is taken.
  static std::shared_ptr<TopologyDigest> beside(std::shared_ptr<const CsrAdjacency> out_rows);
  TopologyDigest(const TopologyDigest&) = delete;
  TopologyDigest& operator=(const TopologyDigest&) = delete;

  // Waits for the digest; empty when it could not be taken.
  const std::string& get();

 private:
  TopologyDigest() = default;
  std::string value_;
  // Last: joined before the value goes.
  std::optional<runtime::SideThread> taking_;
};

// An index a build has just written, with what it knows of it: a caller that holds the write
// slot need not read the topology again to check or describe it.
struct BuiltAdjacencyIndex {
  uint64_t topology_generation = 0;
  std::vector<AdjacencyManifestEntry> entries;
  // The CSR files whose contents read back differ from the rows built for them.
  std::vector<AdjacencyValidationIssue> issues;
  // `adjacency_topology_fingerprint` of the edges the index was built from, waited for here.
  const std::string& topology_fingerprint() const { return digest->get(); }
  std::shared_ptr<TopologyDigest> digest = TopologyDigest::ready({});
};

// The API error "operation was cancelled" (KW_CANCELLED).
KwError adjacency_build_cancelled();

// Writes the out and then the in CSR of one relation type and records their manifest rows.
Status write_relation_csr_pair(AdjacencyBuildContext& context, const std::string& relation_type,
                               const std::vector<EdgeTriple>& triples);

// Builds the whole index of the workspace's current topology generation and prunes the deltas
// it absorbed. `built_at` is microseconds since the Unix epoch, UTC.
Result<std::vector<AdjacencyManifestEntry>> build_adjacency_index(
    const std::filesystem::path& root, int64_t built_at);

// The same from the topology under `source_root` into `indexes/adjacency` under `target_root`
// (a staging directory), stopping with "operation was cancelled" when `cancelled` answers true
// at the start, before each CSR file, after the last one or after the manifest.
Result<std::vector<AdjacencyManifestEntry>> build_adjacency_index(
    const std::filesystem::path& source_root, const std::filesystem::path& target_root,
    int64_t built_at, const std::function<bool()>& cancelled);

// A file an index build is about to write, relative to its root, with the length it will have.
struct PlannedIndexFile {
  std::string relative;
  uint64_t size = 0;
};
// Hears the files of the index once they are known and before the rows are built; the build
// then writes exactly these (unless it fails).
using IndexPlanned = std::function<void(std::vector<PlannedIndexFile>)>;

// The same, reading each CSR file back as it is written (see `AdjacencyBuildContext`): the
// check of the staged index against its topology without deriving the rows a second time.
Result<BuiltAdjacencyIndex> build_checked_adjacency_index(
    const std::filesystem::path& source_root, const std::filesystem::path& target_root,
    int64_t built_at, const std::function<bool()>& cancelled, const IndexPlanned& planned = {});

}  // namespace kw::storage
