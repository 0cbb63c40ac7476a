/*
 * Builds the fixed project and takes envelopes apart: 16 leading bytes, an 8-byte header length,
 * the header line, then the payloads.
 */
#include "storage/portable/portable_test_util.h"

#include "storage/project/project_layout.h"
#include "test_data_dir.h"

namespace kw::storage::portable_testing {

GenerationHandle make_fixed_project(const std::filesystem::path& root) {
  std::filesystem::create_directories(root);
  return create_project_layout(root, true, fixed_generation_uuid()).value();
}

std::filesystem::path golden_envelope_path() {
  return test_data_dir() / "portable" / "initial_generation.kwx";
}

std::string envelope_header_line(const std::string& envelope) {
  uint64_t length = 0;
  // The cast to uint8_t stops bytes above 0x7f from sign-extending; final bytes 01 2c give 300.
  for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(envelope[16 + i]);
  return envelope.substr(24, length);
}

std::string with_header_line(const std::string& envelope, const std::string& line) {
  const std::string old = envelope_header_line(envelope);
  std::string out = envelope.substr(0, 16);
  // The shift runs from 56 down to 0, so the highest byte comes first.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<uint64_t>(line.size()) >> (56 - 8 * i)));
  return out + line + envelope.substr(24 + old.size());
}

}  // namespace kw::storage::portable_testing
