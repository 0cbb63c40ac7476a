// The error met where Arrow record batches are reduced to canonical bytes.
#pragma once

#include <string>
#include <variant>

#include <arrow/type_fwd.h>

#include "contract/canonical_bytes.h"

namespace kw {

class CanonicalArrowError final {
 public:
  static CanonicalArrowError canonical(CanonicalError error);
  static CanonicalArrowError arrow(std::string arrow_text);
  static CanonicalArrowError invalid_table(std::string reason);
  static CanonicalArrowError unsupported_type(const arrow::DataType& type);
  static CanonicalArrowError unclassified_metadata_key(std::string key);
  static CanonicalArrowError inexact_temporal();

  std::string to_string() const;

 private:
  enum class Kind : uint8_t {
    kCanonical,
    kArrow,
    kInvalidTable,
    kUnsupportedType,
    kUnclassifiedKey,
    kInexactTemporal
  };
  CanonicalArrowError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// The text of the Python handle objects: Person(uuid=<36-character UUID>).
std::string node_handle_text(std::string_view label, const std::string& uuid_text);
std::string edge_handle_text(std::string_view relation_type, const std::string& uuid_text);

}  // namespace kw
