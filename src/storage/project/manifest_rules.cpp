#include "storage/project/manifest_rules.h"

#include <string>

#include "storage/project/project_checks.h"
#include "storage/records/canonical_json.h"

namespace kw::storage {

Result<CurrentRecord> load_current_record(std::string_view bytes) {
  return decode_canonical_json_line<CurrentRecord>(bytes, "CURRENT", decode_current_record,
                                            encode_current_record);
}

Result<GenerationManifest> load_generation_manifest(std::string_view bytes,
                                                    std::string_view label) {
  return decode_canonical_json_line<GenerationManifest>(bytes, label, decode_generation_manifest,
                                                 encode_generation_manifest);
}

Result<CurrentRecord> read_current_record(std::string_view bytes) {
  return load_current_record(bytes);
}

Result<GenerationManifest> read_generation_manifest(std::string_view bytes) {
  return load_generation_manifest(bytes, "generation manifest");
}

}  // namespace kw::storage
