/*
 * Builds the source record that ties an embedding generation to the workspace state it came from.
 * The caller's limits and the sizes of both part lists are judged before anything is hashed; then
 * each list becomes one digest, the search generation counter is read from the workspace, and
 * embedding_current_source combines these with the UUID count. Failures to read the counter or to
 * understand a fingerprint come out as source snapshot errors, and an exceeded limit as resource
 * exhaustion.
 */
#include "storage/embeddings/embedding_source.h"

#include <limits>

#include "storage/records/embedding_generation_manifest.h"
#include "storage/search/source_fingerprint.h"
#include "storage/topology/generation_counters.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;

}  // namespace

// Zero is refused as a bad selector, so a misconfigured limit is not reported later as exhaustion
// by the first part or UUID that meets it.
SearchResult<void> embedding_source_limits(const EmbeddingSourceLimits& limits) {
  const auto zero = [](std::string reason) {
    return search_fail(E::invalid_selector("embedding source limits", std::move(reason)));
  };
  if (limits.parts == 0) return zero("parts must be positive");
  if (limits.bytes == 0) return zero("bytes must be positive");
  if (limits.eligible_uuids == 0) return zero("eligible_uuids must be positive");
  return {};
}

SearchResult<Sha256Digest> source_parts_digest(const std::vector<SourcePart>& parts) {
  std::vector<SearchSourcePart> named;
  named.reserve(parts.size());
  for (const auto& p : parts) named.push_back(SearchSourcePart{p.name, p.bytes});
  auto text = search_source_fingerprint(named);
  if (!text) return std::unexpected(text.error());
  constexpr std::string_view kPrefix = "kw-fnv1a256:";
  if (text->size() < kPrefix.size() || !text->starts_with(kPrefix)) {
    return search_fail(E::source_snapshot("canonical fingerprint used an unexpected domain"));
  }
  // The prefix is 12 characters, so the whole text must be 76: the remaining 64 hexadecimal digits
  // fill the 32 bytes of the digest. The result is parsed from this text, not hashed again here.
  if (text->size() != kPrefix.size() + 64) {
    return search_fail(E::source_snapshot("canonical fingerprint used an unexpected width"));
  }
  auto digest = parse_digest_hex(std::string_view(*text).substr(kPrefix.size()));
  if (!digest) {
    return search_fail(E::source_snapshot("canonical fingerprint was not lowercase hexadecimal"));
  }
  return *digest;
}

SearchStorageError source_snapshot_error(const KwError& error) {
  return E::source_snapshot(error.to_string());
}

SearchResult<uint64_t> current_search_generation(const std::filesystem::path& workspace) {
  auto counter = read_search_generation(workspace);
  if (!counter) return search_fail(source_snapshot_error(counter.error()));
  return *counter;
}

// The check runs on entry, before each part is counted and after each costly step, and its error
// is returned unchanged. An unset check counts as success. The part bytes are views, so the
// caller's buffers must live until this returns.
SearchResult<EmbeddingSource> embedding_source_from_parts(
    const std::filesystem::path& workspace, const std::vector<SourcePart>& label_parts,
    const std::vector<SourcePart>& dependency_parts, uint64_t eligible_uuid_count,
    const EmbeddingSourceLimits& limits, const SourceCheck& check) {
  const auto run_check = [&]() -> SearchResult<void> {
    if (check) return check();
    return {};
  };
  if (auto c = run_check(); !c) return std::unexpected(c.error());
  if (auto l = embedding_source_limits(limits); !l) return std::unexpected(l.error());
  if (eligible_uuid_count > limits.eligible_uuids) {
    return search_fail(
        E::resource_exhausted("embedding_source_eligible_uuids", limits.eligible_uuids));
  }
  // Both lists share one allowance and the limit itself is allowed: with the default 256, 200
  // label parts leave room for 56 dependency parts.
  if (label_parts.size() + dependency_parts.size() > limits.parts) {
    return search_fail(E::resource_exhausted("embedding_source_parts", limits.parts));
  }
  uint64_t total = 0;
  for (const auto* list : {&label_parts, &dependency_parts}) {
    for (const auto& p : *list) {
      if (auto c = run_check(); !c) return std::unexpected(c.error());
      const uint64_t own = p.name.size() + p.bytes.size();
      // The order matters: the last sum is formed only once it cannot wrap. Names count as well as
      // contents. Under the default limit, a total of 67,108,800 still admits a 4-byte name with
      // 60 bytes, reaching 67,108,864 exactly; 61 bytes would fail.
      if (own < p.name.size() || total > std::numeric_limits<uint64_t>::max() - own ||
          total + own > limits.bytes) {
        return search_fail(E::resource_exhausted("embedding_source_bytes", limits.bytes));
      }
      total += own;
    }
  }
  auto label = source_parts_digest(label_parts);
  if (!label) return std::unexpected(label.error());
  if (auto c = run_check(); !c) return std::unexpected(c.error());
  auto dependency = source_parts_digest(dependency_parts);
  if (!dependency) return std::unexpected(dependency.error());
  if (auto c = run_check(); !c) return std::unexpected(c.error());
  // Read after both digests. The caller answers for the parts belonging to this counter value,
  // since nothing here compares them.
  auto generation = current_search_generation(workspace);
  if (!generation) return std::unexpected(generation.error());
  if (auto c = run_check(); !c) return std::unexpected(c.error());
  return embedding_current_source(*generation, *label, *dependency, eligible_uuid_count);
}

SearchResult<EmbeddingSource> projection_source(const std::filesystem::path& workspace,
                                                std::string_view projection,
                                                std::string_view bytes,
                                                uint64_t eligible_uuid_count) {
  return embedding_source_from_parts(workspace, {SourcePart{std::string(projection), bytes}}, {},
                                     eligible_uuid_count, EmbeddingSourceLimits{});
}

SearchResult<EmbeddingSource> projection_source_again(const std::filesystem::path& workspace,
                                                      const EmbeddingSource& earlier) {
  // No bytes are hashed, so taking the source again costs one counter read.
  auto generation = current_search_generation(workspace);
  if (!generation) return std::unexpected(generation.error());
  return embedding_current_source(*generation, earlier.label_membership_digest,
                                  earlier.dependency_input_digest, earlier.eligible_uuid_count);
}

}  // namespace kw::storage
