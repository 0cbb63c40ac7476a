/*
 * Derives the identities of a revert by hashing its inputs with SHA-256, and checks or rebuilds
 * what the journal stored about it. Each hash starts with its own versioned label, then takes its
 * fields in a fixed order; changing a label, the order or a field's encoding gives different
 * identities for the same revert. The transaction UUID and request digest feed the restored
 * generation's UUID, and the digest also feeds the transition's UUID. The functions keep no state,
 * so equal inputs give equal results after a restart.
 */
#include "storage/checkpoints/revert_identities.h"

#include <array>
#include <vector>

#include "contract/hashing/fingerprint.h"
#include "contract/unicode_text.h"

namespace kw::storage {

namespace {

// Prefixes the text with its byte length as four big-endian bytes, so "abc" is hashed as 00 00 00
// 03 61 62 63. The prefix fixes where the text ends; without it, bytes could move between a text
// and the field after it and leave the hash unchanged.
void update_text(Sha256Hasher& hasher, std::string_view text) {
  const auto n = static_cast<uint32_t>(text.size());
  const std::array<uint8_t, 4> length = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  hasher.update(std::span<const uint8_t>(length));
  hasher.update(text);
}

void update_digest(Sha256Hasher& hasher, const Sha256Digest& digest) {
  hasher.update(std::span<const uint8_t>(digest));
}

// Gives the bytes a code point takes in UTF-8, to turn positions in decoded text back into byte
// offsets: U+00E9 takes 2 and U+3000 takes 3.
size_t utf8_length(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

KwError revert_conflict() {
  return KwError::project(ProjectErrorCode::kIdempotencyConflict,
                          "revert operation UUID was reused with different canonical request bytes");
}

}  // namespace

// Hashes the reason exactly as passed, so it must be the trimmed one from validate_revert_reason;
// otherwise " x" and "x" would count as different requests.
Sha256Digest revert_request_digest(const Uuid& operation_uuid, std::string_view name,
                                   const Uuid& checkpoint_uuid, const Uuid& source_generation_uuid,
                                   const Sha256Digest& source_manifest_sha256,
                                   std::string_view reason, const std::optional<Uuid>& actor_uuid) {
  Sha256Hasher hasher;
  hasher.update(std::string_view("knotwright-checkpoint-revert-request/1"));
  hasher.update(operation_uuid.span());
  update_text(hasher, name);
  hasher.update(checkpoint_uuid.span());
  hasher.update(source_generation_uuid.span());
  update_digest(hasher, source_manifest_sha256);
  update_text(hasher, reason);
  // The flag is hashed even without an actor: 0 ends the input, 1 is followed by the actor's UUID
  // bytes.
  const uint8_t flag = actor_uuid ? 1 : 0;
  hasher.update(std::span<const uint8_t>(&flag, 1));
  if (actor_uuid) hasher.update(actor_uuid->span());
  return hasher.finish();
}

// Depends on the operation UUID alone, so a retry reaches the same transaction even if its name or
// reason differs; check_revert_replay is what tells such requests apart.
Uuid derive_revert_transaction_uuid(const Uuid& operation_uuid) {
  Sha256Hasher hasher;
  hasher.update(std::string_view("knotwright-checkpoint-revert-transaction/1"));
  hasher.update(operation_uuid.span());
  return uuid_v8_from_digest(hasher.finish());
}

// The prior generation and restoration time are part of the identity, so a resumed revert must
// pass the values of its first attempt. A fresh clock reading would name a different generation.
Uuid derive_restored_generation_uuid(const Uuid& revert_transaction_uuid, const Uuid& checkpoint_uuid,
                                     const Uuid& source_generation_uuid,
                                     const Sha256Digest& source_manifest_sha256,
                                     const Uuid& prior_current_generation_uuid, int64_t restored_at,
                                     const Sha256Digest& revert_request_digest) {
  Sha256Hasher hasher;
  hasher.update(std::string_view("knotwright-checkpoint-restored-generation/1"));
  hasher.update(revert_transaction_uuid.span());
  hasher.update(checkpoint_uuid.span());
  hasher.update(source_generation_uuid.span());
  update_digest(hasher, source_manifest_sha256);
  hasher.update(prior_current_generation_uuid.span());
  std::array<uint8_t, 8> time{};
  // Fills the array from its last byte, giving big-endian order on any machine: 258 ends in 01 02.
  // The unsigned cast keeps the bit pattern of a negative time, so -1 becomes eight FF bytes.
  auto bits = static_cast<uint64_t>(restored_at);
  for (int i = 7; i >= 0; --i) {
    time[static_cast<size_t>(i)] = static_cast<uint8_t>(bits);
    bits >>= 8;
  }
  hasher.update(std::span<const uint8_t>(time));
  update_digest(hasher, revert_request_digest);
  return uuid_v8_from_digest(hasher.finish());
}

Uuid derive_restoration_transition_uuid(const Uuid& operation_uuid,
                                        const Sha256Digest& revert_request_digest) {
  Sha256Hasher hasher;
  hasher.update(std::string_view("knotwright-restoration-transition-uuid/1"));
  hasher.update(operation_uuid.span());
  update_digest(hasher, revert_request_digest);
  return uuid_v8_from_digest(hasher.finish());
}

// Finds white space on decoded code points but cuts the original bytes, so the inner text is
// returned unchanged. For U+3000, "ok" and a space, six bytes in all, begin becomes 3 and end 5,
// leaving "ok". Malformed UTF-8 is refused.
Result<std::string> validate_revert_reason(std::string_view reason) {
  const auto invalid = [] {
    return KwError::validation(
        "checkpoint revert reason must contain 1..=1024 UTF-8 bytes after trimming");
  };
  const auto points = decode_utf8(reason);
  if (!points) return fail(invalid());
  size_t begin = 0;
  size_t first = 0;
  while (first < points->size() && is_white_space((*points)[first])) {
    begin += utf8_length((*points)[first]);
    ++first;
  }
  size_t end = reason.size();
  size_t last = points->size();
  // Stopping at `first` keeps all-blank input from being subtracted twice; begin and end then both
  // equal the size, and the empty result is refused below.
  while (last > first && is_white_space((*points)[last - 1])) {
    end -= utf8_length((*points)[last - 1]);
    --last;
  }
  const std::string_view trimmed = reason.substr(begin, end - begin);
  // The limit counts bytes after trimming, not characters: 400 three-byte characters make 1200
  // bytes and are refused, while outer blanks cost nothing.
  if (trimmed.empty() || trimmed.size() > 1024) return fail(invalid());
  return std::string(trimmed);
}

// Compares text with text, so the stored UUIDs must be in the form to_string gives. A missing
// actor matches only a missing actor. The checkpoint UUID is not compared, since the request
// carries only the name.
Status check_revert_replay(const RevertRequest& validated, const RevertJournalExtension& stored) {
  const std::optional<std::string> actor =
      validated.actor_uuid ? std::optional<std::string>(validated.actor_uuid->to_string())
                           : std::nullopt;
  if (stored.operation_uuid != validated.operation_uuid.to_string() ||
      stored.checkpoint_name != validated.name || stored.reason != validated.reason ||
      stored.actor_uuid != actor) {
    return fail(revert_conflict());
  }
  return ok();
}

// The text comes from the journal rather than a caller, so a failed parse is reported as
// corruption, not as invalid input.
Result<Uuid> parse_revert_journal_uuid(std::string_view text) {
  auto uuid = Uuid::parse(text);
  if (!uuid) return fail(registry_corrupt("revert journal UUID is invalid"));
  return *uuid;
}

// Takes the commit time and registry revision from the journal, so a replay reports those of the
// recorded revert. One unreadable UUID fails the whole receipt.
Result<CheckpointReceipt> receipt_from_revert_journal(std::string_view name,
                                                      const Uuid& operation_uuid,
                                                      const RevertJournalExtension& extension,
                                                      const Uuid& published_generation_uuid) {
  CheckpointReceipt r;
  r.operation = "revert_to_checkpoint";
  r.operation_uuid = operation_uuid;
  r.name = std::string(name);
  KW_ASSIGN_OR_RETURN(r.checkpoint_uuid, parse_revert_journal_uuid(extension.checkpoint_uuid));
  KW_ASSIGN_OR_RETURN(r.source_generation_uuid,
                      parse_revert_journal_uuid(extension.source_generation_uuid));
  KW_ASSIGN_OR_RETURN(r.prior_current_generation_uuid,
                      parse_revert_journal_uuid(extension.prior_current_generation_uuid));
  r.result_generation_uuid = published_generation_uuid;
  r.registry_revision = extension.registry_revision;
  r.committed_at = extension.restored_at;
  return r;
}

// Matching is case-sensitive with no fallback, so "Parquet" is refused rather than guessed.
Result<ParticipantEncoding> parse_checkpoint_participant_encoding(std::string_view encoding) {
  if (encoding == "parquet") return ParticipantEncoding::kParquet;
  if (encoding == "arrow") return ParticipantEncoding::kArrow;
  if (encoding == "json") return ParticipantEncoding::kJson;
  return fail(registry_corrupt("checkpoint participant encoding is unsupported"));
}

}  // namespace kw::storage
