/*
 * Builds, encodes, decodes and compares the manifest of a search index. validate_search_manifest
 * is the common gate: the decoder sends parsed fields through it, and the freshness check uses it
 * to build the manifest that a current request would expect. Decoding demands that stored
 * selectors and version texts are already normalized, so manifests and keys can be compared by
 * plain equality. Bad stored content is reported as a corrupt manifest at the caller's path, while
 * excess size, another manifest version and staleness have errors of their own.
 */
#include "storage/search/search_manifest.h"

#include "contract/json/json_reader.h"
#include "contract/json/json_writer.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;

constexpr std::string_view kFingerprintPrefix = "kw-fnv1a256:";

bool is_search_fingerprint(std::string_view text) {
  // The exact length is settled first, so the loop sees 64 characters. Upper-case digits are
  // refused because fingerprints are compared as text, where A and a would differ.
  if (text.size() != kFingerprintPrefix.size() + 64 || !text.starts_with(kFingerprintPrefix)) {
    return false;
  }
  for (const char c : text.substr(kFingerprintPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

SearchArtifactKey SearchIndexManifest::key() const {
  // Absent properties become an empty list, which is what canonical_vector_key puts in a vector
  // key, so the result compares equal to one built from the same selectors.
  return SearchArtifactKey{index_kind, label, properties.value_or(std::vector<std::string>{}),
                           space};
}

// The selectors in the key are copied as they stand; what is checked here is the two version
// texts, the fingerprint and the dimension.
SearchResult<SearchIndexManifest> validate_search_manifest(const SearchArtifactKey& key,
                                                           std::string_view backend_version,
                                                           std::string_view contract_version,
                                                           std::optional<uint32_t> dimension,
                                                           const SearchSourceIdentity& source,
                                                           bool completed) {
  auto backend = validate_bounded_selector_text("backend_version", backend_version);
  if (!backend) return std::unexpected(backend.error());
  auto contract = validate_bounded_selector_text("contract_version", contract_version);
  if (!contract) return std::unexpected(contract.error());
  if (!is_search_fingerprint(source.fingerprint)) {
    return search_fail(E::invalid_selector(
        "source_fingerprint", "must be kw-fnv1a256 followed by 64 lowercase hexadecimal digits"));
  }
  // Kind and dimension must agree: a vector manifest without a dimension or with 0 fails, and a
  // text manifest fails with any dimension, 0 included.
  if (key.kind == SearchIndexKind::kVector) {
    if (!dimension || *dimension == 0) {
      return search_fail(
          E::invalid_selector("dimension", "vector manifests require a non-zero dimension"));
    }
  } else if (dimension) {
    return search_fail(E::invalid_selector("dimension", "text manifests omit dimension"));
  }
  SearchIndexManifest m;
  m.index_kind = key.kind;
  m.backend_version = std::move(*backend);
  m.label = key.label;
  // The selector of the other kind stays unset rather than empty. The encoder omits unset members,
  // and the decoder refuses a manifest that carries the wrong one.
  if (key.kind == SearchIndexKind::kText) {
    m.properties = key.properties;
  } else {
    m.space = key.space;
  }
  m.dimension = dimension;
  m.source_generation = source.generation;
  m.source_fingerprint = source.fingerprint;
  m.contract_version = std::move(*contract);
  m.completed = completed;
  return m;
}

SearchResult<std::string> encode_search_manifest(const SearchIndexManifest& m) {
  JsonWriter w;
  // The calls follow the byte order of the member names, optional ones included, so a new member
  // belongs at its sorted place and not at the end.
  w.begin_object()
      .field("backend_version", m.backend_version)
      .field_bool("completed", m.completed)
      .field("contract_version", m.contract_version);
  if (m.dimension) w.field_u64("dimension", *m.dimension);
  w.field("index_kind", search_index_kind_name(m.index_kind))
      .field("label", m.label)
      .field_u64("manifest_version", m.manifest_version);
  if (m.properties) {
    w.key("properties").begin_array();
    for (const auto& p : *m.properties) w.string(p);
    w.end_array();
  }
  w.field("source_fingerprint", m.source_fingerprint)
      .field_u64("source_generation", m.source_generation);
  if (m.space) w.field("space", *m.space);
  w.end_object();
  return std::move(w).take();
}

SearchResult<SearchIndexManifest> decode_search_manifest(const std::filesystem::path& path,
                                                         std::string_view bytes) {
  const auto corrupt = [&](std::string reason) {
    return search_fail(E::corrupt_manifest(path, std::move(reason)));
  };
  // Checked before parsing, so oversized input costs no parse. Exactly 65,536 bytes still pass.
  if (bytes.size() > kSearchManifestBytes) {
    return search_fail(E::resource_exhausted("manifest_bytes", kSearchManifestBytes));
  }
  auto parsed = parse_json_value(bytes);
  if (!parsed) return corrupt(parsed.error().message);
  const JsonValue& v = *parsed;
  if (!v.is_object()) return corrupt("expected a JSON object");
  // The pointer leads into the parsed value and is good as long as that lives; null means the
  // member is absent, which is not the same as a JSON null.
  const auto member = [&v](std::string_view name) -> const JsonValue* {
    const auto it = v.find(std::string(name));
    return it == v.end() ? nullptr : &*it;
  };
  const auto required_text = [&](std::string_view name) -> SearchResult<std::string> {
    const JsonValue* m = member(name);
    if (!m || !m->is_string()) return corrupt("missing or non-string " + std::string(name));
    return m->get<std::string>();
  };
  const auto required_u64 = [&](std::string_view name) -> SearchResult<uint64_t> {
    const JsonValue* m = member(name);
    if (!m || !m->is_number_unsigned()) return corrupt("missing or non-u64 " + std::string(name));
    return m->get<uint64_t>();
  };

  // Settled before the other members are looked at, so a manifest of another version is reported
  // as incompatible and not as corrupt over a member that it lays out differently.
  auto version = required_u64("manifest_version");
  if (!version) return std::unexpected(version.error());
  if (*version != kSearchManifestVersion) {
    return search_fail(E::incompatible_manifest(path, *version, kSearchManifestVersion));
  }
  auto kind_text = required_text("index_kind");
  if (!kind_text) return std::unexpected(kind_text.error());
  SearchIndexKind kind;
  if (*kind_text == "text") {
    kind = SearchIndexKind::kText;
  } else if (*kind_text == "vector") {
    kind = SearchIndexKind::kVector;
  } else {
    return corrupt("unknown index_kind " + quote_selector_text(*kind_text));
  }
  auto label = required_text("label");
  if (!label) return std::unexpected(label.error());
  std::optional<std::vector<std::string>> properties;
  if (const JsonValue* m = member("properties")) {
    if (!m->is_array()) return corrupt("properties must be an array");
    properties.emplace();
    for (const auto& element : *m) {
      if (!element.is_string()) return corrupt("properties must contain strings");
      properties->push_back(element.get<std::string>());
    }
  }
  std::optional<std::string> space;
  if (const JsonValue* m = member("space")) {
    if (!m->is_string()) return corrupt("space must be a string");
    space = m->get<std::string>();
  }
  // The error is a mere starting value: each branch below either returns or assigns the key before
  // it is read.
  SearchResult<SearchArtifactKey> key = std::unexpected(E::cancelled());
  if (kind == SearchIndexKind::kVector) {
    if (!space) return corrupt("vector manifest omits space");
    key = canonical_vector_key(*label, *space);
  } else {
    if (!properties) return corrupt("text manifest omits properties");
    key = canonical_text_key(*label, std::span<const std::string>(*properties));
  }
  if (!key) return corrupt(key.error().to_string());
  // The canonical builders repair what they are given, so the result is compared with the stored
  // text to find out whether a repair was needed. Properties stored as b, a come back as a, b and
  // are refused. A selector that belongs to the other kind is refused here as well.
  const bool canonical =
      key->label == *label &&
      (kind == SearchIndexKind::kVector ? !properties && key->space == space
                                        : !space && key->properties == *properties);
  if (!canonical) return corrupt("artifact selectors are not in canonical normalized order");
  auto backend = required_text("backend_version");
  if (!backend) return std::unexpected(backend.error());
  auto contract = required_text("contract_version");
  if (!contract) return std::unexpected(contract.error());
  std::optional<uint32_t> dimension;
  if (const JsonValue* m = member("dimension")) {
    if (!m->is_number_unsigned()) return corrupt("dimension must be a u64");
    // Read at full width before narrowing; otherwise 4294967296 would turn into 0 instead of being
    // refused as out of range.
    const auto d = m->get<uint64_t>();
    if (d > UINT32_MAX) return corrupt("dimension exceeds u32 range");
    dimension = static_cast<uint32_t>(d);
  }
  auto generation = required_u64("source_generation");
  if (!generation) return std::unexpected(generation.error());
  auto fingerprint = required_text("source_fingerprint");
  if (!fingerprint) return std::unexpected(fingerprint.error());
  const JsonValue* completed = member("completed");
  if (!completed || !completed->is_boolean()) return corrupt("missing or non-boolean completed");
  auto manifest = validate_search_manifest(*key, *backend, *contract, dimension,
                                           {*fingerprint, *generation}, completed->get<bool>());
  // The validator speaks of invalid selectors, as for a request. Wrapping its text as corrupt
  // tells the caller that the stored file is at fault and not the arguments.
  if (!manifest) return corrupt(manifest.error().to_string());
  // Validation trims these texts, so a difference means that the file held outer white space.
  if (manifest->backend_version != *backend || manifest->contract_version != *contract) {
    return corrupt("version fields are not normalized");
  }
  return manifest;
}

SearchResult<void> check_search_freshness(const SearchIndexManifest& published,
                                          const SearchArtifactKey& key,
                                          std::string_view backend_version,
                                          std::string_view contract_version,
                                          std::optional<uint32_t> dimension,
                                          const SearchSourceIdentity& current) {
  // Building the expected manifest first normalizes the requested versions, and an invalid request
  // gets its own error instead of being called stale.
  auto expected =
      validate_search_manifest(key, backend_version, contract_version, dimension, current, true);
  if (!expected) return std::unexpected(expected.error());
  const auto stale = [](std::string reason) { return search_fail(E::stale(std::move(reason))); };
  if (!published.completed) return stale("manifest is incomplete");
  // The key is compared before versions and source, so a manifest of another artifact is named as
  // such and not by some later difference.
  if (published.index_kind != expected->index_kind || published.label != expected->label ||
      published.properties != expected->properties || published.space != expected->space) {
    return stale("normalized artifact key changed");
  }
  if (published.backend_version != expected->backend_version) {
    return stale("backend version changed");
  }
  if (published.contract_version != expected->contract_version) {
    return stale("search contract version changed");
  }
  // Text manifests have no dimension on either side, and two unset values compare equal.
  if (published.dimension != expected->dimension) return stale("vector dimension changed");
  // A new generation is enough to make the index stale, even when the fingerprint is the same: 4
  // published against 5 now fails here with both numbers in the reason.
  if (published.source_generation != expected->source_generation) {
    return stale("source generation changed from " + std::to_string(published.source_generation) +
                 " to " + std::to_string(expected->source_generation));
  }
  if (published.source_fingerprint != expected->source_fingerprint) {
    return stale("source fingerprint changed");
  }
  return {};
}

}  // namespace kw::storage
