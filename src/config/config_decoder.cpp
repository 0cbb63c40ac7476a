/*
 * Decodes the text of a project configuration into a ProjectConfig. The text becomes a YAML
 * document, then a tree, and a single YamlDecoder walks that tree; decode_project_config handles
 * the root record and passes nested nodes to the smaller decoders together with their path. In
 * each record the decoder reports a key by its index in the key table, and the callback stores the
 * value by that index, so a table and its callback must change together. The first error ends
 * decoding, and no partial configuration is returned.
 */
#include "config/config_decoder.h"

#include <array>

#include "config/yaml_events.h"
#include "config/yaml_tree.h"
#include "contract/error.h"

namespace kw::config {
namespace {

// The positions are the case numbers in decode_project_config. A new key placed before "secrets"
// would move "secrets" to 4, and its value would land in the branch for targets; add new keys at
// the end and give them a case.
constexpr std::array<KeySpec, 5> kRootKeys = {{{"schema_version", true},
                                               {"project", true},
                                               {"sources", false},
                                               {"secrets", false},
                                               {"targets", true}}};
constexpr std::array<KeySpec, 4> kPathKeys = {
    {{"ontology", true}, {"schemas", true}, {"seeds", true}, {"migrations", true}}};
constexpr std::array<KeySpec, 4> kSourceKeys = {
    {{"id", true}, {"uri", true}, {"sha256", true}, {"media_type", false}}};
constexpr std::array<KeySpec, 2> kSecretKeys = {{{"id", true}, {"source", true}}};

Decoded<DefinitionPaths> decode_paths(YamlDecoder& d, const YamlNode* node,
                                      const std::string& path) {
  DefinitionPaths out;
  // Same order as kPathKeys: index 2 is "seeds" there and &out.seeds here. The pointers refer to
  // the local `out`, so they are good only while this call runs.
  std::array<std::string*, 4> fields = {&out.ontology, &out.schemas, &out.seeds, &out.migrations};
  KW_TRY(d.record(node, path, {"DefinitionPaths", kPathKeys},
                  [&](size_t key, const YamlNode* value, const std::string& value_path)
                      -> Decoded<void> {
                    KW_ASSIGN_OR_RETURN(*fields[key], d.text(value, value_path));
                    return {};
                  }));
  return out;
}

Decoded<Source> decode_source(YamlDecoder& d, const YamlNode* node, const std::string& path) {
  Source out;
  KW_TRY(d.record(node, path, {"Source", kSourceKeys},
                  [&](size_t key, const YamlNode* value, const std::string& value_path)
                      -> Decoded<void> {
                    switch (key) {
                      case 0:
                      case 1:
                      case 2: {
                        std::string* field = key == 0 ? &out.id : key == 1 ? &out.uri : &out.sha256;
                        KW_ASSIGN_OR_RETURN(*field, d.text(value, value_path));
                        break;
                      }
                      // Index 3, media_type, is what remains. Absence is tested first, so that an
                      // absent value leaves the field as it was built instead of being read as
                      // text.
                      default: {
                        KW_ASSIGN_OR_RETURN(const bool absent, d.absent(value, value_path));
                        if (!absent) {
                          KW_ASSIGN_OR_RETURN(out.media_type, d.text(value, value_path));
                        }
                      }
                    }
                    return {};
                  }));
  return out;
}

Decoded<SecretReference> decode_secret(YamlDecoder& d, const YamlNode* node,
                                       const std::string& path) {
  SecretReference out;
  KW_TRY(d.record(node, path, {"SecretReference", kSecretKeys},
                  [&](size_t key, const YamlNode* value, const std::string& value_path)
                      -> Decoded<void> {
                    if (key == 0) {
                      KW_ASSIGN_OR_RETURN(out.id, d.text(value, value_path));
                    } else {
                      // Besides the value's own path, closed_value is given the path and node of
                      // the enclosing record.
                      KW_ASSIGN_OR_RETURN(out.source, d.closed_value<SecretSource>(
                                                          value, value_path, {path, node}));
                    }
                    return {};
                  }));
  return out;
}

}  // namespace

// The document and the tree are locals that live as long as the decoder built on them, and what is
// returned is the separate `config`.
Decoded<ProjectConfig> decode_project_config(std::string_view text) {
  const YamlDocument document = parse_yaml_document(text);
  const YamlTree tree = build_yaml_tree(document);
  YamlDecoder d(document, tree);
  ProjectConfig config;
  KW_TRY(d.record(
      tree.root, "", {"ProjectConfig", kRootKeys},
      [&](size_t key, const YamlNode* value, const std::string& path) -> Decoded<void> {
        switch (key) {
          case 0: {
            // The width asked for matches the uint32_t field, so the cast below loses nothing.
            KW_ASSIGN_OR_RETURN(const uint64_t version, d.unsigned_int(value, path, 32));
            config.schema_version = static_cast<uint32_t>(version);
            return {};
          }
          case 1: {
            KW_ASSIGN_OR_RETURN(config.project, decode_paths(d, value, path));
            return {};
          }
          case 2:
            return d.elements(value, path,
                              [&](const YamlNode* element, const std::string& element_path)
                                  -> Decoded<void> {
                                KW_ASSIGN_OR_RETURN(auto source,
                                                    decode_source(d, element, element_path));
                                // Appended once the element is fully decoded, so the list keeps
                                // the order of the document and holds no half-filled source.
                                config.sources.push_back(std::move(source));
                                return {};
                              });
          case 3:
            return d.elements(value, path,
                              [&](const YamlNode* element, const std::string& element_path)
                                  -> Decoded<void> {
                                KW_ASSIGN_OR_RETURN(auto secret,
                                                    decode_secret(d, element, element_path));
                                config.secrets.push_back(std::move(secret));
                                return {};
                              });
          default:
            return d.entries(value, path,
                             [&](std::string id, const YamlNode* entry,
                                 const std::string& entry_path) -> Decoded<void> {
                               KW_ASSIGN_OR_RETURN(Target target,
                                                   decode_target(d, entry, entry_path));
                               // If the same id reaches this point twice, the later target
                               // replaces the earlier one.
                               config.targets.insert_or_assign(std::move(id), std::move(target));
                               return {};
                             });
        }
      }));
  // Comes after the whole root record is decoded and before the result is released: an error from
  // finish discards the configuration even though each field was read.
  KW_TRY(d.finish());
  return config;
}

}  // namespace kw::config
