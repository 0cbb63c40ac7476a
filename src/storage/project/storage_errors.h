// Failures of the layers under the storage code (Arrow, the file system, the relational engine)
// as the engine's storage error, carrying the lower layer's display text whole.
#pragma once

#include <filesystem>
#include <system_error>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/project/file_io.h"

namespace kw::storage {

// A failure with the system's error number is `KwError::system`; Arrow's refused allocation is
// the same shortage as the system's.
KwError storage_error_from_arrow(const arrow::Status& status);
KwError storage_error_from_io(const IoError& error);
// The system's message, then " (os error N)".
KwError storage_error_from_io(const std::error_code& error);
// Any engine error with a display text ("Execution error: ...").
template <typename EngineError>
KwError storage_error_from_relational_engine(const EngineError& error) {
  return KwError::storage(error.to_string());
}

// A file written beside its final path, removed on release unless persisted.
class TempFile final {
 public:
  TempFile(FileDescriptor file, std::filesystem::path path, bool remove_on_release)
      : file_(std::move(file)), path_(std::move(path)), remove_on_release_(remove_on_release) {}
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Creates "<dir>/.<stem>.<random>.tmp", removed on release.
  static IoResult<TempFile> create_beside(const std::filesystem::path& target);

  int fd() const { return file_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend Status persist_temp_file(TempFile file, const std::filesystem::path& target);
  FileDescriptor file_;
  std::filesystem::path path_;
  bool remove_on_release_;
  bool persisted_ = false;
};

// Renames the temporary file over `target` (no flush of the file or the directory). On failure
// the temporary file is removed and the target is left as it was.
Status persist_temp_file(TempFile file, const std::filesystem::path& target);

}  // namespace kw::storage
