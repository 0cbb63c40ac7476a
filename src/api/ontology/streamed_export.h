// The JSON export of a document that is still being read from its caller: the text is written
// and made durable while the records arrive, the read document is validated beside the file's
// last writes, and the destination is replaced only by a valid document. A document out of
// canonical order is written again, sorted, once it is whole.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "api/engine/engine.h"
#include "api/ontology/ontology_export_file.h"
#include "contract/error.h"
#include "ontology/ontology_doc.h"
#include "ontology/record_feed.h"
#include "runtime/side_thread.h"

namespace kw::api {

class StreamedOntologyExport final {
  struct Private {};

 public:
  // Starts the writer; nullptr when no thread can be had (the caller exports the usual way).
  static std::unique_ptr<StreamedOntologyExport> start(std::filesystem::path destination,
                                                       std::string ontology_id,
                                                       std::string version,
                                                       ExportFault fault = {});
  StreamedOntologyExport(Private, std::filesystem::path destination, std::string ontology_id,
                         std::string version, ExportFault fault);
  ~StreamedOntologyExport();
  StreamedOntologyExport(const StreamedOntologyExport&) = delete;
  StreamedOntologyExport& operator=(const StreamedOntologyExport&) = delete;

  // Where the reader hands over each record; its `ontology_id` and `version` are the ones given
  // to `start`.
  ontology::OntologyRecordFeed& feed() { return feed_; }
  // The read is whole: the export's outcome, as `export_ontology` of this document would give.
  Status finish(const KnotWright& engine, ontology::OntologyDoc document);
  // The read failed: nothing is left of the export.
  void cancel();

 private:
  void run();
  void settle(Status verdict);

  std::filesystem::path destination_;
  std::string ontology_id_;
  std::string version_;
  ExportFault fault_;
  ontology::OntologyRecordFeed feed_;
  std::promise<Status> verdict_;
  std::future<Status> verdict_future_;
  bool settled_ = false;
  bool rewrite_ = false;  // the text written is not the canonical one
  Status written_ = ok();
  runtime::SideThread writer_;  // last: started once the members it reads are set
};

}  // namespace kw::api
