// What the command line prints: result tables as the "knotwright-cli-result/1" envelope or an
// Arrow stream, the fixed receipts, errors as text or JSON, and the exit codes.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/portable/portable_envelopes.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"

namespace kw::cli {

inline constexpr std::string_view kCliResultContract = "knotwright-cli-result/1";
inline constexpr std::string_view kRevertPreviewContract = "knotwright-revert-preview/1";

struct ResultTable {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
};

Status write_cli_result(const ResultTable& table, bool json, std::string& out);
Status write_cli_envelope_json(const ResultTable& table, std::string& out);

struct RevertPreview {
  std::string source_manifest_sha256;
  Uuid checkpoint_uuid;
  Uuid source_generation_uuid;
  Uuid current_generation_uuid;
};

Status write_export_receipt(const api::PortableExportReceipt& receipt, bool json,
                            std::string& out);
void write_import_receipt(const api::PortableImportReceipt& receipt, bool json, std::string& out);
void write_revert_preview(const RevertPreview& preview, bool json, std::string& out);

void write_cli_json_error(std::string_view code, std::string_view message, std::string_view source,
                          std::string_view kind, std::string& err);
void write_cli_error(const KwError& error, bool json, std::string& err);

// 3 for a storage error, 2 for a validation error, 1 for any other.
int32_t exit_code_for(const KwError& error);

}  // namespace kw::cli
