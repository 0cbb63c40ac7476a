// Strict readers of the small records listed in manifests: exactly the record's fields, each
// once and of the right JSON type, as an object or as a positional array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/generation_manifest.h"

namespace kw::config {

// One file of a skill bundle: its path below `.agents/skills` and its SHA-256.
struct SkillFileDigest final {
  std::string path;
  std::string sha256;

  bool operator==(const SkillFileDigest&) const = default;
};

// A read failure is its message followed by " at line L column C".
template <typename T>
using EntryRead = std::expected<T, std::string>;

// A position in a complete in-memory JSON text.
class JsonCursor final {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }
  size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }
  // The message placed at the current position.
  std::string failure(std::string_view message) const;
  // Nesting budget of the document.
  bool enter();
  void leave() { ++budget_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int budget_ = 128;
};

// One field of a strictly read record: its name, an accepted second spelling, and its reader.
struct StrictField final {
  std::string_view name;
  std::string_view alias;
  std::function<EntryRead<void>(JsonCursor&)> read;
};

// A record as an object (each field once, no other key) or as an array of its values in order.
EntryRead<void> read_strict_record(JsonCursor& cursor, std::string_view name,
                                   std::span<const StrictField> fields);

// Fields of the usual types, storing into `out`.
StrictField text_field(std::string_view name, std::string& out);
StrictField u32_field(std::string_view name, uint32_t& out);
StrictField u64_field(std::string_view name, uint64_t& out);

EntryRead<storage::CapabilityDescriptor> read_capability_descriptor(JsonCursor& cursor);
EntryRead<storage::ParticipantDescriptor> read_participant_descriptor(JsonCursor& cursor);
EntryRead<SkillFileDigest> read_skill_file_digest(JsonCursor& cursor);

// A JSON array of entries, each read by `read_entry`.
template <typename T>
EntryRead<std::vector<T>> read_entry_list(JsonCursor& cursor,
                                          EntryRead<T> (*read_entry)(JsonCursor&));

}  // namespace kw::config
