/*
 * Renders result tables, receipts and errors into a string the caller owns, appending to what is
 * already there. A table takes one of two paths: a JSON envelope, for which write_value recurses
 * through the Arrow types cell by cell, or an Arrow IPC stream. Output that can fail part way is
 * built in a local buffer and appended at the end, so an error leaves the caller's string as it
 * was. Errors have a JSON and a plain form, and exit_code_for maps them to a process exit code
 * independently of the form chosen.
 */
#include "cli/cli_output.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>

#include <algorithm>
#include <numeric>

#include "contract/arrow_status.h"
#include "contract/canonical_bytes.h"
#include "contract/json/json_writer.h"
#include "contract/type_name.h"
#include "rel/values/user_values.h"

namespace kw::cli {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Gives two lower-case digits per byte, high half first, so the bytes 0x0a 0xff become "0aff".
std::string hex_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a byte of 0x80 or more held in a signed char would shift to a
  // negative table index.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

// Bytes that are not UTF-8 text (a path or an argument as the system gave it) become U+FFFD.
std::string display_text(std::string_view shown) {
  std::string display;
  for (size_t i = 0; i < shown.size();) {
    size_t len = 1;
    // The lead byte suggests a sequence length and is_valid_utf8 judges the slice. On failure a
    // single byte is replaced and scanning resumes at the next, so valid text after a bad byte
    // survives. For example, a lone 0xff between "a" and "b" gives one replacement mark between
    // them, and a three-byte sequence cut off after two bytes gives two marks.
    const auto c = static_cast<unsigned char>(shown[i]);
    if (c >= 0xf0) len = 4; else if (c >= 0xe0) len = 3; else if (c >= 0xc0) len = 2;
    if (i + len <= shown.size() && is_valid_utf8(shown.substr(i, len))) {
      display.append(shown, i, len);
      i += len;
    } else {
      display.append("\xef\xbf\xbd");
      ++i;
    }
  }
  return display;
}

// Declared ahead because the list, map and union writers below call back into it for nested
// values.
Status write_value(JsonWriter& w, const arrow::Array& array, int64_t i);

// Writes a quoted JSON string holding Arrow's own text for the value, for types without a direct
// JSON form here.
Status write_scalar_text(JsonWriter& w, const arrow::Array& array, int64_t i) {
  KW_ARROW_ASSIGN_OR_RETURN(auto scalar, array.GetScalar(i));
  w.string(scalar->ToString());
  return ok();
}

// A template because the three Arrow list classes share these accessors but no common base is used
// for them. An empty list writes an empty array.
template <typename ListArray>
Status write_list(JsonWriter& w, const ListArray& list, int64_t i) {
  const auto values = list.values();
  w.begin_array();
  // Offsets are positions in the shared child array. With offsets 0, 2, 5, row 1 starts at 2 with
  // length 3 and writes child values 2 to 4.
  for (int64_t j = list.value_offset(i); j < list.value_offset(i) + list.value_length(i); ++j) {
    KW_TRY(write_value(w, *values, j));
  }
  w.end_array();
  return ok();
}

// The union member that holds a map among values of mixed kinds: an Arrow map keyed by text,
// its field marked as the package's map extension.
bool is_user_map_member(const arrow::Field& field) {
  // The type id is tested before the cast to MapType, and the text key test is what allows
  // write_map_object to cast the keys to StringArray.
  if (field.type()->id() != arrow::Type::MAP ||
      static_cast<const arrow::MapType&>(*field.type()).key_type()->id() != arrow::Type::STRING) {
    return false;
  }
  const auto& metadata = field.metadata();
  if (metadata == nullptr) return false;
  const auto name = metadata->Get("ARROW:extension:name");
  // Get returns an error when the key is absent, so a plain map with other metadata counts as no
  // match.
  return name.ok() && *name == rel::kUserMapExtension;
}

// A map's entries as the members of one object, sorted by key in byte order as a struct's are.
Status write_map_object(JsonWriter& w, const arrow::MapArray& map, int64_t i) {
  const auto& keys = static_cast<const arrow::StringArray&>(*map.keys());
  // Holds absolute entry positions, not positions within the row. A row at offset 4 with keys "b",
  // "a", "c" starts as 4, 5, 6 and is sorted to 5, 4, 6.
  std::vector<int64_t> order(static_cast<size_t>(map.value_length(i)));
  std::iota(order.begin(), order.end(), map.value_offset(i));
  // Being stable, the sort keeps entries with equal keys in stored order, and all of them are
  // written.
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t a, int64_t b) { return keys.GetView(a) < keys.GetView(b); });
  w.begin_object();
  for (const int64_t j : order) {
    w.key(keys.GetView(j));
    KW_TRY(write_value(w, *map.items(), j));
  }
  w.end_object();
  return ok();
}

// A value of a column of mixed kinds as its own kind writes it; a map as an object, as a column
// of maps alone writes its maps.
Status write_member(JsonWriter& w, const arrow::UnionArray& array, int child, int64_t i) {
  const auto& member = *array.field(child);
  // A null map skips the object form and falls through to write_value, which writes a JSON null.
  if (!member.IsNull(i) && is_user_map_member(*array.union_type()->field(child))) {
    return write_map_object(w, static_cast<const arrow::MapArray&>(member), i);
  }
  return write_value(w, member, i);
}

// Dispatches on the physical Arrow type and recurses for nested ones. The null test comes first
// because the value slot behind a null entry holds nothing meaningful. An error from a nested
// value stops the whole write.
Status write_value(JsonWriter& w, const arrow::Array& array, int64_t i) {
  if (array.IsNull(i)) {
    w.null();
    return ok();
  }
  using T = arrow::Type;
  switch (array.type_id()) {
    case T::NA: w.null(); return ok();
    case T::BOOL: w.boolean(static_cast<const arrow::BooleanArray&>(array).Value(i)); return ok();
    case T::INT8: w.i64(static_cast<const arrow::Int8Array&>(array).Value(i)); return ok();
    case T::INT16: w.i64(static_cast<const arrow::Int16Array&>(array).Value(i)); return ok();
    case T::INT32: w.i64(static_cast<const arrow::Int32Array&>(array).Value(i)); return ok();
    case T::INT64: w.i64(static_cast<const arrow::Int64Array&>(array).Value(i)); return ok();
    case T::UINT8: w.u64(static_cast<const arrow::UInt8Array&>(array).Value(i)); return ok();
    case T::UINT16: w.u64(static_cast<const arrow::UInt16Array&>(array).Value(i)); return ok();
    case T::UINT32: w.u64(static_cast<const arrow::UInt32Array&>(array).Value(i)); return ok();
    case T::UINT64: w.u64(static_cast<const arrow::UInt64Array&>(array).Value(i)); return ok();
    // Half floats come out as quoted text, unlike the two wider float types, which are written as
    // numbers.
    case T::HALF_FLOAT: return write_scalar_text(w, array, i);
    case T::FLOAT:
      w.float_number(static_cast<const arrow::FloatArray&>(array).Value(i));
      return ok();
    case T::DOUBLE:
      w.float_number(static_cast<const arrow::DoubleArray&>(array).Value(i));
      return ok();
    case T::STRING: w.string(static_cast<const arrow::StringArray&>(array).GetView(i)); return ok();
    case T::LARGE_STRING:
      w.string(static_cast<const arrow::LargeStringArray&>(array).GetView(i));
      return ok();
    case T::STRING_VIEW:
      w.string(static_cast<const arrow::StringViewArray&>(array).GetView(i));
      return ok();
    // JSON has no byte type, so the variable-length binary kinds are written as hex strings.
    case T::BINARY:
      w.string(hex_text(static_cast<const arrow::BinaryArray&>(array).GetView(i)));
      return ok();
    case T::LARGE_BINARY:
      w.string(hex_text(static_cast<const arrow::LargeBinaryArray&>(array).GetView(i)));
      return ok();
    case T::BINARY_VIEW:
      w.string(hex_text(static_cast<const arrow::BinaryViewArray&>(array).GetView(i)));
      return ok();
    case T::FIXED_SIZE_BINARY: {
      const auto& fixed = static_cast<const arrow::FixedSizeBinaryArray&>(array);
      const std::string_view bytes = fixed.GetView(i);
      // Width alone decides: a 16-byte value is shown as a UUID whatever its column means, and
      // other widths as hex, so a 32-byte digest gives 64 digits.
      if (fixed.byte_width() == 16) {
        const auto uuid = Uuid::from_bytes(
            {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        if (!uuid) return fail(KwError::execution("invalid 16-byte JSON result value"));
        w.string(uuid->to_string());
      } else {
        w.string(hex_text(bytes));
      }
      return ok();
    }
    case T::LIST: return write_list(w, static_cast<const arrow::ListArray&>(array), i);
    case T::LARGE_LIST: return write_list(w, static_cast<const arrow::LargeListArray&>(array), i);
    case T::FIXED_SIZE_LIST:
      return write_list(w, static_cast<const arrow::FixedSizeListArray&>(array), i);
    case T::STRUCT: {
      const auto& st = static_cast<const arrow::StructArray&>(array);
      const auto& type = *st.struct_type();
      // Members are written in byte order of their names instead of schema order; fields "z", "a"
      // come out as "a", "z". The stable sort keeps fields of equal name in schema order.
      std::vector<int> order(static_cast<size_t>(type.num_fields()));
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return type.field(a)->name() < type.field(b)->name();
      });
      w.begin_object();
      for (int f : order) {
        w.key(type.field(f)->name());
        KW_TRY(write_value(w, *st.field(f), i));
      }
      w.end_object();
      return ok();
    }
    case T::MAP: {
      // Entries as {"key", "value"} objects, in stored order.
      const auto& map = static_cast<const arrow::MapArray&>(array);
      // An array of entries can carry keys of any type and repeated keys, which an object could
      // not. Maps inside a union that is_user_map_member accepts take the object form instead.
      w.begin_array();
      for (int64_t j = map.value_offset(i); j < map.value_offset(i) + map.value_length(i); ++j) {
        w.begin_object().key("key");
        KW_TRY(write_value(w, *map.keys(), j));
        w.key("value");
        KW_TRY(write_value(w, *map.items(), j));
        w.end_object();
      }
      w.end_array();
      return ok();
    }
    case T::DICTIONARY: {
      const auto& dict = static_cast<const arrow::DictionaryArray&>(array);
      // Recursing with the index into the dictionary also covers a null stored in the dictionary
      // itself.
      return write_value(w, *dict.dictionary(), dict.GetValueIndex(i));
    }
    case T::DENSE_UNION: {
      const auto& dense = static_cast<const arrow::DenseUnionArray&>(array);
      // In a dense union each child holds just its own values, so the row number must be
      // translated to a child position through value_offset.
      return write_member(w, dense, dense.child_id(i), dense.value_offset(i));
    }
    case T::SPARSE_UNION: {
      const auto& sparse = static_cast<const arrow::SparseUnionArray&>(array);
      // In a sparse union the children are as long as the union, so the row number applies to the
      // child unchanged.
      return write_member(w, sparse, sparse.child_id(i), i);
    }
    // A map among values of mixed kinds is an extension over a map: written as the map is.
    case T::EXTENSION:
      // Unwrapping to storage means an extension over 16-byte binary is printed as a UUID by the
      // branch above.
      return write_value(w, *static_cast<const arrow::ExtensionArray&>(array).storage(), i);
    default:
      // Temporal values, decimals and intervals as their text.
      return write_scalar_text(w, array, i);
  }
}

// The columns and the rows are matched by position. A table without batches still yields all four
// members, with an empty rows array.
Status write_envelope(const ResultTable& table, std::string& out) {
  std::string text;
  JsonWriter w(text, JsonStyle::kCompact);
  w.begin_object().field("contract", kCliResultContract);
  w.key("columns").begin_array();
  for (const auto& field : table.schema->fields()) {
    w.begin_object()
        .field("name", field->name())
        .field("data_type", type_name(*field->type()))
        .field_bool("nullable", field->nullable())
        .end_object();
  }
  w.end_array();
  w.key("metadata").begin_object();
  // A schema without metadata writes an empty object. The entries are copied out and sorted so the
  // text does not depend on the order in which they were attached.
  if (const auto& metadata = table.schema->metadata()) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int64_t k = 0; k < metadata->size(); ++k) {
      entries.emplace_back(metadata->key(k), metadata->value(k));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, value] : entries) w.field(key, value);
  }
  w.end_object();
  w.key("rows").begin_array();
  for (const auto& batch : table.batches) {
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      // A row is an array, not an object, so columns that share a name both keep their values.
      w.begin_array();
      for (int c = 0; c < batch->num_columns(); ++c) KW_TRY(write_value(w, *batch->column(c), r));
      w.end_array();
    }
  }
  w.end_array().end_object();
  text.push_back('\n');
  out.append(text);
  return ok();
}

// Alignment, metadata version and compression are set explicitly, so these aspects of the stream
// do not follow the library defaults. A null codec leaves the buffers uncompressed.
Status write_stream(const ResultTable& table, std::string& out) {
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  options.alignment = 64;
  options.metadata_version = arrow::ipc::MetadataVersion::V5;
  options.codec = nullptr;
  KW_ARROW_ASSIGN_OR_RETURN(auto sink, arrow::io::BufferOutputStream::Create());
  KW_ARROW_ASSIGN_OR_RETURN(auto writer,
                            arrow::ipc::MakeStreamWriter(sink, table.schema, options));
  for (const auto& batch : table.batches) KW_ARROW_TRY(writer->WriteRecordBatch(*batch));
  // Close writes the end-of-stream marker, so it has to come after the last batch and before
  // Finish hands over the buffer.
  KW_ARROW_TRY(writer->Close());
  KW_ARROW_ASSIGN_OR_RETURN(auto buffer, sink->Finish());
  out.append(reinterpret_cast<const char*>(buffer->data()), static_cast<size_t>(buffer->size()));
  return ok();
}

}  // namespace

// Gives the JSON envelope directly, for callers that need it regardless of the output format
// chosen.
Status write_cli_envelope_json(const ResultTable& table, std::string& out) {
  return write_envelope(table, out);
}

Status write_cli_result(const ResultTable& table, bool json, std::string& out) {
  return json ? write_envelope(table, out) : write_stream(table, out);
}

Status write_export_receipt(const api::PortableExportReceipt& receipt, bool json,
                            std::string& out) {
  const std::string generation = receipt.generation_uuid.to_string();
  if (json) {
    // Binding to std::string requires a platform whose native path string is made of char, as on
    // Linux and macOS.
    const std::string& path = receipt.output.native();
    // The JSON form refuses such a path, since a replaced byte would name a different file to a
    // program reading it. The plain form below prints it through display_text instead.
    if (!is_valid_utf8(path)) {
      return fail(KwError::execution("path contains invalid UTF-8 characters"));
    }
    std::string text;
    JsonWriter w(text, JsonStyle::kCompact);
    w.begin_object().field("contract", receipt.contract).field("source", receipt.source);
    // The optional type is spelled out because the two branches of the conditional, a string_view
    // and nullopt, have no common type.
    w.field_optional("checkpoint", receipt.checkpoint ? std::optional<std::string_view>(
                                                            *receipt.checkpoint)
                                                      : std::nullopt);
    w.field("generation_uuid", generation)
        .field("envelope_sha256", receipt.envelope_sha256)
        .field_u64("byte_length", receipt.byte_length)
        .field_u64("participant_count", receipt.participant_count)
        .field("output", path)
        .end_object();
    out.append(text).push_back('\n');
    return ok();
  }
  const std::string display = display_text(receipt.output.native());
  out.append("exported " + receipt.source + " generation " + generation + " to " + display +
             " (sha256 " + receipt.envelope_sha256 + ", " + std::to_string(receipt.byte_length) +
             " bytes, " + std::to_string(receipt.participant_count) + " participants)\n");
  return ok();
}

// Two generations are involved: the one recorded in the envelope and the one it became in this
// project. A replay is shown by a flag in JSON and by the first word, "replayed" or "imported", in
// plain text.
void write_import_receipt(const api::PortableImportReceipt& receipt, bool json, std::string& out) {
  const std::string source = receipt.source_generation_uuid.to_string();
  const std::string generation = receipt.generation_uuid.to_string();
  if (json) {
    std::string text;
    JsonWriter w(text, JsonStyle::kCompact);
    w.begin_object()
        .field("contract", receipt.contract)
        .field("source_generation_uuid", source)
        .field("generation_uuid", generation)
        .field("envelope_sha256", receipt.envelope_sha256)
        .field_bool("idempotent_replay", receipt.idempotent_replay)
        .end_object();
    out.append(text).push_back('\n');
    return;
  }
  out.append(std::string(receipt.idempotent_replay ? "replayed" : "imported") +
             " source generation " + source + " as " + generation + " (sha256 " +
             receipt.envelope_sha256 + ")\n");
}

// Prints what the preview record holds: the generation the checkpoint pins beside the one now
// current.
void write_revert_preview(const RevertPreview& preview, bool json, std::string& out) {
  const std::string checkpoint = preview.checkpoint_uuid.to_string();
  const std::string source = preview.source_generation_uuid.to_string();
  const std::string current = preview.current_generation_uuid.to_string();
  if (json) {
    std::string text;
    JsonWriter w(text, JsonStyle::kCompact);
    w.begin_object()
        .field("contract", kRevertPreviewContract)
        .field("checkpoint_uuid", checkpoint)
        .field("source_generation_uuid", source)
        .field("source_manifest_sha256", preview.source_manifest_sha256)
        .field("current_generation_uuid", current)
        .end_object();
    out.append(text).push_back('\n');
    return;
  }
  out.append("checkpoint " + checkpoint + " pins generation " + source + " (sha256 " +
             preview.source_manifest_sha256 + "); current generation is " + current + "\n");
}

// The shape is an error object with code, message and a nested details object. Just the message is
// repaired; code, source and kind go to the writer as given.
void write_cli_json_error(std::string_view code, std::string_view message, std::string_view source,
                          std::string_view kind, std::string& err) {
  std::string text;
  JsonWriter w(text, JsonStyle::kCompact);
  // A message may quote an argument that is not UTF-8; the object stays valid JSON.
  w.begin_object().key("error").begin_object().field("code", code);
  w.field("message", display_text(message));
  w.key("details").begin_object().field("source", source).field("kind", kind).end_object();
  w.end_object().end_object();
  err.append(text).push_back('\n');
}

void write_cli_error(const KwError& error, bool json, std::string& err) {
  if (json) {
    // The source is fixed to "runtime" here, which sets these errors apart from those that other
    // callers report under their own source.
    write_cli_json_error(error.code(), error.to_string(), "runtime", error.kind_name(), err);
    return;
  }
  // The display text of a project or api error already begins with its code.
  const bool code_shown =
      error.kind() == KwError::Kind::kProject || error.kind() == KwError::Kind::kApi;
  // Without this test a project or api error would show its code twice.
  if (!code_shown) err.append(error.code()).append(": ");
  err.append(error.to_string()).push_back('\n');
}

// No kind maps to 0, so an error is not mistaken for success. A kind added later falls into the
// default and exits with 1 until it gets its own case.
int32_t exit_code_for(const KwError& error) {
  switch (error.kind()) {
    case KwError::Kind::kStorage: return 3;
    case KwError::Kind::kValidation: return 2;
    default: return 1;
  }
}

}  // namespace kw::cli
