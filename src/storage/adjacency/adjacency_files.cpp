/*
 * Stores adjacency lists as Arrow IPC files, with a Parquet manifest recording what each file was
 * built from. To write one, the CSR's vectors are wrapped in place as a record batch of lists of
 * (edge id, neighbor id) structs, streamed into a temporary file in the target's directory and
 * renamed over the target. Reading copies the batches back into one CSR, while the comparison
 * routine maps the file and checks its buffers against a CSR in memory. The size calculation runs
 * the same batch layout and write options into a sink that just counts bytes, so a change to
 * either must stay shared by both. Schemas are checked before columns are cast by position.
 */
#include "storage/adjacency/adjacency_files.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/thread_pool.h>

#include "contract/arrow_status.h"
#include "storage/adjacency/adjacency_schemas.h"
#include "storage/catalog/file_utils.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/quoted_literal.h"
#include "storage/topology/staged_files.h"
#include "relational/parallel.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

KwError storage_from_arrow(const arrow::Status& status) {
  return from_arrow(status, &KwError::storage);
}

// Wraps the CSR's own lists without copying: the batch is written before the CSR goes away.
std::shared_ptr<arrow::Buffer> wrap(const std::vector<uint64_t>& values) {
  return std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(values.data()),
                                         static_cast<int64_t>(values.size() * sizeof(uint64_t)));
}

// Builds one list per row over a shared struct array of `n` entries. `offsets` must hold rows + 1
// values: with 0, 2, 2, 3 the three rows have two, zero and one entries, and `n` is 3. Nothing is
// validated here, so the callers must pass buffers whose lengths agree with `rows` and `n`.
std::shared_ptr<arrow::RecordBatch> csr_batch_of(int64_t rows, int64_t n,
                                                 std::shared_ptr<arrow::Buffer> offsets,
                                                 std::shared_ptr<arrow::Buffer> edge_ids,
                                                 std::shared_ptr<arrow::Buffer> neighbor_ids) {
  auto edges = std::make_shared<arrow::UInt64Array>(n, std::move(edge_ids));
  auto neighbors = std::make_shared<arrow::UInt64Array>(n, std::move(neighbor_ids));
  // The nested types are taken from the schema instead of being spelled out again, so the field
  // names and nullability in the arrays agree with what `same_fields` compares when the file is
  // read.
  const auto& list_type = adjacency_list_schema()->field(0)->type();
  const auto struct_type = list_type->field(0)->type();
  auto entries = std::make_shared<arrow::StructArray>(
      struct_type, n, std::vector<std::shared_ptr<arrow::Array>>{edges, neighbors});
  auto lists = std::make_shared<arrow::LargeListArray>(list_type, rows, std::move(offsets),
                                                       entries);
  return arrow::RecordBatch::Make(adjacency_list_schema(), rows, {lists});
}

// Shared by `write_csr_file` and `csr_file_size`: the predicted length holds only while both
// encode with the same options.
arrow::ipc::IpcWriteOptions csr_write_options() {
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  options.metadata_version = arrow::ipc::MetadataVersion::V5;
  return options;
}

// The batch borrows the memory of `csr`, so the CSR must stay alive and unchanged until the batch
// has been written.
Result<std::shared_ptr<arrow::RecordBatch>> csr_batch(const CsrAdjacency& csr) {
  // Offsets are written as signed 64-bit list offsets; the bits are the same below 2^63.
  for (const uint64_t offset : csr.offsets) {
    // The buffers are reinterpreted rather than converted, so an offset of 2^63 would turn into a
    // negative list offset without any error from Arrow.
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(KwError::storage("out of range integral type conversion attempted"));
    }
  }
  return csr_batch_of(static_cast<int64_t>(csr.node_count()),
                      static_cast<int64_t>(csr.edge_ids.size()), wrap(csr.offsets),
                      wrap(csr.edge_ids), wrap(csr.neighbor_ids));
}

// Zero pages standing in for a CSR's lists, writable where the caller sets a value: only the
// pages written take memory.
class ZeroPages final : public arrow::MutableBuffer {
 public:
  // Takes over the mapping at `data`, which the destructor releases; the Arrow base class does not
  // free it.
  ZeroPages(uint8_t* data, int64_t size) : arrow::MutableBuffer(data, size) {}
  ~ZeroPages() override {
    // An empty buffer has no mapping behind it, and munmap rejects a length of zero.
    if (size_ > 0) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
  }
  static Result<std::shared_ptr<ZeroPages>> make(uint64_t size) {
    // mmap fails for a length of zero, but a CSR without edges is valid input and needs an empty
    // buffer.
    if (size == 0) return std::make_shared<ZeroPages>(nullptr, 0);
    // MAP_NORESERVE asks the kernel not to set swap aside for the range, since nearly all of it
    // stays untouched.
    void* mapped = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
      return fail(storage_error_from_ec(std::error_code(errno, std::generic_category())));
    }
    return std::make_shared<ZeroPages>(static_cast<uint8_t*>(mapped), static_cast<int64_t>(size));
  }
};

// Writes the whole of `data` at `at`.
int write_at(int fd, const uint8_t* data, size_t size, off_t at) {
  // pwrite may store fewer bytes than asked, so the loop moves all three cursors by what was
  // written and goes on. It also leaves the descriptor's own file position alone, which lets
  // several threads use one descriptor at the same time. The result is 0 or an errno value.
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, at);
    // A signal that arrives before anything is written is no failure; the same range is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // No progress and no errno: reported as an I/O error, because retrying could loop forever.
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return 0;
}

// Writes in file order, as the IPC writer hands the bytes over, but a large buffer in pieces
// side by side: a single thread filling fresh page-cache pages took most of a file's write.
// Every byte lands where a sequential write puts it.
class ParallelFileSink final : public arrow::io::OutputStream {
 public:
  // The descriptor is borrowed and must refer to a file that is still empty, since positions are
  // counted from zero.
  explicit ParallelFileSink(int fd) : fd_(fd) {}
  arrow::Status Close() override {
    // The descriptor is left open on purpose: `write_csr_file` closes it and checks the result of
    // doing so.
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  // The IPC writer takes block positions for the footer from here, so this must equal the number
  // of bytes accepted so far.
  arrow::Result<int64_t> Tell() const override { return position_; }
  arrow::Status Write(const void* data, int64_t nbytes) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    const auto size = static_cast<size_t>(nbytes);
    const size_t threads =
        static_cast<size_t>(std::max(1, arrow::internal::GetCpuThreadPool()->GetCapacity()));
    // With 8 threads, a 10 MiB buffer gives min(8, 2) = 2 pieces of 5 MiB, while 7 MiB gives 1 and
    // stays on the calling thread. The division rounds down, so no piece is smaller than `kPiece`.
    const size_t pieces = std::min(threads, size / kPiece);
    int error = 0;
    if (pieces < 2) {
      error = write_at(fd_, bytes, size, position_);
    } else {
      // Each piece has its own error slot, so the threads share no variable they write to. The
      // first failure in piece order is the one reported.
      std::vector<int> errors(pieces, 0);
      (void)relational::parallel_for(pieces, pieces, [&](size_t i) -> relational::RelStatus {
        // The end of one piece is computed just like the beginning of the next, so there is
        // neither gap nor overlap: 10 bytes in 3 pieces would be 0-3, 3-6 and 6-10.
        const size_t begin = size * i / pieces;
        const size_t end = size * (i + 1) / pieces;
        errors[i] = write_at(fd_, bytes + begin, end - begin,
                             position_ + static_cast<off_t>(begin));
        return {};
      });
      for (const int e : errors) {
        if (e != 0 && error == 0) error = e;
      }
    }
    if (error != 0) return arrow::Status::IOError(std::strerror(error));
    // Moved on after all the pieces are done, because they compute their own targets from the old
    // value. A failed write leaves it where it was.
    position_ += nbytes;
    return arrow::Status::OK();
  }
  using arrow::io::OutputStream::Write;

 private:
  // Below two of these a buffer is written by the calling thread alone.
  static constexpr size_t kPiece = size_t{4} << 20;
  int fd_;
  int64_t position_ = 0;
  bool closed_ = false;
};

}  // namespace

fs::path adjacency_index_dir(const fs::path& root) { return root / "indexes" / "adjacency"; }

fs::path adjacency_manifest_path(const fs::path& root) {
  return adjacency_index_dir(root) / "index_manifest.parquet";
}

// For the type "_all" and the direction name "out" the file is "_all.out.csr".
fs::path adjacency_file_path(const fs::path& root, std::string_view relation_type,
                             AdjacencyDirection direction) {
  std::string name(relation_type);
  name += '.';
  name += direction_name(direction);
  name += ".csr";
  return adjacency_index_dir(root) / name;
}

Status write_csr_file(const fs::path& path, const CsrAdjacency& csr) {
  // Validation and the offset check come before the file system is touched, so a CSR that fails
  // them leaves neither directory nor temporary file behind.
  KW_TRY(csr.validate());
  KW_ASSIGN_OR_RETURN(const auto batch, csr_batch(csr));
  const fs::path parent = path.parent_path();
  if (parent.empty()) {
    return fail(KwError::storage("CSR path " + path.string() + " has no parent directory"));
  }
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(storage_error_from_ec(ec));
  const std::string base = path.has_filename() ? path.filename().string() : "csr";
  // The temporary is created beside the target because a rename can replace a file only within one
  // file system. Until that rename, whatever stood at `path` is unchanged.
  KW_ASSIGN_OR_RETURN(const auto created, create_unique_file(parent, base, ".tmp"));
  const int fd = created.first;
  const fs::path temp = created.second;
  const auto remove_temp = [&temp] {
    std::error_code ignored;
    fs::remove(temp, ignored);
  };
  // The steps sit in a lambda because the Arrow macros return an `arrow::Status`, which the
  // enclosing function does not. An early return also still passes through the closing and cleanup
  // below.
  const auto write = [&]() -> arrow::Status {
    auto sink = std::make_shared<ParallelFileSink>(fd);
    ARROW_ASSIGN_OR_RAISE(auto writer, arrow::ipc::MakeFileWriter(sink, adjacency_list_schema(),
                                                                  csr_write_options()));
    ARROW_RETURN_NOT_OK(writer->WriteRecordBatch(*batch));
    // Closing the writer emits the footer that lists the batches; `RecordBatchFileReader` cannot
    // open a file without it.
    ARROW_RETURN_NOT_OK(writer->Close());
    return sink->Close();
  };
  arrow::Status st = write();
  // The close comes first in the condition so that the descriptor is released after a failed write
  // too. Its own error counts because a delayed write failure may show up only here, but it does
  // not replace an earlier one.
  if (::close(fd) != 0 && st.ok()) st = arrow::Status::IOError(std::strerror(errno));
  if (!st.ok()) {
    remove_temp();
    return fail(storage_from_arrow(st));
  }
  fs::rename(temp, path, ec);
  if (ec) {
    remove_temp();
    return fail(storage_error_from_ec(ec));
  }
  return ok();
}

Result<uint64_t> csr_file_size(uint64_t node_count, uint64_t edge_count) {
  // The limit is 2^59 - 1, so (node_count + 1) * 8 and edge_count * 8 both stay below 2^62.
  // Neither the byte counts nor the casts to signed sizes can overflow.
  constexpr uint64_t kMaximum = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 16;
  if (node_count >= kMaximum || edge_count >= kMaximum) {
    return fail(KwError::storage("out of range integral type conversion attempted"));
  }
  // The file is laid out over zero pages: its length depends on the lists' lengths alone, and
  // the writer reads no more of them than the first and last offsets.
  KW_ASSIGN_OR_RETURN(auto offsets, ZeroPages::make((node_count + 1) * sizeof(uint64_t)));
  KW_ASSIGN_OR_RETURN(auto edge_ids, ZeroPages::make(edge_count * sizeof(uint64_t)));
  KW_ASSIGN_OR_RETURN(auto neighbor_ids, ZeroPages::make(edge_count * sizeof(uint64_t)));
  // Just the last offset is set: 3 nodes and 5 edges give 0, 0, 0, 5. The writer takes the number
  // of entries to emit from the last offset minus the first, so with zero here the edges would be
  // missing from the length.
  reinterpret_cast<uint64_t*>(offsets->mutable_data())[node_count] = edge_count;
  const auto batch = csr_batch_of(static_cast<int64_t>(node_count),
                                  static_cast<int64_t>(edge_count), offsets, edge_ids,
                                  neighbor_ids);
  // Counts the bytes written to it and stores none of them.
  auto sink = std::make_shared<arrow::io::MockOutputStream>();
  const arrow::Status st = [&]() -> arrow::Status {
    ARROW_ASSIGN_OR_RAISE(auto writer, arrow::ipc::MakeFileWriter(sink, adjacency_list_schema(),
                                                                  csr_write_options()));
    ARROW_RETURN_NOT_OK(writer->WriteRecordBatch(*batch));
    return writer->Close();
  }();
  if (!st.ok()) return fail(storage_from_arrow(st));
  return static_cast<uint64_t>(sink->GetExtentBytesWritten());
}

Result<CsrAdjacency> read_csr_file(const fs::path& path) {
  auto file = arrow::io::ReadableFile::Open(path.string());
  if (!file.ok()) {
    return fail(KwError::storage("cannot open CSR file " + path.string() + ": " +
                                 file.status().ToString()));
  }
  auto reader = arrow::ipc::RecordBatchFileReader::Open(*file);
  if (!reader.ok()) {
    return fail(KwError::storage("invalid CSR file " + path.string() + ": " +
                                 reader.status().ToString()));
  }
  const auto schema = (*reader)->schema();
  // The casts below rely on this check: they are unchecked and pick columns and struct fields by
  // position.
  if (!same_fields(*schema, *adjacency_list_schema())) {
    return fail(KwError::storage("CSR file " + path.string() + " has unexpected schema " +
                                 schema->ToString(true)));
  }
  CsrAdjacency csr;
  // A CSR has one more offset than it has rows, so a file without rows gives the single offset 0.
  csr.offsets.push_back(0);
  for (int b = 0; b < (*reader)->num_record_batches(); ++b) {
    auto batch = (*reader)->ReadRecordBatch(b);
    if (!batch.ok()) return fail(storage_from_arrow(batch.status()));
    // A damaged file may carry offsets that point outside its buffers.
    const arrow::Status valid = (*batch)->ValidateFull();
    if (!valid.ok()) return fail(storage_from_arrow(valid));
    const auto& lists = static_cast<const arrow::LargeListArray&>(*(*batch)->column(0));
    const auto& entries = static_cast<const arrow::StructArray&>(*lists.values());
    const auto& edges = static_cast<const arrow::UInt64Array&>(*entries.field(0));
    const auto& neighbors = static_cast<const arrow::UInt64Array&>(*entries.field(1));
    const int64_t* raw_offsets = lists.raw_value_offsets();
    const int64_t rows = lists.length();
    if (rows > 0) {
      // The first offset need not be zero. Entries in front of it belong to no row and are left
      // out of the copy.
      const int64_t first = raw_offsets[0];
      const int64_t last = raw_offsets[rows];
      if (b == 0) {  // later batches grow the lists geometrically
        csr.edge_ids.reserve(static_cast<size_t>(last - first));
        csr.neighbor_ids.reserve(static_cast<size_t>(last - first));
        csr.offsets.reserve(static_cast<size_t>(rows) + 1);
      }
      const uint64_t* e = edges.raw_values();
      const uint64_t* nb = neighbors.raw_values();
      csr.edge_ids.insert(csr.edge_ids.end(), e + first, e + last);
      csr.neighbor_ids.insert(csr.neighbor_ids.end(), nb + first, nb + last);
      // Rebases the batch onto the rows already read. If the offsets so far end in 5 and this
      // batch has 4, 6, 7, then `first` is 4 and the values added are 7 and 8. The batch's own
      // first offset is not added, as it would repeat the 5.
      const uint64_t base = csr.offsets.back();
      for (int64_t j = 1; j <= rows; ++j) {
        csr.offsets.push_back(base + static_cast<uint64_t>(raw_offsets[j] - first));
      }
    }
  }
  // The batches were checked one by one; this checks the joined lists against the CSR's own rules.
  KW_TRY(csr.validate());
  return csr;
}

namespace {

// Whether the `n` words at `a` and `b` are equal, compared in pieces on the CPU pool: a file
// just written has its mapped pages faulted in by several threads at once.
bool same_words(const void* a, const void* b, uint64_t n) {
  // A piece is 2^18 words, which is 2 MiB.
  constexpr size_t kPieceWords = size_t{1} << 18;
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  std::atomic<bool> differs = false;
  relational::parallel_ranges(static_cast<size_t>(n), kPieceWords, [&](size_t from, size_t to) {
    // Once a difference is known, the remaining pieces are skipped. Relaxed order is enough, since
    // a thread that sees the flag late merely compares one piece too many.
    if (differs.load(std::memory_order_relaxed)) return;
    const size_t at = from * sizeof(uint64_t);
    if (std::memcmp(x + at, y + at, (to - from) * sizeof(uint64_t)) != 0) differs = true;
  });
  return !differs;
}

}  // namespace

bool csr_file_holds(const fs::path& path, const CsrAdjacency& csr) {
  const uint64_t rows = csr.node_count();
  const uint64_t n = csr.edge_ids.size();
  // A CSR without rows gets the "could not be compared" answer. The row test comes first so that
  // the last offset is looked at only when there are rows, and the length tests keep the
  // comparisons below inside the CSR's vectors.
  if (rows == 0 || csr.offsets.back() != n || csr.neighbor_ids.size() != n) return false;
  auto file = arrow::io::MemoryMappedFile::Open(path.string(), arrow::io::FileMode::READ);
  if (!file.ok()) return false;
  auto reader = arrow::ipc::RecordBatchFileReader::Open(*file);
  // `write_csr_file` makes one batch. With several, each would carry offsets of its own, which
  // cannot be compared word for word with the CSR's even when the file reads back equal.
  if (!reader.ok() || (*reader)->num_record_batches() != 1 ||
      !same_fields(*(*reader)->schema(), *adjacency_list_schema())) {
    return false;
  }
  auto batch = (*reader)->ReadRecordBatch(0);
  // The cheaper check of the structure is enough here: the values of the offsets are not followed,
  // just compared with those of the CSR.
  if (!batch.ok() || !(*batch)->Validate().ok()) return false;
  const auto& lists = static_cast<const arrow::LargeListArray&>(*(*batch)->column(0));
  // Nulls are kept in a separate bitmap that the word comparison never sees, so a file with null
  // lists must be turned away here.
  if (static_cast<uint64_t>(lists.length()) != rows || lists.offset() != 0 ||
      lists.null_count() != 0) {
    return false;
  }
  const auto& entries = static_cast<const arrow::StructArray&>(*lists.values());
  const auto& edges = static_cast<const arrow::UInt64Array&>(*entries.field(0));
  const auto& neighbors = static_cast<const arrow::UInt64Array&>(*entries.field(1));
  // The struct array and both of its children can have nulls or an offset of their own, so each is
  // tested.
  for (const arrow::Array* array : {static_cast<const arrow::Array*>(&entries),
                                    static_cast<const arrow::Array*>(&edges),
                                    static_cast<const arrow::Array*>(&neighbors)}) {
    if (array->offset() != 0 || array->null_count() != 0) return false;
  }
  // More than `n` entries are accepted, because those past the last offset belong to no row and
  // `read_csr_file` drops them too. Fewer would make the comparison read past the buffer.
  if (static_cast<uint64_t>(edges.length()) < n || static_cast<uint64_t>(neighbors.length()) < n) {
    return false;
  }
  // List offsets are signed 64-bit values with the bits of the CSR's (all below 2^63).
  return same_words(lists.raw_value_offsets(), csr.offsets.data(), rows + 1) &&
         same_words(edges.raw_values(), csr.edge_ids.data(), n) &&
         same_words(neighbors.raw_values(), csr.neighbor_ids.data(), n);
}

// An empty `entries` still produces a file, with no rows. `inspect_adjacency_index` tells that
// apart from a manifest that is not there.
Status write_adjacency_manifest(const fs::path& root,
                                const std::vector<AdjacencyManifestEntry>& entries) {
  arrow::StringBuilder rel;
  arrow::StringBuilder dir;
  arrow::UInt64Builder gen;
  // The unit must stay microseconds: `built_at` is appended and read back as a plain integer
  // without conversion.
  arrow::TimestampBuilder built(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                arrow::default_memory_pool());
  arrow::UInt64Builder nodes;
  arrow::UInt64Builder edges;
  const auto append = [&]() -> arrow::Status {
    for (const auto& e : entries) {
      ARROW_RETURN_NOT_OK(rel.Append(e.relation_type));
      ARROW_RETURN_NOT_OK(dir.Append(std::string(direction_name(e.direction))));
      ARROW_RETURN_NOT_OK(gen.Append(e.topology_generation));
      ARROW_RETURN_NOT_OK(built.Append(e.built_at));
      ARROW_RETURN_NOT_OK(nodes.Append(e.node_count));
      ARROW_RETURN_NOT_OK(edges.Append(e.edge_count));
    }
    return arrow::Status::OK();
  };
  arrow::Status st = append();
  if (!st.ok()) return fail(storage_from_arrow(st));
  std::vector<std::shared_ptr<arrow::Array>> columns(6);
  // The order has to follow the fields of the manifest schema and the column numbers in
  // `read_adjacency_manifest`. The two string columns, and likewise the three integer ones, could
  // be swapped without a type error.
  arrow::ArrayBuilder* builders[] = {&rel, &dir, &gen, &built, &nodes, &edges};
  for (size_t i = 0; i < 6; ++i) {
    st = builders[i]->Finish(&columns[i]);
    if (!st.ok()) return fail(storage_from_arrow(st));
  }
  auto batch = arrow::RecordBatch::Make(adjacency_manifest_schema(),
                                        static_cast<int64_t>(entries.size()), columns);
  StagedWrites staged;
  // The table is staged in full before the commit, so an error while writing it returns before
  // anything is committed.
  KW_TRY(stage_table_file(staged, adjacency_manifest_path(root), adjacency_manifest_schema(),
                          std::span(&batch, 1)));
  return commit_staged_files(std::move(staged));
}

Result<std::vector<AdjacencyManifestEntry>> read_adjacency_manifest(const fs::path& root) {
  const fs::path path = adjacency_manifest_path(root);
  struct stat info{};
  // Tested before opening, because an index that was never built is an ordinary state and not an
  // error.
  if (::stat(path.c_str(), &info) != 0) return std::vector<AdjacencyManifestEntry>{};
  KW_ASSIGN_OR_RETURN(OpenedParquet opened, open_parquet(path));
  std::vector<AdjacencyManifestEntry> out;
  // The Parquet reader may report trouble by throwing as well as by status; both end up as storage
  // errors.
  try {
    auto reader = opened.reader->GetRecordBatchReader();
    if (!reader.ok()) return fail(storage_from_arrow(reader.status()));
    while (true) {
      std::shared_ptr<arrow::RecordBatch> batch;
      const arrow::Status st = (*reader)->ReadNext(&batch);
      if (!st.ok()) return fail(storage_from_arrow(st));
      // A null batch with an OK status marks the end of the table.
      if (batch == nullptr) break;
      // Each batch is checked before its columns are cast by position.
      if (!same_fields(*batch->schema(), *adjacency_manifest_schema())) {
        return fail(KwError::storage("adjacency manifest " + path.string() +
                                     " has unexpected schema " +
                                     batch->schema()->ToString(true)));
      }
      const auto& rel = static_cast<const arrow::StringArray&>(*batch->column(0));
      const auto& dir = static_cast<const arrow::StringArray&>(*batch->column(1));
      const auto& gen = static_cast<const arrow::UInt64Array&>(*batch->column(2));
      const auto& built = static_cast<const arrow::TimestampArray&>(*batch->column(3));
      const auto& nodes = static_cast<const arrow::UInt64Array&>(*batch->column(4));
      const auto& edges = static_cast<const arrow::UInt64Array&>(*batch->column(5));
      for (int64_t i = 0; i < batch->num_rows(); ++i) {
        AdjacencyManifestEntry entry;
        entry.relation_type = std::string(rel.GetView(i));
        const std::string_view d = dir.GetView(i);
        if (d == "out") {
          entry.direction = AdjacencyDirection::kOut;
        } else if (d == "in") {
          entry.direction = AdjacencyDirection::kIn;
        } else {
          // One unknown direction rejects the whole manifest; the entries read before it are not
          // returned.
          return fail(KwError::storage("invalid adjacency direction " + quoted_literal(d) +
                                       " (expected \"out\" or \"in\")"));
        }
        entry.topology_generation = gen.Value(i);
        entry.built_at = built.Value(i);
        entry.node_count = nodes.Value(i);
        entry.edge_count = edges.Value(i);
        out.push_back(std::move(entry));
      }
    }
  } catch (const std::exception& e) {
    return fail(storage_error_from_exception(e));
  }
  return out;
}

}  // namespace kw::storage
