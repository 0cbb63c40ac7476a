/*
 * Settles which kind of search a request asks for and refuses it at the first check that fails.
 * The label and the limit are checked for every request; after that, the presence of a query and
 * of a vector picks the hybrid, text or vector path. The returned SearchQuery holds views into the
 * request's own data, so the caller must keep that data alive while using it.
 */
#include "storage/search/search_request.h"

#include <algorithm>

#include "contract/unicode_text.h"
#include "storage/search/search_guards.h"
#include "storage/search/search_key.h"
#include "storage/text/text_analyzer.h"

namespace kw::storage {

namespace {

using RE = SearchStorageError;

std::unexpected<SearchStorageError> refuse(const char* field, const char* reason) {
  return search_fail(RE::invalid_selector(field, reason));
}

// Nothing but Unicode White_Space, or nothing at all.
bool is_blank(std::string_view text) {
  // Text that does not decode is not called blank and goes on to analyze_text_query.
  const auto code_points = decode_utf8(text);
  if (!code_points) return false;
  return std::all_of(code_points->begin(), code_points->end(), is_white_space);
}

}  // namespace

SearchResult<SearchQuery> validate_search_request(const SearchRequest& request,
                                                  const SearchLimits& limits) {
  if (auto label = check_search_selector_label(request.label); !label) {
    return std::unexpected(label.error());
  }
  if (request.limit == 0) return refuse("limit", "must be greater than zero");
  // The bound itself is allowed: 10,000 passes and 10,001 is refused.
  if (request.limit > kSearchResultBound) {
    return search_fail(RE::resource_exhausted("search_results", kSearchResultBound));
  }
  const auto vector_checks = [&]() -> SearchResult<void> {
    if (!request.space) return refuse("space", "is required with a vector query");
    if (auto key = canonical_vector_key(request.label, *request.space); !key) {
      return std::unexpected(key.error());
    }
    return {};
  };
  // Dereferences request.vector, so it is called only on paths where a vector is present.
  const auto vector_values = [&]() -> SearchResult<void> {
    auto checked = check_vector_values(*request.vector, limits.vector.vectors);
    if (!checked) return std::unexpected(checked.error());
    return {};
  };
  if (request.query) {
    if (is_blank(*request.query)) return refuse("query", "must not be blank");
    if (request.vector) {
      if (auto ok = vector_checks(); !ok) return std::unexpected(ok.error());
      // The terms are dropped here; only a failure of the analysis matters. It runs before the
      // vector values are checked, so a hybrid request with both at fault reports the text.
      if (auto terms = analyze_text_query(*request.query, limits.text); !terms) {
        return std::unexpected(terms.error());
      }
      if (auto ok = vector_values(); !ok) return std::unexpected(ok.error());
      return SearchQuery{SearchQuery::Kind::kHybrid, *request.query, *request.vector,
                         *request.space};
    }
    if (request.space) return refuse("space", "requires a vector query");
    if (auto terms = analyze_text_query(*request.query, limits.text); !terms) {
      return std::unexpected(terms.error());
    }
    return SearchQuery{SearchQuery::Kind::kText, *request.query, {}, {}};
  }
  if (!request.vector) {
    if (request.space) return refuse("space", "requires a vector query");
    return refuse("query", "text query or vector is required");
  }
  if (auto ok = vector_checks(); !ok) return std::unexpected(ok.error());
  if (auto ok = vector_values(); !ok) return std::unexpected(ok.error());
  return SearchQuery{SearchQuery::Kind::kVector, {}, *request.vector, *request.space};
}

}  // namespace kw::storage
