#include "api/portable/portable_envelopes.h"

#include <openssl/evp.h>

#include <array>
#include <new>
#include <variant>

#include "api/checkpoints/checkpoint_source.h"
#include "api/checkpoints/checkpoint_views.h"
#include "api/checkpoints/checkpoints.h"
#include "api/engine/engine.h"
#include "contract/canonical_bytes.h"
#include "storage/portable/envelope_reader.h"
#include "storage/portable/envelope_writer.h"
#include "storage/portable/import_target.h"
#include "storage/project/publication/participant_staging.h"
#include "storage/project/project_open.h"

namespace kw::api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImportedGenerationName = "knotwright-portable-import-generation/1";

// The generation just published, opened by UUID and manifest digest as a read-only engine: the
// proof that it opens, whatever another process has published on top of it since. It is opened by
// the caller's path, so it must be found in the directory the import worked in. The open still
// checks every byte of the snapshot against its digest; files it finds equal in `checked` (the
// workspace the check before publication unpacked) are linked rather than written again.
Status prove_imported_generation(const fs::path& project_path,
                                 const storage::OpenedImportTarget& target,
                                 const storage::PublicationReceipt& receipt,
                                 const storage::GraphWorkspace& checked) {
  KW_ASSIGN_OR_RETURN(storage::GenerationHandle generation,
                      storage::open_pinned_generation(project_path, receipt.generation_uuid,
                                                      receipt.manifest_sha256));
  const auto st = storage::stat_no_follow(generation.root);
  if (!st || !storage::is_import_target(target, *st)) {
    return fail(storage::replaced_import_target_error());
  }
  WriteOptions options;
  options.write_mode = WriteMode::kSingleWriter;
  options.write_queue_capacity = 64;
  options.max_rebase_attempts = 3;
  const fs::path root = generation.root;
  std::optional<fs::path> donor;
  if (checked) donor = checked->path();
  KW_ASSIGN_OR_RETURN(const KnotWright engine,
                      KnotWright::open_project(root, std::move(generation), true, options,
                                               donor ? &*donor : nullptr));
  return ok();
}

Result<storage::PublicationReceipt> publish_import(storage::StagingOutcome staged,
                                                   const Uuid& expected_parent,
                                                   const storage::OpenedImportTarget& target,
                                                   storage::GraphWorkspace& checked) {
  if (auto* receipt = std::get_if<storage::PublicationReceipt>(&staged)) return *receipt;
  auto transaction = std::move(std::get<storage::PublicationTransaction>(staged));
  storage::PublisherContext context = storage::parent_check_only("portable import");
  // What an engine open and a revert's source check would refuse, refused before publication;
  // the errors name the imported generation, and no reader's own text reaches the user.
  context.before_parent_check = [&checked](const storage::PublicationTransaction& pending) {
    return validate_checkpoint_source(
        storage::staged_participant_source(pending), nullptr,
        SourceChecks{.graph_records = false, .source = "imported generation", .reader_text = false},
        &checked);
  };
  KW_ASSIGN_OR_RETURN(transaction, storage::validate_staged_publication(
                                       std::move(transaction), expected_parent, context));
  // Where the store worked by path text, this is the last point at which a swapped component
  // can be refused; through the descriptor it keeps a later proof by path from failing.
  KW_TRY(storage::check_import_target_unmoved(target));
  return storage::publish_generation(std::move(transaction));
}

}  // namespace

Uuid imported_generation_uuid(const Uuid& idempotency_key) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // OpenSSL answers memory it was refused with a failed call; a context whose set-up failed
  // must not be used.
  const bool done =
      context != nullptr && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
      EVP_DigestUpdate(context, idempotency_key.bytes().data(), idempotency_key.bytes().size()) ==
          1 &&
      EVP_DigestUpdate(context, kImportedGenerationName.data(), kImportedGenerationName.size()) ==
          1 &&
      EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
  EVP_MD_CTX_free(context);
  if (!done) throw std::bad_alloc();
  Uuid::Bytes bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x50);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

Result<PortableExportReceipt> export_portable_envelope(const fs::path& project_root,
                                                       const PortableExportRequest& request,
                                                       const PortableLimits& limits) {
  PortableExportReceipt receipt;
  storage::GenerationHandle generation;
  if (request.checkpoint) {
    KW_ASSIGN_OR_RETURN(PinnedCheckpoint pinned,
                        pin_checkpoint_generation(project_root, *request.checkpoint));
    generation = std::move(pinned.generation);
    receipt.source = "checkpoint";
    receipt.checkpoint = request.checkpoint;
  } else {
    KW_ASSIGN_OR_RETURN(generation, storage::resolve_current_generation(project_root));
    receipt.source = "current";
  }
  KW_ASSIGN_OR_RETURN(const storage::WrittenEnvelope written,
                      storage::write_portable_export(generation, request.output, limits));
  receipt.generation_uuid = written.source_generation_uuid;
  receipt.envelope_sha256 = digest_hex(written.envelope_sha256);
  receipt.byte_length = written.byte_length;
  receipt.participant_count = written.participant_count;
  receipt.output = request.output;
  return receipt;
}

Result<PortableImportReceipt> import_portable_envelope(const fs::path& project_root,
                                                       const PortableImportRequest& request,
                                                       const PortableLimits& limits) {
  // Checked first: an engine could not be opened over the result later.
  if (!is_valid_utf8(project_root.native())) {
    return fail(KwError::validation("project path must be valid UTF-8"));
  }
  const Uuid imported = imported_generation_uuid(request.idempotency_key);
  KW_ASSIGN_OR_RETURN(const storage::PortableImportSource source,
                      storage::open_portable_import_source(request.input, limits));
  // The whole envelope is checked before the target is looked at: a bad one creates nothing.
  KW_ASSIGN_OR_RETURN(const storage::VerifiedEnvelope verified,
                      storage::verify_portable_envelope(source, limits));
  storage::PublicationRequest publication;
  publication.transaction_uuid = request.idempotency_key;
  publication.generation_uuid = imported;
  for (const auto& c : verified.envelope.header.capabilities) {
    publication.capabilities.push_back({c.capability_id, c.capability_version});
  }
  {
    // The store's identity rules over the header alone, so an envelope the store would refuse
    // creates nothing either.
    storage::PublicationRequest shape = publication;
    for (const auto& p : verified.envelope.header.participants) {
      storage::RequestParticipant participant;
      participant.capability_id = p.capability_id;
      participant.capability_version = p.capability_version;
      participant.record_family_id = p.record_family_id;
      participant.record_version = p.record_version;
      participant.content_sha256 = Sha256Digest{};
      shape.participants.push_back(std::move(participant));
    }
    KW_TRY(storage::check_publication_request(shape));
  }
  KW_ASSIGN_OR_RETURN(const storage::OpenedImportTarget opened,
                      storage::open_import_target(project_root));
  KW_ASSIGN_OR_RETURN(storage::ImportTarget target,
                      storage::prepare_import_target(opened, imported, request.idempotency_key));
  if (std::holds_alternative<storage::ImportTargetEmpty>(target)) {
    KW_TRY(storage::open_or_create_project(opened.root));
    // Looked at again: the directory may have been filled by another process since it was
    // found empty, and the import never merges into what it did not create.
    KW_ASSIGN_OR_RETURN(target,
                        storage::prepare_import_target(opened, imported, request.idempotency_key));
    if (std::holds_alternative<storage::ImportTargetEmpty>(target)) {
      return fail(KwError::project(ProjectErrorCode::kUnsupportedProjectFormat,
                                   "portable import target must be empty or pristine"));
    }
  }
  storage::GenerationHandle current;
  if (auto* pristine = std::get_if<storage::ImportTargetPristine>(&target)) {
    current = std::move(pristine->current);
  } else {
    current = std::move(std::get<storage::ImportTargetReplay>(target).current);
  }
  const fs::path root = current.root;
  const Uuid expected_parent = current.generation_uuid;

  KW_ASSIGN_OR_RETURN(publication.participants,
                      storage::stream_portable_payloads(source, verified, root));
  KW_ASSIGN_OR_RETURN(storage::StagingOutcome staged, storage::stage_participant_file(root, publication));
  publication.participants.clear();
  storage::GraphWorkspace checked;
  KW_ASSIGN_OR_RETURN(const storage::PublicationReceipt published,
                      publish_import(std::move(staged), expected_parent, opened, checked));
  KW_TRY(prove_imported_generation(project_root, opened, published, checked));
  checked.reset();

  PortableImportReceipt receipt;
  receipt.source_generation_uuid = *Uuid::parse(verified.envelope.header.source_generation_uuid);
  receipt.generation_uuid = published.generation_uuid;
  receipt.envelope_sha256 = digest_hex(verified.envelope_sha256);
  receipt.idempotent_replay = published.replayed;
  return receipt;
}

Result<PortableExportReceipt> export_envelope(const KnotWright& engine,
                                              const PortableExportRequest& request) {
  return export_portable_envelope(engine_project_root(engine), request);
}

Result<PortableImportReceipt> import_envelope(const fs::path& project_path,
                                              const PortableImportRequest& request) {
  return import_portable_envelope(project_path, request);
}

}  // namespace kw::api
