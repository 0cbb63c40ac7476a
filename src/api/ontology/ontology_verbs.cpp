/*
 * Checks, exports, adopts and clears ontologies for an engine. An export picks its document,
 * brings it into canonical order, and lets the file replace its destination only once validation
 * has passed. Adopting and clearing build a record and a configuration that agree on the mode,
 * then hand both to publish_workspace_ontology with a callback that swaps the live ontology, so a
 * failed publication leaves the live state alone. The record published this way is read back
 * through workspace_ontology, which also feeds the export of the adopted document.
 */
#include "api/ontology/ontology_verbs.h"

#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/engine/engine_reset.h"

#include "runtime/side_thread.h"
#include "ontology/compile.h"
#include "ontology/doc_reader.h"
#include "ontology/load_document.h"
#include "ontology/validate.h"
#include "storage/project/publication/participants.h"

namespace kw::api {

namespace {

// Exploratory has no mode of its own in the record and falls through to kNone, as does a value
// outside the enumerators. adopt_ontology refuses exploratory before it calls this, so an adopted
// record is not stored as "none" that way.
storage::WorkspaceOntologyMode record_mode(ir::OntologyMode mode) {
  switch (mode) {
    case ir::OntologyMode::kAdvisory: return storage::WorkspaceOntologyMode::kAdvisory;
    case ir::OntologyMode::kStrict: return storage::WorkspaceOntologyMode::kStrict;
    case ir::OntologyMode::kExploratory: break;
  }
  return storage::WorkspaceOntologyMode::kNone;
}

// The document an export writes: the engine's own loaded one is read in place when it is in
// canonical order already, any other is owned here.
struct ExportDocument {
  std::optional<ontology::OntologyDoc> owned;
  // Points into engine.live_ontology, so that ontology must not be replaced while the export runs.
  const ontology::OntologyDoc* borrowed = nullptr;

  // Chosen at each call instead of being stored as a pointer: moving the struct moves `owned`, and
  // a stored address would still point into the old object.
  const ontology::OntologyDoc& get() const { return owned ? *owned : *borrowed; }
};

// Takes the source by value so that an explicit document can be moved out of it, not copied. A
// case either returns or fills `owned`.
Result<ExportDocument> export_document(const KnotWright& engine, OntologyExportSource source) {
  ExportDocument out;
  switch (source.kind) {
    case OntologyExportKind::kExplicit:
      if (!source.document) return fail(KwError::validation("an explicit export needs a document"));
      out.owned = std::move(*source.document);
      break;
    case OntologyExportKind::kLoaded:
      if (!engine.live_ontology.document) {
        return fail(KwError::ontology("no ontology is loaded in this facade"));
      }
      // Sorting needs a document that may be changed, and the engine is const here. The copy below
      // is therefore made only when the loaded document is out of order.
      if (ontology::in_canonical_ontology_order(*engine.live_ontology.document)) {
        out.borrowed = &*engine.live_ontology.document;
        return out;
      }
      out.owned = *engine.live_ontology.document;
      break;
    case OntologyExportKind::kAdopted: {
      KW_ASSIGN_OR_RETURN(auto record, workspace_ontology(engine));
      if (!record.canonical_ontology) {
        return fail(KwError::ontology("the current workspace has no adopted ontology"));
      }
      auto document = ontology::ontology_doc_from_json_value(std::move(*record.canonical_ontology));
      if (!document) {
        return fail(KwError::ontology("invalid adopted ontology: " + document.error().message));
      }
      out.owned = std::move(*document);
      break;
    }
  }
  // Reached with `owned` empty only when the kind is none of the enumerators.
  if (!out.owned) return fail(KwError::validation("unknown ontology export source"));
  out.owned = ontology::canonicalize_ontology_order(std::move(*out.owned));
  return out;
}

// Validation of a large document runs on a helper thread while its text is written and made
// durable; it is waited for before the file replaces the destination (here, at once, when the
// document is small or no thread can be had).
constexpr size_t kOverlapRecords = 4096;
// 1 << 20 is 1,048,576 bytes, the piece size given to the JSON writer. The YAML text does not use
// it and goes to the file as a single piece.
constexpr size_t kExportPieceBytes = size_t{1} << 20;

// Holds the document by reference, and the helper captures `this`. The document must outlive this
// object, and the object must stay where it was built until the helper is joined.
class ExportValidation final {
 public:
  ExportValidation(const ontology::OntologyDoc& document, bool on_helper) : document_(document) {
    if (on_helper) {
      try {
        // Starting a thread can throw std::system_error. The catch below then falls through to the
        // direct run(), while the return after a successful start keeps the validation from
        // running twice.
        helper_ = runtime::SideThread([this] {
          try {
            run();
          } catch (...) {
            // Kept for wait(), which rethrows it on the caller's thread, because an exception must
            // not leave the thread's own function.
            failure_ = std::current_exception();
          }
        });
        return;
      } catch (const std::system_error&) {
      }
    }
    run();
  }

  // The refusal of an invalid document; an exception of the helper reaches the caller.
  Status wait() {
    // The join comes first: it orders the helper's writes to failure_ and diagnostics_ before the
    // reads below, so neither needs a lock.
    if (helper_.joinable()) helper_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    if (diagnostics_ == 0) return ok();
    return export_rejection(diagnostics_);
  }

 private:
  // Keeps only the number of diagnostics, which is all that the refusal reports.
  void run() { diagnostics_ = ontology::validate_ontology_document(document_).size(); }

  const ontology::OntologyDoc& document_;
  size_t diagnostics_ = 0;
  std::exception_ptr failure_;
  runtime::SideThread helper_;  // last: joined before the members it writes go
};

}  // namespace

// Shared with StreamedOntologyExport, so both ways of exporting refuse in the same words: 3
// diagnostics give "ontology export rejected 3 validation diagnostic(s)".
Status export_rejection(size_t diagnostics) {
  return fail(KwError::ontology("ontology export rejected " + std::to_string(diagnostics) +
                                " validation diagnostic(s)"));
}

OntologyValidationReport validate_ontology(const ontology::OntologyDoc& document) {
  OntologyValidationReport report;
  report.diagnostics = ontology::validate_ontology_document(document);
  report.valid = report.diagnostics.empty();
  return report;
}

Status export_ontology(const KnotWright& engine, OntologyExportSource source,
                       const std::filesystem::path& destination,
                       storage::OntologySourceFormat format, const ExportFault& fault) {
  KW_ASSIGN_OR_RETURN(const auto exported, export_document(engine, std::move(source)));
  const ontology::OntologyDoc& document = exported.get();
  // Counts the records of all five lists against kOverlapRecords: 4,000 entity types and 96
  // properties make 4,096 and use the helper, while one record fewer is validated before anything
  // is written.
  const size_t records = document.entity_types.size() + document.relation_types.size() +
                         document.properties.size() + document.constraints.size() +
                         document.migrations.size();
  // Declared after `exported`, so on every return it is destroyed first and its helper is joined
  // while the document still exists.
  ExportValidation validation(document, records >= kOverlapRecords);
  std::string yaml_text;
  if (format == storage::OntologySourceFormat::kYaml) {
    // YAML is encoded whole before the file is touched, so an encoding error leaves no temporary
    // file behind.
    auto yaml = ontology::write_ontology_doc_yaml(document);
    if (!yaml) {
      // An invalid document is reported as such even when its encoding failed too; the encoding
      // error is returned only for a valid one.
      KW_TRY(validation.wait());
      return fail(KwError::ontology("failed to encode YAML: " + yaml.error()));
    }
    yaml_text = std::move(*yaml);
  }
  // The JSON text goes to the file as it is written, through one reused buffer. An invalid
  // document never replaces the destination; its refusal comes before any error of the file.
  const auto produce = [&](const ExportPieceWriter& write) -> Status {
    if (format == storage::OntologySourceFormat::kYaml) return write(yaml_text);
    return ontology::write_ontology_doc_pretty(document, kExportPieceBytes, write);
  };
  return write_ontology_export(destination, produce, fault, [&] { return validation.wait(); });
}

// The path, mode, document, compilation and configuration are all checked before the publication
// starts, so a request refused by one of them changes neither the stored generation nor the live
// ontology.
Status adopt_ontology(KnotWright& engine, const AdoptOntologyRequest& request,
                      const WorkspacePublicationSeams& seams) {
  KW_ASSIGN_OR_RETURN(const auto format, ontology_input_format(request.path));
  // record_mode would turn exploratory into "none", which is the mode of a cleared workspace, not
  // of an adopted ontology.
  if (request.mode == ir::OntologyMode::kExploratory) {
    return fail(KwError::validation("ontology adoption mode must be advisory or strict"));
  }
  auto document = ontology::load_ontology_document(request.path);
  if (!document) return fail(ontology::load_error(document.error()));
  auto compiled = ontology::compile_ontology(*document);
  if (!compiled) return fail(ontology::compile_error(compiled.error()));
  // The stored value and the digest of its compact, key-sorted text.
  const storage::WorkspaceOntology record = storage::adopted_workspace_ontology(
      record_mode(request.mode), format, ontology::ontology_doc_to_json_value(*document));
  // Starts from the stored configuration and changes only the mode, so the other settings carry
  // over into the new generation.
  KW_ASSIGN_OR_RETURN(auto configuration, load_workspace_configuration(engine));
  configuration.ontology_mode = record.mode;

  // The callback moves the handle and the document out, so it can serve only one call.
  // publish_workspace_ontology makes that call after the publication has succeeded.
  auto handle = ontology::share_ontology_handle(std::move(*compiled));
  return publish_workspace_ontology(
      engine, request.operation_uuid, request.actor_uuid, record, configuration,
      [&] {
        install_live_ontology(engine, {std::move(handle), request.mode, std::move(*document)});
      },
      seams);
}

Status clear_ontology(KnotWright& engine, const ClearOntologyRequest& request,
                      const WorkspacePublicationSeams& seams) {
  KW_ASSIGN_OR_RETURN(auto configuration, load_workspace_configuration(engine));
  configuration.ontology_mode = storage::WorkspaceOntologyMode::kNone;
  // Clearing publishes an empty record instead of leaving it out, because
  // check_workspace_participants demands exactly one ontology record in the new generation.
  const storage::WorkspaceOntology absence;  // contract 1, "none", nothing else
  return publish_workspace_ontology(
      engine, request.operation_uuid, request.actor_uuid, absence, configuration,
      [&] { install_live_ontology(engine, {}); },
      seams);
}

Result<storage::WorkspaceOntology> workspace_ontology(const KnotWright& engine) {
  KW_ASSIGN_OR_RETURN(auto generation, engine.resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto participant, storage::find_participant(generation, "workspace", "ontology"));
  // A missing record is an error here, unlike a record without an ontology, which clear_ontology
  // leaves and this function returns normally.
  if (!participant) return fail(KwError::validation("workspace ontology is missing"));
  return storage::read_workspace_ontology(participant->bytes);
}

}  // namespace kw::api
