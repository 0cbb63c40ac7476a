// space.json: the compatibility descriptor that identifies an embedding space. Its SHA-256 is
// the space's compatibility id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "contract/hashing/sha256.h"
#include "contract/json/json_writer.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

// The limit is inclusive: a descriptor whose canonical bytes come to exactly 65536 still fits.
inline constexpr uint64_t kDescriptorByteLimit = 65'536;
inline constexpr int kCompatibilityJsonDepthLimit = 32;

struct M18Producer {
  std::string algorithm;
  std::string algorithm_version;
  bool operator==(const M18Producer&) const = default;
};
struct LocalProducer {
  std::string implementation;
  std::string model;
  std::string revision;
  std::string contract_version;
  bool operator==(const LocalProducer&) const = default;
};
struct CallbackProducer {
  std::string callback_contract;
  std::string contract_version;
  bool operator==(const CallbackProducer&) const = default;
};
struct RemoteProducer {
  std::string provider;
  std::string model;
  std::string revision;
  std::string response_contract_version;
  bool operator==(const RemoteProducer&) const = default;
};
struct CallerSuppliedProducer {
  // Prefilled, so two default-built values compare equal. A change to this text makes new values
  // unequal to ones that carry the old text.
  std::string contract_version = "knotwright_binding_caller_v1";
  bool operator==(const CallerSuppliedProducer&) const = default;
};

using EmbeddingProducerIdentity =
    std::variant<M18Producer, LocalProducer, CallbackProducer, RemoteProducer, CallerSuppliedProducer>;

enum class EmbeddingValueType : uint8_t { kFloat32 };
enum class EmbeddingDistance : uint8_t { kCosine };
enum class EmbeddingNormalization : uint8_t { kNone, kL2 };
enum class TokenCountClass : uint8_t { kExactLocal, kProviderReported, kApproximate };

struct TokenizerIdentity {
  std::string identifier;
  std::string version;
  TokenCountClass count_class = TokenCountClass::kExactLocal;
  uint64_t max_input_tokens = 0;
  std::string normalization;
  bool operator==(const TokenizerIdentity&) const = default;
};

struct ChunkingIdentity {
  uint64_t chunk_size_tokens = 0;
  uint64_t overlap_tokens = 0;
  std::string aggregation;
  std::string truncation_policy = "reject";
  bool operator==(const ChunkingIdentity&) const = default;
};

// Equality goes member by member, and for the producer also by kind: a LocalProducer and a
// RemoteProducer with the same four strings are unequal, because the variant holds different
// alternatives. The operator is defaulted, so a new member joins the comparison without further
// code.
struct EmbeddingCompatibilityDescriptor {
  uint32_t schema_version = 1;
  // Starts as an M18Producer with empty strings, since a variant default-constructs its first
  // alternative. Reordering the alternatives would change that starting value.
  EmbeddingProducerIdentity producer;
  // Zero until it is set. A generation manifest must have a dimension above zero, so a descriptor
  // left at 0 can match no valid manifest.
  uint32_t dimensions = 0;
  EmbeddingValueType value_type = EmbeddingValueType::kFloat32;
  EmbeddingNormalization normalization = EmbeddingNormalization::kNone;
  EmbeddingDistance distance = EmbeddingDistance::kCosine;
  // An absent tokenizer is unequal to a present one with default fields, so leaving it out and
  // filling it with defaults are two different identities. The same holds for chunking.
  std::optional<TokenizerIdentity> tokenizer;
  std::optional<ChunkingIdentity> chunking;
  // This and the next two members start as an empty object, not as JSON null, so an unfilled
  // descriptor still holds maps.
  JsonValue hyperparameters = JsonValue::object();
  JsonValue input_recipe = JsonValue::object();
  JsonValue source_projection_recipe = JsonValue::object();

  bool operator==(const EmbeddingCompatibilityDescriptor&) const = default;
};

// Checks every identity field; returns the descriptor with schema version 1.
SearchResult<EmbeddingCompatibilityDescriptor> validate_embedding_producer(
    EmbeddingCompatibilityDescriptor descriptor);
// The canonical bytes (sorted keys at every level, no white space), at most 65536.
SearchResult<std::string> validate_embedding_identity(const EmbeddingCompatibilityDescriptor& descriptor);
// The id depends on the descriptor's bytes, so a changed key name or default gives another id,
// which catalog entries and manifests holding the old one do not match.
SearchResult<Sha256Digest> compatibility_id_of_descriptor(
    const EmbeddingCompatibilityDescriptor& descriptor);
SearchResult<EmbeddingCompatibilityDescriptor> decode_compatibility_descriptor(
    const std::filesystem::path& path, std::string_view bytes);

SearchResult<void> validate_compatibility_json(std::string_view label, const JsonValue& value,
                                               int depth);
SearchResult<void> validate_compatibility_map(std::string_view label, const JsonValue& map,
                                              bool require_non_empty);

}  // namespace kw::storage
