/*
 * Encodes, decodes and checks two workspace records, the ontology and the configuration, each
 * stored as one line of JSON ending in a line feed. Reading runs in a fixed order: the line
 * ending, the JSON fields, the record's own rules, then a fresh encoding that must equal the input
 * byte for byte. That last step makes the encoders the definition of the accepted format, so a
 * change to their field order or names makes the reader refuse files written before it. The
 * ontology record also carries a digest of its document, which is recomputed on both writing and
 * reading.
 */
#include "storage/records/workspace_records.h"

#include <array>
#include <cctype>

#include "contract/json/json_reader.h"
#include "storage/records/record_errors.h"

namespace kw::storage {

namespace {

constexpr std::string_view kOntologyLabel = "workspace ontology";
constexpr std::string_view kConfigurationLabel = "workspace configuration";

// The names FieldReader::open is given for the record. They match the keys the encoder writes, so
// a new field has to be added here, in the decoder and in the encoder together.
constexpr std::array<std::string_view, 5> kOntologyFields = {
    "contract_version", "mode", "source_format", "canonical_ontology_sha256", "canonical_ontology"};
constexpr std::array<std::string_view, 4> kConfigurationFields = {
    "contract_version", "ontology_mode", "capability_configuration", "embedding_configuration"};

KwError labelled(std::string_view label, std::string_view ending) {
  return corrupt(std::string(label) + std::string(ending));
}

// A carriage return before the line feed is refused here too: the ending is LF, not CRLF.
Status check_line(std::string_view bytes, std::string_view label) {
  // The first line feed must also be the last byte. "{}\n" has size 3 and its line feed at 2, so
  // it passes; "{}\n\n" finds 2 where 3 is needed and fails. The empty test comes first because
  // back() needs at least one byte.
  if (bytes.empty() || bytes.back() != '\n' || bytes.find('\n') != bytes.size() - 1 ||
      bytes.ends_with("\r\n")) {
    return fail(labelled(label, " is not canonical JSON plus LF"));
  }
  return ok();
}

JsonResult<WorkspaceOntologyMode> read_mode(const JsonValue& v) {
  auto name = json_enum_name(v);
  if (!name) return std::unexpected(name.error());
  const auto mode = parse_workspace_ontology_mode(*name);
  if (!mode) return json_error("unknown ontology mode");
  return *mode;
}

// Record keys are refused when repeated; inside the free-form values the later one wins and the
// exact-bytes check refuses the file.
constexpr int kRecordKeyDepth = 1;

// Only shapes and names are settled here: any u32 version and any mix of optional fields gets
// through, and check_workspace_ontology decides whether they fit together. The error details stay
// internal, since the reader replaces them with one "is malformed" message.
JsonResult<WorkspaceOntology> decode_ontology(std::string_view bytes) {
  auto value = parse_record_json(bytes, kRecordKeyDepth);
  if (!value) return std::unexpected(value.error());
  auto r = FieldReader::open(*value, kOntologyFields);
  if (!r) return std::unexpected(r.error());
  WorkspaceOntology o;
  auto version = r->u32("contract_version");
  if (!version) return std::unexpected(version.error());
  o.contract_version = *version;
  auto mode = r->required("mode");
  if (!mode) return std::unexpected(mode.error());
  auto m = read_mode(**mode);
  if (!m) return std::unexpected(m.error());
  o.mode = *m;
  if (const JsonValue* f = r->optional("source_format")) {
    auto name = json_enum_name(*f);
    if (!name) return std::unexpected(name.error());
    if (*name == "yaml") {
      o.source_format = OntologySourceFormat::kYaml;
    } else if (*name == "json") {
      o.source_format = OntologySourceFormat::kJson;
    } else {
      return json_error("unknown source format");
    }
  }
  auto digest = r->optional_text("canonical_ontology_sha256");
  if (!digest) return std::unexpected(digest.error());
  o.canonical_ontology_sha256 = std::move(*digest);
  // Copied, because the parsed tree is local to this function and ends with it.
  if (const JsonValue* doc = r->optional("canonical_ontology")) o.canonical_ontology = *doc;
  return o;
}

JsonResult<WorkspaceConfiguration> decode_configuration(std::string_view bytes) {
  auto value = parse_record_json(bytes, kRecordKeyDepth);
  if (!value) return std::unexpected(value.error());
  auto r = FieldReader::open(*value, kConfigurationFields);
  if (!r) return std::unexpected(r.error());
  WorkspaceConfiguration c;
  auto version = r->u32("contract_version");
  if (!version) return std::unexpected(version.error());
  c.contract_version = *version;
  auto mode = r->required("ontology_mode");
  if (!mode) return std::unexpected(mode.error());
  auto m = read_mode(**mode);
  if (!m) return std::unexpected(m.error());
  c.ontology_mode = *m;
  // Each slot points into `c`, so both members are filled by the same steps. Both keys are
  // required and must hold objects; an empty object is accepted, a null is not.
  for (auto [name, slot] : {std::pair{"capability_configuration", &c.capability_configuration},
                            std::pair{"embedding_configuration", &c.embedding_configuration}}) {
    auto map = r->required(name);
    if (!map) return std::unexpected(map.error());
    if (!(*map)->is_object()) return json_error(std::string(name) + " must be an object");
    *slot = **map;
  }
  return c;
}

}  // namespace

std::string_view workspace_ontology_mode_name(WorkspaceOntologyMode mode) {
  switch (mode) {
    case WorkspaceOntologyMode::kNone: return "none";
    case WorkspaceOntologyMode::kAdvisory: return "advisory";
    case WorkspaceOntologyMode::kStrict: return "strict";
  }
  // Reached only by a value outside the enumerators.
  return "none";
}

// The exact inverse of workspace_ontology_mode_name, case included: "Strict" is unknown. The two
// must change together, or a record that was written could not be read back.
std::optional<WorkspaceOntologyMode> parse_workspace_ontology_mode(std::string_view name) {
  if (name == "none") return WorkspaceOntologyMode::kNone;
  if (name == "advisory") return WorkspaceOntologyMode::kAdvisory;
  if (name == "strict") return WorkspaceOntologyMode::kStrict;
  return std::nullopt;
}

std::string_view ontology_source_format_name(OntologySourceFormat format) {
  return format == OntologySourceFormat::kYaml ? "yaml" : "json";
}

// Only the last path component counts and both kinds of slash end a directory, so
// "conf.yaml/model" has no extension and is refused.
Result<OntologySourceFormat> ontology_source_format_from_path(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = file.find_last_of('.');
  std::string ext;
  // A dot in first place does not start an extension: ".json" is refused, while "a.b.YML" gives
  // "yml" and is accepted as YAML.
  if (dot != std::string_view::npos && dot > 0) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be where char is signed.
    for (char c : file.substr(dot + 1)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (ext == "yaml" || ext == "yml") return OntologySourceFormat::kYaml;
  if (ext == "json") return OntologySourceFormat::kJson;
  return fail(KwError::validation("ontology input must use .yaml, .yml, or .json"));
}

// Hashes the encoded document alone, without the line feed that ends a record file. The encoding
// must stay stable, because digests already stored are compared with a new computation.
std::string canonical_ontology_digest(const JsonValue& canonical_ontology) {
  return digest_hex(sha256(encode_json_value(canonical_ontology)));
}

// Does not check the result: with mode kNone the record has fields that check_workspace_ontology
// refuses, so an adopted ontology needs one of the other modes.
WorkspaceOntology adopted_workspace_ontology(WorkspaceOntologyMode mode, OntologySourceFormat format,
                                             JsonValue canonical_ontology) {
  WorkspaceOntology o;
  o.mode = mode;
  o.source_format = format;
  // The digest must be taken before the next line moves the document away.
  o.canonical_ontology_sha256 = canonical_ontology_digest(canonical_ontology);
  o.canonical_ontology = std::move(canonical_ontology);
  return o;
}

Status check_workspace_ontology(const WorkspaceOntology& o) {
  if (o.contract_version != 1) return fail(corrupt("unsupported workspace ontology contract"));
  // A JSON null counts as no document, the same as an empty optional; the encoder writes null for
  // both.
  const bool document = o.canonical_ontology && !o.canonical_ontology->is_null();
  if (o.mode == WorkspaceOntologyMode::kNone) {
    if (o.source_format || o.canonical_ontology_sha256 || document) {
      return fail(corrupt("workspace ontology absence is inconsistent"));
    }
    return ok();
  }
  // Tested before the digest comparison below, which dereferences the document.
  if (!document) return fail(corrupt("adopted ontology document is missing"));
  if (!o.source_format) return fail(corrupt("adopted ontology source format is missing"));
  if (!o.canonical_ontology_sha256 ||
      *o.canonical_ontology_sha256 != canonical_ontology_digest(*o.canonical_ontology)) {
    return fail(corrupt("canonical ontology digest does not match"));
  }
  return ok();
}

Result<std::string> encode_workspace_ontology(const WorkspaceOntology& o) {
  // Checking first means an inconsistent record or a digest that no longer matches its document is
  // never turned into bytes.
  KW_TRY(check_workspace_ontology(o));
  JsonWriter w;
  w.begin_object()
      .field_u64("contract_version", o.contract_version)
      .field("mode", workspace_ontology_mode_name(o.mode));
  w.field_optional("source_format",
                   o.source_format ? std::optional(ontology_source_format_name(*o.source_format))
                                   : std::nullopt);
  w.field_optional("canonical_ontology_sha256",
                   o.canonical_ontology_sha256
                       ? std::optional<std::string_view>(*o.canonical_ontology_sha256)
                       : std::nullopt);
  w.key("canonical_ontology");
  if (o.canonical_ontology) {
    w.value(*o.canonical_ontology);
  } else {
    w.null();
  }
  w.end_object();
  return std::move(w).take() + "\n";
}

Result<WorkspaceOntology> read_workspace_ontology(std::string_view bytes) {
  KW_TRY(check_line(bytes, kOntologyLabel));
  auto record = decode_ontology(bytes);
  if (!record) return fail(labelled(kOntologyLabel, " is malformed"));
  KW_TRY(check_workspace_ontology(*record));
  // Catches what decoding tolerates, such as other spacing or another field order. The value may
  // be equal, but the file is refused because its bytes differ from the encoder's.
  KW_ASSIGN_OR_RETURN(const std::string again, encode_workspace_ontology(*record));
  if (again != bytes) return fail(labelled(kOntologyLabel, " is not canonically encoded"));
  return std::move(*record);
}

Result<std::string> encode_workspace_configuration(const WorkspaceConfiguration& c) {
  if (c.contract_version != 1) return fail(corrupt("unsupported workspace configuration contract"));
  // The decoder has already refused non-objects, so this guards records built in memory.
  if (!c.capability_configuration.is_object() || !c.embedding_configuration.is_object()) {
    return fail(labelled(kConfigurationLabel, " cannot be encoded"));
  }
  JsonWriter w;
  w.begin_object()
      .field_u64("contract_version", c.contract_version)
      .field("ontology_mode", workspace_ontology_mode_name(c.ontology_mode));
  w.key("capability_configuration").value(c.capability_configuration);
  w.key("embedding_configuration").value(c.embedding_configuration);
  w.end_object();
  return std::move(w).take() + "\n";
}

// Follows the same steps as the ontology reader. The contents of the two configuration objects are
// not interpreted, and the mode is not compared with the ontology record here.
Result<WorkspaceConfiguration> read_workspace_configuration(std::string_view bytes) {
  KW_TRY(check_line(bytes, kConfigurationLabel));
  auto record = decode_configuration(bytes);
  if (!record) return fail(labelled(kConfigurationLabel, " is malformed"));
  // The decoder accepts any u32, so the supported version is enforced here before encoding.
  if (record->contract_version != 1) {
    return fail(corrupt("unsupported workspace configuration contract"));
  }
  KW_ASSIGN_OR_RETURN(const std::string again, encode_workspace_configuration(*record));
  if (again != bytes) return fail(labelled(kConfigurationLabel, " is not canonically encoded"));
  return std::move(*record);
}

// Depends on the family name and the fixed suffix alone: "ontology" hashes the text
// "workspace/ontology@1". Changing a record's fields leaves the fingerprint as it was unless this
// text changes as well.
std::string workspace_schema_fingerprint(std::string_view family) {
  return digest_hex(sha256("workspace/" + std::string(family) + "@1"));
}

}  // namespace kw::storage
