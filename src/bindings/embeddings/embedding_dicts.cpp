/*
 * Turns embedding space descriptions, listed lineages and freshness reports into Python
 * dictionaries. The two space entry points pull their fields out of different API types and hand
 * them to one builder, so an inspected space and a listed one have the same keys. That builder
 * nests further dictionaries for the producer, tokenizer, chunking and active generation. A
 * dictionary is held by a `PyRef` while it is filled and released to the caller only when its
 * entries are all in, so a failure part way drops the partial one and returns nullptr. The
 * interpreter lock must be held throughout.
 */
#include "bindings/embeddings/embedding_dicts.h"

#include <string_view>

#include "bindings/embeddings/dict_entries.h"
#include "contract/overloaded.h"

namespace kw::bindings {

namespace {

using dict_entries::count_class_text;
using dict_entries::none;
using dict_entries::put;
using dict_entries::text;
using dict_entries::text_list;

// An absent value becomes `None`, so the key is still there for Python readers to look up.
PyObject* optional_text(const std::optional<std::string>& s) { return s ? text(*s) : none(); }

// The variant's held alternative picks the branch, and the "kind" entry tells a reader which other
// keys to expect: a `LocalProducer` gives "kind" = "local", then implementation, model, revision
// and contract_version. There is no catch-all branch, so a new producer type needs its own lambda
// here.
PyObject* producer_dict(const storage::EmbeddingProducerIdentity& producer) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* out = d.get();
  // `&&` stops at the first entry that fails, so no later text is created while a Python error is
  // already pending.
  const bool done = std::visit(
      Overloaded{
          [&](const storage::M18Producer& p) {
            return put(out, "kind", text("m18")) && put(out, "algorithm", text(p.algorithm)) &&
                   put(out, "algorithm_version", text(p.algorithm_version));
          },
          [&](const storage::LocalProducer& p) {
            return put(out, "kind", text("local")) &&
                   put(out, "implementation", text(p.implementation)) &&
                   put(out, "model", text(p.model)) && put(out, "revision", text(p.revision)) &&
                   put(out, "contract_version", text(p.contract_version));
          },
          [&](const storage::CallbackProducer& p) {
            return put(out, "kind", text("callback")) &&
                   put(out, "callback_contract", text(p.callback_contract)) &&
                   put(out, "contract_version", text(p.contract_version));
          },
          [&](const storage::RemoteProducer& p) {
            return put(out, "kind", text("remote")) && put(out, "provider", text(p.provider)) &&
                   put(out, "model", text(p.model)) && put(out, "revision", text(p.revision)) &&
                   put(out, "response_contract_version", text(p.response_contract_version));
          },
          [&](const storage::CallerSuppliedProducer& p) {
            return put(out, "kind", text("caller_supplied")) &&
                   put(out, "contract_version", text(p.contract_version));
          },
      },
      producer);
  return done ? d.release() : nullptr;
}

// No tokenizer gives `None`, which is a value; nullptr is kept for a failure with the Python error
// set.
PyObject* tokenizer_dict(const std::optional<storage::TokenizerIdentity>& t) {
  if (!t) return none();
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  // The values are created inline and unchecked because `put` takes over their reference and
  // reports a null one as a failure.
  if (!put(d.get(), "identifier", text(t->identifier)) ||
      !put(d.get(), "version", text(t->version)) ||
      !put(d.get(), "count_class", text(count_class_text(t->count_class))) ||
      !put(d.get(), "max_input_tokens", PyLong_FromUnsignedLongLong(t->max_input_tokens)) ||
      !put(d.get(), "normalization", text(t->normalization))) {
    return nullptr;
  }
  return d.release();
}

PyObject* chunking_dict(const std::optional<storage::ChunkingIdentity>& c) {
  if (!c) return none();
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  if (!put(d.get(), "chunk_size_tokens", PyLong_FromUnsignedLongLong(c->chunk_size_tokens)) ||
      !put(d.get(), "overlap_tokens", PyLong_FromUnsignedLongLong(c->overlap_tokens)) ||
      !put(d.get(), "aggregation", text(c->aggregation)) ||
      !put(d.get(), "truncation_policy", text(c->truncation_policy))) {
    return nullptr;
  }
  return d.release();
}

// `m` is borrowed and may be null, which means no active generation and gives `None`. Digests are
// written as hex text; the counters go through the unsigned conversion, the two microsecond times
// through the signed one.
PyObject* active_dict(const storage::EmbeddingGenerationManifest* m) {
  if (!m) return none();
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  if (!put(d.get(), "generation_id", text(digest_hex(m->generation_id))) ||
      !put(d.get(), "vector_count", PyLong_FromUnsignedLongLong(m->vector_count)) ||
      !put(d.get(), "source_graph_generation", PyLong_FromUnsignedLongLong(m->graph_generation)) ||
      !put(d.get(), "source_fingerprint", text(digest_hex(m->source_fingerprint))) ||
      !put(d.get(), "generated_at_micros", PyLong_FromLongLong(m->generated_at_micros)) ||
      !put(d.get(), "committed_at_micros", PyLong_FromLongLong(m->committed_at_micros))) {
    return nullptr;
  }
  return d.release();
}

std::string_view decision_kind_text(storage::EmbeddingFreshnessDecision::Kind kind) {
  return storage::embedding_freshness_decision_name(kind);
}


// The views and references are read only during the call, since the text is copied into Python
// strings. `active` may be null.
PyObject* space_dict(std::string_view compatibility_id, const std::vector<std::string>& aliases,
                     const std::optional<std::string>& default_alias,
                     const storage::EmbeddingCompatibilityDescriptor& descriptor,
                     const storage::EmbeddingGenerationManifest* active) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  // A nested builder that fails returns nullptr, which `put` turns into false, so its error
  // reaches the caller unchanged.
  if (!put(d.get(), "compatibility_id", text(compatibility_id)) ||
      !put(d.get(), "aliases", text_list(aliases)) ||
      !put(d.get(), "default_alias", optional_text(default_alias)) ||
      !put(d.get(), "dimensions", PyLong_FromUnsignedLong(descriptor.dimensions)) ||
      !put(d.get(), "producer", producer_dict(descriptor.producer)) ||
      !put(d.get(), "tokenizer", tokenizer_dict(descriptor.tokenizer)) ||
      !put(d.get(), "chunking", chunking_dict(descriptor.chunking)) ||
      !put(d.get(), "active", active_dict(active))) {
    return nullptr;
  }
  return d.release();
}

}  // namespace

// The pointer to the active manifest points into `space`, so nothing is copied and it is good only
// while `space` lives.
PyObject* embedding_space_to_py_dict(const api::EmbeddingSpaceDescription& space) {
  return space_dict(space.compatibility_id, space.aliases, space.default_alias, space.descriptor,
                    space.active ? &*space.active : nullptr);
}

// `space.lineage` is dereferenced at once and must be set. What `digest_hex` returns lives until
// the end of the return expression, so the view of it holds for the whole `space_dict` call.
PyObject* listed_embedding_space_to_py_dict(const api::ListedEmbeddingSpace& space) {
  const storage::EmbeddingSpaceLineage& lineage = *space.lineage;
  return space_dict(digest_hex(lineage.compatibility_id), space.aliases, space.default_alias,
                    lineage.descriptor, lineage.active ? &lineage.active->manifest : nullptr);
}

// The nested "decision" is built first and its keys depend on its kind: `kServeStale` and
// `kRefreshRequired` add "reason", `kServeForcedStale` adds "diagnostic", and other kinds have
// "kind" alone.
PyObject* freshness_report_to_py_dict(const api::EmbeddingFreshnessReport& report) {
  using Kind = storage::EmbeddingFreshnessDecision::Kind;
  PyRef decision = PyRef::steal(PyDict_New());
  if (!decision) return nullptr;
  if (!put(decision.get(), "kind", text(decision_kind_text(report.decision.kind)))) return nullptr;
  if (report.decision.kind == Kind::kServeStale || report.decision.kind == Kind::kRefreshRequired) {
    // For these two kinds the nested "reason" is present even when the decision has none, as empty
    // text; the outer "reason" below uses `None` for an absent value.
    const std::string reason =
        report.decision.reason
            ? std::string(storage::embedding_stale_reason_name(*report.decision.reason))
            : std::string();
    if (!put(decision.get(), "reason", text(reason))) return nullptr;
  } else if (report.decision.kind == Kind::kServeForcedStale) {
    if (!put(decision.get(), "diagnostic", text(report.diagnostic))) return nullptr;
  }
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return nullptr;
  // `decision.release()` is evaluated only if the four entries before it succeeded. Until then
  // `decision` still owns its dictionary and frees it on the early return; after that `put` owns
  // it, failing or not.
  if (!put(d.get(), "compatibility_id", text(report.compatibility_id)) ||
      !put(d.get(), "generation_id", text(report.generation_id)) ||
      !put(d.get(), "state", text(report.state)) ||
      !put(d.get(), "reason", optional_text(report.reason)) ||
      !put(d.get(), "decision", decision.release())) {
    return nullptr;
  }
  return d.release();
}

}  // namespace kw::bindings
