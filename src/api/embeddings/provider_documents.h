// The text a provider embeds for one node, and the source a provider space was computed from.
// A node's document is its selected string properties as compact JSON with keys in byte order;
// the source is two byte recipes, the label's membership and the selected values, digested
// with the search generation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "storage/embeddings/embedding_source.h"
#include "storage/text/text_rows.h"

namespace kw::api {

inline constexpr char kProviderDocumentFormat[] = "canonical-property-json-v1";
inline constexpr char kProviderMembershipRecipe[] = "provider-label-membership-v1";
inline constexpr char kProviderValuesRecipe[] = "provider-property-values-v1";

// Every member node of the label once, in the source read's order; `values` holds only the
// selected properties the node has.
using ProviderNodeInput = storage::TextDocument;

struct ProviderDocument {
  storage::NodeUuidBytes node_uuid{};
  std::string text;
  uint64_t input_tokens = 0;
  bool operator==(const ProviderDocument&) const = default;
};

// Success or the error that ends the work unchanged.
using ProviderCheck = std::function<Status()>;
using ProviderTokenCounter = std::function<Result<uint64_t>(std::string_view)>;

// Non-empty, without surrounding Unicode white space or control characters, and not
// node_uuid: a property name a provider or rerank request may select.
bool is_valid_graph_property_name(std::string_view name);

// {"a":"1","b":"x"}: no white space; only '"', '\' and controls below U+0020 are escaped.
std::string canonical_property_json(const std::map<std::string, std::string>& values);

// The session tokenizer's count: the UTF-8 bytes of the text, at least 1.
uint64_t utf8_byte_token_count(std::string_view text);

// One document per node that has a selected value, in input order. The check runs before each
// node and once after the last.
Result<std::vector<ProviderDocument>> build_provider_documents(
    std::span<const ProviderNodeInput> inputs, const ProviderTokenCounter& count,
    const ProviderCheck& check);
// The same with the session tokenizer's own count and no checks.
std::vector<ProviderDocument> build_provider_documents_estimated(
    std::span<const ProviderNodeInput> inputs);

// The two recipes, as the source fingerprint digests them.
struct ProviderSourceRecipes {
  std::string membership;
  std::string property_values;
  uint64_t eligible_uuids = 0;
};
ProviderSourceRecipes provider_source_recipes(std::span<const std::string> properties,
                                              std::span<const ProviderNodeInput> inputs);

// At most 256 parts, 64 MiB of recipe bytes and 1,000,000 eligible nodes.
storage::EmbeddingSourceLimits provider_source_limits();

storage::SearchResult<storage::EmbeddingSource> provider_source_fingerprint(
    const std::filesystem::path& workspace, std::span<const std::string> properties,
    std::span<const ProviderNodeInput> inputs);
// Runs `check` before each node's recipe bytes and between the fingerprint's own steps.
storage::SearchResult<storage::EmbeddingSource> provider_source_fingerprint_checked(
    const std::filesystem::path& workspace, std::span<const std::string> properties,
    std::span<const ProviderNodeInput> inputs, const storage::SourceCheck& check);

}  // namespace kw::api
