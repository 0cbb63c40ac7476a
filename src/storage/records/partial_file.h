// The temporary files written beside a file of the user's (an ontology export, a repository's
// .gitignore or configuration) before they are renamed over it: one prefix of our own, so that
// what a killed writer left can be told from the user's files and removed (an export's scratch
// directory keeps its own `.kw-export-` name and sweep). A live writer holds its temporary locked from its
// creation until it is renamed or removed; a temporary of our name that nobody holds locked was
// left by a writer that died, and goes with the next write into the same directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "storage/project/file_io.h"

namespace kw::storage {

// Followed by a UUID in its canonical form: ".kw-partial-<uuid>".
inline constexpr std::string_view kPartialFilePrefix = ".kw-partial-";

// A new name of that form.
std::string new_partial_file_name();
// Whether `name` has exactly that form.
bool is_partial_file_name(std::string_view name);

struct PartialFile {
  std::string name;       // in the directory it was created in
  FileDescriptor file;    // for writing; may be closed before the rename (its close reports a
                          // deferred write error)
  FileDescriptor hold;    // the same open file, holding the lock until it is dropped: keep it
                          // until the rename is done or the file removed
};

// Creates a new partial file in the open directory `dir`, exclusively (a link at the name is
// never followed) with `mode` before the umask, locked; first removes the partial files killed
// writers left there. `shown` names the directory in errors and at the fault seam.
IoResult<PartialFile> create_partial_file(int dir, const std::filesystem::path& shown,
                                          mode_t mode = 0644);

// Removes from `dir` every regular file of a partial file's name that no writer holds locked.
// Links, directories and anything else there are left alone; a failure never fails the caller.
void remove_abandoned_partial_files(int dir);

}  // namespace kw::storage
