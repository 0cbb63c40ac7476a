/*
 * Feeds the arguments of a knowledge write into one SHA-256 in a fixed order. Constructing the
 * hasher writes the domain, the kind and the operation UUID; the overload for the request type
 * then chains its fields and finishes the digest. Fields go in without names and are known by
 * their place alone, so adding, dropping or moving one changes what that kind of request hashes
 * to, and a retry made across such a change no longer matches its first attempt.
 */
#include "api/knowledge/operation_arguments.h"

#include <bit>

namespace kw::api {

namespace {

constexpr std::string_view kOperationDomain = "knotwright-knowledge-operation/1";

// Writes the number as eight bytes, highest first, whatever the byte order of the machine. For 258
// the shifts 56 down to 16 give zeros, shift 8 gives 1 and shift 0 gives 2.
void put_u64(Sha256Hasher& hasher, uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  hasher.update(std::span<const uint8_t>(bytes, 8));
}

// Shared by the three kinds that create an assertion. The operation UUID is not repeated here
// because the constructor has already written it.
void add_assertion(OperationArguments& args, const AssertionCreateRequest& request) {
  args.uuid(request.assertion_uuid)
      .text(request.claim)
      .integer(static_cast<int64_t>(request.graph_refs.size()));
  // The count written just before tells where the references end, so a following field cannot be
  // read as one more reference. They are hashed in the caller's order.
  for (const auto& ref : request.graph_refs) {
    args.uuid(ref.graph_uuid)
        .integer(static_cast<int64_t>(ref.graph_kind))
        .integer(static_cast<int64_t>(ref.role))
        .integer(ref.ordinal);
  }
  args.uuid(request.actor_uuid);
}

}  // namespace

OperationArguments::OperationArguments(std::string_view kind, const Uuid& operation_uuid) {
  // Goes in without a length: it is the same constant for each hash, and the kind after it brings
  // its own length.
  hasher_.update(kOperationDomain);
  text(kind);
  uuid(operation_uuid);
}

// One byte, 1 or 0. In a status request, a confidence UUID without a reasoning UUID gives 1, U, 0,
// and the reverse gives 0, 1, U; without the flags both would be just U.
void OperationArguments::present(bool is) {
  const uint8_t flag = is ? 1 : 0;
  hasher_.update(std::span<const uint8_t>(&flag, 1));
}

// Needs no length in front, since a UUID always has the same size.
OperationArguments& OperationArguments::uuid(const Uuid& value) {
  hasher_.update(value.span());
  return *this;
}

OperationArguments& OperationArguments::uuid(const std::optional<Uuid>& value) {
  present(value.has_value());
  // The dereferenced value selects the plain overload, so this does not call itself.
  if (value) uuid(*value);
  return *this;
}

// The count comes first, so an empty list still leaves eight zero bytes and cannot pass for a
// missing field.
OperationArguments& OperationArguments::uuids(std::span<const Uuid> values) {
  put_u64(hasher_, values.size());
  for (const auto& value : values) uuid(value);
  return *this;
}

// The length in bytes keeps neighbours apart: "ab" then "c" writes lengths 2 and 1, "a" then "bc"
// writes 1 and 2, though the joined text is the same.
OperationArguments& OperationArguments::text(std::string_view value) {
  put_u64(hasher_, value.size());
  hasher_.update(value);
  return *this;
}

// Framed just as text is, so equal bytes hash alike through either method.
OperationArguments& OperationArguments::bytes(std::span<const uint8_t> value) {
  put_u64(hasher_, value.size());
  hasher_.update(value);
  return *this;
}

// A present digest takes 41 bytes: the flag, an eight-byte length and the 32 bytes of the hash. An
// absent one takes the flag alone.
OperationArguments& OperationArguments::digest(const std::optional<Sha256Digest>& value) {
  present(value.has_value());
  if (value) bytes(std::span<const uint8_t>(*value));
  return *this;
}

// The cast to unsigned loses nothing: -1 becomes eight bytes of 0xFF, distinct from every other
// value.
OperationArguments& OperationArguments::integer(int64_t value) {
  put_u64(hasher_, static_cast<uint64_t>(value));
  return *this;
}

OperationArguments& OperationArguments::integer(const std::optional<int64_t>& value) {
  present(value.has_value());
  if (value) integer(*value);
  return *this;
}

// Hashes the bit pattern rather than a printed form, so no rounding comes in. It is stricter than
// ==: 0.0 and -0.0 compare equal but hash differently.
OperationArguments& OperationArguments::number(double value) {
  put_u64(hasher_, std::bit_cast<uint64_t>(value));
  return *this;
}

OperationArguments& OperationArguments::number(const std::optional<double>& value) {
  present(value.has_value());
  if (value) number(*value);
  return *this;
}

Sha256Digest operation_arguments(const AssertionCreateRequest& request) {
  OperationArguments args("assertion", request.operation_uuid);
  add_assertion(args, request);
  return args.finish();
}

// Enumerators enter as their numeric values here and in the other overloads, so renumbering an
// enum changes the digests.
Sha256Digest operation_arguments(const AttachEvidenceRequest& request) {
  OperationArguments args("evidence", request.operation_uuid);
  args.uuid(request.evidence_uuid)
      .uuid(request.assertion_uuid)
      .uuid(request.source_uuid)
      .integer(static_cast<int64_t>(request.source_kind))
      .integer(static_cast<int64_t>(request.role))
      .number(request.weight)
      .uuid(request.actor_uuid);
  return args.finish();
}

Sha256Digest operation_arguments(const AssertionEvidenceRequest& request) {
  OperationArguments args("assertion-evidence", request.assertion.operation_uuid);
  add_assertion(args, request.assertion);
  args.integer(static_cast<int64_t>(request.evidence.size()));
  for (const auto& item : request.evidence) {
    args.uuid(item.evidence_uuid)
        .uuid(item.source_uuid)
        .integer(static_cast<int64_t>(item.source_kind))
        .integer(static_cast<int64_t>(item.role))
        .number(item.weight);
  }
  return args.finish();
}

Sha256Digest operation_arguments(const RecordReasoningRequest& request) {
  OperationArguments args("reasoning", request.operation_uuid);
  args.uuid(request.reasoning_uuid)
      .uuid(request.assertion_uuid)
      .integer(static_cast<int64_t>(request.kind))
      .integer(static_cast<int64_t>(request.content_format))
      .text(request.content)
      .uuid(request.provenance_uuid)
      .uuid(request.supersedes_reasoning_uuid)
      .uuid(request.actor_uuid);
  return args.finish();
}

// The policy does not choose which fields are hashed: the value and the input list both go in
// under either one.
Sha256Digest operation_arguments(const AssessConfidenceRequest& request) {
  OperationArguments args("confidence", request.operation_uuid);
  args.uuid(request.confidence_uuid)
      .uuid(request.assertion_uuid)
      .integer(static_cast<int64_t>(request.policy))
      .number(request.value)
      .uuids(request.input_confidence_uuids)
      .uuid(request.actor_uuid);
  return args.finish();
}

Sha256Digest operation_arguments(const RecordStatusRequest& request) {
  OperationArguments args("assertion-status", request.operation_uuid);
  args.uuid(request.status_event_uuid)
      .uuid(request.assertion_uuid)
      .integer(static_cast<int64_t>(request.status))
      .uuid(request.provenance_uuid)
      .uuid(request.confidence_uuid)
      .uuid(request.reasoning_uuid)
      .uuid(request.actor_uuid);
  return args.finish();
}

// The event's own two fields follow the assertion's, and the distinct kind keeps this apart from a
// plain assertion with the same UUIDs.
Sha256Digest operation_arguments(const AssertionStatusBundleRequest& request) {
  OperationArguments args("assertion-status-bundle", request.assertion.operation_uuid);
  add_assertion(args, request.assertion);
  args.uuid(request.status_event_uuid).integer(static_cast<int64_t>(request.status));
  return args.finish();
}

// Place alone tells the prior assertion from the replacement: A superseded by B hashes differently
// from B superseded by A.
Sha256Digest operation_arguments(const SupersedeAssertionRequest& request) {
  OperationArguments args("assertion-supersession", request.operation_uuid);
  args.uuid(request.supersession_uuid)
      .uuid(request.prior_assertion_uuid)
      .uuid(request.replacement_assertion_uuid)
      .uuid(request.status_event_uuid)
      .uuid(request.reasoning_uuid)
      .uuid(request.provenance_uuid)
      .uuid(request.actor_uuid);
  return args.finish();
}

Sha256Digest operation_arguments(const CreateHypothesisGroupRequest& request) {
  OperationArguments args("hypothesis-group", request.operation_uuid);
  args.uuid(request.group_uuid)
      .text(request.question_key)
      .uuid(request.provenance_uuid)
      .uuid(request.actor_uuid);
  return args.finish();
}

Sha256Digest operation_arguments(const RecordHypothesisMembershipRequest& request) {
  OperationArguments args("hypothesis-membership", request.operation_uuid);
  args.uuid(request.membership_event_uuid)
      .uuid(request.group_uuid)
      .uuid(request.assertion_uuid)
      .integer(static_cast<int64_t>(request.action))
      .uuid(request.reasoning_uuid)
      .uuid(request.provenance_uuid)
      .uuid(request.actor_uuid);
  return args.finish();
}

Sha256Digest operation_arguments(const RecordHypothesisSelectionRequest& request) {
  OperationArguments args("hypothesis-selection", request.operation_uuid);
  args.uuid(request.selection_event_uuid)
      .uuid(request.group_uuid)
      .uuid(request.reasoning_uuid)
      .uuid(request.provenance_uuid)
      .uuid(request.selected_assertion_uuid)
      .uuid(request.actor_uuid);
  return args.finish();
}

Sha256Digest operation_arguments(const RemoveHypothesisMemberRequest& request) {
  OperationArguments args("hypothesis-member-removal", request.operation_uuid);
  args.uuid(request.membership_event_uuid)
      .uuid(request.selection_event_uuid)
      .uuid(request.group_uuid)
      .uuid(request.assertion_uuid)
      .uuid(request.reasoning_uuid)
      .uuid(request.provenance_uuid)
      .uuid(request.selected_assertion_uuid)
      .uuid(request.actor_uuid);
  return args.finish();
}

// The bounds are told apart by order, so 10 to 20 and 20 to 10 give different digests.
Sha256Digest operation_arguments(const RecordAssertionValidityRequest& request) {
  OperationArguments args("valid-time", request.operation_uuid);
  args.uuid(request.validity_event_uuid)
      .uuid(request.assertion_uuid)
      .uuid(request.provenance_uuid)
      .integer(request.valid_from)
      .integer(request.valid_to)
      .uuid(request.reasoning_uuid)
      .uuid(request.actor_uuid);
  return args.finish();
}

}  // namespace kw::api
