// The contents of derived index versions as they were when last known to be right: restored from
// a snapshot whose digest matched, or built and verified by this process. A version is about to
// be used again as it is, and copied into the next generation with it, only while every file
// still holds those bytes.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kw::storage {

// Remembers the digest of every file below `dir` (regular files and directories only; anything
// else leaves `dir` unknown). Best effort: a file that cannot be read leaves `dir` unknown.
void remember_known_contents(const std::filesystem::path& dir);

// Every version directory ("versions/<name>") below `root`'s search indexes, as restored.
void remember_restored_index_versions(const std::filesystem::path& root);

enum class KnownContents : uint8_t {
  kSame,     // the same files with the bytes remembered
  kChanged,  // a file added, removed or holding other bytes
  kUnknown,  // nothing remembered for `dir`
};

// A file whose identity (inode, size, modification and change times) is the one remembered is
// taken as unchanged; any other is read and its digest compared.
KnownContents check_known_contents(const std::filesystem::path& dir);

}  // namespace kw::storage
