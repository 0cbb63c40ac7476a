// A small project and publication requests for the publication tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/project/generation_handle.h"
#include "storage/project/publication/participants.h"
#include "storage/project/project_layout.h"
#include "storage/project/publication.h"
#include "storage/project/project_test_util.h"
#include "storage/records/canonical_json.h"

namespace kw::storage::testing {

// A fresh project: its root and its first generation.
struct NewProject {
  // Owns the temporary directory the project is made in, so root is usable for as long as this
  // object lives.
  TempDir dir;
  std::filesystem::path root;
  Uuid first{};
  NewProject() {
    auto handle = create_project_layout(dir.path(), true, std::nullopt);
    // gtest's ASSERT macros return from the function and can't be used in a constructor, hence
    // EXPECT.
    EXPECT_TRUE(handle);
    root = handle->root;
    first = handle->generation_uuid;
  }
};

// The bytes are plain text for telling participants apart. The Parquet encoding and the row count
// of 3 are declared whatever the caller passes in.
inline RequestParticipant knowledge_participant(std::string bytes) {
  RequestParticipant p;
  p.capability_id = "knowledge";
  p.capability_version = 1;
  p.record_family_id = "assertions";
  p.record_version = 1;
  p.encoding = ParticipantEncoding::kParquet;
  p.bytes = std::move(bytes);
  // A digest of a fixed label, so participants built here share one schema fingerprint.
  p.schema_fingerprint = sha256("knowledge/assertions@1");
  p.row_count = 3;
  return p;
}

// Each call makes new UUIDs and so a new transaction. To replay or retry one, a test must reuse
// the request or copy both UUIDs. Tests also rely on the order of the capabilities, knowledge
// first and graph second.
inline PublicationRequest request_with(std::string bytes) {
  PublicationRequest request;
  request.transaction_uuid = Uuid::new_v7();
  request.generation_uuid = Uuid::new_v7();
  request.capabilities = {{"knowledge", 1}, {"graph", 1}};
  request.participants = {knowledge_participant(std::move(bytes))};
  return request;
}

// begin, validate (checking the expected parent when given), publish.
inline Result<PublicationReceipt> publish_request(const std::filesystem::path& root,
                                                  const PublicationRequest& request,
                                                  std::optional<Uuid> expected_parent = {}) {
  KW_ASSIGN_OR_RETURN(BeginOutcome outcome, acquire_writer_lock(root, request));
  // A receipt here means the transaction was already published. It is returned before the check is
  // built, so expected_parent plays no part in a replay.
  if (auto* receipt = std::get_if<PublicationReceipt>(&outcome)) return *receipt;
  const PublisherCheck check = [&](const PendingPublication& p) -> Status {
    // Compares with the parent the attempt recorded when it began. Without an expected parent, any
    // parent is accepted.
    if (expected_parent && p.parent_generation_uuid() != *expected_parent) {
      return fail(KwError::validation("project generation changed before graph publication"));
    }
    return ok();
  };
  KW_ASSIGN_OR_RETURN(PendingPublication validated,
                      validate_publication(std::move(std::get<PendingPublication>(outcome)), check));
  return publish_generation(std::move(validated));
}

// The same through the per-transaction lock (the optimistic mode).
inline Result<PublicationReceipt> publish_optimistic(const std::filesystem::path& root,
                                                     const PublicationRequest& request) {
  // Made from the transaction's UUID alone, so another call with the same UUID but other bytes
  // claims to be the same operation.
  const Sha256Digest operation = sha256(uuid_text(request.transaction_uuid));
  KW_ASSIGN_OR_RETURN(BeginOutcome outcome, acquire_transaction_lock(root, request, operation));
  if (auto* receipt = std::get_if<PublicationReceipt>(&outcome)) return *receipt;
  // An empty check means that the publisher adds no condition of its own on the parent.
  KW_ASSIGN_OR_RETURN(PendingPublication validated,
                      validate_publication(std::move(std::get<PendingPublication>(outcome)), {}));
  return publish_generation(std::move(validated));
}

// Every participant of the current generation as its committed file.
inline std::vector<RequestParticipant> carried_from(const GenerationHandle& current) {
  std::vector<RequestParticipant> out;
  for (const auto& d : current.manifest->participants) {
    RequestParticipant p;
    p.capability_id = d.capability_id;
    p.capability_version = d.capability_version;
    p.record_family_id = d.record_family_id;
    p.record_version = d.record_version;
    p.encoding = *parse_participant_encoding(d.encoding);
    p.schema_fingerprint = *parse_sha256_hex(d.schema_fingerprint);
    p.row_count = d.row_count;
    // The participant names its committed file, with length and digest taken from the manifest,
    // and bytes stays unset. The rows need not be read to carry them into the next generation.
    p.committed_file = CommittedParticipantFile{*participant_path(current, d), d.byte_length,
                                                *parse_sha256_hex(d.content_sha256)};
    out.push_back(std::move(p));
  }
  return out;
}

// The current generation's participants as committed files, and one new knowledge participant.
inline PublicationRequest carried_plus_knowledge_request(const std::filesystem::path& root) {
  auto current = open_project_current(root);
  EXPECT_TRUE(current) << current.error();
  PublicationRequest request;
  request.transaction_uuid = Uuid::new_v7();
  request.generation_uuid = Uuid::new_v7();
  // The declarations are carried over together with the participants, because a participant whose
  // capability is not declared is refused.
  request.capabilities = current->manifest->capabilities;
  // The current generation must not declare knowledge yet: a second entry would be refused as a
  // duplicate capability, even at another version.
  request.capabilities.push_back({"knowledge", 1});
  request.participants = carried_from(*current);
  // The new participant comes last, after those carried over.
  request.participants.push_back(knowledge_participant("new rows"));
  return request;
}

}  // namespace kw::storage::testing
