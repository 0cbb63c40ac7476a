/*
 * Turns a space's lineage into a compact byte string and back. The bytes carry no field names, so
 * each put function and its take counterpart must handle the same fields in the same order and
 * widths. Encoding appends to one string; decoding consumes a view from the front and remembers
 * the first failure, so the take functions read straight through and decode_space_record checks
 * once at the end. Bytes that are too short, too long or out of range give no lineage.
 */
#include "storage/embeddings/space_record_codec.h"

#include <cstring>
#include <type_traits>
#include <utility>

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// A field added to either record must be added here too, with the listing file's version
// raised: the build stops until the sizes below are looked at again.
#if defined(__GLIBCXX__) && __SIZEOF_POINTER__ == 8
static_assert(sizeof(EmbeddingGenerationManifest) == 272);
static_assert(sizeof(EmbeddingCompatibilityDescriptor) == 408);
#endif

// Deeper than any descriptor a publication accepts; bytes nested further are not this form.
constexpr int kJsonDepthLimit = 2 * kCompatibilityJsonDepthLimit;

// Integers go out lowest byte first whatever the host's order, and text follows its length as a
// u64: "ab" takes ten bytes, eight for the length 2 and two for the letters.
class RecordWriter {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) { fixed(v); }
  void u64(uint64_t v) { fixed(v); }
  void i64(int64_t v) { fixed(static_cast<uint64_t>(v)); }
  // Copies the bit pattern, so a double comes back exactly, with no rounding through text.
  void f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    fixed(bits);
  }
  void text(std::string_view s) {
    u64(s.size());
    out_.append(s);
  }
  void digest(const Sha256Digest& d) { out_.append(reinterpret_cast<const char*>(d.data()), d.size()); }
  std::string take() { return std::move(out_); }

  // Each value starts with its type as one byte, so the numbering of the JSON library's value_t is
  // part of the stored form. Signed, unsigned and floating numbers keep separate tags, and so come
  // back as the type they had.
  void json(const JsonValue& v) {
    using T = JsonValue::value_t;
    u8(static_cast<uint8_t>(v.type()));
    switch (v.type()) {
      case T::null: return;
      case T::boolean: return u8(v.get<bool>() ? 1 : 0);
      case T::number_integer: return i64(v.get<int64_t>());
      case T::number_unsigned: return u64(v.get<uint64_t>());
      case T::number_float: return f64(v.get<double>());
      case T::string: return text(v.get_ref<const std::string&>());
      case T::array:
        u64(v.size());
        for (const auto& item : v) json(item);
        return;
      case T::object:
        u64(v.size());
        for (const auto& [key, item] : v.items()) {
          text(key);
          json(item);
        }
        return;
      // Only the tag has been written by now, and the reader refuses that tag.
      default: return;  // binary and discarded values are never in a descriptor
    }
  }

 private:
  template <typename U>
  void fixed(U v) {
    char b[sizeof(U)];
    // A u32 of 0x0102 becomes the bytes 02 01 00 00.
    for (size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<char>(v >> (8 * i));
    out_.append(b, sizeof(U));
  }
  std::string out_;
};

// Once ok_ is false nothing sets it back. Reads after a failure may still return values, but these
// mean nothing: callers must see done() return true before using what they read. The reader only
// views the bytes, which must outlive it; the text it returns is copied.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : rest_(bytes) {}
  bool ok() const { return ok_; }
  // Bytes left over count as a failure too, since a record of this form is used up exactly.
  bool done() const { return ok_ && rest_.empty(); }
  void fail() { ok_ = false; }

  uint8_t u8() { return fixed<uint8_t>(); }
  uint32_t u32() { return fixed<uint32_t>(); }
  uint64_t u64() { return fixed<uint64_t>(); }
  int64_t i64() { return static_cast<int64_t>(fixed<uint64_t>()); }
  double f64() {
    const uint64_t bits = fixed<uint64_t>();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::string text() {
    const uint64_t n = u64();
    // The length is compared with what is left before anything is allocated, so a garbled one
    // cannot ask for a huge string.
    if (!ok_ || n > rest_.size()) return fail(), std::string();
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return out;
  }
  Sha256Digest digest() {
    Sha256Digest d{};
    if (rest_.size() < d.size()) return fail(), d;
    std::memcpy(d.data(), rest_.data(), d.size());
    rest_.remove_prefix(d.size());
    return d;
  }
  // An enumeration of `count` values, refused past them.
  template <typename E>
  E choice(uint8_t count) {
    const uint8_t v = u8();
    // With a count of 3 the bytes 0, 1 and 2 pass; 3 fails and gives the zero value.
    if (v >= count) fail();
    return ok_ ? static_cast<E>(v) : E{};
  }
  // A length of items that each take at least one byte, refused past what is left.
  uint64_t count() {
    const uint64_t n = u64();
    // Bounds the loops in json(): a count of 5 with 3 bytes left fails and returns 0, so no item
    // is read.
    if (n > rest_.size()) fail();
    return ok_ ? n : 0;
  }

  JsonValue json(int depth = 0) {
    using T = JsonValue::value_t;
    // Limits the recursion, so deeply nested bytes fail instead of exhausting the stack. The
    // outermost value has depth 0, and a value exactly at the limit still passes.
    if (depth > kJsonDepthLimit) return fail(), JsonValue();
    switch (static_cast<T>(u8())) {
      case T::null: return JsonValue();
      case T::boolean: return JsonValue(u8() != 0);
      case T::number_integer: return JsonValue(i64());
      case T::number_unsigned: return JsonValue(u64());
      case T::number_float: return JsonValue(f64());
      case T::string: return JsonValue(text());
      case T::array: {
        JsonValue out = JsonValue::array();
        // count() runs once, in the initializer, and the ok_ test ends the loop at the first bad
        // item.
        for (uint64_t i = 0, n = count(); ok_ && i < n; ++i) out.push_back(json(depth + 1));
        return out;
      }
      case T::object: {
        JsonValue out = JsonValue::object();
        for (uint64_t i = 0, n = count(); ok_ && i < n; ++i) {
          std::string key = text();
          // Each key once, as a decoded object holds them.
          if (!out.emplace(std::move(key), json(depth + 1)).second) fail();
        }
        return out;
      }
      default: return fail(), JsonValue();
    }
  }

 private:
  template <typename U>
  U fixed() {
    if (rest_.size() < sizeof(U)) return fail(), U{};
    U v = 0;
    // The cast to uint8_t comes first because char may be signed: a byte of 0xFF would otherwise
    // widen to a negative number and set all the higher bits.
    for (size_t i = 0; i < sizeof(U); ++i) v |= U(static_cast<uint8_t>(rest_[i])) << (8 * i);
    rest_.remove_prefix(sizeof(U));
    return v;
  }
  std::string_view rest_;
  bool ok_ = true;
};

void put_producer(RecordWriter& w, const EmbeddingProducerIdentity& producer) {
  // The variant's index says which producer follows. take_producer switches on the same numbers,
  // so reordering the alternatives changes what stored bytes mean.
  w.u8(static_cast<uint8_t>(producer.index()));
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, M18Producer>) {
          w.text(p.algorithm);
          w.text(p.algorithm_version);
        } else if constexpr (std::is_same_v<P, LocalProducer>) {
          w.text(p.implementation);
          w.text(p.model);
          w.text(p.revision);
          w.text(p.contract_version);
        } else if constexpr (std::is_same_v<P, CallbackProducer>) {
          w.text(p.callback_contract);
          w.text(p.contract_version);
        } else if constexpr (std::is_same_v<P, RemoteProducer>) {
          w.text(p.provider);
          w.text(p.model);
          w.text(p.revision);
          w.text(p.response_contract_version);
        } else {
          w.text(p.contract_version);
        }
      },
      producer);
}

EmbeddingProducerIdentity take_producer(RecordReader& r) {
  switch (r.u8()) {
    case 0: {
      M18Producer p;
      p.algorithm = r.text();
      p.algorithm_version = r.text();
      return p;
    }
    case 1: {
      LocalProducer p;
      p.implementation = r.text();
      p.model = r.text();
      p.revision = r.text();
      p.contract_version = r.text();
      return p;
    }
    case 2: {
      CallbackProducer p;
      p.callback_contract = r.text();
      p.contract_version = r.text();
      return p;
    }
    case 3: {
      RemoteProducer p;
      p.provider = r.text();
      p.model = r.text();
      p.revision = r.text();
      p.response_contract_version = r.text();
      return p;
    }
    case 4: {
      CallerSuppliedProducer p;
      p.contract_version = r.text();
      return p;
    }
    // The value returned is only a placeholder; the failed reader makes the whole record be
    // refused.
    default: r.fail(); return CallerSuppliedProducer{};
  }
}
// Stops the build when an alternative is added or removed, but does not notice two that trade
// places.
static_assert(std::variant_size_v<EmbeddingProducerIdentity> == 5);

void put_descriptor(RecordWriter& w, const EmbeddingCompatibilityDescriptor& d) {
  w.u32(d.schema_version);
  put_producer(w, d.producer);
  w.u32(d.dimensions);
  w.u8(static_cast<uint8_t>(d.value_type));
  w.u8(static_cast<uint8_t>(d.normalization));
  w.u8(static_cast<uint8_t>(d.distance));
  // A byte of 0 or 1 says whether the optional part follows; when it is absent, none of its fields
  // are written.
  w.u8(d.tokenizer ? 1 : 0);
  if (d.tokenizer) {
    w.text(d.tokenizer->identifier);
    w.text(d.tokenizer->version);
    w.u8(static_cast<uint8_t>(d.tokenizer->count_class));
    w.u64(d.tokenizer->max_input_tokens);
    w.text(d.tokenizer->normalization);
  }
  w.u8(d.chunking ? 1 : 0);
  if (d.chunking) {
    w.u64(d.chunking->chunk_size_tokens);
    w.u64(d.chunking->overlap_tokens);
    w.text(d.chunking->aggregation);
    w.text(d.chunking->truncation_policy);
  }
  w.json(d.hyperparameters);
  w.json(d.input_recipe);
  w.json(d.source_projection_recipe);
}

EmbeddingCompatibilityDescriptor take_descriptor(RecordReader& r) {
  EmbeddingCompatibilityDescriptor d;
  d.schema_version = r.u32();
  d.producer = take_producer(r);
  d.dimensions = r.u32();
  // The argument is how many values the enumeration has, so it must grow with the enumeration, or
  // records holding the new value are refused. With 1, only the byte 0 passes.
  d.value_type = r.choice<EmbeddingValueType>(1);
  d.normalization = r.choice<EmbeddingNormalization>(2);
  d.distance = r.choice<EmbeddingDistance>(1);
  // Reads the presence flag. A byte above 1 fails and yields 0, so the optional part is skipped.
  if (r.choice<uint8_t>(2)) {
    TokenizerIdentity t;
    t.identifier = r.text();
    t.version = r.text();
    t.count_class = r.choice<TokenCountClass>(3);
    t.max_input_tokens = r.u64();
    t.normalization = r.text();
    d.tokenizer = std::move(t);
  }
  if (r.choice<uint8_t>(2)) {
    ChunkingIdentity c;
    c.chunk_size_tokens = r.u64();
    c.overlap_tokens = r.u64();
    c.aggregation = r.text();
    c.truncation_policy = r.text();
    d.chunking = std::move(c);
  }
  d.hyperparameters = r.json();
  d.input_recipe = r.json();
  d.source_projection_recipe = r.json();
  return d;
}

// Every field has a fixed width: with seven 32-byte digests, five 8-byte integers and one 4-byte
// integer, a manifest takes 268 bytes.
void put_manifest(RecordWriter& w, const EmbeddingGenerationManifest& m) {
  w.digest(m.compatibility_id);
  w.digest(m.generation_id);
  w.digest(m.source_fingerprint);
  w.u64(m.graph_generation);
  w.digest(m.label_membership_digest);
  w.digest(m.dependency_input_digest);
  w.u64(m.eligible_uuid_count);
  w.digest(m.content_digest);
  w.u64(m.vector_count);
  w.u32(m.dimension);
  w.i64(m.generated_at_micros);
  w.i64(m.committed_at_micros);
  w.digest(m.publication_fingerprint);
}

EmbeddingGenerationManifest take_manifest(RecordReader& r) {
  EmbeddingGenerationManifest m;
  m.compatibility_id = r.digest();
  m.generation_id = r.digest();
  m.source_fingerprint = r.digest();
  m.graph_generation = r.u64();
  m.label_membership_digest = r.digest();
  m.dependency_input_digest = r.digest();
  m.eligible_uuid_count = r.u64();
  m.content_digest = r.digest();
  m.vector_count = r.u64();
  m.dimension = r.u32();
  m.generated_at_micros = r.i64();
  m.committed_at_micros = r.i64();
  m.publication_fingerprint = r.digest();
  return m;
}

}  // namespace

// The lineage must have an active generation, which is dereferenced here without a test;
// note_space_for_listing_file returns early for one without. The generation's directory is not
// written, since decoding derives it.
std::string encode_space_record(const EmbeddingSpaceLineage& lineage) {
  RecordWriter w;
  w.digest(lineage.compatibility_id);
  put_descriptor(w, lineage.descriptor);
  // The generation's own copy of the descriptor is the space's in every lineage a read gives;
  // a flag keeps one that is not from being taken for it.
  const bool same = lineage.active->descriptor == lineage.descriptor;
  w.u8(same ? 1 : 0);
  if (!same) put_descriptor(w, lineage.active->descriptor);
  put_manifest(w, lineage.active->manifest);
  return w.take();
}

std::optional<EmbeddingSpaceLineage> decode_space_record(const fs::path& space_dir,
                                                         std::string_view bytes) {
  RecordReader r(bytes);
  EmbeddingSpaceLineage lineage;
  lineage.compatibility_id = r.digest();
  lineage.descriptor = take_descriptor(r);
  VerifiedEmbeddingGeneration active;
  // A flag of 1 copies the space's descriptor just read; 0 means the generation's own one comes
  // next in the bytes.
  active.descriptor = r.choice<uint8_t>(2) ? lineage.descriptor : take_descriptor(r);
  active.manifest = take_manifest(r);
  // The one check for all the reads above; before it, any field may hold a leftover from a failed
  // read.
  if (!r.done()) return std::nullopt;
  // Built from the caller's space_dir and the generation id, so the record holds no path and does
  // not depend on where the project lies.
  active.generation_dir = space_dir / "generations" / digest_hex(active.manifest.generation_id);
  lineage.active = std::move(active);
  return lineage;
}

}  // namespace kw::storage
