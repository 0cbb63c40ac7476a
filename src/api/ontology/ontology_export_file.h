// The file an ontology export writes where the caller says: a partial file created exclusively
// in the destination's directory (links at its name are not followed) and held locked, written,
// flushed and renamed over the destination; the partial files killed exports left there go first.
// The rename replaces a link at the destination, never its target; a destination that is
// neither absent, a regular file nor a link (a device, FIFO, socket or directory) is refused.
// Every failure removes the temporary file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "contract/error.h"

namespace kw::api {

enum class ExportStep : uint8_t { kCreate, kWrite, kSync, kRename, kSyncDirectory };

// The test seam: asked before each step; a non-zero errno makes that step fail with it.
using ExportFault = std::function<int(ExportStep)>;

// Storage errors (KW_IO): "create ontology export temporary file: ", "write ontology export: ",
// "replace ontology export <destination>: ", each followed by the system's text.
Status write_ontology_export(const std::filesystem::path& destination, std::string_view bytes,
                             const ExportFault& fault = {});
// The file's text as `produce` hands it over, piece by piece, to the writer it is given (whose
// error it returns). `before_replace`, when given, is asked once the temporary file is durable;
// its error removes the file and is returned instead of any error of writing.
using ExportPieceWriter = std::function<Status(std::string_view)>;
using ExportProducer = std::function<Status(const ExportPieceWriter&)>;
using ExportGate = std::function<Status()>;
Status write_ontology_export(const std::filesystem::path& destination,
                             const ExportProducer& produce, const ExportFault& fault = {},
                             const ExportGate& before_replace = {});

}  // namespace kw::api
