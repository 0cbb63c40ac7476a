// What one read of a graph workspace learned of its directories, kept on the reading thread while
// the read lasts, so that its later steps do not ask the file system the same question again.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kw::storage {

// Installs itself on the constructing thread; the first one alive on a thread serves and any one
// made inside it stays idle. Only what cannot change the outcome of a later look is kept: a
// directory found to be a real one (an absent one is looked at again) and the Parquet files a
// directory listed. A file's status is kept only to choose a read's route: a read still checks
// the file's identity before serving decoded bytes.
class WorkspaceLook final {
 public:
  WorkspaceLook();
  ~WorkspaceLook();
  WorkspaceLook(const WorkspaceLook&) = delete;
  WorkspaceLook& operator=(const WorkspaceLook&) = delete;

  // The look serving this thread, if any.
  static WorkspaceLook* current();
  // `relative` below `root` as the look's keys spell a place: joined by one '/', neither taken
  // apart. Every caller spells places so; another spelling only misses.
  static std::string key(std::string_view root, std::string_view relative);

  // Paths are taken as their native strings (see `key`): the same place spelled another way is
  // simply not known.
  bool knows_directory(std::string_view dir) const;
  void note_directory(std::string_view dir);
  // The Parquet files of `dir` as `list_parquet_files` gives them, when listed in this look.
  std::optional<std::vector<std::filesystem::path>> listing(std::string_view dir) const;
  void note_listing(std::string_view dir, std::vector<std::filesystem::path> files);
  // The status (not through a link) of an entry this look has seen.
  std::optional<struct stat> status(std::string_view path) const;
  void note_status(std::string_view path, const struct stat& st);

 private:
  bool serving_ = false;
  std::set<std::string, std::less<>> directories_;
  std::map<std::string, std::vector<std::filesystem::path>, std::less<>> listings_;
  std::map<std::string, struct stat, std::less<>> statuses_;
};

}  // namespace kw::storage
