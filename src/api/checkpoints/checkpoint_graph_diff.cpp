/*
 * Reduces the rows of a node query and an edge query to pairs of a UUID and a SHA-256 fingerprint.
 * Each query is read batch by batch; a batch is cut into row ranges, the ranges are hashed on
 * several threads, and the records reach a sink on the caller's thread in row order. Hashing walks
 * lists and structs itself and leaves other values to append_scalar_text, which writes them as
 * text. Tags, lengths, element order and text all go into the digest, so changing one of them
 * changes fingerprints, and two sides compare only when hashed by the same rules. Each range is
 * built into its own slot and scratch buffers are per thread, so builders need no lock.
 */
#include "api/checkpoints/checkpoint_graph_diff.h"

#include <arrow/api.h>
#include <arrow/util/formatting.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <numeric>
#include <thread>
#include <string>
#include <unordered_map>
#include <utility>

#include "api/engine/engine.h"
#include "api/query/statement_stream.h"
#include "runtime/cpu_count.h"
#include "runtime/side_thread.h"
#include "relational/parallel.h"
#include "rel/values/het_value.h"

namespace kw::api {

namespace {

KwError mismatch(std::string message) {
  return KwError::api(ApiErrorCode::kSchemaMismatch, std::move(message));
}

// A null token means the caller cannot cancel, so the check passes.
Status check_cancelled(const CancellationToken* token) {
  if (token != nullptr && token->cancelled()) {
    return fail(KwError::api(ApiErrorCode::kCancelled, "operation was cancelled"));
  }
  return ok();
}

// Feeds the value as eight bytes, highest first, so the digest does not depend on the machine's
// byte order: 258 goes in as six zero bytes, then 1, then 2.
void update_u64(Sha256Hasher& hasher, uint64_t value) {
  std::array<uint8_t, 8> bytes{};
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  hasher.update(std::span<const uint8_t>(bytes));
}

// The length goes in before the text, so neighbouring names cannot run together: "ab" then "c"
// hashes differently from "a" then "bc".
void update_named(Sha256Hasher& hasher, std::string_view name) {
  update_u64(hasher, name.size());
  hasher.update(name);
}

// The element order of one list value: stored order, except for the entries of a heterogeneous
// map, which go in key order (equal keys keep their stored order).
std::vector<int64_t> element_order(const arrow::DataType& item_type, const arrow::Array& values,
                                   int64_t begin, int64_t end) {
  // The positions are absolute in the values child, not relative to the list: begin 10 and end 13
  // start as 10, 11, 12.
  std::vector<int64_t> order(static_cast<size_t>(end - begin));
  std::iota(order.begin(), order.end(), begin);
  // This key field is what marks a heterogeneous map. A list without it, or whose keys are not a
  // plain string array, keeps its stored order.
  const int key_index = rel::struct_field_index(item_type, "__het_mkey");
  if (key_index < 0 || values.type_id() != arrow::Type::STRUCT) return order;
  const auto& entries = static_cast<const arrow::StructArray&>(values);
  const auto keys = entries.field(key_index);
  if (keys->type_id() != arrow::Type::STRING) return order;
  const auto& text = static_cast<const arrow::StringArray&>(*keys);
  // With keys "b", "a", "a" at 10, 11, 12 the order becomes 11, 12, 10; stability keeps 11 ahead
  // of 12.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    return text.GetView(a) < text.GetView(b);
  });
  return order;
}

// The longest 64-bit integer text, "-9223372036854775808", takes 20 characters, so 24 always
// suffice and the error code needs no check. The returned view points into `buffer` and lasts no
// longer than its contents.
template <typename ArrowType>
std::string_view integer_text(const arrow::Array& array, int64_t row, std::array<char, 24>& buffer) {
  const auto value = static_cast<const arrow::NumericArray<ArrowType>&>(array).Value(row);
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return {buffer.data(), static_cast<size_t>(end - buffer.data())};
}

// Renders a leaf without allocating. The view points into `buffer` or into the array's own data,
// so it must be copied before either goes away; nullopt leaves the type to the caller.
std::optional<std::string_view> plain_scalar_text(const arrow::Array& array, int64_t row,
                                                  std::array<char, 24>& buffer) {
  switch (array.type_id()) {
    case arrow::Type::INT8: return integer_text<arrow::Int8Type>(array, row, buffer);
    case arrow::Type::INT16: return integer_text<arrow::Int16Type>(array, row, buffer);
    case arrow::Type::INT32: return integer_text<arrow::Int32Type>(array, row, buffer);
    case arrow::Type::INT64: return integer_text<arrow::Int64Type>(array, row, buffer);
    case arrow::Type::UINT8: return integer_text<arrow::UInt8Type>(array, row, buffer);
    case arrow::Type::UINT16: return integer_text<arrow::UInt16Type>(array, row, buffer);
    case arrow::Type::UINT32: return integer_text<arrow::UInt32Type>(array, row, buffer);
    case arrow::Type::UINT64: return integer_text<arrow::UInt64Type>(array, row, buffer);
    case arrow::Type::BOOL:
      return std::string_view(
          static_cast<const arrow::BooleanArray&>(array).Value(row) ? "true" : "false");
    case arrow::Type::STRING: return static_cast<const arrow::StringArray&>(array).GetView(row);
    case arrow::Type::LARGE_STRING:
      return static_cast<const arrow::LargeStringArray&>(array).GetView(row);
    // Bytes render as themselves, whether or not they are valid UTF-8.
    case arrow::Type::BINARY: return static_cast<const arrow::BinaryArray&>(array).GetView(row);
    case arrow::Type::LARGE_BINARY:
      return static_cast<const arrow::LargeBinaryArray&>(array).GetView(row);
    case arrow::Type::FIXED_SIZE_BINARY:
      return static_cast<const arrow::FixedSizeBinaryArray&>(array).GetView(row);
    default: return std::nullopt;
  }
}

// A type's text, made once: the text of a value holds the text of its types, and those of the
// engine's property values run to thousands of characters. Each cached type is held, so that
// its address cannot be taken by another type while it is cached.
const std::string& type_text(const std::shared_ptr<arrow::DataType>& type) {
  // The key is the type's address, so equal types held at two addresses get an entry each. One
  // cache per thread avoids locking.
  thread_local std::unordered_map<const arrow::DataType*,
                                  std::pair<std::shared_ptr<arrow::DataType>, std::string>>
      cache;
  if (const auto found = cache.find(type.get()); found != cache.end()) {
    return found->second.second;
  }
  // Clearing bounds the memory but destroys every text handed out before. A returned reference is
  // therefore good only until this thread's next call, and callers append it at once.
  if (cache.size() >= 4096) cache.clear();
  return cache.emplace(type.get(), std::pair(type, type->ToString())).first->second.second;
}

bool is_union_type(const arrow::DataType& type) {
  return type.id() == arrow::Type::DENSE_UNION || type.id() == arrow::Type::SPARSE_UNION;
}

}  // namespace

// The formatter is kept per thread so that it is not set up again for every value.
void append_float64_text(std::string& out, double value) {
  thread_local arrow::internal::FloatToStringFormatter formatter;
  std::array<char, 64> buffer;
  const int size = formatter.FormatFloat(value, buffer.data(), static_cast<int>(buffer.size()));
  out.append(buffer.data(), static_cast<size_t>(size));
}

// Writes straight into `out` and calls itself for nested values. A false from an inner level
// passes up through every outer one, so the caller has to discard all the text appended, not just
// the last element.
bool append_scalar_text(const arrow::Array& array, int64_t row, std::string& out) {
  switch (array.type_id()) {
    case arrow::Type::DENSE_UNION: {
      const auto& values = static_cast<const arrow::DenseUnionArray&>(array);
      const int child_id = values.child_id(row);
      const auto child = values.field(child_id);
      const auto& field = values.union_type()->field(child_id);
      // A union directly inside a union is refused here, which sends the whole value to the
      // scalar's own text.
      if (child == nullptr || is_union_type(*field->type())) return false;
      // In a dense union each child holds only its own values, so the row has to be translated: if
      // rows 0 and 2 use one child and row 1 another, row 2 is typically entry 1 of the first
      // child.
      const int64_t child_row = values.value_offset(row);
      // A union value is null when its child's value is.
      if (child->IsNull(child_row)) {
        out += "null";
        return true;
      }
      // An int64 child named "i" holding 7 gives "union{i: int64 = 7}".
      out += "union{";
      out += field->name();
      out += ": ";
      out += type_text(field->type());
      out += " = ";
      if (!append_scalar_text(*child, child_row, out)) return false;
      out += '}';
      return true;
    }
    case arrow::Type::LIST: {
      const auto& lists = static_cast<const arrow::ListArray&>(array);
      const auto& values = *lists.values();
      // The type's text comes first, so a list of 1 and null reads "list<item: int64>[1, null]"
      // when the item field is named "item".
      out += type_text(lists.type());
      out += '[';
      // Offsets index the shared values child, so `begin` is used on it as is and is not zero for
      // later rows.
      const int64_t begin = lists.value_offset(row);
      const int64_t end = begin + lists.value_length(row);
      for (int64_t i = begin; i < end; ++i) {
        if (i > begin) out += ", ";
        if (values.IsNull(i)) {
          out += "null";
        } else if (!append_scalar_text(values, i, out)) {
          return false;
        }
      }
      out += ']';
      return true;
    }
    case arrow::Type::MAP: {
      const auto& maps = static_cast<const arrow::MapArray&>(array);
      const auto& map_type = static_cast<const arrow::MapType&>(*maps.type());
      const auto& keys = *maps.keys();
      const auto& items = *maps.items();
      out += type_text(maps.type());
      out += '[';
      const int64_t begin = maps.value_offset(row);
      const int64_t end = begin + maps.value_length(row);
      // Entries in key order, by the text each key shows.
      std::vector<std::pair<std::string, int64_t>> order;
      order.reserve(static_cast<size_t>(end - begin));
      for (int64_t i = begin; i < end; ++i) {
        std::string key;
        // A null key, or one this function cannot render, refuses the whole map, since there is no
        // text to sort it by.
        if (keys.IsNull(i) || !append_scalar_text(keys, i, key)) return false;
        order.emplace_back(std::move(key), i);
      }
      // The order is that of the text, not of the key's value: integer keys 9 and 10 come out as
      // "10", then "9".
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      bool first = true;
      for (const auto& [key, i] : order) {
        if (!first) out += ", ";
        first = false;
        out += '{';
        out += map_type.key_field()->name();
        out += ':';
        out += type_text(map_type.key_type());
        out += " = ";
        out += key;
        out += ", ";
        out += map_type.item_field()->name();
        out += ':';
        out += type_text(map_type.item_type());
        out += " = ";
        if (items.IsNull(i)) {
          out += "null";
        } else if (!append_scalar_text(items, i, out)) {
          return false;
        }
        out += '}';
      }
      out += ']';
      return true;
    }
    case arrow::Type::DOUBLE:
      append_float64_text(out, static_cast<const arrow::DoubleArray&>(array).Value(row));
      return true;
    // These nested or wrapped types are named so that they do not reach the default branch, which
    // treats what it gets as a leaf.
    case arrow::Type::STRUCT:
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW:
    case arrow::Type::DICTIONARY:
    case arrow::Type::EXTENSION:
    case arrow::Type::RUN_END_ENCODED: return false;
    default: {
      std::array<char, 24> buffer;
      if (const auto text = plain_scalar_text(array, row, buffer)) {
        out += *text;
        return true;
      }
      // Any other leaf renders as its own scalar does inside a container.
      auto scalar = array.GetScalar(row);
      if (!scalar.ok()) return false;
      out += (*scalar)->ToString();
      return true;
    }
  }
}

namespace {

// The array's real class is checked against the declared type, and a mismatch is an error rather
// than a bad cast. Elements go back through hash_logical_graph_value, so nulls and nested lists
// inside the list are covered too.
template <typename ListArray>
Status hash_list(Sha256Hasher& hasher, std::string_view tag, const arrow::DataType& item_type,
                 const arrow::Array& array, int64_t row, std::string_view incompatible) {
  const auto* list = dynamic_cast<const ListArray*>(&array);
  if (list == nullptr) return fail(mismatch(std::string(incompatible)));
  const int64_t begin = list->value_offset(row);
  const int64_t end = begin + list->value_length(row);
  hasher.update(tag);
  // The element count fixes where the list ends, so the elements of one list cannot pass for those
  // of the value after it.
  update_u64(hasher, static_cast<uint64_t>(end - begin));
  const auto& values = *list->values();
  for (const int64_t element : element_order(item_type, values, begin, end)) {
    KW_TRY(hash_logical_graph_value(hasher, item_type, values, element));
  }
  return ok();
}

}  // namespace

// Hashes a marker byte, then a tag for the kind, then the content, recursing through lists and
// structs. `type` chooses the branch and `array` supplies the data, so the two have to describe
// the same column.
Status hash_logical_graph_value(Sha256Hasher& hasher, const arrow::DataType& type,
                                const arrow::Array& array, int64_t row) {
  if (array.IsNull(row)) {
    // The marker keeps a null apart from an empty string, which gets byte 1 and a zero length. The
    // explicit length of 1 is needed because a view made from the literal alone would stop at the
    // zero byte and be empty.
    hasher.update(std::string_view("\x00", 1));
    return ok();
  }
  hasher.update(std::string_view("\x01", 1));
  switch (type.id()) {
    case arrow::Type::LIST:
      return hash_list<arrow::ListArray>(
          hasher, "list", *static_cast<const arrow::ListType&>(type).value_type(), array, row,
          "logical graph list is incompatible");
    case arrow::Type::LARGE_LIST:
      return hash_list<arrow::LargeListArray>(
          hasher, "large-list", *static_cast<const arrow::LargeListType&>(type).value_type(),
          array, row, "logical graph large list is incompatible");
    case arrow::Type::STRUCT: {
      const auto* structs = dynamic_cast<const arrow::StructArray*>(&array);
      if (structs == nullptr) return fail(mismatch("logical graph struct is incompatible"));
      hasher.update(std::string_view("struct"));
      // Fields are visited by name, so a struct stored as (b, a) hashes like one stored as (a, b).
      // Stable sorting keeps fields of the same name in stored order.
      std::vector<int> order(static_cast<size_t>(type.num_fields()));
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return type.field(a)->name() < type.field(b)->name();
      });
      for (const int child : order) {
        update_named(hasher, type.field(child)->name());
        // StructArray::field already applies the struct's own slice, so the same `row` is right
        // for the child.
        KW_TRY(hash_logical_graph_value(hasher, *type.field(child)->type(), *structs->field(child),
                                        row));
      }
      return ok();
    }
    default: {
      // Scalar::ToString renders through a cast to text, far too slow for every cell of a
      // graph; the kinds whose text is plain are written directly, in the same characters.
      thread_local std::string text;
      // The buffer still holds this thread's previous value; clearing drops the text and lets its
      // memory be reused. Sharing it is sound because nothing in this branch calls back into this
      // function.
      text.clear();
      if (append_scalar_text(array, row, text)) {
        hasher.update(std::string_view("scalar"));
        update_named(hasher, text);
        return ok();
      }
      // `text` may hold a partial rendering by now, so it is left alone and the full text is taken
      // from the scalar, under the same tag and length prefix.
      auto scalar = array.GetScalar(row);
      if (!scalar.ok()) {
        return fail(mismatch("logical graph value is invalid: " + scalar.status().message()));
      }
      hasher.update(std::string_view("scalar"));
      update_named(hasher, (*scalar)->ToString());
      return ok();
    }
  }
}

// The contract string goes in first, so a change to it changes every fingerprint. Every column is
// hashed with its name, the UUID column included. Unlike struct fields, columns go in schema
// order, so reordering or renaming what a query returns also changes the result.
Result<Sha256Digest> logical_graph_record_fingerprint(const arrow::RecordBatch& batch,
                                                      int64_t row) {
  Sha256Hasher hasher;
  hasher.update(kLogicalGraphRecordContract);
  const auto& fields = batch.schema()->fields();
  const int columns = std::min<int>(static_cast<int>(fields.size()), batch.num_columns());
  for (int c = 0; c < columns; ++c) {
    update_named(hasher, fields[c]->name());
    KW_TRY(hash_logical_graph_value(hasher, *fields[c]->type(), *batch.column(c), row));
  }
  return hasher.finish();
}

// Ranges never span two batches, and an empty batch yields none. Row counts 5000, 0 and 10 give
// rows 0 to 4096 and 4096 to 5000 of batch 0, then 0 to 10 of batch 2, with the end excluded.
std::vector<RecordRange> record_ranges(std::span<const int64_t> batch_rows) {
  std::vector<RecordRange> ranges;
  for (size_t b = 0; b < batch_rows.size(); ++b) {
    for (int64_t begin = 0; begin < batch_rows[b]; begin += kRecordRangeRows) {
      ranges.push_back({b, begin, std::min(batch_rows[b], begin + kRecordRangeRows)});
    }
  }
  return ranges;
}

// At least 1 even if the CPU count comes back as 0, because 0 is how callers ask for this default.
size_t logical_graph_threads() { return std::max<size_t>(1, runtime::usable_cpu_count()); }

Status build_records_in_ranges(std::span<const RecordRange> ranges, size_t threads,
                               const CancellationToken* cancellation,
                               const RecordRowBuilder& build, const GraphRecordSink& sink) {
  // With 8 threads a window is 32 ranges, up to 131072 rows; at one 48-byte record per row that is
  // 6 MiB, and two windows can be held at once.
  const size_t workers = threads == 0 ? logical_graph_threads() : threads;
  // A few ranges per thread keep every thread busy while the window stays a few MiB of pairs.
  const size_t window = workers <= 1 ? 1 : workers * 4;
  // A sink built from pieces has `take` set, and one built from a function has `each`; this flag
  // picks which is called below.
  const bool pieces = sink.pieces.take != nullptr;
  // What one range leaves for the caller's thread: its records in one of two forms, and how the
  // build ended. Slots are reused from window to window, so each build resets what the last one
  // left.
  struct Slot {
    std::vector<LogicalGraphRecord> records;
    std::vector<KeptRecord> kept;
    Status status;
    std::exception_ptr thrown;  // raised again on the caller's thread
  };
  // Two windows: one is handed to the sink while the next one is built.
  std::array<std::vector<Slot>, 2> windows;
  for (auto& w : windows) w.resize(std::min(window, ranges.size()));
  // The last window may be short: 70 ranges with a window of 32 are built as 32, 32 and 6.
  const auto build_window = [&](size_t first, std::vector<Slot>& slots) {
    const size_t count = std::min(window, ranges.size() - first);
    const auto run = [&](size_t i) -> relational::RelStatus {
      Slot& slot = slots[i];
      slot.records.clear();
      slot.status = ok();
      try {
        thread_local std::string bytes;
        const RecordRange& range = ranges[first + i];
        slot.status = check_cancelled(cancellation);
        // Stops at the first failing row, and the records built before it stay in the slot.
        for (int64_t row = range.begin; slot.status && row < range.end; ++row) {
          slot.status = build(range.batch, row, bytes, slot.records);
        }
        // This runs after a failed row too, so the records before the failure still reach the
        // sink. `prepare` is called on the building thread, possibly for several ranges at once,
        // so it must not rely on unguarded shared state.
        if (pieces) {
          slot.kept.clear();
          sink.pieces.prepare(slot.records, slot.kept);
          // Only the kept form waits for the consumer.
          slot.records = {};
        }
      } catch (...) {
        // An exception must not escape on a worker thread, so it is stored for hand_over to raise.
        slot.thrown = std::current_exception();
      }
      // Reports success whatever happened, because the outcome is in the slot. Otherwise the
      // failure answered could depend on which thread finished first instead of on range order.
      return {};
    };
    if (workers <= 1 || count == 1) {
      for (size_t i = 0; i < count; ++i) (void)run(i);
    } else {
      (void)relational::parallel_for(count, workers, run);
    }
  };
  const auto hand_over = [&](size_t first, std::vector<Slot>& slots) -> Status {
    const size_t count = std::min(window, ranges.size() - first);
    for (size_t i = 0; i < count; ++i) {
      Slot& slot = slots[i];
      // Swapping in null empties the slot before the exception is raised. Records of a range that
      // threw are not handed over.
      if (slot.thrown) std::rethrow_exception(std::exchange(slot.thrown, nullptr));
      // Polled again in range order, so a token set while records are handed over stops at the
      // next range, as on one thread.
      KW_TRY(check_cancelled(cancellation));
      if (pieces) {
        // An empty range is skipped, so `take` never receives an empty span.
        if (!slot.kept.empty()) KW_TRY(sink.pieces.take(slot.kept));
      } else {
        for (const auto& record : slot.records) KW_TRY(sink.each(record));
      }
      // Checked after the records, so the sink gets the rows before the failing one and then the
      // failure ends the run.
      KW_TRY(slot.status);
    }
    return ok();
  };
  if (ranges.empty()) return ok();
  build_window(0, windows[0]);
  // On entry to each pass windows[at] holds the ranges from `first` on, already built. `at` flips
  // between 0 and 1, so the window just handed over becomes the one to fill next.
  for (size_t first = 0, at = 0; first < ranges.size(); first += window, at ^= 1) {
    const size_t next = first + window;
    // The last window has nothing to build beside it, and a single worker must not gain a second
    // thread. With one worker the next range is built after the current one is handed over, so
    // nothing is built past a failure.
    if (next >= ranges.size() || workers <= 1) {
      KW_TRY(hand_over(first, windows[at]));
      if (next < ranges.size()) build_window(next, windows[at ^ 1]);
      continue;
    }
    // The next window is built beside the sink; the builder is joined on every path.
    const runtime::SideThread builder = runtime::SideThread(
        [&, next, at] { build_window(next, windows[at ^ 1]); });
    // The builder touches only the other window. It is joined when this pass ends, before the next
    // pass reads what it built, and an early return waits for it too.
    KW_TRY(hand_over(first, windows[at]));
  }
  return ok();
}

namespace {

// Handles one batch of a query result. The row builder may run on several threads at once, but it
// reads only the batch and writes only to the `out` it is given.
Status append_batch_records(const arrow::RecordBatch& batch, const CancellationToken* token,
                            const GraphRecordSink& sink, size_t threads) {
  const auto column = batch.GetColumnByName("record_uuid");
  // A missing column gives a null pointer, which the cast passes through, so absence and a wrong
  // type end in the same error.
  const auto* uuids = dynamic_cast<const arrow::FixedSizeBinaryArray*>(column.get());
  if (uuids == nullptr) return fail(mismatch("logical graph UUID column is incompatible"));
  const int64_t rows[] = {batch.num_rows()};
  const auto ranges = record_ranges(rows);
  return build_records_in_ranges(
      ranges, threads, token,
      [&](size_t, int64_t row, std::string&, std::vector<LogicalGraphRecord>& out) -> Status {
        // The width has to be checked before the UUID is read, because the 16-byte span below
        // would otherwise run past a narrower value.
        if (uuids->IsNull(row) || uuids->byte_width() != 16) {
          return fail(mismatch("logical graph UUID is invalid"));
        }
        LogicalGraphRecord record;
        record.record_uuid = *Uuid::from_bytes(std::span<const uint8_t>(uuids->GetValue(row), 16));
        KW_ASSIGN_OR_RETURN(record.record_fingerprint,
                            logical_graph_record_fingerprint(batch, row));
        out.push_back(record);
        return ok();
      },
      sink);
}

}  // namespace

// Pulls batches until the stream ends and finishes one before reading the next. When it fails or
// is cancelled midway, the sink has already received the earlier records, so a caller has to
// discard them or cope with a partial set.
Status stream_logical_graph_records(const KnotWright& engine, std::string_view query,
                                    const CancellationToken* cancellation,
                                    const GraphRecordSink& sink, size_t threads) {
  KW_TRY(check_cancelled(cancellation));
  KW_ASSIGN_OR_RETURN(StatementStream stream, execute_stream(engine, query, {}));
  while (true) {
    KW_TRY(check_cancelled(cancellation));
    std::shared_ptr<arrow::RecordBatch> batch;
    const arrow::Status read = stream.stream->ReadNext(&batch);
    if (!read.ok()) return fail(KwError::execution(read.message()));
    // A null batch is Arrow's end of stream, not an error.
    if (batch == nullptr) break;
    KW_TRY(append_batch_records(*batch, cancellation, sink, threads));
  }
  return ok();
}

// Holds all records of the query in memory, then sorts them and looks for repeats. A failure
// returns the error and no partial list.
Result<std::vector<LogicalGraphRecord>> collect_logical_graph_records(
    const KnotWright& engine, std::string_view query, const CancellationToken* cancellation,
    size_t threads) {
  std::vector<LogicalGraphRecord> records;
  KW_TRY(stream_logical_graph_records(
      engine, query, cancellation,
      [&records](const LogicalGraphRecord& record) {
        // No lock is needed, since the sink is called on this thread even when the records were
        // built on others.
        records.push_back(record);
        return ok();
      },
      threads));
  // One sort over the 48-byte pairs replaces ordering every page of the query.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.record_uuid < b.record_uuid;
  });
  // Comparing neighbours is enough because the sort has put equal UUIDs next to each other.
  const auto twice = std::adjacent_find(
      records.begin(), records.end(),
      [](const auto& a, const auto& b) { return a.record_uuid == b.record_uuid; });
  if (twice != records.end()) return fail(mismatch("logical graph UUID is duplicated"));
  return records;
}

// A token that is already set stops this before a project is opened. The engine is a local, so it
// outlives both queries and goes when the snapshot is returned.
Result<LogicalGraphSnapshot> collect_logical_graph(const storage::GenerationHandle& generation,
                                                   const CancellationToken* cancellation) {
  KW_TRY(check_cancelled(cancellation));
  KW_ASSIGN_OR_RETURN(const KnotWright engine,
                      KnotWright::open_project(generation.root, generation, true, WriteOptions{}));
  return collect_logical_graph(engine, cancellation);
}

// Nodes are read in full before edges, and a failure in the first query means the second is not
// run. The lists are checked for repeats separately, so a UUID found in both is not reported.
Result<LogicalGraphSnapshot> collect_logical_graph(const KnotWright& engine,
                                                   const CancellationToken* cancellation) {
  KW_TRY(check_cancelled(cancellation));
  LogicalGraphSnapshot snapshot;
  KW_ASSIGN_OR_RETURN(snapshot.nodes,
                      collect_logical_graph_records(engine, kLogicalGraphNodeQuery, cancellation));
  KW_TRY(check_cancelled(cancellation));
  KW_ASSIGN_OR_RETURN(snapshot.edges,
                      collect_logical_graph_records(engine, kLogicalGraphEdgeQuery, cancellation));
  return snapshot;
}

}  // namespace kw::api
