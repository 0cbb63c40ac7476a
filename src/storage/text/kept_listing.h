// The names a directory held when it was last listed, answered again while the directory is the
// same one with the same modification and change times: adding, removing or renaming an entry
// moves both, so a repeated check asks for the directory's status instead of listing it.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::storage {

// A listing about to be made of a directory whose status is `st`, taken just before.
struct ListingStart {
  struct stat st {};
  int64_t started_ns = 0;  // the wall clock when the listing began
};
ListingStart start_listing(const struct stat& st);

// The names (but "." and "..", in the order they were listed) of `dir` as a listing begun at
// `start` met them, kept for `kept_listing`. A directory changed shortly before the listing
// began is not kept: file-system clocks tick coarsely, and a change within the same tick would
// leave its times as they were.
void keep_listing(std::string_view dir, const ListingStart& start, std::vector<std::string> names);

// Whether a directory whose status is `st` was last changed long enough before now that any
// later change of its entries shows in its times.
bool directory_settled(const struct stat& st);

// The names kept for `dir` when its status `st` (device, inode, modification and change times)
// is the one the kept listing began under; none otherwise.
std::optional<std::vector<std::string>> kept_listing(std::string_view dir, const struct stat& st);

}  // namespace kw::storage
