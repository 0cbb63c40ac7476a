#pragma once

#include <optional>
#include <string_view>

#include "cypher/token.h"

namespace kw::cypher {

// The keyword a word stands for, compared after full Unicode upper-casing (so "ſet" is SET), or
// nothing. Never yields a merged operator.
std::optional<TokenKind> lookup_keyword(std::string_view word);

// The name a keyword takes as a pattern label or relationship type: the kind name ("Order" for
// :order). Empty for non-keywords and merged operators.
std::string_view keyword_name_text(TokenKind kind);

// The lower-case form a keyword takes as an alias or SET/REMOVE label ("count", "shortestPath"),
// or nothing for every other kind.
std::optional<std::string_view> keyword_text(TokenKind kind);

// The fixed function name of a keyword-named function ("count", "allShortestPaths"), or nothing.
std::optional<std::string_view> keyword_function_name(TokenKind kind);

}  // namespace kw::cypher
