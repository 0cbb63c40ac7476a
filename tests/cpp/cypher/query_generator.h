/*
 * Builds Cypher text by walking down the grammar: a query is a run of clauses, and the clauses
 * draw their patterns, items and expressions from the smaller helpers. A depth argument shrinks on
 * the way into nested expressions, and at zero only a literal or a variable is left, which ends
 * the recursion. The choices come from one random engine held by the object, so a statement
 * depends on the seed and on the calls made before it. The mutating and token-soup methods draw
 * from the same engine, but their text need not parse.
 */
#pragma once

// Generates random, syntactically valid Cypher statements of realistic shape, and mutations of
// them. Shared by the parser's fuzz test and its benchmarks; deterministic for a given seed.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// g++ 12 reports false buffer overflows in inlined string concatenations (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wrestrict"

namespace kw::cypher::testing {

// Calls change the engine and the CREATE flag without a lock, so one object belongs to one thread.
class QueryGenerator final {
 public:
  explicit QueryGenerator(uint64_t seed) : rng_(seed) {}

  // One statement of one to six clauses (sometimes a UNION of two).
  std::string query() {
    std::string out = single_query();
    // Both halves end in a complete RETURN, so the UNION needs only its surrounding blanks to join
    // them.
    if (chance(10)) out += pick({" UNION ", " UNION ALL "}) + single_query();
    return out;
  }

  // The text changed by a few random edits: deleted, duplicated or swapped slices, inserted
  // characters and tokens.
  std::string mutate(std::string text) {
    const int edits = 1 + below(4);
    for (int i = 0; i < edits; ++i) {
      const size_t n = text.size();
      // The position may equal the size, which lets an insertion land behind the last character;
      // an empty text has only position 0.
      const size_t at = n == 0 ? 0 : below(n + 1);
      // The slice is 1 to 8 bytes long, cut off at the end of the text. With n = 10, at = 7 and a
      // drawn length of 6 it becomes 3, and with at = n it is 0, so erasing or duplicating there
      // changes nothing.
      const size_t len = n == 0 ? 0 : std::min<size_t>(below(8) + 1, n - std::min(at, n));
      switch (below(6)) {
        case 0: text.erase(at, len); break;
        case 1: text.insert(at, text.substr(at, len)); break;
        // The array's size counts the terminating zero, and the subtraction keeps that byte out of
        // the draw.
        case 2: text.insert(at, 1, kChars[below(sizeof(kChars) - 1)]); break;
        case 3: text.insert(at, " " + pick(kTokens) + " "); break;
        case 4: {
          const size_t other = n == 0 ? 0 : below(n);
          const std::string a = text.substr(at, len);
          const std::string b = text.substr(other, len);
          if (at + len <= n && other + len <= n && (other + len <= at || at + len <= other)) {
            text.replace(std::max(at, other), len, at > other ? a : b);
            text.replace(std::min(at, other), len, at > other ? b : a);
          }
          break;
        }
        default:
          // Any byte value can come up, zero and invalid UTF-8 included. The test on the position
          // is needed because it can be one past the last character.
          if (at < n) text[at] = static_cast<char>(below(256));
          break;
      }
    }
    return text;
  }

  // A random sequence of tokens and characters, mostly not a statement.
  std::string soup() {
    std::string out;
    const int count = 1 + below(40);
    for (int i = 0; i < count; ++i) {
      out += chance(80) ? pick(kTokens) : std::string(1, kChars[below(sizeof(kChars) - 1)]);
      // In three of ten cases no blank follows, so neighbours can fuse into another token: "n" and
      // "m" become "nm".
      if (chance(70)) out += ' ';
    }
    return out;
  }

 private:
  // One draw takes one byte, and the é at the end is two bytes in UTF-8, so half a character can
  // be emitted.
  static constexpr char kChars[] =
      "()[]{}<>-=!.,:;|*/%^+~$`'\"\\ \t\n#@&?0123456789aAeExX_zé";
  // The line comment carries its own newline; without it the comment would swallow the tokens
  // after it.
  inline static const std::vector<std::string> kTokens = {
      "MATCH", "OPTIONAL", "WHERE", "RETURN", "WITH", "AS", "DISTINCT", "UNION", "ALL",
      "CREATE", "MERGE", "ON", "SET", "REMOVE", "DELETE", "DETACH", "CALL", "YIELD", "UNWIND",
      "ORDER", "BY", "SKIP", "LIMIT", "NOT", "AND", "OR", "XOR", "IN", "IS", "NULL", "STARTS",
      "ENDS", "CONTAINS", "CASE", "WHEN", "THEN", "ELSE", "END", "TRUE", "FALSE", "count",
      "exists", "EXISTS", "reduce", "any", "none", "single", "shortestPath", "n", "m", "x",
      "`q`", "$p", "$1", "1", "0x1F", "1.5e3", ".5", "'s'", "\"t\"", "(", ")", "[", "]", "{",
      "}", "-[", "]->", "<-", "->", "--", "-", "..", "=", "<>", "<=", ">=", "=~", "+=", ":",
      ",", "|", "*", "/*c*/", "//c\n", "IS NOT NULL", "NOT IN", "STARTS WITH",
  };

  // Gives 0 to n - 1. The argument must be at least 1, because n - 1 wraps around for an unsigned
  // zero.
  int below(size_t n) {
    return static_cast<int>(std::uniform_int_distribution<size_t>(0, n - 1)(rng_));
  }
  // The draw is 0 to 99, so chance(30) holds for 0 to 29, chance(0) for none and chance(100) for
  // all.
  bool chance(int percent) { return below(100) < percent; }
  // The list must not be empty. The result is a copy, so it outlives a braced list written in the
  // call.
  std::string pick(const std::vector<std::string>& options) {
    return options[below(options.size())];
  }

  std::string var() {
    // The last two need quoting support and non-ASCII identifiers in the lexer.
    return pick({"n", "m", "a", "b", "r", "p", "x", "person", "`weird name`", "café"});
  }
  std::string label() {
    // A name such as "order" is also a keyword, which the parser has to accept as a label; the
    // types and keys below mix in "in", "count" and "end" for the same effect.
    return pick({"Person", "Movie", "City", "order", "Company", "`Odd Label`"});
  }
  std::string rel_type() { return pick({"KNOWS", "ACTED_IN", "LIVES_IN", "WORKS_AT", "in"}); }
  std::string key() { return pick({"name", "age", "since", "title", "count", "end", "born"}); }

  std::string literal() {
    switch (below(8)) {
      case 0: return std::to_string(below(100000));
      case 1: return std::to_string(below(1000)) + "." + std::to_string(below(100));
      case 2:
        // The doubled backslashes leave one in the Cypher text, so the parser receives the escape
        // sequence and not the character it means.
        return "'" + pick({"Alice", "Bob", "it\\'s", "line\\nbreak", "\\u00e9t\\u00e9"}) + "'";
      case 3: return pick({"true", "false", "null", "TRUE"});
      case 4: return "$" + pick({"name", "limit", "1", "ids"});
      case 5: return "-" + std::to_string(below(1000));
      case 6: return pick({"0x7F", "0o17", "1e3", ".25"});
      default: return "\"" + pick({"x", "quote\\\"d", "tab\\t"}) + "\"";
    }
  }

  std::string map_literal(int depth) {
    std::string out = "{";
    const int n = below(4);
    const std::vector<std::string> keys = {"name", "age", "since", "title"};
    // At most three of the four keys are used, taken from the front, so the index stays in range
    // and no key repeats within a map. With n = 2 the map holds name and age.
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + keys[i] + ": " + expr(depth - 1);
    return out + "}";
  }

  std::string atom(int depth) {
    // This is where the recursion ends. The nested calls below pass depth - 1, directly or through
    // the map and pattern helpers, so they arrive here.
    if (depth <= 0) return chance(50) ? literal() : var();
    switch (below(16)) {
      case 0: return literal();
      case 1: return var();
      case 2: return var() + "." + key();
      case 3: return pick({"count", "toUpper", "size", "coalesce", "date.truncate", "sum"}) + "(" +
                     (chance(20) ? "DISTINCT " : "") + expr(depth - 1) + ")";
      case 4: return "count(*)";
      // A list opening with `name IN` would read as a comprehension.
      case 5: return "[" + literal() + ", " + expr(depth - 1) + "]";
      case 6: return map_literal(depth);
      case 7: return "CASE WHEN " + expr(depth - 1) + " THEN " + expr(depth - 1) + " ELSE " +
                     expr(depth - 1) + " END";
      case 8: return "CASE " + var() + " WHEN 1 THEN " + expr(depth - 1) + " END";
      case 9: return "[x IN " + expr(depth - 1) + " WHERE x > 1 | x * 2]";
      case 10: return pick({"all", "any", "none", "single"}) + "(x IN " + expr(depth - 1) +
                      " WHERE " + expr(depth - 1) + ")";
      // An operator inside keeps a parenthesised operand from reading as a node pattern.
      case 11: return "(1 + " + expr(depth - 1) + ")";
      case 12: return "[" + pattern(depth - 1) + " | " + expr(depth - 1) + "]";
      case 13: return "EXISTS { MATCH " + pattern(depth - 1) + " RETURN " + var() + " }";
      case 14: return var() + ":" + label();
      default: return var() + "[" + expr(depth - 1) + "]";
    }
  }

  std::string expr(int depth) {
    // Operators are added without parentheses, which leaves grouping to the parser's precedence
    // rules. Starting from "n", case 0 can give "NOT x AND n", and case 1 then makes it "NOT x AND
    // n IS NULL".
    std::string out = atom(depth);
    const int ops = depth <= 0 ? 0 : below(3);
    for (int i = 0; i < ops; ++i) {
      switch (below(5)) {
        // The blank after the minus matters before a negative literal: "- -5" stays two signs,
        // where "--5" would hold the "--" of a relationship.
        case 0: out = pick({"NOT ", "- "}) + atom(depth - 1) + " " +
                      pick({"AND", "OR", "XOR"}) + " " + out; break;
        case 1: out += " IS " + pick({"NULL", "NOT NULL"}); break;
        case 2: out += " " + pick({"STARTS WITH", "ENDS WITH", "CONTAINS", "=~", "IN", "NOT IN"}) +
                       " " + atom(depth - 1); break;
        default: out += " " + pick({"+", "-", "*", "/", "%", "^", "=", "<>", "<", "<=", ">", ">=",
                                    "AND", "OR"}) + " " + atom(depth - 1);
      }
    }
    return out;
  }

  std::string node(int depth) {
    std::string out = "(";
    if (chance(80)) out += var();
    const int labels = below(3);
    for (int i = 0; i < labels; ++i) out += ":" + label();
    if (depth > 0 && chance(25)) out += " " + map_literal(depth);
    return out + ")";
  }

  std::string relationship(int depth) {
    // The parts are appended in the order the grammar fixes: variable, types, length, properties.
    // The bracketless arrows below drop them all, though the random draws have been spent.
    std::string detail;
    if (chance(50)) detail += var();
    if (chance(70)) {
      detail += ":" + rel_type();
      if (!in_create_ && chance(20)) detail += "|" + rel_type();
    }
    if (chance(20)) detail += pick({"*", "*2", "*1..3", "*..5", "*2.."});
    if (depth > 0 && chance(15)) detail += " " + map_literal(depth);
    switch (below(6)) {
      case 0: return "-[" + detail + "]->";
      case 1: return "<-[" + detail + "]-";
      case 2: return "-[" + detail + "]-";
      case 3: return "-->";
      case 4: return "<--";
      default: return "--";
    }
  }

  std::string pattern(int depth) {
    std::string out = chance(15) ? "p = " : "";
    out += node(depth);
    const int hops = below(3);
    for (int i = 0; i < hops; ++i) out += relationship(depth) + node(depth);
    // Callers pass a depth of at most 2, so a pattern has at least one relationship; a pattern
    // comprehension in an atom would not be valid without one. Draws 0 and 1 both end in one hop,
    // and 2 gives two.
    if (hops == 0 && depth < 3) out += relationship(depth) + node(depth);
    return out;
  }

  std::string items() {
    std::string out;
    const int n = 1 + below(4);
    for (int i = 0; i < n; ++i) {
      out += (i ? ", " : "") + expr(2);
      if (chance(40)) out += " AS " + pick({"alias", "total", "`col 1`", "count"});
    }
    return out;
  }

  std::string projection_tail() {
    std::string out;
    // ORDER BY, SKIP and LIMIT are each optional, but Cypher accepts them only in this order.
    if (chance(30)) out += " ORDER BY " + expr(1) + pick({"", " DESC", " ASC", " DESCENDING"});
    if (chance(20)) out += " SKIP " + std::to_string(below(100));
    if (chance(30)) out += " LIMIT " + pick({"10", "$limit", "100"});
    return out;
  }

  std::string set_item() {
    switch (below(4)) {
      // The first form sets one property, += merges a map into the existing properties, and = with
      // a map replaces them.
      case 0: return var() + "." + pick({"name", "age", "title"}) + " = " + expr(2);
      case 1: return var() + " += " + map_literal(2);
      case 2: return var() + " = " + map_literal(2);
      default: return var() + ":" + label();
    }
  }

  std::string clause() {
    // Three of the eleven draws lead to MATCH, which makes it the most frequent clause.
    switch (below(11)) {
      case 0:
      case 1:
      case 2: {
        std::string out = (chance(20) ? "OPTIONAL MATCH " : "MATCH ") + pattern(2);
        if (chance(30)) out += ", " + pattern(2);
        // Depth 3 is the largest any caller asks for, so the deepest nesting is found in these
        // predicates.
        if (chance(60)) out += " WHERE " + expr(3);
        return out;
      }
      case 3: {
        // The explicit string is needed because two character pointers cannot be added.
        std::string out = std::string("WITH ") + (chance(20) ? "DISTINCT " : "") + items() +
                          projection_tail();
        if (chance(30)) out += " WHERE " + expr(2);
        return out;
      }
      case 4: {
        // CREATE takes a single type per relationship.
        in_create_ = true;
        // At depth 1 the property maps hold only literals and variables, so no nested MATCH
        // pattern is built while the flag is set.
        std::string out = "CREATE " + pattern(1);
        in_create_ = false;
        return out;
      }
      case 5: return "MERGE " + node(1) + (chance(50) ? " ON CREATE SET " + set_item() : "") +
                     (chance(50) ? " ON MATCH SET " + set_item() : "");
      case 6: return "SET " + set_item() + (chance(30) ? ", " + set_item() : "");
      case 7: return "REMOVE " + var() + (chance(50) ? "." + pick({"name", "age"}) : ":" + label());
      case 8: return std::string(chance(50) ? "DETACH " : "") + "DELETE " + var();
      case 9: return "UNWIND " + expr(2) + " AS " + pick({"x", "item", "`row`"});
      default:
        // The three calls cover empty parentheses, no parentheses and arguments.
        return "CALL " + pick({"db.labels()", "db.relationshipTypes", "custom.proc(1, 'a')"}) +
                      (chance(50) ? " YIELD " + pick({"label", "x AS y", "*"}) : "");
    }
  }

  std::string single_query() {
    std::string out;
    // Zero to four clauses come before the closing RETURN, so a query has one to five.
    const int n = below(5);
    for (int i = 0; i < n; ++i) out += clause() + (chance(20) ? "\n" : " ");
    // The newline ends the comment; without it the RETURN would become part of it.
    if (chance(10)) out += "// trailing comment\n";
    return out + "RETURN " + (chance(10) ? "DISTINCT " : "") + items() + projection_tail();
  }

  // Each draw advances this state, so adding or removing one anywhere changes the statements that
  // follow for the same seed.
  std::mt19937_64 rng_;
  bool in_create_ = false;
};

}  // namespace kw::cypher::testing

#pragma GCC diagnostic pop
