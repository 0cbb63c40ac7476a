/*
 * Reads the engine's runtime catalog into typed entries and drafts an ontology document from them.
 * The catalog is taken as a record batch under its lock, checked against the expected columns, and
 * turned into sorted entries. The draft takes entity types and the properties that clearly belong
 * to them, while relation types are only listed as omitted. It is then put in canonical order,
 * validated and fingerprinted, and a failure at any step returns an error with no partial draft.
 */
#include "api/ontology/catalog_suggestion.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <initializer_list>
#include <tuple>

#include "contract/hashing/sha256.h"
#include "contract/unicode_text.h"
#include "ontology/validate.h"

namespace kw::api {

namespace {

KwError mismatch(std::string message) {
  return KwError::api(ApiErrorCode::kSchemaMismatch, std::move(message));
}

// Columns are found by position alone; the name serves only the message for a missing column, and
// wrong_type is the full message for a type that differs.
struct Column {
  int position;
  std::string_view name;
  arrow::Type::type type;
  std::string_view wrong_type;
};

// Positions 2, 4 and 5 are not read and so not checked. The positions and types here must agree
// with the casts in read_runtime_catalog_entries. A batch of three columns passes the first two
// entries and fails on observation_count.
constexpr Column kColumns[] = {
    {0, "entry_kind", arrow::Type::STRING, "runtime catalog entry_kind is not Utf8"},
    {1, "name", arrow::Type::STRING, "runtime catalog name is not Utf8"},
    {3, "observation_count", arrow::Type::UINT64, "runtime catalog observation_count is not UInt64"},
    {6, "owner_label", arrow::Type::STRING, "runtime catalog owner_label is not Utf8"},
};

// Empty once leading and trailing White_Space is taken away.
bool blank(std::string_view text) {
  const auto points = decode_utf8(text);
  // Text that does not decode counts as not blank. Empty text decodes to no points, for which
  // all_of is true, so it is blank.
  if (!points) return false;
  return std::ranges::all_of(*points, is_white_space);
}

}  // namespace

std::string_view runtime_catalog_entry_kind_name(RuntimeCatalogEntryKind kind) {
  switch (kind) {
    case RuntimeCatalogEntryKind::kEntityType: return "entity_type";
    case RuntimeCatalogEntryKind::kRelationType: return "relation_type";
    case RuntimeCatalogEntryKind::kProperty: return "property";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new kind lacks a case.
  return "property";
}

Result<std::vector<RuntimeCatalogEntry>> read_runtime_catalog_entries(
    const arrow::RecordBatch& batch) {
  // Must finish before the static_casts below, which check nothing themselves: a wrong column type
  // there would be undefined behaviour.
  for (const Column& c : kColumns) {
    if (batch.num_columns() <= c.position) {
      return fail(mismatch("runtime catalog is missing column '" + std::string(c.name) + "'"));
    }
    if (batch.column(c.position)->type_id() != c.type) {
      return fail(mismatch(std::string(c.wrong_type)));
    }
  }
  const auto& kinds = static_cast<const arrow::StringArray&>(*batch.column(0));
  const auto& names = static_cast<const arrow::StringArray&>(*batch.column(1));
  const auto& counts = static_cast<const arrow::UInt64Array&>(*batch.column(3));
  const auto& owners = static_cast<const arrow::StringArray&>(*batch.column(6));
  std::vector<RuntimeCatalogEntry> entries;
  entries.reserve(static_cast<size_t>(batch.num_rows()));
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    const std::string row = "runtime catalog row " + std::to_string(i);
    // owner_label is not among the required fields; a null there leaves the entry without an
    // owner. One bad row fails the whole read, so callers never get a partial list.
    if (kinds.IsNull(i) || names.IsNull(i) || counts.IsNull(i)) {
      return fail(mismatch(row + " has a null required field"));
    }
    RuntimeCatalogEntry entry;
    const std::string_view kind = kinds.GetView(i);
    if (kind == "entity_type") {
      entry.kind = RuntimeCatalogEntryKind::kEntityType;
    } else if (kind == "relation_type") {
      entry.kind = RuntimeCatalogEntryKind::kRelationType;
    } else if (kind == "property") {
      entry.kind = RuntimeCatalogEntryKind::kProperty;
    } else {
      return fail(mismatch(row + " has unknown entry kind '" + std::string(kind) + "'"));
    }
    entry.name = std::string(names.GetView(i));
    if (!owners.IsNull(i)) entry.owner = std::string(owners.GetView(i));
    entry.observation_count = counts.Value(i);
    entries.push_back(std::move(entry));
  }
  // Orders by kind, then owner, then name, so the result does not depend on the order of the
  // batch's rows. Entries without an owner come before those with one of the same kind.
  std::ranges::sort(entries, [](const RuntimeCatalogEntry& a, const RuntimeCatalogEntry& b) {
    return std::tie(a.kind, a.owner, a.name) < std::tie(b.kind, b.owner, b.name);
  });
  return entries;
}

Result<RuntimeCatalogContract> inspect_runtime_catalog(const KnotWright& engine) {
  // Declared outside the block so that it outlives the guard: the lock covers only the making of
  // the batch, and parsing and sorting run after its release.
  std::shared_ptr<arrow::RecordBatch> batch;
  {
    KW_ASSIGN_OR_RETURN(auto guard,
                        lock_runtime_catalog(*engine.runtime_catalog, "runtime catalog lock poisoned"));
    batch = guard->to_record_batch();
  }
  RuntimeCatalogContract contract;
  KW_ASSIGN_OR_RETURN(contract.entries, read_runtime_catalog_entries(*batch));
  return contract;
}

Result<OntologySuggestion> suggest_ontology(const KnotWright& engine, std::string_view ontology_id,
                                            std::string_view version) {
  if (blank(ontology_id) || blank(version)) {
    return fail(KwError::validation("ontology_id and version must be non-empty"));
  }
  KW_ASSIGN_OR_RETURN(const auto contract, inspect_runtime_catalog(engine));
  OntologySuggestion suggestion;
  ontology::OntologyDoc& doc = suggestion.document;
  doc.ontology_id = std::string(ontology_id);
  doc.version = std::string(version);
  std::vector<std::string> entity_names;
  std::vector<std::string> relation_names;
  for (const auto& entry : contract.entries) {
    if (entry.kind == RuntimeCatalogEntryKind::kEntityType) entity_names.push_back(entry.name);
    if (entry.kind == RuntimeCatalogEntryKind::kRelationType) relation_names.push_back(entry.name);
  }
  // Sorting comes first because unique drops only adjacent repeats, and the binary searches below
  // need sorted lists too. "Person", "City", "Person" becomes "City", "Person".
  for (auto* names : {&entity_names, &relation_names}) {
    std::ranges::sort(*names);
    names->erase(std::unique(names->begin(), names->end()), names->end());
  }
  // A property entry names its owner, not whether that is a label or a relationship type: where
  // both bear the name, the property may belong to the relationships, which the draft leaves to
  // the reviewer as it does their types.
  const auto entity_owner = [&](const std::string& owner) {
    return std::ranges::binary_search(entity_names, owner) &&
           !std::ranges::binary_search(relation_names, owner);
  };
  for (const auto& name : entity_names) doc.entity_types.push_back({name, false, std::nullopt});
  for (const auto& entry : contract.entries) {
    if (entry.kind == RuntimeCatalogEntryKind::kRelationType) {
      suggestion.omitted_relation_types.push_back(entry.name);
    } else if (entry.kind == RuntimeCatalogEntryKind::kProperty && entry.owner &&
               entity_owner(*entry.owner)) {
      // The entries carry no value type, so every drafted property starts as kUtf8. Properties
      // without an owner, or whose owner fails the test above, stay out of the draft.
      doc.properties.push_back({*entry.owner, entry.name, ontology::PropertyValueType::kUtf8, true,
                                false, std::nullopt});
    }
  }
  // Ordering comes before hashing, so the fingerprint follows the document's content and not the
  // order in which it was assembled. The hash covers the compact JSON, including ontology_id and
  // version if the writer emits them.
  doc = ontology::canonicalize_ontology_order(std::move(doc));
  const auto diagnostics = ontology::validate_ontology_document(doc);
  if (!diagnostics.empty()) {
    return fail(KwError::ontology("suggested ontology failed validation with " +
                                  std::to_string(diagnostics.size()) + " diagnostic(s)"));
  }
  std::string compact;
  compact.reserve(kJsonBufferStart);
  ontology::write_compact_ontology_json(doc, compact);
  suggestion.fingerprint_sha256 = digest_hex(sha256(compact));
  return suggestion;
}

}  // namespace kw::api
