/*
 * Turns an algorithm call (verb, algorithm, projection digest and parameters) into one canonical
 * byte string with a fingerprint, and reads such bytes back. The encoder checks parameter names
 * against the registry before it writes anything. The decoder parses the fields in the order they
 * were written, then runs the encoder on what it read and accepts the input if the two byte
 * strings are equal. So the rules for names live in the encoder alone, and a change to the layout
 * has to be made on both sides. Failures from the canonical reader and writer are converted to
 * `DescriptorError` on the way out.
 */
#include "invocation/invocation_descriptor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include "algorithms/framework/message_format.h"

#include "algorithms/framework/selector_text.h"
#include "contract/hashing/fingerprint.h"
#include "invocation/descriptor_registry.h"

namespace kw::invocation {

using algorithms::format_message;

namespace {

// The decoder compares and skips exactly 4 bytes, so this has to stay 4 characters long.
constexpr std::string_view kMagic = "KWID";
// Opens the payload behind the result schema fingerprint; it does not appear in the descriptor
// bytes themselves.
constexpr std::string_view kSchemaTag = "KWAS";
// One number fills all three version slots of a descriptor, the schema payload and both
// fingerprint calls. Raising it changes the fingerprints and makes the decoder refuse bytes
// written before.
constexpr uint32_t kVersion = 1;

DescriptorError from_canonical(const CanonicalError& e) { return DescriptorError::canonical(e); }

// The names k and via come out as ["k", "via"], and no names as [].
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out.append(names[i]);
    out += '"';
  }
  return out + "]";
}

// The limit is spelled out in the text, so the message has to follow `kMaxDescriptorListItems` if
// that changes.
DescriptorError list_too_long() {
  return DescriptorError::invalid("descriptor list has more than 1000000 items");
}
DescriptorError not_finite() {
  return DescriptorError::invalid("floating-point parameters must be finite");
}

// Evaluates the call once and, on failure, returns the converted error from the enclosing function
// or lambda, which must therefore return a `DescriptorResult`. The do/while makes it a single
// statement, so it can be the whole body of a loop without braces.
#define KW_DESC_CANON(expr)                                                  \
  do {                                                                       \
    if (auto kw_r = (expr); !kw_r) return std::unexpected(from_canonical(kw_r.error())); \
  } while (0)

// Writes the kind name first, since the reader picks its branch by that text, and then the
// payload. An error can leave `w` partly written, so the caller has to drop it.
DescriptorResult<void> write_value(CanonicalWriter& w, const DescriptorValue& value) {
  KW_DESC_CANON(w.put_text(descriptor_kind_name(value)));
  const auto put_count = [&](size_t count) -> DescriptorResult<void> {
    // A list the decoder refuses is never written: a recorded run must be able to run again.
    if (count > kMaxDescriptorListItems) return std::unexpected(list_too_long());
    KW_DESC_CANON(w.put_u64(count));
    return {};
  };
  return std::visit(
      [&](const auto& v) -> DescriptorResult<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          KW_DESC_CANON(w.put_u8(v ? 1 : 0));
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          KW_DESC_CANON(w.put_u64(v));
        } else if constexpr (std::is_same_v<T, U64List>) {
          if (auto r = put_count(v.items.size()); !r) return r;
          for (uint64_t item : v.items) KW_DESC_CANON(w.put_u64(item));
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v)) return std::unexpected(not_finite());
          // The bit pattern is stored, not a decimal text, so a value comes back exactly: 1.0 is
          // written as 0x3FF0000000000000. It also means that 0.0 and -0.0 give different bytes.
          KW_DESC_CANON(w.put_u64(std::bit_cast<uint64_t>(v)));
        } else if constexpr (std::is_same_v<T, std::string>) {
          KW_DESC_CANON(w.put_text(v));
        } else if constexpr (std::is_same_v<T, Uuid>) {
          // Written without a length, because the reader takes a fixed number of bytes for a UUID.
          KW_DESC_CANON(w.put_bytes(v.span()));
        } else if constexpr (std::is_same_v<T, UuidList>) {
          if (auto r = put_count(v.items.size()); !r) return r;
          for (const auto& item : v.items) KW_DESC_CANON(w.put_bytes(item.span()));
        } else if constexpr (std::is_same_v<T, Utf8List>) {
          if (auto r = put_count(v.items.size()); !r) return r;
          for (const auto& item : v.items) KW_DESC_CANON(w.put_text(item));
        } else {
          // What remains here is `F64List`. The finite test is made item by item, so one NaN or
          // infinity refuses the whole list.
          if (auto r = put_count(v.items.size()); !r) return r;
          for (double item : v.items) {
            if (!std::isfinite(item)) return std::unexpected(not_finite());
            KW_DESC_CANON(w.put_u64(std::bit_cast<uint64_t>(item)));
          }
        }
        return {};
      },
      value);
}

}  // namespace

std::string_view descriptor_kind_name(const DescriptorValue& value) {
  // The position must match the order of the variant's alternatives: index 3 yields "f64". The
  // words are also part of the canonical bytes and are matched by `read_descriptor_value`, so
  // renaming one changes fingerprints and leaves older bytes unreadable.
  static constexpr std::array<std::string_view, 9> kNames = {
      "bool", "u64", "u64_list", "f64", "utf8", "uuid", "uuid_list", "utf8_list", "f64_list"};
  return kNames[value.index()];
}

DescriptorError DescriptorError::canonical(const CanonicalError& error) {
  // A version error keeps its own kind and so its own code; the other canonical errors share
  // KW_DESCRIPTOR_INVALID with the `invalid` ones.
  if (error.kind() == CanonicalError::Kind::kUnsupportedVersion) {
    return unsupported_version(error.version());
  }
  return DescriptorError(Kind::kCanonical, error.to_string());
}
DescriptorError DescriptorError::unsupported_version(uint32_t version) {
  return DescriptorError(Kind::kUnsupportedVersion,
                         "unsupported invocation descriptor contract version " +
                             std::to_string(version));
}
DescriptorError DescriptorError::invalid(std::string message) {
  return DescriptorError(Kind::kInvalid, "invalid invocation descriptor: " + message);
}
DescriptorError DescriptorError::projection_changed() {
  return DescriptorError(Kind::kProjectionChanged,
                         "the graph projection changed after descriptor preparation");
}
DescriptorError DescriptorError::schema_mismatch() {
  return DescriptorError(Kind::kSchemaMismatch,
                         "algorithm result schema does not match the invocation descriptor");
}
DescriptorError DescriptorError::engine(KwError error) {
  // The message is taken before the error is moved into `engine_`; the other order would read a
  // moved-from object.
  DescriptorError out(Kind::kEngine, error.message());
  out.engine_ = std::move(error);
  return out;
}

std::string_view DescriptorError::code() const { return descriptor_error_code(*this); }

std::string_view descriptor_error_code(const DescriptorError& error) {
  switch (error.kind()) {
    case DescriptorError::Kind::kUnsupportedVersion:
      return "KW_UNSUPPORTED_CONTRACT_VERSION";
    case DescriptorError::Kind::kCanonical:
    case DescriptorError::Kind::kInvalid:
      return "KW_DESCRIPTOR_INVALID";
    case DescriptorError::Kind::kProjectionChanged:
      return "KW_PROJECTION_CHANGED";
    case DescriptorError::Kind::kSchemaMismatch:
      return "KW_SCHEMA_MISMATCH";
    case DescriptorError::Kind::kEngine:
      // Relies on `engine()` having stored the error along with this kind.
      return error.engine_error()->code();
  }
  return "KW_DESCRIPTOR_INVALID";
}

// Covers the column count, then name, kind and nullability in catalogue order, and the family
// flag. Reordering catalogue columns therefore changes the digest, although `check_result_schema`
// accepts a batch with its columns in another order.
DescriptorResult<Digest32> result_schema_fingerprint(AlgorithmId id) {
  const OutputShape shape = algorithm_output_columns(id);
  CanonicalWriter w;
  KW_DESC_CANON(w.put_bytes(kSchemaTag));
  KW_DESC_CANON(w.put_u32(kVersion));
  KW_DESC_CANON(w.put_u64(shape.columns.size()));
  for (const auto& column : shape.columns) {
    KW_DESC_CANON(w.put_text(column.name));
    KW_DESC_CANON(w.put_text(canonical_kind_name(column.kind)));
    KW_DESC_CANON(w.put_u8(column.nullable ? 1 : 0));
  }
  KW_DESC_CANON(w.put_u8(shape.family_flag ? 1 : 0));
  auto digest = canonical_fingerprint(FingerprintDomain::kSchema, kVersion, w.payload());
  if (!digest) return std::unexpected(from_canonical(digest.error()));
  return *digest;
}

DescriptorResult<InvocationDescriptor> encode_invocation_descriptor(
    AlgorithmFamily verb, uint8_t algorithm, const Digest32& projection_fingerprint,
    const DescriptorParameters& parameters) {
  const AlgorithmId id{verb, algorithm};
  const std::string_view verb_name = family_verb(verb);
  const std::string_view algorithm_text = algorithm_name(id);
  const RegisteredNames registered = registered_parameter_names(id);
  std::vector<std::string_view> observed;
  // `observed` holds views of the map's keys, which is fine as `parameters` outlives it.
  for (const auto& [name, value] : parameters) {
    if (algorithms::is_invalid_selector_text(name) ||
        std::ranges::find(registered.accepted, name) == registered.accepted.end()) {
      return std::unexpected(DescriptorError::invalid(format_message(
          "parameter {} is not registered for {}.{}", name, verb_name, algorithm_text)));
    }
    observed.push_back(name);
  }
  // The lists are compared position by position, so this needs the map to yield its names in
  // sorted order. A rank descriptor with just label and via fails, because directed, label and via
  // are all required.
  if (!registered.exact.empty() && observed != registered.exact) {
    return std::unexpected(DescriptorError::invalid(
        format_message("{}.{} requires parameters {}; observed {}", verb_name, algorithm_text,
                    quoted_list(registered.exact), quoted_list(observed))));
  }
  auto schema = result_schema_fingerprint(id);
  if (!schema) return std::unexpected(std::move(schema).error());

  // The layout is magic, version, verb, algorithm, version, projection digest, parameter count,
  // name and value pairs, version, schema digest. The decoder reads the same sequence.
  CanonicalWriter w;
  KW_DESC_CANON(w.put_bytes(kMagic));
  KW_DESC_CANON(w.put_u32(kVersion));
  KW_DESC_CANON(w.put_text(verb_name));
  KW_DESC_CANON(w.put_text(algorithm_text));
  KW_DESC_CANON(w.put_u32(kVersion));
  KW_DESC_CANON(w.put_bytes(projection_fingerprint));
  KW_DESC_CANON(w.put_u64(parameters.size()));
  for (const auto& [name, value] : parameters) {
    KW_DESC_CANON(w.put_text(name));
    if (auto r = write_value(w, value); !r) return std::unexpected(std::move(r).error());
  }
  KW_DESC_CANON(w.put_u32(kVersion));
  KW_DESC_CANON(w.put_bytes(*schema));

  InvocationDescriptor out;
  out.canonical_bytes = std::move(w).take_payload();
  // Taken over the complete bytes, magic and schema digest included, so a change in the result
  // columns also changes the descriptor's fingerprint.
  auto fingerprint = canonical_fingerprint(FingerprintDomain::kInvocationDescriptor, kVersion,
                                           out.canonical_bytes);
  if (!fingerprint) return std::unexpected(from_canonical(fingerprint.error()));
  out.fingerprint = *fingerprint;
  out.projection_fingerprint = projection_fingerprint;
  out.parameters = parameters;
  out.result_schema_fingerprint = *schema;
  out.verb = verb;
  out.algorithm = algorithm;
  return out;
}

// Takes one kind name and its payload from `r`. After an error the reader may stand in the middle
// of a value, so the caller must not read on.
DescriptorResult<DescriptorValue> read_descriptor_value(CanonicalReader& r) {
  auto kind = r.get_text();
  if (!kind) return std::unexpected(from_canonical(kind.error()));
  const auto u64 = [&]() -> DescriptorResult<uint64_t> {
    auto v = r.get_u64();
    if (!v) return std::unexpected(from_canonical(v.error()));
    return *v;
  };
  const auto count = [&]() -> DescriptorResult<uint64_t> {
    auto n = u64();
    // Tested before any item is read, so an oversized count cannot drive the loops below. A count
    // equal to the limit still passes.
    if (n && *n > kMaxDescriptorListItems) return std::unexpected(list_too_long());
    return n;
  };
  const auto f64 = [&]() -> DescriptorResult<double> {
    auto bits = u64();
    if (!bits) return std::unexpected(std::move(bits).error());
    const double d = std::bit_cast<double>(*bits);
    // The test follows the cast because the bits can spell a non-finite value: 0x7FF0000000000000
    // is infinity and is refused.
    if (!std::isfinite(d)) return std::unexpected(not_finite());
    return d;
  };
  const auto uuid = [&]() -> DescriptorResult<Uuid> {
    Uuid::Bytes bytes{};
    for (auto& b : bytes) {
      auto v = r.get_u8();
      if (!v) return std::unexpected(from_canonical(v.error()));
      b = *v;
    }
    return Uuid(bytes);
  };
  const auto text = [&]() -> DescriptorResult<std::string> {
    auto t = r.get_text();
    if (!t) return std::unexpected(from_canonical(t.error()));
    return std::string(*t);
  };
// Declares `var` in the caller's scope, which a do/while wrapper would prevent. It expands to two
// statements, so it has to stand inside braces. `*var` is the value afterwards.
#define KW_DESC_TRY_ASSIGN(var, expr)                               \
  auto var = (expr);                                                \
  if (!var) return std::unexpected(std::move(var).error())
  const std::string_view k = *kind;
  if (k == "bool") {
    auto b = r.get_u8();
    if (!b) return std::unexpected(from_canonical(b.error()));
    // Reading 2 as true would give one value several encodings.
    if (*b > 1) return std::unexpected(DescriptorError::invalid("boolean parameter is not 0 or 1"));
    return DescriptorValue(*b == 1);
  }
  if (k == "u64") {
    KW_DESC_TRY_ASSIGN(v, u64());
    return DescriptorValue(*v);
  }
  if (k == "f64") {
    KW_DESC_TRY_ASSIGN(v, f64());
    return DescriptorValue(*v);
  }
  if (k == "utf8") {
    KW_DESC_TRY_ASSIGN(v, text());
    return DescriptorValue(std::move(*v));
  }
  if (k == "uuid") {
    KW_DESC_TRY_ASSIGN(v, uuid());
    return DescriptorValue(*v);
  }
  if (k == "u64_list" || k == "f64_list" || k == "uuid_list" || k == "utf8_list") {
    KW_DESC_TRY_ASSIGN(n, count());
    if (k == "u64_list") {
      U64List list;
      for (uint64_t i = 0; i < *n; ++i) {
        KW_DESC_TRY_ASSIGN(v, u64());
        list.items.push_back(*v);
      }
      return DescriptorValue(std::move(list));
    }
    if (k == "f64_list") {
      F64List list;
      for (uint64_t i = 0; i < *n; ++i) {
        KW_DESC_TRY_ASSIGN(v, f64());
        list.items.push_back(*v);
      }
      return DescriptorValue(std::move(list));
    }
    if (k == "uuid_list") {
      UuidList list;
      for (uint64_t i = 0; i < *n; ++i) {
        KW_DESC_TRY_ASSIGN(v, uuid());
        list.items.push_back(*v);
      }
      return DescriptorValue(std::move(list));
    }
    // The outer condition leaves just utf8_list here.
    Utf8List list;
    for (uint64_t i = 0; i < *n; ++i) {
      KW_DESC_TRY_ASSIGN(v, text());
      list.items.push_back(std::move(*v));
    }
    return DescriptorValue(std::move(list));
  }
#undef KW_DESC_TRY_ASSIGN
  return std::unexpected(
      DescriptorError::invalid("parameter kind " + std::string(k) + " is not registered"));
}

DescriptorResult<InvocationDescriptor> decode_invocation_descriptor(
    std::span<const uint8_t> bytes) {
  if (bytes.size() > kCanonicalPayloadLimit) {
    return std::unexpected(from_canonical(
        CanonicalError::limit("payload", bytes.size(), kCanonicalPayloadLimit)));
  }
  // The comparison below reads 4 bytes, so the length has to be settled first.
  if (bytes.size() < 4) {
    return std::unexpected(from_canonical(CanonicalError::malformed("truncated payload")));
  }
  if (std::memcmp(bytes.data(), kMagic.data(), 4) != 0) {
    return std::unexpected(DescriptorError::invalid("descriptor magic is not KWID"));
  }
  CanonicalReader r(bytes.subspan(4));
  const auto version = [&]() -> DescriptorResult<void> {
    auto v = r.get_u32();
    if (!v) return std::unexpected(from_canonical(v.error()));
    if (*v != kVersion) return std::unexpected(DescriptorError::unsupported_version(*v));
    return {};
  };
  const auto digest = [&]() -> DescriptorResult<Digest32> {
    Digest32 out{};
    for (auto& b : out) {
      auto v = r.get_u8();
      if (!v) return std::unexpected(from_canonical(v.error()));
      b = *v;
    }
    return out;
  };
  if (auto st = version(); !st) return std::unexpected(std::move(st).error());
  auto verb_text = r.get_text();
  if (!verb_text) return std::unexpected(from_canonical(verb_text.error()));
  std::optional<AlgorithmFamily> verb;
  // A new family has to be added to this list too, or its descriptors are refused as having an
  // unregistered verb.
  for (const auto f : {AlgorithmFamily::kRank, AlgorithmFamily::kCluster, AlgorithmFamily::kSimilar,
                       AlgorithmFamily::kPaths, AlgorithmFamily::kAnalyze}) {
    if (family_verb(f) == *verb_text) verb = f;
  }
  if (!verb) return std::unexpected(DescriptorError::invalid("descriptor verb is not registered"));
  auto algorithm_text = r.get_text();
  if (!algorithm_text) return std::unexpected(from_canonical(algorithm_text.error()));
  const auto id = parse_algorithm(*verb, *algorithm_text);
  if (!id) {
    return std::unexpected(DescriptorError::invalid(format_message(
        "algorithm {}.{} is not registered", family_verb(*verb), *algorithm_text)));
  }
  if (auto st = version(); !st) return std::unexpected(std::move(st).error());
  auto projection = digest();
  if (!projection) return std::unexpected(std::move(projection).error());
  auto count = r.get_u64();
  if (!count) return std::unexpected(from_canonical(count.error()));
  // Bounds the loop before the first name is read.
  if (*count > kMaxDescriptorParameters) {
    return std::unexpected(DescriptorError::invalid("descriptor has more than 64 parameters"));
  }
  DescriptorParameters parameters;
  for (uint64_t i = 0; i < *count; ++i) {
    auto name = r.get_text();
    if (!name) return std::unexpected(from_canonical(name.error()));
    auto value = read_descriptor_value(r);
    if (!value) return std::unexpected(std::move(value).error());
    // `emplace` keeps the first value and reports false for a repeated name, which would otherwise
    // drop the second value without a word.
    if (!parameters.emplace(std::string(*name), std::move(*value)).second) {
      return std::unexpected(DescriptorError::invalid("duplicate parameter " + std::string(*name)));
    }
  }
  if (auto st = version(); !st) return std::unexpected(std::move(st).error());
  auto schema = digest();
  if (!schema) return std::unexpected(std::move(schema).error());
  if (!r.at_end()) {
    return std::unexpected(from_canonical(CanonicalError::malformed("trailing bytes")));
  }
  // Names that are not registered and incomplete exact sets come to light here, as the parsing
  // above checks just the form of the parameters.
  auto rebuilt = encode_invocation_descriptor(*verb, id->index, *projection, parameters);
  if (!rebuilt) return rebuilt;
  // The digests differ when the catalogue's columns for this algorithm have changed since the
  // bytes were written. Testing this before the full comparison gives that case its own message,
  // since the digest is part of those bytes.
  if (rebuilt->result_schema_fingerprint != *schema) {
    return std::unexpected(
        DescriptorError::invalid("result schema fingerprint does not match the registry"));
  }
  // Pairs stored in another order fill the same map, yet the encoder writes them in map order: via
  // before label parses well but fails here. One call thus has one accepted byte string and one
  // fingerprint.
  if (!std::ranges::equal(rebuilt->canonical_bytes, bytes)) {
    return std::unexpected(
        DescriptorError::invalid("descriptor bytes are not in canonical order"));
  }
  return rebuilt;
}

#undef KW_DESC_CANON

}  // namespace kw::invocation
