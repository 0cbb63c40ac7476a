#include "storage/text/text_index_writer.h"

#include <dirent.h>
#include <xapian.h>

#include <arrow/util/thread_pool.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <thread>

#include "runtime/cpu_count.h"
#include "runtime/side_thread.h"
#include "storage/text/text_analyzer.h"
#include "storage/text/text_format.h"

namespace kw::storage {
namespace {

namespace fs = std::filesystem;
using E = SearchStorageError;

std::string hex_byte_list(const NodeUuidBytes& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i != 0) out += ", ";
    out.push_back(kHex[uuid[i] >> 4]);
    out.push_back(kHex[uuid[i] & 15]);
  }
  out.push_back(']');
  return out;
}

std::unexpected<SearchStorageError> engine_fail(std::string_view step, std::string_view what,
                                                const Xapian::Error& error) {
  return search_fail(E::build(std::string(step) + " " + std::string(kTextEngineName) + " " +
                              std::string(what) + ": " + error.get_description()));
}

// Rough in-memory cost of a pending posting in the engine's buffers.
constexpr uint64_t kPostingOverhead = 48;
// More writers than this gain little: the merge and the memory bus become the limit.
constexpr size_t kMaxTextWriters = 12;
constexpr size_t kPartsPerWriter = 3;

// The writers a build may run: no more than the CPUs this process may use (more only contend)
// and the parallelism configured for Arrow's CPU pool.
size_t text_writer_capacity() {
  const size_t cpus = runtime::usable_cpu_count();
  const size_t pool = static_cast<size_t>(std::max(1, arrow::GetCpuThreadPoolCapacity()));
  return std::min({cpus, pool, kMaxTextWriters});
}

// Writes `docs` as one database at `path`, committing whenever the buffered postings reach
// `memory_budget`. Step points only where `on_step` is given; a raised `stop` ends the part
// early (another part failed, so its result is of no use).
SearchResult<void> write_text_part(const fs::path& path, std::span<const TextDocument* const> docs,
                                   const TextSchema& schema, uint64_t memory_budget,
                                   const TextStep* on_step, const std::atomic<bool>* stop) {
  std::optional<Xapian::WritableDatabase> db;
  try {
    // The publication syncs the finished tree, so the engine's own syncs would only repeat it.
    db.emplace(path.string(), Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS |
                                  Xapian::DB_NO_TERMLIST | Xapian::DB_NO_SYNC);
    db->set_metadata(std::string(kTextSchemaMetadataKey), schema.json);
  } catch (const Xapian::Error& error) {
    return engine_fail("create", "index", error);
  }
  TextAnalyzer analyzer;
  std::map<std::string, Xapian::termcount, std::less<>> counts;
  std::string term;
  uint64_t pending_bytes = 0;
  for (const TextDocument* row : docs) {
    if (on_step != nullptr && *on_step) (*on_step)();
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return {};
    Xapian::Document document;
    const std::string uuid(reinterpret_cast<const char*>(row->node_uuid.data()), 16);
    document.set_data(uuid);
    document.add_value(kTextUuidSlot, uuid);
    // A boolean term carries no within-document frequency, so it leaves the length BM25 reads
    // to the text alone.
    document.add_boolean_term(text_uuid_term(row->node_uuid));
    for (const auto& field : schema.fields) {
      const auto value = row->values.find(field.name);
      if (value == row->values.end()) continue;
      counts.clear();
      analyzer.reset(value->second);
      // Counted by token, so a term is built once per distinct token of the field.
      while (analyzer.next()) {
        const std::string_view token = analyzer.token().text;
        if (const auto seen = counts.find(token); seen != counts.end()) {
          ++seen->second;
        } else {
          counts.emplace(std::string(token), 1);
        }
      }
      for (const auto& [token, wdf] : counts) {
        term = text_field_term(field.term_prefix, token);
        document.add_term(term, wdf);
        pending_bytes += term.size() + kPostingOverhead;
      }
    }
    try {
      db->add_document(document);
      if (pending_bytes >= memory_budget) {
        db->commit();
        pending_bytes = 0;
      }
    } catch (const Xapian::Error& error) {
      return engine_fail("add", "document", error);
    }
  }
  try {
    db->commit();
  } catch (const Xapian::Error& error) {
    return engine_fail("commit", "index", error);
  }
  try {
    db->close();
  } catch (const Xapian::Error& error) {
    return engine_fail("finish", "writer", error);
  }
  return {};
}

}  // namespace

SearchResult<void> prepare_text_build_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return search_fail(E::io("create text index directory", dir, ec.message(), ec.value()));
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    return search_fail(E::io("inspect text index directory", dir, std::strerror(errno), errno));
  }
  bool empty = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      const int error = errno;
      if (error != 0) {
        ::closedir(handle);
        return search_fail(E::io("inspect text index directory", dir, std::strerror(error), error));
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  ::closedir(handle);
  if (!empty) return search_fail(E::build("text index build directory is not empty"));
  return {};
}

namespace {

// `release`, when given, is the projection's rows, which may be freed once every part is written.
SearchResult<std::optional<TextBuildSummary>> build_parts(const fs::path& dir,
                                                          const TextProjection& projection,
                                                          const TextLimits& limits,
                                                          const TextStep& on_step,
                                                          size_t shard_documents,
                                                          std::vector<TextDocument>* release) {
  auto step = [&] {
    if (on_step) on_step();
  };
  step();
  if (projection.source_bytes > limits.text_source_bytes) {
    return search_fail(E::resource_exhausted("text_source_bytes", limits.text_source_bytes));
  }
  if (projection.rows.size() > limits.text_documents) {
    return search_fail(E::resource_exhausted("text_documents", limits.text_documents));
  }
  if (projection.properties.empty()) return std::optional<TextBuildSummary>();
  auto names = normalize_text_properties(projection.properties, limits);
  if (!names) return std::unexpected(names.error());
  if (projection.rows.empty()) return std::optional<TextBuildSummary>();
  const uint64_t rows = projection.rows.size();
  const uint64_t width = names->size();
  if (rows > UINT64_MAX / width || rows * width > limits.text_build_work) {
    return search_fail(E::resource_exhausted("text_build_work", limits.text_build_work));
  }
  if (limits.text_writer_memory_bytes < kMinTextWriterMemoryBytes) {
    return search_fail(
        E::resource_exhausted("text_writer_memory_bytes", limits.text_writer_memory_bytes));
  }
  const std::set<std::string, std::less<>> selected(names->begin(), names->end());
  std::vector<const TextDocument*> sorted;
  sorted.reserve(projection.rows.size());
  for (const auto& row : projection.rows) sorted.push_back(&row);
  const auto by_uuid = [](const TextDocument* a, const TextDocument* b) {
    return a->node_uuid < b->node_uuid;
  };
  // The row reader gives them in order already.
  if (!std::is_sorted(sorted.begin(), sorted.end(), by_uuid)) {
    std::sort(sorted.begin(), sorted.end(), by_uuid);
  }
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->node_uuid == sorted[i]->node_uuid) {
      return search_fail(E::build("text projection contains duplicate node UUIDs"));
    }
  }
  step();
  for (const TextDocument* row : sorted) {
    for (const auto& [name, value] : row->values) {
      if (!selected.contains(name)) {
        return search_fail(E::build("UUID " + hex_byte_list(row->node_uuid) +
                                    " contains an unselected text property"));
      }
    }
  }
  if (auto prepared = prepare_text_build_dir(dir); !prepared) {
    return std::unexpected(prepared.error());
  }
  auto schema = build_text_schema(*names, limits);
  if (!schema) return std::unexpected(schema.error());

  const size_t per_part = std::max<size_t>(shard_documents, 1);
  const size_t writers = std::clamp<size_t>(sorted.size() / per_part, 1, text_writer_capacity());
  // A few parts per writer, taken in turn, so a writer slowed by other work on the machine holds
  // up only its own small part instead of a whole share of the build.
  const size_t parts = writers == 1 ? 1 : std::min(sorted.size(), writers * kPartsPerWriter);
  if (parts == 1) {
    if (auto written = write_text_part(dir, sorted, *schema, limits.text_writer_memory_bytes,
                                       &on_step, nullptr);
        !written) {
      return std::unexpected(written.error());
    }
  } else {
    // Each part is a database of its own inside the build directory, removed once merged. This
    // thread writes parts too, so the build's step points are taken there; the writers in flight
    // share the memory budget.
    std::vector<fs::path> part_dirs;
    for (size_t i = 0; i < parts; ++i) part_dirs.push_back(dir / ("part-" + std::to_string(i)));
    std::vector<std::optional<SearchStorageError>> failures(parts);
    std::atomic<bool> stop{false};
    std::atomic<size_t> next_part{0};
    const uint64_t budget = limits.text_writer_memory_bytes / writers;
    const auto work = [&](const TextStep* steps) {
      while (!stop.load(std::memory_order_relaxed)) {
        const size_t i = next_part.fetch_add(1);
        if (i >= parts) return;
        const size_t begin = sorted.size() * i / parts;
        const size_t end = sorted.size() * (i + 1) / parts;
        const std::span<const TextDocument* const> docs(sorted.data() + begin, end - begin);
        auto written = write_text_part(part_dirs[i], docs, *schema, budget, steps, &stop);
        if (!written) {
          failures[i] = written.error();
          stop = true;
        }
      }
    };
    {
      std::vector<runtime::SideThread> threads;
      threads.reserve(writers - 1);
      try {
        for (size_t i = 1; i < writers; ++i) {
          threads.emplace_back(
              runtime::SideThread([&work] { work(nullptr); }));
        }
      } catch (const std::system_error&) {
        // Fewer threads only means this one writes more of the parts.
      }
      try {
        work(&on_step);
      } catch (...) {
        stop = true;
        throw;
      }
    }
    for (const auto& failure : failures) {
      if (failure) return std::unexpected(*failure);
    }
    step();
    // A million documents take seconds to free: that runs beside the merge, not after it.
    std::optional<runtime::SideThread> freeing;
    if (release != nullptr) {
      sorted = {};
      try {
        freeing.emplace([rows = std::move(*release)]() mutable { rows = {}; });
      } catch (const std::system_error&) {
        *release = {};
      }
    }
    try {
      Xapian::Database all;
      for (const auto& part : part_dirs) {
        all.add_database(Xapian::Database(part.string(), Xapian::DB_BACKEND_GLASS));
      }
      // Each part's documents follow the previous part's, so the merged ids keep the order.
      all.compact(dir.string(), Xapian::Compactor::STANDARD);
    } catch (const Xapian::Error& error) {
      return engine_fail("merge", "index parts", error);
    }
    for (const auto& part : part_dirs) {
      std::error_code ec;
      fs::remove_all(part, ec);
      if (ec) return search_fail(E::io("remove text index part", part, ec.message(), ec.value()));
    }
  }
  step();
  auto bytes = measure_text_index(dir, limits.text_index_bytes, on_step);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<TextBuildSummary>(TextBuildSummary{rows, *bytes});
}

}  // namespace

SearchResult<std::optional<TextBuildSummary>> build_text_index(const fs::path& dir,
                                                               const TextProjection& projection,
                                                               const TextLimits& limits,
                                                               const TextStep& on_step,
                                                               size_t shard_documents) {
  return build_parts(dir, projection, limits, on_step, shard_documents, nullptr);
}

SearchResult<std::optional<TextBuildSummary>> build_text_index(const fs::path& dir,
                                                               TextProjection&& projection,
                                                               const TextLimits& limits,
                                                               const TextStep& on_step,
                                                               size_t shard_documents) {
  return build_parts(dir, projection, limits, on_step, shard_documents, &projection.rows);
}

}  // namespace kw::storage
