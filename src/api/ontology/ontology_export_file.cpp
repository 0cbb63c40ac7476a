#include "api/ontology/ontology_export_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "storage/project/file_io.h"
#include "storage/records/partial_file.h"

namespace kw::api {

namespace {

class Fd final {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  // The close's own result, which reports a deferred write error.
  int reset() {
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// The rename replaces only what a file may stand in for: nothing, or a regular file. A link (the
// user's own, which a rename would turn into a file), a device, FIFO, socket or directory at
// the name is never replaced.
int destination_refusal(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  if (S_ISREG(st.st_mode)) return 0;
  return S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
}

int injected(const ExportFault& fault, ExportStep step) { return fault ? fault(step) : 0; }

std::string system_text(int error) { return std::strerror(error); }

}  // namespace

Status write_ontology_export(const std::filesystem::path& destination, std::string_view bytes,
                             const ExportFault& fault) {
  return write_ontology_export(
      destination, [&](const ExportPieceWriter& write) { return write(bytes); }, fault);
}

namespace {

// The temporary file written and made durable, then `gate` asked, then the rename.
Status write_and_replace(const std::filesystem::path& destination, const ExportProducer& produce,
                         const ExportFault& fault, const std::function<Status()>& gate) {
  const std::filesystem::path parent = destination.parent_path();
  const std::filesystem::path directory = parent.empty() ? std::filesystem::path(".") : parent;
  const std::string target = destination.filename().string();
  auto create_failed = [](int error) {
    return fail(KwError::storage("create ontology export temporary file: " + system_text(error)));
  };

  const Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return create_failed(errno);
  auto refused = [&](int error) {
    return fail(KwError::storage("replace ontology export " + destination.string() + ": " +
                                 (error == EEXIST ? std::string("not a regular file")
                                                  : system_text(error))));
  };
  if (const int error = destination_refusal(dir.get(), target)) return refused(error);
  if (const int error = injected(fault, ExportStep::kCreate)) return create_failed(error);
  // Held locked until the rename or the removal, so that an export beside it cannot take it for
  // a killed export's.
  auto created = storage::create_partial_file(dir.get(), directory, 0666);
  if (!created) return create_failed(created.error().code);
  const std::string name = created->name;
  Fd file(created->file.release());
  auto remove_temporary = [&] { ::unlinkat(dir.get(), name.c_str(), 0); };
  auto write_failed = [&](int error) {
    file.reset();
    remove_temporary();
    return fail(KwError::storage("write ontology export: " + system_text(error)));
  };

  if (const int error = injected(fault, ExportStep::kWrite)) return write_failed(error);
  int write_error = 0;
  uint64_t offset = 0;
  const Status produced = produce([&](std::string_view bytes) -> Status {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = errno;
        return fail(KwError::storage("write ontology export: " + system_text(write_error)));
      }
      done += static_cast<size_t>(n);
    }
    // The disk takes each piece while the next is produced, so the fsync below only waits for
    // the last of them.
    storage::start_writeback(file.get(), directory / name, offset, bytes.size());
    offset += bytes.size();
    return ok();
  });
  if (write_error != 0) return write_failed(write_error);
  if (!produced) {
    file.reset();
    remove_temporary();
    return produced;
  }
  if (const int error = injected(fault, ExportStep::kSync)) return write_failed(error);
  if (::fsync(file.get()) != 0) return write_failed(errno);
  if (file.reset() != 0) return write_failed(errno);

  if (Status ready = gate(); !ready) {
    remove_temporary();
    return ready;
  }
  auto replace_failed = [&](int error) {
    return fail(KwError::storage("replace ontology export " + destination.string() + ": " +
                                 system_text(error)));
  };
  // Asked again: the name may have been taken while the file was written.
  if (const int error = destination_refusal(dir.get(), target)) {
    remove_temporary();
    return refused(error);
  }
  int rename_error = injected(fault, ExportStep::kRename);
  if (rename_error == 0 && ::renameat(dir.get(), name.c_str(), dir.get(), target.c_str()) != 0) {
    rename_error = errno;
  }
  if (rename_error != 0) {
    remove_temporary();
    return replace_failed(rename_error);
  }
  // The new name is durable only once the directory is.
  int sync_error = injected(fault, ExportStep::kSyncDirectory);
  if (sync_error == 0 && ::fsync(dir.get()) != 0) sync_error = errno;
  if (sync_error != 0) return replace_failed(sync_error);
  return ok();
}

}  // namespace

Status write_ontology_export(const std::filesystem::path& destination,
                             const ExportProducer& produce, const ExportFault& fault,
                             const ExportGate& before_replace) {
  bool asked = false;
  const auto gate = [&]() -> Status {
    asked = true;
    return before_replace ? before_replace() : ok();
  };
  Status written = write_and_replace(destination, produce, fault, gate);
  // A write that failed before the gate still yields to the gate's own error.
  if (!asked && before_replace) {
    if (Status ready = before_replace(); !ready) return ready;
  }
  return written;
}

}  // namespace kw::api
