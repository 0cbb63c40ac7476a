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
  if (serving_) serving_look = nullptr;
}

WorkspaceLook* WorkspaceLook::current() { return serving_look; }

bool WorkspaceLook::knows_directory(const std::filesystem::path& dir) const {
  return directories_.contains(dir.native());
}

void WorkspaceLook::note_directory(const std::filesystem::path& dir) {
  directories_.insert(dir.native());
}

std::optional<std::vector<std::filesystem::path>> WorkspaceLook::listing(
    const std::filesystem::path& dir) const {
  const auto it = listings_.find(dir.native());
  if (it == listings_.end()) return std::nullopt;
  return it->second;
}

void WorkspaceLook::note_listing(const std::filesystem::path& dir,
                                 std::vector<std::filesystem::path> files) {
  listings_.insert_or_assign(dir.native(), std::move(files));
}

std::optional<struct stat> WorkspaceLook::status(const std::filesystem::path& path) const {
  const auto it = statuses_.find(path.native());
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

void WorkspaceLook::note_status(const std::filesystem::path& path, const struct stat& st) {
  statuses_.insert_or_assign(path.native(), st);
}

}  // namespace kw::storage
