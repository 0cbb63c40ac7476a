#include "storage/catalog/parquet_reading.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include <arrow/buffer.h>
#include <arrow/io/file.h>
#include <arrow/io/interfaces.h>
#include <arrow/io/memory.h>
#include <arrow/table.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/base64.h>
#include <arrow/util/key_value_metadata.h>
#include <arrow/util/thread_pool.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/exception.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>

#include "contract/arrow_status.h"
#include "relational/parallel.h"
#include "runtime/caught_tasks.h"
#include "runtime/cpu_pool_threads.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/file_utils.h"
#include "storage/catalog/parquet_pool_decode.h"
#include "storage/catalog/parsed_footers.h"
#include "storage/catalog/workspace_look.h"
#include "storage/project/file_io.h"
#include "storage/project/io_fault_state.h"
#include "runtime/fork_module.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// Files below this size are read synchronously, without pre-buffering.
constexpr off_t kSyncReadBytes = off_t{4} << 20;

// Names, nullability and types agree; a list item may be named "element" in the file, as the
// Parquet format's own list layout names it.
bool same_column(const arrow::Field& stored, const arrow::Field& read, bool list_item) {
  if (stored.name() != read.name() && !(list_item && read.name() == "element")) return false;
  if (stored.nullable() != read.nullable()) return false;
  const arrow::DataType& a = *stored.type();
  const arrow::DataType& b = *read.type();
  if (a.id() != b.id() || a.num_fields() != b.num_fields()) return false;
  if (a.num_fields() == 0) return a.Equals(b);
  if (a.id() == arrow::Type::FIXED_SIZE_LIST &&
      static_cast<const arrow::FixedSizeListType&>(a).list_size() !=
          static_cast<const arrow::FixedSizeListType&>(b).list_size()) {
    return false;
  }
  const bool list = a.id() == arrow::Type::LIST || a.id() == arrow::Type::LARGE_LIST ||
                    a.id() == arrow::Type::FIXED_SIZE_LIST;
  for (int i = 0; i < a.num_fields(); ++i) {
    if (!same_column(*a.field(i), *b.field(i), list)) return false;
  }
  return true;
}

// The footer keeps the column names twice: in the Parquet schema and in the stored Arrow schema.
// Neither is covered by a page checksum, so a damaged footer shows as the two disagreeing.
// `decoded_before` is the stored schema as the reader already decoded it from the footer, if it
// did.
Status check_stored_schema(const parquet::FileMetaData& meta, const arrow::Schema& schema,
                           const std::shared_ptr<arrow::Schema>& decoded_before,
                           const fs::path& path) {
  const auto damaged = [&](const std::string& why) {
    return KwError::storage(path.string() + ": damaged file footer: " + why);
  };
  // Every table of a workspace is written with its Arrow schema stored.
  const auto& kv = meta.key_value_metadata();
  const int index = kv == nullptr ? -1 : kv->FindKey("ARROW:schema");
  if (index < 0) return fail(damaged("no stored Arrow schema"));
  std::shared_ptr<arrow::Schema> stored = decoded_before;
  if (stored == nullptr) {
    auto decoded = arrow::util::base64_decode(kv->value(index));
    if (!decoded.ok()) return fail(damaged(decoded.status().ToString()));
    arrow::io::BufferReader input(arrow::Buffer::FromString(std::move(*decoded)));
    arrow::ipc::DictionaryMemo memo;
    auto read = arrow::ipc::ReadSchema(&input, &memo);
    if (!read.ok()) return fail(damaged(read.status().ToString()));
    stored = std::move(*read);
  }
  bool same = stored->num_fields() == schema.num_fields();
  for (int i = 0; same && i < schema.num_fields(); ++i) {
    same = same_column(*stored->field(i), *schema.field(i), false);
  }
  // The footer's own key-value pairs are the stored schema's metadata plus the schema itself.
  const auto& stored_meta = stored->metadata();
  const int64_t stored_pairs = stored_meta == nullptr ? 0 : stored_meta->size();
  same = same && kv->size() == stored_pairs + 1;
  for (int64_t i = 0; same && i < kv->size(); ++i) {
    if (i == index) continue;
    const int at = stored_meta->FindKey(kv->key(i));
    same = at >= 0 && stored_meta->value(at) == kv->value(i);
  }
  if (!same) return fail(damaged("the stored Arrow schema does not match the columns"));
  return ok();
}

// The bytes of a small file in one buffer. A file that shrinks while it is read yields the bytes
// it still has, and the footer checks then fail as they would on a truncated file.
Result<std::shared_ptr<arrow::io::BufferReader>> read_whole_file(const FileDescriptor& fd,
                                                                 size_t size, const fs::path& path,
                                                                 arrow::MemoryPool* pool) {
  auto buffer = arrow::AllocateResizableBuffer(static_cast<int64_t>(size), pool);
  if (!buffer.ok()) return fail(from_arrow(buffer.status(), &KwError::storage));
  uint8_t* data = (*buffer)->mutable_data();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd.get(), data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return fail(KwError::system(errno, "cannot read " + path.string() + ": " +
                                   IoError::from_errno(errno).text));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < size) {
    const arrow::Status st = (*buffer)->Resize(static_cast<int64_t>(done));
    if (!st.ok()) return fail(from_arrow(st, &KwError::storage));
  }
  return std::make_shared<arrow::io::BufferReader>(std::shared_ptr<arrow::Buffer>(std::move(*buffer)));
}

}  // namespace

Status check_rows_read(const OpenedParquet& opened, int64_t rows, const fs::path& path) {
  const int64_t expected = opened.reader->parquet_reader()->metadata()->num_rows();
  if (rows == expected) return ok();
  return fail(KwError::storage(path.string() + ": read " + std::to_string(rows) +
                               " rows where the footer counts " + std::to_string(expected)));
}

Result<FileProbe> probe_file(const fs::path& path) {
  KW_ASSIGN_OR_RETURN(const std::optional<FileDescriptor> fd, open_workspace_file(path));
  return fd ? FileProbe::kPresent : FileProbe::kMissing;
}

std::shared_ptr<arrow::RecordBatch> empty_batch(const std::shared_ptr<arrow::Schema>& schema) {
  auto batch = arrow::RecordBatch::MakeEmpty(schema);
  if (batch.ok()) return *batch;
  return arrow::RecordBatch::Make(schema, 0, std::vector<std::shared_ptr<arrow::Array>>{});
}

namespace {

// The footer of a file already at hand, read and checked as `open_parquet` does.
// `whole`: the file's bytes when they are all in memory, so that a footer parsed before is not
// parsed again.
Result<OpenedParquet> open_parquet_source(std::shared_ptr<arrow::io::RandomAccessFile> file,
                                          const fs::path& path, bool with_page_index,
                                          bool small, arrow::MemoryPool* pool = nullptr,
                                          std::string_view whole = {});

}  // namespace

Result<OpenedParquet> open_parquet(const fs::path& path, bool with_page_index, bool in_place) {
  KW_ASSIGN_OR_RETURN(std::optional<OpenedParquet> opened,
                      open_parquet_if_exists(path, with_page_index, in_place));
  if (!opened) {
    return fail(KwError::storage("cannot open " + path.string() + ": " +
                                 IoError::from_errno(ENOENT).text));
  }
  return std::move(*opened);
}

Result<std::optional<OpenedParquet>> open_parquet_if_exists(const fs::path& path,
                                                            bool with_page_index, bool in_place,
                                                            arrow::MemoryPool* pool) {
  if (pool == nullptr) pool = arrow::default_memory_pool();
  KW_ASSIGN_OR_RETURN(std::optional<FileDescriptor> fd, open_workspace_file(path));
  if (!fd) return std::optional<OpenedParquet>();
  struct stat info {};
  const bool stated = ::fstat(fd->get(), &info) == 0;
  const bool whole = stated && info.st_size < kSyncReadBytes;
  const bool small = in_place || whole;
  std::shared_ptr<arrow::io::RandomAccessFile> file;
  std::string_view bytes;
  if (whole) {
    // One read of the whole file serves the footer and every column chunk as slices of one
    // buffer, instead of a read and an allocation per chunk.
    KW_ASSIGN_OR_RETURN(auto buffered,
                        read_whole_file(*fd, static_cast<size_t>(info.st_size), path, pool));
    bytes = std::string_view(*buffered->buffer());
    file = std::move(buffered);
  } else {
    auto opened = arrow::io::ReadableFile::Open(fd->release(), pool);
    if (!opened.ok()) return fail(from_arrow(opened.status(), &KwError::storage));
    file = std::move(*opened);
  }
  KW_ASSIGN_OR_RETURN(OpenedParquet opened, open_parquet_source(std::move(file), path,
                                                                with_page_index, small, pool,
                                                                bytes));
  return std::optional<OpenedParquet>(std::move(opened));
}

Result<std::optional<OpenedParquet>> open_parquet_footer_if_exists(const fs::path& path) {
  KW_ASSIGN_OR_RETURN(std::optional<FileDescriptor> fd, open_workspace_file(path));
  if (!fd) return std::optional<OpenedParquet>();
  auto opened = arrow::io::ReadableFile::Open(fd->release(), arrow::default_memory_pool());
  if (!opened.ok()) return fail(from_arrow(opened.status(), &KwError::storage));
  KW_ASSIGN_OR_RETURN(OpenedParquet parsed,
                      open_parquet_source(std::move(*opened), path, false, /*small=*/true));
  return std::optional<OpenedParquet>(std::move(parsed));
}

Result<OpenedParquet> open_parquet_bytes(const std::shared_ptr<arrow::Buffer>& bytes,
                                         const fs::path& name) {
  const std::string_view whole = bytes == nullptr ? std::string_view() : std::string_view(*bytes);
  return open_parquet_source(std::make_shared<arrow::io::BufferReader>(bytes), name, false, true,
                             nullptr, whole);
}

namespace {

Result<OpenedParquet> open_parquet_source(std::shared_ptr<arrow::io::RandomAccessFile> file,
                                          const fs::path& path, bool with_page_index,
                                          bool small, arrow::MemoryPool* pool,
                                          std::string_view whole) {
  try {
    parquet::ReaderProperties props = pool != nullptr ? parquet::ReaderProperties(pool)
                                                      : parquet::default_reader_properties();
    props.set_page_checksum_verification(true);
    parquet::arrow::FileReaderBuilder builder;
    if (pool != nullptr) builder.memory_pool(pool);
    const std::string_view footer = parquet_footer_bytes(whole);
    auto parsed = find_parsed_footer(footer);
    const bool parse = parsed == nullptr;
    arrow::Status st = builder.Open(file, props, std::move(parsed));
    if (!st.ok()) return fail(from_arrow(st, &KwError::storage));
    parquet::ArrowReaderProperties arrow_props;
    arrow_props.set_batch_size(64 * 1024);
    // Pre-buffering hands the column chunks to the I/O pool; a small file is read faster in
    // place on the caller's thread.
    if (small) arrow_props.set_pre_buffer(false);
    // The pool's reads for pre-buffering end with out of memory when refused it, not the process.
    arrow_props.set_io_context(arrow::io::IOContext(
        pool != nullptr ? pool : arrow::default_memory_pool(), runtime::caught_io_tasks()));
    builder.properties(arrow_props);
    if (with_page_index) {
      // Loading the page index up front lets the dense layout be proved from metadata alone.
      auto page_index = builder.raw_reader()->GetPageIndexReader();
      (void)page_index;
    }
    auto reader = builder.Build();
    if (!reader.ok()) return fail(from_arrow(reader.status(), &KwError::storage));
    // The reader decoded the schema into its manifest when it was built; asking it again would
    // decode the footer's schema twice more.
    const auto& manifest = (*reader)->manifest();
    const auto& meta = *(*reader)->parquet_reader()->metadata();
    arrow::FieldVector fields;
    fields.reserve(manifest.schema_fields.size());
    for (const auto& field : manifest.schema_fields) fields.push_back(field.field);
    std::shared_ptr<arrow::Schema> schema = arrow::schema(
        std::move(fields), manifest.origin_schema != nullptr ? manifest.origin_schema->metadata()
                                                             : meta.key_value_metadata());
    KW_TRY(check_stored_schema(meta, *schema, manifest.origin_schema, path));
    if (parse) keep_parsed_footer(footer, (*reader)->parquet_reader()->metadata());
    return OpenedParquet{std::move(*reader), std::move(schema)};
  } catch (const std::exception& e) {
    return fail(storage_error_from_exception(e));
  }
}

}  // namespace

std::optional<FileIdentity> regular_file_identity(const fs::path& path) {
  auto st = stat_no_follow(path);
  if (!st || entry_kind(*st) != EntryKind::kFile) return std::nullopt;
  return content_identity(path, *st);
}

std::optional<FileIdentity> looked_file_identity(const fs::path& path) {
  if (const WorkspaceLook* look = WorkspaceLook::current()) {
    if (const auto st = look->status(path.native())) {
      if (entry_kind(*st) != EntryKind::kFile) return std::nullopt;
      return content_identity(path, *st);
    }
  }
  return regular_file_identity(path);
}

Result<BatchList> read_parquet_batches(const fs::path& path,
                                       const std::shared_ptr<arrow::Schema>& fallback) {
  KW_ASSIGN_OR_RETURN(std::optional<BatchList> batches, read_parquet_batches_if_exists(path));
  if (!batches) return BatchList{empty_batch(fallback)};
  return std::move(*batches);
}

namespace {

class DecodesUnderway;
DecodesUnderway& decodes_underway();

// Whole-file reads of one unchanged file that overlap take the first one's decoding: readers of a
// large table side by side (a search's rows and its result projection) would otherwise each decode
// it, and hold it twice, whether or not the cache keeps it afterwards.
class DecodesUnderway final {
 public:
  DecodesUnderway() {
    // A child forked while a decode is underway has no thread that would finish it: it forgets
    // the parent's decodes and reads for itself.
    static_cast<void>(runtime::on_fork_lock(runtime::ForkLock::kParquetDecodes,
                                            [] { decodes_underway().lock_.lock(); },
                                            [] { decodes_underway().lock_.unlock(); }));
    static_cast<void>(runtime::on_fork_child(runtime::ChildReset::kParquetDecodes,
                                             [] { decodes_underway().underway_.clear(); }));
  }

  struct Decode {
    FileIdentity identity;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::optional<BatchList> batches;  // only when the file read still had `identity`
  };

  // The decode of `identity` another reader leads, or a new one the caller leads (`leads`);
  // none when a decode of another identity of the path is underway.
  std::shared_ptr<Decode> join(const FileIdentity& identity, bool& leads) {
    // Made before the map holds its place: a refused allocation must not leave an empty entry.
    auto decode = std::make_shared<Decode>();
    decode->identity = identity;
    const std::lock_guard guard(lock_);
    auto [at, added] = underway_.try_emplace(identity.path, decode);
    leads = added;
    if (!added) return at->second->identity == identity ? at->second : nullptr;
    return decode;
  }

  void finish(const std::shared_ptr<Decode>& decode, std::optional<BatchList> batches) {
    {
      const std::lock_guard guard(lock_);
      underway_.erase(decode->identity.path);
    }
    {
      const std::lock_guard guard(decode->lock);
      decode->batches = std::move(batches);
      decode->done = true;
    }
    decode->finished.notify_all();
  }

  static std::optional<BatchList> wait(Decode& decode) {
    std::unique_lock guard(decode.lock);
    decode.finished.wait(guard, [&] { return decode.done; });
    return decode.batches;
  }

 private:
  std::mutex lock_;  // "parquet decodes underway lock"
  std::map<std::string, std::shared_ptr<Decode>> underway_;
};

DecodesUnderway& decodes_underway() {
  // Never destroyed: a read may still run during static destruction.
  static DecodesUnderway* const underway = std::make_unique<DecodesUnderway>().release();
  return *underway;
}
// Made as the library loads, so that its fork handler is registered before any thread reads.
[[maybe_unused]] DecodesUnderway& g_decodes_underway_at_load = decodes_underway();

// Ends a led decode on every way out of the read, handing on the batches only when set.
class LedDecode final {
 public:
  explicit LedDecode(std::shared_ptr<DecodesUnderway::Decode> decode)
      : decode_(std::move(decode)) {}
  LedDecode(const LedDecode&) = delete;
  LedDecode& operator=(const LedDecode&) = delete;
  ~LedDecode() {
    if (decode_) decodes_underway().finish(decode_, std::move(batches_));
  }
  void hand_on(const BatchList& batches) { batches_ = batches; }

 private:
  std::shared_ptr<DecodesUnderway::Decode> decode_;
  std::optional<BatchList> batches_;
};

}  // namespace

Result<std::optional<BatchList>> read_parquet_batches_if_exists(const fs::path& path) {
  auto& cache = DecodedFileCache::shared();
  // Taken before the file is opened, so that a kept decoding always names the file it came from.
  const auto before = regular_file_identity(path);
  if (before) {
    if (auto kept = cache.find(*before)) return std::optional<BatchList>(std::move(*kept));
  }
  // Fault hooks are the calling thread's own, so such a read is never shared; nor does a thread of
  // the compute pool wait on another reader, whose decode may need that pool.
  std::optional<LedDecode> led;
  if (before && !io_fault_hook_installed() &&
      !arrow::internal::GetCpuThreadPool()->OwnsThisThread()) {
    bool leads = false;
    if (auto decode = decodes_underway().join(*before, leads)) {
      if (!leads) {
        // A failed or torn decode is not handed on: this read meets the file itself.
        if (auto batches = DecodesUnderway::wait(*decode)) {
          return std::optional<BatchList>(std::move(*batches));
        }
      } else {
        led.emplace(std::move(decode));
      }
    }
  }
  KW_ASSIGN_OR_RETURN(std::optional<OpenedParquet> opened, open_parquet_if_exists(path));
  if (!opened) return std::optional<BatchList>();
  KW_ASSIGN_OR_RETURN(auto batch, read_opened_parquet(*opened, path));
  BatchList batches{std::move(batch)};
  if (before && regular_file_identity(path) == before) {
    cache.keep(*before, batches);
    if (led) led->hand_on(batches);
  }
  return std::optional<BatchList>(std::move(batches));
}

namespace {

void add_leaves(const parquet::arrow::SchemaField& field, std::vector<int>& leaves) {
  if (field.column_index >= 0) leaves.push_back(field.column_index);
  for (const auto& child : field.children) add_leaves(child, leaves);
}

// The columns of `schema` named in `names`, in the schema's order; none when one is absent.
std::optional<std::vector<int>> named_fields(const arrow::Schema& schema,
                                             const std::vector<std::string>& names) {
  std::vector<int> fields;
  for (const auto& name : names) {
    const int i = schema.GetFieldIndex(name);
    if (i < 0) return std::nullopt;
    fields.push_back(i);
  }
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  return fields;
}

std::shared_ptr<arrow::Schema> select_fields(const arrow::Schema& schema,
                                             const std::vector<int>& fields) {
  arrow::FieldVector out;
  for (const int i : fields) out.push_back(schema.field(i));
  return arrow::schema(std::move(out), schema.metadata());
}

// The named columns from an opened file, or from `fallback` when the file is missing.
Result<std::optional<BatchList>> decode_opened_columns(
    std::optional<OpenedParquet>& found, const fs::path& path,
    const std::shared_ptr<arrow::Schema>& fallback, const std::vector<std::string>& names,
    arrow::MemoryPool* pool = nullptr) {
  if (!found) {
    const auto fields = named_fields(*fallback, names);
    if (!fields) return std::optional<BatchList>();
    return std::optional<BatchList>(BatchList{empty_batch(select_fields(*fallback, *fields))});
  }
  OpenedParquet& opened = *found;
  const auto fields = named_fields(*opened.schema, names);
  if (!fields) return std::optional<BatchList>();
  try {
    const auto& manifest = opened.reader->manifest();
    std::vector<int> leaves;
    for (const int f : *fields) {
      if (static_cast<size_t>(f) >= manifest.schema_fields.size()) return std::optional<BatchList>();
      add_leaves(manifest.schema_fields[static_cast<size_t>(f)], leaves);
    }
    // Decoded as the whole file is, columns side by side on the CPU pool, into one batch.
    KW_ASSIGN_OR_RETURN(auto batch, read_opened_parquet_leaves(opened, path, &leaves, pool));
    if (batch->num_rows() == 0) {
      return std::optional<BatchList>(BatchList{empty_batch(select_fields(*opened.schema, *fields))});
    }
    return std::optional<BatchList>(BatchList{std::move(batch)});
  } catch (const std::exception& e) {
    return fail(storage_error_from_exception(e));
  }
}

// The named columns of a whole decoded file, as a read of only those columns gives them.
std::optional<BatchList> columns_of(const std::shared_ptr<arrow::RecordBatch>& whole,
                                    const std::vector<std::string>& names) {
  const auto fields = named_fields(*whole->schema(), names);
  if (!fields) return std::nullopt;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(fields->size());
  for (const int f : *fields) columns.push_back(whole->column(f));
  return BatchList{arrow::RecordBatch::Make(select_fields(*whole->schema(), *fields),
                                            whole->num_rows(), std::move(columns))};
}

// The decoded-file cache key of a column set: the path, then the set's names sorted.
std::string column_set_key(const fs::path& path, const std::vector<std::string>& names) {
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  size_t size = path.native().size();
  for (const auto name : sorted) size += 1 + name.size();
  std::string key;
  key.reserve(size);
  key = path.native();
  for (const auto name : sorted) {
    key += '\0';
    key += name;
  }
  return key;
}

}  // namespace

Result<std::optional<BatchList>> read_parquet_columns(const fs::path& path,
                                                      const std::shared_ptr<arrow::Schema>& fallback,
                                                      const std::vector<std::string>& names) {
  KW_ASSIGN_OR_RETURN(auto sets, read_parquet_column_sets(path, fallback, {names}));
  return std::move(sets.front());
}

namespace {

// The status of a regular file small enough to be read in place; none otherwise.
std::optional<struct stat> in_place_status(const fs::path& path) {
  const auto st = stat_no_follow(path);
  if (!st || entry_kind(*st) != EntryKind::kFile || st->st_size >= kSyncReadBytes) {
    return std::nullopt;
  }
  return *st;
}

}  // namespace

bool reads_in_place(const fs::path& path) { return in_place_status(path).has_value(); }

InPlaceLook look_in_place(const fs::path& path) {
  const auto st = in_place_status(path);
  if (!st) return {};
  return {true, DecodedFileCache::shared().find(content_identity(path, *st)).has_value()};
}

Result<std::vector<std::optional<BatchList>>> read_parquet_column_sets(
    const fs::path& path, const std::shared_ptr<arrow::Schema>& fallback,
    const std::vector<std::vector<std::string>>& sets) {
  auto& cache = DecodedFileCache::shared();
  const auto before = regular_file_identity(path);
  std::vector<std::optional<BatchList>> out(sets.size());
  // The whole file kept (as a write of this process leaves it) serves every set, the same
  // columns as a set decoded from this file version: no set's key need be built and looked up.
  if (before) {
    if (auto whole = cache.find(*before); whole && whole->size() == 1) {
      for (size_t i = 0; i < sets.size(); ++i) out[i] = columns_of(whole->front(), sets[i]);
      return out;
    }
  }
  std::vector<std::optional<FileIdentity>> keys(sets.size());
  std::vector<size_t> missing;
  for (size_t i = 0; i < sets.size(); ++i) {
    if (before) {
      keys[i] = before;
      keys[i]->path = column_set_key(path, sets[i]);
      if (auto kept = cache.find(*keys[i])) {
        out[i] = std::move(*kept);
        continue;
      }
    }
    missing.push_back(i);
  }
  if (missing.empty()) return out;
  // One footer read serves every set not yet decoded. The chunks of a set are read by the
  // threads that decode them, each into a buffer given back before the next: pre-buffered on
  // the I/O pool, every chunk of the set would be read at once into fresh memory, which a new
  // process pays for page by page (twice the read's time on a machine whose idle memory went
  // back to its host).
  KW_ASSIGN_OR_RETURN(std::optional<OpenedParquet> found, open_parquet_if_exists(path, false, true));
  for (const size_t i : missing) {
    KW_ASSIGN_OR_RETURN(out[i], decode_opened_columns(found, path, fallback, sets[i]));
  }
  const auto after = before ? regular_file_identity(path) : std::nullopt;
  if (after == before && before) {
    for (const size_t i : missing) {
      if (out[i]) cache.keep(*keys[i], *out[i]);
    }
  }
  return out;
}

Result<std::optional<BatchList>> read_parquet_columns_unkept(
    const fs::path& path, const std::shared_ptr<arrow::Schema>& fallback,
    const std::vector<std::string>& names, arrow::MemoryPool* pool) {
  auto& cache = DecodedFileCache::shared();
  if (auto before = regular_file_identity(path)) {
    if (auto whole = cache.find(*before); whole && whole->size() == 1) {
      return columns_of(whole->front(), names);
    }
    before->path = column_set_key(path, names);
    if (auto kept = cache.find(*before)) return std::optional<BatchList>(std::move(*kept));
  }
  KW_ASSIGN_OR_RETURN(std::optional<OpenedParquet> found,
                      open_parquet_if_exists(path, false, false, pool));
  return decode_opened_columns(found, path, fallback, names, pool);
}

namespace {

// The fields of `schema` named in `names`, in the schema's order; names it lacks are left out.
std::vector<int> present_fields(const arrow::Schema& schema,
                                const std::vector<std::string>& names) {
  std::vector<int> fields;
  for (const auto& name : names) {
    if (const int i = schema.GetFieldIndex(name); i >= 0) fields.push_back(i);
  }
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  return fields;
}

}  // namespace

Result<bool> visit_parquet_columns(const fs::path& path, const std::vector<std::string>& names,
                                   const ParquetBatchVisit& visit) {
  if (const auto kept = cached_parquet_batches(path)) {
    for (const auto& batch : *kept) {
      const auto fields = present_fields(*batch->schema(), names);
      arrow::ArrayVector columns;
      for (const int f : fields) columns.push_back(batch->column(f));
      KW_TRY(visit(arrow::RecordBatch::Make(select_fields(*batch->schema(), fields),
                                            batch->num_rows(), std::move(columns))));
    }
    return true;
  }
  // In place: pre-buffering would read every column chunk of the file ahead of the decoding.
  KW_ASSIGN_OR_RETURN(std::optional<OpenedParquet> found,
                      open_parquet_if_exists(path, false, /*in_place=*/true));
  if (!found) return false;
  OpenedParquet& opened = *found;
  const auto fields = present_fields(*opened.schema, names);
  int64_t rows = 0;
  bool visited = false;
  try {
    const auto& manifest = opened.reader->manifest();
    std::vector<int> leaves;
    for (const int f : fields) {
      if (static_cast<size_t>(f) >= manifest.schema_fields.size()) {
        return fail(KwError::storage(path.string() + ": the footer lacks a column of its schema"));
      }
      add_leaves(manifest.schema_fields[static_cast<size_t>(f)], leaves);
    }
    // The columns of a batch are few and decoded in turn: the caller's thread may be one of the
    // CPU pool's.
    opened.reader->set_use_threads(false);
    const int groups = leaves.empty() ? 0 : opened.reader->num_row_groups();
    for (int g = 0; g < groups; ++g) {
      // A reader per row group: one over several would join the end of one to the next.
      auto made = opened.reader->GetRecordBatchReader(std::vector<int>{g}, leaves);
      if (!made.ok()) return fail(storage_error_from_arrow(made.status()));
      while (true) {
        std::shared_ptr<arrow::RecordBatch> batch;
        if (const auto st = (*made)->ReadNext(&batch); !st.ok()) {
          return fail(storage_error_from_arrow(st));
        }
        if (batch == nullptr) break;
        rows += batch->num_rows();
        visited = true;
        KW_TRY(visit(batch));
      }
    }
    if (!leaves.empty()) KW_TRY(check_rows_read(opened, rows, path));
  } catch (const std::exception& e) {
    return fail(storage_error_from_exception(e));
  }
  // A file without rows (or without any of the named columns) still shows its columns.
  if (!visited) KW_TRY(visit(empty_batch(select_fields(*opened.schema, fields))));
  return true;
}

std::optional<BatchList> cached_parquet_batches(const fs::path& path) {
  const auto identity = regular_file_identity(path);
  if (!identity) return std::nullopt;
  return DecodedFileCache::shared().find(*identity);
}

Result<std::vector<std::string>> list_parquet_stems(const fs::path& dir) {
  KW_ASSIGN_OR_RETURN(const std::vector<fs::path> files,
                      list_parquet_files(dir.parent_path(), dir.filename()));
  std::vector<std::string> stems;
  stems.reserve(files.size());
  for (const fs::path& file : files) stems.push_back(file.stem().string());
  std::sort(stems.begin(), stems.end(),
            [](const std::string& a, const std::string& b) { return a < b; });
  return stems;
}

Result<std::shared_ptr<arrow::RecordBatch>> read_opened_parquet(
    OpenedParquet& opened_file, const std::filesystem::path& path) {
  return read_opened_parquet_leaves(opened_file, path, nullptr);
}

Result<std::shared_ptr<arrow::RecordBatch>> read_opened_parquet_leaves(
    OpenedParquet& opened_file, const std::filesystem::path& path, const std::vector<int>* leaves,
    arrow::MemoryPool* pool) {
  OpenedParquet* opened = &opened_file;
  try {
    // Columns decode in parallel on Arrow's CPU pool, as pyarrow's reader does; a read made by
    // a task of that pool decodes on its own thread, since waiting there for the pool's other
    // tasks could wait for ever (and a pool that cannot start its threads is not used).
    const bool large =
        opened->reader->parquet_reader()->metadata()->num_rows() >= kParallelColumnsFromRows;
    std::shared_ptr<arrow::Table> table;
    if (large && (leaves == nullptr || !leaves->empty()) &&
        runtime::all_threads_started(*arrow::internal::GetCpuThreadPool())) {
      auto decoded =
          decode_on_cpu_pool(*opened->reader, leaves == nullptr ? std::vector<int>() : *leaves);
      if (!decoded.ok()) return fail(storage_error_from_arrow(decoded.status()));
      table = *std::move(decoded);
    }
    if (table == nullptr) {
      opened->reader->set_use_threads(false);
      auto read = leaves == nullptr ? opened->reader->ReadTable()
                                    : opened->reader->ReadTable(*leaves);
      if (!read.ok()) return fail(storage_error_from_arrow(read.status()));
      table = *std::move(read);
    }
    KW_TRY(check_rows_read(*opened, table->num_rows(), path));
    auto batch =
        table->CombineChunksToBatch(pool != nullptr ? pool : arrow::default_memory_pool());
    if (!batch.ok()) return fail(storage_error_from_arrow(batch.status()));
    return std::move(*batch);
  } catch (const std::exception& e) {
    return fail(storage_error_from_exception(e));
  }
}

}  // namespace kw::storage
