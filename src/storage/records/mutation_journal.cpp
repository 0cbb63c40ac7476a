/*
 * Keeps a record of how the embedding source has moved on from the state that a generation
 * manifest describes, and stores it as canonical JSON. Reading decodes the bytes to plain text
 * fields, ties them to the manifest, recomputes the current fingerprint and finally encodes the
 * result again to compare it with the input. record_mutation_batch chains the read, the in-memory
 * update and the write, while reset_mutation_journal supplies the journal when one generation
 * replaces another. Decoded bytes pass through a process-wide memo, but the checks against a
 * manifest and the limits run on each call.
 */
#include "storage/records/mutation_journal.h"

#include <array>
#include <limits>
#include <memory>

#include "storage/records/embedding_text.h"
#include "contract/decoded_bytes_memo.h"
#include "contract/json/json_reader.h"
#include "contract/json/json_writer.h"
#include "storage/records/search_file.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;

constexpr std::array<std::string_view, 13> kMutationJournalFields = {
    "journal_version",
    "compatibility_id",
    "generation_id",
    "recorded_source_fingerprint",
    "current_source_fingerprint",
    "current_graph_generation",
    "current_label_membership_digest",
    "current_dependency_input_digest",
    "current_eligible_uuid_count",
    "changed_uuids",
    "relevant_committed_batches",
    "structural_mutation",
    "scope_proven"};

// The file's fields by type alone, with digests and UUIDs still as text. Nothing in it depends on
// a path, a manifest or a limit, which is what lets one decoded value serve callers that pass
// different ones.
struct RawJournal {
  uint64_t journal_version = 0;
  std::string compatibility_id, generation_id, recorded_source_fingerprint,
      current_source_fingerprint, current_label_membership_digest, current_dependency_input_digest;
  uint64_t current_graph_generation = 0, current_eligible_uuid_count = 0,
           relevant_committed_batches = 0;
  std::vector<std::string> changed_uuids;
  bool structural_mutation = false, scope_proven = false;
};

JsonResult<RawJournal> decode_raw_journal_bytes(std::string_view bytes);

// Made as the library loads and never destroyed: a read may still run while the process exits.
DecodedBytesMemo<RawJournal>& g_raw_journals =
    *std::make_unique<DecodedBytesMemo<RawJournal>>().release();

// The same bytes can arrive several times in one operation. When validate_mutation_journal meets a
// journal of a replaced generation, they come here three times: from parse_journal, from
// parse_any_generation, and from the parse_journal call inside that.
JsonResult<RawJournal> decode_raw_journal(std::string_view bytes) {
  return g_raw_journals.decode_once(bytes, decode_raw_journal_bytes);
}

// Must stay a function of the bytes alone, because its result is shared through the memo. Checks
// that need a manifest or a limit belong in parse_journal.
JsonResult<RawJournal> decode_raw_journal_bytes(std::string_view bytes) {
  auto value = parse_record_json(bytes);
  if (!value) return std::unexpected(value.error());
  auto r = FieldReader::open(*value, kMutationJournalFields);
  if (!r) return std::unexpected(r.error());
  RawJournal j;
  KW_JSON_FIELD(j, *r, journal_version, u64);
  KW_JSON_FIELD(j, *r, compatibility_id, text);
  KW_JSON_FIELD(j, *r, generation_id, text);
  KW_JSON_FIELD(j, *r, recorded_source_fingerprint, text);
  KW_JSON_FIELD(j, *r, current_source_fingerprint, text);
  KW_JSON_FIELD(j, *r, current_graph_generation, u64);
  KW_JSON_FIELD(j, *r, current_label_membership_digest, text);
  KW_JSON_FIELD(j, *r, current_dependency_input_digest, text);
  KW_JSON_FIELD(j, *r, current_eligible_uuid_count, u64);
  KW_JSON_FIELD(j, *r, changed_uuids, text_list);
  KW_JSON_FIELD(j, *r, relevant_committed_batches, u64);
  KW_JSON_FIELD(j, *r, structural_mutation, boolean);
  KW_JSON_FIELD(j, *r, scope_proven, boolean);
  return j;
}

// Accepts just the form that the encoder writes, 32 lowercase hexadecimal digits. The hyphenated
// form of 36 characters and uppercase digits are turned away before Uuid::parse sees them.
std::optional<Uuid> parse_uuid_hex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return Uuid::parse(text);
}

}  // namespace

// Recorded and current source start out equal. The members not set here keep their defaults: no
// changed UUIDs, zero batches, no structural mutation and a proven scope.
EmbeddingMutationJournal start_mutation_journal(const EmbeddingGenerationManifest& m) {
  EmbeddingMutationJournal j;
  j.compatibility_id = m.compatibility_id;
  j.generation_id = m.generation_id;
  j.recorded_source_fingerprint = m.source_fingerprint;
  j.current_source_fingerprint = m.source_fingerprint;
  j.current_graph_generation = m.graph_generation;
  j.current_label_membership_digest = m.label_membership_digest;
  j.current_dependency_input_digest = m.dependency_input_digest;
  j.current_eligible_uuid_count = m.eligible_uuid_count;
  return j;
}

// With a manifest at graph generation 10 and a previous journal at 12, the result records the
// source of 10 but has 12 as current, with the scope unproven. With a previous journal at 10 or
// lower, it is the plain start journal.
EmbeddingMutationJournal reset_mutation_journal(
    const EmbeddingGenerationManifest& m, const std::optional<EmbeddingMutationJournal>& previous) {
  EmbeddingMutationJournal fresh = start_mutation_journal(m);
  // The comparison is strict because at an equal graph generation the manifest already covers
  // everything the old journal saw. Fingerprints of another space say nothing about this one,
  // hence the test on compatibility_id.
  if (previous && previous->compatibility_id == m.compatibility_id &&
      previous->current_graph_generation > m.graph_generation) {
    fresh.current_source_fingerprint = previous->current_source_fingerprint;
    fresh.current_graph_generation = previous->current_graph_generation;
    fresh.current_label_membership_digest = previous->current_label_membership_digest;
    fresh.current_dependency_input_digest = previous->current_dependency_input_digest;
    fresh.current_eligible_uuid_count = previous->current_eligible_uuid_count;
    // The old changed_uuids are not carried over: they were gathered since an older recorded
    // source, and the set does not tell which came after this manifest. With the list empty
    // although the source has moved, the scope cannot be claimed as proven.
    fresh.scope_proven = false;
  }
  return fresh;
}

// Keys are written in alphabetical order and changed_uuids is a std::set, so equal journals give
// equal bytes whatever order the UUIDs were added in. parse_journal relies on this.
SearchResult<std::string> encode_mutation_journal(const EmbeddingMutationJournal& j,
                                                  uint64_t byte_limit) {
  JsonWriter w;
  w.begin_object().key("changed_uuids").begin_array();
  for (const Uuid& u : j.changed_uuids) w.string(u.to_simple_string());
  w.end_array()
      .field("compatibility_id", digest_hex(j.compatibility_id))
      .field("current_dependency_input_digest", digest_hex(j.current_dependency_input_digest))
      .field_u64("current_eligible_uuid_count", j.current_eligible_uuid_count)
      .field_u64("current_graph_generation", j.current_graph_generation)
      .field("current_label_membership_digest", digest_hex(j.current_label_membership_digest))
      .field("current_source_fingerprint", digest_hex(j.current_source_fingerprint))
      .field("generation_id", digest_hex(j.generation_id))
      .field_u64("journal_version", 1)
      .field("recorded_source_fingerprint", digest_hex(j.recorded_source_fingerprint))
      .field_u64("relevant_committed_batches", j.relevant_committed_batches)
      .field_bool("scope_proven", j.scope_proven)
      .field_bool("structural_mutation", j.structural_mutation)
      .end_object();
  std::string bytes = std::move(w).take();
  // The limit is inclusive and is applied to the finished text, so a journal of exactly byte_limit
  // bytes passes.
  if (bytes.size() > byte_limit) {
    return search_fail(E::resource_exhausted("embedding_mutation_journal_bytes", byte_limit));
  }
  return bytes;
}

namespace {

// `previous_generation` is set when the journal is of this space but of another generation.
SearchResult<EmbeddingMutationJournal> parse_journal(const std::filesystem::path& path,
                                                     std::string_view bytes,
                                                     const EmbeddingGenerationManifest& manifest,
                                                     uint64_t uuid_limit, uint64_t byte_limit,
                                                     bool& previous_generation) {
  const auto corrupt = [&](std::string reason) {
    return search_fail(E::corrupt_manifest(path, std::move(reason)));
  };
  auto raw = decode_raw_journal(bytes);
  if (!raw) return corrupt(raw.error().message);
  // Tested before the other values, so a journal of another version is reported as incompatible
  // with its number and not as corrupt.
  if (raw->journal_version != 1) return search_fail(E::incompatible_manifest(path, raw->journal_version, 1));

  EmbeddingMutationJournal j;
  for (auto [text, slot] : {std::pair{&raw->compatibility_id, &j.compatibility_id},
                            std::pair{&raw->generation_id, &j.generation_id},
                            std::pair{&raw->recorded_source_fingerprint, &j.recorded_source_fingerprint}}) {
    auto digest = parse_digest(*text);
    if (!digest) return corrupt(digest.error().to_string());
    *slot = *digest;
  }
  // All three values must match, since the changes listed in a journal only have meaning relative
  // to the generation and source they were counted from.
  if (j.compatibility_id != manifest.compatibility_id || j.generation_id != manifest.generation_id ||
      j.recorded_source_fingerprint != manifest.source_fingerprint) {
    // Set only for the same space with a different generation_id. If the generation matches and
    // just the recorded fingerprint differs, the flag stays false and the caller sees plain
    // corruption instead of a reset.
    previous_generation =
        j.compatibility_id == manifest.compatibility_id && j.generation_id != manifest.generation_id;
    return corrupt("journal linkage does not match active generation");
  }
  for (auto [text, slot] : {std::pair{&raw->current_label_membership_digest, &j.current_label_membership_digest},
                            std::pair{&raw->current_dependency_input_digest, &j.current_dependency_input_digest}}) {
    auto digest = parse_digest_hex(*text);
    if (!digest) return corrupt("invalid lowercase hexadecimal field");
    *slot = *digest;
  }
  j.current_graph_generation = raw->current_graph_generation;
  j.current_eligible_uuid_count = raw->current_eligible_uuid_count;
  // Computed from the four values it stands for and then compared with the stored text, so an edit
  // to one of them without the matching fingerprint is detected.
  j.current_source_fingerprint = embedding_source_fingerprint(
      j.current_graph_generation, j.current_label_membership_digest,
      j.current_dependency_input_digest, j.current_eligible_uuid_count);
  if (digest_hex(j.current_source_fingerprint) != raw->current_source_fingerprint) {
    return corrupt("current source fingerprint mismatch");
  }
  // Equality is allowed, as that is the state of a journal just started. The current source may
  // only move forward from the manifest.
  if (j.current_graph_generation < manifest.graph_generation) {
    return corrupt("current source predates the recorded generation source");
  }
  for (const auto& text : raw->changed_uuids) {
    const auto uuid = parse_uuid_hex(text);
    if (!uuid) return corrupt("invalid lowercase hexadecimal field");
    // The set would silently drop a repeated UUID, so the failed insert is reported here. UUIDs
    // that are unique but out of order get past this loop and are caught by the byte comparison at
    // the end.
    if (!j.changed_uuids.insert(*uuid).second) return corrupt("duplicate changed UUID");
  }
  if (j.changed_uuids.size() > uuid_limit) {
    return search_fail(E::resource_exhausted("embedding_mutation_changed_uuids", uuid_limit));
  }
  j.relevant_committed_batches = raw->relevant_committed_batches;
  j.structural_mutation = raw->structural_mutation;
  j.scope_proven = raw->scope_proven;
  // Without a counted batch there can be no evidence of changes. A current graph generation above
  // the manifest's with zero batches is still accepted, because reset_mutation_journal produces
  // exactly that.
  if (j.relevant_committed_batches == 0 && (!j.changed_uuids.empty() || j.structural_mutation)) {
    return corrupt(E::invalid_selector("embedding mutation observation",
                                       "changed UUID and structural evidence require a committed "
                                       "relevant batch")
                       .to_string());
  }
  // Comes last because it needs the fully converted journal. Extra whitespace, reordered keys or
  // unsorted UUIDs fail here even though each value was acceptable.
  auto again = encode_mutation_journal(j, byte_limit);
  if (!again) return std::unexpected(again.error());
  if (*again != bytes) return corrupt("journal bytes are not exact canonical JSON");
  return j;
}

// The journal bytes checked against the journal's own linkage, so every other check still runs;
// nothing when they do not pass.
std::optional<EmbeddingMutationJournal> parse_any_generation(const std::filesystem::path& path,
                                                             std::string_view bytes,
                                                             const Sha256Digest& compatibility_id,
                                                             uint64_t uuid_limit,
                                                             uint64_t byte_limit) {
  auto raw = decode_raw_journal(bytes);
  if (!raw) return std::nullopt;
  EmbeddingGenerationManifest own;
  own.compatibility_id = compatibility_id;
  auto generation = parse_digest_hex(raw->generation_id);
  auto recorded = parse_digest_hex(raw->recorded_source_fingerprint);
  if (!generation || !recorded) return std::nullopt;
  own.generation_id = *generation;
  own.source_fingerprint = *recorded;
  bool previous_generation = false;
  auto journal = parse_journal(path, bytes, own, uuid_limit, byte_limit, previous_generation);
  if (!journal) return std::nullopt;
  return std::move(*journal);
}

}  // namespace

// The flag is dropped here, so a journal of a replaced generation is an error for callers of this
// function, while validate_mutation_journal turns it into a reset.
SearchResult<EmbeddingMutationJournal> parse_mutation_journal(
    const std::filesystem::path& path, std::string_view bytes,
    const EmbeddingGenerationManifest& manifest, uint64_t uuid_limit, uint64_t byte_limit) {
  bool previous_generation = false;
  return parse_journal(path, bytes, manifest, uuid_limit, byte_limit, previous_generation);
}

SearchResult<std::optional<EmbeddingMutationJournal>> validate_mutation_journal(
    const std::filesystem::path& path, const EmbeddingGenerationManifest& manifest,
    uint64_t uuid_limit, uint64_t byte_limit) {
  static constexpr SearchFileReadRules kRules = {
      true, "inspect mutation journal", false, "journal must be a regular file",
      "inspect mutation journal", "embedding_mutation_journal_bytes", "read mutation journal"};
  auto bytes = read_search_file(path, byte_limit, kRules);
  if (!bytes) return std::unexpected(bytes.error());
  // A missing file is a success holding an empty optional, which callers must tell apart from an
  // error.
  if (!*bytes) return std::optional<EmbeddingMutationJournal>();
  bool previous_generation = false;
  auto journal = parse_journal(path, **bytes, manifest, uuid_limit, byte_limit, previous_generation);
  // A journal linked to another generation of the space is the one the publication that made
  // `manifest` active replaced, killed (or failed) after active.json and before its reset: it
  // reads as the reset that publication writes from it, so no reader sees the pointer without it.
  if (!journal && previous_generation) {
    // If the old journal fails one of its other checks, parse_any_generation gives nothing and the
    // result is the plain start journal of the manifest. The file itself is not rewritten here.
    return std::optional<EmbeddingMutationJournal>(reset_mutation_journal(
        manifest,
        parse_any_generation(path, **bytes, manifest.compatibility_id, uuid_limit, byte_limit)));
  }
  if (!journal) return std::unexpected(journal.error());
  return std::optional<EmbeddingMutationJournal>(std::move(*journal));
}

SearchResult<std::optional<EmbeddingMutationJournal>> load_mutation_journal(
    const std::filesystem::path& root, const EmbeddingGenerationManifest& manifest,
    uint64_t uuid_limit, uint64_t byte_limit) {
  auto dir = mutation_journal_dir(root, manifest.compatibility_id);
  if (!dir) return std::unexpected(dir.error());
  return validate_mutation_journal(*dir / "mutations.json", manifest, uuid_limit, byte_limit);
}

SearchResult<void> apply_mutation_batch(EmbeddingMutationJournal& j,
                                        const CommittedMutationBatch& batch, uint64_t uuid_limit) {
  // Gaps are fine, repeats are not: with the journal at 12, a batch at 15 is applied, while one at
  // 12 or 11 is refused. Applying the same batch twice therefore fails the second time.
  if (batch.graph_generation <= j.current_graph_generation) {
    return search_fail(E::invalid_selector("embedding mutation batch",
                                           "current graph generation must increase"));
  }
  // The work is done on a copy that replaces j at the very end, so a batch refused halfway leaves
  // the caller's journal as it was.
  EmbeddingMutationJournal next = j;
  for (const Uuid& u : batch.changed_uuids) {
    next.changed_uuids.insert(u);
    // UUIDs already present do not count again. With a limit of 3 and {a, b} in the journal, a
    // batch of {b, c} fits, and a batch of {c, d} fails at d.
    if (next.changed_uuids.size() > uuid_limit) {
      return search_fail(E::resource_exhausted("embedding_mutation_changed_uuids", uuid_limit));
    }
  }
  // One more increment would wrap to zero, and a zero count next to changed UUIDs is a state that
  // parse_journal refuses.
  if (next.relevant_committed_batches == std::numeric_limits<uint64_t>::max()) {
    return search_fail(E::resource_exhausted("embedding_mutation_batches",
                                             std::numeric_limits<uint64_t>::max()));
  }
  ++next.relevant_committed_batches;
  // The batch carries the complete source state after its commit, so these values replace the old
  // ones instead of being added up. The fingerprint has to be computed with the same function and
  // inputs as in parse_journal, or the next read would report a mismatch.
  next.current_graph_generation = batch.graph_generation;
  next.current_label_membership_digest = batch.label_membership_digest;
  next.current_dependency_input_digest = batch.dependency_input_digest;
  next.current_eligible_uuid_count = batch.eligible_uuid_count;
  next.current_source_fingerprint = embedding_source_fingerprint(
      batch.graph_generation, batch.label_membership_digest, batch.dependency_input_digest,
      batch.eligible_uuid_count);
  // Both flags are sticky: one structural batch marks the journal for good, and one batch with
  // unproven scope cannot be made up for by later ones. Only a new generation's journal starts
  // them afresh.
  next.structural_mutation = next.structural_mutation || batch.structural;
  next.scope_proven = next.scope_proven && batch.scope_proven;
  j = std::move(next);
  return {};
}

// The journal must already exist; this function does not create one. If the file still belongs to
// a replaced generation, validation returns the reset journal, so the write below also links the
// file to the given manifest.
SearchResult<EmbeddingMutationJournal> record_mutation_batch(
    const std::filesystem::path& path, const EmbeddingGenerationManifest& manifest,
    const CommittedMutationBatch& batch, uint64_t uuid_limit, uint64_t byte_limit) {
  auto journal = validate_mutation_journal(path, manifest, uuid_limit, byte_limit);
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return search_fail(E::missing(path));
  if (auto r = apply_mutation_batch(**journal, batch, uuid_limit); !r) return std::unexpected(r.error());
  // Encoded before the write, so a journal that has outgrown byte_limit is reported while the file
  // still holds its previous content.
  auto bytes = encode_mutation_journal(**journal, byte_limit);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto r = write_mutation_journal(path, *bytes); !r) return std::unexpected(r.error());
  return std::move(**journal);
}

// A failed read is still an error, whereas content that does not pass the checks becomes an empty
// optional. That is the form reset_mutation_journal takes as its previous journal, so a damaged
// one does not block a reset.
SearchResult<std::optional<EmbeddingMutationJournal>> read_lineage_journal_any_generation(
    const std::filesystem::path& path, const Sha256Digest& compatibility_id, uint64_t uuid_limit,
    uint64_t byte_limit) {
  using Out = std::optional<EmbeddingMutationJournal>;
  static constexpr SearchFileReadRules kRules = {
      true, "inspect mutation journal", false, "journal path must be a regular file",
      "inspect mutation journal", "embedding_mutation_journal_bytes", "read mutation journal"};
  auto bytes = read_search_file(path, byte_limit, kRules);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return Out();
  return parse_any_generation(path, **bytes, compatibility_id, uuid_limit, byte_limit);
}

}  // namespace kw::storage
