#include "storage/workspace/graph_workspace.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <functional>
#include <utility>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "contract/arrow_status.h"
#include "runtime/overlapped.h"
#include "contract/hashing/fingerprint.h"
#include "contract/hashing/sha256.h"
#include "runtime/side_thread.h"
#include "contract/unicode_text.h"
#include "contract/uuid/uuid.h"
#include "storage/catalog/written_bytes.h"
#include "storage/project/file_io.h"
#include "storage/project/publication/participants.h"
#include "storage/project/storage_errors.h"
#include "storage/project/streamed_participant.h"
#include "storage/workspace/captured_workspace.h"
#include "storage/workspace/known_file_contents.h"
#include "storage/workspace/piecewise_reader.h"
#include "contract/arrow_bytes.h"

namespace kw::storage {

namespace fs = std::filesystem;

KwError workspace_path_error(std::string_view operation, const fs::path& path,
                             int error_number) {
  return KwError::system(error_number, std::string(operation) + " at " + path.string() + ": " +
                                             IoError::from_errno(error_number).text);
}

namespace {

KwError path_error(std::string_view operation, const fs::path& path, int error_number) {
  return workspace_path_error(operation, path, error_number);
}

// A listing refused its buffer (ENOMEM) is the statement's resource error, like any other.
KwError path_error(std::string_view operation, const fs::path& path, const std::error_code& ec) {
  const bool os_error =
      ec.category() == std::generic_category() || ec.category() == std::system_category();
  return KwError::system(os_error ? ec.value() : 0,
                           std::string(operation) + " at " + path.string() + ": " + ec.message() +
                               " (os error " + std::to_string(ec.value()) + ")");
}

// The snapshot's bounds are the engine's: each refusal names the bound passed, the size reached
// and the bound itself, under the stable code for resource limits.
KwError limit_error(std::string text) {
  return KwError::project(ProjectErrorCode::kResourceLimit, std::move(text));
}

KwError file_count_limit(uint64_t reached) {
  return limit_error("graph snapshot file count exceeds limit: the graph has " +
                     std::to_string(reached) + " files, a snapshot holds at most " +
                     std::to_string(kSnapshotFileLimit));
}

KwError file_size_limit(uint64_t size) {
  return limit_error("graph snapshot file exceeds size limit: a file of the graph has " +
                     std::to_string(size) + " bytes, a snapshot holds files of at most " +
                     std::to_string(kSnapshotFileSizeLimit) + " bytes (1 GiB)");
}

KwError total_size_limit(uint64_t reached) {
  return limit_error("graph snapshot total size exceeds limit: the graph's files reach " +
                     std::to_string(reached) + " bytes, a snapshot holds less than " +
                     std::to_string(kSnapshotTotalSizeLimit) + " bytes (2 GiB)");
}

bool is_working_file(std::string_view name) {
  return name.ends_with(".lock") || name.starts_with(".kw-stage-");
}

// Plain names only: no root, no leading "." and no ".." anywhere; a later "." is dropped.
Status validate_snapshot_relative_path(std::string_view text) {
  const auto invalid = [] {
    return fail(KwError::validation("invalid graph snapshot relative path"));
  };
  if (text.empty() || text.front() == '/') return invalid();
  size_t names = 0;
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('/', start), text.size());
    const std::string_view component = text.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    if (component == "..") return invalid();
    if (component == ".") {
      if (first) return invalid();
      continue;
    }
    first = false;
    ++names;
  }
  if (names == 0) return invalid();
  return ok();
}

constexpr uint64_t kReadChunk = uint64_t{8} << 20;

Result<FileDescriptor> open_snapshot_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(path_error("read graph snapshot file", path, errno));
  return FileDescriptor(fd);
}

KwError changed_while_captured(const fs::path& path) {
  return KwError::storage("graph workspace file changed while it was captured: " + path.string());
}

// Reads the open file's `size` bytes into the room `room` gives for the bytes in place so far;
// `wrote` hears each read's length and the bytes then in place. A file whose length changed since
// it was inspected is refused rather than captured torn.
Status read_exactly(int fd, const fs::path& path, uint64_t size,
                    const std::function<Result<std::span<uint8_t>>(uint64_t)>& room,
                    const std::function<Status(size_t, uint64_t)>& wrote) {
  uint64_t done = 0;
  uint8_t probe = 0;
  // One byte past the expected end tells a file that grew from one of the right length.
  while (done <= size) {
    std::span<uint8_t> target(&probe, 1);
    if (done < size) {
      KW_ASSIGN_OR_RETURN(target, room(done));
    }
    const ssize_t n = ::read(fd, target.data(), target.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error("read graph snapshot file", path, errno));
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
    if (done <= size) KW_TRY(wrote(static_cast<size_t>(n), done));
  }
  if (done != size) return fail(changed_while_captured(path));
  return ok();
}

Status read_exactly(const fs::path& path, uint64_t size,
                    const std::function<Result<std::span<uint8_t>>(uint64_t)>& room,
                    const std::function<Status(size_t, uint64_t)>& wrote) {
  KW_ASSIGN_OR_RETURN(const FileDescriptor file, open_snapshot_file(path));
  return read_exactly(file.get(), path, size, room, wrote);
}

// Reads the file's `size` bytes into `out`; `progress` hears how many bytes are in place, after
// each read.
Status read_file_exactly(const fs::path& path, uint8_t* out, uint64_t size,
                         const std::function<void(uint64_t)>& progress) {
  return read_exactly(
      path, size,
      [&](uint64_t done) -> Result<std::span<uint8_t>> {
        return std::span<uint8_t>(out + done, std::min<uint64_t>(size - done, kReadChunk));
      },
      [&](size_t, uint64_t done) -> Status {
        progress(done);
        return ok();
      });
}

// Zero pages standing in for the content column's data while the IPC file is laid out: they
// take no memory, and `SnapshotOutputStream` reads the files in their place instead of copying
// these bytes.
class PlaceholderBuffer final : public arrow::Buffer {
 public:
  PlaceholderBuffer(const uint8_t* data, int64_t size) : arrow::Buffer(data, size) {}
  ~PlaceholderBuffer() override {
    ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
  }

  static Result<std::shared_ptr<arrow::Buffer>> make(uint64_t size) {
    void* mapped = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
      const int error = errno;
      return fail(KwError::system(error, "graph snapshot capture: " +
                                               IoError::from_errno(error).text));
    }
    return std::make_shared<PlaceholderBuffer>(static_cast<const uint8_t*>(mapped),
                                               static_cast<int64_t>(size));
  }
};

// An Arrow output stream handing the bytes on to `append`. When the writer hands it the
// placeholder for the content column's data, `fill` puts the files' bytes in its place instead,
// so each file is read once and copied nowhere else.
class SnapshotOutputStream final : public arrow::io::OutputStream {
 public:
  using Append = std::function<Status(std::span<const uint8_t>)>;
  // `at` is where the content starts: the bytes before it are already written.
  using Fill = std::function<Status(uint64_t at)>;
  SnapshotOutputStream(const arrow::Buffer* placeholder, Append append, Fill fill)
      : placeholder_(placeholder), append_(std::move(append)), fill_(std::move(fill)) {}

  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return static_cast<int64_t>(position_); }
  arrow::Status Write(const void* data, int64_t nbytes) override {
    const bool content = placeholder_ != nullptr && !filled_ && data == placeholder_->data() &&
                         nbytes == placeholder_->size();
    Status done = content ? fill_(position_)
                          : append_(std::span<const uint8_t>(static_cast<const uint8_t*>(data),
                                                             static_cast<size_t>(nbytes)));
    if (!done) {
      error_ = done.error();
      return arrow::Status::IOError(done.error().message());
    }
    if (content) filled_ = true;
    position_ += static_cast<uint64_t>(nbytes);
    return arrow::Status::OK();
  }
  arrow::Status Write(const std::shared_ptr<arrow::Buffer>& data) override {
    return Write(data->data(), data->size());
  }

  bool filled() const { return filled_; }
  const std::optional<KwError>& error() const { return error_; }

 private:
  const arrow::Buffer* placeholder_;
  Append append_;
  Fill fill_;
  uint64_t position_ = 0;
  bool filled_ = false;
  bool closed_ = false;
  std::optional<KwError> error_;
};

Status write_file_bytes(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(path_error("write graph snapshot file", path, errno));
  FileDescriptor file(fd);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error("write graph snapshot file", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

Result<Sha256Digest> snapshot_schema_fingerprint() {
  const auto* data = reinterpret_cast<const uint8_t*>(kGraphSnapshotDescriptor.data());
  auto digest = canonical_fingerprint(FingerprintDomain::kSchema, 1,
                                      std::span(data, kGraphSnapshotDescriptor.size()));
  if (!digest) return fail(KwError::execution("graph snapshot schema fingerprint failed"));
  return *digest;
}

}  // namespace

namespace {

Status collect_files_below(const fs::path& dir, bool top, std::vector<fs::path>& out) {
  const auto failed = [&](std::string_view operation, int error_number) {
    return fail(path_error(operation, dir, std::error_code(error_number, std::generic_category())));
  };
  // The kinds come with the listing: a file or directory costs no look-up of its own, which a
  // statement pays for every file of its workspace more than once.
  auto listed = list_kinded(dir);
  if (!listed) {
    return failed(listed.error().failure == ListingFailure::kOpen ? "read graph workspace"
                                                                  : "read graph workspace entry",
                  listed.error().error_number);
  }
  auto& entries = *listed;
  std::sort(entries.begin(), entries.end(),
            [](const KindedEntry& a, const KindedEntry& b) { return a.name < b.name; });
  for (const auto& entry : entries) {
    if (entry.kind == EntryKind::kLink) {
      return fail(KwError::validation("graph workspace contains a symbolic link"));
    }
    if (entry.kind == EntryKind::kDirectory) {
      if (top && entry.name == kPendingViewsDirectory) continue;
      KW_TRY(collect_files_below(dir / entry.name, false, out));
      continue;
    }
    if (is_working_file(entry.name)) continue;
    out.push_back(dir / entry.name);
  }
  return ok();
}

}  // namespace

Status collect_graph_workspace_files(const fs::path& dir, std::vector<fs::path>& out) {
  return collect_files_below(dir, true, out);
}

const std::shared_ptr<arrow::Schema>& graph_snapshot_schema() {
  static const std::shared_ptr<arrow::Schema> schema =
      arrow::schema({arrow::field("relative_path", arrow::utf8(), false),
                     arrow::field("content", arrow::binary(), false)});
  return schema;
}

// The snapshot table of a workspace, its content column standing in for the files until the IPC
// file is written. Outside the unnamed namespace: a snapshot streamed ahead holds one.
struct GraphSnapshotLayout {
  struct Row {
    std::string relative;
    fs::path full;
  };
  std::vector<Row> rows;
  std::vector<uint64_t> sizes;
  std::vector<StreamedFileIdentity> identities;  // as inspected for their sizes
  // Rows whose files are still being made: their sizes are promised, their identities taken
  // once they are in place.
  std::vector<bool> promised;
  std::vector<uint64_t> starts;
  uint64_t total = 0;
  uint64_t path_bytes = 0;
  std::shared_ptr<arrow::RecordBatch> batch;
  const arrow::Buffer* placeholder = nullptr;  // null when there is no content
};

namespace {

// The workspace's files, sorted as the snapshot lists them.
Result<std::vector<GraphSnapshotLayout::Row>> snapshot_rows(const fs::path& workspace) {
  std::vector<fs::path> files;
  KW_TRY(collect_graph_workspace_files(workspace, files));
  std::vector<GraphSnapshotLayout::Row> rows;
  rows.reserve(files.size());
  const std::string root = workspace.native();
  for (const auto& file : files) {
    const std::string& full = file.native();
    if (!full.starts_with(root) || full.size() <= root.size() + 1 || full[root.size()] != '/') {
      return fail(KwError::validation("graph snapshot path escaped workspace"));
    }
    rows.push_back({full.substr(root.size() + 1), file});
  }
  std::sort(rows.begin(), rows.end(), [](const GraphSnapshotLayout::Row& a,
                                         const GraphSnapshotLayout::Row& b) {
    return a.relative < b.relative;
  });
  return rows;
}

// The size and identity of a row's file as it is now.
Result<StreamedFileIdentity> inspect_snapshot_row(const GraphSnapshotLayout::Row& row) {
  struct stat st {};
  if (::lstat(row.full.c_str(), &st) != 0) {
    return fail(path_error("inspect graph snapshot file", row.full, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(KwError::validation("graph snapshot contains a non-regular file"));
  }
  return identity_of_status(st);
}

// Adds a row of `size` bytes to the layout, its path and the bounds checked first.
Status add_snapshot_row(GraphSnapshotLayout& layout, const GraphSnapshotLayout::Row& row,
                        uint64_t size, const StreamedFileIdentity& identity) {
  if (size > kSnapshotFileSizeLimit) return fail(file_size_limit(size));
  layout.total += size;
  // The content column has 32-bit offsets: a total of exactly 2 GiB cannot be built either.
  if (layout.total >= kSnapshotTotalSizeLimit) return fail(total_size_limit(layout.total));
  layout.sizes.push_back(size);
  layout.identities.push_back(identity);
  layout.path_bytes += row.relative.size();
  return ok();
}

Status check_snapshot_row_path(const GraphSnapshotLayout::Row& row) {
  KW_TRY(validate_snapshot_relative_path(row.relative));
  if (!decode_utf8(row.relative)) {
    return fail(KwError::validation("graph snapshot path is not UTF-8"));
  }
  return ok();
}

// The snapshot table of the layout's rows, whose sizes are in place.
Status build_snapshot_batch(GraphSnapshotLayout& layout) {
  const auto& rows = layout.rows;
  const auto& sizes = layout.sizes;
  const uint64_t total = layout.total;
  arrow::StringBuilder paths;
  KW_ARROW_TRY(paths.Reserve(static_cast<int64_t>(rows.size())));
  KW_ARROW_TRY(paths.ReserveData(static_cast<int64_t>(layout.path_bytes)));
  for (const auto& row : rows) KW_ARROW_TRY(paths.Append(row.relative));
  std::shared_ptr<arrow::Array> path_array;
  KW_ARROW_TRY(paths.Finish(&path_array));
  KW_ARROW_ASSIGN_OR_RETURN(
      std::shared_ptr<arrow::ResizableBuffer> offsets,
      arrow::AllocateResizableBuffer(static_cast<int64_t>((rows.size() + 1) * sizeof(int32_t))));
  auto* offset_values = reinterpret_cast<int32_t*>(offsets->mutable_data());
  layout.starts.resize(rows.size());
  uint64_t used = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    layout.starts[i] = used;
    offset_values[i] = static_cast<int32_t>(used);
    used += sizes[i];
  }
  offset_values[rows.size()] = static_cast<int32_t>(used);
  std::shared_ptr<arrow::Buffer> data;
  if (total > 0) {
    KW_ASSIGN_OR_RETURN(data, PlaceholderBuffer::make(total));
  } else {
    KW_ARROW_ASSIGN_OR_RETURN(data, arrow::AllocateBuffer(0));
  }
  layout.placeholder = total > 0 ? data.get() : nullptr;
  auto content_array = std::make_shared<arrow::BinaryArray>(static_cast<int64_t>(rows.size()),
                                                            std::move(offsets), data);
  layout.batch = arrow::RecordBatch::Make(graph_snapshot_schema(),
                                          static_cast<int64_t>(rows.size()),
                                          {path_array, content_array});
  return ok();
}

Result<GraphSnapshotLayout> lay_out_snapshot(const fs::path& workspace) {
  GraphSnapshotLayout layout;
  KW_ASSIGN_OR_RETURN(layout.rows, snapshot_rows(workspace));
  const auto& rows = layout.rows;
  if (rows.size() > kSnapshotFileLimit) return fail(file_count_limit(rows.size()));

  // Sizes and paths are checked first, so the files are read once, straight into the content
  // column's place in the IPC file.
  layout.sizes.reserve(rows.size());
  for (const auto& row : rows) {
    KW_TRY(check_snapshot_row_path(row));
    KW_ASSIGN_OR_RETURN(const StreamedFileIdentity identity, inspect_snapshot_row(row));
    KW_TRY(add_snapshot_row(layout, row, identity.byte_length, identity));
  }
  KW_TRY(build_snapshot_batch(layout));
  return layout;
}

Status write_snapshot_ipc(const GraphSnapshotLayout& layout, SnapshotOutputStream::Append append,
                          SnapshotOutputStream::Fill fill) {
  auto sink = std::make_shared<SnapshotOutputStream>(layout.placeholder, std::move(append),
                                                     std::move(fill));
  const arrow::Status written = [&]() -> arrow::Status {
    ARROW_ASSIGN_OR_RAISE(auto writer, arrow::ipc::MakeFileWriter(sink, graph_snapshot_schema()));
    ARROW_RETURN_NOT_OK(writer->WriteRecordBatch(*layout.batch));
    return writer->Close();
  }();
  if (sink->error()) return fail(*sink->error());
  KW_ARROW_TRY(written);
  if (layout.placeholder != nullptr && !sink->filled()) {
    return fail(KwError::execution("graph snapshot content was not laid out as one buffer"));
  }
  return ok();
}

// Below this a file is read into the streamed file's buffer: a kernel copy would cut the
// buffered bytes into a write of their own.
constexpr uint64_t kKernelCopyMinimum = uint64_t{1} << 20;

// `stable` is the identity the open file showed as it was opened, when it was the one inspected:
// the digest then reads the file itself beside the copy, and the caller checks it once more.
Status stream_open_file_exactly(const FileDescriptor& file, const fs::path& path, uint64_t size,
                                StreamedParticipantFile& out,
                                const StreamedFileIdentity* stable) {
  if (size >= kKernelCopyMinimum) {
    KW_ASSIGN_OR_RETURN(const std::optional<uint64_t> copied,
                        stable != nullptr ? out.copy_from(file.get(), 0, size, *stable)
                                          : out.copy_from(file.get(), 0, size));
    if (copied) {
      if (*copied != size) return fail(changed_while_captured(path));
      uint8_t probe = 0;
      for (;;) {
        const ssize_t n = ::pread(file.get(), &probe, 1, static_cast<off_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(path_error("read graph snapshot file", path, errno));
        if (n > 0) return fail(changed_while_captured(path));
        return ok();
      }
    }
  }
  return read_exactly(
      file.get(), path, size,
      [&](uint64_t done) -> Result<std::span<uint8_t>> {
        KW_ASSIGN_OR_RETURN(auto room, out.writable());
        return room.first(static_cast<size_t>(std::min<uint64_t>(size - done, room.size())));
      },
      [&](size_t n, uint64_t) { return out.wrote(n); });
}

// Whether the open file shows `expected`, its identity when the workspace was inspected.
bool shows_identity(int fd, const StreamedFileIdentity* expected) {
  if (expected == nullptr) return false;
  const auto identity = identity_of_open_file(fd);
  return identity && *identity == *expected;
}

// Puts the file's `size` bytes into the streamed file, refused when its length changed since it
// was inspected. A large file is copied by the kernel, which saves reading it into a buffer and
// writing it out again; where the kernel cannot copy it, it is read. `unchanged` is cleared
// unless the file read showed `expected` from its opening to its last byte.
Status stream_file_exactly(const fs::path& path, uint64_t size, StreamedParticipantFile& out,
                           const StreamedFileIdentity* expected, bool& unchanged) {
  // A table file this process wrote, still showing the identity it was inspected with, holds the
  // bytes it was written with: they are streamed from memory instead of read back.
  if (expected != nullptr && expected->byte_length == size) {
    const auto kept = find_written_bytes(
        path, static_cast<uint64_t>(expected->device), static_cast<uint64_t>(expected->inode),
        static_cast<int64_t>(size),
        expected->modified_seconds * 1'000'000'000 + expected->modified_nanoseconds);
    if (kept != nullptr && kept->size() == size) {
      return out.write(std::span(reinterpret_cast<const uint8_t*>(kept->data()), kept->size()));
    }
  }
  KW_ASSIGN_OR_RETURN(const FileDescriptor file, open_snapshot_file(path));
  const bool stable = shows_identity(file.get(), expected);
  if (!stable) unchanged = false;
  const auto streamed = stream_open_file_exactly(file, path, size, out, stable ? expected : nullptr);
  if (streamed && !shows_identity(file.get(), expected)) {
    // Hashed apart from its copy, a file that moved may have given the two other bytes.
    if (stable) return fail(changed_while_captured(path));
    unchanged = false;
  }
  return streamed;
}

Result<StagedParticipant> described_snapshot(StagedParticipant participant, size_t rows) {
  participant.capability_id = "graph";
  participant.capability_version = 1;
  participant.record_family_id = "snapshot";
  participant.record_version = 1;
  participant.encoding = ParticipantEncoding::kArrow;
  KW_ASSIGN_OR_RETURN(participant.schema_fingerprint, snapshot_schema_fingerprint());
  participant.row_count = rows;
  return participant;
}

// The participant of a snapshot streamed whole from the layout's files, each unchanged through
// its read: the workspace is remembered as captured, so a later publication of the same files
// need not stream them again.
Result<StagedParticipant> streamed_snapshot(const fs::path& workspace,
                                            const GraphSnapshotLayout& layout,
                                            std::shared_ptr<StreamedParticipantFile> file) {
  std::vector<CapturedWorkspaceFile> files;
  files.reserve(layout.rows.size());
  for (size_t i = 0; i < layout.rows.size(); ++i) {
    files.push_back({layout.rows[i].relative, layout.identities[i]});
  }
  remember_captured_workspace(workspace, std::move(files), file->content_sha256(),
                              file->byte_length());
  StagedParticipant participant;
  participant.content_sha256 = file->content_sha256();
  participant.streamed_file = std::move(file);
  return described_snapshot(std::move(participant), layout.rows.size());
}

}  // namespace

Result<StagedParticipant> capture_graph_workspace_snapshot(const fs::path& workspace) {
  KW_ASSIGN_OR_RETURN(const GraphSnapshotLayout layout, lay_out_snapshot(workspace));
  const auto& rows = layout.rows;
  const uint64_t total = layout.total;

  StagedParticipant participant;
  // Room for the offsets, the buffers' alignment and the metadata as well.
  participant.bytes.reserve(total + layout.path_bytes + 16 * (rows.size() + 1) + 8192);
  std::string& bytes = participant.bytes;
  // The digest is taken while the files are read: a thread of its own hashes the bytes in
  // order up to the last one read, so hashing overlaps reading and the digest covers exactly
  // the bytes a single pass over the finished file would.
  Sha256Hasher hasher;
  std::optional<size_t> content_at;
  const auto append = [&](std::span<const uint8_t> data) -> Status {
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    return ok();
  };
  const auto fill = [&](uint64_t at_position) -> Status {
    const size_t at = static_cast<size_t>(at_position);
    content_at = at;
    Status read = ok();
    bytes.resize_and_overwrite(at + total, [&](char* p, size_t) {
      auto* start = reinterpret_cast<uint8_t*>(p);
      uint8_t* destination = start + at;
      std::mutex mutex;
      std::condition_variable changed;
      uint64_t readable = 0;  // content bytes in place, from its start
      bool finished = false;
      runtime::SideThread hashing = runtime::SideThread([&] {
        uint64_t hashed = 0;
        hasher.update(std::span<const uint8_t>(start, at));
        std::unique_lock lock(mutex);
        for (;;) {
          changed.wait(lock, [&] { return finished || readable > hashed; });
          const uint64_t upto = readable;
          if (upto == hashed) return;
          lock.unlock();
          hasher.update(std::span<const uint8_t>(destination + hashed, upto - hashed));
          hashed = upto;
          lock.lock();
        }
      });
      for (size_t i = 0; i < rows.size() && read; ++i) {
        read = read_file_exactly(rows[i].full, destination + layout.starts[i], layout.sizes[i],
                                 [&, from = layout.starts[i]](uint64_t done) {
                                   {
                                     const std::lock_guard lock(mutex);
                                     readable = from + done;
                                   }
                                   changed.notify_one();
                                 });
      }
      {
        const std::lock_guard lock(mutex);
        finished = true;
      }
      changed.notify_one();
      return at + total;
    });
    return read;
  };
  KW_TRY(write_snapshot_ipc(layout, append, fill));
  if (content_at) {
    hasher.update(std::string_view(participant.bytes).substr(*content_at + total));
    participant.content_sha256 = hasher.finish();
  } else {
    participant.content_sha256 = sha256(participant.bytes);
  }
  return described_snapshot(std::move(participant), rows.size());
}

Result<StagedParticipant> stream_graph_workspace_snapshot(const fs::path& workspace,
                                                          const fs::path& project_root) {
  KW_ASSIGN_OR_RETURN(const GraphSnapshotLayout layout, lay_out_snapshot(workspace));
  // The files' identities, taken as they were laid out, must hold through each one's read, so a
  // later publication can tell that none of them changed since.
  bool unchanged = true;
  KW_ASSIGN_OR_RETURN(std::shared_ptr<StreamedParticipantFile> file,
                      StreamedParticipantFile::create(project_root));
  const auto append = [&](std::span<const uint8_t> data) { return file->write(data); };
  const auto fill = [&](uint64_t) -> Status {
    for (size_t i = 0; i < layout.rows.size(); ++i) {
      const StreamedFileIdentity* expected = unchanged ? &layout.identities[i] : nullptr;
      KW_TRY(stream_file_exactly(layout.rows[i].full, layout.sizes[i], *file, expected,
                                 unchanged));
    }
    return ok();
  };
  KW_TRY(write_snapshot_ipc(layout, append, fill));
  KW_TRY(file->finish());
  if (unchanged) return streamed_snapshot(workspace, layout, std::move(file));
  StagedParticipant participant;
  participant.content_sha256 = file->content_sha256();
  participant.streamed_file = std::move(file);
  return described_snapshot(std::move(participant), layout.rows.size());
}

struct GraphSnapshotAhead::State {
  GraphSnapshotLayout layout;
  std::shared_ptr<StreamedParticipantFile> file;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool abandoned = false;
  // Set once the stream ended: a stream that let out an exception never finished its file.
  Status streamed = fail(KwError::execution("graph snapshot stream did not end"));
  runtime::SideThread streaming;

  bool stopped() {
    const std::lock_guard lock(mutex);
    return abandoned;
  }

  // Waits until the promised files are in place; false when the stream was abandoned first.
  bool wait_for_promised() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released || abandoned; });
    return !abandoned;
  }

  Status stream() {
    const auto append = [&](std::span<const uint8_t> data) { return file->write(data); };
    const auto fill = [&](uint64_t) -> Status {
      for (size_t i = 0; i < layout.rows.size(); ++i) {
        const auto& row = layout.rows[i];
        if (stopped()) return fail(KwError::execution("graph snapshot stream abandoned"));
        if (layout.promised[i]) {
          if (!wait_for_promised()) {
            return fail(KwError::execution("graph snapshot stream abandoned"));
          }
          // The identity the file shows once in place is the one it must hold through its read
          // and until the snapshot is taken.
          KW_ASSIGN_OR_RETURN(const StreamedFileIdentity identity, inspect_snapshot_row(row));
          if (identity.byte_length != layout.sizes[i]) {
            return fail(changed_while_captured(row.full));
          }
          layout.identities[i] = identity;
        }
        bool unchanged = true;
        KW_TRY(stream_file_exactly(row.full, layout.sizes[i], *file, &layout.identities[i],
                                   unchanged));
        if (!unchanged) return fail(changed_while_captured(row.full));
      }
      return ok();
    };
    KW_TRY(write_snapshot_ipc(layout, append, fill));
    return file->finish();
  }
};

Result<std::unique_ptr<GraphSnapshotAhead>> GraphSnapshotAhead::start(
    const fs::path& workspace, const fs::path& project_root, std::string_view replaced,
    std::vector<PromisedFile> promised, uint64_t minimum_lead) {
  auto state = std::make_unique<State>();
  GraphSnapshotLayout& layout = state->layout;
  KW_ASSIGN_OR_RETURN(auto rows, snapshot_rows(workspace));
  const std::string prefix = std::string(replaced) + "/";
  std::erase_if(rows, [&](const GraphSnapshotLayout::Row& row) {
    return row.relative.starts_with(prefix);
  });
  const size_t stable = rows.size();
  for (const auto& file : promised) {
    rows.push_back({file.relative, workspace / file.relative});
  }
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return rows[a].relative < rows[b].relative; });
  if (rows.size() > kSnapshotFileLimit) return fail(file_count_limit(rows.size()));
  uint64_t lead = 0;  // the bytes of the files in place before the first promised one
  bool promised_met = false;
  for (const size_t i : order) {
    const auto& row = rows[i];
    KW_TRY(check_snapshot_row_path(row));
    const bool is_promised = i >= stable;
    StreamedFileIdentity identity;
    uint64_t size = 0;
    if (is_promised) {
      size = promised[i - stable].size;
      promised_met = true;
    } else {
      KW_ASSIGN_OR_RETURN(identity, inspect_snapshot_row(row));
      size = identity.byte_length;
      if (!promised_met) lead += size;
    }
    layout.rows.push_back(row);
    layout.promised.push_back(is_promised);
    KW_TRY(add_snapshot_row(layout, row, size, identity));
  }
  if (lead < minimum_lead) return std::unique_ptr<GraphSnapshotAhead>();
  for (size_t i = 1; i < layout.rows.size(); ++i) {
    // Two promised files of one name would give the stream no order to keep.
    if (layout.rows[i - 1].relative == layout.rows[i].relative) {
      return fail(KwError::validation("graph snapshot paths are duplicate or non-canonical"));
    }
  }
  KW_TRY(build_snapshot_batch(layout));
  KW_ASSIGN_OR_RETURN(state->file, StreamedParticipantFile::create(project_root));
  auto out = std::unique_ptr<GraphSnapshotAhead>(new GraphSnapshotAhead());
  State* running = state.get();
  try {
    state->streaming = runtime::SideThread([running] {
      Status streamed = running->stream();
      const std::lock_guard lock(running->mutex);
      running->streamed = std::move(streamed);
    });
  } catch (const std::system_error&) {
    // No thread to spare: the publication streams the snapshot itself.
    return std::unique_ptr<GraphSnapshotAhead>();
  }
  out->state_ = std::move(state);
  return out;
}

GraphSnapshotAhead::~GraphSnapshotAhead() {
  if (!state_) return;
  {
    const std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
  }
  state_->changed.notify_all();
  state_->streaming = runtime::SideThread();
}

void GraphSnapshotAhead::release_promised() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->changed.notify_all();
}

std::optional<StagedParticipant> GraphSnapshotAhead::take(const fs::path& workspace) {
  if (!state_) return std::nullopt;
  release_promised();
  state_->streaming = runtime::SideThread();
  const GraphSnapshotLayout& layout = state_->layout;
  if (!state_->streamed || !state_->file) return std::nullopt;
  // Only a workspace that holds exactly the files streamed, each still showing the identity it
  // was streamed with, has this snapshot: anything else is streamed again.
  auto rows = snapshot_rows(workspace);
  if (!rows || rows->size() != layout.rows.size()) return std::nullopt;
  for (size_t i = 0; i < rows->size(); ++i) {
    if ((*rows)[i].relative != layout.rows[i].relative) return std::nullopt;
    const auto identity = inspect_snapshot_row((*rows)[i]);
    if (!identity || *identity != layout.identities[i]) return std::nullopt;
  }
  auto described = streamed_snapshot(workspace, layout, std::move(state_->file));
  if (!described) return std::nullopt;
  return std::move(*described);
}

namespace {

// Writes one row's file; `content` is the row's value as the table holds it.
using ContentWriter = std::function<Status(const fs::path& target, std::string_view content)>;

Status require_empty_workspace(const fs::path& workspace) {
  std::error_code ec;
  fs::directory_iterator it(workspace, ec);
  if (ec) return fail(path_error("inspect graph workspace", workspace, ec));
  if (it != fs::directory_iterator()) {
    return fail(KwError::validation("graph workspace must be empty before hydration"));
  }
  return ok();
}

// Offsets a reader hands over unchecked: each value must lie inside the column's data, in order,
// before any value is looked at.
Status check_offsets(const arrow::BinaryArray& column) {
  const arrow::Status structure = column.Validate();
  if (!structure.ok()) {
    return fail(KwError::validation("invalid graph snapshot batch: " + structure.ToString()));
  }
  if (column.length() == 0) return ok();
  const int32_t* offsets = column.raw_value_offsets();
  const int64_t data_size = column.value_data() ? column.value_data()->size() : 0;
  for (int64_t i = 0; i < column.length(); ++i) {
    if (offsets[i] < 0 || offsets[i] > offsets[i + 1]) {
      return fail(KwError::validation("invalid graph snapshot batch: value offsets are not in order"));
    }
  }
  if (offsets[column.length()] > data_size) {
    return fail(KwError::validation("invalid graph snapshot batch: value offsets pass the data"));
  }
  return ok();
}

// The rows of the snapshot table read from `input`, checked in order and each file written by
// `write`. The workspace must be empty.
Status hydrate_from_ipc(const std::shared_ptr<arrow::io::RandomAccessFile>& input,
                        const fs::path& workspace, const ContentWriter& write) {
  auto reader = arrow::ipc::RecordBatchFileReader::Open(input);
  if (!reader.ok()) {
    return fail(KwError::validation("invalid graph snapshot IPC: " + reader.status().ToString()));
  }
  const auto& file = *reader;
  if (!file->schema()->Equals(*graph_snapshot_schema(), /*check_metadata=*/true)) {
    return fail(KwError::validation("graph snapshot schema mismatch"));
  }
  uint64_t count = 0;
  uint64_t total = 0;
  std::string previous;
  bool have_previous = false;
  for (int b = 0; b < file->num_record_batches(); ++b) {
    auto batch = file->ReadRecordBatch(b);
    if (!batch.ok()) {
      return fail(
          KwError::validation("invalid graph snapshot batch: " + batch.status().ToString()));
    }
    const auto path_column = (*batch)->GetColumnByName("relative_path");
    if (!path_column || path_column->type_id() != arrow::Type::STRING) {
      return fail(KwError::validation("graph snapshot path column mismatch"));
    }
    const auto content_column = (*batch)->GetColumnByName("content");
    if (!content_column || content_column->type_id() != arrow::Type::BINARY) {
      return fail(KwError::validation("graph snapshot content column mismatch"));
    }
    const auto& paths = static_cast<const arrow::StringArray&>(*path_column);
    const auto& contents = static_cast<const arrow::BinaryArray&>(*content_column);
    KW_TRY(check_offsets(paths));
    KW_TRY(check_offsets(contents));
    // What the batch's sizes already tell is refused before any of its files is written.
    const auto rows = static_cast<uint64_t>((*batch)->num_rows());
    if (count + rows > kSnapshotFileLimit) return fail(file_count_limit(count + rows));
    uint64_t batch_bytes = 0;
    for (int64_t i = 0; i < (*batch)->num_rows(); ++i) {
      const auto size = static_cast<uint64_t>(contents.value_length(i));
      if (size > kSnapshotFileSizeLimit) return fail(file_size_limit(size));
      batch_bytes += size;
    }
    if (total + batch_bytes > kSnapshotTotalSizeLimit) {
      return fail(total_size_limit(total + batch_bytes));
    }
    for (int64_t i = 0; i < (*batch)->num_rows(); ++i) {
      if (paths.IsNull(i) || contents.IsNull(i)) {
        return fail(KwError::validation("graph snapshot contains null values"));
      }
      ++count;
      const std::string_view path = paths.GetView(i);
      if (have_previous && !(previous < path)) {
        return fail(KwError::validation("graph snapshot paths are duplicate or non-canonical"));
      }
      KW_TRY(validate_snapshot_relative_path(path));
      const std::string_view content = contents.GetView(i);
      total += content.size();
      const fs::path target = workspace / fs::path(std::string(path));
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return fail(path_error("create graph snapshot directory", target.parent_path(), ec));
      KW_TRY(write(target, content));
      previous.assign(path);
      have_previous = true;
    }
  }
  return ok();
}

// A read-only mapping of a participant's file. Only the table's layout is read through it (the
// IPC footer, the batch's metadata, the paths and offsets); the files' bytes are read with
// `pread`, so the mapped pages of the content are never touched and take no memory.
class MappedSnapshot final {
 public:
  static std::optional<MappedSnapshot> map(int fd, uint64_t size) {
    if (size == 0) return MappedSnapshot(nullptr, 0);
    void* mapped = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return std::nullopt;
    return MappedSnapshot(static_cast<const uint8_t*>(mapped), size);
  }
  MappedSnapshot(MappedSnapshot&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedSnapshot& operator=(MappedSnapshot&&) = delete;
  ~MappedSnapshot() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
  }

  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(data_), static_cast<size_t>(size_)};
  }
  // Where `value` lies in the file, when the reader left it in the mapping.
  std::optional<uint64_t> offset_of(std::string_view value) const {
    const auto* p = reinterpret_cast<const uint8_t*>(value.data());
    if (data_ == nullptr || p < data_ || p > data_ + size_ ||
        value.size() > static_cast<uint64_t>(data_ + size_ - p)) {
      return std::nullopt;
    }
    return static_cast<uint64_t>(p - data_);
  }

 private:
  MappedSnapshot(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  const uint8_t* data_;
  uint64_t size_;
};

Result<FileDescriptor> create_snapshot_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(path_error("write graph snapshot file", path, errno));
  return FileDescriptor(fd);
}

Status write_all(int fd, const fs::path& path, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path_error("write graph snapshot file", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

// `empty_first`: the workspace is emptied (after the participant's contract is checked) as a
// restore empties it.
// Below this a file is written even when a donor holds it: comparing costs more than it saves.
constexpr uint64_t kReuseMinimum = uint64_t{1} << 20;

// The donor's file at `relative`, opened without following links, when it is a regular file of
// `size` bytes.
std::optional<FileDescriptor> open_donor_file(const fs::path& donor, std::string_view relative,
                                              uint64_t size) {
  const fs::path path = donor / fs::path(std::string(relative));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FileDescriptor file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) {
    return std::nullopt;
  }
  return file;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Reads the content at `at` through the digest while comparing it with the donor's file; when
// every byte agrees, the donor's file is linked as `target` (the graph's writers never change a
// workspace file in place, so the link keeps these bytes). Returns whether it was linked; when
// not, the bytes have been hashed and the caller writes them.
Result<bool> link_from_donor(PiecewiseReader& reader, uint64_t at, uint64_t size,
                             const fs::path& donor, std::string_view relative,
                             const fs::path& target) {
  std::optional<FileDescriptor> file = open_donor_file(donor, relative, size);
  if (!file) return false;
  struct stat before {};
  if (::fstat(file->get(), &before) != 0) return false;
  // The donor's bytes are read a slice at a time: a piece-sized buffer beside the reader's own
  // would double what an open holds.
  constexpr size_t kSlice = size_t{1} << 20;
  std::unique_ptr<uint8_t[]> theirs;
  uint64_t compared = 0;
  bool same = true;
  const PiecewiseReader::Sink compare = [&](std::span<const uint8_t> piece) -> Status {
    if (!same) return ok();
    if (theirs == nullptr) theirs = std::make_unique_for_overwrite<uint8_t[]>(kSlice);
    size_t done = 0;
    while (same && done < piece.size()) {
      const size_t want = std::min(kSlice, piece.size() - done);
      size_t got = 0;
      while (got < want) {
        const ssize_t n = ::pread(file->get(), theirs.get() + got, want - got,
                                  static_cast<off_t>(compared + done + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          same = false;
          return ok();
        }
        got += static_cast<size_t>(n);
      }
      same = std::memcmp(theirs.get(), piece.data() + done, want) == 0;
      done += want;
    }
    compared += piece.size();
    return ok();
  };
  KW_TRY(reader.read_to(at + size, &compare));
  if (!same) return false;
  const fs::path source = donor / fs::path(std::string(relative));
  if (::link(source.c_str(), target.c_str()) != 0) return false;
  // The name may have been given to a new file since it was compared: the link must be the
  // file that was read, unchanged.
  struct stat linked {};
  struct stat after {};
  if (::lstat(target.c_str(), &linked) == 0 && ::fstat(file->get(), &after) == 0 &&
      same_file(before, linked) && same_file(before, after)) {
    return true;
  }
  if (::unlink(target.c_str()) != 0) {
    return fail(path_error("write graph snapshot file", target, errno));
  }
  return false;
}

// `digested`, when given, gets the digests of the search index versions restored, taken beside
// the writing of the files that follow them; none when they were not taken.
Status hydrate_from_participant_file(
    OpenedParticipant& participant, const fs::path& workspace, bool empty_first,
    const fs::path* donor = nullptr,
    std::shared_ptr<const RestoredIndexVersions>* digested = nullptr) {
  const int fd = participant.file.get();
  // A snapshot this process wrote (hashing it as it went) or checked whole before is not hashed
  // again while its file keeps the identity it had then.
  PiecewiseReader reader(fd, participant.byte_length, &participant.content_sha256);
  const auto checked = [&](Status result) -> Status {
    // A participant whose bytes are not the manifest's is reported as such, whatever its bytes
    // made of the table.
    Status digest = reader.verify(participant.content_sha256);
    if (!digest) return digest;
    return result;
  };
  if (participant.record_version != 1 || participant.capability_version != 1 ||
      participant.encoding != "arrow") {
    return checked(fail(KwError::validation("unsupported graph snapshot participant contract")));
  }
  if (empty_first) KW_TRY(empty_graph_workspace(workspace));
  KW_TRY(require_empty_workspace(workspace));
  std::optional<MappedSnapshot> mapped = MappedSnapshot::map(fd, participant.byte_length);
  if (!mapped) {
    // No room to map it: read it whole, as a snapshot held in memory is read.
    std::string bytes;
    bytes.reserve(static_cast<size_t>(participant.byte_length));
    const PiecewiseReader::Sink keep = [&](std::span<const uint8_t> piece) -> Status {
      bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return ok();
    };
    KW_TRY(reader.read_to(participant.byte_length, &keep));
    KW_TRY(reader.verify(participant.content_sha256));
    return hydrate_graph_workspace(bytes, workspace);
  }
  const std::string root = workspace.native();
  // Files come in path order, so the index versions are whole once a later path comes.
  std::shared_ptr<const RestoredIndexVersions> taken;
  std::optional<runtime::Overlapped> digesting;
  const ContentWriter write = [&](const fs::path& target, std::string_view content) -> Status {
    if (digested != nullptr && !digesting) {
      const std::string_view relative = std::string_view(target.native()).substr(root.size() + 1);
      if (relative > std::string_view("indexes/") && !relative.starts_with("indexes/")) {
        digesting.emplace([&] { taken = digest_restored_index_versions(workspace); });
      }
    }
    const std::optional<uint64_t> at = mapped->offset_of(content);
    const bool in_order = at && *at >= reader.position();
    if (in_order && donor != nullptr && content.size() >= kReuseMinimum) {
      KW_TRY(reader.read_to(*at, nullptr));
      const std::string_view relative = std::string_view(target.native()).substr(root.size() + 1);
      KW_ASSIGN_OR_RETURN(const bool linked,
                          link_from_donor(reader, *at, content.size(), *donor, relative, target));
      if (linked) return ok();
    }
    KW_ASSIGN_OR_RETURN(const FileDescriptor out, create_snapshot_file(target));
    const PiecewiseReader::Sink sink = [&](std::span<const uint8_t> piece) {
      return write_all(out.get(), target, piece);
    };
    if (!at) {
      return write_all(out.get(), target,
                       std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    }
    if (*at < reader.position()) return reader.read_again(*at, content.size(), sink);
    KW_TRY(reader.read_to(*at, nullptr));
    return reader.read_to(*at + content.size(), &sink);
  };
  Status hydrated = hydrate_from_ipc(borrowed_buffer_reader(mapped->bytes()), workspace, write);
  if (digesting) digesting->join();
  KW_TRY(checked(std::move(hydrated)));
  if (digested != nullptr) *digested = std::move(taken);
  return ok();
}

}  // namespace

Status hydrate_graph_workspace(std::string_view snapshot, const fs::path& workspace) {
  KW_TRY(require_empty_workspace(workspace));
  return hydrate_from_ipc(borrowed_buffer_reader(snapshot), workspace,
                          [](const fs::path& target, std::string_view content) {
                            return write_file_bytes(target, content);
                          });
}

namespace {

// A workspace just restored holds exactly the snapshot's files.
void remember_restored_workspace(const OpenedParticipant& participant, const fs::path& workspace,
                                 const RestoredIndexVersions* digested = nullptr) {
  // The participant's digest matched, so the index versions now hold the bytes they were
  // published with.
  if (digested != nullptr) {
    remember_restored_index_versions(*digested);
  } else {
    remember_restored_index_versions(workspace);
  }
  if (auto files = inspect_workspace_files(workspace)) {
    remember_captured_workspace(workspace, std::move(*files), participant.content_sha256,
                                participant.byte_length);
  }
}

}  // namespace

Status apply_graph_workspace_participant(OpenedParticipant& participant,
                                         const fs::path& workspace) {
  KW_TRY(hydrate_from_participant_file(participant, workspace, /*empty_first=*/true));
  remember_restored_workspace(participant, workspace);
  return ok();
}

Result<GraphWorkspace> create_graph_workspace_dir(const GenerationHandle& generation,
                                                  const fs::path* donor) {
  // Every open looks for what killed engines left behind.
  reclaim_abandoned_temporary_directories();
  KW_ASSIGN_OR_RETURN(GraphWorkspace workspace,
                      create_temporary_directory("knotwright-graph-workspace-", "graph workspace"));
  KW_ASSIGN_OR_RETURN(auto participant, open_participant_file(generation, "graph", "snapshot"));
  if (!participant) return workspace;
  // Only a workspace's own absolute path is a donor: never a path read against the working
  // directory.
  const bool usable = donor != nullptr && donor->is_absolute();
  std::shared_ptr<const RestoredIndexVersions> digested;
  KW_TRY(hydrate_from_participant_file(*participant, workspace->path(), /*empty_first=*/false,
                                       usable ? donor : nullptr, &digested));
  remember_restored_workspace(*participant, workspace->path(), digested.get());
  return workspace;
}

Status empty_graph_workspace(const fs::path& workspace) {
  std::error_code ec;
  fs::directory_iterator it(workspace, ec);
  if (ec) return fail(path_error("read graph workspace for restore", workspace, ec));
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(path_error("read graph workspace entry", workspace, ec));
    entries.push_back(*it);
  }
  if (ec) return fail(path_error("read graph workspace entry", workspace, ec));
  for (const auto& entry : entries) {
    const auto status = entry.symlink_status(ec);
    if (ec) return fail(path_error("read graph workspace entry", workspace, ec));
    if (fs::is_directory(status)) {
      fs::remove_all(entry.path(), ec);
      if (ec) return fail(path_error("remove graph workspace directory", entry.path(), ec));
    } else {
      if (::unlink(entry.path().c_str()) != 0) {
        return fail(path_error("remove graph workspace file", entry.path(), errno));
      }
    }
  }
  return ok();
}

Status apply_graph_workspace_snapshot(std::string_view snapshot, const fs::path& workspace) {
  KW_TRY(empty_graph_workspace(workspace));
  return hydrate_graph_workspace(snapshot, workspace);
}

}  // namespace kw::storage
