/*
 * Joins Parquet footers by walking their serialized Thrift bytes once and writing out a changed
 * copy, without building metadata objects. A cursor reads the input, and nested copy functions go
 * down from file metadata to row group, column chunk and column metadata, each passing a callback
 * that takes over the few fields to be rewritten. The same walk serves two purposes: given a place
 * to record spans it collects where a part's page indexes lie, otherwise it writes the moved row
 * group. A caller first reads each part's spans, lays out the joined file, then asks for the
 * merged footer with the new spans. Malformed input puts the cursor in a lasting failed state,
 * which surfaces as an empty optional.
 */
#include "storage/topology/parquet_footer_merge.h"

#include <limits>
#include <utility>

namespace kw::storage {
namespace {

// Parquet metadata is Thrift's compact protocol. Fields are copied byte for byte; only the
// positions, the ordinal and the row count are written anew, so everything else stays exactly
// as the writer made it.
enum Type : uint8_t {
  // These numbers are the low four bits of a field or list header. A boolean field's value is its
  // type, so kTrue and kFalse are followed by no value bytes there.
  kStop = 0,
  kTrue = 1,
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

// Bounds the recursion of skip_value, so deeply nested input fails instead of exhausting the
// stack.
constexpr int kMaxDepth = 32;

// A cursor over borrowed bytes, which must outlive it and the header views it hands out. Failure
// is sticky: later reads return zero and consume nothing, so callers may check ok() after several
// reads. A failed reader also reports at_end(), so that alone does not prove success.
class Reader {
 public:
  struct Field {
    uint8_t type = kStop;
    int16_t id = 0;
    std::string_view header;  // the bytes that announced it
  };

  explicit Reader(std::string_view bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool ok() const { return ok_; }
  bool at_end() const { return at_ == end_; }
  const char* at() const { return at_; }
  void fail() {
    ok_ = false;
    at_ = end_;
  }

  uint8_t byte() {
    if (at_ >= end_) {
      fail();
      return 0;
    }
    return static_cast<uint8_t>(*at_++);
  }

  // Seven bits a byte, lowest first, the high bit meaning more follow: AC 02 is 0x2C + (2 << 7) =
  // 300. A value whose tenth byte still asks for more is refused.
  uint64_t varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64 && ok_; shift += 7) {
      const uint8_t b = byte();
      value |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return value;
    }
    fail();
    return 0;
  }

  // Undoes the signed mapping 0, 1, 2, 3 to 0, -1, 1, -2: for 3, 1 ^ -1 gives -2.
  int64_t zigzag() {
    const uint64_t v = varint();
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
  }

  void skip(uint64_t n) {
    // Compares with the bytes left before moving, because adding a huge length to the pointer
    // first could overflow it.
    if (static_cast<uint64_t>(end_ - at_) < n) {
      fail();
      return;
    }
    at_ += n;
  }

  // Steps over one value of `type`.
  void skip_value(uint8_t type, int depth) {
    if (depth > kMaxDepth) {
      fail();
      return;
    }
    switch (type) {
      case kTrue:
      case kFalse:
        return;
      case kByte:
        skip(1);
        return;
      // The three integer widths share one encoding, and stepping over a value needs only its
      // length, so the zigzag is not undone.
      case kI16:
      case kI32:
      case kI64:
        (void)varint();
        return;
      case kDouble:
        skip(8);
        return;
      case kBinary:
        skip(varint());
        return;
      case kList:
      case kSet: {
        const auto [size, element] = list_header();
        for (uint64_t i = 0; i < size && ok_; ++i) {
          // Booleans inside containers take a byte each.
          if (element == kTrue || element == kFalse) {
            skip(1);
          } else {
            skip_value(element, depth + 1);
          }
        }
        return;
      }
      case kMap: {
        const uint64_t size = varint();
        // An empty map is just its zero size; the byte with the key and value types is absent.
        if (size == 0) return;
        const uint8_t types = byte();
        for (uint64_t i = 0; i < size && ok_; ++i) {
          skip_value(types >> 4, depth + 1);
          skip_value(types & 0x0F, depth + 1);
        }
        return;
      }
      case kStruct: {
        const int16_t outer = enter_struct();
        for (;;) {
          const Field f = field();
          if (!ok_ || f.type == kStop) break;
          skip_value(f.type, depth + 1);
        }
        leave_struct(outer);
        return;
      }
      default:
        fail();
    }
  }

  std::pair<uint64_t, uint8_t> list_header() {
    const uint8_t header = byte();
    uint64_t size = header >> 4;
    // Sizes up to 14 fit in the high four bits: 0x3C is three structs. A 15 there means the size
    // follows, so FC 14 is twenty structs.
    if (size == 15) size = varint();
    return {size, static_cast<uint8_t>(header & 0x0F)};
  }

  // The next field header of the struct being read, ids counted from the previous field.
  Field field() {
    const char* start = at_;
    Field f;
    const uint8_t b = byte();
    f.type = b & 0x0F;
    if (b != kStop) {
      const int delta = b >> 4;
      // The high four bits hold the distance from the previous id: after field 4, 0x36 is field 7
      // of type i64. A distance of zero means the full id follows as a zigzag number.
      f.id = delta == 0 ? static_cast<int16_t>(zigzag()) : static_cast<int16_t>(last_id_ + delta);
      last_id_ = f.id;
    }
    f.header = std::string_view(start, static_cast<size_t>(at_ - start));
    return f;
  }

  // Field ids count from zero again inside a nested struct; the outer count comes back after.
  int16_t enter_struct() { return std::exchange(last_id_, int16_t{0}); }
  void leave_struct(int16_t outer) { last_id_ = outer; }

 private:
  const char* at_;
  const char* end_;
  int16_t last_id_ = 0;
  bool ok_ = true;
};

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_zigzag(std::string& out, int64_t v) {
  // Shifting as unsigned avoids signed overflow, and v >> 63 is all ones for a negative: -1
  // becomes 1, and 1 becomes 2.
  put_varint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}

void put_list_header(std::string& out, uint64_t size, uint8_t element) {
  if (size < 15) {
    out.push_back(static_cast<char>((size << 4) | element));
    return;
  }
  out.push_back(static_cast<char>(0xF0 | element));
  put_varint(out, size);
}

// Copies a struct's fields, letting `rewrite(field, reader, out)` write the value of a field it
// takes (true) instead of the copy.
template <typename Rewrite>
bool copy_struct(Reader& r, std::string& out, Rewrite&& rewrite) {
  const int16_t outer = r.enter_struct();
  for (;;) {
    const Reader::Field f = r.field();
    if (!r.ok()) return false;
    // Headers can be copied unchanged because every field is kept in its order, so the id
    // distances still hold. The stop byte is a header too and is written here before the loop
    // ends.
    out.append(f.header);
    if (f.type == kStop) break;
    // The header is already out, so a callback that returns true must have consumed the whole
    // value and written one of the same type. One that returns false must not have moved the
    // reader. To report an error it fails the reader and returns true.
    if (rewrite(f, r, out)) {
      if (!r.ok()) return false;
      continue;
    }
    const char* start = r.at();
    r.skip_value(f.type, 1);
    if (!r.ok()) return false;
    out.append(start, static_cast<size_t>(r.at() - start));
  }
  r.leave_struct(outer);
  return true;
}

// Copies a list of structs, each through `element(reader, out)`.
template <typename Element>
bool copy_struct_list(Reader& r, std::string& out, Element&& element) {
  const auto [size, type] = r.list_header();
  // A list of another type returns false without failing the reader, so callers inside a
  // copy_struct callback must call fail() themselves.
  if (!r.ok() || type != kStruct) return false;
  put_list_header(out, size, kStruct);
  for (uint64_t i = 0; i < size; ++i) {
    if (!element(r, out)) return false;
  }
  return true;
}

// An i64 position moved by `shift`; 0 is no position (a file starts with its magic) and stays.
bool shift_position(Reader& r, std::string& out, int64_t shift) {
  const int64_t at = r.zigzag();
  // With a shift of 1000, position 4 becomes 1004 and grows from one byte to two, which is why the
  // footer is rewritten rather than patched in place.
  if (!r.ok() || at < 0 || shift > std::numeric_limits<int64_t>::max() - at) return false;
  put_zigzag(out, at == 0 ? 0 : at + shift);
  return true;
}

bool copy_column_metadata(Reader& r, std::string& out, int64_t shift) {
  return copy_struct(r, out, [&](const Reader::Field& f, Reader& in, std::string& o) {
    // A bloom filter lies after the row groups of a whole file: such parts are not joined.
    if (f.id == 14 || f.id == 15) {
      in.fail();
      return true;
    }
    // data_page_offset, index_page_offset, dictionary_page_offset
    if (f.type == kI64 && (f.id == 9 || f.id == 10 || f.id == 11)) {
      if (!shift_position(in, o, shift)) in.fail();
      return true;
    }
    return false;
  });
}

// A column chunk with its positions moved; its page-index fields, when it has them, name
// `column_index` and `offset_index`, and are recorded in `spans` when given.
bool copy_column_chunk(Reader& r, std::string& out, int64_t shift,
                       const std::optional<IndexSpan>& column_index,
                       const std::optional<IndexSpan>& offset_index, PartIndexes* spans) {
  // What this chunk itself names, kept in both modes: the result when recording, a check on
  // presence when writing.
  std::optional<IndexSpan> ci;
  std::optional<IndexSpan> oi;
  const bool copied = copy_struct(r, out, [&](const Reader::Field& f, Reader& in, std::string& o) {
    if (f.id >= 4 && f.id <= 7) {  // offset_index_offset, _length, column_index_offset, _length
      const int64_t value = in.zigzag();
      auto& span = f.id <= 5 ? oi : ci;
      const auto& given = f.id <= 5 ? offset_index : column_index;
      if (!span) span = IndexSpan{};
      const bool offset = f.id == 4 || f.id == 6;
      (offset ? span->offset : span->length) = value;
      // When recording, no value is written after the header, so the output is not a readable
      // struct and has to be thrown away.
      if (spans == nullptr) {
        if (!given) {
          in.fail();
          return true;
        }
        put_zigzag(o, offset ? given->offset : given->length);
      }
      return true;
    }
    if (f.type == kI64 && f.id == 2) {  // file_offset
      if (!shift_position(in, o, shift)) in.fail();
      return true;
    }
    if (f.type == kStruct && f.id == 3) {
      if (!copy_column_metadata(in, o, shift)) in.fail();
      return true;
    }
    return false;
  });
  if (!copied) return false;
  // One entry per column, even when empty, keeps the vectors aligned with column numbers. When
  // writing, a span supplied for a chunk that has no field to hold it is refused, since the joined
  // footer would otherwise lose that index.
  if (spans != nullptr) {
    spans->column_index.push_back(ci);
    spans->offset_index.push_back(oi);
  } else if (ci.has_value() != column_index.has_value() ||
             oi.has_value() != offset_index.has_value()) {
    return false;
  }
  return true;
}

// A part's single row group, moved and numbered; with `spans` given, only its index spans are
// read into them.
bool copy_row_group(Reader& r, std::string& out, int64_t shift, int16_t ordinal,
                    const PartIndexes& indexes, PartIndexes* spans) {
  return copy_struct(r, out, [&](const Reader::Field& f, Reader& in, std::string& o) {
    if (f.type == kList && f.id == 1) {  // columns
      size_t column = 0;
      const bool copied = copy_struct_list(in, o, [&](Reader& rr, std::string& oo) {
        const auto pick = [&](const std::vector<std::optional<IndexSpan>>& all) {
          // A column beyond the supplied spans counts as having none, which lets the recording
          // pass hand in empty vectors.
          return column < all.size() ? all[column] : std::nullopt;
        };
        const bool ok = copy_column_chunk(rr, oo, shift, pick(indexes.column_index),
                                          pick(indexes.offset_index), spans);
        ++column;
        return ok;
      });
      if (!copied) in.fail();
      return true;
    }
    if (f.type == kI64 && f.id == 5) {  // file_offset
      if (!shift_position(in, o, shift)) in.fail();
      return true;
    }
    if (f.type == kI16 && f.id == 7) {  // ordinal
      (void)in.zigzag();
      put_zigzag(o, ordinal);
      return true;
    }
    return false;
  });
}

// Runs `row_group(reader)` on the single row group of a part's metadata.
template <typename RowGroup>
bool with_single_row_group(std::string_view metadata, RowGroup&& row_group) {
  Reader r(metadata);
  bool found = false;
  std::string ignored;
  // The copy is used only as a walk to field 4. Its output is dropped, and what matters is what
  // the callback does there.
  const bool read = copy_struct(r, ignored, [&](const Reader::Field& f, Reader& in, std::string&) {
    if (f.type != kList || f.id != 4) return false;
    const auto [size, type] = in.list_header();
    // The callback runs last, with the reader just past the list header at the row group's first
    // field. A second row group list fails as well, through `found`.
    if (size != 1 || type != kStruct || found || !row_group(in)) {
      in.fail();
      return true;
    }
    found = true;
    return true;
  });
  return read && found && r.at_end();
}

}  // namespace

std::optional<PartIndexes> read_part_indexes(std::string_view metadata) {
  PartIndexes spans;
  std::string ignored;
  const bool read = with_single_row_group(metadata, [&](Reader& in) {
    // Shift, ordinal and given spans do not matter here, as the bytes written are discarded.
    return copy_row_group(in, ignored, 0, 0, {}, &spans);
  });
  if (!read) return std::nullopt;
  return spans;
}

std::optional<std::string> shifted_offset_index(std::string_view bytes, int64_t shift) {
  Reader r(bytes);
  std::string out;
  const bool copied = copy_struct(r, out, [&](const Reader::Field& f, Reader& in, std::string& o) {
    // Only the offset inside each page location changes; its other fields, and the rest of the
    // index, are copied as they are.
    if (f.type != kList || f.id != 1) return false;  // page_locations
    if (!copy_struct_list(in, o, [&](Reader& rr, std::string& oo) {
          return copy_struct(rr, oo, [&](const Reader::Field& g, Reader& i2, std::string& o2) {
            if (g.type != kI64 || g.id != 1) return false;  // offset
            if (!shift_position(i2, o2, shift)) i2.fail();
            return true;
          });
        })) {
      in.fail();
    }
    return true;
  });
  if (!copied || !r.at_end()) return std::nullopt;
  return out;
}

std::optional<std::string> merged_parquet_footer(std::span<const FooterPart> parts,
                                                 int64_t total_rows) {
  // Ordinals are 16-bit, so the number of parts is capped before the index is narrowed to one.
  if (parts.empty() || parts.size() > static_cast<size_t>(std::numeric_limits<int16_t>::max())) {
    return std::nullopt;
  }
  std::string out;
  // The first part supplies everything outside the row groups and row count, such as the schema.
  // Later parts contribute only their row group, and their other fields are not compared with it.
  Reader r(parts.front().metadata);
  bool rows_written = false;
  bool groups_written = false;
  const bool read = copy_struct(r, out, [&](const Reader::Field& f, Reader& in, std::string& o) {
    if (f.type == kI64 && f.id == 3) {  // num_rows
      (void)in.zigzag();
      put_zigzag(o, total_rows);
      rows_written = true;
      return true;
    }
    if (f.type == kList && f.id == 4) {  // row_groups: the parts' own, in order
      // Steps over the first part's own list; that part is then read again from its start in the
      // loop, so it is moved and numbered like the others.
      in.skip_value(kList, 1);
      put_list_header(o, parts.size(), kStruct);
      for (size_t k = 0; k < parts.size(); ++k) {
        const FooterPart& part = parts[k];
        const bool copied = with_single_row_group(part.metadata, [&](Reader& rr) {
          // Writes straight into the joined footer, which may be left half written on failure; the
          // final check then discards it.
          return copy_row_group(rr, o, part.shift, static_cast<int16_t>(k), part.indexes,
                                nullptr);
        });
        if (!copied) {
          in.fail();
          return true;
        }
      }
      groups_written = true;
      return true;
    }
    return false;
  });
  // Both flags are needed because a field absent from the first part never reaches the callback,
  // and the result would lack the total or the row groups.
  if (!read || !r.at_end() || !rows_written || !groups_written) return std::nullopt;
  return out;
}

}  // namespace kw::storage
