/*
 * Turns CURRENT records, generation manifests and journal records into one-line JSON and back. The
 * encoders append members by hand in a fixed order without spaces, so equal records give equal
 * bytes, which matters because a manifest's bytes are hashed. The decoders parse into a JSON tree,
 * refuse undeclared members and copy values out through an ObjectReader, which gathers failures in
 * one flag that is tested before the record is returned. Malformed input yields an empty optional
 * with no reason attached. Decoding checks shape and number ranges only: UUIDs, digests, formats
 * and versions pass through as they stand.
 */
#include "storage/project/project_records.h"

#include <nlohmann/json.hpp>

#include <array>
#include <set>

namespace kw::storage {

namespace {

using nlohmann::json;

// Indexed by the numeric value of JournalPhase when writing and reading, so the order here must
// match the enumerators: DURABLE, at index 3, is read back as phase 3.
constexpr std::array<std::string_view, 6> kPhaseNames = {"PREPARING", "STAGED",    "VALIDATED",
                                                         "DURABLE",   "PUBLISHED", "ABORTED"};

// The caller writes the opening brace and says which member comes first; later ones get a leading
// comma. Without first = true on the opening member the object would begin with a comma and fail
// to parse.
void append_key(std::string& out, std::string_view key, bool first) {
  if (!first) out.push_back(',');
  append_json_string(out, key);
  out.push_back(':');
}

void append_text(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  append_key(out, key, first);
  append_json_string(out, value);
}

// An absent value still writes its key, as null, while an empty string writes "", so the two stay
// distinct when read back.
void append_optional_text(std::string& out, std::string_view key,
                          const std::optional<std::string>& value) {
  append_key(out, key, false);
  if (value) {
    append_json_string(out, *value);
  } else {
    out += "null";
  }
}

// Works on each integer type at its own width, so a 64-bit count such as 18446744073709551615
// keeps all its digits.
template <typename Int>
void append_int(std::string& out, std::string_view key, Int value) {
  append_key(out, key, false);
  out += std::to_string(value);
}

void append_capability(std::string& out, const CapabilityDescriptor& c) {
  out.push_back('{');
  append_text(out, "capability_id", c.capability_id, true);
  append_int(out, "capability_version", c.capability_version);
  out.push_back('}');
}

void append_participant(std::string& out, const ParticipantDescriptor& p) {
  out.push_back('{');
  append_text(out, "capability_id", p.capability_id, true);
  append_int(out, "capability_version", p.capability_version);
  append_text(out, "record_family_id", p.record_family_id);
  append_int(out, "record_version", p.record_version);
  append_text(out, "relative_path", p.relative_path);
  append_text(out, "encoding", p.encoding);
  append_int(out, "byte_length", p.byte_length);
  append_int(out, "row_count", p.row_count);
  append_text(out, "schema_fingerprint", p.schema_fingerprint);
  append_text(out, "content_sha256", p.content_sha256);
  out.push_back('}');
}

void append_revert(std::string& out, const RevertJournalExtension& r) {
  out.push_back('{');
  append_text(out, "operation_uuid", r.operation_uuid, true);
  append_text(out, "request_sha256", r.request_sha256);
  append_text(out, "checkpoint_uuid", r.checkpoint_uuid);
  append_text(out, "checkpoint_name", r.checkpoint_name);
  append_text(out, "source_generation_uuid", r.source_generation_uuid);
  append_text(out, "source_manifest_sha256", r.source_manifest_sha256);
  append_text(out, "prior_current_generation_uuid", r.prior_current_generation_uuid);
  append_int(out, "restored_at", r.restored_at);
  append_text(out, "reason", r.reason);
  append_optional_text(out, "actor_uuid", r.actor_uuid);
  append_text(out, "restoration_uuid", r.restoration_uuid);
  append_int(out, "registry_revision", r.registry_revision);
  out.push_back('}');
}

// Parses strictly: duplicate keys anywhere make the text undecodable.
std::optional<json> parse_strict(std::string_view bytes) {
  // One set of seen keys per object still open, innermost last. In {"a":{"b":1},"b":2} the two b
  // keys land in different sets and are accepted; {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  const json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  json value = json::parse(bytes.begin(), bytes.end(), callback, /*allow_exceptions=*/false);
  // Syntax errors, including extra text after the value, arrive as a discarded value because
  // exceptions are off. Whitespace around the value is accepted, so the newline that ends a
  // journal line does no harm.
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

// Reads the members of one object, refusing undeclared members.
class ObjectReader final {
 public:
  // Keeps a reference, so the JSON value must outlive the reader. A failed read returns an empty
  // or zero value and clears ok_, which is never set again; callers may read all members in a row
  // but must test valid() before using the results.
  explicit ObjectReader(const json& object) : object_(object) {}

  bool valid() const { return object_.is_object() && ok_; }

  // Catches members outside the list but does not notice missing ones: {} passes here and then
  // fails at the first read of a required member.
  bool only(std::initializer_list<std::string_view> keys) {
    if (!object_.is_object()) return ok_ = false;
    for (const auto& [key, value] : object_.items()) {
      bool known = false;
      for (const auto k : keys) known = known || k == key;
      if (!known) ok_ = false;
    }
    return ok_;
  }

  std::string text(std::string_view key) {
    const json* value = find(key);
    if (value == nullptr || !value->is_string()) {
      ok_ = false;
      return {};
    }
    return value->get<std::string>();
  }

  // A missing member and an explicit null both read as absent and are valid; a number, object or
  // other non-string is an error.
  std::optional<std::string> optional_text(std::string_view key) {
    const json* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_string()) {
      ok_ = false;
      return std::nullopt;
    }
    return value->get<std::string>();
  }

  uint64_t unsigned_int(std::string_view key, uint64_t max) {
    const json* value = find(key);
    // The range test protects the callers' narrowing casts: with max at UINT32_MAX, 4294967296 is
    // refused, where the cast alone would turn it into 0.
    if (value == nullptr || !value->is_number_unsigned() || value->get<uint64_t>() > max) {
      // A non-negative integer token parses as unsigned; a fraction, exponent or sign fails.
      if (value != nullptr && value->is_number_integer() && !value->is_number_unsigned()) {
        ok_ = false;
        return 0;
      }
      ok_ = false;
      return 0;
    }
    return value->get<uint64_t>();
  }

  int64_t signed_int(std::string_view key) {
    const json* value = find(key);
    if (value == nullptr || !value->is_number_integer()) {
      ok_ = false;
      return 0;
    }
    // Non-negative numbers are held as unsigned, so 9223372036854775808 would turn negative in the
    // conversion below. INT64_MAX itself is accepted.
    if (value->is_number_unsigned() && value->get<uint64_t>() > INT64_MAX) {
      ok_ = false;
      return 0;
    }
    return value->get<int64_t>();
  }

  // Returns null for a missing member without clearing ok_, so the caller has to test the pointer.
  // It points into the JSON tree and lasts only as long as that does.
  const json* member(std::string_view key) { return find(key); }
  void invalidate() { ok_ = false; }

 private:
  const json* find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    const auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
  }

  const json& object_;
  bool ok_ = true;
};

std::optional<CapabilityDescriptor> read_capability(const json& value) {
  ObjectReader r(value);
  r.only({"capability_id", "capability_version"});
  CapabilityDescriptor c;
  c.capability_id = r.text("capability_id");
  c.capability_version = static_cast<uint32_t>(r.unsigned_int("capability_version", UINT32_MAX));
  if (!r.valid()) return std::nullopt;
  return c;
}

std::optional<ParticipantDescriptor> read_participant(const json& value) {
  ObjectReader r(value);
  r.only({"capability_id", "capability_version", "record_family_id", "record_version",
          "relative_path", "encoding", "byte_length", "row_count", "schema_fingerprint",
          "content_sha256"});
  ParticipantDescriptor p;
  p.capability_id = r.text("capability_id");
  p.capability_version = static_cast<uint32_t>(r.unsigned_int("capability_version", UINT32_MAX));
  p.record_family_id = r.text("record_family_id");
  p.record_version = static_cast<uint32_t>(r.unsigned_int("record_version", UINT32_MAX));
  p.relative_path = r.text("relative_path");
  p.encoding = r.text("encoding");
  p.byte_length = r.unsigned_int("byte_length", UINT64_MAX);
  p.row_count = r.unsigned_int("row_count", UINT64_MAX);
  p.schema_fingerprint = r.text("schema_fingerprint");
  p.content_sha256 = r.text("content_sha256");
  if (!r.valid()) return std::nullopt;
  return p;
}

std::optional<RevertJournalExtension> read_revert(const json& value) {
  ObjectReader r(value);
  r.only({"operation_uuid", "request_sha256", "checkpoint_uuid", "checkpoint_name",
          "source_generation_uuid", "source_manifest_sha256", "prior_current_generation_uuid",
          "restored_at", "reason", "actor_uuid", "restoration_uuid", "registry_revision"});
  RevertJournalExtension x;
  x.operation_uuid = r.text("operation_uuid");
  x.request_sha256 = r.text("request_sha256");
  x.checkpoint_uuid = r.text("checkpoint_uuid");
  x.checkpoint_name = r.text("checkpoint_name");
  x.source_generation_uuid = r.text("source_generation_uuid");
  x.source_manifest_sha256 = r.text("source_manifest_sha256");
  x.prior_current_generation_uuid = r.text("prior_current_generation_uuid");
  x.restored_at = r.signed_int("restored_at");
  x.reason = r.text("reason");
  x.actor_uuid = r.optional_text("actor_uuid");
  x.restoration_uuid = r.text("restoration_uuid");
  x.registry_revision = r.unsigned_int("registry_revision", UINT64_MAX);
  if (!r.valid()) return std::nullopt;
  return x;
}

}  // namespace

std::string_view journal_phase_name(JournalPhase phase) {
  // The phase must be one of the six in the table, as its value is used directly as the index.
  return kPhaseNames[static_cast<size_t>(phase)];
}

void append_json_string(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char raw : text) {
    const auto c = static_cast<unsigned char>(raw);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(raw);
        }
    }
  }
  out.push_back('"');
}

Result<std::string> encode_current_record(const CurrentRecord& record) {
  std::string out = "{";
  append_text(out, "format", record.format, true);
  append_int(out, "format_version", record.format_version);
  append_text(out, "generation_uuid", record.generation_uuid);
  append_text(out, "generation_manifest_sha256", record.generation_manifest_sha256);
  out.push_back('}');
  return out;
}

Result<std::string> encode_generation_manifest(const GenerationManifest& manifest) {
  std::string out = "{";
  append_text(out, "format", manifest.format, true);
  append_int(out, "format_version", manifest.format_version);
  append_text(out, "generation_uuid", manifest.generation_uuid);
  append_optional_text(out, "parent_generation_uuid", manifest.parent_generation_uuid);
  append_text(out, "transaction_uuid", manifest.transaction_uuid);
  append_key(out, "capabilities", false);
  out.push_back('[');
  // Elements are written in the order the vector holds, and an empty vector gives []. Sorting is
  // up to the caller, as create_project_layout does before it fills the manifest.
  for (size_t i = 0; i < manifest.capabilities.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_capability(out, manifest.capabilities[i]);
  }
  out += "]";
  append_key(out, "participants", false);
  out.push_back('[');
  for (size_t i = 0; i < manifest.participants.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_participant(out, manifest.participants[i]);
  }
  out += "]}";
  return out;
}

Result<std::string> encode_project_record(const JournalRecord& record) {
  std::string out = "{";
  append_text(out, "format", record.format, true);
  append_int(out, "format_version", record.format_version);
  append_text(out, "transaction_uuid", record.transaction_uuid);
  append_text(out, "generation_uuid", record.generation_uuid);
  append_optional_text(out, "parent_generation_uuid", record.parent_generation_uuid);
  append_text(out, "phase", journal_phase_name(record.phase));
  append_text(out, "request_fingerprint", record.request_fingerprint);
  // Left out entirely when absent, unlike parent_generation_uuid, which becomes null. The revert
  // member below follows the same rule.
  if (record.operation_fingerprint) {
    append_text(out, "operation_fingerprint", *record.operation_fingerprint);
  }
  append_key(out, "participant_paths", false);
  out.push_back('[');
  for (size_t i = 0; i < record.participant_paths.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, record.participant_paths[i]);
  }
  out.push_back(']');
  append_optional_text(out, "generation_manifest_sha256", record.generation_manifest_sha256);
  if (record.revert) {
    append_key(out, "revert", false);
    append_revert(out, *record.revert);
  }
  out += "}\n";
  return out;
}

std::optional<CurrentRecord> decode_current_record(std::string_view bytes) {
  const auto value = parse_strict(bytes);
  if (!value) return std::nullopt;
  ObjectReader r(*value);
  r.only({"format", "format_version", "generation_uuid", "generation_manifest_sha256"});
  CurrentRecord record;
  record.format = r.text("format");
  record.format_version = static_cast<uint32_t>(r.unsigned_int("format_version", UINT32_MAX));
  record.generation_uuid = r.text("generation_uuid");
  record.generation_manifest_sha256 = r.text("generation_manifest_sha256");
  if (!r.valid()) return std::nullopt;
  return record;
}

std::optional<GenerationManifest> decode_generation_manifest(std::string_view bytes) {
  const auto value = parse_strict(bytes);
  if (!value) return std::nullopt;
  ObjectReader r(*value);
  r.only({"format", "format_version", "generation_uuid", "parent_generation_uuid",
          "transaction_uuid", "capabilities", "participants"});
  GenerationManifest m;
  m.format = r.text("format");
  m.format_version = static_cast<uint32_t>(r.unsigned_int("format_version", UINT32_MAX));
  m.generation_uuid = r.text("generation_uuid");
  m.parent_generation_uuid = r.optional_text("parent_generation_uuid");
  m.transaction_uuid = r.text("transaction_uuid");
  const json* capabilities = r.member("capabilities");
  const json* participants = r.member("participants");
  // Both members must be arrays before the loops run, since iterating an object would walk its
  // values and a null would pass as an empty list. The test also settles the scalar reads above.
  if (capabilities == nullptr || !capabilities->is_array() || participants == nullptr ||
      !participants->is_array() || !r.valid()) {
    return std::nullopt;
  }
  // Each element gets its own reader, so its failures do not reach r and are passed on through the
  // empty optional. One bad element refuses the whole manifest.
  for (const auto& item : *capabilities) {
    auto c = read_capability(item);
    if (!c) return std::nullopt;
    m.capabilities.push_back(std::move(*c));
  }
  for (const auto& item : *participants) {
    auto p = read_participant(item);
    if (!p) return std::nullopt;
    m.participants.push_back(std::move(*p));
  }
  return m;
}

std::optional<JournalRecord> decode_journal_record(std::string_view bytes) {
  const auto value = parse_strict(bytes);
  if (!value) return std::nullopt;
  ObjectReader r(*value);
  r.only({"format", "format_version", "transaction_uuid", "generation_uuid",
          "parent_generation_uuid", "phase", "request_fingerprint", "operation_fingerprint",
          "participant_paths", "generation_manifest_sha256", "revert"});
  JournalRecord j;
  j.format = r.text("format");
  j.format_version = static_cast<uint32_t>(r.unsigned_int("format_version", UINT32_MAX));
  j.transaction_uuid = r.text("transaction_uuid");
  j.generation_uuid = r.text("generation_uuid");
  j.parent_generation_uuid = r.optional_text("parent_generation_uuid");
  const std::string phase = r.text("phase");
  bool phase_known = false;
  // A failed read leaves phase empty, which matches no name, so phase_known stays false and the
  // record is refused. Matching is exact: "staged" is unknown.
  for (size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (phase == kPhaseNames[i]) {
      j.phase = static_cast<JournalPhase>(i);
      phase_known = true;
    }
  }
  j.request_fingerprint = r.text("request_fingerprint");
  j.operation_fingerprint = r.optional_text("operation_fingerprint");
  j.generation_manifest_sha256 = r.optional_text("generation_manifest_sha256");
  const json* paths = r.member("participant_paths");
  if (!phase_known || paths == nullptr || !paths->is_array() || !r.valid()) return std::nullopt;
  for (const auto& item : *paths) {
    // ObjectReader reads members by name, so array elements are checked here; get<std::string>()
    // would throw on a non-string.
    if (!item.is_string()) return std::nullopt;
    j.participant_paths.push_back(item.get<std::string>());
  }
  // An absent or null revert leaves the field empty, but one that is present must decode fully or
  // the whole journal record is refused.
  if (const json* revert = r.member("revert"); revert != nullptr && !revert->is_null()) {
    auto x = read_revert(*revert);
    if (!x) return std::nullopt;
    j.revert = std::move(*x);
  }
  return j;
}

}  // namespace kw::storage
