#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/catalog/parquet_io.h"
#include "storage/catalog/written_files.h"

namespace kw::storage {

// The file operations a commit makes, behind one seam so that tests can make any of them fail.
class TopologyFileOps {
 public:
  virtual ~TopologyFileOps() = default;
  // Replaces `to` by `from`.
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Swaps the files `a` and `b` name, both of which exist; false, with nothing changed, where
  // the file system cannot swap names.
  virtual Result<bool> exchange(const std::filesystem::path& a, const std::filesystem::path& b);
  // A second name for an existing file.
  virtual Status link(const std::filesystem::path& existing, const std::filesystem::path& name);
  virtual Status remove(const std::filesystem::path& path);

  static TopologyFileOps& system();
};

// A finished temporary file beside the table file it is to replace.
struct StagedFile {
  std::filesystem::path temp;
  std::filesystem::path target;
};

// The files staged by one write. Dropping the list deletes every temporary file it still holds,
// so a write that stops before its commit leaves the tables as they were.
class StagedList final {
 public:
  StagedList() = default;
  StagedList(const StagedList&) = delete;
  StagedList& operator=(const StagedList&) = delete;
  StagedList(StagedList&& other) noexcept;
  StagedList& operator=(StagedList&& other) noexcept;
  ~StagedList();

  const std::vector<StagedFile>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // Takes the entries out; the caller now owns their temporary files.
  std::vector<StagedFile> release();
  void push_back(StagedFile file) { entries_.push_back(std::move(file)); }
  std::vector<StagedFile>& mutable_entries() { return entries_; }

 private:
  void discard();
  std::vector<StagedFile> entries_;
};

// The engine's other writers call it the write's staged writes.
using StagedWrites = StagedList;

// Paths compared component by component after lexical normalisation.
bool same_table_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A new temporary file "<target name>.<6 letters or digits>.tmp" beside the target, created
// exclusively, holding the batches as a Parquet file (at most 65,536 rows per row group). The
// rows are kept for the first read as `kept` tells.
Result<std::filesystem::path> write_staged_parquet(
    const std::filesystem::path& target, const std::shared_ptr<arrow::Schema>& schema,
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
    KeptRows kept = KeptRows::kSmall, FileBeside beside = FileBeside::kNone);

// The same for batches made a row group at a time as the file is encoded (see
// `write_made_parquet_fd`). Their rows are kept for the first read only where they were made
// whole.
Result<std::filesystem::path> write_staged_made_parquet(
    const std::filesystem::path& target, const std::shared_ptr<arrow::Schema>& schema,
    std::span<const MadeBatch> batches, FileBeside beside = FileBeside::kNone);

// Records a written temporary file as the staged version of `target`: replaces an earlier entry
// for the same target (deleting its file) or appends.
void record_staged_file(StagedList& staged, std::filesystem::path temp,
                        const std::filesystem::path& target);
// Writes, then records the file as `record_staged_file` does.
Status stage_table_file(StagedList& staged, const std::filesystem::path& target,
                        const std::shared_ptr<arrow::Schema>& schema,
                        std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                        KeptRows kept = KeptRows::kSmall);
// A table grown by appends holds at most this many row groups: at the bound an append merges
// its small trailing row groups with the new rows, or writes it whole again.
inline constexpr int kAppendedRowGroupLimit = 32;

// Stages `target` as its current version (this write's staged one, else the committed file)
// with `batches` added as new row groups, the stored row groups copied as they are (at
// `kAppendedRowGroupLimit`, the leading ones copied and the small ones behind them merged with
// the new rows). False, with nothing staged, when there is no current version, it has another
// schema or it is at the bound with nothing to keep.
Result<bool> stage_appended_rows(StagedList& staged, const std::filesystem::path& target,
                                 const std::shared_ptr<arrow::Schema>& schema,
                                 std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

// Writes, then appends a new entry without looking for an earlier one.
Status add_staged_table_file(StagedList& staged, const std::filesystem::path& target,
                             const std::shared_ptr<arrow::Schema>& schema,
                             std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

std::optional<std::filesystem::path> staged_path_of(const StagedList& staged,
                                                    const std::filesystem::path& target);

// Moves every staged file over its target, in list order, all or nothing: each existing target
// is first kept under a second name (its staged file's, by swapping the two names), and a
// failure at any point puts every replaced target back (and removes the ones that did not
// exist), so readers find either the whole old set of tables or the whole new one. The
// temporary files of a failed commit are deleted.
Status commit_staged_files(StagedList staged, TopologyFileOps& ops = TopologyFileOps::system());
// The same; after a failure `undone` tells whether every replaced target was put back.
Status commit_staged_files(StagedList staged, TopologyFileOps& ops, bool& undone);

// A random name "<prefix>.<6 letters or digits><suffix>" in `dir`, created exclusively with up
// to 65,536 attempts; returns the open descriptor and the path.
Result<std::pair<int, std::filesystem::path>> create_unique_file(const std::filesystem::path& dir,
                                                                 const std::string& prefix,
                                                                 const std::string& suffix);

// The table's current rows: the version staged in this write when there is one, else the
// committed file; none when neither exists.
Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> read_staged_table(
    const StagedList& staged, const std::filesystem::path& target);

// The same operations under the names the property tables and the adjacency index use.
inline std::optional<std::filesystem::path> find_staged_path(const StagedWrites& staged,
                                                             const std::filesystem::path& target) {
  return staged_path_of(staged, target);
}
// No batches when neither a staged version nor the committed file exists.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_staged_table_batches(
    const StagedWrites& staged, const std::filesystem::path& target);
// The same rows, in the parts the decoded-file cache holds them in when small appends left them
// so (several batches of one schema, in order), rather than joined into one batch: for a reader
// that takes the rows batch by batch and would otherwise copy the whole table at every append.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_staged_table_parts(
    const StagedWrites& staged, const std::filesystem::path& target);
inline Status stage_parquet_file(StagedWrites& staged, const std::filesystem::path& target,
                                 const std::shared_ptr<arrow::Schema>& schema,
                                 std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  return stage_table_file(staged, target, schema, batches);
}
inline Status commit_staged_writes(StagedWrites staged) {
  return commit_staged_files(std::move(staged));
}

}  // namespace kw::storage
