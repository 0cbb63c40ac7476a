#include "api/search/find_result_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <arrow/api.h>
#include <arrow/compute/api_vector.h>
#include <arrow/util/byte_size.h>

#include "contract/hashing/fingerprint.h"
#include "rel/values/mixed_values.h"
#include "rel/values/user_values.h"
#include "relational/error.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/node_property_order.h"
#include "storage/properties/property_files.h"
#include "storage/records/search_storage_error.h"
#include "storage/search/label_scan.h"
#include "storage/text/kept_listing.h"
#include "storage/text/text_source_snapshot.h"

namespace kw::api {

namespace {

using NodeKey = std::array<uint8_t, 16>;

constexpr uint64_t kResultTopologyRows = 1'000'000;
constexpr uint64_t kResultMembers = 1'000'000;

struct RowLocation {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t batch = kNone;
  int64_t row = 0;
  bool untyped = false;  // a row of "_untyped", read after the label tables
};

// A property the members carry: the field as first met, the types it is stored as (more than
// one where tables hold it as different kinds) and, per batch holding a member value, the column
// that holds it.
struct PropertyColumns {
  std::shared_ptr<arrow::Field> field;
  std::vector<std::shared_ptr<arrow::Field>> kinds;
  std::map<size_t, int> columns;
};

KwError arrow_failure(const arrow::Status& status) { return KwError::execution(status.message()); }

bool same_metadata(const arrow::Field& a, const arrow::Field& b) {
  const auto& ma = a.metadata();
  const auto& mb = b.metadata();
  const bool ea = !ma || ma->size() == 0;
  const bool eb = !mb || mb->size() == 0;
  if (ea || eb) return ea == eb;
  return ma->Equals(*mb);
}

std::string output_name(const std::string& property) {
  if (property == "score" || property == "matched_on") return "property." + property;
  return property;
}

struct Projection {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
};

// An output column and where its values lie: the property's chunks (batches holding a member
// value for it) and each chunk's first row in their concatenation.
struct IndexedProperty {
  std::string output_name;
  std::shared_ptr<arrow::Field> field;
  // The output field when the stored type is already the user's: one object for every find.
  std::shared_ptr<arrow::Field> user_field;
  arrow::ArrayVector chunks;
  std::unordered_map<size_t, int64_t> chunk_offset;  // by batch number
  std::unordered_map<size_t, size_t> chunk_index;    // by batch number
};

// What the projection knows of an unchanged workspace before it sees a hit: the label's members,
// where each member's property row lies and the properties they carry, in output order, or the
// error the projection of any hits ends with.
struct ProjectionIndex {
  storage::EligibleNodes members;
  // Where each member's property row lies, by the member's position in `members`.
  std::vector<RowLocation> rows;
  // The rows of members with a row in a later table too, as a node stored before an ontology
  // was adopted has in "_untyped"; an earlier table's value wins.
  std::unordered_map<size_t, std::vector<RowLocation>> later_rows;
  std::vector<IndexedProperty> properties;
  std::optional<KwError> projection_error;

  // The columns it keeps alive count too: they outlive their files' own entries.
  uint64_t bytes() const {
    uint64_t total = members.size() * 16 + rows.size() * sizeof(RowLocation);
    for (const auto& [position, more] : later_rows) total += 64 + more.size() * sizeof(RowLocation);
    for (const auto& property : properties) {
      total += 256;
      for (const auto& chunk : property.chunks) {
        total += static_cast<uint64_t>(arrow::util::TotalBufferSize(*chunk));
      }
    }
    return total;
  }
};

// Every property table read in full: member rows located, properties registered where a member
// holds a value, output names given and checked.
Status index_properties(const std::filesystem::path& workspace_root,
                        const std::vector<std::string>& stems, ProjectionIndex& index) {
  storage::BatchList batches;
  std::map<std::string, PropertyColumns> property_columns;
  index.rows.assign(index.members.size(), RowLocation{});
  // What is written under an ontology goes to the label's table and what was stored before it
  // stays in "_untyped": the tables are read in the order Cypher reads them.
  const std::vector<std::string> ordered =
      storage::node_property_read_order(std::vector<std::string>(stems.begin(), stems.end()));
  // Tables hold their rows in UUID order as a rule, so the member after the last one found is
  // tried before a search.
  size_t next = 0;
  for (const std::string& stem : ordered) {
    const bool untyped = stem == storage::kUntypedTableKey;
    auto read = storage::read_property_file(workspace_root, stem);
    if (!read) {
      return fail(KwError::storage("read property table " + quote_literal(stem) + ": " +
                                   read.error().message()));
    }
    for (auto& batch : *read) {
      const size_t n = batches.size();
      const auto uuid_column = batch->GetColumnByName("node_uuid");
      const auto* uuid_type =
          uuid_column ? dynamic_cast<const arrow::FixedSizeBinaryType*>(uuid_column->type().get())
                      : nullptr;
      if (!uuid_type || uuid_type->byte_width() != 16) {
        return fail(KwError::storage("property table " + quote_literal(stem) +
                                     " requires node_uuid as FixedSizeBinary(16)"));
      }
      const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*uuid_column);
      std::vector<int64_t> member_rows;
      for (int64_t row = 0; row < uuids.length(); ++row) {
        if (uuids.IsNull(row)) {
          return fail(KwError::storage("property table " + quote_literal(stem) +
                                       " contains a NULL node_uuid"));
        }
        NodeKey key;
        std::memcpy(key.data(), uuids.GetValue(row), 16);
        auto found = index.members.begin() + static_cast<std::ptrdiff_t>(next);
        if (found == index.members.end() || *found != key) {
          found = std::lower_bound(index.members.begin(), index.members.end(), key,
                                   storage::node_uuid_before);
          if (found == index.members.end() || *found != key) continue;
        }
        const auto position = static_cast<size_t>(found - index.members.begin());
        next = position + 1;
        RowLocation& location = index.rows[position];
        if (location.batch != RowLocation::kNone) {
          // One row among the label tables and one in "_untyped" at most.
          auto& more = index.later_rows[position];
          if (location.untyped == untyped || !more.empty()) {
            return fail(KwError::storage("eligible UUID " + find_uuid_byte_list(key) +
                                         " has duplicate property rows"));
          }
          more.push_back(RowLocation{n, row, untyped});
        } else {
          location = RowLocation{n, row, untyped};
        }
        member_rows.push_back(row);
      }
      if (!member_rows.empty()) {
        const auto& schema = *batch->schema();
        for (int i = 0; i < schema.num_fields(); ++i) {
          const auto& field = schema.field(i);
          if (field->name() == "node_uuid") continue;
          // A table shared by several labels holds columns that only other labels' nodes fill:
          // a property counts for this label only where one of its members holds a value.
          const auto& column = *batch->column(i);
          const bool held = std::any_of(member_rows.begin(), member_rows.end(),
                                        [&](int64_t row) { return column.IsValid(row); });
          if (!held) continue;
          auto [at, first] = property_columns.try_emplace(field->name());
          auto& kinds = at->second.kinds;
          if (first) at->second.field = field;
          // Tables that hold the property as different kinds meet in one column of mixed kinds,
          // as in a Cypher scan; one kind stored with different metadata is refused.
          const auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const auto& seen) {
            return seen->type()->Equals(*field->type());
          });
          if (kind == kinds.end()) {
            kinds.push_back(field);
          } else if (!same_metadata(**kind, *field)) {
            return fail(KwError::storage("property " + quote_literal(field->name()) +
                                         " has an inconsistent Arrow schema across routing stems"));
          }
          at->second.columns.emplace(n, i);
        }
      }
      batches.push_back(std::move(batch));
    }
  }

  for (const auto& [name, columns] : property_columns) {
    IndexedProperty property;
    property.output_name = output_name(name);
    property.field = columns.field;
    std::optional<rel::MixedShape> mixed;
    if (columns.kinds.size() > 1) {
      std::vector<std::shared_ptr<arrow::DataType>> types;
      for (const auto& kind : columns.kinds) types.push_back(kind->type());
      mixed = rel::mixed_shape(types);
      property.field = arrow::field(name, mixed->type, true);
    }
    if (rel::user_value_type(property.field->type()) == property.field->type()) {
      property.user_field = arrow::field(property.output_name, property.field->type(), true,
                                         property.field->metadata());
    }
    int64_t offset = 0;
    for (const auto& [batch, column] : columns.columns) {
      property.chunk_offset.emplace(batch, offset);
      property.chunk_index.emplace(batch, property.chunks.size());
      auto chunk = batches[batch]->column(column);
      if (mixed) {
        KW_ASSIGN_OR_RETURN(chunk, relational::to_kw_result(rel::to_mixed_type(*mixed, chunk)));
      }
      property.chunks.push_back(std::move(chunk));
      offset += batches[batch]->num_rows();
    }
    index.properties.push_back(std::move(property));
  }
  std::stable_sort(index.properties.begin(), index.properties.end(),
                   [](const auto& a, const auto& b) { return a.output_name < b.output_name; });
  for (size_t i = 1; i < index.properties.size(); ++i) {
    if (index.properties[i].output_name == index.properties[i - 1].output_name) {
      return fail(KwError::storage("property projection produces duplicate field " +
                                   quote_literal(index.properties[i].output_name)));
    }
  }
  return ok();
}

Result<ProjectionIndex> build_projection_index(const std::filesystem::path& workspace_root,
                                               uint32_t label_id,
                                               const std::vector<std::string>& stems) {
  storage::LabelScanBounds bounds{"search_result_topology_rows", kResultTopologyRows,
                                  kResultMembers};
  bounds.count_members_only = true;
  auto members = storage::collect_label_nodes(workspace_root, label_id, bounds);
  if (!members) return fail(storage::search_storage_error_to_api(members.error()));
  ProjectionIndex index;
  index.members = std::move(*members);
  if (auto indexed = index_properties(workspace_root, stems, index); !indexed) {
    index.projection_error = std::move(indexed).error();
    index.rows.clear();
    index.later_rows.clear();
    index.properties.clear();
  }
  return index;
}

// The identities of the node table and of every property table (in stem order), as one key.
storage::FileIdentity projection_key_of(storage::FileIdentity nodes, uint32_t label_id,
                                        std::span<const storage::FileIdentity> tables) {
  storage::FileIdentity key = std::move(nodes);
  key.path.push_back('\0');
  key.path.append("find projection " + std::to_string(label_id));
  for (const auto& table : tables) {
    key.path.push_back('\0');
    key.path.append(table.path + " " + std::to_string(table.device) + " " +
                    std::to_string(table.inode) + " " + std::to_string(table.size) + " " +
                    std::to_string(table.modified_ns));
  }
  return key;
}

// The key of the files as they are now; none when a file is missing or not a plain file, and
// the index is then built afresh.
std::optional<storage::FileIdentity> projection_key(const std::filesystem::path& workspace_root,
                                                    uint32_t label_id,
                                                    const std::vector<std::string>& stems) {
  auto files = storage::node_table_identities(workspace_root, stems);
  if (!files) return std::nullopt;
  return projection_key_of(std::move(files->front()), label_id,
                           std::span(*files).subspan(1));
}

}  // namespace

struct SearchProjection {
  storage::FileIdentity key;
  std::shared_ptr<const ProjectionIndex> index;
};

namespace {

// The property tables' stems as `list_property_tables` gives them: from the names a listing kept
// for the directory while it is unchanged (the text channel of the same find has just looked).
Result<std::vector<std::string>> property_stems(const std::filesystem::path& workspace_root) {
  const auto dir = workspace_root / "properties";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto names = storage::kept_listing(dir.native(), st)) {
      std::vector<std::string> stems;
      for (const auto& name : *names) {
        const std::filesystem::path file(name);
        if (file.extension() == ".parquet") stems.push_back(file.stem().string());
      }
      std::sort(stems.begin(), stems.end());
      return stems;
    }
  }
  return storage::list_property_tables(workspace_root);
}

// The stems and the key `projection_key` gives for files as a snapshot inspected them; none
// without the node table.
std::optional<std::pair<std::vector<std::string>, storage::FileIdentity>> inspected_key(
    const std::filesystem::path& workspace_root, uint32_t label_id,
    std::span<const storage::InspectedSourceFile> inspected) {
  constexpr std::string_view kNodes = "topology/nodes.parquet";
  constexpr std::string_view kTables = "properties/";
  constexpr std::string_view kSuffix = ".parquet";
  const storage::FileIdentity* nodes = nullptr;
  std::vector<std::pair<std::string, const storage::FileIdentity*>> tables;
  for (const auto& file : inspected) {
    const std::string_view name = file.name;
    if (name == kNodes) {
      nodes = &file.identity;
    } else if (name.starts_with(kTables) && name.ends_with(kSuffix)) {
      tables.emplace_back(name.substr(kTables.size(), name.size() - kTables.size() - kSuffix.size()),
                          &file.identity);
    }
  }
  if (nodes == nullptr) return std::nullopt;
  std::sort(tables.begin(), tables.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto with_path = [](const storage::FileIdentity& seen, std::string path) {
    storage::FileIdentity identity = seen;
    identity.path = std::move(path);
    return identity;
  };
  std::vector<std::string> stems;
  stems.reserve(tables.size());
  std::vector<storage::FileIdentity> identities;
  identities.reserve(tables.size());
  for (auto& [stem, identity] : tables) {
    identities.push_back(
        with_path(*identity, storage::property_file_path(workspace_root, stem).string()));
    stems.push_back(std::move(stem));
  }
  auto key = projection_key_of(
      with_path(*nodes, storage::topology_nodes_path(workspace_root).string()), label_id,
      identities);
  return std::make_pair(std::move(stems), std::move(key));
}

// The index a thread last found for files as a snapshot inspected them. While the cache holds it
// still, the same files name that index, found without making its key again.
struct LastInspected {
  std::string workspace;
  uint32_t label_id = 0;
  std::vector<storage::InspectedSourceFile> inspected;
  std::weak_ptr<const ProjectionIndex> index;
};

bool same_inspection(std::span<const storage::InspectedSourceFile> a,
                     std::span<const storage::InspectedSourceFile> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.name == y.name && x.identity == y.identity;
  });
}

Result<std::shared_ptr<const ProjectionIndex>> projection_index(
    const std::filesystem::path& workspace_root, uint32_t label_id,
    const SearchProjection* prepared, std::span<const storage::InspectedSourceFile> inspected,
    std::optional<storage::FileIdentity>* read_under = nullptr) {
  thread_local LastInspected last;
  const bool memo = !inspected.empty() && prepared == nullptr && read_under == nullptr;
  if (memo && last.label_id == label_id && last.workspace == workspace_root.native() &&
      same_inspection(last.inspected, inspected)) {
    if (auto index = last.index.lock()) return index;
  }
  const auto remember = [&](const std::shared_ptr<const ProjectionIndex>& index) {
    if (!memo) return;
    last.workspace = workspace_root.native();
    last.label_id = label_id;
    last.inspected.assign(inspected.begin(), inspected.end());
    last.index = index;
  };
  std::vector<std::string> stems;
  std::optional<storage::FileIdentity> key;
  if (auto seen = inspected.empty() ? std::nullopt
                                    : inspected_key(workspace_root, label_id, inspected)) {
    stems = std::move(seen->first);
    key = std::move(seen->second);
  } else {
    KW_ASSIGN_OR_RETURN(stems, property_stems(workspace_root));
    key = projection_key(workspace_root, label_id, stems);
  }
  auto& cache = storage::DecodedFileCache::shared();
  if (key) {
    if (prepared != nullptr && prepared->key == *key) return prepared->index;
    if (auto kept = cache.find_derived(*key)) {
      if (read_under != nullptr) *read_under = key;
      auto index = std::static_pointer_cast<const ProjectionIndex>(kept);
      remember(index);
      return index;
    }
  }
  KW_ASSIGN_OR_RETURN(auto built, build_projection_index(workspace_root, label_id, stems));
  auto index = std::make_shared<const ProjectionIndex>(std::move(built));
  // Kept only when no file changed while it was read.
  if (key && projection_key(workspace_root, label_id, stems) == key) {
    if (read_under != nullptr) *read_under = key;
    if (cache.admits(index->bytes())) {
      cache.keep_derived(*key, index, index->bytes());
      remember(index);
    }
  }
  return index;
}

// Mixed kinds leave the engine as plain values, as a query returns them.
Status append_user_column(const IndexedProperty& property,
                          const std::shared_ptr<arrow::Array>& stored, Projection& out) {
  auto user = rel::to_user_values(stored);
  if (!user.ok()) return fail(arrow_failure(user.status()));
  const auto& type = (*user)->type();
  if (property.user_field != nullptr &&
      (type == property.user_field->type() || type->Equals(*property.user_field->type()))) {
    out.fields.push_back(property.user_field);
  } else {
    out.fields.push_back(
        arrow::field(property.output_name, type, true, property.field->metadata()));
  }
  out.columns.push_back(std::move(*user));
  return ok();
}

// Flat types, whose rows a builder appends as the very values and buffers a take gives.
bool gathers_flat(const arrow::DataType& type) {
  return arrow::is_primitive(type.id()) || arrow::is_base_binary_like(type.id()) ||
         type.id() == arrow::Type::FIXED_SIZE_BINARY;
}

// The hits' rows of a string or binary property (32-bit offsets) copied straight into the buffers
// a builder would fill.
arrow::Result<std::shared_ptr<arrow::Array>> gather_binary_rows(
    const IndexedProperty& property, std::span<const std::pair<size_t, int64_t>> picks) {
  const auto rows = static_cast<int64_t>(picks.size());
  int64_t bytes = 0;
  int64_t nulls = 0;
  for (const auto& [chunk, row] : picks) {
    if (chunk == RowLocation::kNone || property.chunks[chunk]->IsNull(row)) {
      ++nulls;
      continue;
    }
    bytes += static_cast<const arrow::BinaryArray&>(*property.chunks[chunk]).value_length(row);
  }
  if (bytes > std::numeric_limits<int32_t>::max()) {
    return arrow::Status::CapacityError("find result column exceeds 32-bit offsets");
  }
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> offsets,
                        arrow::AllocateBuffer((rows + 1) * static_cast<int64_t>(sizeof(int32_t))));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> data, arrow::AllocateBuffer(bytes));
  std::shared_ptr<arrow::Buffer> validity;
  if (nulls > 0) {
    ARROW_ASSIGN_OR_RAISE(validity, arrow::AllocateEmptyBitmap(rows));
  }
  auto* offset_at = reinterpret_cast<int32_t*>(offsets->mutable_data());
  auto* data_at = data->mutable_data();
  int32_t offset = 0;
  offset_at[0] = 0;
  for (int64_t i = 0; i < rows; ++i) {
    const auto& [chunk, row] = picks[static_cast<size_t>(i)];
    if (chunk != RowLocation::kNone && !property.chunks[chunk]->IsNull(row)) {
      const auto& values = static_cast<const arrow::BinaryArray&>(*property.chunks[chunk]);
      const std::string_view value = values.GetView(row);
      if (!value.empty()) std::memcpy(data_at + offset, value.data(), value.size());
      offset += static_cast<int32_t>(value.size());
      if (validity) arrow::bit_util::SetBit(validity->mutable_data(), i);
    }
    offset_at[i + 1] = offset;
  }
  return arrow::MakeArray(arrow::ArrayData::Make(property.field->type(), rows,
                                                 {std::move(validity), std::move(offsets),
                                                  std::move(data)},
                                                 nulls));
}

// The hits' rows of a flat property appended one by one (a chunk and row each, or none for a
// null): for the few rows a find returns, a take's dispatch costs more than the rows.
arrow::Result<std::shared_ptr<arrow::Array>> gather_flat_rows(
    const IndexedProperty& property, std::span<const std::pair<size_t, int64_t>> picks) {
  std::unique_ptr<arrow::ArrayBuilder> builder;
  ARROW_RETURN_NOT_OK(arrow::MakeBuilder(arrow::default_memory_pool(), property.field->type(),
                                         &builder));
  ARROW_RETURN_NOT_OK(builder->Reserve(static_cast<int64_t>(picks.size())));
  for (const auto& [chunk, row] : picks) {
    if (chunk == RowLocation::kNone) {
      ARROW_RETURN_NOT_OK(builder->AppendNull());
    } else {
      const arrow::ArraySpan span(*property.chunks[chunk]->data());
      ARROW_RETURN_NOT_OK(builder->AppendArraySlice(span, row, 1));
    }
  }
  return builder->Finish();
}

// Per property over its chunks: each hit's row, or a null. `positions` are the hits' places among
// the members.
Result<Projection> project_search_properties(const ProjectionIndex& index,
                                             std::span<const FindHit> hits,
                                             std::span<const size_t> positions) {
  Projection out;
  std::vector<RowLocation> located_rows;
  // Per hit, its rows in later tables; none for most.
  std::vector<const std::vector<RowLocation>*> later(positions.size(), nullptr);
  located_rows.reserve(hits.size());
  for (size_t h = 0; h < positions.size(); ++h) {
    const size_t position = positions[h];
    // A projection that failed keeps no rows.
    located_rows.push_back(position < index.rows.size() ? index.rows[position] : RowLocation{});
    if (!index.later_rows.empty()) {
      if (const auto more = index.later_rows.find(position); more != index.later_rows.end()) {
        later[h] = &more->second;
      }
    }
  }
  // The hit's row that holds a value of the property: the first table's that does.
  auto located_for = [&](const IndexedProperty& property, size_t h) -> RowLocation {
    const RowLocation& first = located_rows[h];
    if (later[h] == nullptr) return first;
    auto holds = [&](const RowLocation& at) {
      const auto chunk = property.chunk_index.find(at.batch);
      return chunk != property.chunk_index.end() &&
             property.chunks[chunk->second]->IsValid(at.row);
    };
    if (first.batch != RowLocation::kNone && holds(first)) return first;
    for (const RowLocation& at : *later[h]) {
      if (holds(at)) return at;
    }
    return first;
  };
  std::vector<std::pair<size_t, int64_t>> picks;
  for (const auto& property : index.properties) {
    const auto& stored_type = property.field->type();
    if (gathers_flat(*stored_type)) {
      picks.clear();
      for (size_t h = 0; h < located_rows.size(); ++h) {
        const RowLocation located = located_for(property, h);
        const auto at = located.batch == RowLocation::kNone
                            ? property.chunk_index.end()
                            : property.chunk_index.find(located.batch);
        picks.emplace_back(at == property.chunk_index.end() ? RowLocation::kNone : at->second,
                           located.row);
      }
      const auto id = stored_type->id();
      auto gathered = id == arrow::Type::STRING || id == arrow::Type::BINARY
                          ? gather_binary_rows(property, picks)
                          : gather_flat_rows(property, picks);
      if (!gathered.ok()) return fail(arrow_failure(gathered.status()));
      KW_TRY(append_user_column(property, *gathered, out));
      continue;
    }
    arrow::Int64Builder indices;
    if (auto s = indices.Reserve(static_cast<int64_t>(hits.size())); !s.ok()) {
      return fail(arrow_failure(s));
    }
    for (size_t h = 0; h < located_rows.size(); ++h) {
      const RowLocation located = located_for(property, h);
      const auto at = located.batch == RowLocation::kNone
                          ? property.chunk_offset.end()
                          : property.chunk_offset.find(located.batch);
      if (at == property.chunk_offset.end()) {
        indices.UnsafeAppendNull();
      } else {
        indices.UnsafeAppend(at->second + located.row);
      }
    }
    std::shared_ptr<arrow::Array> index_array;
    if (auto s = indices.Finish(&index_array); !s.ok()) return fail(arrow_failure(s));
    // A property held in one chunk, as a table of one batch holds it, is taken from that chunk
    // itself: the same values without resolving chunks or joining the result.
    arrow::Datum values;
    if (property.chunks.size() == 1) {
      values = arrow::Datum(property.chunks.front());
    } else {
      auto chunked = arrow::ChunkedArray::Make(property.chunks, stored_type);
      if (!chunked.ok()) return fail(arrow_failure(chunked.status()));
      values = arrow::Datum(*chunked);
    }
    auto taken = arrow::compute::Take(values, arrow::Datum(index_array));
    if (!taken.ok()) return fail(arrow_failure(taken.status()));
    std::shared_ptr<arrow::Array> stored;
    if (taken->is_array()) {
      stored = taken->make_array();
    } else if (taken->chunked_array()->num_chunks() == 0) {
      auto empty = arrow::MakeEmptyArray(stored_type);
      if (!empty.ok()) return fail(arrow_failure(empty.status()));
      stored = *empty;
    } else {
      auto joined = arrow::Concatenate(taken->chunked_array()->chunks());
      if (!joined.ok()) return fail(arrow_failure(joined.status()));
      stored = *joined;
    }
    KW_TRY(append_user_column(property, stored, out));
  }
  return out;
}

// The UUID, score and channel columns written straight into their buffers: for the few rows of a
// find, builders' reservations, validity bitmaps and growth cost more than the rows.
arrow::Result<std::array<std::shared_ptr<arrow::Array>, 3>> fixed_columns(
    std::span<const FindHit> hits, const std::shared_ptr<arrow::DataType>& uuid_type) {
  const auto rows = static_cast<int64_t>(hits.size());
  int64_t text_bytes = 0;
  for (const FindHit& hit : hits) {
    text_bytes += static_cast<int64_t>(storage::match_channel_name(hit.matched_on).size());
  }
  if (text_bytes > std::numeric_limits<int32_t>::max()) {
    return arrow::Status::CapacityError("find channel names exceed a string column");
  }
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> uuids, arrow::AllocateBuffer(rows * 16));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> scores,
                        arrow::AllocateBuffer(rows * static_cast<int64_t>(sizeof(double))));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> offsets,
                        arrow::AllocateBuffer((rows + 1) * static_cast<int64_t>(sizeof(int32_t))));
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> text, arrow::AllocateBuffer(text_bytes));
  auto* uuid_at = uuids->mutable_data();
  auto* score_at = reinterpret_cast<double*>(scores->mutable_data());
  auto* offset_at = reinterpret_cast<int32_t*>(offsets->mutable_data());
  auto* text_at = text->mutable_data();
  int32_t offset = 0;
  offset_at[0] = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    std::memcpy(uuid_at + i * 16, hits[i].node_uuid.data(), 16);
    score_at[i] = hits[i].score;
    const std::string_view name = storage::match_channel_name(hits[i].matched_on);
    if (!name.empty()) std::memcpy(text_at + offset, name.data(), name.size());
    offset += static_cast<int32_t>(name.size());
    offset_at[i + 1] = offset;
  }
  return std::array<std::shared_ptr<arrow::Array>, 3>{
      arrow::MakeArray(arrow::ArrayData::Make(uuid_type, rows, {nullptr, std::move(uuids)}, 0)),
      arrow::MakeArray(arrow::ArrayData::Make(arrow::float64(), rows, {nullptr, std::move(scores)},
                                              0)),
      arrow::MakeArray(arrow::ArrayData::Make(
          arrow::utf8(), rows, {nullptr, std::move(offsets), std::move(text)}, 0))};
}

}  // namespace

std::shared_ptr<const SearchProjection> prepare_search_projection(
    const std::filesystem::path& workspace_root, uint32_t label_id) {
  std::optional<storage::FileIdentity> key;
  auto index = projection_index(workspace_root, label_id, nullptr, {}, &key);
  if (!index || !key) return nullptr;
  return std::make_shared<const SearchProjection>(SearchProjection{std::move(*key), *index});
}

const storage::FileIdentity& search_projection_key(const SearchProjection& projection) {
  return projection.key;
}

std::string find_uuid_byte_list(const std::array<uint8_t, 16>& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i != 0) out += ", ";
    out.push_back(kDigits[uuid[i] >> 4]);
    out.push_back(kDigits[uuid[i] & 0xF]);
  }
  out.push_back(']');
  return out;
}

Result<std::shared_ptr<arrow::RecordBatch>> build_search_result_batch(
    const std::filesystem::path& workspace_root, uint32_t label_id, std::span<const FindHit> hits,
    const SearchProjection* prepared, std::span<const storage::InspectedSourceFile> inspected) {
  // Each hit checked in order, its score first: the first hit that repeats an earlier one's UUID
  // is found by sorting the hits' places by UUID, ties by place.
  std::vector<size_t> places(hits.size());
  for (size_t i = 0; i < places.size(); ++i) places[i] = i;
  std::sort(places.begin(), places.end(), [&](size_t a, size_t b) {
    if (hits[a].node_uuid != hits[b].node_uuid) {
      return storage::node_uuid_before(hits[a].node_uuid, hits[b].node_uuid);
    }
    return a < b;
  });
  size_t first_repeat = hits.size();
  for (size_t i = 1; i < places.size(); ++i) {
    if (hits[places[i]].node_uuid == hits[places[i - 1]].node_uuid) {
      first_repeat = std::min(first_repeat, places[i]);
    }
  }
  for (size_t i = 0; i < hits.size(); ++i) {
    if (!std::isfinite(hits[i].score)) {
      return fail(KwError::validation("search scores must be finite"));
    }
    if (i == first_repeat) return fail(KwError::validation("search hit UUIDs must be unique"));
  }
  KW_ASSIGN_OR_RETURN(const auto index,
                      projection_index(workspace_root, label_id, prepared, inspected));
  // One search per hit finds both whether it is a member and where its row lies.
  std::vector<size_t> positions;
  positions.reserve(hits.size());
  for (const FindHit& hit : hits) {
    const auto& members = index->members;
    const auto member = std::lower_bound(members.begin(), members.end(), hit.node_uuid,
                                         storage::node_uuid_before);
    if (member == members.end() || *member != hit.node_uuid) {
      return fail(KwError::storage("search hit UUID " + find_uuid_byte_list(hit.node_uuid) +
                                   " is not a current member of the requested label"));
    }
    positions.push_back(static_cast<size_t>(member - members.begin()));
  }
  if (index->projection_error) return fail(*index->projection_error);
  KW_ASSIGN_OR_RETURN(auto projection, project_search_properties(*index, hits, positions));

  // The columns every result has, and the schema's metadata: the same immutable objects for every
  // find, shared between threads.
  struct Fixed {
    std::shared_ptr<arrow::DataType> uuid_type = arrow::fixed_size_binary(16);
    std::shared_ptr<arrow::Field> uuid = arrow::field("node_uuid", uuid_type, false);
    std::shared_ptr<arrow::Field> score = arrow::field("score", arrow::float64(), false);
    std::shared_ptr<arrow::Field> matched_on = arrow::field("matched_on", arrow::utf8(), false);
    std::shared_ptr<const arrow::KeyValueMetadata> metadata = arrow::key_value_metadata(
        {std::string(kFindVerbKey), std::string(kFindSchemaVersionKey)}, {"find", "1"});
  };
  // Never destroyed: a find may still run during static destruction.
  static const Fixed* const fixed = std::make_unique<Fixed>().release();
  const auto rows = static_cast<int64_t>(hits.size());
  auto fixed_arrays = fixed_columns(hits, fixed->uuid_type);
  if (!fixed_arrays.ok()) return fail(arrow_failure(fixed_arrays.status()));
  auto& [uuid_array, score_array, channel_array] = *fixed_arrays;

  arrow::FieldVector fields{fixed->uuid};
  fields.reserve(projection.fields.size() + 3);
  arrow::ArrayVector columns{uuid_array};
  for (size_t i = 0; i < projection.fields.size(); ++i) {
    fields.push_back(projection.fields[i]);
    columns.push_back(projection.columns[i]);
  }
  fields.push_back(fixed->score);
  columns.push_back(score_array);
  fields.push_back(fixed->matched_on);
  columns.push_back(channel_array);
  // Every column was built above with its field's very type; only the lengths can disagree.
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i]->length() != rows) {
      return fail(arrow_failure(arrow::Status::Invalid(
          "Number of rows in column ", i, " did not match batch: ", columns[i]->length(), " vs ",
          rows)));
    }
  }
  // The schema made for the same field objects last time on this thread, so a label's results
  // share one schema while its properties stay as they are.
  thread_local std::shared_ptr<arrow::Schema> last_schema;
  const bool same_fields =
      last_schema != nullptr && last_schema->num_fields() == static_cast<int>(fields.size()) &&
      std::equal(fields.begin(), fields.end(), last_schema->fields().begin());
  if (!same_fields) last_schema = arrow::schema(std::move(fields), fixed->metadata);
  return arrow::RecordBatch::Make(last_schema, rows, std::move(columns));
}

}  // namespace kw::api
