/*
 * Keeps the embedding refresh settings and the last refresh outcome of each space in one
 * checksummed JSON document. Loading goes from bytes to raw fields, then through the value rules,
 * and ends by re-encoding the result and comparing it with the input byte for byte. Writing goes
 * through the same encoder, so a change to its output makes existing files unreadable. The set,
 * record and remove functions change only the document in memory and report whether it changed;
 * write_refresh_document stores it. A space must hold a policy, an outcome or both.
 */
#include "storage/records/refresh_document.h"

#include <array>

#include "storage/records/embedding_text.h"
#include "contract/json/json_reader.h"
#include "contract/json/json_writer.h"
#include "storage/records/search_file.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;

// One hour; the bound itself is allowed.
constexpr uint64_t kMaxDebounceMillis = 3'600'000;
constexpr std::array<std::string_view, 8> kFailureClasses = {
    "provider", "validation", "resource_exhausted", "storage",
    "concurrent_mutation", "incompatible", "corrupt", "unavailable"};
// A class an older file may hold for a refresh whose session's provider client was not the one
// its request named. It is read as the validation failure it stands for, so a rewrite stores only
// classes every build reads, and never written.
constexpr std::string_view kReadAsValidation = "invalid_request";

constexpr std::array<std::string_view, 4> kDocumentFields = {"config_version", "project", "spaces",
                                                             "checksum"};
constexpr std::array<std::string_view, 3> kProjectFields = {"proactive", "debounce_millis",
                                                            "max_concurrent_jobs"};
constexpr std::array<std::string_view, 3> kSpaceFields = {"compatibility_id", "policy",
                                                          "last_outcome"};
constexpr std::array<std::string_view, 2> kPolicyFields = {"proactive", "debounce_millis"};
constexpr std::array<std::string_view, 5> kOutcomeFields = {
    "status", "failure_class", "graph_generation", "source_fingerprint", "completed_at_micros"};

SearchResult<void> check_debounce(uint64_t millis) {
  if (millis == 0 || millis > kMaxDebounceMillis) {
    return search_invalid("embedding refresh debounce", "must be in 1 millisecond..=1 hour");
  }
  return {};
}

SearchResult<void> check_project(const RefreshProjectPolicy& p) {
  if (auto r = check_debounce(p.debounce_millis); !r) return r;
  if (p.max_concurrent_jobs < 1 || p.max_concurrent_jobs > 2) {
    return search_invalid("embedding refresh max_concurrent_jobs", "must be in 1..=2");
  }
  return {};
}

// An override that overrides nothing is refused, so a space without its own settings is expressed
// by having no policy at all.
SearchResult<void> check_policy(const RefreshSpacePolicy& p) {
  if (!p.proactive && !p.debounce_millis) {
    return search_invalid("embedding refresh space policy", "must override proactive or debounce");
  }
  if (p.debounce_millis) return check_debounce(*p.debounce_millis);
  return {};
}

// A failed outcome must name a known class, while a succeeded or cancelled one must name none;
// other statuses are refused. `reading` additionally admits the older class, so it can be loaded
// from a file but not recorded anew.
SearchResult<void> check_outcome(const RefreshOutcome& o, bool reading = false) {
  if (o.status == "failed") {
    if (o.failure_class) {
      bool known = reading && *o.failure_class == kReadAsValidation;
      for (auto c : kFailureClasses) known = known || c == *o.failure_class;
      if (!known)
        return search_invalid("embedding refresh failure_class", "is not a supported token");
    } else {
      return search_invalid("embedding refresh outcome status",
                            "status and failure_class are inconsistent");
    }
  } else if (!((o.status == "succeeded" || o.status == "cancelled") && !o.failure_class)) {
    return search_invalid("embedding refresh outcome status",
                          "status and failure_class are inconsistent");
  }
  if (o.completed_at_micros < 0) {
    return search_invalid("embedding refresh completed_at_micros", "must be non-negative");
  }
  return {};
}

SearchResult<void> check_refresh_limits(const RefreshLimits& limits) {
  if (limits.max_bytes == 0 || limits.max_entries == 0 || limits.max_cleanup_entries == 0) {
    return search_invalid("embedding refresh config limits", "must be non-zero");
  }
  return {};
}

// Produces the bytes that the checksum covers, which is the whole document except the checksum
// field. Absent optional values are written as explicit nulls and spaces follow the iteration
// order of `doc.spaces`, because the parser demands exactly these bytes.
std::string encode_body(const RefreshDocument& doc) {
  JsonWriter w;
  w.begin_object().field_u64("config_version", 1);
  w.key("project")
      .begin_object()
      .field_bool("proactive", doc.project.proactive)
      .field_u64("debounce_millis", doc.project.debounce_millis)
      .field_u64("max_concurrent_jobs", doc.project.max_concurrent_jobs)
      .end_object();
  w.key("spaces").begin_array();
  for (const auto& [id, state] : doc.spaces) {
    w.begin_object().field("compatibility_id", digest_hex(id)).key("policy");
    if (state.policy) {
      w.begin_object().key("proactive");
      if (state.policy->proactive) {
        w.boolean(*state.policy->proactive);
      } else {
        w.null();
      }
      w.key("debounce_millis");
      if (state.policy->debounce_millis) {
        w.u64(*state.policy->debounce_millis);
      } else {
        w.null();
      }
      w.end_object();
    } else {
      w.null();
    }
    w.key("last_outcome");
    if (state.last_outcome) {
      const auto& o = *state.last_outcome;
      w.begin_object().field("status", o.status).key("failure_class");
      if (o.failure_class) {
        w.string(*o.failure_class);
      } else {
        w.null();
      }
      w.field_u64("graph_generation", o.graph_generation)
          .field("source_fingerprint", digest_hex(o.source_fingerprint))
          .field_i64("completed_at_micros", o.completed_at_micros)
          .end_object();
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array().end_object();
  return std::move(w).take();
}

// The file as read, before the value rules.
struct RawSpace {
  // Digests stay text at this stage, so a malformed one is reported by validate_space and not as a
  // JSON shape error.
  std::string compatibility_id;
  std::optional<RefreshSpacePolicy> policy;
  std::optional<RefreshOutcome> outcome;
  // Held beside the outcome because RefreshOutcome stores a parsed digest; validate_space fills
  // that in from this text.
  std::string source_fingerprint;
};
struct RawDocument {
  uint64_t config_version = 0;
  RefreshProjectPolicy project;
  std::vector<RawSpace> spaces;
  std::string checksum;
};

// Checks shape and types only. A policy object with both settings empty still passes here and is
// refused later by check_policy.
JsonResult<RawSpace> read_space(const JsonValue& v) {
  auto r = FieldReader::open(v, kSpaceFields);
  if (!r) return std::unexpected(r.error());
  RawSpace s;
  auto id = r->text("compatibility_id");
  if (!id) return std::unexpected(id.error());
  s.compatibility_id = std::move(*id);
  if (const JsonValue* p = r->optional("policy")) {
    auto pr = FieldReader::open(*p, kPolicyFields);
    if (!pr) return std::unexpected(pr.error());
    RefreshSpacePolicy policy;
    if (const JsonValue* x = pr->optional("proactive")) {
      auto b = json_bool(*x);
      if (!b) return std::unexpected(b.error());
      policy.proactive = *b;
    }
    auto debounce = pr->optional_u64("debounce_millis");
    if (!debounce) return std::unexpected(debounce.error());
    policy.debounce_millis = *debounce;
    s.policy = policy;
  }
  if (const JsonValue* o = r->optional("last_outcome")) {
    auto orr = FieldReader::open(*o, kOutcomeFields);
    if (!orr) return std::unexpected(orr.error());
    RefreshOutcome outcome;
    auto status = orr->text("status");
    if (!status) return std::unexpected(status.error());
    auto failure = orr->optional_text("failure_class");
    if (!failure) return std::unexpected(failure.error());
    auto generation = orr->u64("graph_generation");
    if (!generation) return std::unexpected(generation.error());
    auto fingerprint = orr->text("source_fingerprint");
    if (!fingerprint) return std::unexpected(fingerprint.error());
    auto completed = orr->i64("completed_at_micros");
    if (!completed) return std::unexpected(completed.error());
    outcome.status = std::move(*status);
    outcome.failure_class = std::move(*failure);
    outcome.graph_generation = *generation;
    outcome.completed_at_micros = *completed;
    s.source_fingerprint = std::move(*fingerprint);
    s.outcome = std::move(outcome);
  }
  return s;
}

// Takes every field as found, including the version and checksum, which parse_refresh_document
// judges. A document of another version must still have this shape to get as far as the version
// check.
JsonResult<RawDocument> decode_raw_document(std::string_view bytes) {
  auto value = parse_record_json(bytes);
  if (!value) return std::unexpected(value.error());
  auto r = FieldReader::open(*value, kDocumentFields);
  if (!r) return std::unexpected(r.error());
  RawDocument d;
  auto version = r->u64("config_version");
  if (!version) return std::unexpected(version.error());
  d.config_version = *version;
  auto project = r->required("project");
  if (!project) return std::unexpected(project.error());
  auto pr = FieldReader::open(**project, kProjectFields);
  if (!pr) return std::unexpected(pr.error());
  auto proactive = pr->boolean("proactive");
  if (!proactive) return std::unexpected(proactive.error());
  auto debounce = pr->u64("debounce_millis");
  if (!debounce) return std::unexpected(debounce.error());
  auto jobs = pr->u64("max_concurrent_jobs");
  if (!jobs) return std::unexpected(jobs.error());
  d.project = {*proactive, *debounce, *jobs};
  auto spaces = r->list<RawSpace>("spaces", read_space);
  if (!spaces) return std::unexpected(spaces.error());
  d.spaces = std::move(*spaces);
  auto checksum = r->text("checksum");
  if (!checksum) return std::unexpected(checksum.error());
  d.checksum = std::move(*checksum);
  return d;
}

// The value rules of one space, in their order.
SearchResult<std::pair<Sha256Digest, RefreshSpaceState>> validate_space(RawSpace raw) {
  auto id = parse_digest(raw.compatibility_id);
  if (!id) return std::unexpected(id.error());
  RefreshSpaceState state;
  if (!raw.policy) {
    if (!raw.outcome) {
      return search_fail(E::invalid_selector("embedding refresh space state",
                                             "must retain a policy or outcome"));
    }
  } else if (auto r = check_policy(*raw.policy); !r) {
    return std::unexpected(r.error());
  }
  if (raw.outcome) {
    // The first pass checks only the status and failure class, using zeros for the rest. This way
    // a bad status is reported before a bad fingerprint, and a negative completion time comes
    // last, in the second pass.
    if (auto r = check_outcome(
            RefreshOutcome{raw.outcome->status, raw.outcome->failure_class, 0, {}, 0}, true);
        !r) {
      return std::unexpected(r.error());
    }
    auto fingerprint = parse_digest(raw.source_fingerprint);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    raw.outcome->source_fingerprint = *fingerprint;
    if (auto r = check_outcome(*raw.outcome, true); !r) return std::unexpected(r.error());
  }
  state.policy = raw.policy;
  state.last_outcome = std::move(raw.outcome);
  return std::pair{*id, std::move(state)};
}

}  // namespace

// Converts a duration without rounding: 1'500'000 ns leaves a remainder of 500'000 and is refused,
// while 2'000'000 ns gives 2.
SearchResult<uint64_t> refresh_debounce_millis(std::chrono::nanoseconds debounce) {
  if (debounce.count() % 1'000'000 != 0) {
    return search_fail(E::invalid_selector("embedding refresh debounce", "must use whole milliseconds"));
  }
  // Zero and negative whole milliseconds pass the remainder test, so they are stopped here, before
  // the cast to an unsigned type could turn a negative count into a huge one.
  if (debounce.count() <= 0) {
    return search_fail(E::invalid_selector("embedding refresh debounce", "must be in 1 millisecond..=1 hour"));
  }
  const auto millis = static_cast<uint64_t>(debounce.count() / 1'000'000);
  if (auto r = check_debounce(millis); !r) return std::unexpected(r.error());
  return millis;
}

// Each setting falls back to the project's value on its own, so a space may override the debounce
// and still inherit `proactive`. The job limit has no override and always comes from the project.
RefreshProjectPolicy effective_refresh_policy(const RefreshDocument& doc, const Sha256Digest& id) {
  RefreshProjectPolicy effective = doc.project;
  const auto it = doc.spaces.find(id);
  if (it != doc.spaces.end() && it->second.policy) {
    if (it->second.policy->proactive) effective.proactive = *it->second.policy->proactive;
    if (it->second.policy->debounce_millis) effective.debounce_millis = *it->second.policy->debounce_millis;
  }
  return effective;
}

std::string refresh_checksum(std::string_view body) {
  // The label and the zero byte after it separate this hash from a plain SHA-256 of the same body.
  // Both are part of the stored format: changing either invalidates the checksum of every existing
  // file.
  std::string preimage = "knotwright.embedding.refresh-config.v1";
  preimage.push_back('\0');
  preimage.append(body);
  return digest_hex(sha256(preimage));
}

// Checks the limits, entry count, project settings and final size. It does not check policies or
// outcomes one by one; the functions that put them into a document do that.
SearchResult<std::string> encode_refresh_document(const RefreshDocument& doc,
                                                  const RefreshLimits& limits) {
  if (auto r = check_refresh_limits(limits); !r) return std::unexpected(r.error());
  if (doc.spaces.size() > limits.max_entries) {
    return search_fail(E::resource_exhausted("embedding_refresh_config_entries", limits.max_entries));
  }
  if (auto r = check_project(doc.project); !r) return std::unexpected(r.error());
  std::string bytes = encode_body(doc);
  const std::string checksum = refresh_checksum(bytes);
  // The checksum is spliced in as the last field: a body ending in `"spaces":[]}` loses its
  // closing brace and becomes `"spaces":[],"checksum":"..."}`. The hash must be taken before this,
  // over the body with its brace.
  bytes.pop_back();
  bytes += ",\"checksum\":\"" + checksum + "\"}";
  if (bytes.size() > limits.max_bytes) {
    return search_fail(E::resource_exhausted("embedding_refresh_config_bytes", limits.max_bytes));
  }
  return bytes;
}

// The order of checks decides which error a caller sees: shape first, then version, entry count,
// values, checksum and exact bytes. Broken content is reported as corrupt with the path, while
// another version or an exceeded limit keeps its own error kind.
SearchResult<RefreshDocument> parse_refresh_document(const std::filesystem::path& path,
                                                     std::string_view bytes,
                                                     const RefreshLimits& limits) {
  const auto corrupt = [&](std::string reason) {
    return search_fail(E::corrupt_manifest(path, std::move(reason)));
  };
  if (auto r = check_refresh_limits(limits); !r) return std::unexpected(r.error());
  auto raw = decode_raw_document(bytes);
  if (!raw) return corrupt(raw.error().message);
  if (raw->config_version != 1) return search_fail(E::incompatible_manifest(path, raw->config_version, 1));
  if (raw->spaces.size() > limits.max_entries) {
    return search_fail(E::resource_exhausted("embedding_refresh_config_entries", limits.max_entries));
  }
  if (auto r = check_project(raw->project); !r) return corrupt(r.error().to_string());
  RefreshDocument doc;
  doc.project = raw->project;
  for (auto& space : raw->spaces) {
    auto validated = validate_space(std::move(space));
    if (!validated) return corrupt(validated.error().to_string());
    // emplace does not overwrite, so a repeated identity is caught here instead of one entry
    // silently hiding the other.
    if (!doc.spaces.emplace(validated->first, std::move(validated->second)).second) {
      return corrupt("duplicate refresh compatibility identity");
    }
  }
  // The checksum is taken over the re-encoded document, not over a slice of the input. Differences
  // in spacing or field order therefore pass this test and are caught by the byte comparison
  // below.
  if (refresh_checksum(encode_body(doc)) != raw->checksum) {
    return corrupt("embedding refresh config checksum mismatch");
  }
  // Requires the input to be exactly what the encoder would write, including the order of spaces,
  // explicit nulls and no trailing newline. An encoding above max_bytes returns the resource error
  // unchanged.
  auto again = encode_refresh_document(doc, limits);
  if (!again) return std::unexpected(again.error());
  if (*again != bytes) return corrupt("embedding refresh config bytes are not exact canonical JSON");
  // The older class is replaced only now, since the checksum and byte comparison need the value as
  // stored. The encoder lets it through because it does not check failure classes; adding such a
  // check there would make these older files unreadable.
  for (auto& [id, state] : doc.spaces) {
    auto& outcome = state.last_outcome;
    if (outcome && outcome->failure_class == kReadAsValidation) outcome->failure_class = "validation";
  }
  return doc;
}

SearchResult<RefreshDocument> load_refresh_document(const std::filesystem::path& path,
                                                    const RefreshLimits& limits) {
  // Checked before the read because max_bytes is handed to it as the bound; the parser repeats the
  // check for callers that bring their own bytes.
  if (auto r = check_refresh_limits(limits); !r) return std::unexpected(r.error());
  static constexpr SearchFileReadRules kRules = {
      true, "inspect embedding refresh path", false, "expected a regular file",
      "inspect embedding refresh config", "embedding_refresh_config_bytes", "read embedding refresh config"};
  auto bytes = read_search_file(path, limits.max_bytes, kRules);
  if (!bytes) return std::unexpected(bytes.error());
  // When the reader succeeds but has no bytes to give, the result is a default document and not an
  // error.
  if (!*bytes) return RefreshDocument{};
  return parse_refresh_document(path, **bytes, limits);
}

SearchResult<void> write_refresh_document(const std::filesystem::path& path,
                                          const RefreshDocument& doc, const RefreshLimits& limits) {
  if (!path.has_parent_path()) {
    return search_fail(E::invalid_selector("embedding refresh config", "path has no parent"));
  }
  // Encoding comes before any file work, so a document that breaks a limit or a project rule
  // leaves the stored file as it was.
  auto bytes = encode_refresh_document(doc, limits);
  if (!bytes) return std::unexpected(bytes.error());
  static constexpr SearchFileWriteRules kRules = {".refresh.json.", "create embedding refresh temp",
                                                  "write embedding refresh temp",
                                                  "sync embedding refresh temp",
                                                  "publish embedding refresh config"};
  return write_search_file(path, *bytes, kRules);
}

// Returns false when the policy is already in place, so a caller can skip the write. On an error
// the document is unchanged.
SearchResult<bool> set_refresh_project_policy(RefreshDocument& doc, const RefreshProjectPolicy& policy) {
  if (auto r = check_project(policy); !r) return std::unexpected(r.error());
  if (doc.project == policy) return false;
  doc.project = policy;
  return true;
}

// An empty `policy` removes the override; a value sets it. Returns whether the document changed.
SearchResult<bool> set_refresh_space_policy(RefreshDocument& doc, const Sha256Digest& id,
                                            const std::optional<RefreshSpacePolicy>& policy,
                                            const RefreshLimits& limits) {
  auto it = doc.spaces.find(id);
  if (!policy) {
    if (it == doc.spaces.end() || !it->second.policy) return false;
    // The entry stays if it still holds an outcome. Otherwise it must go entirely, because
    // validate_space refuses a space with neither and the written file could not be loaded again.
    if (it->second.last_outcome) {
      it->second.policy.reset();
    } else {
      doc.spaces.erase(it);
    }
    return true;
  }
  if (auto r = check_policy(*policy); !r) return std::unexpected(r.error());
  if (it == doc.spaces.end()) {
    // Uses >= because one more entry is about to be added: with max_entries 4, a fourth space is
    // accepted and a fifth refused. Spaces already present can still be changed when the document
    // is full.
    if (doc.spaces.size() >= limits.max_entries) {
      return search_fail(E::resource_exhausted("embedding_refresh_config_entries", limits.max_entries));
    }
    doc.spaces[id].policy = policy;
    return true;
  }
  if (it->second.policy == policy) return false;
  it->second.policy = policy;
  return true;
}

// Stores an outcome only if it does not step back behind the one already held. The first outcome
// of a space has nothing to be compared with and needs only to be valid.
SearchResult<bool> record_refresh_outcome(RefreshDocument& doc, const Sha256Digest& id,
                                          const RefreshOutcome& outcome, const RefreshLimits& limits) {
  if (auto r = check_outcome(outcome); !r) return std::unexpected(r.error());
  auto it = doc.spaces.find(id);
  if (it == doc.spaces.end()) {
    if (doc.spaces.size() >= limits.max_entries) {
      return search_fail(E::resource_exhausted("embedding_refresh_config_entries", limits.max_entries));
    }
    doc.spaces[id].last_outcome = outcome;
    return true;
  }
  if (!it->second.last_outcome) {
    it->second.last_outcome = outcome;
    return true;
  }
  const RefreshOutcome& previous = *it->second.last_outcome;
  // Recording the same outcome again is no change, so a repeated report is harmless.
  if (previous == outcome) return false;
  const auto refused = [](std::string reason) {
    return search_fail(E::invalid_selector("embedding refresh outcome", std::move(reason)));
  };
  // Equal timestamps are allowed; only an earlier one is refused.
  if (outcome.completed_at_micros < previous.completed_at_micros) {
    return refused("completion timestamp regressed");
  }
  // With generation 5 and fingerprint A stored, generation 5 with A replaces the outcome, 5 with B
  // is refused, 6 is accepted with either fingerprint, and 4 is refused. One generation thus never
  // changes its fingerprint between consecutive outcomes.
  if (outcome.graph_generation == previous.graph_generation) {
    if (outcome.source_fingerprint != previous.source_fingerprint) {
      return refused("source fingerprint conflicts at the same graph generation");
    }
  } else if (outcome.graph_generation < previous.graph_generation) {
    return refused("graph generation regressed");
  }
  it->second.last_outcome = outcome;
  return true;
}

// Drops the policy and the outcome together. The ordering history goes with them, so the next
// outcome recorded for this id is treated as its first.
bool remove_refresh_space(RefreshDocument& doc, const Sha256Digest& id) {
  return doc.spaces.erase(id) > 0;
}

}  // namespace kw::storage
