/*
 * Builds indented JSON text by appending to one string, with one flag per open bracket telling
 * whether that level already has a member. Keys, values and opening brackets first pass through
 * before_value, which places commas and line breaks.
 */
#include "ir/json/pretty_json_writer.h"

#include "contract/json_writer.h"

namespace kw::ir::json {

void PrettyJsonWriter::new_line() {
  out_ += '\n';
  out_.append(2 * has_member_.size(), ' ');
}

void PrettyJsonWriter::before_value() {
  if (after_key_) {
    // A value after its key stays on the key's line; the key already wrote the comma and the
    // indent.
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back()) out_ += ',';
  has_member_.back() = true;
  new_line();
}

void PrettyJsonWriter::key(std::string_view name) {
  before_value();
  kw::append_json_string(out_, name);
  out_ += ": ";
  after_key_ = true;
}

void PrettyJsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  has_member_.push_back(false);
}

void PrettyJsonWriter::close(char bracket) {
  const bool had_member = has_member_.back();
  // Popping before the line break puts the bracket at its parent's indent; an empty object stays
  // "{}".
  has_member_.pop_back();
  if (had_member) new_line();
  out_ += bracket;
}

void PrettyJsonWriter::string(std::string_view text) {
  before_value();
  kw::append_json_string(out_, text);
}

void PrettyJsonWriter::u64(uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void PrettyJsonWriter::i64(int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void PrettyJsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void PrettyJsonWriter::null() {
  before_value();
  out_ += "null";
}

void PrettyJsonWriter::float_number(double value) {
  before_value();
  out_ += kw::format_json_float(value);
}

}  // namespace kw::ir::json
