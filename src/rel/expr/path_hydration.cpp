#include "rel/expr/path_hydration.h"

#include <arrow/api.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "relational/function_util.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"

namespace kw::rel {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;

namespace {

struct UuidHash {
  size_t operator()(const NodeUuid& u) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(u.data()), u.size()));
  }
};

NodeUuid uuid_at(const arrow::FixedSizeBinaryArray& a, int64_t i) {
  NodeUuid u{};
  std::memcpy(u.data(), a.GetValue(i), 16);
  return u;
}

EngineError arrow_error(const arrow::Status& st) { return EngineError::execution(st.ToString()); }

const arrow::FieldVector& label_list_field() {
  static const arrow::FieldVector kFields = {
      arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("labels", arrow::list(arrow::field("item", arrow::utf8(), true)), true)};
  return kFields;
}

// The label ids of every topology row, from `type_ids` when the batch carries it.
RelResult<std::unordered_map<NodeUuid, std::set<uint32_t>, UuidHash>> node_type_ids(
    const std::string& dir) {
  auto batches = storage::read_topology_nodes(dir);
  if (!batches) return rel_fail(EngineError::execution(batches.error().message()));
  std::unordered_map<NodeUuid, std::set<uint32_t>, UuidHash> out;
  for (const auto& batch : *batches) {
    KW_ASSIGN_OR_RETURN(auto uuids, path_node_uuid_column(*batch));
    const auto lists = batch->GetColumnByName("type_ids");
    const auto single = batch->GetColumnByName("type_id");
    const bool use_lists = lists && lists->type_id() == arrow::Type::LIST &&
                           lists->type()->field(0)->type()->id() == arrow::Type::UINT32;
    if (!use_lists && (!single || single->type_id() != arrow::Type::UINT32)) {
      return rel_fail(EngineError::execution("cypher_path_nodes: no UInt32 type_id column"));
    }
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      if (uuids->IsNull(r)) continue;
      auto& ids = out[uuid_at(*uuids, r)];
      if (use_lists) {
        const auto& l = static_cast<const arrow::ListArray&>(*lists);
        if (l.IsNull(r)) continue;
        const auto values = std::static_pointer_cast<arrow::UInt32Array>(l.value_slice(r));
        for (int64_t i = 0; i < values->length(); ++i) {
          if (values->IsValid(i)) ids.insert(values->Value(i));
        }
      } else if (single->IsValid(r)) {
        ids.insert(static_cast<const arrow::UInt32Array&>(*single).Value(r));
      }
    }
  }
  return out;
}

RelResult<std::shared_ptr<arrow::Array>> labels_column(
    const PathNodeHydration& settings, const std::vector<NodeUuid>& uuids) {
  KW_ASSIGN_OR_RETURN(auto type_ids, node_type_ids(settings.dir));
  arrow::ListBuilder builder(arrow::default_memory_pool(), std::make_shared<arrow::StringBuilder>());
  auto& names = static_cast<arrow::StringBuilder&>(*builder.value_builder());
  for (const auto& u : uuids) {
    arrow::Status st = builder.Append();
    const auto it = type_ids.find(u);
    if (it != type_ids.end()) {
      for (const uint32_t id : it->second) {
        const auto entry = std::ranges::lower_bound(
            settings.labels_by_type, id, {}, [](const auto& e) { return e.first; });
        if (entry != settings.labels_by_type.end() && entry->first == id && st.ok()) {
          st = names.Append(entry->second);
        }
      }
    }
    if (!st.ok()) return rel_fail(arrow_error(st));
  }
  std::shared_ptr<arrow::Array> out;
  const arrow::Status st = builder.Finish(&out);
  if (!st.ok()) return rel_fail(arrow_error(st));
  return out;
}

}  // namespace

RelResult<std::shared_ptr<arrow::FixedSizeBinaryArray>> path_node_uuid_column(
    const arrow::RecordBatch& batch) {
  const auto column = batch.GetColumnByName("node_uuid");
  if (!column || column->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*column->type()).byte_width() != 16) {
    return rel_fail(
        EngineError::execution("cypher_path_nodes: no FixedSizeBinary(16) node_uuid column"));
  }
  return std::static_pointer_cast<arrow::FixedSizeBinaryArray>(column);
}

std::optional<PathNodeHydration> path_node_hydration_spec(const LowerContext& ctx) {
  if (!ctx.topology_dir) return std::nullopt;
  PathNodeHydration settings;
  settings.dir = *ctx.topology_dir;
  settings.prop_stems = storage::list_property_tables(settings.dir);
  settings.fields = label_list_field();
  std::set<std::string, std::less<>> seen{"node_uuid", "labels"};
  for (const auto& stem : settings.prop_stems) {
    const auto path = std::filesystem::path(settings.dir) / "properties" / (stem + ".parquet");
    auto opened = storage::open_parquet(path);
    if (!opened) continue;
    for (const auto& f : opened->schema->fields()) {
      if (seen.insert(f->name()).second) settings.fields.push_back(f);
    }
  }
  for (const auto& [id, name] : ctx.label_names) settings.labels_by_type.emplace_back(id, name);
  return settings;
}

RelResult<std::vector<std::shared_ptr<arrow::Array>>> hydrate_path_nodes(
    const PathNodeHydration& settings, const std::vector<NodeUuid>& uuids) {
  std::vector<std::shared_ptr<arrow::Array>> out;
  KW_ASSIGN_OR_RETURN(auto labels, labels_column(settings, uuids));
  out.push_back(std::move(labels));
  // The property tables in stem order; a node's row comes from the first table holding it.
  std::vector<std::shared_ptr<arrow::RecordBatch>> tables;
  for (const auto& stem : settings.prop_stems) {
    auto batches = storage::read_property_file(settings.dir, stem);
    if (!batches) return rel_fail(EngineError::execution(batches.error().message()));
    if (batches->empty()) continue;
    KW_ASSIGN_OR_RETURN(auto table,
                        relational::concat_batches((*batches)[0]->schema(), *batches));
    tables.push_back(std::move(table));
  }
  std::unordered_map<NodeUuid, std::pair<size_t, uint32_t>, UuidHash> rows;
  for (size_t t = 0; t < tables.size(); ++t) {
    KW_ASSIGN_OR_RETURN(auto column, path_node_uuid_column(*tables[t]));
    for (int64_t r = 0; r < column->length(); ++r) {
      if (column->IsNull(r)) continue;
      if (r > std::numeric_limits<uint32_t>::max()) {
        return rel_fail(EngineError::execution("property row " + std::to_string(r) + " exceeds u32"));
      }
      rows.try_emplace(uuid_at(*column, r), t, static_cast<uint32_t>(r));
    }
  }
  std::vector<std::shared_ptr<arrow::Array>> indices;
  for (size_t t = 0; t < tables.size(); ++t) {
    arrow::UInt32Builder b;
    for (const auto& u : uuids) {
      const auto it = rows.find(u);
      const arrow::Status st = it != rows.end() && it->second.first == t
                                   ? b.Append(it->second.second)
                                   : b.AppendNull();
      if (!st.ok()) return rel_fail(arrow_error(st));
    }
    std::shared_ptr<arrow::Array> a;
    const arrow::Status st = b.Finish(&a);
    if (!st.ok()) return rel_fail(arrow_error(st));
    indices.push_back(std::move(a));
  }
  const auto n = static_cast<int64_t>(uuids.size());
  for (size_t f = 2; f < settings.fields.size(); ++f) {
    const auto& field = settings.fields[f];
    auto current = arrow::MakeArrayOfNull(field->type(), n);
    if (!current.ok()) return rel_fail(arrow_error(current.status()));
    std::shared_ptr<arrow::Array> column = *current;
    for (size_t t = 0; t < tables.size(); ++t) {
      const auto source = tables[t]->GetColumnByName(field->name());
      if (!source) continue;
      KW_ASSIGN_OR_RETURN(auto taken, relational::take(source, indices[t]));
      if (tables.size() == 1) {
        column = std::move(taken);
        continue;
      }
      KW_ASSIGN_OR_RETURN(auto valid, relational::call_arrow("is_valid", {arrow::Datum(taken)}));
      KW_ASSIGN_OR_RETURN(auto merged, relational::call_arrow(
                                           "if_else", {valid, arrow::Datum(taken), arrow::Datum(column)}));
      column = merged.make_array();
    }
    out.push_back(std::move(column));
  }
  return out;
}

namespace {

EngineError uuid_type_error(const char* what, const arrow::DataType& type) {
  return EngineError::execution(std::string("cypher_path_nodes: expected FixedSizeBinary(16) ") +
                                what + ", got " + type.ToString());
}

bool is_uuid_type(const arrow::DataType& type) {
  return type.id() == arrow::Type::FIXED_SIZE_BINARY &&
         static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width() == 16;
}

class HydratedPathNodes final : public relational::ScalarFunction {
 public:
  explicit HydratedPathNodes(PathNodeHydration settings)
      : settings_(std::move(settings)), signature_(relational::Signature::exact(2)) {}

  std::string name() const override { return "cypher_path_nodes"; }
  const relational::Signature& signature() const override { return signature_; }
  RelResult<std::shared_ptr<arrow::DataType>> return_type(
      const relational::DataTypes&) const override {
    return arrow::list(arrow::field("item", arrow::struct_(settings_.fields), true));
  }
  RelResult<arrow::Datum> invoke(const relational::ScalarFunctionArgs& args) const override {
    KW_ASSIGN_OR_RETURN(auto start, relational::to_array(args.args.at(0), args.num_rows));
    KW_ASSIGN_OR_RETURN(auto rels, relational::to_array(args.args.at(1), args.num_rows));
    if (!is_uuid_type(*start->type())) {
      return rel_fail(uuid_type_error("start-node uuid", *start->type()));
    }
    if (rels->type_id() != arrow::Type::LIST) {
      return rel_fail(EngineError::execution("cypher_path_nodes: relationships are not a list"));
    }
    const auto& starts = static_cast<const arrow::FixedSizeBinaryArray&>(*start);
    const auto& lists = static_cast<const arrow::ListArray&>(*rels);
    std::vector<NodeUuid> nodes;
    arrow::Int32Builder offsets;
    arrow::TypedBufferBuilder<bool> validity;
    int64_t null_rows = 0;
    (void)offsets.Append(0);
    for (int64_t r = 0; r < args.num_rows; ++r) {
      if (starts.IsNull(r) || lists.IsNull(r)) {
        ++null_rows;
        (void)validity.Append(false);
        (void)offsets.Append(static_cast<int32_t>(nodes.size()));
        continue;
      }
      (void)validity.Append(true);
      NodeUuid current = uuid_at(starts, r);
      nodes.push_back(current);
      KW_TRY(walk(*lists.value_slice(r), current, nodes));
      if (nodes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return rel_fail(EngineError::execution("cypher_path_nodes: too many path nodes in a batch"));
      }
      (void)offsets.Append(static_cast<int32_t>(nodes.size()));
    }
    arrow::FixedSizeBinaryBuilder uuid_builder(arrow::fixed_size_binary(16));
    for (const auto& u : nodes) {
      const arrow::Status st = uuid_builder.Append(u.data());
      if (!st.ok()) return rel_fail(arrow_error(st));
    }
    std::shared_ptr<arrow::Array> uuid_column;
    arrow::Status st = uuid_builder.Finish(&uuid_column);
    if (!st.ok()) return rel_fail(arrow_error(st));
    KW_ASSIGN_OR_RETURN(auto hydrated, hydrate_path_nodes(settings_, nodes));
    arrow::ArrayVector children{uuid_column};
    for (auto& c : hydrated) children.push_back(std::move(c));
    auto node_structs = arrow::StructArray::Make(children, settings_.fields);
    if (!node_structs.ok()) return rel_fail(arrow_error(node_structs.status()));
    std::shared_ptr<arrow::Array> offsets_array;
    st = offsets.Finish(&offsets_array);
    if (!st.ok()) return rel_fail(arrow_error(st));
    std::shared_ptr<arrow::Buffer> validity_buffer;
    st = validity.Finish(&validity_buffer);
    if (!st.ok()) return rel_fail(arrow_error(st));
    auto type = arrow::list(arrow::field("item", arrow::struct_(settings_.fields), true));
    auto data = arrow::ArrayData::Make(
        type, args.num_rows, {null_rows > 0 ? validity_buffer : nullptr, offsets_array->data()->buffers[1]},
        {(*node_structs)->data()}, null_rows);
    return arrow::Datum(arrow::MakeArray(data));
  }
  bool equals(const relational::ScalarFunction& other) const override {
    const auto* o = dynamic_cast<const HydratedPathNodes*>(&other);
    if (o == nullptr || o->settings_.dir != settings_.dir ||
        o->settings_.labels_by_type != settings_.labels_by_type ||
        o->settings_.prop_stems != settings_.prop_stems ||
        o->settings_.fields.size() != settings_.fields.size()) {
      return false;
    }
    for (size_t i = 0; i < settings_.fields.size(); ++i) {
      if (!o->settings_.fields[i]->Equals(*settings_.fields[i])) return false;
    }
    return true;
  }
  size_t hash_value() const override {
    return std::hash<std::string>()(name()) ^ std::hash<std::string>()(settings_.dir);
  }

 private:
  // Appends the nodes the relationships lead through, each walked from the current node.
  static relational::RelStatus walk(const arrow::Array& rels, NodeUuid& current,
                                    std::vector<NodeUuid>& nodes) {
    if (rels.type_id() != arrow::Type::STRUCT) {
      return rel_fail(EngineError::execution(
          "cypher_path_nodes: relationship-list items must be structs"));
    }
    const auto& s = static_cast<const arrow::StructArray&>(rels);
    const auto src = s.GetFieldByName("src_uuid");
    if (!src) return rel_fail(EngineError::execution("cypher_path_nodes: relationship struct has no src_uuid"));
    const auto dst = s.GetFieldByName("dst_uuid");
    if (!dst) return rel_fail(EngineError::execution("cypher_path_nodes: relationship struct has no dst_uuid"));
    if (!is_uuid_type(*src->type())) return rel_fail(uuid_type_error("src_uuid", *src->type()));
    if (!is_uuid_type(*dst->type())) return rel_fail(uuid_type_error("dst_uuid", *dst->type()));
    const auto& srcs = static_cast<const arrow::FixedSizeBinaryArray&>(*src);
    const auto& dsts = static_cast<const arrow::FixedSizeBinaryArray&>(*dst);
    for (int64_t j = 0; j < s.length(); ++j) {
      const NodeUuid a = uuid_at(srcs, j);
      const NodeUuid b = uuid_at(dsts, j);
      if (a == current) {
        current = b;
      } else if (b == current) {
        current = a;
      } else {
        return rel_fail(EngineError::execution("cypher_path_nodes: edge " + std::to_string(j) +
                                               " is disconnected from the path (corrupt "
                                               "traversal emission)"));
      }
      nodes.push_back(current);
    }
    return {};
  }

  PathNodeHydration settings_;
  relational::Signature signature_;
};

}  // namespace

std::shared_ptr<const relational::ScalarFunction> make_hydrated_path_nodes(
    PathNodeHydration settings) {
  return std::make_shared<const HydratedPathNodes>(std::move(settings));
}

}  // namespace kw::rel
