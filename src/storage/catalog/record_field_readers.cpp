/*
 * Matches record keys against fixed name lists, where a name's index in its list is the field
 * position handed back, and renders digests as hex text. The journal matcher answers an unmatched
 * key with an error, while the identity variants share one helper that reports it as ignored.
 */
#include "storage/catalog/record_field_readers.h"

#include <initializer_list>

#include "storage/records/embedding_text.h"

namespace kw::storage {

namespace {

// The order matters: moving or inserting a name renumbers those behind it, and the error message
// lists the names in this order. "compatibility_id" is position 1.
constexpr std::string_view kRawJournalFields[] = {
    "journal_version",
    "compatibility_id",
    "generation_id",
    "recorded_source_fingerprint",
    "current_source_fingerprint",
    "current_graph_generation",
    "current_label_membership_digest",
    "current_dependency_input_digest",
    "current_eligible_uuid_count",
    "changed_uuids",
    "relevant_committed_batches",
    "structural_mutation",
    "scope_proven",
};

// Exact byte comparison over the whole name: no folding, trimming or prefixes.
FieldMatch match_in(std::string_view key, std::initializer_list<std::string_view> names) {
  uint8_t position = 0;
  for (const std::string_view name : names) {
    if (name.size() == key.size() && name == key) return FieldMatch::field(position);
    ++position;
  }
  return FieldMatch::ignored();
}

}  // namespace

std::expected<uint8_t, std::string> match_raw_journal_field(std::string_view key) {
  uint8_t position = 0;
  for (const std::string_view name : kRawJournalFields) {
    if (name.size() == key.size() && name == key) return position;
    ++position;
  }
  std::string message = "unknown field `";
  message.append(key);
  message += "`, expected one of ";
  bool first = true;
  for (const std::string_view name : kRawJournalFields) {
    if (!first) message += ", ";
    first = false;
    message += '`';
    message.append(name);
    message += '`';
  }
  return std::unexpected(std::move(message));
}

void describe_raw_journal(std::string& sink) { sink += "struct RawJournal"; }

FieldMatch match_m18_field(std::string key) {
  return match_in(key, {"algorithm", "algorithm_version"});
}

// Positions mean something only together with the matcher that gave them: "contract_version" is 3
// here, 1 for the callback variant and 0 for the caller-supplied one.
FieldMatch match_local_field(std::string key) {
  return match_in(key, {"implementation", "model", "revision", "contract_version"});
}

FieldMatch match_callback_field(std::string key) {
  return match_in(key, {"callback_contract", "contract_version"});
}

FieldMatch match_remote_field(std::string key) {
  return match_in(key, {"provider", "model", "revision", "response_contract_version"});
}

FieldMatch match_caller_supplied_field(std::string key) {
  return match_in(key, {"contract_version"});
}

void write_digest_text(const Digest32& digest, std::string& sink) {
  sink += digest_to_lower_hex(digest);
}

void write_digest_text(const Digest32& digest, std::ostream& sink) {
  const std::string text = digest_to_lower_hex(digest);
  // Unformatted output neither applies the stream's width nor resets it, so a width set earlier
  // still waits for the next formatted insertion.
  sink.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace kw::storage
