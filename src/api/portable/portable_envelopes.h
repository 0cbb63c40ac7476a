// Portable export and import: one generation of a project written to one self-contained,
// verifiable file, and materialised from it in a missing, empty or untouched project elsewhere.
// Both work on the project directory; neither needs an open engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "storage/records/envelope_header.h"

namespace kw::api {

struct KnotWright;

inline constexpr std::string_view kPortableExportContract = "knotwright-portable-export/1";
inline constexpr std::string_view kPortableImportContract = "knotwright-portable-import/1";

// Export and import use the same bounds.
using PortableLimits = storage::EnvelopeLimits;

struct PortableExportRequest {
  std::filesystem::path output;
  std::optional<std::string> checkpoint;  // absent: the current generation
};

struct PortableExportReceipt {
  std::string contract{kPortableExportContract};
  std::string source;  // "current" or "checkpoint"
  std::optional<std::string> checkpoint;
  Uuid generation_uuid{};
  std::string envelope_sha256;
  uint64_t byte_length = 0;
  uint64_t participant_count = 0;
  std::filesystem::path output;  // as the request gave it
};

struct PortableImportRequest {
  std::filesystem::path input;
  Uuid idempotency_key{};
};

struct PortableImportReceipt {
  std::string contract{kPortableImportContract};
  Uuid source_generation_uuid{};
  Uuid generation_uuid{};
  std::string envelope_sha256;
  bool idempotent_replay = false;
};

// The imported generation's UUID: version 5 (SHA-1) in the key's namespace, so one key gives one
// generation whatever the envelope and the project.
Uuid imported_generation_uuid(const Uuid& idempotency_key);

// Pins the current generation or the named checkpoint's for as long as it is read.
Result<PortableExportReceipt> export_portable_envelope(const std::filesystem::path& project_root,
                                                       const PortableExportRequest& request,
                                                       const PortableLimits& limits = {});

// Verifies the whole envelope before the target is touched, stages its participants, proves the
// staged generation opens as an engine would open it, and publishes it on top of the generation
// the target check saw. The same key again replays; a target with anything else is refused.
Result<PortableImportReceipt> import_portable_envelope(const std::filesystem::path& project_root,
                                                       const PortableImportRequest& request,
                                                       const PortableLimits& limits = {});

// The engine's entries: the export reads the engine's project; the import needs no engine.
Result<PortableExportReceipt> export_envelope(const KnotWright& engine,
                                              const PortableExportRequest& request);
Result<PortableImportReceipt> import_envelope(const std::filesystem::path& project_path,
                                              const PortableImportRequest& request);

}  // namespace kw::api
