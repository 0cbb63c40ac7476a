// The small fixed project and the envelope helpers the portable tests share.
#pragma once

#include <filesystem>
#include <string>

#include "contract/uuid/uuid.h"
#include "storage/project/generation_handle.h"

namespace kw::storage::portable_testing {

// The initial generation's UUID of the fixed project, so its envelope has fixed bytes.
inline Uuid fixed_generation_uuid() {
  return Uuid::parse("0191d3b2-7c3e-7a10-8b2c-0000000000e1").value();
}

// A new project under `root` whose only generation has the fixed UUID.
GenerationHandle make_fixed_project(const std::filesystem::path& root);

// The golden envelope of that project, as committed under tests/data/portable.
std::filesystem::path golden_envelope_path();

// The big-endian header length and the header line of an envelope.
std::string envelope_header_line(const std::string& envelope);
// The envelope with its header line replaced and the payloads kept.
std::string with_header_line(const std::string& envelope, const std::string& line);

}  // namespace kw::storage::portable_testing
