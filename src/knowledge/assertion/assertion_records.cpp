/*
 * Checks, merges, encodes and fingerprints assertions, each a claim with refs to graph nodes or
 * edges. Decoded batches and merged sets both end in validate_assertions, which first tries a
 * quick pass that returns the set in stored order or gives up, then a slower pass that finds the
 * error to report. Stored order is recorded_at, then assertion uuid, with refs following their
 * assertions by role and ordinal. Schemas come from two families registered on first use, whose
 * column order the decoders and encoders share. Canonical bytes and the content fingerprint use
 * one writer, so they cover the same payload.
 */
#include "knowledge/assertion/assertion_records.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "contract/canonical_bytes.h"
#include "contract/hashing/fingerprint.h"
#include "contract/reserve_more.h"
#include "knowledge/record_contract.h"
#include "knowledge/record_room.h"
#include "knowledge/uuid_positions.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kAssertionsTable = "assertions";
constexpr std::string_view kGraphRefsTable = "assertion_graph_refs";
// Indexed by the enum's numeric value, so the order here must match the enumerators: role value 1
// is written as "object". The parser uses the same array, and the numeric value also decides how
// roles sort.
constexpr std::array<std::string_view, 3> kRoleNames = {"subject", "object", "context"};
constexpr std::array<std::string_view, 2> kKindNames = {"node", "edge"};

// Constructor checks of an assertion, in their order.
std::optional<KnowledgeError> check_assertion(const AssertionRecord& a) {
  if (auto error = require_v7("assertion_uuid", a.assertion_uuid)) return error;
  if (auto error = require_present("provenance_uuid", a.provenance_uuid)) return error;
  if (a.claim.empty()) return KnowledgeError::invalid_field("claim", "must not be empty");
  // size() counts UTF-8 bytes, not characters, and a claim of exactly the limit passes.
  if (a.claim.size() > kCanonicalTextLimit) {
    return KnowledgeError::invalid_field("claim", "exceeds canonical UTF-8 limit");
  }
  return std::nullopt;
}

// Constructor checks of a graph ref, in their order.
std::optional<KnowledgeError> check_graph_ref(const AssertionGraphRef& r) {
  if (auto error = require_v7("assertion_uuid", r.assertion_uuid)) return error;
  return require_present("graph_uuid", r.graph_uuid);
}

// The canonical order of the refs of one assertion. The contract version breaks the ties that
// only refs with a repeated unique key could have, so a merge compares such lists
// deterministically too.
bool canonical_ref_less(const AssertionGraphRef& a, const AssertionGraphRef& b) {
  // Role is compared first, so subject ordinal 1 sorts before object ordinal 0. The assertion uuid
  // is left out, so callers must compare refs of one assertion only, or order by assertion
  // beforehand.
  return std::tuple(a.role, a.ordinal, a.graph_kind, a.graph_uuid, a.contract_version) <
         std::tuple(b.role, b.ordinal, b.graph_kind, b.graph_uuid, b.contract_version);
}

// The unique key of a graph ref.
struct RefKey {
  // The key has no graph_kind, so two refs that differ only in kind count as duplicates.
  Uuid assertion_uuid;
  Uuid graph_uuid;
  GraphRefRole role;
  uint32_t ordinal;
  friend bool operator==(const RefKey&, const RefKey&) = default;
};

struct RefKeyHash {
  size_t operator()(const RefKey& k) const noexcept {
    const std::hash<Uuid> h;
    size_t seed = h(k.assertion_uuid);
    seed ^= h(k.graph_uuid) + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
    // Role fills the upper 32 bits and ordinal the lower, so the two do not overlap: role 1 with
    // ordinal 2 gives 4294967298.
    const uint64_t tail = (static_cast<uint64_t>(k.role) << 32) | k.ordinal;
    seed ^= std::hash<uint64_t>{}(tail) + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

// One role of one assertion, whose ordinals must read 0, 1, 2, ...
struct RoleGroupKey {
  Uuid assertion_uuid;
  GraphRefRole role;
  friend bool operator==(const RoleGroupKey&, const RoleGroupKey&) = default;
};

struct RoleGroupKeyHash {
  size_t operator()(const RoleGroupKey& k) const noexcept {
    // Adding 1 keeps role 0 from multiplying to zero, which would leave the bare uuid hash for
    // that role.
    return std::hash<Uuid>{}(k.assertion_uuid) ^
           (static_cast<size_t>(k.role) + 1) * 0x9E3779B97F4A7C15ULL;
  }
};

// What the slower pass of validate_assertions remembers per assertion: the time by which its refs
// are later sorted, and whether a ref has named it.
struct AssertionEntry {
  int64_t recorded_at = 0;
  bool has_refs = false;
};

// The payload holds the claim and the refs but not the assertion's uuid, provenance or
// recorded_at, so two assertions with the same claim and matching refs give equal bytes. The refs
// must arrive in canonical order, as the bytes follow the order given.
KnowledgeResult<void> write_canonical(CanonicalWriter& writer, std::string_view claim,
                                      std::span<const AssertionGraphRef> sorted_refs) {
  if (auto st = canonical_step(writer.put_bytes(std::string_view("KWAS"))); !st) return st;
  if (auto st = canonical_step(writer.put_u32(kCanonicalContractVersion)); !st) return st;
  if (auto st = canonical_step(writer.put_text(claim)); !st) return st;
  // The count precedes the refs, so the bytes themselves tell how long the list is, and an empty
  // list still writes a zero.
  if (auto st = canonical_step(writer.put_u64(sorted_refs.size())); !st) return st;
  for (const auto& ref : sorted_refs) {
    if (auto st = canonical_step(writer.put_text(graph_ref_role_name(ref.role))); !st) return st;
    if (auto st = canonical_step(writer.put_u32(ref.ordinal)); !st) return st;
    if (auto st = canonical_step(writer.put_text(graph_ref_kind_name(ref.graph_kind))); !st) {
      return st;
    }
    if (auto st = canonical_step(writer.put_bytes(ref.graph_uuid.span())); !st) return st;
  }
  return {};
}

// Scans the whole list, so refs of other assertions may be mixed in and the input order does not
// matter. An assertion without refs yields an empty list.
std::vector<AssertionGraphRef> sorted_refs_of(const Uuid& assertion_uuid,
                                              std::span<const AssertionGraphRef> refs) {
  std::vector<AssertionGraphRef> own;
  for (const auto& ref : refs) {
    if (ref.assertion_uuid == assertion_uuid) own.push_back(ref);
  }
  std::sort(own.begin(), own.end(), canonical_ref_less);
  return own;
}

// Registered once, at the first call; the function-local static makes concurrent first calls wait
// for one initialisation. The field positions in this text are the indices decode_assertion_batch
// reads, so a column moved here must also move there and in encode_assertions.
const RegisteredFamily& assertion_family() {
  static const RegisteredFamily family = register_family(
      "assertion/1|assertion_uuid:fixed[16]:required|claim:utf8:required|provenance_uuid:"
      "fixed[16]:required|recorded_at:timestamp_us_utc:required|contract_version:u32:required",
      "assertion");
  return family;
}

const RegisteredFamily& graph_ref_family() {
  static const RegisteredFamily family = register_family(
      "assertion_graph_ref/1|assertion_uuid:fixed[16]:required|graph_uuid:fixed[16]:required|"
      "graph_kind:utf8:required|role:utf8:required|ordinal:u32:required|contract_version:u32:"
      "required",
      "assertion graph-ref");
  return family;
}

// Reads a text cell that must hold one of a fixed set of names. A null cell fails in require_cell
// before the parser runs, and an unmatched name is reported under the column's name.
template <typename Parsed>
KnowledgeResult<Parsed> read_closed(const arrow::StringArray& column, int64_t row,
                                    std::string_view name,
                                    std::optional<Parsed> (*parse)(std::string_view)) {
  if (auto present = require_cell(column, row, name); !present) {
    return knowledge_fail(present.error());
  }
  const auto parsed = parse(column.GetView(row));
  if (!parsed) return knowledge_fail(KnowledgeError::invalid_field(name, "unknown closed value"));
  return *parsed;
}

// Appends the batch's rows to `out`, so several batches build up one list. A failure partway
// leaves the earlier rows in `out`, and decode_assertions then drops the whole list.
KnowledgeResult<void> decode_assertion_batch(const arrow::RecordBatch& batch,
                                             std::vector<AssertionRecord>& out) {
  const auto& schema = *assertion_schema();
  // The columns below are taken by schema position, so the schema check has to come first.
  if (auto st = check_batch_schema(*batch.schema(), schema, "assertion.schema"); !st) return st;
  using FSB = arrow::FixedSizeBinaryArray;
  auto assertion_uuid = typed_column<FSB>(batch, *schema.field(0));
  if (!assertion_uuid) return knowledge_fail(assertion_uuid.error());
  auto claim = typed_column<arrow::StringArray>(batch, *schema.field(1));
  if (!claim) return knowledge_fail(claim.error());
  auto provenance = typed_column<FSB>(batch, *schema.field(2));
  if (!provenance) return knowledge_fail(provenance.error());
  auto recorded_at = typed_column<arrow::TimestampArray>(batch, *schema.field(3));
  if (!recorded_at) return knowledge_fail(recorded_at.error());
  auto contract = typed_column<arrow::UInt32Array>(batch, *schema.field(4));
  if (!contract) return knowledge_fail(contract.error());
  reserve_record_room(out, static_cast<size_t>(batch.num_rows()));
  // One probe over the whole columns lets this loop skip the checks per cell. If the probe fails,
  // the loop further down goes cell by cell and returns the first error by row, then by column.
  if (cells_all_present({*assertion_uuid, *claim, *provenance, *recorded_at, *contract},
                        {*assertion_uuid, *provenance})) {
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      out.push_back(AssertionRecord{uuid_cell(**assertion_uuid, i),
                                    std::string((*claim)->GetView(i)),
                                    uuid_cell(**provenance, i), (*recorded_at)->Value(i),
                                    (*contract)->Value(i)});
    }
    return {};
  }
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    AssertionRecord a;
    auto uuid = read_required_uuid(**assertion_uuid, i, "assertion_uuid");
    if (!uuid) return knowledge_fail(uuid.error());
    a.assertion_uuid = *uuid;
    if (auto st = require_cell(**claim, i, "claim"); !st) return st;
    a.claim = std::string((*claim)->GetView(i));
    auto provenance_uuid = read_required_uuid(**provenance, i, "provenance_uuid");
    if (!provenance_uuid) return knowledge_fail(provenance_uuid.error());
    a.provenance_uuid = *provenance_uuid;
    if (auto st = require_cell(**recorded_at, i, "recorded_at"); !st) return st;
    a.recorded_at = (*recorded_at)->Value(i);
    if (auto st = require_cell(**contract, i, "contract_version"); !st) return st;
    a.contract_version = (*contract)->Value(i);
    out.push_back(std::move(a));
  }
  return {};
}

KnowledgeResult<void> decode_graph_ref_batch(const arrow::RecordBatch& batch,
                                             std::vector<AssertionGraphRef>& out) {
  const auto& schema = *assertion_graph_ref_schema();
  if (auto st = check_batch_schema(*batch.schema(), schema, "assertion_graph_ref.schema"); !st) {
    return st;
  }
  using FSB = arrow::FixedSizeBinaryArray;
  auto assertion_uuid = typed_column<FSB>(batch, *schema.field(0));
  if (!assertion_uuid) return knowledge_fail(assertion_uuid.error());
  auto graph_uuid = typed_column<FSB>(batch, *schema.field(1));
  if (!graph_uuid) return knowledge_fail(graph_uuid.error());
  auto graph_kind = typed_column<arrow::StringArray>(batch, *schema.field(2));
  if (!graph_kind) return knowledge_fail(graph_kind.error());
  auto role = typed_column<arrow::StringArray>(batch, *schema.field(3));
  if (!role) return knowledge_fail(role.error());
  auto ordinal = typed_column<arrow::UInt32Array>(batch, *schema.field(4));
  if (!ordinal) return knowledge_fail(ordinal.error());
  auto contract = typed_column<arrow::UInt32Array>(batch, *schema.field(5));
  if (!contract) return knowledge_fail(contract.error());
  reserve_record_room(out, static_cast<size_t>(batch.num_rows()));
  if (cells_all_present({*assertion_uuid, *graph_uuid, *graph_kind, *role, *ordinal, *contract},
                        {*assertion_uuid, *graph_uuid})) {
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      const auto kind = parse_graph_ref_kind((*graph_kind)->GetView(i));
      const auto parsed_role = parse_graph_ref_role((*role)->GetView(i));
      if (!kind || !parsed_role) {
        // If both names are unknown, graph_kind is the one reported, as in the cell-by-cell loop,
        // which reads it before role.
        return knowledge_fail(
            KnowledgeError::invalid_field(kind ? "role" : "graph_kind", "unknown closed value"));
      }
      out.push_back(AssertionGraphRef{uuid_cell(**assertion_uuid, i), uuid_cell(**graph_uuid, i),
                                      *kind, *parsed_role, (*ordinal)->Value(i),
                                      (*contract)->Value(i)});
    }
    return {};
  }
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    AssertionGraphRef r;
    auto uuid = read_required_uuid(**assertion_uuid, i, "assertion_uuid");
    if (!uuid) return knowledge_fail(uuid.error());
    r.assertion_uuid = *uuid;
    auto graph = read_required_uuid(**graph_uuid, i, "graph_uuid");
    if (!graph) return knowledge_fail(graph.error());
    r.graph_uuid = *graph;
    auto kind = read_closed(**graph_kind, i, "graph_kind", parse_graph_ref_kind);
    if (!kind) return knowledge_fail(kind.error());
    r.graph_kind = *kind;
    auto parsed_role = read_closed(**role, i, "role", parse_graph_ref_role);
    if (!parsed_role) return knowledge_fail(parsed_role.error());
    r.role = *parsed_role;
    if (auto st = require_cell(**ordinal, i, "ordinal"); !st) return st;
    r.ordinal = (*ordinal)->Value(i);
    if (auto st = require_cell(**contract, i, "contract_version"); !st) return st;
    r.contract_version = (*contract)->Value(i);
    out.push_back(r);
  }
  return {};
}

// Reserves n slots in each builder until one fails; after that the fold only carries the failed
// status along. For string builders this covers the slots, not the characters, so a later append
// can still allocate and fail.
template <typename... Builders>
arrow::Status reserve_all(int64_t n, Builders&... builders) {
  arrow::Status st;
  ((st = st.ok() ? builders.Reserve(n) : st), ...);
  return st;
}

}  // namespace

// The index is not checked, so the role must be one of the named enumerators.
std::string_view graph_ref_role_name(GraphRefRole role) {
  return kRoleNames[static_cast<size_t>(role)];
}

std::optional<GraphRefRole> parse_graph_ref_role(std::string_view text) {
  return parse_closed_value<GraphRefRole>(kRoleNames, text);
}

std::string_view graph_ref_kind_name(GraphRefKind kind) {
  return kKindNames[static_cast<size_t>(kind)];
}

std::optional<GraphRefKind> parse_graph_ref_kind(std::string_view text) {
  return parse_closed_value<GraphRefKind>(kKindNames, text);
}

// Builds a version 1 record and checks it on its own. Whether its uuid is unique and some ref
// names it can be told only from a whole set, in validate_assertions.
KnowledgeResult<AssertionRecord> AssertionRecord::make(const Uuid& assertion_uuid,
                                                       std::string claim,
                                                       const Uuid& provenance_uuid,
                                                       int64_t recorded_at) {
  AssertionRecord a{assertion_uuid, std::move(claim), provenance_uuid, recorded_at, 1};
  if (auto error = check_assertion(a)) return knowledge_fail(std::move(*error));
  return a;
}

// Also a check of one row only: whether the assertion exists and the ordinal continues its role's
// sequence is left to validate_assertions.
KnowledgeResult<AssertionGraphRef> AssertionGraphRef::make(const Uuid& assertion_uuid,
                                                           const Uuid& graph_uuid,
                                                           GraphRefKind graph_kind,
                                                           GraphRefRole role, uint32_t ordinal) {
  AssertionGraphRef r{assertion_uuid, graph_uuid, graph_kind, role, ordinal, 1};
  if (auto error = check_graph_ref(r)) return knowledge_fail(std::move(*error));
  return r;
}

namespace {

// The whole check of a valid set in linear time plus the sorts its order needs (none when it
// comes in stored order, as every committed participant does): the set in stored order, or
// nothing when any check fails. Nothing is changed before the set is known valid, so the full
// check below can then name the first failure in input order.
std::optional<AssertionSet> validated_in_order(std::vector<AssertionRecord>& assertions,
                                               std::vector<AssertionGraphRef>& graph_refs) {
  const size_t n = assertions.size();
  // The position table reads its keys through this lambda, so the elements of `assertions` must
  // stay in place until the last lookup below.
  const auto key_of = [&](uint32_t i) -> const Uuid& { return assertions[i].assertion_uuid; };
  UuidPositions<decltype(key_of)> positions(n, key_of);
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < n; ++i) {
    // Hints at the slot needed 16 insertions from now, so that its memory may be in cache by then.
    // Rows 0 to 15 get no hint, and the bound keeps the look-ahead inside the list.
    if (i + kAhead < n) positions.prefetch(assertions[i + kAhead].assertion_uuid);
    const auto& a = assertions[i];
    // A failure in this pass gives up without saying why, since validate_assertions then searches
    // for the error itself.
    if (a.contract_version != 1 || check_assertion(a)) return std::nullopt;
    if (!positions.insert(static_cast<uint32_t>(i))) return std::nullopt;
  }
  // The assertions' stored order, as the rank of each input position.
  const auto assertion_less = [&](uint32_t x, uint32_t y) {
    return std::tie(assertions[x].recorded_at, assertions[x].assertion_uuid) <
           std::tie(assertions[y].recorded_at, assertions[y].assertion_uuid);
  };
  std::vector<uint32_t> assertion_order;
  std::vector<uint32_t> rank(n);
  bool assertions_sorted = true;
  // Comparing neighbours is enough to prove the order. The uuids are known to be unique by now, so
  // no two rows compare equal, and a list of zero or one row stays marked as sorted.
  for (size_t i = 1; i < n && assertions_sorted; ++i) {
    assertions_sorted = assertion_less(static_cast<uint32_t>(i - 1), static_cast<uint32_t>(i));
  }
  if (assertions_sorted) {
    for (size_t i = 0; i < n; ++i) rank[i] = static_cast<uint32_t>(i);
  } else {
    assertion_order.resize(n);
    for (size_t i = 0; i < n; ++i) assertion_order[i] = static_cast<uint32_t>(i);
    std::sort(assertion_order.begin(), assertion_order.end(), assertion_less);
    // rank is the inverse of assertion_order. With recorded_at 30, 10, 20 the order is 1, 2, 0 and
    // rank becomes 2, 0, 1: input row 0 ends up last.
    for (size_t k = 0; k < n; ++k) rank[assertion_order[k]] = static_cast<uint32_t>(k);
  }

  const size_t m = graph_refs.size();
  std::vector<uint32_t> ref_rank(m);
  size_t cursor = 0;
  for (size_t j = 0; j < m; ++j) {
    const auto& r = graph_refs[j];
    if (r.contract_version != 1 || check_graph_ref(r)) return std::nullopt;
    // Stored refs follow their assertions, so the position is mostly the one of the last ref
    // or the next one; the table answers the rest.
    const auto at = [&](size_t i) { return i < n && assertions[i].assertion_uuid == r.assertion_uuid; };
    // cursor is a position in the input, not a rank. cursor + 1 may reach n, but `at` tests the
    // bound first, so the end of the list and an empty list both fall through to the table, where
    // an unknown uuid ends the pass.
    if (!at(cursor)) {
      if (at(cursor + 1)) {
        ++cursor;
      } else {
        const auto found = positions.find(r.assertion_uuid);
        if (!found) return std::nullopt;
        cursor = *found;
      }
    }
    // The rank stands in for the pair of recorded_at and assertion uuid, so ordering refs by
    // assertion takes one integer comparison and no lookup.
    ref_rank[j] = rank[cursor];
  }
  const auto ref_less = [&](uint32_t x, uint32_t y) {
    if (ref_rank[x] != ref_rank[y]) return ref_rank[x] < ref_rank[y];
    return canonical_ref_less(graph_refs[x], graph_refs[y]);
  };
  std::vector<uint32_t> ref_order;
  bool refs_sorted = true;
  for (size_t j = 1; j < m && refs_sorted; ++j) {
    // Equal neighbours count as sorted here: only fully identical refs tie, and the ordinal check
    // below turns those away.
    refs_sorted = !ref_less(static_cast<uint32_t>(j), static_cast<uint32_t>(j - 1));
  }
  if (!refs_sorted) {
    ref_order.resize(m);
    for (size_t j = 0; j < m; ++j) ref_order[j] = static_cast<uint32_t>(j);
    std::stable_sort(ref_order.begin(), ref_order.end(), ref_less);
  }
  const auto ref_at = [&](size_t k) { return refs_sorted ? k : ref_order[k]; };

  // In stored order every assertion's refs are one run, each role's ordinals 0, 1, 2, ...; a
  // repeated unique key shows up there as a repeated ordinal.
  size_t runs = 0;
  for (size_t k = 0; k < m; ++k) {
    const size_t j = ref_at(k);
    const auto& r = graph_refs[j];
    const bool same_assertion = k > 0 && ref_rank[ref_at(k - 1)] == ref_rank[j];
    if (!same_assertion) ++runs;
    const bool same_role = same_assertion && graph_refs[ref_at(k - 1)].role == r.role;
    // Each role starts again at 0 and counts up by one. Subject 0, subject 1, object 0 passes.
    // Subject 0, subject 2 stops because 1 is expected, and so does subject 0, subject 0.
    const uint32_t expected = same_role ? graph_refs[ref_at(k - 1)].ordinal + 1 : 0;
    if (r.ordinal != expected) return std::nullopt;
  }
  // Each ref was matched to a known assertion, so runs falls short of n exactly when some
  // assertion has no ref. With no rows at all, 0 equals 0 and the empty set is valid.
  if (runs != n) return std::nullopt;

  // From here on the inputs are moved from, so no check may follow: a failure this late would
  // leave validate_assertions searching emptied records.
  AssertionSet set;
  if (assertions_sorted) {
    set.assertions = std::move(assertions);
  } else {
    set.assertions.reserve(n);
    for (const uint32_t i : assertion_order) set.assertions.push_back(std::move(assertions[i]));
  }
  if (refs_sorted) {
    set.graph_refs = std::move(graph_refs);
  } else {
    set.graph_refs.reserve(m);
    for (const uint32_t j : ref_order) set.graph_refs.push_back(graph_refs[j]);
  }
  return set;
}

}  // namespace

// Takes both lists by value, to move or sort them in place. A valid set has version 1 rows, unique
// assertion uuids, refs that name an assertion in the set, at least one ref per assertion, and
// ordinals counting from 0 within each role of an assertion. Two empty lists pass.
KnowledgeResult<AssertionSet> validate_assertions(std::vector<AssertionRecord> assertions,
                                                  std::vector<AssertionGraphRef> graph_refs) {
  if (auto st = check_row_limit(kAssertionsTable, assertions.size()); !st) {
    return knowledge_fail(st.error());
  }
  if (auto st = check_row_limit(kGraphRefsTable, graph_refs.size()); !st) {
    return knowledge_fail(st.error());
  }
  if (auto set = validated_in_order(assertions, graph_refs)) return std::move(*set);
  // Goes through the rules one at a time so that each failure gets its own error. Errors in
  // assertion rows come before errors in refs, and the rules on missing refs and ordinal gaps come
  // last.
  std::unordered_map<Uuid, AssertionEntry> entries;
  entries.reserve(assertions.size());
  for (const auto& a : assertions) {
    if (a.contract_version != 1) {
      return knowledge_fail(
          KnowledgeError::invalid_field("assertion.contract_version", "unsupported version"));
    }
    if (auto error = check_assertion(a)) return knowledge_fail(std::move(*error));
    // A repeated uuid fails even when the two records are identical; merge_assertions is where an
    // identical repeat is accepted.
    if (!entries.try_emplace(a.assertion_uuid, AssertionEntry{a.recorded_at}).second) {
      return knowledge_fail(KnowledgeError::duplicate_identity("assertion_uuid"));
    }
  }
  std::unordered_set<RefKey, RefKeyHash> keys;
  keys.reserve(graph_refs.size());
  std::unordered_map<RoleGroupKey, std::vector<uint32_t>, RoleGroupKeyHash> ordinals;
  for (const auto& r : graph_refs) {
    if (r.contract_version != 1) {
      return knowledge_fail(KnowledgeError::invalid_field("assertion_graph_ref.contract_version",
                                                          "unsupported version"));
    }
    if (auto error = check_graph_ref(r)) return knowledge_fail(std::move(*error));
    const auto entry = entries.find(r.assertion_uuid);
    if (entry == entries.end()) {
      return knowledge_fail(KnowledgeError::dangling_reference("assertion_uuid"));
    }
    if (!keys.insert(RefKey{r.assertion_uuid, r.graph_uuid, r.role, r.ordinal}).second) {
      return knowledge_fail(
          KnowledgeError::duplicate_identity("assertion_uuid/graph_uuid/role/ordinal"));
    }
    // Ordinals are collected as they come, because refs may arrive unsorted; gaps are looked for
    // only after the sort below.
    ordinals[RoleGroupKey{r.assertion_uuid, r.role}].push_back(r.ordinal);
    entry->second.has_refs = true;
  }
  for (const auto& a : assertions) {
    if (!entries.at(a.assertion_uuid).has_refs) {
      return knowledge_fail(KnowledgeError::dangling_reference("assertion.graph_refs"));
    }
  }
  // Every failing group gives the same error, so the order of the visits does not matter.
  for (auto& group : ordinals) {
    auto& values = group.second;
    std::sort(values.begin(), values.end());
    for (size_t i = 0; i < values.size(); ++i) {
      // Once sorted, each value must equal its index. 2, 0, 1 becomes 0, 1, 2 and passes. 0, 2
      // fails at index 1, and so does 0, 0, which the unique key lets through when the two refs
      // have different graph uuids.
      if (values[i] != i) {
        return knowledge_fail(
            KnowledgeError::invalid_field("ordinal", "must be contiguous from zero per role"));
      }
    }
  }

  // Two assertions can share a recorded_at, so the uuid settles the tie and the result does not
  // depend on input order.
  std::sort(assertions.begin(), assertions.end(), [](const auto& a, const auto& b) {
    return std::tie(a.recorded_at, a.assertion_uuid) < std::tie(b.recorded_at, b.assertion_uuid);
  });
  // Each ref carries its assertion's time, so the sort looks nothing up.
  std::vector<std::pair<int64_t, AssertionGraphRef>> keyed;
  keyed.reserve(graph_refs.size());
  for (const auto& r : graph_refs) keyed.emplace_back(entries.at(r.assertion_uuid).recorded_at, r);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second.assertion_uuid != b.second.assertion_uuid) {
      return a.second.assertion_uuid < b.second.assertion_uuid;
    }
    return canonical_ref_less(a.second, b.second);
  });
  // keyed holds one entry per ref, so this overwrites every slot of graph_refs.
  for (size_t i = 0; i < keyed.size(); ++i) graph_refs[i] = std::move(keyed[i].second);
  return AssertionSet{std::move(assertions), std::move(graph_refs)};
}

// Adds new assertions along with their refs, and accepts an exact repeat of a known one without
// adding anything. The work is done on copies, so a conflict leaves both inputs as they were.
KnowledgeResult<AssertionSet> merge_assertions(const AssertionSet& committed,
                                               const AssertionSet& additions) {
  std::vector<AssertionRecord> assertions = committed.assertions;
  std::vector<AssertionGraphRef> graph_refs = committed.graph_refs;
  // Maps a uuid to its position in the growing `assertions` list, including the rows this merge
  // adds.
  std::unordered_map<Uuid, size_t> index;
  index.reserve(assertions.size() + additions.assertions.size());
  for (size_t i = 0; i < assertions.size(); ++i) index.try_emplace(assertions[i].assertion_uuid, i);
  using Positions = std::unordered_map<Uuid, std::vector<size_t>>;
  // Positions of the refs of each assertion among the gathered refs, built at the first replay
  // only: a merge that adds nothing but new assertions never needs it.
  std::optional<Positions> gathered_refs;
  const auto gathered = [&]() -> const Positions& {
    if (!gathered_refs) {
      gathered_refs.emplace();
      for (size_t i = 0; i < graph_refs.size(); ++i) {
        (*gathered_refs)[graph_refs[i].assertion_uuid].push_back(i);
      }
    }
    return *gathered_refs;
  };
  Positions new_refs;
  for (size_t i = 0; i < additions.graph_refs.size(); ++i) {
    new_refs[additions.graph_refs[i].assertion_uuid].push_back(i);
  }
  // Returns sorted copies, so two lists compare equal when they hold the same refs in a different
  // order. A uuid without positions gives an empty list.
  const auto refs_at = [](const std::vector<AssertionGraphRef>& list,
                          const Positions& positions, const Uuid& uuid) {
    std::vector<AssertionGraphRef> out;
    if (const auto it = positions.find(uuid); it != positions.end()) {
      for (const size_t i : it->second) out.push_back(list[i]);
    }
    std::sort(out.begin(), out.end(), canonical_ref_less);
    return out;
  };

  for (const auto& a : additions.assertions) {
    // assertions.size() is the position the push_back below will fill, so the index is right for a
    // new uuid. For a known one, try_emplace leaves the old position alone.
    const auto [it, inserted] = index.try_emplace(a.assertion_uuid, assertions.size());
    if (inserted) {
      assertions.push_back(a);
      if (const auto refs = new_refs.find(a.assertion_uuid); refs != new_refs.end()) {
        for (const size_t i : refs->second) {
          // Must run before the push_back, while the current size is still the position this ref
          // will get. Once the index of gathered refs exists it has to take in new refs, or a
          // later repeat of the same uuid in the additions would find none.
          if (gathered_refs) (*gathered_refs)[a.assertion_uuid].push_back(graph_refs.size());
          graph_refs.push_back(additions.graph_refs[i]);
        }
      }
      continue;
    }
    // A repeat must match in both its record and its refs. The record is compared first, so a
    // differing one fails without building the index of gathered refs.
    if (!(assertions[it->second] == a) ||
        refs_at(graph_refs, gathered(), a.assertion_uuid) !=
            refs_at(additions.graph_refs, new_refs, a.assertion_uuid)) {
      return knowledge_fail(KnowledgeError::idempotency_conflict("assertion_uuid"));
    }
  }
  // New rows sit at the end and the totals have grown, so the merged set goes through the row
  // limits, the rules and the ordering as a whole.
  return validate_assertions(std::move(assertions), std::move(graph_refs));
}

KnowledgeResult<AssertionSet> decode_assertions(
    std::span<const std::shared_ptr<arrow::RecordBatch>> assertion_batches,
    std::span<const std::shared_ptr<arrow::RecordBatch>> graph_ref_batches) {
  std::vector<AssertionRecord> assertions;
  for (const auto& batch : assertion_batches) {
    if (auto st = decode_assertion_batch(*batch, assertions); !st) {
      return knowledge_fail(st.error());
    }
  }
  std::vector<AssertionGraphRef> graph_refs;
  for (const auto& batch : graph_ref_batches) {
    if (auto st = decode_graph_ref_batch(*batch, graph_refs); !st) {
      return knowledge_fail(st.error());
    }
  }
  // Validation waits until all batches are read, because a ref may name an assertion from another
  // batch and uuids must be unique across them.
  return validate_assertions(std::move(assertions), std::move(graph_refs));
}

// Writes the rows in the order given and applies none of the set rules, so a caller that needs
// stored order must pass a validated set. An empty span skips the loop and assembles a batch of
// zero rows.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_assertions(
    std::span<const AssertionRecord> assertions) {
  auto* pool = arrow::default_memory_pool();
  arrow::FixedSizeBinaryBuilder assertion_uuid(arrow::fixed_size_binary(16), pool);
  arrow::StringBuilder claim(pool);
  arrow::FixedSizeBinaryBuilder provenance(arrow::fixed_size_binary(16), pool);
  arrow::TimestampBuilder recorded_at(utc_micros(), pool);
  arrow::UInt32Builder contract(pool);
  const auto n = static_cast<int64_t>(assertions.size());
  arrow::Status st = reserve_all(n, assertion_uuid, claim, provenance, recorded_at, contract);
  for (const auto& a : assertions) {
    // After one failed append nothing more is appended, so the first error is the one reported and
    // columns of unequal length are never assembled.
    if (!st.ok()) break;
    st = assertion_uuid.Append(a.assertion_uuid.bytes().data());
    if (st.ok()) st = claim.Append(a.claim);
    if (st.ok()) st = provenance.Append(a.provenance_uuid.bytes().data());
    if (st.ok()) st = recorded_at.Append(a.recorded_at);
    if (st.ok()) st = contract.Append(a.contract_version);
  }
  if (!st.ok()) return knowledge_fail(KnowledgeError::arrow(st));
  // The builders must be listed in schema field order, as the array carries no names to match them
  // by.
  arrow::ArrayBuilder* const builders[] = {&assertion_uuid, &claim, &provenance, &recorded_at,
                                           &contract};
  return assemble_batch(assertion_schema(), builders, n);
}

KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_assertion_graph_refs(
    std::span<const AssertionGraphRef> graph_refs) {
  auto* pool = arrow::default_memory_pool();
  arrow::FixedSizeBinaryBuilder assertion_uuid(arrow::fixed_size_binary(16), pool);
  arrow::FixedSizeBinaryBuilder graph_uuid(arrow::fixed_size_binary(16), pool);
  arrow::StringBuilder graph_kind(pool);
  arrow::StringBuilder role(pool);
  arrow::UInt32Builder ordinal(pool);
  arrow::UInt32Builder contract(pool);
  const auto n = static_cast<int64_t>(graph_refs.size());
  arrow::Status st =
      reserve_all(n, assertion_uuid, graph_uuid, graph_kind, role, ordinal, contract);
  for (const auto& r : graph_refs) {
    if (!st.ok()) break;
    st = assertion_uuid.Append(r.assertion_uuid.bytes().data());
    if (st.ok()) st = graph_uuid.Append(r.graph_uuid.bytes().data());
    // Kind and role are stored as text, not as enum numbers, so the stored rows do not depend on
    // the enum's values. The table puts kind before role, while write_canonical puts role first.
    if (st.ok()) st = graph_kind.Append(graph_ref_kind_name(r.graph_kind));
    if (st.ok()) st = role.Append(graph_ref_role_name(r.role));
    if (st.ok()) st = ordinal.Append(r.ordinal);
    if (st.ok()) st = contract.Append(r.contract_version);
  }
  if (!st.ok()) return knowledge_fail(KnowledgeError::arrow(st));
  arrow::ArrayBuilder* const builders[] = {&assertion_uuid, &graph_uuid, &graph_kind,
                                           &role,           &ordinal,    &contract};
  return assemble_batch(assertion_graph_ref_schema(), builders, n);
}

// `refs` may be the ref list of a whole set, since those of other assertions are filtered out. The
// set rules are not applied here, so an assertion without refs still gives bytes.
KnowledgeResult<std::vector<uint8_t>> assertion_canonical_bytes(
    const AssertionRecord& assertion, std::span<const AssertionGraphRef> refs) {
  const auto own = sorted_refs_of(assertion.assertion_uuid, refs);
  CanonicalWriter writer;
  if (auto st = write_canonical(writer, assertion.claim, own); !st) {
    return knowledge_fail(st.error());
  }
  return std::move(writer).take_payload();
}

// Scans the assertions and then all refs, so each call costs time in proportion to the whole set.
// The writer receives only the claim and refs, so a different recorded_at or provenance leaves the
// digest unchanged.
KnowledgeResult<Sha256Digest> assertion_content_fingerprint(const AssertionSet& set,
                                                            const Uuid& assertion_uuid) {
  const auto found =
      std::find_if(set.assertions.begin(), set.assertions.end(),
                   [&](const auto& a) { return a.assertion_uuid == assertion_uuid; });
  if (found == set.assertions.end()) {
    return knowledge_fail(KnowledgeError::dangling_reference("assertion_uuid"));
  }
  const auto own = sorted_refs_of(assertion_uuid, set.graph_refs);
  CanonicalWriter writer;
  if (auto st = write_canonical(writer, found->claim, own); !st) {
    return knowledge_fail(st.error());
  }
  return content_fingerprint(FingerprintDomain::kAssertion, writer);
}

// The reference points into a function-local static, so callers may hold it while the program runs
// without owning a copy.
const std::shared_ptr<arrow::Schema>& assertion_schema() { return assertion_family().schema; }

const std::shared_ptr<arrow::Schema>& assertion_graph_ref_schema() {
  return graph_ref_family().schema;
}

const Sha256Digest& assertion_schema_fingerprint() { return assertion_family().fingerprint; }

const Sha256Digest& assertion_graph_ref_schema_fingerprint() {
  return graph_ref_family().fingerprint;
}

}  // namespace kw::knowledge
