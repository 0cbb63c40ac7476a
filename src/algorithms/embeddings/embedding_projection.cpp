/*
 * Prepares a node embedding run and hands it to the describing or the executing step. One shared
 * preparation validates the options, obtains the graph projection, attaches feature rows or reads
 * HashGNN type labels where the options ask for them, and checks the HashGNN budget. Feature rows
 * go into a private copy of the projection, because the kept one is shared and const. Both entry
 * points go through this preparation, so they fail on the same inputs with the same errors before
 * they diverge.
 */
#include "algorithms/embeddings/embedding_projection.h"

#include <cmath>
#include <unordered_map>

#include <arrow/api.h>

#include "algorithms/embeddings/embedding_budget.h"
#include "algorithms/embeddings/embedding_substream.h"
#include "algorithms/embeddings/hashgnn_embedding.h"
#include "algorithms/projection/node_property_projection.h"
#include "algorithms/framework/selector_text.h"
#include "contract/hashing/fingerprint.h"
#include "contract/uuid/uuid.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/property_reads.h"

namespace kw::algorithms {

namespace {

std::string quoted_name(std::string_view name) {
  std::string out(1, '"');
  for (char c : name) out.push_back(c);
  out.push_back('"');
  return out;
}

// Feature errors show UUIDs in this form, while the HashGNN type errors use the byte list form of
// uuid_list.
std::string hyphenated(const UuidBytes& uuid) { return Uuid(uuid).to_string(); }

using NodeTables = std::vector<std::map<storage::EntityUuid, storage::PropertyMap>>;

// Loads each node property table whole, one vector element per table in listing order. The tables
// stay separate, so the same UUID can occur in several of them and the callers decide whether the
// values agree.
Result<NodeTables> read_node_tables(const std::filesystem::path& workspace) {
  KW_ASSIGN_OR_RETURN(const auto names, storage::list_property_tables(workspace));
  NodeTables tables;
  for (const auto& name : names) {
    auto rows = storage::load_node_property_map(workspace, name);
    if (!rows) return fail(KwError::storage(rows.error().message()));
    tables.push_back(std::move(*rows));
  }
  return tables;
}

// One property's segment for one node: a scalar or a non-empty numeric list.
Result<std::vector<double>> feature_segment(const UuidBytes& uuid, std::string_view name,
                                            const storage::PropertyValue& value) {
  // A scalar becomes a segment of width 1, so it has the same width as a one-element list.
  if (const auto number = exact_feature_number(value)) return std::vector<double>{*number};
  if (const auto* list = value.get<storage::ListValue>()) {
    if (list->items.empty()) {
      return embedding_invalid("node " + hyphenated(uuid) + " vector property " +
                               quoted_name(name) + " must not be empty");
    }
    std::vector<double> out;
    out.reserve(list->items.size());
    for (const auto& item : list->items) {
      // Items go through the same number test as scalars, so a string or a nested list inside the
      // list is refused.
      const auto number = exact_feature_number(item);
      if (!number) {
        return embedding_invalid("node " + hyphenated(uuid) + " vector property " +
                                 quoted_name(name) + " must contain only finite numeric values");
      }
      out.push_back(*number);
    }
    return out;
  }
  return embedding_invalid(
      "node " + hyphenated(uuid) + " feature property " + quoted_name(name) +
      " must be a finite numeric scalar or non-empty fixed-length numeric list");
}

// Builds one feature row per node by appending the segment of each named property in the order of
// names. With a scalar property followed by a list of three, each row has four values. A projected
// node without one of the properties fails the whole call; there is no default value.
Status attach_graphsage_features(AlgorithmProjection& projection, const NodeTables& tables,
                                 const std::vector<std::string>& names) {
  const uint64_t n = projection.nodes.size();
  // With no nodes there is nothing to look up, so the call succeeds even if no table has the named
  // properties.
  if (n == 0) {
    projection.features.clear();
    return {};
  }
  std::vector<std::vector<double>> rows(n);
  for (const auto& name : names) {
    // Holds pointers into tables rather than copies, so tables must stay alive and unchanged while
    // this map is used.
    std::map<UuidBytes, const storage::PropertyValue*> collected;
    for (const auto& table : tables) {
      for (const auto& [uuid, props] : table) {
        // Nodes outside the projection are skipped before their value is looked at, so a bad or
        // conflicting value there causes no error.
        if (!projection.position_of_uuid(uuid)) continue;
        const auto it = props.find(name);
        if (it == props.end()) continue;
        const auto [known, inserted] = collected.try_emplace(uuid, &it->second);
        // The first value found is kept. A repeat in another table is accepted if it compares
        // equal and is an error otherwise.
        if (!inserted && !(*known->second == it->second)) {
          return embedding_invalid("node " + hyphenated(uuid) +
                                   " has conflicting feature property " + quoted_name(name));
        }
      }
    }
    // The node at position 0 sets the width of this property and the others must match it: after a
    // list of three, a node with a list of two fails with "has width 2; expected 3".
    uint64_t expected = 0;
    for (uint64_t p = 0; p < n; ++p) {
      const UuidBytes& uuid = projection.node_uuids[p];
      const auto it = collected.find(uuid);
      if (it == collected.end()) {
        return embedding_invalid("node " + hyphenated(uuid) + " is missing feature property " +
                                 quoted_name(name));
      }
      KW_ASSIGN_OR_RETURN(auto segment, feature_segment(uuid, name, *it->second));
      if (p == 0) {
        expected = segment.size();
      } else if (segment.size() != expected) {
        return embedding_invalid(
            "node " + hyphenated(uuid) + " feature property " + quoted_name(name) + " has width " +
            std::to_string(segment.size()) + "; expected " + std::to_string(expected));
      }
      rows[p].insert(rows[p].end(), segment.begin(), segment.end());
    }
  }
  // Rows were built by position, but attach_features takes them by node id. nodes and node_uuids
  // run in parallel, so position p names the same node in both.
  std::unordered_map<uint64_t, std::vector<double>> by_node;
  for (uint64_t p = 0; p < n; ++p) by_node.emplace(projection.nodes[p], std::move(rows[p]));
  return attach_features(projection, by_node);
}

// Builds feature rows from scalar properties, one number per property, so a row is as wide as
// names is long. Without names the projection is left as it is.
Status attach_fastrp_features(AlgorithmProjection& projection,
                              const std::filesystem::path& workspace,
                              const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::unordered_map<uint64_t, std::vector<double>> rows;
  // The lookup creates an empty row for each node, ready for the appends below.
  for (uint64_t node : projection.nodes) rows[node];
  for (const auto& name : names) {
    KW_ASSIGN_OR_RETURN(const auto numbers,
                        read_numeric_node_property(projection, workspace, name));
    for (uint64_t node : projection.nodes) rows[node].push_back(numbers.at(node));
  }
  return attach_features(projection, rows);
}

std::string uuid_list(const UuidBytes& uuid) { return uuid_byte_list_text(uuid); }

// Collects one type label for each projected node and each projected relationship. Each side is
// read first and checked for gaps afterwards, since a label may come from any table. Nodes and
// relationships keep separate string or integer flags, so nodes may use strings while
// relationships use integers.
Result<HashGnnTypeLabels> read_hashgnn_type_labels(const AlgorithmProjection& projection,
                                                   const NodeTables& tables,
                                                   const std::filesystem::path& workspace,
                                                   const std::string& node_property,
                                                   const std::string& relationship_property) {
  HashGnnTypeLabels labels;
  // Empty until the first label is seen; from then on it fixes the kind for the nodes of all
  // tables.
  std::optional<bool> node_strings;
  for (const auto& table : tables) {
    for (const auto& [uuid, props] : table) {
      if (!projection.position_of_uuid(uuid)) continue;
      const auto it = props.find(node_property);
      if (it == props.end()) continue;
      const auto* i = it->second.get<int64_t>();
      const auto* s = it->second.get<std::string>();
      // A null value, a float or a list yields neither pointer and is refused here, whereas an
      // absent property is only noticed by the check after the loop.
      if (i == nullptr && s == nullptr) {
        return embedding_invalid("node " + uuid_list(uuid) + " HashGNN type property " +
                                 quoted_name(node_property) +
                                 " must be a non-null scalar string or integer");
      }
      // Tested before the insert, so a node with integer 1 in one table and string "1" in another
      // is reported as mixed kinds, not as a conflict.
      if (node_strings && *node_strings != (s != nullptr)) {
        return embedding_invalid("node HashGNN type property " + quoted_name(node_property) +
                                 " mixes string and integer values");
      }
      node_strings = s != nullptr;
      KW_TRY(insert_hashgnn_type(labels.nodes, uuid,
                                 s ? hashgnn_string_label(*s) : hashgnn_integer_label(*i), "node",
                                 node_property));
    }
  }
  // Runs over the projection, not the tables, because a node with no row in any table would
  // otherwise go unnoticed.
  for (const auto& uuid : projection.node_uuids) {
    if (!labels.nodes.contains(uuid)) {
      return embedding_invalid("node " + uuid_list(uuid) + " is missing HashGNN type property " +
                               quoted_name(node_property));
    }
  }
  // A set, so an edge that several projection entries refer to needs just one label.
  std::set<UuidBytes> selected;
  for (const auto& entry : projection.entries) selected.insert(entry.edge_uuid);
  std::optional<bool> edge_strings;
  KW_ASSIGN_OR_RETURN(const auto edge_tables, storage::list_edge_property_tables(workspace));
  for (const auto& table : edge_tables) {
    auto batches = storage::read_edge_property_file(workspace, table);
    if (!batches) return fail(KwError::storage(batches.error().message()));
    for (const auto& batch : *batches) {
      // Checked before the property column, so a batch without identities fails even when it does
      // not carry the type property.
      const auto ids = batch->GetColumnByName("edge_uuid");
      if (!ids) {
        return fail(
            KwError::execution("HashGNN edge property batch is missing edge_uuid identity"));
      }
      // A batch without this column adds no labels; its edges may still get one from another
      // table.
      const auto values = batch->GetColumnByName(relationship_property);
      if (!values) continue;
      const auto type = values->type_id();
      // The kind comes from the column type, so it is the same for all rows of a batch.
      const bool strings = type == arrow::Type::STRING || type == arrow::Type::LARGE_STRING ||
                           type == arrow::Type::STRING_VIEW;
      for (int64_t r = 0; r < batch->num_rows(); ++r) {
        // A null type is skipped rather than refused. If no other row labels that edge, the final
        // check reports it as missing.
        if (ids->IsNull(r) || values->IsNull(r)) continue;
        auto id_scalar = ids->GetScalar(r);
        if (!id_scalar.ok()) return fail(KwError::execution(id_scalar.status().message()));
        const auto* binary = dynamic_cast<const arrow::BaseBinaryScalar*>(id_scalar->get());
        std::string_view bytes;
        // The view points into the buffer held by id_scalar, so it is valid only while that scalar
        // lives, which is to the end of this row.
        if (binary != nullptr && binary->value) bytes = binary->view();
        if (const auto* fixed =
                dynamic_cast<const arrow::FixedSizeBinaryScalar*>(id_scalar->get())) {
          bytes = fixed->view();
        }
        // Must come before the copy, which writes as many bytes as the view holds into the
        // fixed-size uuid. It also precedes the selection test, so a malformed id fails even if
        // its edge is not part of the projection.
        if (bytes.size() != 16) {
          return fail(KwError::execution("HashGNN edge property UUID does not contain 16 bytes"));
        }
        UuidBytes uuid{};
        std::copy(bytes.begin(), bytes.end(), uuid.begin());
        if (!selected.contains(uuid)) continue;
        std::string label;
        if (strings) {
          auto scalar = values->GetScalar(r);
          if (!scalar.ok()) return fail(KwError::execution(scalar.status().message()));
          const auto* text = dynamic_cast<const arrow::BaseBinaryScalar*>(scalar->get());
          // Without a text buffer the label is built from an empty view and becomes "string:0:".
          label = hashgnn_string_label(text != nullptr && text->value ? text->view()
                                                                      : std::string_view());
        } else if (type == arrow::Type::INT64) {
          label = hashgnn_integer_label(
              static_cast<const arrow::Int64Array&>(*values).Value(r));
        } else {
          // Reached by any other column type, narrower integers such as INT32 included, but only
          // once a selected edge has a non-null value in it.
          return embedding_invalid("relationship " + uuid_list(uuid) + " HashGNN type property " +
                                   quoted_name(relationship_property) +
                                   " must be a non-null scalar string or integer");
        }
        if (edge_strings && *edge_strings != strings) {
          return embedding_invalid("relationship HashGNN type property " +
                                   quoted_name(relationship_property) +
                                   " mixes string and integer values");
        }
        edge_strings = strings;
        KW_TRY(insert_hashgnn_type(labels.relationships, uuid, std::move(label), "relationship",
                                   relationship_property));
      }
    }
  }
  // Edges without a row, with null types only, or in batches without the column all end up here.
  for (const auto& uuid : selected) {
    if (!labels.relationships.contains(uuid)) {
      return embedding_invalid("relationship " + uuid_list(uuid) +
                               " is missing HashGNN type property " +
                               quoted_name(relationship_property));
    }
  }
  return labels;
}

}  // namespace

// The prefix keeps the kinds apart: integer 5 becomes "integer:5", while the string "5" becomes
// "string:1:5".
std::string hashgnn_integer_label(int64_t value) { return "integer:" + std::to_string(value); }

// The length counts bytes, not characters, so a single two-byte UTF-8 letter is written with
// length 2.
std::string hashgnn_string_label(std::string_view value) {
  return "string:" + std::to_string(value.size()) + ":" + std::string(value);
}

// Repeating the same label for a UUID succeeds and changes nothing. kind and property serve only
// the error text.
Status insert_hashgnn_type(std::map<UuidBytes, std::string>& labels, const UuidBytes& uuid,
                           std::string label, std::string_view kind, std::string_view property) {
  // try_emplace leaves its argument unmoved when the key already exists, which is why label can
  // still be compared on the next line. With emplace that would not be guaranteed.
  const auto [it, inserted] = labels.try_emplace(uuid, std::move(label));
  if (!inserted && it->second != label) {
    return embedding_invalid(std::string(kind) + " " + uuid_list(uuid) +
                             " has conflicting HashGNN type property " + quoted_name(property));
  }
  return {};
}

// Estimates the run from counts alone and compares the result with both limits. Estimate and
// budget failures both come back as execution errors.
Status check_embedding_resources(const HashGnnOptions& options, uint64_t nodes,
                                 uint64_t adjacency_entries, uint64_t type_label_bytes,
                                 uint64_t memory_limit, uint64_t work_limit) {
  const uint64_t k = hashgnn_active_bits(options.embedding_density, options.dimensions);
  // The shape is filled by position: nodes, entries, bytes per node, bytes per entry, then the
  // label bytes as the extra memory part.
  auto estimate = estimate_hashgnn_resources({nodes, adjacency_entries, 16, 32, type_label_bytes},
                                             options.dimensions, options.iterations, k);
  if (!estimate) return fail(estimate.error().to_kw_error());
  // The null context skips the cancellation test, leaving only the comparison with the limits.
  auto ok = check_resource_budget({nullptr, memory_limit, work_limit}, *estimate);
  if (!ok) return fail(ok.error().to_kw_error());
  return {};
}

// The steps run from cheap to costly: options and selector are refused before any graph data is
// read. Nothing is returned in part; the first failure ends the preparation.
Result<EmbeddingProjection> prepare_embedding_projection(const EmbeddingGraphSource& source,
                                                         const EmbeddingRequest& request) {
  KW_ASSIGN_OR_RETURN(auto validated, validate_embedding_options(request));
  // The selector names relation files: only a plain file stem may reach storage.
  if (request.relationship_type && is_invalid_selector_text(*request.relationship_type)) {
    return embedding_invalid("invalid analyze relationship selector " +
                             quote_literal(*request.relationship_type));
  }
  ProjectionRequest projection_request;
  projection_request.label = source.label_id;
  // Without a relationship type the selector becomes "*".
  projection_request.relationship = request.relationship_type.value_or("*");
  projection_request.weight_property = request.weight_property;
  // An undirected request projects both directions, which also affects the adjacency entry count
  // used by the budget.
  projection_request.direction =
      request.directed ? ProjectionDirection::kOutgoing : ProjectionDirection::kBoth;
  KW_ASSIGN_OR_RETURN(std::shared_ptr<const AlgorithmProjection> kept,
                      share_algorithm_projection(*source.adjacency, source.workspace,
                                                 source.typed_edges, projection_request));
  // Only a run that attaches feature rows needs a projection of its own; the others read the
  // kept one.
  const auto* graphsage = std::get_if<GraphSageOptions>(&validated.options);
  // These pointers look into validated, so it may only be moved away once they are no longer used.
  const auto* fastrp = std::get_if<FastRpOptions>(&validated.options);
  if (graphsage != nullptr || (fastrp != nullptr && !fastrp->feature_properties.empty())) {
    // Copies the whole projection, because attaching features to the kept one would change what
    // its other holders read.
    auto own = std::make_shared<AlgorithmProjection>(*kept);
    if (graphsage != nullptr) {
      KW_ASSIGN_OR_RETURN(const auto tables, read_node_tables(source.workspace));
      KW_TRY(attach_graphsage_features(*own, tables, graphsage->feature_properties));
    } else {
      KW_TRY(attach_fastrp_features(*own, source.workspace, fastrp->feature_properties));
    }
    // From here on kept refers to the private copy, so the code below need not know which of the
    // two it has.
    kept = std::move(own);
  }
  const AlgorithmProjection& projection = *kept;
  EmbeddingProjection out;
  if (const auto* h = std::get_if<HashGnnOptions>(&validated.options)) {
    // Type labels are read only for heterogeneous runs; otherwise they stay absent and count as
    // zero bytes in the budget. Both type property names are dereferenced here, so such a request
    // must have them set.
    if (h->heterogeneous) {
      KW_ASSIGN_OR_RETURN(const auto tables, read_node_tables(source.workspace));
      KW_ASSIGN_OR_RETURN(auto labels, read_hashgnn_type_labels(
                                           projection, tables, source.workspace,
                                           *h->node_type_property,
                                           *h->relationship_type_property));
      out.type_labels = std::move(labels);
    }
  }
  out.context = std::make_unique<AlgorithmExecutionContext>();
  if (const auto* h = std::get_if<HashGnnOptions>(&validated.options)) {
    uint64_t label_bytes = 0;
    if (out.type_labels) {
      auto bytes = hashgnn_type_label_bytes(*out.type_labels);
      if (!bytes) return fail(bytes.error().to_kw_error());
      label_bytes = *bytes;
    }
    // Uses the default limits of out, which nothing here overrides. The other algorithms are not
    // budgeted at this point.
    KW_TRY(check_embedding_resources(*h, projection.nodes.size(),
                                     projection.adjacency_entry_count(), label_bytes,
                                     out.memory_limit, out.work_limit));
  }
  // Moving the pointer does not move the projection itself, so the reference taken above stays
  // valid. Both moves come last because the steps before them still read kept and validated.
  out.projection = std::move(kept);
  out.options = std::move(validated);
  return out;
}

// Goes through the full preparation, including feature rows, type labels and the HashGNN budget,
// so it reports the same preparation errors as a real run.
Result<EmbeddingInvocation> prepare_embedding_invocation(const EmbeddingGraphSource& source,
                                                         std::optional<std::string> label,
                                                         const EmbeddingRequest& request) {
  KW_ASSIGN_OR_RETURN(auto prepared, prepare_embedding_projection(source, request));
  // The texts come from the validated options rather than the raw request; only the label is
  // passed in by the caller.
  EmbeddingInvocationTexts texts;
  texts.label = std::move(label);
  texts.relationship_type = prepared.options.relationship_type;
  texts.weight_property = prepared.options.weight_property;
  texts.directed = prepared.options.directed;
  return describe_embedding_run(*prepared.projection, prepared.options, texts,
                                prepared.context->limits(), prepared.memory_limit,
                                prepared.work_limit,
                                prepared.type_labels ? &*prepared.type_labels : nullptr);
}

// Same preparation as for the description, but the context itself is passed on, not just its
// limits. prepared owns the projection, the context and the labels, so it has to outlive the call
// that borrows them.
Result<EmbeddingRunResult> run_analyze_embedding(const EmbeddingGraphSource& source,
                                                 std::optional<std::string> label,
                                                 const EmbeddingRequest& request) {
  KW_ASSIGN_OR_RETURN(auto prepared, prepare_embedding_projection(source, request));
  EmbeddingInvocationTexts texts;
  texts.label = std::move(label);
  texts.relationship_type = prepared.options.relationship_type;
  texts.weight_property = prepared.options.weight_property;
  texts.directed = prepared.options.directed;
  return execute_embedding(*prepared.projection, prepared.options, texts, *prepared.context,
                           prepared.memory_limit, prepared.work_limit,
                           prepared.type_labels ? &*prepared.type_labels : nullptr);
}

}  // namespace kw::algorithms
