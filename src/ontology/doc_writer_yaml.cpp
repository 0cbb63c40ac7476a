// The YAML export: block mappings and sequences in the document's declared order, two-space
// steps, no document markers, no line folding. Scalars are written plain unless a YAML 1.1 or
// 1.2 reader would resolve them to something other than the same string.
#include <cstdint>
#include <string>
#include <string_view>

#include "ontology/ontology_doc.h"

namespace kw::ontology {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The longest run from `i` of characters accepted by `ok`; returns the index after it.
template <typename Ok>
size_t run_of(std::string_view t, size_t i, Ok ok) {
  while (i < t.size() && ok(t[i])) ++i;
  return i;
}

// An exponent: "e" or "E", a sign (required by YAML 1.1, optional in 1.2), digits.
bool is_exponent(std::string_view t) {
  if (t.size() < 2 || (t[0] != 'e' && t[0] != 'E')) return false;
  size_t i = 1;
  if (t[i] == '+' || t[i] == '-') ++i;
  return i < t.size() && run_of(t, i, is_digit) == t.size();
}

// Integers and floats of both YAML versions, with 1.1's underscores and base-60 forms.
bool reads_as_number(std::string_view t) {
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  if (t == ".inf" || t == ".Inf" || t == ".INF" || t == ".nan" || t == ".NaN" || t == ".NAN") {
    return true;
  }
  auto digit_ = [](char c) { return is_digit(c) || c == '_'; };
  if (t.size() > 2 && t[0] == '0') {
    const char base = t[1];
    const std::string_view rest = t.substr(2);
    if (base == 'x' || base == 'X') {
      return run_of(rest, 0, [](char c) { return is_hex(c) || c == '_'; }) == rest.size();
    }
    if (base == 'b' || base == 'B') {
      return run_of(rest, 0, [](char c) { return c == '0' || c == '1' || c == '_'; }) ==
             rest.size();
    }
    if (base == 'o' || base == 'O') {
      return run_of(rest, 0, [](char c) { return c >= '0' && c <= '7'; }) == rest.size();
    }
  }
  size_t i = run_of(t, 0, digit_);
  // Base 60: digits, then groups of ":" and one or two digits, an optional fraction.
  if (i > 0 && i < t.size() && t[i] == ':') {
    while (i < t.size() && t[i] == ':') {
      const size_t end = run_of(t, i + 1, is_digit);
      if (end == i + 1 || end > i + 3) return false;
      i = end;
    }
    if (i == t.size()) return true;
    return t[i] == '.' && run_of(t, i + 1, digit_) == t.size();
  }
  if (i == t.size()) return true;  // an integer (or 1.1 octal)
  if (t[i] == '.') {
    const size_t end = run_of(t, i + 1, digit_);
    if (i == 0 && end == 1) return false;  // a lone "." has no digits
    return end == t.size() || is_exponent(t.substr(end));
  }
  return i > 0 && is_exponent(t.substr(i));
}

bool reads_as_other(std::string_view t) {
  static constexpr std::string_view kWords[] = {
      "~",    "null", "Null", "NULL", "y",     "Y",     "yes",   "Yes", "YES", "n",
      "N",    "no",   "No",   "NO",   "true",  "True",  "TRUE",  "false", "False", "FALSE",
      "on",   "On",   "ON",   "off",  "Off",   "OFF",   "=",     "<<"};
  for (const std::string_view w : kWords) {
    if (t == w) return true;
  }
  if (reads_as_number(t)) return true;
  // YAML 1.1 timestamps begin with a four-digit year and a dash.
  return t.size() >= 8 && run_of(t, 0, is_digit) == 4 && t[4] == '-';
}

struct Scan {
  bool valid = true;
  bool needs_escape = false;  // a character that only a double-quoted scalar can hold
  bool has_line_break = false;
  bool has_tab = false;
};

// Walks the UTF-8 text once. Controls, DEL, the C1 range, NEL, the line and paragraph
// separators and the byte order mark need escapes.
Scan scan(std::string_view t) {
  Scan s;
  for (size_t i = 0; i < t.size();) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      if (c == '\n') {
        s.has_line_break = true;
      } else if (c == '\t') {
        s.has_tab = true;
      } else if (c < 0x20 || c == 0x7F) {
        s.needs_escape = true;
      }
      ++i;
      continue;
    }
    const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > t.size()) return Scan{false};
    uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) {
      const auto cont = static_cast<unsigned char>(t[i + k]);
      if ((cont & 0xC0) != 0x80) return Scan{false};
      cp = (cp << 6) | (cont & 0x3F);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Scan{false};
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
        cp == 0xFFFF) {
      s.needs_escape = true;
    }
    i += n;
  }
  return s;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool can_stand_plain(std::string_view t, const Scan& s) {
  if (t.empty() || s.has_line_break || s.has_tab || s.needs_escape) return false;
  if (is_blank(t.front()) || is_blank(t.back())) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(t.front()) != std::string_view::npos) return false;
  if (t.back() == ':') return false;
  if (t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos) {
    return false;
  }
  return !reads_as_other(t);
}

// Literal blocks keep their text exactly when no line carries trailing blanks, no line starts
// with a tab and something besides line breaks is there.
bool can_stand_literal(std::string_view t) {
  bool content = false;
  size_t start = 0;
  while (start <= t.size()) {
    size_t end = t.find('\n', start);
    if (end == std::string_view::npos) end = t.size();
    const std::string_view line = t.substr(start, end - start);
    if (!line.empty()) {
      if (is_blank(line.back()) || line.front() == '\t') return false;
      content = true;
    }
    start = end + 1;
  }
  return content;
}

void append_single_quoted(std::string& out, std::string_view t) {
  out += '\'';
  for (const char c : t) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

void append_double_quoted(std::string& out, std::string_view t) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (size_t i = 0; i < t.size();) {
    const auto c = static_cast<unsigned char>(t[i]);
    auto hex_escape = [&](char kind, uint32_t cp, int digits) {
      out += '\\';
      out += kind;
      for (int d = digits - 1; d >= 0; --d) out += kHex[(cp >> (4 * d)) & 0xF];
    };
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            hex_escape('x', c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
    if (cp == 0x85) {
      out += "\\N";
    } else if (cp == 0x2028) {
      out += "\\L";
    } else if (cp == 0x2029) {
      out += "\\P";
    } else if (cp <= 0x9F) {
      hex_escape('x', cp, 2);
    } else if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
      hex_escape('u', cp, 4);
    } else {
      out.append(t.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// `indent` is the column of the key; block content stands two columns further in.
void append_literal(std::string& out, std::string_view t, size_t indent) {
  size_t trailing = 0;
  while (trailing < t.size() && t[t.size() - 1 - trailing] == '\n') ++trailing;
  const std::string_view body = t.substr(0, t.size() - trailing);
  out += '|';
  const size_t first = body.find_first_not_of('\n');
  if (body[first] == ' ') out += '2';
  out += trailing == 0 ? "-" : trailing == 1 ? "" : "+";
  out += '\n';
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    if (!line.empty()) {
      out.append(indent + 2, ' ');
      out += line;
    }
    out += '\n';
    start = end + 1;
  }
  for (size_t k = 1; k < trailing; ++k) out += '\n';
}

class YamlEmitter final {
 public:
  YamlEmitter() { out_.reserve(kJsonBufferStart); }

  // A member of the mapping whose keys stand at `indent`. `item_start` puts it right after the
  // "- " of a sequence item instead of on a fresh line.
  void key(std::string_view name, size_t indent, bool item_start = false) {
    if (item_start) {
      out_.append(indent - 2, ' ');
      out_ += "- ";
    } else {
      out_.append(indent, ' ');
    }
    out_ += name;
    out_ += ':';
  }

  void text(std::string_view name, std::string_view value, size_t indent, bool item_start = false) {
    key(name, indent, item_start);
    const Scan s = scan(value);
    if (!s.valid) {
      if (error_.empty()) error_ = "invalid UTF-8 in the value of " + std::string(name);
      out_ += " ''\n";
      return;
    }
    out_ += ' ';
    if (!s.needs_escape && s.has_line_break && can_stand_literal(value)) {
      append_literal(out_, value, indent);
      return;
    }
    if (s.needs_escape || s.has_line_break) {
      append_double_quoted(out_, value);
    } else if (can_stand_plain(value, s)) {
      out_ += value;
    } else {
      append_single_quoted(out_, value);
    }
    out_ += '\n';
  }

  void optional_text(std::string_view name, const std::optional<std::string>& value,
                     size_t indent) {
    if (value) text(name, *value, indent);
  }

  void flag(std::string_view name, bool value, size_t indent) {
    key(name, indent);
    out_ += value ? " true\n" : " false\n";
  }

  // Writes "name: []" for an empty list; otherwise "name:" and each item through `write_one`,
  // whose members stand at column 2.
  template <typename T, typename WriteOne>
  void list(std::string_view name, const std::vector<T>& items, WriteOne write_one) {
    key(name, 0);
    if (items.empty()) {
      out_ += " []\n";
      return;
    }
    out_ += '\n';
    for (const T& item : items) write_one(item);
  }

  std::string& out() { return out_; }
  const std::string& error() const { return error_; }

 private:
  std::string out_;
  std::string error_;
};

}  // namespace

std::expected<std::string, std::string> write_ontology_doc_yaml(const OntologyDoc& doc) {
  YamlEmitter y;
  y.text("ontology_id", doc.ontology_id, 0);
  y.text("version", doc.version, 0);
  y.list("entity_types", doc.entity_types, [&](const EntityTypeDef& e) {
    y.text("name", e.name, 2, true);
    y.flag("abstract", e.abstract, 2);
    y.optional_text("parent", e.parent, 2);
  });
  y.list("relation_types", doc.relation_types, [&](const RelationTypeDef& r) {
    y.text("name", r.name, 2, true);
    y.text("src", r.src, 2);
    y.text("dst", r.dst, 2);
    y.optional_text("inverse", r.inverse, 2);
    y.key("semantic", 2);
    y.out() += '\n';
    y.flag("transitive", r.semantic.transitive, 4);
    y.flag("symmetric", r.semantic.symmetric, 4);
    y.flag("reflexive", r.semantic.reflexive, 4);
    y.flag("functional", r.semantic.functional, 4);
    y.flag("inverse_functional", r.semantic.inverse_functional, 4);
    y.flag("acyclic", r.semantic.acyclic, 4);
  });
  y.list("properties", doc.properties, [&](const PropertyDef& p) {
    y.text("owner", p.owner, 2, true);
    y.text("name", p.name, 2);
    y.text("type", to_text(p.type), 2);
    y.flag("nullable", p.nullable, 2);
    y.flag("multivalued", p.multivalued, 2);
    y.optional_text("default_json", p.default_json, 2);
  });
  y.list("constraints", doc.constraints, [&](const ConstraintDef& c) {
    y.text("owner", c.owner, 2, true);
    y.text("kind", to_text(c.kind), 2);
    y.optional_text("expr_json", c.expr_json, 2);
  });
  y.list("migrations", doc.migrations, [&](const MigrationDef& m) {
    y.text("from_version", m.from_version, 2, true);
    y.text("to_version", m.to_version, 2);
    y.text("transform_kind", m.transform_kind, 2);
    y.optional_text("script_ref", m.script_ref, 2);
    y.optional_text("checksum", m.checksum, 2);
  });
  if (!y.error().empty()) return std::unexpected(y.error());
  return std::move(y.out());
}

}  // namespace kw::ontology
