// What this process writes into a table file is kept in the decoded-file cache as a read of the
// file would decode it, so the first read after a write decodes nothing: like a buffer pool
// keeping the pages it wrote. Files written elsewhere are decoded and verified as before.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <span>

#include <arrow/type_fwd.h>

namespace kw::storage {

// How large a written table a write keeps the rows of: a small one only (up to 4 MiB), or any
// the decoded-file cache admits.
enum class KeptRows : uint8_t { kSmall, kAdmitted };

// The rows a read of a file written with `schema` and `batches` gives: one batch of the stored
// schema, every array copied into buffers of its own and laid out from its first element. Null
// when the rows are too large to be kept (as `kept` tells) or cannot be given in that form.
std::shared_ptr<arrow::RecordBatch> decoded_form(
    const std::shared_ptr<arrow::Schema>& schema,
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
    KeptRows kept = KeptRows::kSmall);

// Keeps the rows just written to `file` (by this process, finished and closed) under the file's
// identity now.
void keep_written_file(const std::filesystem::path& file,
                       const std::shared_ptr<arrow::Schema>& schema,
                       std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                       KeptRows kept = KeptRows::kSmall);

// The same for `file` written as the rows of `stored` followed by `batches`; kept only when the
// decoded-file cache already holds `stored` and it is small.
void keep_appended_file(const std::filesystem::path& file, const std::filesystem::path& stored,
                        const std::shared_ptr<arrow::Schema>& schema,
                        std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

// The same with the files' statuses as the caller took them (`file`'s once written, `stored`'s
// before it was read), instead of looking at the files again.
void keep_written_file(const std::filesystem::path& file,
                       const std::optional<struct stat>& file_status,
                       const std::shared_ptr<arrow::Schema>& schema,
                       std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                       KeptRows kept = KeptRows::kSmall);
void keep_appended_file(const std::filesystem::path& file,
                        const std::optional<struct stat>& file_status,
                        const std::filesystem::path& stored,
                        const std::optional<struct stat>& stored_status,
                        const std::shared_ptr<arrow::Schema>& schema,
                        std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

// After `temp` was renamed over `target`: what was kept for `temp` now names `target`.
void refile_written_file(const std::filesystem::path& temp, const std::filesystem::path& target);

// `temp` was deleted: nothing kept for it may stay.
void forget_written_file(const std::filesystem::path& temp);

}  // namespace kw::storage
