#include "storage/text/text_search.h"

#include <cmath>
#include <set>

#include "storage/text/text_analyzer.h"
#include "storage/text/text_format.h"
#include "storage/text/text_index_dir.h"

namespace kw::storage {
namespace {

using E = SearchStorageError;

SearchResult<void> check_limit(uint64_t limit, const TextLimits& limits) {
  if (limit == 0) return search_fail(E::invalid_selector("limit", "must be greater than zero"));
  if (limit > limits.text_results) {
    return search_fail(E::resource_exhausted("text_results", limits.text_results));
  }
  return {};
}

// a * b, or none when it does not fit 64 bits.
std::optional<uint64_t> times(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return std::nullopt;
  return a * b;
}

}  // namespace

SearchResult<void> validate_text_find_request(std::string_view query, uint64_t limit,
                                              const TextLimits& limits) {
  if (auto terms = analyze_text_query(query, limits); !terms) {
    return std::unexpected(terms.error());
  }
  return check_limit(limit, limits);
}

SearchStorageError text_search_error(const std::filesystem::path& dir, const Xapian::Error& error) {
  return corrupt_text_index_error(
      dir, "search " + std::string(kTextEngineName) + " index: " + error.get_description());
}

SearchStorageError stored_uuid_read_error(const std::filesystem::path& dir,
                                          const Xapian::Error& error) {
  return corrupt_text_index_error(dir, "read stored UUID: " + error.get_description());
}

SearchResult<std::vector<SearchHit>> search_text_index_dir(const std::filesystem::path& dir,
                                                           std::span<const std::string> properties,
                                                           std::string_view query, uint64_t limit,
                                                           const TextLimits& limits,
                                                           DecodedFileCache* cache) {
  if (auto ok = check_limit(limit, limits); !ok) return std::unexpected(ok.error());
  if (auto tokens = analyze_text_query(query, limits); !tokens) {
    return std::unexpected(tokens.error());
  }
  auto checked = open_checked_text_index(dir, properties, limits, {}, cache);
  if (!checked) return std::unexpected(checked.error());
  return search_checked_text_index(*checked, dir, query, limit, limits);
}

SearchResult<std::vector<SearchHit>> search_checked_text_index(const CheckedTextIndex& index,
                                                               const std::filesystem::path& dir,
                                                               std::string_view query,
                                                               uint64_t limit,
                                                               const TextLimits& limits) {
  if (auto ok = check_limit(limit, limits); !ok) return std::unexpected(ok.error());
  auto tokens = analyze_text_query(query, limits);
  if (!tokens) return std::unexpected(tokens.error());
  const CheckedTextIndex* checked = &index;
  const auto& fields = checked->schema.fields;
  const auto per_document = times(tokens->size(), fields.size());
  const auto work = per_document ? times(checked->documents, *per_document) : std::nullopt;
  if (!work || *work > limits.text_search_work) {
    return search_fail(E::resource_exhausted("text_search_work", limits.text_search_work));
  }
  std::vector<Xapian::Query> clauses;
  clauses.reserve(fields.size() * tokens->size());
  for (const auto& field : fields) {
    for (const auto& token : *tokens) clauses.emplace_back(text_field_term(field.term_prefix, token));
  }
  Xapian::MSet matches;
  try {
    Xapian::Enquire enquire(checked->db);
    enquire.set_query(Xapian::Query(Xapian::Query::OP_OR, clauses.begin(), clauses.end()));
    enquire.set_weighting_scheme(Xapian::BM25Weight());
    // Documents are added in UUID order (verification checks it), so equal scores ascending by
    // document id ascend by UUID, which is the hit order: the first `limit` of the engine's
    // ranking are the first `limit` hits, and no value is read per candidate.
    enquire.set_docid_order(Xapian::Enquire::ASCENDING);
    matches = enquire.get_mset(0, static_cast<Xapian::doccount>(limit));
  } catch (const Xapian::Error& error) {
    return search_fail(text_search_error(dir, error));
  }
  std::vector<SearchHit> hits;
  hits.reserve(matches.size());
  std::set<NodeUuidBytes> seen;
  for (auto it = matches.begin(); it != matches.end(); ++it) {
    const double score = it.get_weight();
    if (!std::isfinite(score)) {
      return search_fail(corrupt_text_index_error(
          dir, std::string(kTextEngineName) + " returned a non-finite score"));
    }
    std::string data;
    try {
      data = it.get_document().get_data();
    } catch (const Xapian::Error& error) {
      return search_fail(stored_uuid_read_error(dir, error));
    }
    auto uuid = read_stored_node_uuid(dir, data);
    if (!uuid) return std::unexpected(uuid.error());
    if (!seen.insert(*uuid).second) {
      return search_fail(corrupt_text_index_error(dir, "duplicate UUID search hit"));
    }
    hits.push_back(SearchHit{*uuid, score});
  }
  sort_search_hits(std::span<SearchHit>(hits));
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

}  // namespace kw::storage
