/*
 * Remembers directories, listings and file statuses for the look that serves the current thread,
 * reached through `current()`. The maps are plain members without a lock, so a look belongs to the
 * thread that made it.
 */
#include "storage/catalog/workspace_look.h"

namespace kw::storage {

namespace {

thread_local WorkspaceLook* serving_look = nullptr;

}  // namespace

WorkspaceLook::WorkspaceLook() {
  if (serving_look == nullptr) {
    serving_look = this;
    serving_ = true;
  }
}

WorkspaceLook::~WorkspaceLook() {
  // An idle inner look must leave the pointer alone, or the outer one would stop serving early.
  if (serving_) serving_look = nullptr;
}

WorkspaceLook* WorkspaceLook::current() { return serving_look; }

std::string WorkspaceLook::key(std::string_view root, std::string_view relative) {
  std::string joined(root);
  // "/w" and "/w/" with "topology" both give "/w/topology"; an empty root adds no slash.
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += relative;
  return joined;
}

bool WorkspaceLook::knows_directory(std::string_view dir) const {
  return directories_.find(dir) != directories_.end();
}

void WorkspaceLook::note_directory(std::string_view dir) { directories_.emplace(dir); }

std::optional<std::vector<std::filesystem::path>> WorkspaceLook::listing(
    std::string_view dir) const {
  const auto it = listings_.find(dir);
  if (it == listings_.end()) return std::nullopt;
  return it->second;
}

void WorkspaceLook::note_listing(std::string_view dir, std::vector<std::filesystem::path> files) {
  // A later listing replaces the earlier one.
  listings_.insert_or_assign(std::string(dir), std::move(files));
}

std::optional<struct stat> WorkspaceLook::status(std::string_view path) const {
  const auto it = statuses_.find(path);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

void WorkspaceLook::note_status(std::string_view path, const struct stat& st) {
  statuses_.insert_or_assign(std::string(path), st);
}

}  // namespace kw::storage
