// What a knowledge write's arguments make of it, the write time left out: a retry of an
// attempt that died before it committed reads the clock again, so only this stays the same
// between the two and lets the retry meet the journal its first attempt left.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "api/knowledge/hypothesis_requests.h"
#include "api/knowledge/knowledge_requests.h"
#include "api/provenance/provenance_requests.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"

namespace kw::api {

// A SHA-256 over the operation's kind, its UUID and each argument in turn. Every argument is
// written with a length or a presence byte, so two different argument lists never hash alike.
class OperationArguments final {
 public:
  OperationArguments(std::string_view kind, const Uuid& operation_uuid);

  OperationArguments& uuid(const Uuid& value);
  OperationArguments& uuid(const std::optional<Uuid>& value);
  OperationArguments& uuids(std::span<const Uuid> values);
  OperationArguments& text(std::string_view value);
  OperationArguments& bytes(std::span<const uint8_t> value);
  OperationArguments& digest(const std::optional<Sha256Digest>& value);
  OperationArguments& integer(int64_t value);
  OperationArguments& integer(const std::optional<int64_t>& value);
  OperationArguments& number(double value);
  OperationArguments& number(const std::optional<double>& value);

  Sha256Digest finish() { return hasher_.finish(); }

 private:
  void present(bool is);
  Sha256Hasher hasher_;
};

// The arguments of each dated knowledge write, with the kind its publication carries.
Sha256Digest operation_arguments(const AssertionCreateRequest& request);
Sha256Digest operation_arguments(const AttachEvidenceRequest& request);
Sha256Digest operation_arguments(const AssertionEvidenceRequest& request);
Sha256Digest operation_arguments(const RecordReasoningRequest& request);
Sha256Digest operation_arguments(const AssessConfidenceRequest& request);
Sha256Digest operation_arguments(const RecordStatusRequest& request);
Sha256Digest operation_arguments(const AssertionStatusBundleRequest& request);
Sha256Digest operation_arguments(const SupersedeAssertionRequest& request);
Sha256Digest operation_arguments(const CreateHypothesisGroupRequest& request);
Sha256Digest operation_arguments(const RecordHypothesisMembershipRequest& request);
Sha256Digest operation_arguments(const RecordHypothesisSelectionRequest& request);
Sha256Digest operation_arguments(const RemoveHypothesisMemberRequest& request);
Sha256Digest operation_arguments(const RecordAssertionValidityRequest& request);

}  // namespace kw::api
