/*
 * Captures which generation each embedding space serves and how aliases map to spaces, stores that
 * as one JSON record per checkpoint, and puts it back after a revert. Encoding and decoding are
 * strict inverses: decoding re-encodes its result and refuses bytes that differ. Records are
 * replaced by way of a flushed temporary and a rename, and a sweep removes what no active
 * checkpoint owns. Restoring is best effort: it returns nothing and goes on past a space or alias
 * it cannot take back.
 */
#include "storage/checkpoints/checkpoint_spaces.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "contract/json/json_reader.h"
#include "contract/json/json_writer.h"
#include "storage/embeddings/catalog_store.h"
#include "storage/embeddings/embedding_publication.h"
#include "storage/project/file_io.h"
#include "storage/project/storage_errors.h"
#include "storage/search/embedding_catalog_files.h"
#include "storage/search/embedding_space_files.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// Written into each record and compared exactly on decoding, so changing it makes records already
// on disk unreadable.
constexpr std::string_view kFormat = "knotwright-checkpoint-spaces";
// 8 MiB (8 * 1,048,576 bytes), the bound on reading one record into memory.
constexpr uint64_t kReadLimit = 8'388'608;

KwError spaces_corrupt(std::string message) {
  return KwError::project(ProjectErrorCode::kCheckpointRegistryCorrupt, std::move(message));
}

// The spaces directory's entries named like a compatibility id, without those being deleted;
// none when it cannot be listed.
std::optional<std::vector<Sha256Digest>> listed_spaces(const fs::path& root) {
  const fs::path dir = root / "embeddings" / "spaces";
  auto entries = list_directory(dir);
  if (!entries) {
    // A missing directory means the project has no spaces, which is an answer; any other failure
    // is unknown and gives none, so that it is not mistaken for an empty project.
    if (entries.error().code == ENOENT) return std::vector<Sha256Digest>{};
    return std::nullopt;
  }
  std::vector<Sha256Digest> out;
  for (const auto& entry : *entries) {
    const auto id = parse_digest_hex(entry.name);
    // The name must equal the digest's own spelling, so a name that parses but is written
    // differently is not taken for a space.
    if (!id || digest_hex(*id) != entry.name) continue;
    auto deleting = embedding_path_exists(space_deletion_marker_path(root, *id));
    // Only a marker known to exist drops the space; when the check itself fails, the space stays
    // listed.
    if (deleting && *deleting) continue;
    out.push_back(*id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

fs::path checkpoint_spaces_path(const fs::path& checkpoints_dir, const Uuid& checkpoint_uuid) {
  return checkpoints_dir / (checkpoint_uuid.to_string() + ".spaces.json");
}

std::optional<CheckpointSpaces> read_current_spaces(const fs::path& root) {
  const auto ids = listed_spaces(root);
  if (!ids) return std::nullopt;
  CheckpointSpaces out;
  for (const auto& id : *ids) {
    auto active = read_active_generation_id(space_dir_for_compatibility(root, id));
    // Needs both a successful read and a generation present; otherwise the space is left out and
    // the capture goes on.
    if (active && *active) out.active[id] = **active;
  }
  if (auto catalog = read_embedding_catalog_checked(root, CatalogLimits{})) {
    out.catalog = std::move(*catalog);
  }
  return out;
}

std::string encode_checkpoint_spaces(const CheckpointSpaces& spaces) {
  JsonValue doc = JsonValue::object();
  // An unread catalog and an empty one must stay distinct: the first writes aliases as null, the
  // second as {}. On a revert, null leaves the aliases alone.
  if (spaces.catalog) {
    JsonValue aliases = JsonValue::object();
    for (const auto& [name, id] : spaces.catalog->spaces) aliases[name] = digest_hex(id);
    doc["aliases"] = std::move(aliases);
    doc["default"] = spaces.catalog->default_name ? JsonValue(*spaces.catalog->default_name)
                                                  : JsonValue(nullptr);
  } else {
    doc["aliases"] = nullptr;
    doc["default"] = nullptr;
  }
  doc["format"] = std::string(kFormat);
  JsonValue active = JsonValue::object();
  for (const auto& [id, generation] : spaces.active) {
    active[digest_hex(id)] = digest_hex(generation);
  }
  doc["spaces"] = std::move(active);
  // The closing newline is part of the canonical bytes, so a record without it fails to decode.
  return encode_json_value(doc) + "\n";
}

Result<CheckpointSpaces> decode_checkpoint_spaces(std::string_view bytes) {
  auto parsed = parse_json_value(bytes);
  if (!parsed || !parsed->is_object()) return fail(spaces_corrupt("checkpoint space record is not an object"));
  const JsonValue& doc = *parsed;
  // Accepts a digest only as a string in the exact spelling digest_hex gives.
  const auto digest = [](const JsonValue& v) -> std::optional<Sha256Digest> {
    if (!v.is_string()) return std::nullopt;
    const auto& text = v.get_ref<const std::string&>();
    const auto parsed = parse_digest_hex(text);
    if (!parsed || digest_hex(*parsed) != text) return std::nullopt;
    return parsed;
  };
  // Exactly four members, together with a check for each of the four names, leaves no room for an
  // unknown field.
  if (doc.size() != 4 || !doc.contains("format") || doc["format"] != std::string(kFormat) ||
      !doc.contains("spaces") || !doc["spaces"].is_object() || !doc.contains("aliases") ||
      !doc.contains("default")) {
    return fail(spaces_corrupt("checkpoint space record has unexpected fields"));
  }
  CheckpointSpaces out;
  for (const auto& [key, value] : doc["spaces"].items()) {
    // The key is wrapped as a JSON string so that it passes the same spelling check as the values.
    const auto id = digest(JsonValue(key));
    if (!id) return fail(spaces_corrupt("checkpoint space record names a space badly"));
    const auto generation = digest(value);
    if (!generation) return fail(spaces_corrupt("checkpoint space record names a generation badly"));
    out.active[*id] = *generation;
  }
  const JsonValue& aliases = doc["aliases"];
  if (aliases.is_object()) {
    EmbeddingCatalog catalog;
    for (const auto& [name, value] : aliases.items()) {
      const auto id = digest(value);
      if (!id) return fail(spaces_corrupt("checkpoint space record names an alias's space badly"));
      catalog.spaces[name] = *id;
    }
    const JsonValue& named = doc["default"];
    if (named.is_string()) {
      catalog.default_name = named.get<std::string>();
    } else if (!named.is_null()) {
      return fail(spaces_corrupt("checkpoint space record names its default badly"));
    }
    out.catalog = std::move(catalog);
  } else if (!aliases.is_null()) {
    // With null aliases the default is not looked at here, but encoding then writes it as null, so
    // a record such as aliases null with default "a" fails the canonical comparison below.
    return fail(spaces_corrupt("checkpoint space record holds its aliases badly"));
  }
  // Duplicate keys, other spacing or order would decode to the same record: only the bytes this
  // build writes are taken.
  if (encode_checkpoint_spaces(out) != bytes) {
    return fail(spaces_corrupt("checkpoint space record is not canonical"));
  }
  return out;
}

Status write_checkpoint_spaces(const fs::path& checkpoints_dir, const Uuid& checkpoint_uuid,
                               const CheckpointSpaces& spaces) {
  const fs::path path = checkpoint_spaces_path(checkpoints_dir, checkpoint_uuid);
  // The sweep recognises this ending, ".spaces.json.tmp", so the two must change together.
  const fs::path temp = path.string() + ".tmp";
  const std::string bytes = encode_checkpoint_spaces(spaces);
  const auto io = [](const IoError& e) { return fail(storage_error_from_io(e)); };
  {
    // Truncating lets a retry reuse a temporary left by a killed write. The contents are flushed
    // and the file closed before the rename, so the final name never stands for half-written
    // bytes.
    auto file = create_or_truncate_file(temp);
    if (!file) return io(file.error());
    if (auto w = write_all(file->get(), bytes, temp); !w) return io(w.error());
    if (auto f = fsync_file(file->get(), temp); !f) return io(f.error());
  }
  if (auto r = rename_path(temp, path); !r) return io(r.error());
  // The rename is durable only once the directory is flushed too.
  if (auto s = sync_directory_io(checkpoints_dir); !s) return io(s.error());
  return ok();
}

void sweep_checkpoint_spaces(const fs::path& checkpoints_dir, const std::vector<Uuid>& active) {
  auto entries = list_directory(checkpoints_dir);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::string_view name = entry.name;
    // The split is at the first dot: "<uuid>.spaces.json.tmp" gives the uuid and
    // ".spaces.json.tmp". Splitting at the last dot would leave part of the ending in the uuid.
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view rest = name.substr(dot);
    if (rest != ".spaces.json" && rest != ".spaces.json.tmp") continue;
    const auto uuid = Uuid::parse(name.substr(0, dot));
    if (!uuid || uuid->to_string() != name.substr(0, dot)) continue;
    // Only a finished record is spared for an active checkpoint. A temporary goes even then, which
    // is why no write may be running at the same time.
    if (rest == ".spaces.json" && std::find(active.begin(), active.end(), *uuid) != active.end()) {
      continue;
    }
    const fs::path path = checkpoints_dir / entry.name;
    auto st = stat_no_follow(path);
    // Links, directories and entries that cannot be examined are left in place.
    if (!st || entry_kind(*st) != EntryKind::kFile) continue;
    (void)remove_file(path);
  }
}

Result<std::optional<CheckpointSpaces>> read_checkpoint_spaces(const fs::path& checkpoints_dir,
                                                               const Uuid& checkpoint_uuid) {
  const fs::path path = checkpoint_spaces_path(checkpoints_dir, checkpoint_uuid);
  auto bytes = read_bounded_file(path, kReadLimit);
  if (!bytes) {
    // Only a missing file counts as no record; an unreadable or damaged one is an error, so a
    // caller can tell the two apart.
    if (bytes.error().code == ENOENT) return std::optional<CheckpointSpaces>();
    return fail(storage_error_from_io(bytes.error()));
  }
  KW_ASSIGN_OR_RETURN(auto spaces, decode_checkpoint_spaces(*bytes));
  return std::optional<CheckpointSpaces>(std::move(spaces));
}

void restore_checkpoint_spaces(const fs::path& root, const CheckpointSpaces& recorded,
                               const std::map<Sha256Digest, Sha256Digest>& serving,
                               const fs::path& graph_workspace) {
  const CatalogLimits limits;
  const auto ids = listed_spaces(root);
  if (ids) {
    for (const auto& id : *ids) {
      const auto expected = serving.find(id);
      // A space absent from `serving` is skipped, because there is no expected generation to
      // compare it with.
      if (expected == serving.end()) continue;
      const auto found = recorded.active.find(id);
      // No generation tells the call below that the checkpoint did not hold this space.
      const std::optional<Sha256Digest> generation =
          found == recorded.active.end() ? std::nullopt
                                         : std::optional<Sha256Digest>(found->second);
      // One space that cannot be taken back keeps what it serves; its next publication mends it.
      (void)restore_space_to_checkpoint(root, id, expected->second, generation, graph_workspace,
                                        limits.wait);
    }
  }
  if (!recorded.catalog) return;
  auto current = read_embedding_catalog_checked(root, limits);
  if (!current) return;
  for (const auto& [name, id] : recorded.catalog->spaces) {
    const auto now = current->spaces.find(name);
    // An alias that already points at the recorded space needs no write. One that is missing or
    // points elsewhere is bound again, provided the lineage check on its space passes.
    if (now != current->spaces.end() && now->second == id) continue;
    if (!check_published_lineage(root, id)) continue;
    (void)bind_catalog_alias(root, name, id, true, limits);
  }
  const auto& named = recorded.catalog->default_name;
  if (named && current->default_name != named) {
    // The catalog is read again because the loop above may have just bound the recorded default's
    // name, or failed to; the default is set only to a name that is there now. A record without a
    // default leaves the current one.
    if (auto after = read_embedding_catalog_checked(root, limits);
        after && after->spaces.contains(*named)) {
      (void)set_catalog_default(root, *named, limits);
    }
  }
}

}  // namespace kw::storage
