// The bytes this process last wrote to its small table files, kept a short while under the
// file's content identity, so that the write's own next steps (the next append to the table, the
// workspace snapshot its publication streams) take them instead of reading the file back. Graph
// files are replaced by rename, never rewritten in place: a file that still shows the identity
// it had when it was written holds those bytes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kw::storage {

// Larger files are not kept: their appends rewrite them whole and a snapshot copies them in the
// kernel, so a copy in memory would save little for what it holds.
inline constexpr uint64_t kWrittenBytesFileLimit = uint64_t{1} << 20;

// Keeps `bytes`, just written to `file` (finished, not yet renamed), under `written`, the file's
// status taken once the last byte was written.
void keep_written_bytes(const std::filesystem::path& file, const struct stat& written,
                        std::shared_ptr<const std::string> bytes);

// The bytes kept for `file` when `now` (its status as the caller just took it) shows the identity
// they were written under; null otherwise.
std::shared_ptr<const std::string> find_written_bytes(const std::filesystem::path& file,
                                                      const struct stat& now);
// The same for an identity given field by field.
std::shared_ptr<const std::string> find_written_bytes(const std::filesystem::path& file,
                                                      uint64_t device, uint64_t inode,
                                                      int64_t size, int64_t modified_ns);

// After `temp` was renamed over `target`: what was kept for `temp` now names `target`, and
// whatever was kept for `target` before goes.
void refile_written_bytes(const std::filesystem::path& temp, const std::filesystem::path& target);

// `file` was deleted or is no longer this process's to vouch for.
void forget_written_bytes(const std::filesystem::path& file);

}  // namespace kw::storage
