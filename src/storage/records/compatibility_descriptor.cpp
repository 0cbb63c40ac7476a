/*
 * Converts embedding compatibility descriptors between structs and canonical JSON, checks their
 * rules, and derives the compatibility id as the SHA-256 of that JSON. Decoding goes through a
 * process-wide memo to a bounded parse, a version check, a typed read and the rule checks, then
 * encodes the result again and demands the same bytes. The typed reader may skip unknown nested
 * keys because that last comparison refuses them. New descriptors should pass
 * validate_embedding_producer before their id is taken, since computing the id checks only the
 * encoded size.
 */
#include "storage/records/compatibility_descriptor.h"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "storage/records/embedding_text.h"
#include "contract/decoded_bytes_memo.h"
#include "contract/json/json_reader.h"

namespace kw::storage {

namespace {

// Entries must be lower case, because keys are lowered before the comparison. Names tied to one
// run or moment would give equal configurations different ids, and credentials have no place in an
// identity.
constexpr std::array<std::string_view, 19> kReservedKeys = {
    "access_token", "algorithm_run_uuid", "alias",         "api_key",       "apikey",
    "authorization", "committed_at",      "credential",    "credentials",   "generated_at",
    "generation_id", "password",          "refresh_token", "run_id",        "run_uuid",
    "secret",        "source_fingerprint", "timestamp",    "token"};

// This covers the top level; the tokenizer, chunking and producer objects have their own field
// lists. A new field must be added here, in read_descriptor and in to_json together, or the round
// trip fails.
constexpr std::array<std::string_view, 11> kDescriptorFields = {
    "schema_version", "producer",  "dimensions",      "value_type",   "normalization",
    "distance",       "tokenizer", "chunking",        "hyperparameters",
    "input_recipe",   "source_projection_recipe"};
constexpr std::array<std::string_view, 5> kTokenizerFields = {
    "identifier", "version", "count_class", "max_input_tokens", "normalization"};
constexpr std::array<std::string_view, 4> kChunkingFields = {
    "chunk_size_tokens", "overlap_tokens", "aggregation", "truncation_policy"};

// Indexed by the variant's position, so this list must keep the order of its alternatives.
// Reordering either one would write the wrong kind and change existing ids.
std::string_view producer_kind(const EmbeddingProducerIdentity& p) {
  static constexpr std::array<std::string_view, 5> kKinds = {"m18", "local", "callback", "remote",
                                                             "caller_supplied"};
  return kKinds[p.index()];
}

// The producer's fields in writer order, as pointers into `p` (const when `p` is).
template <typename Producer>
auto producer_fields(Producer& p) {
  using Text = std::conditional_t<std::is_const_v<Producer>, const std::string, std::string>;
  using List = std::vector<std::pair<std::string_view, Text*>>;
  // One table serves writing, reading and checking, so a field added here reaches all three. The
  // pointers refer into the alternative currently held and dangle once p is assigned another
  // producer or destroyed. The last branch takes the one remaining alternative, the
  // caller-supplied producer.
  return std::visit(
      [](auto& v) -> List {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, M18Producer>) {
          return {{"algorithm", &v.algorithm}, {"algorithm_version", &v.algorithm_version}};
        } else if constexpr (std::is_same_v<T, LocalProducer>) {
          return {{"implementation", &v.implementation},
                  {"model", &v.model},
                  {"revision", &v.revision},
                  {"contract_version", &v.contract_version}};
        } else if constexpr (std::is_same_v<T, CallbackProducer>) {
          return {{"callback_contract", &v.callback_contract},
                  {"contract_version", &v.contract_version}};
        } else if constexpr (std::is_same_v<T, RemoteProducer>) {
          return {{"provider", &v.provider},
                  {"model", &v.model},
                  {"revision", &v.revision},
                  {"response_contract_version", &v.response_contract_version}};
        } else {
          return {{"contract_version", &v.contract_version}};
        }
      },
      p);
}

std::string_view count_class_name(TokenCountClass c) {
  switch (c) {
    case TokenCountClass::kExactLocal: return "exact_local";
    case TokenCountClass::kProviderReported: return "provider_reported";
    case TokenCountClass::kApproximate: return "approximate";
  }
  // Reached only for a value outside the three enumerators; the switch has no default.
  return "exact_local";
}

// The output is what gets hashed, so any change to a key, a value's spelling or the rule for
// leaving out a member changes compatibility ids.
JsonValue to_json(const EmbeddingCompatibilityDescriptor& d) {
  JsonValue v = JsonValue::object();
  v["schema_version"] = d.schema_version;
  JsonValue producer = JsonValue::object();
  producer["kind"] = producer_kind(d.producer);
  for (const auto& [key, value] : producer_fields(d.producer)) producer[std::string(key)] = *value;
  v["producer"] = std::move(producer);
  v["dimensions"] = d.dimensions;
  // The struct's value type is not consulted: the format has one value type and one distance,
  // written as constants, and read_descriptor refuses others.
  v["value_type"] = "float32";
  v["normalization"] = d.normalization == EmbeddingNormalization::kL2 ? "l2" : "none";
  v["distance"] = "cosine";
  // An unset tokenizer or chunking is left out, not written as null. A file that spells out null
  // therefore cannot match its re-encoded bytes.
  if (d.tokenizer) {
    v["tokenizer"] = JsonValue{{"identifier", d.tokenizer->identifier},
                               {"version", d.tokenizer->version},
                               {"count_class", count_class_name(d.tokenizer->count_class)},
                               {"max_input_tokens", d.tokenizer->max_input_tokens},
                               {"normalization", d.tokenizer->normalization}};
  }
  if (d.chunking) {
    v["chunking"] = JsonValue{{"chunk_size_tokens", d.chunking->chunk_size_tokens},
                              {"overlap_tokens", d.chunking->overlap_tokens},
                              {"aggregation", d.chunking->aggregation},
                              {"truncation_policy", d.chunking->truncation_policy}};
  }
  v["hyperparameters"] = d.hyperparameters;
  v["input_recipe"] = d.input_recipe;
  v["source_projection_recipe"] = d.source_projection_recipe;
  return v;
}

JsonResult<std::string> enum_text(const FieldReader& r, std::string_view key) {
  auto v = r.required(key);
  if (!v) return std::unexpected(v.error());
  return json_enum_name(**v);
}

// Works in two steps: the kind selects which alternative to construct, then producer_fields
// supplies both the expected keys and the slots to fill.
JsonResult<EmbeddingProducerIdentity> read_producer(const JsonValue& v) {
  // The producer is tagged by its "kind" member; in array form the kind comes first.
  std::string kind;
  if (v.is_object()) {
    const auto it = v.find("kind");
    if (it == v.end() || !it->is_string()) return json_error("producer needs a string `kind`");
    kind = it->get<std::string>();
  } else if (v.is_array() && !v.empty() && v[0].is_string()) {
    kind = v[0].get<std::string>();
  } else {
    return json_error("producer must be an object");
  }
  EmbeddingProducerIdentity producer;
  if (kind == "m18") {
    producer = M18Producer{};
  } else if (kind == "local") {
    producer = LocalProducer{};
  } else if (kind == "callback") {
    producer = CallbackProducer{};
  } else if (kind == "remote") {
    producer = RemoteProducer{};
  } else if (kind == "caller_supplied") {
    producer = CallerSuppliedProducer{};
  } else {
    return json_error("unknown producer kind `" + kind + "`");
  }
  // These pointers lead into producer, so it must not be assigned again until the loop below has
  // filled them.
  const auto fields = producer_fields(producer);
  std::vector<std::string_view> names = {"kind"};
  for (const auto& f : fields) names.push_back(f.first);
  // Extra keys are tolerated by this reader, but they are lost on re-encoding, so
  // decode_descriptor_bytes still refuses a file that has them.
  auto r = FieldReader::open(v, names, UnknownKeys::kSkip);
  if (!r) return std::unexpected(r.error());
  for (const auto& [key, slot] : fields) {
    auto text = r->text(key);
    if (!text) return std::unexpected(text.error());
    *slot = std::move(*text);
  }
  return producer;
}

// Checks presence, types and known enum names, and stops at the first failure. Limits, such as
// non-zero dimensions or an overlap below the chunk size, are left to validate_embedding_producer.
JsonResult<EmbeddingCompatibilityDescriptor> read_descriptor(const JsonValue& v) {
  auto r = FieldReader::open(v, kDescriptorFields);
  if (!r) return std::unexpected(r.error());
  EmbeddingCompatibilityDescriptor d;
  auto version = r->u32("schema_version");
  if (!version) return std::unexpected(version.error());
  d.schema_version = *version;
  auto producer_value = r->required("producer");
  if (!producer_value) return std::unexpected(producer_value.error());
  auto producer = read_producer(**producer_value);
  if (!producer) return std::unexpected(producer.error());
  d.producer = std::move(*producer);
  auto dimensions = r->u32("dimensions");
  if (!dimensions) return std::unexpected(dimensions.error());
  d.dimensions = *dimensions;
  auto value_type = enum_text(*r, "value_type");
  if (!value_type) return std::unexpected(value_type.error());
  if (*value_type != "float32") return json_error("unknown value_type");
  auto normalization = enum_text(*r, "normalization");
  if (!normalization) return std::unexpected(normalization.error());
  if (*normalization == "none") {
    d.normalization = EmbeddingNormalization::kNone;
  } else if (*normalization == "l2") {
    d.normalization = EmbeddingNormalization::kL2;
  } else {
    return json_error("unknown normalization");
  }
  auto distance = enum_text(*r, "distance");
  if (!distance) return std::unexpected(distance.error());
  if (*distance != "cosine") return json_error("unknown distance");

  // Absence is allowed at this point. Whether the producer or the chunking needs a tokenizer is
  // decided later, when the whole descriptor is known.
  if (const JsonValue* t = r->optional("tokenizer")) {
    auto tr = FieldReader::open(*t, kTokenizerFields, UnknownKeys::kSkip);
    if (!tr) return std::unexpected(tr.error());
    TokenizerIdentity tok;
    auto identifier = tr->text("identifier");
    if (!identifier) return std::unexpected(identifier.error());
    auto tversion = tr->text("version");
    if (!tversion) return std::unexpected(tversion.error());
    auto count = enum_text(*tr, "count_class");
    if (!count) return std::unexpected(count.error());
    if (*count == "exact_local") {
      tok.count_class = TokenCountClass::kExactLocal;
    } else if (*count == "provider_reported") {
      tok.count_class = TokenCountClass::kProviderReported;
    } else if (*count == "approximate") {
      tok.count_class = TokenCountClass::kApproximate;
    } else {
      return json_error("unknown count_class");
    }
    auto max_tokens = tr->u64("max_input_tokens");
    if (!max_tokens) return std::unexpected(max_tokens.error());
    auto tnorm = tr->text("normalization");
    if (!tnorm) return std::unexpected(tnorm.error());
    tok.identifier = std::move(*identifier);
    tok.version = std::move(*tversion);
    tok.max_input_tokens = *max_tokens;
    tok.normalization = std::move(*tnorm);
    d.tokenizer = std::move(tok);
  }
  if (const JsonValue* c = r->optional("chunking")) {
    auto cr = FieldReader::open(*c, kChunkingFields, UnknownKeys::kSkip);
    if (!cr) return std::unexpected(cr.error());
    ChunkingIdentity chunk;
    auto size = cr->u64("chunk_size_tokens");
    if (!size) return std::unexpected(size.error());
    auto overlap = cr->u64("overlap_tokens");
    if (!overlap) return std::unexpected(overlap.error());
    auto aggregation = cr->text("aggregation");
    if (!aggregation) return std::unexpected(aggregation.error());
    auto policy = cr->text("truncation_policy");
    if (!policy) return std::unexpected(policy.error());
    chunk.chunk_size_tokens = *size;
    chunk.overlap_tokens = *overlap;
    chunk.aggregation = std::move(*aggregation);
    chunk.truncation_policy = std::move(*policy);
    d.chunking = std::move(chunk);
  }
  // The three maps are copied as they are, since their keys are open-ended;
  // validate_compatibility_map checks the contents afterwards. Unlike tokenizer and chunking they
  // are required, even when empty.
  for (auto [key, slot] : {std::pair{"hyperparameters", &d.hyperparameters},
                           std::pair{"input_recipe", &d.input_recipe},
                           std::pair{"source_projection_recipe", &d.source_projection_recipe}}) {
    auto map = r->required(key);
    if (!map) return std::unexpected(map.error());
    if (!(*map)->is_object()) return json_error(std::string(key) + " must be an object");
    *slot = **map;
  }
  return d;
}

}  // namespace

// Walks the value recursively and returns the first error. Strings and object keys go through the
// identity text check, while numbers, booleans and null have no rule of their own and pass.
SearchResult<void> validate_compatibility_json(std::string_view label, const JsonValue& value,
                                               int depth) {
  // The outermost value has depth 0, so a value exactly at the limit still passes and its children
  // do not. This also bounds the recursion.
  if (depth > kCompatibilityJsonDepthLimit)
    return search_invalid(label, "exceeds maximum JSON nesting depth");
  if (value.is_string()) return validate_identity_text(label, value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto r = validate_compatibility_json(label, element, depth + 1); !r) return r;
    }
    return {};
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (auto r = validate_identity_text(label, key); !r) return r;
      std::string lowered = key;
      // Only ASCII letters are lowered, so the result does not depend on the locale.
      for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      // The whole key must match, at whatever nesting level it appears: "API_Key" becomes
      // "api_key" and is refused, while "token_count" passes. Values are not compared with this
      // list.
      for (auto reserved : kReservedKeys) {
        if (lowered == reserved)
          return search_invalid(label, "reserved non-compatibility field " + key);
      }
      if (auto r = validate_compatibility_json(label, member, depth + 1); !r) return r;
    }
  }
  return {};
}

SearchResult<void> validate_compatibility_map(std::string_view label, const JsonValue& map,
                                              bool require_non_empty) {
  // The hyperparameters may be empty, but both recipes must say something, so their callers pass
  // true.
  if (require_non_empty && map.empty()) return search_invalid(label, "must not be empty");
  return validate_compatibility_json(label, map, 0);
}

// Returns the canonical bytes themselves, so hashing and exact comparison use the same text whose
// size was checked. A descriptor exactly at the limit passes.
SearchResult<std::string> validate_embedding_identity(const EmbeddingCompatibilityDescriptor& d) {
  std::string bytes = encode_json_value(to_json(d));
  if (bytes.size() > kDescriptorByteLimit) {
    return search_fail(SearchStorageError::invalid_selector(
        "embedding identity",
        std::to_string(bytes.size()) + " canonical JSON bytes exceeds " +
            std::to_string(kDescriptorByteLimit)));
  }
  return bytes;
}

// Takes the descriptor by value and returns the checked copy with its schema version set, so
// callers must go on with the result, not with their argument. The first broken rule ends the
// checks.
SearchResult<EmbeddingCompatibilityDescriptor> validate_embedding_producer(
    EmbeddingCompatibilityDescriptor d) {
// Returns from the enclosing function when the check failed. Given search_invalid, which builds an
// error, it is simply an early return with that message.
#define KW_CHECK(expr)                                \
  if (auto check = (expr); !check) return std::unexpected(check.error())
  for (const auto& [key, value] : producer_fields(d.producer)) {
    KW_CHECK(validate_identity_text(key, *value));
  }
  if (d.dimensions == 0)
    KW_CHECK(search_invalid("embedding dimensions", "must be greater than zero"));
  // Without a tokenizer there is no unit for chunk sizes, so chunking is refused. Remote producers
  // must declare a tokenizer even when they do not chunk; other producers may omit it.
  if (!d.tokenizer) {
    if (d.chunking) {
      KW_CHECK(search_invalid("embedding chunking", "requires an explicit tokenizer contract"));
    }
    if (std::holds_alternative<RemoteProducer>(d.producer)) {
      KW_CHECK(search_invalid("embedding tokenizer",
                              "remote producers require an explicit tokenizer contract"));
    }
  } else {
    const auto& t = *d.tokenizer;
    KW_CHECK(validate_identity_text("tokenizer identifier", t.identifier));
    KW_CHECK(validate_identity_text("tokenizer version", t.version));
    KW_CHECK(validate_identity_text("tokenizer normalization", t.normalization));
    if (t.max_input_tokens == 0) {
      KW_CHECK(search_invalid("tokenizer max_input_tokens", "must be greater than zero"));
    }
    if (d.chunking) {
      const auto& c = *d.chunking;
      // With an input limit of 512 tokens, chunk sizes 1 to 512 pass, while 0 and 513 are refused.
      if (c.chunk_size_tokens < 1 || c.chunk_size_tokens > t.max_input_tokens) {
        KW_CHECK(search_invalid("chunk_size_tokens", "must be within the tokenizer input limit"));
      }
      // Each chunk must advance by at least one token. For size 256, an overlap of 255 advances by
      // 1, while 256 would not advance at all.
      if (c.overlap_tokens >= c.chunk_size_tokens) {
        KW_CHECK(search_invalid("overlap_tokens", "must be smaller than chunk_size_tokens"));
      }
      KW_CHECK(validate_identity_text("chunk aggregation", c.aggregation));
      if (c.truncation_policy != "reject") {
        KW_CHECK(
            search_invalid("truncation_policy", "must be reject; silent truncation is forbidden"));
      }
    }
  }
  KW_CHECK(validate_compatibility_map("embedding hyperparameters", d.hyperparameters, false));
  KW_CHECK(validate_compatibility_map("embedding input recipe", d.input_recipe, true));
  KW_CHECK(validate_compatibility_map("embedding source projection recipe", d.source_projection_recipe,
                                      true));
  // Set before the identity check so that the size is measured on the form that will be stored and
  // hashed.
  d.schema_version = 1;
  KW_CHECK(validate_embedding_identity(d));
#undef KW_CHECK
  return d;
}

// Hashes the descriptor as given, including its schema version. Two descriptors share an id only
// if their canonical JSON is the same, so a changed recipe value gives a new id.
SearchResult<Sha256Digest> compatibility_id_of_descriptor(const EmbeddingCompatibilityDescriptor& d) {
  auto bytes = validate_embedding_identity(d);
  if (!bytes) return std::unexpected(bytes.error());
  return sha256(*bytes);
}

namespace {

DecodedBytesMemo<EmbeddingCompatibilityDescriptor>& decoded_descriptors() {
  // Allocated once and not deleted, so the memo stays usable while other static objects are
  // destroyed at exit. The function-local static makes its first construction thread-safe.
  static auto* const memo = new DecodedBytesMemo<EmbeddingCompatibilityDescriptor>();
  return *memo;
}
// Binding this reference during static initialization creates the memo at load time instead of on
// the first decode. Nothing reads it, hence the attribute.
[[maybe_unused]] DecodedBytesMemo<EmbeddingCompatibilityDescriptor>& g_descriptors_at_load =
    decoded_descriptors();

// Declared ahead because the public function below calls it before its definition.
SearchResult<EmbeddingCompatibilityDescriptor> decode_descriptor_bytes(
    const std::filesystem::path& path, std::string_view bytes);

}  // namespace

SearchResult<EmbeddingCompatibilityDescriptor> decode_compatibility_descriptor(
    const std::filesystem::path& path, std::string_view bytes) {
  // The path appears only in error messages; the descriptor itself depends on the bytes alone,
  // which is what lets the memo go by bytes.
  return decoded_descriptors().decode_once(
      bytes, [&](std::string_view b) { return decode_descriptor_bytes(path, b); });
}

namespace {

SearchResult<EmbeddingCompatibilityDescriptor> decode_descriptor_bytes(
    const std::filesystem::path& path, std::string_view bytes) {
  using E = SearchStorageError;
  // The size is tested before parsing, so oversized input costs no parse. It is reported as an
  // exhausted resource, not as a corrupt file.
  if (bytes.size() > kDescriptorByteLimit) {
    return search_fail(E::resource_exhausted("embedding_descriptor_bytes", kDescriptorByteLimit));
  }
  // Repeated keys keep the later value; the exact-bytes comparison then refuses the file.
  auto value = parse_json_value(bytes);
  if (!value) return search_fail(E::corrupt_manifest(path, value.error().message));
  if (!value->is_object()) return search_fail(E::corrupt_manifest(path, "expected a JSON object"));
  const auto version = value->find("schema_version");
  // The version is examined before the other fields, as another schema may have fields this reader
  // does not know.
  if (version == value->end() || !json_u64(*version)) {
    return search_fail(E::corrupt_manifest(path, "schema_version must be an unsigned integer"));
  }
  // A file with version 2 is reported as incompatible, with 2 found and 1 supported, rather than
  // as corrupt.
  if (const uint64_t found = *json_u64(*version); found != 1) {
    return search_fail(E::incompatible_manifest(path, found, 1));
  }
  auto raw = read_descriptor(*value);
  if (!raw) return search_fail(E::corrupt_manifest(path, raw.error().message));
  // A rule broken by stored bytes means a bad file, so the validation error is wrapped with the
  // path as corruption.
  auto validated = validate_embedding_producer(std::move(*raw));
  if (!validated) return search_fail(E::corrupt_manifest(path, validated.error().to_string()));
  auto canonical = validate_embedding_identity(*validated);
  // Encoding the validated form and comparing it refuses extra spaces, skipped keys and other
  // spellings. Accepted bytes are therefore exactly those that compatibility_id_of_descriptor
  // hashes.
  if (!canonical || *canonical != bytes) {
    return search_fail(E::corrupt_manifest(path, "descriptor bytes are not exact canonical JSON"));
  }
  return std::move(*validated);
}

}  // namespace

}  // namespace kw::storage
