#pragma once

// What a user reaches for in other Cypher engines and this one answers otherwise: the remedy
// each refusal adds after its own text, so the user learns what to write instead.

#include <optional>
#include <string_view>

namespace kw::cypher {

// ASCII letters compared without regard to case, as function names and keywords are matched.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// After a refusal met at shortestPath or allShortestPaths.
std::string_view shortest_path_remedy();

// After the refusal of a clause word this engine has as a method (EXPLAIN, PROFILE); none for
// any other word.
std::optional<std::string_view> clause_word_remedy(std::string_view word);

// After the refusal of the word after CREATE that starts a form this engine has as a method
// (CREATE INDEX); none for any other word.
std::optional<std::string_view> create_word_remedy(std::string_view word);

// After "ProcedureNotFound" for a catalogue procedure of other engines that a Cypher function
// answers here; none for any other name.
std::optional<std::string_view> procedure_remedy(std::string_view name);

// After "unknown built-in function" for a name this engine answers another way; none for any
// other name. Function names are matched without regard to letter case.
std::optional<std::string_view> function_remedy(std::string_view name);

}  // namespace kw::cypher
