/*
 * Turns Arrow and system failures into KwError, and carries a temporary file from create_beside to
 * either the rename in persist_temp_file or the unlink in its destructor.
 */
#include "storage/project/storage_errors.h"

#include <arrow/status.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "contract/arrow_status.h"
#include "contract/uuid/uuid.h"

namespace kw::storage {

namespace fs = std::filesystem;

KwError storage_error_from_arrow(const arrow::Status& status) {
  return from_arrow(status, &KwError::storage);
}

KwError storage_error_from_io(const IoError& error) {
  return KwError::system(error.code, error.text);
}

KwError storage_error_from_io(const std::error_code& error) {
  // Values of other categories are not errno numbers: a 5 from one gives code 0, though the text
  // still says "(os error 5)".
  const int number = error.category() == std::generic_category() ||
                             error.category() == std::system_category()
                         ? error.value()
                         : 0;
  return KwError::system(number, error.message() + " (os error " +
                                       std::to_string(error.value()) + ")");
}

TempFile::~TempFile() {
  file_.reset();
  // The defaulted move copies both flags, so in a moved-from object only an emptied path_ holds
  // back the unlink.
  if (!persisted_ && remove_on_release_ && !path_.empty()) (void)::unlink(path_.c_str());
}

IoResult<TempFile> TempFile::create_beside(const fs::path& target) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  for (int attempt = 0; attempt < 64; ++attempt) {
    fs::path path = dir;
    // `/=` adds the separator, `+=` none: "data/a.db" gives "data/.a.db.<uuid>.tmp".
    path /= ".";
    path += target.filename();
    path += ".";
    path += Uuid::new_v4().to_simple_string();
    path += ".tmp";
    auto file = create_new_file(path);
    if (file) return TempFile(std::move(*file), path, true);
    // Only a name collision is retried, with a fresh UUID.
    if (file.error().code != EEXIST) return std::unexpected(file.error());
  }
  return std::unexpected(IoError::other("too many temporary files exist"));
}

Status persist_temp_file(TempFile file, const fs::path& target) {
  if (auto renamed = rename_path(file.path_, target); !renamed) {
    return fail(storage_error_from_io(renamed.error()));  // `file` removes itself on release
  }
  // Set only after the rename, so the destructor of `file` leaves the old name alone.
  file.persisted_ = true;
  return ok();
}

}  // namespace kw::storage
