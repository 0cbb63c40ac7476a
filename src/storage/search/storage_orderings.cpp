/*
 * Turns paths, names and adjacency entries into three-way results that sorting code can use. Paths
 * are first cut into typed components, which compare by kind and then, for root names and normal
 * names, byte by byte; the depth order only counts those components. Nothing here consults the
 * file system or a locale, so a result depends on the arguments alone.
 */
#include "storage/search/storage_orderings.h"

#include <vector>

namespace kw::storage {

namespace {

// Root name, root, ".", "..", normal names; repeated separators and inner "." vanish.
struct Component {
  int kind;  // 0 root name, 1 root directory, 2 ".", 3 "..", 4 normal
  std::string_view name;
};

// `keep` owns the bytes that the returned names view, so it must outlive the result, and it must
// come in empty because names are assigned from index 0. For example "/a/./b/" gives kinds 1, 4,
// 4: the inner "." and the empty last part left by the trailing slash are dropped.
std::vector<Component> components(const std::filesystem::path& p, std::vector<std::string>& keep) {
  std::vector<Component> out;
  const std::filesystem::path root_name = p.root_name();
  if (!root_name.empty()) {
    keep.push_back(root_name.string());
    out.push_back({0, keep.back()});
  }
  if (p.has_root_directory()) out.push_back({1, {}});
  const std::filesystem::path relative = p.relative_path();
  bool first = true;
  for (const auto& part : relative) {
    const std::string text = part.string();
    if (text.empty()) {
      first = false;
      continue;
    }
    if (text == ".") {
      // Only a leading "." of a relative path is a component.
      if (first && out.empty()) out.push_back({2, {}});
      first = false;
      continue;
    }
    first = false;
    if (text == "..") {
      out.push_back({3, {}});
      continue;
    }
    keep.push_back(text);
    out.push_back({4, {}});
  }
  // Names point into `keep` only once it stops growing.
  size_t k = root_name.empty() ? 0 : 1;
  for (auto& c : out) {
    if (c.kind == 0) c.name = keep[0];
    if (c.kind == 4) c.name = keep[k++];
  }
  return out;
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Plain char may be signed; without the casts byte 0xC3 could sort before 'z' (0x7A) instead
    // of after it.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x <=> y;
  }
  return a.size() <=> b.size();
}

size_t depth(const std::filesystem::path& p) {
  std::vector<std::string> keep;
  return components(p, keep).size();
}

}  // namespace

std::weak_ordering compare_build_paths(const std::filesystem::path& a,
                                       const std::filesystem::path& b) {
  std::vector<std::string> keep_a, keep_b;
  keep_a.reserve(64);
  keep_b.reserve(64);
  const auto ca = components(a, keep_a);
  const auto cb = components(b, keep_b);
  const size_t n = std::min(ca.size(), cb.size());
  for (size_t i = 0; i < n; ++i) {
    if (ca[i].kind != cb[i].kind) return ca[i].kind <=> cb[i].kind;
    if (ca[i].kind == 0 || ca[i].kind == 4) {
      const auto by_bytes = compare_bytes(ca[i].name, cb[i].name);
      if (by_bytes != 0) return by_bytes;
    }
  }
  return ca.size() <=> cb.size();
}

std::weak_ordering compare_build_depth(const std::filesystem::path& a,
                                       const std::filesystem::path& b) {
  // The operands are swapped so that more components compare as less: "x/y/z" against "x" gives 1
  // <=> 3, which puts the deeper path first. A root directory counts as a component too.
  return depth(b) <=> depth(a);
}

std::strong_ordering compare_source_part_names(std::string_view a, std::string_view b) {
  return compare_bytes(a, b);
}

std::strong_ordering compare_identity_member_keys(std::string_view a, std::string_view b) {
  return compare_bytes(a, b);
}

std::weak_ordering compare_adjacency_entries(const AdjacencyEntry& a, const AdjacencyEntry& b) {
  if (a.listed_node != b.listed_node) return a.listed_node <=> b.listed_node;
  return a.edge <=> b.edge;
}

}  // namespace kw::storage
