// What a graph workspace held when this process last captured it into a snapshot or restored it
// from one. Graph writers replace a workspace file by rename and never rewrite one in place, so a
// file that still shows the identity it had then (device, inode, size, modification time) holds
// the bytes that snapshot carries: a publication whose workspace is unchanged can take the
// committed snapshot as it is instead of streaming and hashing it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contract/hashing/sha256.h"
#include "storage/project/streamed_participant.h"

namespace kw::storage {

struct CapturedWorkspaceFile {
  std::string relative;  // as the snapshot names it
  StreamedFileIdentity identity;

  bool operator==(const CapturedWorkspaceFile&) const = default;
};

// The workspace's files as they are now, in the snapshot's order; none when one of them cannot
// be inspected or is no regular file (the snapshot would fail on it anyway).
std::optional<std::vector<CapturedWorkspaceFile>> inspect_workspace_files(
    const std::filesystem::path& workspace);

// Remembers that `files` are the content of the snapshot whose bytes have `digest` and
// `byte_length`; only the latest capture of each workspace is kept, and a few workspaces.
void remember_captured_workspace(const std::filesystem::path& workspace,
                                 std::vector<CapturedWorkspaceFile> files,
                                 const Sha256Digest& digest, uint64_t byte_length);

// Forgets what was captured of `workspace`: called before a writer replaces its files, so the
// next publication streams the snapshot without first inspecting every file to find it changed.
void forget_captured_workspace(const std::filesystem::path& workspace);

// Whether the workspace's files are, by identity, those last captured into the snapshot with
// `digest` and `byte_length`: then that snapshot's bytes are what a capture would write now.
bool workspace_holds_snapshot(const std::filesystem::path& workspace, const Sha256Digest& digest,
                              uint64_t byte_length);

}  // namespace kw::storage
