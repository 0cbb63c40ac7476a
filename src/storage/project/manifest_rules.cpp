#include "storage/project/manifest_rules.h"

#include <algorithm>
#include <string>

#include "storage/project/project_checks.h"

namespace kw::storage {

namespace {

template <typename Record, typename Decode, typename Encode>
Result<Record> load_canonical_line(std::string_view bytes, std::string_view label, Decode decode,
                                   Encode encode) {
  const auto fail_with = [&](std::string_view tail) {
    return fail(corrupt(std::string(label) + std::string(tail)));
  };
  if (bytes.empty() || bytes.back() != '\n' ||
      bytes.find('\n') != bytes.size() - 1) {
    return fail_with(" is not one canonical JSON line");
  }
  auto decoded = decode(bytes);
  if (!decoded) return fail_with(" is invalid JSON");
  auto encoded = encode(*decoded);
  if (!encoded) return fail_with(" cannot be encoded");
  encoded->push_back('\n');
  if (*encoded != bytes) return fail_with(" is not canonical JSON");
  return std::move(*decoded);
}

// std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
bool capability_less(const CapabilityDescriptor& a, const CapabilityDescriptor& b) {
  return a.capability_id < b.capability_id;
}

const CapabilityDescriptor* find_declared(const std::vector<CapabilityDescriptor>& sorted,
                                          std::string_view id) {
  const auto it = std::lower_bound(
      sorted.begin(), sorted.end(), id,
      [](const CapabilityDescriptor& c, std::string_view key) { return c.capability_id < key; });
  if (it == sorted.end() || it->capability_id != id) return nullptr;
  return &*it;
}

}  // namespace

bool participant_key_less(const ParticipantDescriptor& a, const ParticipantDescriptor& b) {
  if (a.capability_id != b.capability_id) return a.capability_id < b.capability_id;
  if (a.record_family_id != b.record_family_id) return a.record_family_id < b.record_family_id;
  return a.relative_path < b.relative_path;
}

Result<CurrentRecord> load_current_record(std::string_view bytes) {
  return load_canonical_line<CurrentRecord>(bytes, "CURRENT", decode_current_record,
                                            encode_current_record);
}

Result<GenerationManifest> load_generation_manifest(std::string_view bytes,
                                                    std::string_view label) {
  return load_canonical_line<GenerationManifest>(bytes, label, decode_generation_manifest,
                                                 encode_generation_manifest);
}

Result<CurrentRecord> read_current_record(std::string_view bytes) {
  return load_current_record(bytes);
}

Result<GenerationManifest> read_generation_manifest(std::string_view bytes) {
  return load_generation_manifest(bytes, "generation manifest");
}

Status validate_generation_manifest(const GenerationManifest& m, const UuidBytes& expected) {
  if (m.format != "knotwright-generation" || m.format_version != 1) {
    return fail(corrupt("generation manifest format is invalid"));
  }
  KW_ASSIGN_OR_RETURN(const UuidBytes generation, parse_canonical_uuid(m.generation_uuid));
  if (generation != expected) return fail(corrupt("generation manifest UUID does not match CURRENT"));
  KW_TRY(parse_canonical_uuid(m.transaction_uuid));
  if (m.parent_generation_uuid) KW_TRY(parse_canonical_uuid(*m.parent_generation_uuid));
  for (size_t i = 1; i < m.capabilities.size(); ++i) {
    if (!capability_less(m.capabilities[i - 1], m.capabilities[i])) {
      return fail(corrupt("generation capabilities are not in canonical order"));
    }
  }
  for (const auto& c : m.capabilities) {
    KW_TRY(check_machine_identifier(c.capability_id));
    if (c.capability_version == 0) return fail(corrupt("capability version must be positive"));
  }
  const CapabilityDescriptor* graph = find_declared(m.capabilities, "graph");
  if (graph == nullptr || graph->capability_version != 1) {
    return fail(corrupt("generation manifest must declare graph capability version 1"));
  }
  for (size_t i = 1; i < m.participants.size(); ++i) {
    if (!participant_key_less(m.participants[i - 1], m.participants[i])) {
      return fail(corrupt("generation participants are not in canonical order"));
    }
  }
  for (const auto& p : m.participants) {
    KW_TRY(check_machine_identifier(p.capability_id));
    KW_TRY(check_machine_identifier(p.record_family_id));
    if (p.capability_version == 0 || p.record_version == 0) {
      return fail(corrupt("participant contract versions must be positive"));
    }
    const CapabilityDescriptor* declared = find_declared(m.capabilities, p.capability_id);
    if (declared == nullptr) return fail(corrupt("participant capability is not declared"));
    if (declared->capability_version != p.capability_version) {
      return fail(corrupt("participant capability version does not match its declaration"));
    }
    KW_TRY(check_relative_path(p.relative_path));
    KW_TRY(parse_sha256_hex(p.content_sha256));
    KW_TRY(parse_sha256_hex(p.schema_fingerprint));
  }
  return ok();
}

}  // namespace kw::storage
