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
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "contract/arrow_status.h"
#include "contract/fingerprint.h"
#include "contract/sha256.h"
#include "contract/unicode_text.h"
#include "contract/uuid.h"
#include "storage/project/file_io.h"
#include "storage/project/participants.h"
#include "storage/project/streamed_participant.h"
#include "contract/arrow_bytes.h"

namespace kw::storage {

namespace fs = std::filesystem;

KwError workspace_path_error(std::string_view operation, const fs::path& path,
                             int error_number) {
  return KwError::storage(std::string(operation) + " at " + path.string() + ": " +
                          IoError::from_errno(error_number).text);
}

namespace {

KwError path_error(std::string_view operation, const fs::path& path, int error_number) {
  return workspace_path_error(operation, path, error_number);
}

KwError path_error(std::string_view operation, const fs::path& path, const std::error_code& ec) {
  return KwError::storage(std::string(operation) + " at " + path.string() + ": " + ec.message() +
                          " (os error " + std::to_string(ec.value()) + ")");
}

KwError limit_error(std::string_view text) {
  return KwError::execution("KW_RESOURCE_LIMIT: " + std::string(text));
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
      return fail(KwError::storage("graph snapshot capture: " + IoError::from_errno(errno).text));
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

// `size` bytes of `source` from `offset`, copied by the kernel (read and written through a
// buffer where it cannot).
Status write_file_range(const fs::path& path, int source, uint64_t offset, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(path_error("write graph snapshot file", path, errno));
  FileDescriptor file(fd);
  auto at = static_cast<off_t>(offset);
  size_t done = 0;
  bool copy_in_kernel = true;
  std::vector<char> buffer;
  while (done < size) {
    if (copy_in_kernel) {
      const ssize_t n = ::sendfile(fd, source, &at, size - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EINVAL && errno != ENOSYS) {
        return fail(path_error("write graph snapshot file", path, errno));
      }
      if (n == 0) return fail(KwError::validation("graph snapshot file ended early"));
      copy_in_kernel = false;
      buffer.resize(1 << 20);
    }
    const ssize_t got = ::pread(source, buffer.data(), std::min(buffer.size(), size - done), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(path_error("write graph snapshot file", path, errno));
    if (got == 0) return fail(KwError::validation("graph snapshot file ended early"));
    size_t written = 0;
    while (written < static_cast<size_t>(got)) {
      const ssize_t n = ::write(fd, buffer.data() + written, static_cast<size_t>(got) - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(path_error("write graph snapshot file", path, errno));
      written += static_cast<size_t>(n);
    }
    at += got;
    done += static_cast<size_t>(got);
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

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Result<std::shared_ptr<TemporaryDirectory>> create_temporary_directory(std::string_view prefix,
                                                                       std::string_view what) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    return fail(KwError::storage("failed to create " + std::string(what) + ": " + ec.message()));
  }
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::array<uint8_t, 6> random{};
    fill_random(random);
    std::string name(prefix);
    for (const uint8_t b : random) name.push_back(kAlphabet[b % kAlphabet.size()]);
    const fs::path path = base / name;
    if (::mkdir(path.c_str(), 0700) == 0) return std::make_shared<TemporaryDirectory>(path);
    if (errno != EEXIST) {
      return fail(KwError::storage("failed to create " + std::string(what) + ": " +
                                   IoError::from_errno(errno).text));
    }
  }
  return fail(KwError::storage("failed to create " + std::string(what) + ": " +
                               IoError::from_errno(EEXIST).text));
}

Status collect_graph_workspace_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(path_error("read graph workspace", dir, ec));
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(path_error("read graph workspace entry", dir, ec));
    entries.push_back(*it);
  }
  if (ec) return fail(path_error("read graph workspace entry", dir, ec));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const auto& entry : entries) {
    const auto status = entry.symlink_status(ec);
    if (ec) return fail(path_error("read graph workspace entry", dir, ec));
    if (fs::is_symlink(status)) {
      return fail(KwError::validation("graph workspace contains a symbolic link"));
    }
    if (fs::is_directory(status)) {
      KW_TRY(collect_graph_workspace_files(entry.path(), out));
      continue;
    }
    if (is_working_file(entry.path().filename().native())) continue;
    out.push_back(entry.path());
  }
  return ok();
}

const std::shared_ptr<arrow::Schema>& graph_snapshot_schema() {
  static const std::shared_ptr<arrow::Schema> schema =
      arrow::schema({arrow::field("relative_path", arrow::utf8(), false),
                     arrow::field("content", arrow::binary(), false)});
  return schema;
}

namespace {

// A checked participant file mapped read-only, for the snapshot reader's small reads of its
// layout; file contents are copied from the descriptor, so they never enter this process.
class MappedFile final {
 public:
  MappedFile(const void* data, size_t size) : data_(data), size_(size) {}
  ~MappedFile() {
    if (size_ > 0) ::munmap(const_cast<void*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  const void* data_;
  size_t size_;
};

}  // namespace

Result<GraphWorkspace> create_graph_workspace_dir(const GenerationHandle& generation) {
  KW_ASSIGN_OR_RETURN(GraphWorkspace workspace,
                      create_temporary_directory("knotwright-graph-workspace-", "graph workspace"));
  const ParticipantDescriptor* participant =
      find_participant_descriptor(generation, "graph", "snapshot");
  if (participant == nullptr) return workspace;
  // Checked whole first, then read from the file: a snapshot may be far larger than the
  // memory a user expects an open to take.
  KW_ASSIGN_OR_RETURN(auto checked, open_checked_participant(generation, *participant));
  if (participant->record_version != 1 || participant->capability_version != 1 ||
      participant->encoding != "arrow") {
    return fail(KwError::validation("unsupported graph snapshot participant contract"));
  }
  std::optional<MappedFile> mapped;
  if (checked.byte_length > 0) {
    void* data = ::mmap(nullptr, static_cast<size_t>(checked.byte_length), PROT_READ, MAP_PRIVATE,
                        checked.file.get(), 0);
    if (data == MAP_FAILED) {
      return fail(KwError::storage("graph snapshot cannot be mapped: " +
                                   IoError::from_errno(errno).text));
    }
    mapped.emplace(data, static_cast<size_t>(checked.byte_length));
  }
  const std::string_view bytes = mapped ? mapped->bytes() : std::string_view();
  KW_TRY(hydrate_graph_workspace(bytes, workspace->path(), checked.file.get()));
  mapped.reset();
  KW_TRY(require_participant_unchanged(checked));
  return workspace;
}

namespace {

// The snapshot table of a workspace, its content column standing in for the files until the IPC
// file is written.
struct SnapshotLayout {
  struct Row {
    std::string relative;
    fs::path full;
  };
  std::vector<Row> rows;
  std::vector<uint64_t> sizes;
  std::vector<uint64_t> starts;
  uint64_t total = 0;
  uint64_t path_bytes = 0;
  std::shared_ptr<arrow::RecordBatch> batch;
  const arrow::Buffer* placeholder = nullptr;  // null when there is no content
};

Result<SnapshotLayout> lay_out_snapshot(const fs::path& workspace) {
  std::vector<fs::path> files;
  KW_TRY(collect_graph_workspace_files(workspace, files));
  SnapshotLayout layout;
  auto& rows = layout.rows;
  rows.reserve(files.size());
  const std::string root = workspace.native();
  for (const auto& file : files) {
    const std::string& full = file.native();
    if (!full.starts_with(root) || full.size() <= root.size() + 1 || full[root.size()] != '/') {
      return fail(KwError::validation("graph snapshot path escaped workspace"));
    }
    rows.push_back({full.substr(root.size() + 1), file});
  }
  std::sort(rows.begin(), rows.end(), [](const SnapshotLayout::Row& a,
                                         const SnapshotLayout::Row& b) {
    return a.relative < b.relative;
  });
  if (rows.size() > kSnapshotFileLimit) {
    return fail(limit_error("graph snapshot file count exceeds limit"));
  }

  // Sizes and paths are checked first, so the files are read once, straight into the content
  // column's place in the IPC file.
  auto& sizes = layout.sizes;
  sizes.reserve(rows.size());
  uint64_t total = 0;
  for (const auto& row : rows) {
    KW_TRY(validate_snapshot_relative_path(row.relative));
    if (!decode_utf8(row.relative)) {
      return fail(KwError::validation("graph snapshot path is not UTF-8"));
    }
    struct stat st {};
    if (::lstat(row.full.c_str(), &st) != 0) {
      return fail(path_error("inspect graph snapshot file", row.full, errno));
    }
    if (!S_ISREG(st.st_mode)) {
      return fail(KwError::validation("graph snapshot contains a non-regular file"));
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > kSnapshotFileSizeLimit) {
      return fail(limit_error("graph snapshot file exceeds size limit"));
    }
    total += size;
    // The content column has 32-bit offsets: a total of exactly 2 GiB cannot be built either.
    if (total >= kSnapshotTotalSizeLimit) {
      return fail(limit_error("graph snapshot total size exceeds limit"));
    }
    sizes.push_back(size);
    layout.path_bytes += row.relative.size();
  }
  layout.total = total;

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
  return layout;
}

Status write_snapshot_ipc(const SnapshotLayout& layout, SnapshotOutputStream::Append append,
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

// Puts the file's `size` bytes into the streamed file, refused when its length changed since it
// was inspected. A large file is copied by the kernel, which saves reading it into a buffer and
// writing it out again; where the kernel cannot copy it, it is read.
Status stream_file_exactly(const fs::path& path, uint64_t size, StreamedParticipantFile& out) {
  KW_ASSIGN_OR_RETURN(const FileDescriptor file, open_snapshot_file(path));
  if (size >= kKernelCopyMinimum) {
    KW_ASSIGN_OR_RETURN(const std::optional<uint64_t> copied, out.copy_from(file.get(), 0, size));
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

}  // namespace

Result<StagedParticipant> capture_graph_workspace_snapshot(const fs::path& workspace) {
  KW_ASSIGN_OR_RETURN(const SnapshotLayout layout, lay_out_snapshot(workspace));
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
      std::jthread hashing([&] {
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
  KW_ASSIGN_OR_RETURN(const SnapshotLayout layout, lay_out_snapshot(workspace));
  KW_ASSIGN_OR_RETURN(std::shared_ptr<StreamedParticipantFile> file,
                      StreamedParticipantFile::create(project_root));
  const auto append = [&](std::span<const uint8_t> data) { return file->write(data); };
  const auto fill = [&](uint64_t) -> Status {
    for (size_t i = 0; i < layout.rows.size(); ++i) {
      KW_TRY(stream_file_exactly(layout.rows[i].full, layout.sizes[i], *file));
    }
    return ok();
  };
  KW_TRY(write_snapshot_ipc(layout, append, fill));
  KW_TRY(file->finish());
  StagedParticipant participant;
  participant.content_sha256 = file->content_sha256();
  participant.streamed_file = std::move(file);
  return described_snapshot(std::move(participant), layout.rows.size());
}

Status hydrate_graph_workspace(std::string_view snapshot, const fs::path& workspace) {
  return hydrate_graph_workspace(snapshot, workspace, -1);
}

Status hydrate_graph_workspace(std::string_view snapshot, const fs::path& workspace,
                               int snapshot_file) {
  {
    std::error_code ec;
    fs::directory_iterator it(workspace, ec);
    if (ec) return fail(path_error("inspect graph workspace", workspace, ec));
    if (it != fs::directory_iterator()) {
      return fail(KwError::validation("graph workspace must be empty before hydration"));
    }
  }
  auto input = borrowed_buffer_reader(snapshot);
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
    for (int64_t i = 0; i < (*batch)->num_rows(); ++i) {
      if (paths.IsNull(i) || contents.IsNull(i)) {
        return fail(KwError::validation("graph snapshot contains null values"));
      }
      if (++count > kSnapshotFileLimit) {
        return fail(limit_error("graph snapshot file count exceeds limit"));
      }
      const std::string_view path = paths.GetView(i);
      if (have_previous && !(previous < path)) {
        return fail(KwError::validation("graph snapshot paths are duplicate or non-canonical"));
      }
      KW_TRY(validate_snapshot_relative_path(path));
      const std::string_view content = contents.GetView(i);
      if (content.size() > kSnapshotFileSizeLimit) {
        return fail(limit_error("graph snapshot file exceeds size limit"));
      }
      total += content.size();
      if (total > kSnapshotTotalSizeLimit) {
        return fail(limit_error("graph snapshot total size exceeds limit"));
      }
      const fs::path target = workspace / fs::path(std::string(path));
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return fail(path_error("create graph snapshot directory", target.parent_path(), ec));
      // A file stored uncompressed lies within the snapshot's bytes: with the snapshot's file
      // at hand, the kernel copies it from there.
      const bool within = content.data() >= snapshot.data() &&
                          content.data() + content.size() <= snapshot.data() + snapshot.size();
      if (snapshot_file >= 0 && within) {
        KW_TRY(write_file_range(target, snapshot_file,
                                static_cast<uint64_t>(content.data() - snapshot.data()),
                                content.size()));
      } else {
        KW_TRY(write_file_bytes(target, content));
      }
      previous.assign(path);
      have_previous = true;
    }
  }
  return ok();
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
