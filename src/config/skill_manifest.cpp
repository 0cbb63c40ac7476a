/*
 * Reads and checks two manifests of skill files, the packaged one and the one installed in a
 * project, and writes the installed one. Both reads decode a strict record through read_document,
 * then check versions, compatibility and entries, and stop at the first failure.
 * check_skill_file_path applies the same path rule to both. The packaged manifest is also compared
 * with the bundle's bytes; for the installed one no skill file is opened here.
 */
#include "config/skill_manifest.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "config/config_validation.h"
#include "config/repository_files.h"
#include "contract/json/json_writer.h"
#include "contract/hashing/sha256.h"

namespace kw::config {
namespace {

// A list entry has no key, so this borrows just the value reader of a text field.
EntryRead<std::string> read_text_entry(JsonCursor& cursor) {
  std::string out;
  const StrictField field = text_field("", out);
  KW_TRY(field.read(cursor));
  return out;
}

template <typename T>
StrictField list_field(std::string_view name, std::vector<T>& out,
                       EntryRead<T> (*read_entry)(JsonCursor&)) {
  // `out` is captured by reference, so the vector must outlive the returned field; the function
  // pointer is copied.
  return {name, {}, [&out, read_entry](JsonCursor& cursor) -> EntryRead<void> {
            KW_ASSIGN_OR_RETURN(out, read_entry_list(cursor, read_entry));
            return {};
          }};
}

// The whole text must be the one record, with only white space around it.
EntryRead<void> read_document(std::string_view text, std::string_view name,
                              std::span<const StrictField> fields) {
  JsonCursor cursor(text);
  KW_TRY(read_strict_record(cursor, name, fields));
  cursor.skip_whitespace();
  if (!cursor.at_end()) {
    cursor.advance();
    return std::unexpected(cursor.failure("trailing characters"));
  }
  return {};
}

}  // namespace

// With s standing for a managed skill, "s/docs/a.md" passes, while "s", "s/", "/s/a.md" and
// "s/../a.md" are refused. The check is on the text alone and does not touch the disk.
Status check_skill_file_path(std::string_view path) {
  if (path.empty()) return config_invalid("project skill file path is empty");
  const auto not_contained = [] {
    return config_invalid("project skill file path is not contained");
  };
  // front() relies on the empty test above. Refusing backslashes leaves '/' as the one separator
  // to split on.
  if (path.find('\\') != std::string_view::npos || path.front() == '/') return not_contained();
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // "s/a.md" splits into "s" and "a.md"; "s/" splits into "s" and an empty last part, which is
    // refused below.
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A bare skill directory has one part and names no file, so two are required. The comparisons
  // cover two skills and must change along with kManagedSkills.
  if (parts.size() < 2 || (parts[0] != kManagedSkills[0] && parts[0] != kManagedSkills[1])) {
    return not_contained();
  }
  for (const std::string_view part : parts) {
    // An empty part between separators is skipped by path parsing; "." and ".." are refused.
    if (part == "." || part == "..") return not_contained();
  }
  if (parts.back().empty()) return not_contained();
  return ok();
}

Result<CanonicalSkillManifest> load_packaged_skill_bundle(const PackagedSkillBundle& bundle) {
  CanonicalSkillManifest m;
  // The fields write straight into `m`, so a failed decode may leave it half filled; it is then
  // dropped, not returned.
  const StrictField fields[] = {
      u32_field("schema_version", m.schema_version),
      u32_field("bundle_version", m.bundle_version),
      {"knotwright_compatibility", "compatibility",
       text_field("knotwright_compatibility", m.knotwright_compatibility).read},
      list_field("skills", m.skills, read_text_entry),
      list_field("files", m.files, read_skill_file_digest)};
  const auto decoded = read_document(bundle.manifest, "CanonicalSkillManifest", fields);
  if (!decoded) return config_invalid("invalid project skill manifest: " + decoded.error());
  if (m.schema_version != 1 || m.bundle_version == 0) {
    return config_invalid("unsupported project skill manifest version");
  }
  if (m.knotwright_compatibility != kSkillCompatibility) {
    return config_invalid("project skill bundle is incompatible with this KnotWright release");
  }
  // The size is compared first so that indexes 0 and 1 exist. The order counts too: the same two
  // names swapped are refused.
  if (m.skills.size() != kManagedSkills.size() || m.skills[0] != kManagedSkills[0] ||
      m.skills[1] != kManagedSkills[1]) {
    return config_invalid("project skill manifest must name the supported managed directories");
  }
  // Equal sizes let the loop below use one index for both lists.
  if (m.files.empty() || m.files.size() != bundle.files.size()) {
    return config_invalid("project skill manifest does not match packaged files");
  }
  for (size_t i = 0; i < m.files.size(); ++i) {
    const SkillFileDigest& entry = m.files[i];
    KW_TRY(check_skill_file_path(entry.path));
    // Strictly ascending order also excludes duplicates: "a", "a" fails just as "b", "a" does.
    if (i > 0 && !(m.files[i - 1].path < entry.path)) {
      return config_invalid("project skill manifest files must be unique and sorted");
    }
    if (entry.path != bundle.files[i].path) {
      return config_invalid("project skill manifest does not match packaged file paths");
    }
    if (!is_digest_hex(entry.sha256)) return config_invalid("invalid sha256 digest");
    if (digest_hex(sha256(bundle.files[i].bytes)) != entry.sha256) {
      return config_invalid("packaged project skill digest mismatch: " + entry.path);
    }
  }
  // The entries can match the bundle and still lack a skill's main file, so it is looked for by
  // name.
  for (const std::string_view skill : kManagedSkills) {
    const std::string required = std::string(skill) + "/SKILL.md";
    bool listed = false;
    for (const SkillFileDigest& entry : m.files) listed = listed || entry.path == required;
    if (!listed) return config_invalid("project skill bundle is missing " + required);
  }
  return m;
}

Result<InstalledSkillManifest> read_installed_skill_manifest(const std::filesystem::path& path) {
  // Opened below its checked parent, never through a link, and bounded like a bundle manifest.
  KW_ASSIGN_OR_RETURN(const auto bytes,
                      read_file_if_present(path, 262144,
                                           "invalid managed skill manifest: exceeds byte bound"));
  // read_file_if_present reports absence as nullopt; a manifest is required here, so absence
  // becomes a storage error with the system's text for ENOENT.
  if (!bytes) return fail(KwError::storage(std::strerror(ENOENT)));
  InstalledSkillManifest m;
  const StrictField fields[] = {u32_field("schema_version", m.schema_version),
                                u32_field("bundle_version", m.bundle_version),
                                text_field("knotwright_compatibility", m.knotwright_compatibility),
                                text_field("source", m.source),
                                list_field("files", m.files, read_skill_file_digest)};
  const auto decoded = read_document(*bytes, "InstalledSkillManifest", fields);
  if (!decoded) return config_invalid("invalid managed skill manifest: " + decoded.error());
  if (m.schema_version != 1 || m.bundle_version == 0) {
    return config_invalid("unsupported managed skill manifest version");
  }
  if (m.knotwright_compatibility != kSkillCompatibility || m.source != kSkillSource) {
    return config_invalid("invalid managed skill provenance");
  }
  if (m.files.empty()) return config_invalid("managed skill manifest files are required");
  for (size_t i = 0; i < m.files.size(); ++i) {
    // find_edited_managed_skill_files joins these paths to `.agents/skills` and compares them as
    // text, so the path rule has to hold before they are returned.
    KW_TRY(check_skill_file_path(m.files[i].path));
    if (!is_digest_hex(m.files[i].sha256)) return config_invalid("invalid sha256 digest");
    if (i > 0 && !(m.files[i - 1].path < m.files[i].path)) {
      return config_invalid("managed skill manifest files must be unique and sorted");
    }
  }
  return m;
}

// Writes the entries as given, without checking or sorting them; read_installed_skill_manifest
// accepts them only when their paths are strictly ascending.
std::string write_installed_skill_manifest(const InstalledSkillManifest& manifest) {
  JsonWriter w(JsonStyle::kPretty);
  w.begin_object();
  w.field_u64("schema_version", manifest.schema_version);
  w.field_u64("bundle_version", manifest.bundle_version);
  w.field("knotwright_compatibility", manifest.knotwright_compatibility);
  w.field("source", manifest.source);
  w.key("files").begin_array();
  for (const SkillFileDigest& file : manifest.files) {
    w.begin_object().field("path", file.path).field("sha256", file.sha256).end_object();
  }
  w.end_array();
  w.end_object();
  std::string out = std::move(w).take();
  // read_document skips white space after the record, so this newline does not count as trailing
  // characters.
  out.push_back('\n');
  return out;
}

}  // namespace kw::config
