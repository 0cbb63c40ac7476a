// JSON in the pretty style: members and elements one per line, nested levels indented by two
// spaces, a key's value on the key's line, empty containers as "{}" and "[]", no final line
// break. Strings and numbers are written as the compact record writer writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kw::ir::json {

class PrettyJsonWriter final {
 public:
  PrettyJsonWriter() { out_.reserve(128); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Starts the next member of the innermost object; its value follows on the same line.
  void key(std::string_view name);

  void string(std::string_view text);
  void u64(uint64_t value);
  void i64(int64_t value);
  void boolean(bool value);
  void null();
  // Finite values in their shortest round-trip form; NaN and the infinities as null.
  void float_number(double value);

  const std::string& str() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void new_line();

  std::string out_;
  std::vector<bool> has_member_;  // per open container
  bool after_key_ = false;
};

}  // namespace kw::ir::json
