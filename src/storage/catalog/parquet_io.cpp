#include "storage/catalog/parquet_io.h"
#include "storage/catalog/page_cache_ahead.h"
#include "runtime/fork_module.h"
#include "runtime/fork_safe_mutex.h"
#include "runtime/overlapped.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <arrow/util/byte_size.h>
#include <arrow/util/future.h>
#include <arrow/util/thread_pool.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/file_writer.h>
#include <parquet/metadata.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>
#include <parquet/schema.h>

#include "contract/arrow_bytes.h"
#include "contract/arrow_status.h"
#include "runtime/cpu_count.h"
#include "contract/parquet_writer_pool.h"
#include "runtime/cpu_pool_threads.h"
#include "relational/parallel.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/parquet_splice.h"
#include "storage/catalog/parsed_footers.h"
#include "storage/catalog/written_bytes.h"
#include "runtime/caught_tasks.h"
#include "storage/project/file_io.h"
#include "storage/project/storage_errors.h"
#include "storage/topology/parquet_footer_merge.h"

namespace kw::storage {

namespace {

arrow::internal::ThreadPool* encoding_pool() {
  // Never destroyed: a write still running at process exit may still hand it work.
  static arrow::internal::ThreadPool* const pool = [] {
    // A topology row group has up to eight columns, and an edge load writes its property file
    // beside its edge file: with up to eight threads every column of a row group runs at once.
    const int threads = static_cast<int>(std::clamp<size_t>(runtime::usable_cpu_count(), 1, 8));
    auto made = arrow::internal::ThreadPool::Make(threads);
    if (!made.ok()) return static_cast<arrow::internal::ThreadPool*>(nullptr);
    auto* kept = std::make_unique<std::shared_ptr<arrow::internal::ThreadPool>>(*std::move(made))
                     .release();
    return kept->get();
  }();
  return pool != nullptr ? pool : arrow::internal::GetCpuThreadPool();
}

// The row groups of a file encoded at a time. Where a load writes two files at once (a table's
// rows and its properties), half the encoding threads each: a group done before the one ahead
// of it holds its encoded bytes until that one is written, so more groups in flight than
// threads only add memory (with six a file, a load of a million relationships peaked about
// 40 MiB higher on seven threads than with three, and wrote no faster). A file written alone
// keeps six in flight, which a large table needs to keep the pool busy.
size_t file_window(FileBeside beside) {
  if (beside == FileBeside::kNone) return 6;
  return static_cast<size_t>(std::max(encoding_pool()->GetCapacity() / 2, 2));
}

// The `HeldEncodingMemory` scopes alive.
std::atomic<int> held_encoding_scopes{0};

// The release tasks below still running in this process. The caller never waits for them, but
// the process's exit does: a task still ending while the libraries are torn down meets their
// state destroyed.
std::atomic<int> releases_running{0};

void wait_for_releases_at_exit() {
  // Bounded, so that an exit never hangs on a thread held elsewhere.
  for (int i = 0; i < 2000 && releases_running.load(std::memory_order_acquire) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A forked child has none of its parent's pool threads, so none of their tasks.
[[maybe_unused]] const bool g_releases_reset_in_child = runtime::on_fork_child(
    runtime::ChildReset::kThreadPool,
    [] { releases_running.store(0, std::memory_order_relaxed); });

// Registered once the pool's threads have run tasks: the libraries' state those tasks made is
// then torn down after this wait, exit handlers running in the reverse order of registration.
void wait_for_releases_at_exit_once() {
  static const bool registered = [] { return std::atexit(wait_for_releases_at_exit) == 0; }();
  static_cast<void>(registered);
}

// Has every thread of the encoding pool give back what it kept: one task per thread, each held
// until all have started so that no thread takes two, though never for long should a thread be
// busy with another write meanwhile. Nothing but the process's exit waits for them.
void release_encoding_threads_memory() {
  auto* threads = encoding_pool();
  const int count = threads->GetCapacity();
  if (count <= 1) {
    arrow::default_memory_pool()->ReleaseUnused();
    return;
  }
  wait_for_releases_at_exit_once();
  struct Meeting {
    std::mutex lock;
    std::condition_variable arrived_changed;
    int arrived = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  for (int i = 0; i < count; ++i) {
    releases_running.fetch_add(1, std::memory_order_acq_rel);
    const auto spawned = threads->Spawn([meeting, count] {
      {
        std::unique_lock lock(meeting->lock);
        ++meeting->arrived;
        meeting->arrived_changed.notify_all();
        meeting->arrived_changed.wait_for(lock, std::chrono::milliseconds(20),
                                          [&] { return meeting->arrived >= count; });
      }
      arrow::default_memory_pool()->ReleaseUnused();
      releases_running.fetch_sub(1, std::memory_order_acq_rel);
    });
    if (!spawned.ok()) {
      releases_running.fetch_sub(1, std::memory_order_acq_rel);
      break;
    }
  }
}

// The encoding pool as the writers' column tasks see it: a refused allocation inside a task ends
// it with out of memory, which the waiting writer returns.
arrow::internal::Executor* column_tasks() {
  // Never destroyed, as the pool it hands work to.
  static runtime::CaughtTasks* const tasks =
      std::make_unique<runtime::CaughtTasks>(encoding_pool(), &parquet_exception_status).release();
  return tasks;
}


int64_t total_rows(std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  int64_t rows = 0;
  for (const auto& batch : batches) rows += batch->num_rows();
  return rows;
}

// A table schema as the writer stores it: its Parquet columns and the key-value metadata that
// carries the Arrow schema. Converting and serialising it is the same work for every file of
// the schema, so it is done once per schema (the writer's settings do not vary in what the
// conversion reads).
struct ConvertedSchema {
  std::shared_ptr<arrow::Schema> arrow;
  std::shared_ptr<parquet::schema::GroupNode> root;
  std::shared_ptr<const arrow::KeyValueMetadata> key_values;
};

namespace {

struct ConvertedSchemas {
  runtime::ForkSafeMutex lock;  // "converted schemas lock"
  std::vector<std::shared_ptr<const ConvertedSchema>> entries;
  size_t next = 0;
};
// Made as the library loads and never destroyed: a write still running at process exit may still
// ask.
ConvertedSchemas& g_converted_schemas = *std::make_unique<ConvertedSchemas>().release();

}  // namespace

std::shared_ptr<const ConvertedSchema> converted_schema(
    const std::shared_ptr<arrow::Schema>& schema, const parquet::WriterProperties& properties,
    const parquet::ArrowWriterProperties& arrow_properties) {
  constexpr size_t kKept = 16;
  ConvertedSchemas* const kept = &g_converted_schemas;
  {
    std::lock_guard guard(kept->lock);
    for (const auto& entry : kept->entries) {
      if (entry->arrow == schema) return entry;
    }
    for (const auto& entry : kept->entries) {
      if (entry->arrow->Equals(*schema, /*check_metadata=*/true)) return entry;
    }
  }
  std::shared_ptr<parquet::SchemaDescriptor> descriptor;
  if (!parquet::arrow::ToParquetSchema(schema.get(), properties, arrow_properties, &descriptor)
           .ok()) {
    return nullptr;
  }
  // The stored metadata as the writer makes it, taken from a file of no rows.
  std::shared_ptr<const arrow::KeyValueMetadata> key_values;
  try {
    auto sink = arrow::io::BufferOutputStream::Create();
    if (!sink.ok()) return nullptr;
    auto writer = parquet::arrow::FileWriter::Open(
        *schema, arrow::default_memory_pool(), *sink, parquet::default_writer_properties(),
        std::make_shared<parquet::ArrowWriterProperties>(arrow_properties));
    if (!writer.ok() || !(*writer)->Close().ok()) return nullptr;
    key_values = (*writer)->metadata()->key_value_metadata();
  } catch (const std::exception&) {
    return nullptr;
  }
  auto entry = std::make_shared<const ConvertedSchema>(ConvertedSchema{
      schema, std::static_pointer_cast<parquet::schema::GroupNode>(descriptor->schema_root()),
      std::move(key_values)});
  std::lock_guard guard(kept->lock);
  if (kept->entries.size() < kKept) {
    kept->entries.push_back(entry);
  } else {
    kept->entries[kept->next] = entry;
    kept->next = (kept->next + 1) % kKept;
  }
  return entry;
}

// The Parquet writer that every table of the topology is written with. `appended` is for the
// row groups an append adds to a stored table: every statement that appends to a table publishes
// the whole grown file again (copied, hashed and flushed), so those bytes are paid on every later
// write and are packed for their size.
arrow::Result<std::unique_ptr<parquet::arrow::FileWriter>> open_writer(
    std::shared_ptr<arrow::io::OutputStream> sink, const std::shared_ptr<arrow::Schema>& schema,
    int64_t row_group_rows, bool parallel_columns = true, bool appended = false) {
  parquet::WriterProperties::Builder props;
  props.memory_pool(parquet_writer_pool());
  // Every page carries a CRC, so a damaged page fails its read instead of decoding to other rows.
  props.enable_page_checksum();
  if (row_group_rows > 0) props.max_row_group_length(row_group_rows);
  if (appended) props.compression(parquet::Compression::ZSTD);
  // Identities and dense ids are unique per row: a dictionary of them only costs a hash insert
  // per value and a larger file.
  for (const auto& field : schema->fields()) {
    const auto id = field->type()->id();
    const bool identity = id == arrow::Type::FIXED_SIZE_BINARY || id == arrow::Type::UINT64;
    // Ids, dense or given, mostly grow by small steps: delta-packed they take a bit or two a row
    // where plain or dictionary pages take eight bytes or more. The identities one statement
    // makes share their leading bytes, which split into streams of their own compress away.
    const bool delta = appended && (id == arrow::Type::UINT64 || id == arrow::Type::INT64);
    if (identity || delta) props.disable_dictionary(field->name());
    if (delta) props.encoding(field->name(), parquet::Encoding::DELTA_BINARY_PACKED);
    if (appended && id == arrow::Type::FIXED_SIZE_BINARY) {
      props.encoding(field->name(), parquet::Encoding::BYTE_STREAM_SPLIT);
    }
  }
  // Columns of a row group are encoded in parallel on a pool of the writer's own: a writer
  // called from a task of Arrow's CPU pool must not wait on that same pool.
  const auto arrow_props = parquet::ArrowWriterProperties::Builder()
                               .store_schema()
                               ->disable_compliant_nested_types()
                               ->set_use_threads(parallel_columns &&
                                                 runtime::all_threads_started(*encoding_pool()))
                               ->set_executor(column_tasks())
                               ->build();
  auto properties = props.build();
  const auto converted = converted_schema(schema, *properties, *arrow_props);
  if (converted == nullptr) {
    return parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(),
                                            std::move(sink), std::move(properties), arrow_props);
  }
  // What opening by the Arrow schema does, with the conversion it starts with done before.
  std::unique_ptr<parquet::ParquetFileWriter> base;
  PARQUET_CATCH_NOT_OK(base = parquet::ParquetFileWriter::Open(std::move(sink), converted->root,
                                                               std::move(properties),
                                                               converted->key_values));
  std::unique_ptr<parquet::arrow::FileWriter> writer;
  ARROW_RETURN_NOT_OK(parquet::arrow::FileWriter::Make(arrow::default_memory_pool(),
                                                       std::move(base), schema, arrow_props,
                                                       &writer));
  return writer;
}

// The batches go in one by one: each row group is encoded and written before the next is
// started, so no copy of the whole table is made. Row groups and pages fall where a whole-table
// write puts them, since the writer sees the same pieces in the same order.
arrow::Status write_rows(parquet::arrow::FileWriter& writer,
                         const std::shared_ptr<arrow::Schema>& schema,
                         std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  for (size_t i = 0; i < batches.size(); ++i) {
    if (!batches[i]->schema()->Equals(*schema, false)) {
      return arrow::Status::Invalid("Schema at index ", i, " was different: \n",
                                    schema->ToString(), "\nvs\n", batches[i]->schema()->ToString());
    }
  }
  for (const auto& batch : batches) {
    if (batch->num_rows() == 0) continue;
    ARROW_RETURN_NOT_OK(writer.WriteRecordBatch(*batch));
  }
  return arrow::Status::OK();
}

using Pieces = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// Where a row group's rows lie among the batches: (batch, offset, length) per slice.
struct GroupSlice {
  size_t batch = 0;
  int64_t offset = 0;
  int64_t length = 0;
};

// The slices each row group is made of when the writer is given batches of `lengths` rows one
// by one: it fills a row group up to `rows_per_group` rows and starts the next only when rows
// remain. None when a batch ends exactly where a row group does and further rows follow: the
// writer then makes an empty write into the full group, a step the slices cannot repeat.
template <typename Lengths>
std::optional<std::vector<std::vector<GroupSlice>>> group_slices(const Lengths& lengths,
                                                                 size_t count,
                                                                 int64_t rows_per_group) {
  std::vector<std::vector<GroupSlice>> groups;
  std::vector<GroupSlice> current;
  int64_t in_group = 0;
  for (size_t k = 0; k < count; ++k) {
    const int64_t n = lengths(k);
    if (n == 0) continue;
    if (in_group == rows_per_group) return std::nullopt;
    for (int64_t offset = 0; offset < n;) {
      const int64_t take = std::min(rows_per_group - in_group, n - offset);
      current.push_back({k, offset, take});
      in_group += take;
      offset += take;
      if (in_group == rows_per_group && offset < n) {
        groups.push_back(std::move(current));
        current.clear();
        in_group = 0;
      }
    }
  }
  if (!current.empty()) groups.push_back(std::move(current));
  return groups;
}

// The batches' pieces of each row group, as `group_slices` cuts them.
std::optional<std::vector<Pieces>> row_group_pieces(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches, int64_t rows_per_group) {
  const auto slices = group_slices([&](size_t k) { return batches[k]->num_rows(); },
                                   batches.size(), rows_per_group);
  if (!slices) return std::nullopt;
  std::vector<Pieces> groups;
  for (const auto& group : *slices) {
    Pieces& pieces = groups.emplace_back();
    for (const GroupSlice& slice : group) {
      pieces.push_back(batches[slice.batch]->Slice(slice.offset, slice.length));
    }
  }
  return groups;
}

// One row group written as a file of its own, with the settings of the whole write.
arrow::Result<std::shared_ptr<arrow::Buffer>> encode_row_group(
    const std::shared_ptr<arrow::Schema>& schema, const Pieces& pieces,
    const ParquetPartWriterOpener& open, arrow::MemoryPool* pool) {
  try {
    // Sized for the rows' own bytes and a little more (page headers, statistics, a dictionary
    // page, the page index), so the file seldom grows by copying itself.
    int64_t expected = int64_t{1} << 16;
    for (const auto& piece : pieces) {
      ARROW_ASSIGN_OR_RAISE(const int64_t bytes, arrow::util::ReferencedBufferSize(*piece));
      expected += bytes + bytes / 16;
    }
    ARROW_ASSIGN_OR_RAISE(auto sink, arrow::io::BufferOutputStream::Create(expected, pool));
    ARROW_ASSIGN_OR_RAISE(auto writer, open(sink));
    // The group's columns go to the sink one after the other as their pages are made: a batch
    // written in turn would be held whole in the writer's column buffers and then copied there,
    // the group's bytes twice over while it is encoded. The pages are the same either way.
    ARROW_ASSIGN_OR_RAISE(const auto table, arrow::Table::FromRecordBatches(schema, pieces));
    if (table->num_rows() > 0) ARROW_RETURN_NOT_OK(writer->WriteTable(*table, table->num_rows()));
    ARROW_RETURN_NOT_OK(writer->Close());
    return sink->Finish();
  } catch (const std::exception& e) {
    return parquet_exception_status(e);
  }
}

// Writes all of `bytes` at the descriptor's position; false on failure.
bool put_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// What is kept of an encoded row group once its rows are written.
struct WrittenPart {
  std::string metadata;
  int64_t shift = 0;
  std::vector<std::optional<std::string>> column_index;
  std::vector<std::optional<std::string>> offset_index;  // its page positions moved already
};

// Reads a part's page indexes out of its file and its row-group bytes' end; false when they do
// not lie between its row group and its footer.
bool take_indexes(std::string_view bytes, size_t footer, int64_t shift, WrittenPart& part,
                  size_t& rows_end) {
  rows_end = footer;
  const auto spans = read_part_indexes(part.metadata);
  if (!spans) return false;
  for (const auto* all : {&spans->column_index, &spans->offset_index}) {
    for (const auto& span : *all) {
      if (span) {
        rows_end = std::min(rows_end, static_cast<size_t>(std::max<int64_t>(span->offset, 0)));
      }
    }
  }
  const auto slice = [&](const IndexSpan& span) -> std::optional<std::string_view> {
    if (span.offset < static_cast<int64_t>(rows_end) || span.length < 0 ||
        span.offset + span.length > static_cast<int64_t>(footer)) {
      return std::nullopt;
    }
    return bytes.substr(static_cast<size_t>(span.offset), static_cast<size_t>(span.length));
  };
  for (const auto& span : spans->column_index) {
    std::optional<std::string> kept;
    if (span) {
      const auto found = slice(*span);
      if (!found) return false;
      kept.emplace(*found);
    }
    part.column_index.push_back(std::move(kept));
  }
  for (const auto& span : spans->offset_index) {
    std::optional<std::string> kept;
    if (span) {
      const auto found = slice(*span);
      if (!found) return false;
      kept = shifted_offset_index(*found, shift);
      if (!kept) return false;
    }
    part.offset_index.push_back(std::move(kept));
  }
  return rows_end >= 4;
}

// Writes the file with its row groups encoded at the same time, each as a file of its own: their
// row groups go out end to end as they are done, then every column index, every offset index and
// one footer, where one writer given the batches in turn puts them, in the same bytes. False,
// with the descriptor's file emptied again, when that cannot be done; the caller then writes the
// file whole, which meets whatever went wrong itself.
// The rows of row group `g`, asked for on the encoding pool's thread that encodes it.
using GroupPieces = std::function<arrow::Result<Pieces>(size_t g)>;

Result<bool> write_groups_apart(int fd, const std::filesystem::path& path,
                                const std::shared_ptr<arrow::Schema>& schema, size_t group_count,
                                int64_t row_count, const GroupPieces& pieces_of,
                                const ParquetPartWriterOpener& open,
                                const ParquetBytesObserver& written, size_t window,
                                arrow::MemoryPool* pool) {
  if (group_count < 2) return false;
  PageCacheAhead ahead(fd);
  uint64_t put_total = 0;
  const auto put = [&](std::string_view bytes, const std::shared_ptr<const void>& holder) {
    if (!put_bytes(fd, bytes)) return false;
    put_total += bytes.size();
    ahead.wrote(put_total);
    if (written) written(bytes, holder);
    return true;
  };
  auto* threads = encoding_pool();
  std::vector<arrow::Future<std::shared_ptr<arrow::Buffer>>> encoding;
  // The tasks read the caller's rows: none outlives this call, however it ends.
  struct WaitForAll {
    std::vector<arrow::Future<std::shared_ptr<arrow::Buffer>>>& futures;
    ~WaitForAll() {
      for (auto& future : futures) {
        if (future.is_valid()) future.Wait();
      }
    }
  } wait_for_all{encoding};
  encoding.reserve(group_count);
  bool usable = true;
  // `window` row groups of a file are encoded at a time, the rest of them ahead of the one being
  // written: each holds its encoder's pages and its encoded bytes until written, so the window
  // bounds the memory of a large table.
  window = std::max<size_t>(window, 1);
  // With several encoding threads, each gives back what its row group's encoding freed (the
  // encoder's pages, the sink's outgrown buffers) once it is done: left to the allocator's
  // delayed purge, what the threads of a load had freed added up to more than the row groups in
  // flight. A lone thread reuses it for the next group, and mapping it again would cost more:
  // it gives it back after the file's last group, since the statement's other work runs on other
  // threads. Under a `HeldEncodingMemory` every thread keeps it until the scope ends.
  const bool every_group =
      threads->GetCapacity() > 1 && held_encoding_scopes.load(std::memory_order_relaxed) == 0;
  const auto submit_next = [&] {
    if (!usable || encoding.size() == group_count) return;
    auto submitted =
        threads->Submit([schema, &pieces_of, g = encoding.size(), open, pool,
                         release = every_group || encoding.size() + 1 == group_count]()
                            -> arrow::Result<std::shared_ptr<arrow::Buffer>> {
          try {
            ARROW_ASSIGN_OR_RAISE(const Pieces pieces, pieces_of(g));
            auto encoded = encode_row_group(schema, pieces, open, pool);
            if (release) pool->ReleaseUnused();
            return encoded;
          } catch (const std::exception& e) {
            return parquet_exception_status(e);
          }
        });
    if (!submitted.ok()) {
      usable = false;
      return;
    }
    encoding.push_back(*std::move(submitted));
  };
  while (encoding.size() < window && usable && encoding.size() < group_count) submit_next();
  constexpr std::string_view kMagic = "PAR1";
  constexpr auto kMagicSize = static_cast<int64_t>(kMagic.size());
  std::vector<WrittenPart> parts;
  int64_t at = 0;  // bytes written
  bool touched = false;  // something was written, perhaps in part
  for (size_t k = 0; k < encoding.size(); ++k) {
    auto& future = encoding[k];
    const auto encoded = future.result();  // every task is waited for before returning
    future = {};
    submit_next();
    if (!usable || !encoded.ok()) {
      usable = false;
      continue;
    }
    const auto& buffer = *encoded;
    const std::string_view bytes(buffer->data_as<char>(), static_cast<size_t>(buffer->size()));
    const auto data_end = parquet_data_end(bytes);
    if (!data_end || !bytes.starts_with(kMagic)) {
      usable = false;
      continue;
    }
    const auto footer = static_cast<size_t>(*data_end);
    WrittenPart part;
    part.metadata = std::string(bytes.substr(footer, bytes.size() - footer - 8));
    part.shift = at == 0 ? 0 : at - kMagicSize;
    size_t rows_end = 0;
    if (!take_indexes(bytes, footer, part.shift, part, rows_end)) {
      usable = false;
      continue;
    }
    if (at == 0) {
      touched = true;
      if (!put(kMagic, nullptr)) {
        usable = false;
        continue;
      }
      at = kMagicSize;
    }
    if (!put(bytes.substr(kMagic.size(), rows_end - kMagic.size()), buffer)) {
      usable = false;
      continue;
    }
    at += static_cast<int64_t>(rows_end) - kMagicSize;
    parts.push_back(std::move(part));
  }
  if (usable) {
    // The indexes follow the row groups: every column index, then every offset index, each in
    // row-group then column order.
    std::string tail;
    std::vector<FooterPart> footers;
    for (const WrittenPart& part : parts) {
      FooterPart footer{part.metadata, part.shift, {}};
      for (const auto& index : part.column_index) {
        std::optional<IndexSpan> span;
        if (index) {
          span = IndexSpan{at + static_cast<int64_t>(tail.size()),
                           static_cast<int64_t>(index->size())};
          tail += *index;
        }
        footer.indexes.column_index.push_back(span);
      }
      footers.push_back(std::move(footer));
    }
    for (size_t k = 0; k < parts.size(); ++k) {
      for (const auto& index : parts[k].offset_index) {
        std::optional<IndexSpan> span;
        if (index) {
          span = IndexSpan{at + static_cast<int64_t>(tail.size()),
                           static_cast<int64_t>(index->size())};
          tail += *index;
        }
        footers[k].indexes.offset_index.push_back(span);
      }
    }
    const auto footer = merged_parquet_footer(footers, row_count);
    if (footer && footer->size() <= UINT32_MAX) {
      tail += *footer;
      const auto length = static_cast<uint32_t>(footer->size());
      for (int i = 0; i < 4; ++i) tail.push_back(static_cast<char>(length >> (8 * i)));
      tail.append(kMagic);
      const auto kept = std::make_shared<const std::string>(std::move(tail));
      if (put(*kept, kept)) {
        if (ahead.finish(put_total)) return true;
        return fail(KwError::system(errno, path.string() + ": " + std::strerror(errno)));
      }
    }
  }
  (void)ahead.finish(0);
  if (touched && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) {
    return fail(KwError::system(errno, path.string() + ": " + std::strerror(errno)));
  }
  return false;
}

Result<bool> write_row_groups_apart(int fd, const std::filesystem::path& path,
                                    const std::shared_ptr<arrow::Schema>& schema,
                                    std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                                    int64_t row_group_rows, const ParquetPartWriterOpener& open,
                                    const ParquetBytesObserver& written, size_t window) {
  if (row_group_rows <= 0) return false;
  const auto groups = row_group_pieces(batches, row_group_rows);
  if (!groups) return false;
  const GroupPieces pieces_of = [&](size_t g) -> arrow::Result<Pieces> { return (*groups)[g]; };
  return write_groups_apart(fd, path, schema, groups->size(), total_rows(batches), pieces_of,
                            open, written, window, arrow::default_memory_pool());
}

arrow::Status write_to(std::shared_ptr<arrow::io::OutputStream> sink,
                       const std::shared_ptr<arrow::Schema>& schema,
                       std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                       int64_t row_group_rows) {
  try {
    ARROW_ASSIGN_OR_RAISE(auto writer,
                          open_writer(sink, schema, row_group_rows,
                                      total_rows(batches) >= kParallelColumnsFromRows));
    ARROW_RETURN_NOT_OK(write_rows(*writer, schema, batches));
    ARROW_RETURN_NOT_OK(writer->Close());
    return sink->Close();
  } catch (const parquet::ParquetException& e) {
    return parquet_exception_status(e);
  }
}

// A failed write's error: memory that was refused is the statement's resource error, anything
// else a storage error naming the file.
KwError write_failure(const arrow::Status& status, const std::filesystem::path& path) {
  if (refused_memory(status)) return from_arrow(status);
  return KwError::storage(status.ToString() + " (" + path.string() + ")");
}

// The Arrow schema a reader gives a stored file depends only on its Parquet schema and its
// key-value metadata (where the Arrow schema is kept), so it is worked out once per pair: an
// append to a table of an unchanged schema does not build a reader of the stored file.
class StoredSchemas {
 public:
  std::shared_ptr<arrow::Schema> find(const parquet::FileMetaData& footer) {
    std::lock_guard guard(lock_);
    for (const Entry& entry : entries_) {
      if (same_origin(entry, footer)) return entry.arrow;
    }
    return nullptr;
  }

  void keep(const parquet::FileMetaData& footer, std::shared_ptr<arrow::Schema> arrow) {
    // A copy of the descriptor over the same (immutable) nodes: the footer itself is grown by
    // the splice.
    auto descriptor = std::make_shared<parquet::SchemaDescriptor>();
    descriptor->Init(footer.schema()->schema_root());
    std::lock_guard guard(lock_);
    for (const Entry& entry : entries_) {
      if (same_origin(entry, footer)) return;
    }
    Entry entry{std::move(descriptor), footer.key_value_metadata(), std::move(arrow)};
    if (entries_.size() < kKept) {
      entries_.push_back(std::move(entry));
    } else {
      entries_[next_] = std::move(entry);
      next_ = (next_ + 1) % kKept;
    }
  }

 private:
  static constexpr size_t kKept = 16;
  struct Entry {
    std::shared_ptr<const parquet::SchemaDescriptor> descriptor;
    std::shared_ptr<const arrow::KeyValueMetadata> key_values;
    std::shared_ptr<arrow::Schema> arrow;
  };
  static bool same_origin(const Entry& entry, const parquet::FileMetaData& footer) {
    const auto& key_values = footer.key_value_metadata();
    if ((key_values == nullptr) != (entry.key_values == nullptr)) return false;
    if (key_values != nullptr && !key_values->Equals(*entry.key_values)) return false;
    return entry.descriptor->Equals(*footer.schema());
  }

  runtime::ForkSafeMutex lock_;  // "stored schemas lock"
  std::vector<Entry> entries_;
  size_t next_ = 0;
};

// Never destroyed: a write still running at process exit may still ask.
StoredSchemas& stored_schemas() {
  static StoredSchemas* const kept = std::make_unique<StoredSchemas>().release();
  return *kept;
}
[[maybe_unused]] StoredSchemas& g_stored_schemas_at_load = stored_schemas();

// The stored footer to grow, when the file it ends can take the append: its parse (the one kept
// for these bytes when nothing else holds it) and the schema a read gives.
struct AppendFooter {
  std::shared_ptr<parquet::FileMetaData> metadata;
  std::shared_ptr<arrow::Schema> schema;
};

arrow::Result<std::optional<AppendFooter>> append_footer(
    std::string_view tail, const std::shared_ptr<arrow::Schema>& schema, int max_row_groups) {
  using Out = std::optional<AppendFooter>;
  // The splice changes the footer it is given, so a kept parse serves only when nothing else
  // holds it; the combined footer is kept in its place for the next append or read.
  const std::string_view footer = parquet_footer_bytes(tail);
  if (footer.empty()) return Out{};
  auto metadata = take_parsed_footer(footer);
  if (metadata == nullptr) {
    metadata = parquet::FileMetaData::Make(footer.data(), static_cast<int64_t>(footer.size()));
  }
  std::shared_ptr<arrow::Schema> stored_schema = stored_schemas().find(*metadata);
  if (stored_schema == nullptr) {
    // The reader is given the footer, so it reads nothing of the bytes behind it.
    auto file = parquet::ParquetFileReader::Open(borrowed_buffer_reader(tail),
                                                 parquet::default_reader_properties(), metadata);
    std::unique_ptr<parquet::arrow::FileReader> reader;
    ARROW_ASSIGN_OR_RAISE(reader, parquet::arrow::FileReader::Make(arrow::default_memory_pool(),
                                                                   std::move(file)));
    ARROW_RETURN_NOT_OK(reader->GetSchema(&stored_schema));
    stored_schemas().keep(*metadata, stored_schema);
  }
  if (stored_schema != schema && !stored_schema->Equals(*schema, /*check_metadata=*/true)) {
    return Out{};
  }
  if (metadata->num_row_groups() >= max_row_groups) return Out{};
  return Out{AppendFooter{std::move(metadata), std::move(stored_schema)}};
}

// Whether `fd` lies on ext4, whose copy in the kernel goes through a pipe a page at a time: a
// buffer of a megabyte read and written in turn copies there about a fifth faster. File systems
// that share or copy blocks themselves (xfs, btrfs, NFS) keep the kernel's copy.
bool copies_through_buffer(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC;
}

// Copies the first `length` bytes of `from` to the start of `to`: in the kernel where that is the
// faster way, else (and where the kernel cannot copy between these files) through a buffer.
arrow::Status copy_file_head(int from, int to, int64_t length) {
  const bool buffered_copy = copies_through_buffer(to);
  off_t in = 0;
  off_t out = 0;
  while (!buffered_copy && in < length) {
    const ssize_t copied = ::copy_file_range(from, &in, to, &out,
                                             static_cast<size_t>(length - in), 0);
    if (copied > 0) continue;
    if (copied < 0 && errno == EINTR) continue;
    if (copied == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
        errno == EOPNOTSUPP) {
      break;
    }
    return arrow::Status::IOError("cannot copy the stored rows: ", std::strerror(errno));
  }
  constexpr int64_t kBuffered = int64_t{1} << 20;
  const auto buffered = static_cast<size_t>(std::clamp<int64_t>(length - in, 0, kBuffered));
  const auto buffer = std::make_unique_for_overwrite<char[]>(buffered);
  while (in < length) {
    const auto want = static_cast<size_t>(std::min<int64_t>(length - in, kBuffered));
    const ssize_t got = ::pread(from, buffer.get(), want, in);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      return arrow::Status::IOError("cannot read the stored rows: ",
                                    got < 0 ? std::strerror(errno) : "the file ends early");
    }
    std::string_view pending(buffer.get(), static_cast<size_t>(got));
    while (!pending.empty()) {
      const ssize_t put = ::pwrite(to, pending.data(), pending.size(), out);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        return arrow::Status::IOError("cannot copy the stored rows: ", std::strerror(errno));
      }
      pending.remove_prefix(static_cast<size_t>(put));
      out += put;
    }
    in += got;
  }
  return arrow::Status::OK();
}

// A stored table file's bytes as an append needs them: all of them when the file is small (the
// grown file is then kept whole for the next steps), else its open descriptor and its tail.
struct StoredBytes {
  std::shared_ptr<const std::string> whole;
  FileDescriptor file;
  std::string tail;
  int64_t size = 0;
  std::string_view ending() const { return whole != nullptr ? std::string_view(*whole) : tail; }
};

Result<StoredBytes> stored_bytes(const std::filesystem::path& stored,
                                 const struct stat* stored_status) {
  StoredBytes out;
  // What this process wrote last to `stored` is taken as it is while the file still shows the
  // identity it was written under.
  out.whole = stored_status != nullptr ? find_written_bytes(stored, *stored_status) : nullptr;
  if (out.whole != nullptr) {
    out.size = static_cast<int64_t>(out.whole->size());
    return out;
  }
  struct stat st {};
  auto opened = open_regular_file(stored, &st);
  if (!opened) {
    return fail(KwError::system(opened.error().code, stored.string() + ": " + opened.error().text));
  }
  out.file = std::move(*opened);
  out.size = st.st_size;
  if (static_cast<uint64_t>(st.st_size) <= kWrittenBytesFileLimit) {
    auto read = read_up_to(out.file.get(), kWrittenBytesFileLimit);
    if (!read) {
      return fail(KwError::system(read.error().code, stored.string() + ": " + read.error().text));
    }
    out.size = static_cast<int64_t>(read->size());
    out.whole = std::make_shared<const std::string>(std::move(*read));
    return out;
  }
  // The trailer tells the footer's length; the footer and four bytes before it are read.
  const auto read_at = [&](int64_t offset, size_t length) -> Result<std::string> {
    std::string bytes(length, '\0');
    size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(out.file.get(), bytes.data() + got, length - got,
                                offset + static_cast<int64_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A file that ends early is damaged, not short of memory, whatever errno last held.
        return fail(KwError::system(n < 0 ? errno : EIO, stored.string() + ": " +
                                     (n < 0 ? std::strerror(errno) : "ends early")));
      }
      got += static_cast<size_t>(n);
    }
    return bytes;
  };
  KW_ASSIGN_OR_RETURN(const std::string trailer, read_at(out.size - 8, 8));
  uint32_t footer = 0;
  std::memcpy(&footer, trailer.data(), sizeof footer);  // little-endian host
  const int64_t tail = std::min<int64_t>(out.size, int64_t{footer} + 8 + 4);
  KW_ASSIGN_OR_RETURN(out.tail, read_at(out.size - tail, static_cast<size_t>(tail)));
  return out;
}

}  // namespace

Result<bool> write_parquet_row_groups_apart(
    int fd, const std::filesystem::path& path, const std::shared_ptr<arrow::Schema>& schema,
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches, int64_t row_group_rows,
    const ParquetPartWriterOpener& open, const ParquetBytesObserver& written, size_t window) {
  return write_row_groups_apart(fd, path, schema, batches, row_group_rows, open, written, window);
}

Result<bool> write_parquet_made_row_groups_apart(
    int fd, const std::filesystem::path& path, const std::shared_ptr<arrow::Schema>& schema,
    int64_t rows, int64_t row_group_rows, const ParquetRowGroupMaker& make,
    const ParquetPartWriterOpener& open, const ParquetBytesObserver& written, size_t window,
    arrow::MemoryPool* pool) {
  if (row_group_rows <= 0 || rows <= 0) return false;
  const auto group_count = static_cast<size_t>((rows + row_group_rows - 1) / row_group_rows);
  const GroupPieces pieces_of = [&](size_t g) -> arrow::Result<Pieces> {
    const int64_t begin = static_cast<int64_t>(g) * row_group_rows;
    ARROW_ASSIGN_OR_RAISE(auto batch, make(begin, std::min(rows, begin + row_group_rows)));
    return Pieces{std::move(batch)};
  };
  return write_groups_apart(fd, path, schema, group_count, rows, pieces_of, open, written,
                            window, pool);
}

size_t parquet_encoding_threads() {
  return static_cast<size_t>(std::max(encoding_pool()->GetCapacity(), 1));
}

HeldEncodingMemory::HeldEncodingMemory() {
  held_encoding_scopes.fetch_add(1, std::memory_order_relaxed);
}

HeldEncodingMemory::~HeldEncodingMemory() {
  if (held_encoding_scopes.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    release_encoding_threads_memory();
  }
}

Status write_parquet_fd(int fd, const std::filesystem::path& path,
                        const std::shared_ptr<arrow::Schema>& schema,
                        std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                        int64_t row_group_rows, RowGroupEncoding encoding, FileBeside beside) {
  const ParquetPartWriterOpener open = [schema, row_group_rows](auto sink) {
    return open_writer(std::move(sink), schema, row_group_rows, /*parallel_columns=*/false);
  };
  auto apart = encoding == RowGroupEncoding::kApart
                   ? write_row_groups_apart(fd, path, schema, batches, row_group_rows, open, {},
                                            file_window(beside))
                   : Result<bool>(false);
  if (!apart) {
    ::close(fd);
    return fail(std::move(apart).error());
  }
  auto sink = arrow::io::FileOutputStream::Open(fd);
  if (!sink.ok()) {
    ::close(fd);
    return fail(storage_error_from_arrow(sink.status()));
  }
  const arrow::Status s =
      *apart ? (*sink)->Close() : write_to(*sink, schema, batches, row_group_rows);
  if (!s.ok()) {
    (void)(*sink)->Close();
    return fail(write_failure(s, path));
  }
  return ok();
}

Status write_made_parquet_fd(int fd, const std::filesystem::path& path,
                             const std::shared_ptr<arrow::Schema>& schema,
                             std::span<const MadeBatch> batches, int64_t row_group_rows,
                             std::vector<std::shared_ptr<arrow::RecordBatch>>* made,
                             FileBeside beside) {
  int64_t rows = 0;
  for (const MadeBatch& batch : batches) rows += batch.rows;
  const auto groups =
      row_group_rows > 0
          ? group_slices([&](size_t k) { return batches[k].rows; }, batches.size(), row_group_rows)
          : std::nullopt;
  if (groups && groups->size() >= 2) {
    const GroupPieces pieces_of = [&](size_t g) -> arrow::Result<Pieces> {
      Pieces pieces;
      for (const GroupSlice& slice : (*groups)[g]) {
        ARROW_ASSIGN_OR_RAISE(auto piece, batches[slice.batch].make(slice.offset, slice.length));
        pieces.push_back(std::move(piece));
      }
      return pieces;
    };
    const ParquetPartWriterOpener open = [schema, row_group_rows](auto sink) {
      return open_writer(std::move(sink), schema, row_group_rows, /*parallel_columns=*/false);
    };
    auto apart = write_groups_apart(fd, path, schema, groups->size(), rows, pieces_of, open, {},
                                    file_window(beside), arrow::default_memory_pool());
    if (!apart) {
      ::close(fd);
      return fail(std::move(apart).error());
    }
    if (*apart) {
      if (::close(fd) != 0) {
        return fail(KwError::system(errno, path.string() + ": " + std::strerror(errno)));
      }
      return ok();
    }
  }
  std::vector<std::shared_ptr<arrow::RecordBatch>> whole;
  for (const MadeBatch& batch : batches) {
    auto one = batch.make(0, batch.rows);
    if (!one.ok()) {
      ::close(fd);
      return fail(write_failure(one.status(), path));
    }
    whole.push_back(*std::move(one));
  }
  KW_TRY(write_parquet_fd(fd, path, schema, whole, row_group_rows, RowGroupEncoding::kInTurn,
                          beside));
  if (made != nullptr) *made = std::move(whole);
  return ok();
}

namespace {

struct WrittenSchemaAnswers {
  runtime::ForkSafeMutex lock;  // "written schema answers lock"
  std::map<std::string, bool> by_schema;
};
// Made as the library loads and never destroyed: a write still running at process exit may still
// ask.
WrittenSchemaAnswers& g_written_schema_answers =
    *std::make_unique<WrittenSchemaAnswers>().release();

}  // namespace

bool reads_back_as_written(const std::shared_ptr<arrow::Schema>& schema) {
  if (schema == nullptr) return false;
  // Tables take a handful of schemas, so the answers are few; past a bound they start over.
  constexpr size_t kKeptAnswers = 1024;
  WrittenSchemaAnswers* const kept = &g_written_schema_answers;
  const std::string key = schema->ToString(/*show_metadata=*/true);
  {
    std::lock_guard guard(kept->lock);
    if (const auto found = kept->by_schema.find(key); found != kept->by_schema.end()) {
      return found->second;
    }
  }
  const auto answer = [&]() -> bool {
    auto sink = arrow::io::BufferOutputStream::Create();
    if (!sink.ok()) return false;
    auto writer = open_writer(*sink, schema, 0, /*parallel_columns=*/false);
    if (!writer.ok() || !(*writer)->Close().ok()) return false;
    auto bytes = (*sink)->Finish();
    if (!bytes.ok()) return false;
    const std::filesystem::path name("written schema");
    auto opened = open_parquet_bytes(*bytes, name);
    if (!opened) return false;
    auto read = read_opened_parquet(*opened, name);
    return read && (*read)->schema()->Equals(*schema, /*check_metadata=*/true);
  }();
  std::lock_guard guard(kept->lock);
  if (kept->by_schema.size() >= kKeptAnswers) kept->by_schema.clear();
  kept->by_schema.emplace(key, answer);
  return answer;
}

Status write_parquet_file(const std::filesystem::path& path,
                          const std::shared_ptr<arrow::Schema>& schema,
                          std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                          int64_t row_group_rows) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(KwError::system(errno, path.string() + ": " + std::strerror(errno)));
  return write_parquet_fd(fd, path, schema, batches, row_group_rows);
}

namespace {

struct KeptSchema {
  std::shared_ptr<arrow::Schema> schema;
};

constexpr std::string_view kSchemaKeySuffix = "\x1fschema";

}  // namespace

namespace {

// The rows of the stored file's row groups from `first` on, decoded with its own schema.
arrow::Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_trailing_row_groups(
    const StoredBytes& source, const std::shared_ptr<parquet::FileMetaData>& metadata,
    int first) {
  std::shared_ptr<arrow::io::RandomAccessFile> input;
  if (source.whole != nullptr) {
    input = borrowed_buffer_reader(*source.whole);
  } else {
    // A second descriptor of its own for the reader, which closes it; reads are positioned, so
    // the copy beside them on the first one is not disturbed.
    const int copy = ::fcntl(source.file.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      return arrow::Status::IOError("cannot read the stored rows: ", std::strerror(errno));
    }
    ARROW_ASSIGN_OR_RAISE(input, arrow::io::ReadableFile::Open(copy));
  }
  // Pages are checked as every read checks them: a damaged one must fail here, not be encoded
  // again as sound rows.
  parquet::ReaderProperties pages = parquet::default_reader_properties();
  pages.set_page_checksum_verification(true);
  auto file = parquet::ParquetFileReader::Open(std::move(input), pages, metadata);
  // Read in place on this thread: the rows are few, and the caller may be a task of a pool.
  parquet::ArrowReaderProperties rows;
  rows.set_pre_buffer(false);
  std::unique_ptr<parquet::arrow::FileReader> reader;
  ARROW_ASSIGN_OR_RAISE(reader, parquet::arrow::FileReader::Make(arrow::default_memory_pool(),
                                                                 std::move(file), rows));
  std::vector<int> groups;
  for (int g = first; g < metadata->num_row_groups(); ++g) groups.push_back(g);
  ARROW_ASSIGN_OR_RAISE(const std::shared_ptr<arrow::Table> table, reader->ReadRowGroups(groups));
  arrow::TableBatchReader batches(*table);
  ARROW_ASSIGN_OR_RAISE(auto out, batches.ToRecordBatches());
  return out;
}

}  // namespace

Result<bool> append_parquet_row_groups(const std::filesystem::path& stored, int fd,
                                       const std::filesystem::path& path,
                                       const std::shared_ptr<arrow::Schema>& schema,
                                       std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                                       int max_row_groups,
                                       const struct stat* stored_status,
                                       std::optional<struct stat>* written_status_out) {
  auto source = stored_bytes(stored, stored_status);
  if (!source) {
    ::close(fd);
    return fail(std::move(source).error());
  }
  const std::string_view ending = source->ending();
  // Where the stored row data ends, counted in the whole file.
  const auto tail_end = parquet_data_end(ending);
  const int64_t data_end =
      tail_end ? *tail_end + source->size - static_cast<int64_t>(ending.size()) : 0;
  arrow::Result<std::optional<SplicedTail>> spliced;
  std::shared_ptr<arrow::Schema> read_schema;
  int64_t kept_bytes = data_end;  // of the stored file, at the start of the grown one
  try {
    spliced = [&]() -> arrow::Result<std::optional<SplicedTail>> {
      using Out = std::optional<SplicedTail>;
      if (!tail_end || data_end < 4) return Out{};
      ARROW_ASSIGN_OR_RAISE(auto footer, append_footer(ending, schema,
                                                       std::numeric_limits<int>::max()));
      if (!footer) return Out{};
      // A file at the bound keeps its leading row groups and merges the small ones behind them
      // with the new rows; only when nothing would be kept is it written anew.
      std::optional<KeptRowGroups> merge;
      std::vector<std::shared_ptr<arrow::RecordBatch>> merged;
      if (footer->metadata->num_row_groups() >= max_row_groups) {
        merge = row_groups_kept_by_merge(*footer->metadata, total_rows(batches), max_row_groups,
                                         kTopologyRowGroupRows);
        if (!merge || merge->end > data_end) return Out{};
      }
      const int64_t kept_end = merge ? merge->end : data_end;
      kept_bytes = kept_end;
      // A read of the combined file gives the stored file's schema: the splice keeps its
      // footer's schema and metadata.
      read_schema = footer->schema;
      // The stored row data goes to the new file first, copied from the stored file when it is
      // not in memory. A copy runs beside the encoding of the new rows, which are written after
      // it at their own offsets; it is waited for before the file is closed.
      arrow::Status copied;
      std::optional<runtime::Overlapped> copying;
      if (source->whole != nullptr) {
        auto put = write_all(fd, std::string_view(*source->whole).substr(0, kept_end), path);
        if (!put) return arrow::Status::IOError(put.error().text);
      } else {
        copying.emplace([&copied, from = source->file.get(), fd, kept_end] {
          copied = copy_file_head(from, fd, kept_end);
        });
      }
      // A small grown file is kept whole for the write's next steps, as its bytes are written.
      const uint64_t copy_limit =
          source->whole != nullptr && static_cast<uint64_t>(kept_end) < kWrittenBytesFileLimit
              ? kWrittenBytesFileLimit - static_cast<uint64_t>(kept_end)
              : 0;
      // The merged row groups are decoded (while the kept ones are copied, when read from disk).
      if (merge) {
        ARROW_ASSIGN_OR_RAISE(merged, read_trailing_row_groups(*source, footer->metadata,
                                                               merge->groups));
        std::vector<int> kept_groups(static_cast<size_t>(merge->groups));
        for (int g = 0; g < merge->groups; ++g) kept_groups[static_cast<size_t>(g)] = g;
        footer->metadata = footer->metadata->Subset(kept_groups);
      }
      merged.insert(merged.end(), batches.begin(), batches.end());
      std::shared_ptr<parquet::FileMetaData> metadata = footer->metadata;
      ARROW_ASSIGN_OR_RAISE(
          auto tail,
          splice_row_groups_into(
              fd, kept_end,
              [&](std::shared_ptr<arrow::io::OutputStream> sink)
                  -> arrow::Result<std::shared_ptr<parquet::FileMetaData>> {
                ARROW_ASSIGN_OR_RAISE(auto writer,
                                      open_writer(sink, schema, kTopologyRowGroupRows,
                                                  total_rows(merged) >= kParallelColumnsFromRows,
                                                  /*appended=*/true));
                ARROW_RETURN_NOT_OK(write_rows(*writer, schema, merged));
                ARROW_RETURN_NOT_OK(writer->Close());
                return writer->metadata();
              },
              metadata, copy_limit));
      if (copying) {
        copying->join();
        ARROW_RETURN_NOT_OK(copied);
      }
      if (tail) {
        const std::string_view footer_bytes(reinterpret_cast<const char*>(tail->footer->data()),
                                            static_cast<size_t>(tail->footer->size()));
        keep_parsed_footer(footer_bytes.substr(0, footer_bytes.size() - 8), std::move(metadata));
      }
      return tail;
    }();
  } catch (const std::exception& e) {
    spliced = parquet_exception_status(e);
  }
  if (!spliced.ok()) {
    ::close(fd);
    return fail(write_failure(spliced.status(), stored));
  }
  if (!*spliced) {
    ::close(fd);
    return false;
  }
  // The grown file's bytes when they are few enough to keep: the stored data, the new row
  // groups, the footer.
  std::shared_ptr<const std::string> kept;
  if (source->whole != nullptr && (*spliced)->part) {
    std::string whole;
    const auto& footer = *(*spliced)->footer;
    whole.reserve(static_cast<size_t>(kept_bytes) + (*spliced)->part->size() +
                  static_cast<size_t>(footer.size()));
    whole.append(source->whole->data(), static_cast<size_t>(kept_bytes));
    whole.append(*(*spliced)->part);
    whole.append(reinterpret_cast<const char*>(footer.data()), static_cast<size_t>(footer.size()));
    kept = std::make_shared<const std::string>(std::move(whole));
  }
  source->whole.reset();
  source->file.reset();
  // Taken before the close, which changes nothing of it: the identity the bytes are kept under.
  std::optional<struct stat>* const status_out = written_status_out;
  struct stat written_status {};
  const bool stated = ::fstat(fd, &written_status) == 0;
  const bool closed = ::close(fd) == 0;
  if (!closed) return fail(KwError::system(errno, path.string() + ": " + std::strerror(errno)));
  if (stated) {
    if (status_out != nullptr) *status_out = written_status;
    keep_written_bytes(path, written_status, std::move(kept));
    if (read_schema != nullptr) {
      FileIdentity identity = content_identity(path, written_status);
      identity.path += kSchemaKeySuffix;
      DecodedFileCache::shared().keep_derived(
          identity, std::make_shared<const KeptSchema>(KeptSchema{std::move(read_schema)}),
          sizeof(KeptSchema));
    }
  }
  return true;
}

Result<bool> table_file_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  const int error_number = errno;
  if (error_number == ENOENT) return false;
  return fail(KwError::system(error_number,
                                "cannot stat " + path.string() + ": " + std::strerror(error_number)));
}

Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> read_parquet_if_exists(
    const std::filesystem::path& path) {
  KW_ASSIGN_OR_RETURN(std::optional<OpenedParquet> opened, open_parquet_if_exists(path));
  if (!opened) return std::optional<std::shared_ptr<arrow::RecordBatch>>();
  KW_ASSIGN_OR_RETURN(auto batch, read_opened_parquet(*opened, path));
  return std::optional<std::shared_ptr<arrow::RecordBatch>>(std::move(batch));
}

namespace {

// The identity under which a file's schema is kept beside its decoded rows.
std::optional<FileIdentity> schema_identity(const std::filesystem::path& path) {
  auto identity = regular_file_identity(path);
  if (identity) identity->path += kSchemaKeySuffix;
  return identity;
}

}  // namespace

std::shared_ptr<arrow::Schema> read_parquet_schema(const std::filesystem::path& path) {
  // Files are replaced, never changed in place, so an unchanged identity names the same footer:
  // statements that only need the columns of a table do not open it again.
  auto& cache = DecodedFileCache::shared();
  const auto before = schema_identity(path);
  if (before) {
    if (const auto kept = std::static_pointer_cast<const KeptSchema>(cache.find_derived(*before))) {
      return kept->schema;
    }
  }
  auto opened = open_parquet_footer_if_exists(path);
  if (!opened || !*opened) return nullptr;
  auto schema = (*opened)->schema;
  // Kept only when the file read is still the one looked at before.
  if (before && schema_identity(path) == before) {
    cache.keep_derived(*before, std::make_shared<const KeptSchema>(KeptSchema{schema}),
                       sizeof(KeptSchema));
  }
  return schema;
}

void refile_kept_parquet_schema(const std::filesystem::path& temp,
                                const FileIdentity& target_identity) {
  auto& cache = DecodedFileCache::shared();
  FileIdentity from = target_identity;
  from.path = temp.string();
  from.path += kSchemaKeySuffix;
  auto kept = cache.find_derived(from);
  cache.forget(from.path);
  if (kept == nullptr) return;
  FileIdentity to = target_identity;
  to.path += kSchemaKeySuffix;
  cache.keep_derived(to, std::move(kept), sizeof(KeptSchema));
}

void forget_kept_parquet_schema(const std::filesystem::path& temp) {
  std::string key = temp.string();
  key += kSchemaKeySuffix;
  DecodedFileCache::shared().forget(key);
}

}  // namespace kw::storage
