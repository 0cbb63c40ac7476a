/*
 * Writes an ontology's JSON on a thread of its own from records that a reader feeds in, and lets
 * finish() or cancel() decide whether the file replaces its destination. The writer goes through
 * write_ontology_export, whose gate blocks on a future until settle() sends the verdict. settle()
 * then joins the writer, so written_ and rewrite_ are read only after that thread has ended.
 */
#include "api/ontology/streamed_export.h"

#include <system_error>
#include <utility>

#include "api/ontology/ontology_verbs.h"
#include "runtime/side_thread.h"

namespace kw::api {

namespace {

constexpr size_t kPieceBytes = size_t{1} << 20;

}  // namespace

std::unique_ptr<StreamedOntologyExport> StreamedOntologyExport::start(
    std::filesystem::path destination, std::string ontology_id, std::string version,
    ExportFault fault) {
  auto out = std::make_unique<StreamedOntologyExport>(Private{}, std::move(destination),
                                                      std::move(ontology_id), std::move(version),
                                                      std::move(fault));
  try {
    // The thread keeps a raw pointer to the object, which therefore lives on the heap and is
    // handed out by unique_ptr: its address stays the same when the owner changes.
    out->writer_ = runtime::SideThread([raw = out.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return out;
}

StreamedOntologyExport::StreamedOntologyExport(Private, std::filesystem::path destination,
                                               std::string ontology_id, std::string version,
                                               ExportFault fault)
    : destination_(std::move(destination)),
      ontology_id_(std::move(ontology_id)),
      version_(std::move(version)),
      fault_(std::move(fault)),
      verdict_future_(verdict_.get_future()) {}

StreamedOntologyExport::~StreamedOntologyExport() { cancel(); }

void StreamedOntologyExport::run() {
  written_ = write_ontology_export(
      destination_,
      [&](const ExportPieceWriter& write) -> Status {
        auto whole =
            ontology::write_ontology_doc_pretty(ontology_id_, version_, feed_, kPieceBytes, write);
        if (!whole) return fail(whole.error());
        if (*whole) return ok();
        // The error makes write_ontology_export drop the temporary file. That function still asks
        // the gate afterwards, so the writer waits for the verdict on this path too.
        rewrite_ = true;
        return fail(KwError::validation("the streamed ontology export was abandoned"));
      },
      fault_, [&] { return verdict_future_.get(); });
}

void StreamedOntologyExport::settle(Status verdict) {
  // A promise takes only one value, and the destructor calls cancel() even after finish().
  if (settled_) return;
  settled_ = true;
  // The verdict must be set before the join, or the writer would wait at its gate and the join
  // would never return.
  verdict_.set_value(std::move(verdict));
  if (writer_.joinable()) writer_.join();
}

void StreamedOntologyExport::cancel() {
  if (settled_) return;
  // Ends the feed before settle() joins the writer, which may still be reading from it.
  feed_.abandon();
  settle(fail(KwError::validation("the ontology document could not be read")));
}

Status StreamedOntologyExport::finish(const KnotWright& engine, ontology::OntologyDoc document) {
  feed_.finish();
  // Validation runs here while the writer finishes the file and flushes it.
  const OntologyValidationReport report = validate_ontology(document);
  settle(report.valid ? ok() : export_rejection(report.diagnostics.size()));
  // Without a rewrite, written_ already holds the refusal of an invalid document, since the gate's
  // error wins over an error of writing.
  if (!rewrite_) return written_;
  if (!report.valid) return export_rejection(report.diagnostics.size());
  OntologyExportSource source{OntologyExportKind::kExplicit, std::move(document)};
  return export_ontology(engine, std::move(source), destination_,
                         storage::OntologySourceFormat::kJson, fault_);
}

}  // namespace kw::api
