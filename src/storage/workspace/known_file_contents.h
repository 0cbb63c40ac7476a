// The contents of derived index versions as they were when last known to be right: restored from
// a snapshot whose digest matched, or built and verified by this process. A version is about to
// be used again as it is, and copied into the next generation with it, only while every file
// still holds those bytes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kw::storage {

// Remembers the digest of every file below `dir` (regular files and directories only; anything
// else leaves `dir` unknown). Best effort: a file that cannot be read leaves `dir` unknown.
void remember_known_contents(const std::filesystem::path& dir);

// Every version directory ("versions/<name>") below `root`'s search indexes, as restored.
void remember_restored_index_versions(const std::filesystem::path& root);

// The same in two steps: the digests taken while the restore may still be checked (and the files
// still being written elsewhere in the workspace), remembered only once it is known to be sound.
struct RestoredIndexVersions;
std::shared_ptr<const RestoredIndexVersions> digest_restored_index_versions(
    const std::filesystem::path& root);
void remember_restored_index_versions(const RestoredIndexVersions& digested);

enum class KnownContents : uint8_t {
  kSame,     // the same files with the bytes remembered
  kChanged,  // a file added, removed or holding other bytes
  kUnknown,  // nothing remembered for `dir`
};

// A file whose identity (inode, size, modification and change times) is the one remembered is
// taken as unchanged; any other is read and its digest compared.
KnownContents check_known_contents(const std::filesystem::path& dir);

// The same over a listing the caller just made of `dir`: its regular files by path relative to
// `dir`, in ascending order, with their status; none when the listing failed or met an entry
// that is neither a file nor a directory.
struct ListedFile {
  std::string relative;
  struct stat st {};
};
KnownContents check_known_contents(const std::filesystem::path& dir,
                                   const std::optional<std::vector<ListedFile>>& files);

}  // namespace kw::storage
