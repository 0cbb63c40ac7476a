/*
 * Decodes embedding and rerank replies from JSON text straight into their structs in a single pass
 * of parse events. Each public function hands decode() a root slot pointing at a local response,
 * and ResponseHandler keeps a stack with one frame for each record or list still open. A value
 * event asks for the next slot, checks the value against the slot's shape and writes through its
 * pointer; an opening event pushes a frame and the closing one pops it. A handler method that
 * returns false stops the parser, and decode() then turns the byte position into a line and
 * column.
 */
#include "providers/response_decoding.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

namespace kw::providers {
namespace {

// The parser reads through this iterator so a failure found by the handler, which the parse
// events do not place, can still be given the place the reader had reached.
struct TrackedChars {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  // Points at a variable in decode() that all copies of the iterator share, so the position
  // survives whichever copy the parser advances. That variable must outlive the parse.
  const char** reached = nullptr;

  reference operator*() const { return *at; }
  TrackedChars& operator++() {
    // After the step, *reached is one past the last character read, which is why decode()
    // subtracts one.
    ++at;
    *reached = at;
    return *this;
  }
  TrackedChars operator++(int) {
    TrackedChars before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedChars& other) const { return at == other.at; }
};

// The JSON form a slot accepts. kScore and kComponent both take numbers but differ in the target:
// a double for the first, a float for the second.
enum class Shape : uint8_t { kText, kIndex, kScore, kComponent, kList, kRecord };
enum class Record : uint8_t { kEmbedding, kEmbeddingItem, kRerank, kRerankItem };

struct Field {
  std::string_view name;
  Shape shape;
};

// The order of entries in these tables carries meaning: an entry's position is its bit in
// RecordFrame::seen, the number field_target() takes, and its place when the record is written as
// an array. For a rerank item, [7, 0.5] therefore means index 7 and relevance_score 0.5. The 8-bit
// seen mask limits a table to eight fields.
constexpr Field kEmbeddingFields[] = {{"model", Shape::kText}, {"data", Shape::kList}};
constexpr Field kEmbeddingItemFields[] = {{"index", Shape::kIndex},
                                          {"embedding", Shape::kList}};
constexpr Field kRerankFields[] = {{"model", Shape::kText}, {"results", Shape::kList}};
constexpr Field kRerankItemFields[] = {{"index", Shape::kIndex},
                                       {"relevance_score", Shape::kScore}};

std::span<const Field> fields_of(Record record) {
  switch (record) {
    case Record::kEmbedding:
      return kEmbeddingFields;
    case Record::kEmbeddingItem:
      return kEmbeddingItemFields;
    case Record::kRerank:
      return kRerankFields;
    case Record::kRerankItem:
      return kRerankItemFields;
  }
  return {};
}

using Target = std::variant<std::string*, uint64_t*, double*, float*, std::vector<float>*,
                            std::vector<EmbeddingResponseItem>*, std::vector<RerankResponseItem>*,
                            EmbeddingResponse*, EmbeddingResponseItem*, RerankResponse*,
                            RerankResponseItem*>;

// Where the next value goes and what it must be.
struct Slot {
  Shape shape;
  Target target;
};

// A record being filled, in either of two written forms. An object uses seen and pending: key()
// sets them and next_slot() consumes pending. An array of field values uses only next, the
// position of the coming element.
struct RecordFrame {
  Record record;
  Target target;
  bool as_array = false;
  uint8_t seen = 0;
  int pending = -1;
  size_t next = 0;
};

struct ListFrame {
  Target target;
};

using Frame = std::variant<RecordFrame, ListFrame>;

// Maps a table position to the address of the member. Position 0 is the first field and any other
// number lands on the second, so a third table entry would need its own branch here.
Target field_target(const Target& record, size_t field) {
  return std::visit(
      [field](auto* r) -> Target {
        using R = std::remove_pointer_t<decltype(r)>;
        if constexpr (std::is_same_v<R, EmbeddingResponse>) {
          return field == 0 ? Target{&r->model} : Target{&r->data};
        } else if constexpr (std::is_same_v<R, EmbeddingResponseItem>) {
          return field == 0 ? Target{&r->index} : Target{&r->embedding};
        } else if constexpr (std::is_same_v<R, RerankResponse>) {
          return field == 0 ? Target{&r->model} : Target{&r->results};
        } else if constexpr (std::is_same_v<R, RerankResponseItem>) {
          return field == 0 ? Target{&r->index} : Target{&r->relevance_score};
        } else {
          // std::visit instantiates the lambda for each pointer type in Target, so the types that
          // are not records need a branch that compiles too.
          return Target{r};
        }
      },
      record);
}

class ResponseHandler final : public nlohmann::json_sax<nlohmann::json> {
 public:
  ResponseHandler(Slot root, const char** reached) : root_(root), reached_(reached) {}

  const std::string& failure() const { return failure_; }
  size_t failure_offset() const { return failure_offset_; }
  bool located() const { return located_; }

  // A null counts as harmless only inside a skipped member; for a declared field it ends the
  // decoding, whatever the field's shape.
  bool null() override { return !scalar() || fail("a null where a value is required"); }
  bool boolean(bool) override { return !scalar() || fail("a boolean where none is accepted"); }
  bool number_integer(number_integer_t value) override { return integer(value); }
  bool number_unsigned(number_unsigned_t value) override { return integer(value); }
  bool number_float(number_float_t value, const string_t& token) override {
    if (!scalar()) return true;
    Slot slot{};
    if (!take_slot(&slot)) return false;
    switch (slot.shape) {
      case Shape::kIndex:
        // The parser also reports integers too large for 64 bits as floats, so
        // 18446744073709551616 ends here, as do 1.5 and 1.0.
        return fail("an index that is not an integer from 0 to 2^64 - 1");
      case Shape::kScore:
        if (!std::isfinite(value)) return fail("a number beyond the 64-bit float range");
        *std::get<double*>(slot.target) = value;
        return true;
      case Shape::kComponent:
        return component(value, token, std::get<float*>(slot.target));
      default:
        return wrong(slot);
    }
  }
  bool string(string_t& value) override {
    if (!scalar()) return true;
    Slot slot{};
    if (!take_slot(&slot)) return false;
    if (slot.shape != Shape::kText) return wrong(slot);
    *std::get<std::string*>(slot.target) = std::move(value);
    return true;
  }
  bool binary(binary_t&) override { return fail("binary data"); }

  bool start_object(std::size_t) override {
    // Must come before take_slot(), which uses up a slot: a skipped container has no slot of its
    // own.
    if (skipping()) return true;
    Slot slot{};
    if (!take_slot(&slot)) return false;
    if (slot.shape != Shape::kRecord) return wrong(slot);
    frames_.push_back(RecordFrame{record_of(slot.target), slot.target});
    return true;
  }
  bool key(string_t& name) override {
    // No test of skip_pending_ is needed, since a value event clears it before the next key can
    // arrive.
    if (skip_depth_ > 0) return true;
    auto& frame = std::get<RecordFrame>(frames_.back());
    const auto fields = fields_of(frame.record);
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != name) continue;
      // Only declared fields are checked for repetition; an unknown name may occur many times and
      // is skipped each time.
      if (frame.seen & (1u << i)) return fail("the field \"" + name + "\" given twice");
      frame.seen |= static_cast<uint8_t>(1u << i);
      frame.pending = static_cast<int>(i);
      return true;
    }
    // The value of an unknown key has not arrived yet, so the flag makes the next value event
    // swallow it.
    skip_pending_ = true;
    return true;
  }
  bool end_object() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const auto frame = std::get<RecordFrame>(frames_.back());
    const auto fields = fields_of(frame.record);
    // An object may give its fields in any order, so completeness can be judged only at its end.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!(frame.seen & (1u << i))) {
        return fail("the field \"" + std::string(fields[i].name) + "\" is missing");
      }
    }
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (skipping()) return true;
    Slot slot{};
    if (!take_slot(&slot)) return false;
    if (slot.shape == Shape::kList) {
      frames_.push_back(ListFrame{slot.target});
    } else if (slot.shape == Shape::kRecord) {
      frames_.push_back(RecordFrame{record_of(slot.target), slot.target, true});
    } else {
      return wrong(slot);
    }
    return true;
  }
  bool end_array() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (const auto* record = std::get_if<RecordFrame>(&frames_.back())) {
      // Only a shortfall can show up here, because next_slot() refuses a surplus element as it
      // arrives.
      if (record->next != fields_of(record->record).size()) {
        return fail("a record array with too few elements");
      }
    }
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) override {
    // Id 406 is the library's number overflow error, which the parser raises before number_float()
    // is called.
    failure_ = error.id == 406 ? "a number beyond the 64-bit float range" : "malformed JSON";
    // The library counts the characters read, so one less is the offset of the last of them; zero
    // has nothing before it.
    failure_offset_ = position == 0 ? 0 : position - 1;
    located_ = true;
    return false;
  }

 private:
  // A value event while a skipped member is open only moves the depth counter.
  bool skipping() {
    // For an unknown member {"a": [1]} the depth goes 1 at the brace, 2 at the bracket, then back
    // to 1 and 0 as they close, after which decoding resumes.
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (skip_pending_) {
      skip_pending_ = false;
      skip_depth_ = 1;
      return true;
    }
    return false;
  }
  // True when the scalar is to be decoded; false when it belongs to a skipped member.
  bool scalar() {
    if (skip_depth_ > 0) return false;
    if (skip_pending_) {
      skip_pending_ = false;
      return false;
    }
    return true;
  }

  // The slot the next value fills; false, with the failure noted, when none is open.
  bool take_slot(Slot* slot) {
    const auto next = next_slot();
    // When next_slot() has already noted a more exact reason, fail() keeps that one and this
    // general text is dropped.
    if (!next) return fail("a value where none is expected");
    *slot = *next;
    return true;
  }

  // The parser reports a non-negative integer as unsigned, so only a negative one is signed.
  template <typename Integer>
  bool integer(Integer value) {
    if (!scalar()) return true;
    Slot slot{};
    if (!take_slot(&slot)) return false;
    switch (slot.shape) {
      case Shape::kIndex:
        if constexpr (std::is_signed_v<Integer>) {
          return fail("a negative index");
        } else {
          *std::get<uint64_t*>(slot.target) = value;
          return true;
        }
      case Shape::kScore:
        *std::get<double*>(slot.target) = static_cast<double>(value);
        return true;
      // An integer is rounded straight to float with no double in between, which keeps to the
      // single rounding that component() also aims for.
      case Shape::kComponent:
        *std::get<float*>(slot.target) = static_cast<float>(value);
        return true;
      default:
        return wrong(slot);
    }
  }

  // Has side effects, so it must run exactly once per decoded value: it uses up the root, advances
  // an array position, clears the pending field or appends a list element.
  std::optional<Slot> next_slot() {
    if (frames_.empty()) {
      if (root_taken_) return std::nullopt;
      root_taken_ = true;
      return root_;
    }
    if (auto* record = std::get_if<RecordFrame>(&frames_.back())) {
      const auto fields = fields_of(record->record);
      size_t field = 0;
      if (record->as_array) {
        if (record->next >= fields.size()) {
          failure_ = "a record array with too many elements";
          return std::nullopt;
        }
        field = record->next++;
      } else {
        // key() has set pending before the value of an object member arrives, so it is not -1
        // here.
        field = static_cast<size_t>(record->pending);
        record->pending = -1;
      }
      return Slot{fields[field].shape, field_target(record->target, field)};
    }
    auto& list = std::get<ListFrame>(frames_.back());
    return std::visit(
        [](auto* l) -> std::optional<Slot> {
          using L = std::remove_pointer_t<decltype(l)>;
          if constexpr (std::is_same_v<L, std::vector<float>>) {
            // The pointer into the vector stays valid while it is in use: the next element is
            // appended only after this one has been written or its own frame has closed.
            return Slot{Shape::kComponent, &l->emplace_back()};
          } else if constexpr (std::is_same_v<L, std::vector<EmbeddingResponseItem>> ||
                               std::is_same_v<L, std::vector<RerankResponseItem>>) {
            return Slot{Shape::kRecord, &l->emplace_back()};
          } else {
            return std::nullopt;
          }
        },
        list.target);
  }

  static Record record_of(const Target& target) {
    if (std::holds_alternative<EmbeddingResponse*>(target)) return Record::kEmbedding;
    if (std::holds_alternative<EmbeddingResponseItem*>(target)) return Record::kEmbeddingItem;
    if (std::holds_alternative<RerankResponse*>(target)) return Record::kRerank;
    // Reached by elimination, so a kRecord slot must hold one of the four record pointers.
    return Record::kRerankItem;
  }

  // One rounding from the literal to the float; a finite literal past the float range is an
  // infinity, one below it a zero.
  bool component(double value, const std::string& token, float* out) {
    float parsed = 0.0f;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), parsed);
    // from_chars reports overflow and underflow alike, so the double's size tells them apart: 1e40
    // is at least 1 and becomes infinity, while -1e-60 becomes negative zero.
    if (ec == std::errc::result_out_of_range) {
      if (!std::isfinite(value)) return fail("a number beyond the 64-bit float range");
      const float limit = std::fabs(value) >= 1.0 ? std::numeric_limits<float>::infinity() : 0.0f;
      parsed = std::copysign(limit, static_cast<float>(value));
    } else if (ec != std::errc() || end != token.data() + token.size()) {
      return fail("a number that does not read as a float");
    }
    *out = parsed;
    return true;
  }

  bool wrong(const Slot& slot) {
    switch (slot.shape) {
      case Shape::kText:
        return fail("expected a text");
      case Shape::kIndex:
        return fail("expected an index");
      case Shape::kScore:
      case Shape::kComponent:
        return fail("expected a number");
      case Shape::kList:
        return fail("expected a list");
      case Shape::kRecord:
        return fail("expected an object or an array of its fields");
    }
    return fail("unexpected value");
  }

  // The first description wins, and the constant false lets an event handler note the failure and
  // stop the parser in one return.
  bool fail(std::string description) {
    if (failure_.empty()) failure_ = std::move(description);
    return false;
  }

  Slot root_;
  const char** reached_;
  std::vector<Frame> frames_;
  uint64_t skip_depth_ = 0;
  bool skip_pending_ = false;
  bool root_taken_ = false;
  std::string failure_;
  size_t failure_offset_ = 0;
  bool located_ = false;
};

ResponseDecodeFailure locate(std::string_view body, size_t offset, std::string description) {
  ResponseDecodeFailure failure{std::move(description), 1, 1};
  offset = std::min(offset, body.size());
  for (size_t i = 0; i < offset; ++i) {
    if (body[i] == '\n') {
      ++failure.line;
      failure.column = 1;
    } else {
      ++failure.column;
    }
  }
  return failure;
}

// root must point at the same object as response, since the handler fills it through the slot and
// the result is moved out of response.
template <typename Response>
std::expected<Response, ResponseDecodeFailure> decode(std::string_view body, Slot root,
                                                      Response& response) {
  const char* reached = body.data();
  ResponseHandler handler(root, &reached);
  const TrackedChars first{body.data(), &reached};
  const TrackedChars last{body.data() + body.size(), &reached};
  // The final true makes the parse strict, so anything but whitespace after the top-level value is
  // an error.
  const bool complete = nlohmann::json::sax_parse(first, last, &handler,
                                                  nlohmann::json::input_format_t::json, true);
  if (complete && handler.failure().empty()) return std::move(response);
  // A parser error carries its own position. A handler failure does not, so the last character
  // read is used, which for a number is the one that ended it.
  const size_t offset =
      handler.located() ? handler.failure_offset()
                        : static_cast<size_t>(std::max<std::ptrdiff_t>(reached - body.data() - 1, 0));
  return std::unexpected(locate(body, offset,
                                handler.failure().empty() ? "malformed JSON" : handler.failure()));
}

}  // namespace

std::expected<EmbeddingResponse, ResponseDecodeFailure> decode_embedding_response(
    std::string_view body) {
  EmbeddingResponse response;
  return decode(body, Slot{Shape::kRecord, &response}, response);
}

std::expected<RerankResponse, ResponseDecodeFailure> decode_rerank_response(std::string_view body) {
  RerankResponse response;
  return decode(body, Slot{Shape::kRecord, &response}, response);
}

}  // namespace kw::providers
