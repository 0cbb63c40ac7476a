// Small configuration documents shared by the configuration tests.
#pragma once

#include <string>

namespace kw::config::testing {

inline const std::string kZeros(64, '0');

// The configuration a fresh repository starts with.
inline std::string default_config_yaml() {
  return "schema_version: 1\n"
         "project:\n"
         "  ontology: .knotwright/ontology\n"
         "  schemas: .knotwright/schemas\n"
         "  seeds: .knotwright/seeds\n"
         "  migrations: .knotwright/migrations\n"
         "targets:\n"
         "  local:\n"
         "    kind: embedded\n"
         "    artifact:\n"
         "      kind: native_binary\n"
         "      version: 0.5.0-dev\n"
         "      sha256: \"" + kZeros + "\"\n"
         "    write:\n"
         "      mode: single_writer\n"
         "    storage:\n"
         "      kind: local\n"
         "      persistent: true\n";
}

// A service target `web` whose body starts on line 9; `extra` lines follow from line 13.
inline std::string web_config_yaml(const std::string& extra) {
  return "schema_version: 1\n"
         "project:\n"
         "  ontology: o\n"
         "  schemas: s\n"
         "  seeds: d\n"
         "  migrations: m\n"
         "targets:\n"
         "  web:\n"
         "    kind: service\n"
         "    artifact: {kind: oci_image, version: \"1.0\", sha256: \"" + kZeros + "\"}\n"
         "    write: {mode: single_writer}\n"
         "    storage: {kind: volume}\n" + extra;
}

}  // namespace kw::config::testing
