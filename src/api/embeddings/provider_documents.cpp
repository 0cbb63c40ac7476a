/*
 * Turns the selected property values of graph nodes into the JSON texts to be embedded, and into a
 * fingerprint of the source they came from. Documents come from nodes with at least one value,
 * each with a token count from a supplied counter or from its byte length. The fingerprint takes a
 * separate path: build_recipes writes every node, with or without values, into two byte strings
 * that fingerprint_of passes on as label and dependency parts. Both byte strings follow the order
 * of the inputs, so the same nodes in another order give different recipes.
 */
#include "api/embeddings/provider_documents.h"

#include <array>
#include <cstring>

namespace kw::api {

namespace {

// Unicode White_Space, as UTF-8, at the start or the end of a name.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80"};

// Only the ends are tested, so "first name" passes and " name" does not. The multi-byte entries
// are compared as whole sequences.
bool has_surrounding_space(std::string_view name) {
  for (const auto ws : kWhiteSpace) {
    if (name.starts_with(ws) || name.ends_with(ws)) return true;
  }
  return false;
}

// Code points below U+0020 and U+007F to U+009F (two-byte forms C2 80 to C2 9F).
bool has_control(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // In UTF-8 the byte C2 is always a lead byte, so its successor decides: C2 85 is a control,
    // while C2 A9 is a printable sign and passes.
    if (b == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

bool is_valid_graph_property_name(std::string_view name) {
  // The reserved name is matched exactly, so a different letter case is not caught by it.
  return !name.empty() && !has_surrounding_space(name) && !has_control(name) && name != "node_uuid";
}

namespace {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0a:
        out += "\\n";
        break;
      case 0x0c:
        out += "\\f";
        break;
      case 0x0d:
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_length(std::string& out, uint64_t length) {
  std::array<char, 8> bytes{};
  // Least significant byte first whatever the host's byte order, so recipes agree across machines:
  // 258 gives 02 01 and six zero bytes.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(length >> (8 * i));
  out.append(bytes.data(), bytes.size());
}

// The length prefix marks where a text ends: without it "ab" then "c" would give the same bytes as
// "a" then "bc".
void append_sized(std::string& out, std::string_view text) {
  append_length(out, text.size());
  out.append(text);
}

void append_uuid(std::string& out, const storage::NodeUuidBytes& uuid) {
  out.append(reinterpret_cast<const char*>(uuid.data()), uuid.size());
}

// Leaves input_tokens for the caller to fill, since the two builders count differently.
ProviderDocument document_of(const ProviderNodeInput& input) {
  ProviderDocument doc;
  doc.node_uuid = input.node_uuid;
  doc.text = canonical_property_json(input.values);
  return doc;
}

}  // namespace

std::string canonical_property_json(const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  bool first = true;
  // The map iterates in bytewise key order, so the text doesn't depend on insertion order: b=2 and
  // a=1 always give {"a":"1","b":"2"}. An empty map gives {}.
  for (const auto& [name, value] : values) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    append_json_string(out, value);
  }
  out.push_back('}');
  return out;
}

uint64_t utf8_byte_token_count(std::string_view text) {
  // Counts one token per byte and never returns zero: {"a":"1"} counts 9, an empty text 1.
  return text.empty() ? 1 : static_cast<uint64_t>(text.size());
}

Result<std::vector<ProviderDocument>> build_provider_documents(
    std::span<const ProviderNodeInput> inputs, const ProviderTokenCounter& count,
    const ProviderCheck& check) {
  std::vector<ProviderDocument> out;
  for (const auto& input : inputs) {
    if (check) KW_TRY(check());
    // Nodes without values yield no document and no call to the counter, so the result can be
    // shorter than the inputs; match documents to nodes by node_uuid, not by position.
    if (input.values.empty()) continue;
    ProviderDocument doc = document_of(input);
    KW_ASSIGN_OR_RETURN(doc.input_tokens, count(doc.text));
    out.push_back(std::move(doc));
  }
  // Checked once more after the loop, so a cancellation during the last count, or with no inputs
  // at all, still ends in an error instead of a result.
  if (check) KW_TRY(check());
  return out;
}

std::vector<ProviderDocument> build_provider_documents_estimated(
    std::span<const ProviderNodeInput> inputs) {
  std::vector<ProviderDocument> out;
  for (const auto& input : inputs) {
    if (input.values.empty()) continue;
    ProviderDocument doc = document_of(input);
    doc.input_tokens = utf8_byte_token_count(doc.text);
    out.push_back(std::move(doc));
  }
  return out;
}

namespace {

storage::SearchResult<ProviderSourceRecipes> build_recipes(
    std::span<const std::string> properties, std::span<const ProviderNodeInput> inputs,
    const storage::SourceCheck& check) {
  ProviderSourceRecipes recipes;
  recipes.membership.reserve(inputs.size() * 16);
  // The property names lead the values recipe, so selecting a different list changes it even when
  // no node holds a value for the added name.
  for (const auto& name : properties) append_sized(recipes.property_values, name);
  for (const auto& input : inputs) {
    if (check) {
      if (auto c = check(); !c) return std::unexpected(c.error());
    }
    // The uuid goes in without a length because its size is fixed. It enters both recipes even for
    // a node with no values, so adding such a node changes them while eligible_uuids stays the
    // same.
    append_uuid(recipes.membership, input.node_uuid);
    append_uuid(recipes.property_values, input.node_uuid);
    for (const auto& [name, value] : input.values) {
      append_sized(recipes.property_values, name);
      append_sized(recipes.property_values, value);
    }
    if (!input.values.empty()) ++recipes.eligible_uuids;
  }
  return recipes;
}

}  // namespace

ProviderSourceRecipes provider_source_recipes(std::span<const std::string> properties,
                                              std::span<const ProviderNodeInput> inputs) {
  // With an empty check build_recipes has no failing path, which is what permits the dereference
  // without a test. A new error return there would need handling here.
  return std::move(*build_recipes(properties, inputs, {}));
}

storage::EmbeddingSourceLimits provider_source_limits() {
  return storage::EmbeddingSourceLimits{256, 67'108'864, 1'000'000};
}

namespace {

storage::SearchResult<storage::EmbeddingSource> fingerprint_of(
    const std::filesystem::path& workspace, const ProviderSourceRecipes& recipes,
    const storage::SourceCheck& check) {
  const std::vector<storage::SourcePart> label{{kProviderMembershipRecipe, recipes.membership}};
  const std::vector<storage::SourcePart> deps{{kProviderValuesRecipe, recipes.property_values}};
  return storage::embedding_source_from_parts(workspace, label, deps, recipes.eligible_uuids,
                                              provider_source_limits(), check);
}

}  // namespace

storage::SearchResult<storage::EmbeddingSource> provider_source_fingerprint(
    const std::filesystem::path& workspace, std::span<const std::string> properties,
    std::span<const ProviderNodeInput> inputs) {
  return fingerprint_of(workspace, provider_source_recipes(properties, inputs), {});
}

storage::SearchResult<storage::EmbeddingSource> provider_source_fingerprint_checked(
    const std::filesystem::path& workspace, std::span<const std::string> properties,
    std::span<const ProviderNodeInput> inputs, const storage::SourceCheck& check) {
  // The check is polled once per node here and then passed on to the fingerprinting. Given the
  // same inputs the recipes equal those of the unchecked variant, since both come from
  // build_recipes.
  auto recipes = build_recipes(properties, inputs, check);
  if (!recipes) return std::unexpected(recipes.error());
  return fingerprint_of(workspace, *recipes, check);
}

}  // namespace kw::api
