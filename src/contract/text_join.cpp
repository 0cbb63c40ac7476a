/*
 * Joins strings or string views through one template that measures the result before appending to
 * it.
 */
#include "contract/text_join.h"

namespace kw {

namespace {

template <typename Text>
std::string join(std::span<const Text> items, std::string_view separator) {
  if (items.empty()) return {};
  // The empty list has already returned, as this unsigned subtraction would wrap for it; three
  // items need two separators.
  size_t size = separator.size() * (items.size() - 1);
  for (const Text& item : items) size += item.size();
  std::string out;
  out.reserve(size);
  out.append(items.front());
  for (size_t i = 1; i < items.size(); ++i) {
    out.append(separator);
    out.append(items[i]);
  }
  return out;
}

}  // namespace

std::string join_strings(std::span<const std::string> items, std::string_view separator) {
  return join(items, separator);
}

std::string join_str_slices(std::span<const std::string_view> items, std::string_view separator) {
  return join(items, separator);
}

}  // namespace kw
