// Decoding of one deployment target and its nested records.
#include <array>

#include "config/config_decoder.h"
#include "contract/error.h"

namespace kw::config {
namespace {

// The position of a key here is the index that record hands to the callback, and the switch in
// decode_target uses the same numbers: "write" is entry 5 and is handled by case 5. Inserting or
// reordering a key means renumbering the cases. The flag says whether record reports the key as
// missing when the input leaves it out.
constexpr std::array<KeySpec, 14> kTargetKeys = {{{"kind", true},
                                                  {"ownership", false},
                                                  {"artifact", true},
                                                  {"topology", false},
                                                  {"capabilities", false},
                                                  {"write", true},
                                                  {"storage", true},
                                                  {"resources", false},
                                                  {"network", false},
                                                  {"health", false},
                                                  {"observability", false},
                                                  {"backup", false},
                                                  {"source_ids", false},
                                                  {"secret_ids", false}}};
// Index 0 goes to a closed set of names, 1 and 2 are free text; all three must be present.
constexpr std::array<KeySpec, 3> kArtifactKeys = {
    {{"kind", true}, {"version", true}, {"sha256", true}}};
// With no required key, an empty mapping is accepted and yields a topology that is present but has
// no field set.
constexpr std::array<KeySpec, 3> kTopologyKeys = {
    {{"execution", false}, {"scheduling", false}, {"replicas", false}}};
constexpr std::array<KeySpec, 2> kCapabilityKeys = {{{"id", true}, {"version", true}}};
// The mode must be written out, while the two numbers may be omitted or null.
constexpr std::array<KeySpec, 3> kWriteKeys = {
    {{"mode", true}, {"queue_capacity", false}, {"max_rebase_attempts", false}}};
// The storage callback tests indexes 0, 1 and 3 and treats what remains, index 2, as "class", so
// the order matters here as well.
constexpr std::array<KeySpec, 4> kStorageKeys = {
    {{"kind", true}, {"persistent", false}, {"class", false}, {"capacity_bytes", false}}};
constexpr std::array<KeySpec, 2> kResourcesKeys = {{{"cpu_millis", false}, {"memory_bytes", false}}};
constexpr std::array<KeySpec, 3> kNetworkKeys = {
    {{"exposure", false}, {"port", false}, {"tls_required", false}}};
// The key is required although the health record itself is optional: leaving out health is fine,
// but `health: {}` fails with a missing field.
constexpr std::array<KeySpec, 1> kHealthKeys = {{{"timeout_seconds", true}}};
constexpr std::array<KeySpec, 3> kObservabilityKeys = {
    {{"logs", false}, {"metrics", false}, {"traces", false}}};
// Index 0 is read as a boolean, index 1 as an unsigned number.
constexpr std::array<KeySpec, 2> kBackupKeys = {{{"checkpoints", false}, {"retention_count", false}}};

// Decoders of single optional values: absent under the null rule, else decoded by type.
class Fields final {
 public:
  // The record's place is kept beside the decoder because an unknown tag in a closed field is
  // reported at the enclosing record, not at the value.
  Fields(YamlDecoder& d, RecordPlace record) : d_(d), record_(record) {}

  // The width of T sets the accepted range: for a uint16_t field the decoder is asked for 16 bits,
  // so 65535 passes and 65536 is an error. An absent value leaves `out` as it was.
  template <typename T>
  Decoded<void> uint(std::optional<T>& out, const YamlNode* value, const std::string& path) {
    KW_ASSIGN_OR_RETURN(const bool absent, d_.absent(value, path));
    if (absent) return {};
    KW_ASSIGN_OR_RETURN(const uint64_t number,
                        d_.unsigned_int(value, path, static_cast<int>(sizeof(T) * 8)));
    // The value was already checked against the width of T, so the cast to an unsigned T drops no
    // bits.
    out = static_cast<T>(number);
    return {};
  }
  // The null check has to come first, since the boolean decoder rejects null text as a wrong type.
  Decoded<void> boolean(std::optional<bool>& out, const YamlNode* value, const std::string& path) {
    KW_ASSIGN_OR_RETURN(const bool absent, d_.absent(value, path));
    if (absent) return {};
    KW_ASSIGN_OR_RETURN(out, d_.boolean(value, path));
    return {};
  }
  // Optional form of a closed set of names. Null text such as `~` means absent here and is not
  // looked up as a name, while a value with a local tag such as `!name` counts as present and goes
  // on to the lookup.
  template <typename E>
  Decoded<void> closed(std::optional<E>& out, const YamlNode* value, const std::string& path) {
    KW_ASSIGN_OR_RETURN(const bool absent, d_.absent(value, path));
    if (absent) return {};
    KW_ASSIGN_OR_RETURN(out, d_.closed_value<E>(value, path, record_));
    return {};
  }
  // Has no null check, in contrast to closed: null text is looked up like other text and fails
  // unless it is one of the names.
  template <typename E>
  Decoded<void> required(E& out, const YamlNode* value, const std::string& path) {
    KW_ASSIGN_OR_RETURN(out, d_.closed_value<E>(value, path, record_));
    return {};
  }

 private:
  YamlDecoder& d_;
  // Holds the path and the node as the caller gave them, which may still be an alias.
  RecordPlace record_;
};

using FieldBody = std::function<Decoded<void>(Fields&, size_t, const YamlNode*, const std::string&)>;

// Decodes a record whose fields are handled by `body`.
Decoded<void> decode_record(YamlDecoder& d, const YamlNode* node, const std::string& path,
                            RecordSpec spec, const FieldBody& body) {
  // One Fields serves the whole record. It lives on this stack frame, which is enough because the
  // callback capturing it runs during the record call below.
  Fields fields(d, {path, node});
  return d.record(node, path, spec,
                  [&](size_t key, const YamlNode* value, const std::string& value_path) {
                    return body(fields, key, value, value_path);
                  });
}

// An optional record: absent under the null rule, else decoded into `out`.
template <typename T>
Decoded<void> optional_record(YamlDecoder& d, std::optional<T>& out, const YamlNode* node,
                              const std::string& path, RecordSpec spec, const FieldBody& body_for) {
  // An optional record written as `~` or with nothing after the colon is absent, whereas `{}` is
  // present and goes through the required-key check.
  KW_ASSIGN_OR_RETURN(const bool absent, d.absent(node, path));
  if (absent) return {};
  // The value must exist before decoding starts, because the callbacks write straight through
  // `out`. If decoding then fails, `out` stays engaged and partly filled, so the caller has to
  // drop it along with the error.
  out.emplace();
  return decode_record(d, node, path, spec, body_for);
}

}  // namespace

// Fills a local Target field by field and returns it once the whole record has been decoded; the
// first error ends the work and the partial target is discarded. Nested records repeat the same
// pattern with their own key table, and paths grow on the way down, so an error may read
// `artifact.sha256: ...` when the outer path is empty.
Decoded<Target> decode_target(YamlDecoder& d, const YamlNode* node, const std::string& path) {
  Target t;
  KW_TRY(decode_record(
      d, node, path, {"Target", kTargetKeys},
      [&](Fields& f, size_t key, const YamlNode* value, const std::string& p) -> Decoded<void> {
        switch (key) {
          case 0: return f.required(t.kind, value, p);
          case 1: return f.closed(t.ownership, value, p);
          case 2:
            return decode_record(d, value, p, {"Artifact", kArtifactKeys},
                                 [&](Fields& g, size_t k, const YamlNode* v,
                                     const std::string& q) -> Decoded<void> {
                                   if (k == 0) return g.required(t.artifact.kind, v, q);
                                   // The conditional picks the destination: index 1 is the
                                   // version, index 2 the digest. Both take the scalar's text as
                                   // it stands, so an unquoted version 1.10 keeps its final zero.
                                   KW_ASSIGN_OR_RETURN(
                                       (k == 1 ? t.artifact.version : t.artifact.sha256),
                                       d.text(v, q));
                                   return {};
                                 });
          case 3:
            return optional_record(d, t.topology, value, p, {"Topology", kTopologyKeys},
                                   [&](Fields& g, size_t k, const YamlNode* v,
                                       const std::string& q) -> Decoded<void> {
                                     // Dereferencing is valid in these callbacks because
                                     // optional_record has already created the object.
                                     if (k == 0) return g.closed(t.topology->execution, v, q);
                                     if (k == 1) return g.closed(t.topology->scheduling, v, q);
                                     return g.uint(t.topology->replicas, v, q);
                                   });
          case 4:
            // An empty value gives an empty list, but `~` is rejected, since elements makes no
            // null check.
            return d.elements(value, p, [&](const YamlNode* element,
                                            const std::string& q) -> Decoded<void> {
              // Each element gets a fresh requirement that is appended after its record has
              // succeeded, so the list holds no entry lacking its id or version.
              CapabilityRequirement cap;
              KW_TRY(decode_record(d, element, q, {"CapabilityRequirement", kCapabilityKeys},
                                   [&](Fields&, size_t k, const YamlNode* v,
                                       const std::string& r) -> Decoded<void> {
                                     if (k == 0) {
                                       KW_ASSIGN_OR_RETURN(cap.id, d.text(v, r));
                                     } else {
                                       // The limit of 16 bits makes the narrowing cast below
                                       // exact; 65536 is refused with an error naming u16.
                                       KW_ASSIGN_OR_RETURN(const uint64_t n,
                                                           d.unsigned_int(v, r, 16));
                                       cap.version = static_cast<uint16_t>(n);
                                     }
                                     return {};
                                   }));
              t.capabilities.push_back(std::move(cap));
              return {};
            });
          case 5:
            return decode_record(d, value, p, {"WriteConfig", kWriteKeys},
                                 [&](Fields& g, size_t k, const YamlNode* v,
                                     const std::string& q) -> Decoded<void> {
                                   if (k == 0) return g.required(t.write.mode, v, q);
                                   if (k == 1) return g.uint(t.write.queue_capacity, v, q);
                                   return g.uint(t.write.max_rebase_attempts, v, q);
                                 });
          case 6:
            return decode_record(
                d, value, p, {"StorageConfig", kStorageKeys},
                [&](Fields& g, size_t k, const YamlNode* v, const std::string& q) -> Decoded<void> {
                  if (k == 0) return g.required(t.storage.kind, v, q);
                  if (k == 1) return g.boolean(t.storage.persistent, v, q);
                  if (k == 3) return g.uint(t.storage.capacity_bytes, v, q);
                  // What is left is index 2, the class. It is optional free text, so null has to
                  // be ruled out by hand; otherwise text would return `~` as an ordinary string.
                  KW_ASSIGN_OR_RETURN(const bool absent, d.absent(v, q));
                  if (!absent) {
                    KW_ASSIGN_OR_RETURN(t.storage.storage_class, d.text(v, q));
                  }
                  return {};
                });
          case 7:
            return optional_record(d, t.resources, value, p, {"Resources", kResourcesKeys},
                                   [&](Fields& g, size_t k, const YamlNode* v,
                                       const std::string& q) -> Decoded<void> {
                                     // Both members must have the same type, so that the
                                     // conditional yields a reference to the chosen one and uint
                                     // can write into it.
                                     return g.uint(k == 0 ? t.resources->cpu_millis
                                                          : t.resources->memory_bytes,
                                                   v, q);
                                   });
          case 8:
            return optional_record(d, t.network, value, p, {"Network", kNetworkKeys},
                                   [&](Fields& g, size_t k, const YamlNode* v,
                                       const std::string& q) -> Decoded<void> {
                                     if (k == 0) return g.closed(t.network->exposure, v, q);
                                     if (k == 1) return g.uint(t.network->port, v, q);
                                     return g.boolean(t.network->tls_required, v, q);
                                   });
          case 9:
            return optional_record(d, t.health, value, p, {"Health", kHealthKeys},
                                   [&](Fields&, size_t, const YamlNode* v,
                                       const std::string& q) -> Decoded<void> {
                                     // Read directly and not through uint, because the key is
                                     // required: a null here is a type error and not an absent
                                     // value.
                                     KW_ASSIGN_OR_RETURN(const uint64_t n,
                                                         d.unsigned_int(v, q, 16));
                                     t.health->timeout_seconds = static_cast<uint16_t>(n);
                                     return {};
                                   });
          case 10:
            return optional_record(d, t.observability, value, p,
                                   {"Observability", kObservabilityKeys},
                                   [&](Fields& g, size_t k, const YamlNode* v,
                                       const std::string& q) -> Decoded<void> {
                                     auto& o = *t.observability;
                                     // The choice gives a reference to the member itself, so the
                                     // decoded flag lands in the record.
                                     return g.boolean(k == 0   ? o.logs
                                                      : k == 1 ? o.metrics
                                                               : o.traces,
                                                      v, q);
                                   });
          case 11:
            return optional_record(d, t.backup, value, p, {"Backup", kBackupKeys},
                                   [&](Fields& g, size_t k, const YamlNode* v,
                                       const std::string& q) -> Decoded<void> {
                                     if (k == 0) return g.boolean(t.backup->checkpoints, v, q);
                                     return g.uint(t.backup->retention_count, v, q);
                                   });
          default: {
            // Cases 0 to 11 are taken above and the table ends at index 13, so just the two id
            // lists arrive here.
            auto& ids = key == 12 ? t.source_ids : t.secret_ids;
            return d.elements(value, p,
                              [&](const YamlNode* element, const std::string& q) -> Decoded<void> {
                                KW_ASSIGN_OR_RETURN(std::string id, d.text(element, q));
                                // Ids keep their input order, and repeated ids are kept too.
                                ids.push_back(std::move(id));
                                return {};
                              });
          }
        }
      }));
  return t;
}

}  // namespace kw::config
