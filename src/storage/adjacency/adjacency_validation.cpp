/*
 * Decides whether a stored adjacency index still matches the topology it was derived from. The
 * expected rows are rebuilt from the topology's edges and compared with each file named in the
 * manifest, after overlaying the deltas when the files are of an older generation. Inspection adds
 * a SHA-256 digest of the ordered edges on both sides and condenses the findings into one state
 * and reason. After a build there is a shorter path that reuses the build's own results while they
 * still agree with the disk, and falls back to the full inspection otherwise. Defects of the index
 * files are returned as findings, while failing to read the topology is an error.
 */
#include "storage/adjacency/adjacency_validation.h"

#include <algorithm>
#include <array>

#include "contract/hashing/sha256.h"
#include "storage/adjacency/adjacency_build.h"
#include "storage/adjacency/adjacency_delta.h"
#include "storage/adjacency/adjacency_files.h"
#include "storage/project/file_io.h"
#include "storage/topology/generation_counters.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// Turns rows back into triples, taking the row number as the source id, so it fits only a CSR of
// the out direction. Offsets 0, 2, 2, 3 give two triples with source 0, none with source 1 and one
// with source 2.
std::vector<EdgeTriple> expand_out(const CsrAdjacency& csr) {
  std::vector<EdgeTriple> triples;
  triples.reserve(csr.edge_ids.size());
  for (uint64_t r = 0; r < csr.node_count(); ++r) {
    for (uint64_t k = csr.offsets[r]; k < csr.offsets[r + 1]; ++k) {
      triples.push_back({r, csr.edge_ids[k], csr.neighbor_ids[k]});
    }
  }
  return triples;
}

using Issue = AdjacencyValidationIssue;

}  // namespace

Issue Issue::stale_generation(uint64_t manifest, uint64_t current) {
  Issue issue;
  issue.kind = Kind::kStaleGeneration;
  issue.manifest = manifest;
  issue.current = current;
  return issue;
}

Issue Issue::missing_csr(std::string rel, AdjacencyDirection direction) {
  Issue issue;
  issue.kind = Kind::kMissingCsr;
  issue.rel = std::move(rel);
  issue.direction = direction;
  return issue;
}

Issue Issue::unreadable_csr(std::string rel, AdjacencyDirection direction, std::string error) {
  // Borrows the relation and direction from `missing_csr`, then replaces the kind it set.
  Issue issue = missing_csr(std::move(rel), direction);
  issue.kind = Kind::kUnreadableCsr;
  issue.error = std::move(error);
  return issue;
}

Issue Issue::mismatch(std::string rel, AdjacencyDirection direction) {
  Issue issue = missing_csr(std::move(rel), direction);
  issue.kind = Kind::kMismatch;
  return issue;
}

std::string_view freshness_state_name(AdjacencyFreshnessState state) {
  switch (state) {
    case AdjacencyFreshnessState::kCurrent: return "current";
    case AdjacencyFreshnessState::kMissing: return "missing";
    case AdjacencyFreshnessState::kStale: return "stale";
    case AdjacencyFreshnessState::kIncompatible: return "incompatible";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new state is not handled.
  return "incompatible";
}

std::string_view freshness_reason_name(AdjacencyFreshnessReason reason) {
  switch (reason) {
    case AdjacencyFreshnessReason::kNotBuilt: return "not_built";
    case AdjacencyFreshnessReason::kMixedArtifactGeneration: return "mixed_artifact_generation";
    case AdjacencyFreshnessReason::kIncompleteDeltaChain: return "incomplete_delta_chain";
    case AdjacencyFreshnessReason::kMissingCsr: return "missing_csr";
    case AdjacencyFreshnessReason::kUnreadableArtifact: return "unreadable_artifact";
    case AdjacencyFreshnessReason::kContentMismatch: return "content_mismatch";
    case AdjacencyFreshnessReason::kFutureArtifactGeneration: return "future_artifact_generation";
  }
  return "content_mismatch";
}

namespace {

// This must remain the order in which out rows list their entries. Otherwise a sorted list and a
// CSR of the same edges would get different fingerprints.
bool triple_before(const EdgeTriple& a, const EdgeTriple& b) {
  if (a.src_id != b.src_id) return a.src_id < b.src_id;
  if (a.edge_id != b.edge_id) return a.edge_id < b.edge_id;
  return a.dst_id < b.dst_id;
}

// The digest of the triples `each(visit)` hands over in (source, edge, target) order.
template <typename Each>
std::string fingerprint_in_order(Each&& each) {
  // Hashed ahead of the data, with a zero byte to end it, so changing this text changes every
  // fingerprint.
  static constexpr std::string_view kDomain = "knotwright/adjacency-topology/v1";
  Sha256Hasher hasher;
  hasher.update(kDomain);
  // The length is given explicitly because a view made from the bare literal would stop at the
  // zero byte and be empty.
  hasher.update(std::string_view("\0", 1));
  // Filled by plain stores: a push per byte took about as long as the digest itself.
  constexpr size_t kChunk = 24 * 4096;
  std::vector<unsigned char> chunk(kChunk);
  size_t used = 0;
  const auto put = [&](uint64_t value) {
    // Lowest byte first whatever the machine's byte order, so 258 is stored as 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) chunk[used + i] = static_cast<unsigned char>(value >> (8 * i));
    used += 8;
  };
  each([&](uint64_t src, uint64_t edge, uint64_t dst) {
    put(src);
    put(edge);
    put(dst);
    if (used == kChunk) {
      hasher.update(std::span<const uint8_t>(chunk.data(), used));
      used = 0;
    }
  });
  // Hashes the remainder, which is empty when the number of triples is a multiple of 4096.
  hasher.update(std::span<const uint8_t>(chunk.data(), used));
  const Sha256Digest digest = hasher.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (const unsigned char byte : digest) {
    // High half first: the byte 0xa3 becomes "a3". The result is the prefix followed by 64 digits.
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

}  // namespace

std::string adjacency_topology_fingerprint(const std::vector<EdgeTriple>& triples) {
  // Triples already in order are hashed directly, which saves building a CSR. Both ways give the
  // same digest, so the caller's order does not matter.
  if (std::is_sorted(triples.begin(), triples.end(), triple_before)) {
    return fingerprint_in_order([&](auto&& visit) {
      for (const EdgeTriple& t : triples) visit(t.src_id, t.edge_id, t.dst_id);
    });
  }
  // The out rows are the triples ordered by source, then edge id and target: the counting
  // placement of the rows is the sort.
  return adjacency_out_rows_fingerprint(build_csr(triples, AdjacencyDirection::kOut));
}

// Expects rows of the out direction, each ordered by edge id and then target. The order is not
// checked, and other rows would give a digest that cannot be compared with that of a triple list.
std::string adjacency_out_rows_fingerprint(const CsrAdjacency& csr) {
  return fingerprint_in_order([&](auto&& visit) {
    for (uint64_t r = 0; r < csr.node_count(); ++r) {
      for (uint64_t k = csr.offsets[r]; k < csr.offsets[r + 1]; ++k) {
        visit(r, csr.edge_ids[k], csr.neighbor_ids[k]);
      }
    }
  });
}

namespace {

// `known`: the topology's edges when the caller has just read them.
Result<std::vector<Issue>> validate_index(const fs::path& topology_root,
                                          const fs::path& index_root, const TopologyEdges* known) {
  // The manifest, deltas and CSR files come from `index_root`, the generation and edges from
  // `topology_root`.
  KW_ASSIGN_OR_RETURN(const auto manifest, read_adjacency_manifest(index_root));
  std::vector<Issue> issues;
  // No entries means no issues, so an empty result does not show that an index exists.
  // `inspect_adjacency_index` handles that case before it calls this.
  if (manifest.empty()) return issues;
  KW_ASSIGN_OR_RETURN(const uint64_t current, read_topology_generation(topology_root));
  const uint64_t first = manifest.front().topology_generation;
  // Deltas can be overlaid only from one common base, so a manifest of mixed generations gets no
  // chain.
  const bool uniform = std::all_of(manifest.begin(), manifest.end(), [&](const auto& e) {
    return e.topology_generation == first;
  });
  std::optional<std::vector<AdjacencyDelta>> chain;
  if (uniform && first < current) {
    // Files of generation 7 under a topology of generation 9 need the deltas 8 and 9. Without a
    // full chain the index is reported stale, and the files are still compared below as they
    // stand.
    chain = load_deltas(index_root, first, current);
    if (!chain) issues.push_back(Issue::stale_generation(first, current));
  } else {
    for (const auto& e : manifest) {
      if (e.topology_generation != current) {
        issues.push_back(Issue::stale_generation(e.topology_generation, current));
        // One stale entry is enough; the others would repeat the same finding.
        break;
      }
    }
  }
  TopologyEdges read;
  if (known == nullptr) {
    KW_ASSIGN_OR_RETURN(read, read_topology_edges(topology_root));
  }
  const TopologyEdges& edges = known != nullptr ? *known : read;
  // Static because `triples` may point at it. A relation type in the manifest that the topology no
  // longer has is compared with a CSR built from no edges.
  static const std::vector<EdgeTriple> kNone;
  for (const auto& entry : manifest) {
    const std::vector<EdgeTriple>* triples = &kNone;
    if (entry.relation_type == kAllRelations) {
      triples = &edges.all;
    } else if (const auto it = edges.by_relation_type.find(entry.relation_type);
               it != edges.by_relation_type.end()) {
      triples = &it->second;
    }
    const CsrAdjacency expected = build_csr(*triples, entry.direction);
    const fs::path file = adjacency_file_path(index_root, entry.relation_type, entry.direction);
    if (!path_exists(file)) {
      issues.push_back(Issue::missing_csr(entry.relation_type, entry.direction));
      // A missing or unreadable file does not end the check, so the result covers each entry of
      // the manifest.
      continue;
    }
    auto stored = read_csr_file(file);
    if (!stored) {
      issues.push_back(
          Issue::unreadable_csr(entry.relation_type, entry.direction, stored.error().to_string()));
      continue;
    }
    // The file itself is not changed; the deltas are applied to the copy in memory, which then has
    // to equal the rebuilt rows.
    if (chain) *stored = overlay_deltas(*stored, entry.relation_type, entry.direction, *chain);
    if (!(*stored == expected)) issues.push_back(Issue::mismatch(entry.relation_type, entry.direction));
  }
  return issues;
}

}  // namespace

Result<std::vector<Issue>> validate_adjacency_index(const fs::path& topology_root,
                                                     const fs::path& index_root) {
  return validate_index(topology_root, index_root, nullptr);
}

Result<AdjacencyFreshnessReport> inspect_adjacency_index(const fs::path& root) {
  using State = AdjacencyFreshnessState;
  using Reason = AdjacencyFreshnessReason;
  KW_ASSIGN_OR_RETURN(const uint64_t current, read_topology_generation(root));
  KW_ASSIGN_OR_RETURN(const TopologyEdges edges, read_topology_edges(root));
  AdjacencyFreshnessReport report;
  report.source_topology_generation = current;
  report.source_topology_fingerprint = adjacency_topology_fingerprint(edges.all);
  // Returns the report as filled so far, so an early verdict still carries the topology's
  // generation and fingerprint.
  const auto verdict = [&](State state, Reason reason) {
    report.state = state;
    report.reason = reason;
    return report;
  };

  const auto manifest = read_adjacency_manifest(root);
  // An unreadable manifest is a finding about the index, not a failure of the inspection.
  if (!manifest) return verdict(State::kIncompatible, Reason::kUnreadableArtifact);
  if (manifest->empty()) {
    // An empty list has two causes: no manifest file means the index was never built, while a file
    // without rows counts as an unreadable artifact.
    if (!path_exists(adjacency_manifest_path(root))) {
      return verdict(State::kMissing, Reason::kNotBuilt);
    }
    return verdict(State::kIncompatible, Reason::kUnreadableArtifact);
  }
  const uint64_t source = manifest->front().topology_generation;
  for (const auto& e : *manifest) {
    if (e.topology_generation != source) {
      return verdict(State::kIncompatible, Reason::kMixedArtifactGeneration);
    }
  }
  report.artifact_source_generation = source;
  // Tested before loading deltas, because a chain runs from an older base up to the current
  // generation.
  if (source > current) return verdict(State::kIncompatible, Reason::kFutureArtifactGeneration);
  const auto chain = load_deltas(root, source, current);
  if (!chain) return verdict(State::kStale, Reason::kIncompleteDeltaChain);
  report.artifact_effective_generation = current;
  // This file is the one digested because it covers the edges of all relation types, with the
  // source as row number, as the topology's fingerprint does.
  const fs::path all_out = adjacency_file_path(root, kAllRelations, AdjacencyDirection::kOut);
  if (!path_exists(all_out)) return verdict(State::kIncompatible, Reason::kMissingCsr);
  const auto stored = read_csr_file(all_out);
  if (!stored) return verdict(State::kIncompatible, Reason::kUnreadableArtifact);

  const CsrAdjacency overlaid =
      overlay_deltas(*stored, kAllRelations, AdjacencyDirection::kOut, *chain);
  const std::string artifact = adjacency_topology_fingerprint(expand_out(overlaid));
  report.artifact_fingerprint = artifact;
  // The edges read above are the topology the index is checked against.
  KW_ASSIGN_OR_RETURN(const auto issues, validate_index(root, root, &edges));
  if (!issues.empty()) {
    // The first issue decides the reason. `validate_index` puts a generation issue ahead of those
    // about files, so it wins when both are present.
    switch (issues.front().kind) {
      case Issue::Kind::kStaleGeneration: report.reason = Reason::kIncompleteDeltaChain; break;
      case Issue::Kind::kMissingCsr: report.reason = Reason::kMissingCsr; break;
      case Issue::Kind::kUnreadableCsr: report.reason = Reason::kUnreadableArtifact; break;
      case Issue::Kind::kMismatch: report.reason = Reason::kContentMismatch; break;
    }
  }
  if (artifact != report.source_topology_fingerprint) {
    report.state = State::kIncompatible;
    // A reason found by the validation is more specific and is kept.
    if (!report.reason) report.reason = Reason::kContentMismatch;
  } else {
    // Equal digests alone are not enough: they cover just the out rows of all relations, so a
    // damaged file of the in direction shows up only through the issues.
    report.state = report.reason ? State::kIncompatible : State::kCurrent;
  }
  return report;
}

Result<AdjacencyFreshnessReport> inspect_built_adjacency_index(const fs::path& root,
                                                               const BuiltAdjacencyIndex& built) {
  KW_ASSIGN_OR_RETURN(const uint64_t current, read_topology_generation(root));
  // A topology that has moved on, a build that found issues or a missing digest rules out the
  // short path.
  if (current != built.topology_generation || !built.issues.empty() ||
      built.topology_fingerprint().empty()) {
    return inspect_adjacency_index(root);
  }
  const auto manifest = read_adjacency_manifest(root);
  // The entries must be equal in order and in every field, the build time included, so a manifest
  // from another build normally leads to the full inspection.
  if (!manifest || *manifest != built.entries || manifest->empty()) {
    return inspect_adjacency_index(root);
  }
  for (const auto& entry : *manifest) {
    if (!path_exists(adjacency_file_path(root, entry.relation_type, entry.direction))) {
      return inspect_adjacency_index(root);
    }
  }
  // Every file read back equal to rows derived from this generation's topology, and the
  // manifest is of this generation: no delta applies, so the artifact's digest is the
  // topology's.
  AdjacencyFreshnessReport report;
  report.state = AdjacencyFreshnessState::kCurrent;
  report.source_topology_generation = current;
  report.source_topology_fingerprint = built.topology_fingerprint();
  report.artifact_source_generation = current;
  report.artifact_effective_generation = current;
  report.artifact_fingerprint = built.topology_fingerprint();
  return report;
}

}  // namespace kw::storage
