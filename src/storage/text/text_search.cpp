#include "storage/text/text_search.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "storage/text/text_analyzer.h"
#include "storage/text/text_format.h"
#include "storage/text/text_index_dir.h"
#include "storage/text/text_version_identity.h"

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

// The engine's BM25 with its default parameters (k1 1, k2 0, k3 1, b 0.5, least normalised
// length 0.5) for one term of a query, computed step for step as the engine does, so a score
// here is the score the engine gives.
class TermBm25 {
 public:
  TermBm25(double documents, double term_documents, double average_length) {
    double tw = (documents - term_documents + 0.5) / (term_documents + 0.5);
    if (tw < 2) tw = tw * 0.5 + 1;
    term_weight_ = std::log(tw) * 1.0;
    term_weight_ *= (kK3 + 1) * 1.0 / (kK3 + 1.0);  // every term is asked once
    term_weight_ *= (kK1 + 1);
    length_factor_ = average_length != 0 ? 1 / average_length : 0;
  }
  double part(uint32_t wdf, uint32_t length) const {
    const double normalised = std::max(length * length_factor_, kMinNormalisedLength);
    const double frequency = wdf;
    const double denominator = kK1 * (normalised * kB + (1 - kB)) + frequency;
    return term_weight_ * (frequency / denominator);
  }

 private:
  static constexpr double kK1 = 1, kK3 = 1, kB = 0.5, kMinNormalisedLength = 0.5;
  double term_weight_ = 0;
  double length_factor_ = 0;
};

SearchStorageError missing_document_error(const std::filesystem::path& dir) {
  return corrupt_text_index_error(
      dir, "search " + std::string(kTextEngineName) + " index: a match names no document");
}

struct Scored {
  double score;
  Xapian::docid id;
};

// Higher score first, equal scores by ascending document id (ascending UUID).
bool ranks_before(const Scored& a, const Scored& b) {
  return a.score > b.score || (a.score == b.score && a.id < b.id);
}

// The first `limit` documents of the ranking of at most two terms, scored with the lengths read
// at verification instead of one engine lookup per matching document. Two scores added are the
// same sum in either order, so the engine's own matcher gives these very scores; with more terms
// the order it adds them in decides the last bits, and it ranks them itself. None when the query
// is not of that shape.
SearchResult<std::optional<std::vector<Scored>>> rank_by_kept_lengths(
    const CheckedTextIndex& index, const std::filesystem::path& dir,
    const std::vector<std::string>& terms, uint64_t limit) {
  using Ranked = std::optional<std::vector<Scored>>;
  if (index.table == nullptr) return Ranked();
  const Xapian::Database& db = index.db;
  struct Cursor {
    Xapian::PostingIterator at, end;
    TermBm25 bm25;
  };
  std::vector<Cursor> cursors;
  std::vector<Scored> top;
  try {
    const double documents = db.get_doccount();
    const double average_length = db.get_avlength();
    for (const auto& term : terms) {
      const Xapian::doccount term_documents = db.get_termfreq(term);
      if (term_documents == 0) continue;
      if (cursors.size() == 2) return Ranked();
      cursors.push_back(Cursor{db.postlist_begin(term), db.postlist_end(term),
                               TermBm25(documents, term_documents, average_length)});
    }
    // Documents come in ascending id, so a later one that ties the worst kept never displaces it.
    top.reserve(static_cast<size_t>(std::min<uint64_t>(limit, index.documents)) + 1);
    for (;;) {
      Xapian::docid id = 0;
      for (const auto& c : cursors) {
        if (c.at != c.end && (id == 0 || *c.at < id)) id = *c.at;
      }
      if (id == 0) break;
      const auto at = index.table->position(id);
      if (!at) return search_fail(missing_document_error(dir));
      const uint32_t length = index.table->lengths[*at];
      double score = 0;
      bool first = true;
      for (auto& c : cursors) {
        if (c.at == c.end || *c.at != id) continue;
        const double part = c.bm25.part(c.at.get_wdf(), length);
        score = first ? part : score + part;
        first = false;
        ++c.at;
      }
      const Scored candidate{score, id};
      if (top.size() < limit) {
        top.push_back(candidate);
        std::push_heap(top.begin(), top.end(), ranks_before);
      } else if (ranks_before(candidate, top.front())) {
        std::pop_heap(top.begin(), top.end(), ranks_before);
        top.back() = candidate;
        std::push_heap(top.begin(), top.end(), ranks_before);
      }
    }
  } catch (const Xapian::Error& error) {
    return search_fail(text_search_error(dir, error));
  }
  std::sort_heap(top.begin(), top.end(), ranks_before);
  return Ranked(std::move(top));
}

// a * b, or none when it does not fit 64 bits.
std::optional<uint64_t> times(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return std::nullopt;
  return a * b;
}

}  // namespace

SearchResult<void> validate_text_find_request(std::string_view query, uint64_t limit,
                                              const TextLimits& limits) {
  auto terms = analyze_text_find_request(query, limit, limits);
  if (!terms) return std::unexpected(terms.error());
  return {};
}

SearchResult<std::vector<std::string>> analyze_text_find_request(std::string_view query,
                                                                 uint64_t limit,
                                                                 const TextLimits& limits) {
  auto terms = analyze_text_query(query, limits);
  if (!terms) return std::unexpected(terms.error());
  if (auto ok = check_limit(limit, limits); !ok) return std::unexpected(ok.error());
  return terms;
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
  return search_checked_text_terms(index, dir, *tokens, limit, limits);
}

SearchResult<std::vector<SearchHit>> search_checked_text_terms(const CheckedTextIndex& index,
                                                               const std::filesystem::path& dir,
                                                               std::span<const std::string> tokens,
                                                               uint64_t limit,
                                                               const TextLimits& limits) {
  if (auto ok = check_limit(limit, limits); !ok) return std::unexpected(ok.error());
  const CheckedTextIndex* checked = &index;
  const auto& fields = checked->schema.fields;
  const auto per_document = times(tokens.size(), fields.size());
  const auto work = per_document ? times(checked->documents, *per_document) : std::nullopt;
  if (!work || *work > limits.text_search_work) {
    return search_fail(E::resource_exhausted("text_search_work", limits.text_search_work));
  }
  std::vector<std::string> terms;
  terms.reserve(fields.size() * tokens.size());
  for (const auto& field : fields) {
    for (const auto& token : tokens) terms.push_back(text_field_term(field.term_prefix, token));
  }
  auto kept = rank_by_kept_lengths(*checked, dir, terms, limit);
  if (!kept) return std::unexpected(kept.error());
  std::vector<Scored> ranked;
  if (*kept) {
    ranked = std::move(**kept);
  } else {
    try {
      const std::vector<Xapian::Query> clauses(terms.begin(), terms.end());
      Xapian::Enquire enquire(checked->db);
      enquire.set_query(Xapian::Query(Xapian::Query::OP_OR, clauses.begin(), clauses.end()));
      enquire.set_weighting_scheme(Xapian::BM25Weight());
      // Documents are added in UUID order (verification checks it), so equal scores ascending
      // by document id ascend by UUID, which is the hit order: the first `limit` of the
      // engine's ranking are the first `limit` hits, and no value is read per candidate.
      enquire.set_docid_order(Xapian::Enquire::ASCENDING);
      const Xapian::MSet matches = enquire.get_mset(0, static_cast<Xapian::doccount>(limit));
      ranked.reserve(matches.size());
      for (auto it = matches.begin(); it != matches.end(); ++it) {
        ranked.push_back(Scored{it.get_weight(), *it});
      }
    } catch (const Xapian::Error& error) {
      return search_fail(text_search_error(dir, error));
    }
  }
  std::vector<SearchHit> hits;
  hits.reserve(ranked.size());
  std::set<NodeUuidBytes> seen;
  for (const Scored& match : ranked) {
    const double score = match.score;
    if (!std::isfinite(score)) {
      return search_fail(corrupt_text_index_error(
          dir, std::string(kTextEngineName) + " returned a non-finite score"));
    }
    // The UUID verification read from this document, when the checks kept what they read.
    std::optional<NodeUuidBytes> uuid;
    if (checked->table != nullptr) {
      const auto at = checked->table->position(match.id);
      if (!at) return search_fail(missing_document_error(dir));
      uuid = checked->table->uuids[*at];
    } else {
      std::string data;
      try {
        data = checked->db.get_document(match.id).get_data();
      } catch (const Xapian::Error& error) {
        return search_fail(stored_uuid_read_error(dir, error));
      }
      auto read = read_stored_node_uuid(dir, data);
      if (!read) return std::unexpected(read.error());
      uuid = *read;
    }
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
