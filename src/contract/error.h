#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <system_error>
#include <string_view>
#include <utility>

namespace kw {

// A region of query text; offsets are byte offsets into the UTF-8 source.
struct Span {
  uint64_t start = 0;
  uint64_t end = 0;

  std::string to_string() const;
  // The record's debug form: "Span { start: 3, end: 7 }".
  std::string debug_text() const;
  bool operator==(const Span&) const = default;
};

enum class ProjectErrorCode : uint8_t {
  kUnsupportedProjectFormat,
  kProjectUninitialized,
  kProjectCorrupt,
  kUnsupportedFilesystem,
  kWriterBusy,
  kWriteConflict,
  kRebaseExhausted,
  kIdempotencyConflict,
  kPublicationFailed,
  kUnsupportedCapabilityVersion,
  kCapabilityDisabled,
  kTransactionFailed,
  kCheckpointExists,
  kCheckpointNotFound,
  kCheckpointRegistryCorrupt,
  kReadOnlyView,
  kResourceLimit,
};

enum class ApiErrorCode : uint8_t {
  kNotFound,
  kCancelled,
  kResourceLimit,
  kPageInvalid,
  kPageSnapshotGone,
  kSchemaMismatch,
  kUnknownArgument,
  kAmbiguousProjection,
  kIdentityConflict,
  kFingerprintCollision,
  kResultNotRetained,
};

std::string_view code_string(ProjectErrorCode code);
std::string_view code_string(ApiErrorCode code);

// The one engine error. Every fallible engine operation returns a value or one of these.
class KwError final {
 public:
  enum class Kind : uint8_t {
    kNotImplemented,
    kParse,
    kBind,
    kPlan,
    kExecution,
    kProvider,
    kStorage,
    kProject,
    kApi,
    kLifecycle,
    kValidation,
    kOntology,
  };

  static KwError not_implemented(std::string_view what);
  static KwError parse(std::string message, Span span);
  static KwError bind(std::string message, Span span);
  static KwError plan(std::string message);
  static KwError plan(std::string message, Span span);
  static KwError execution(std::string message);
  static KwError provider(std::string failure_class, std::string provider, std::string model);
  static KwError storage(std::string message);
  // A failure the system reported by its error number, in `message`: an allocation it refused
  // (ENOMEM, an address-space cap among the causes) is the call's resource shortage, any other
  // failure the storage error.
  static KwError system(int error_number, std::string message);
  // The same for an error code of the system's (or the generic) category.
  static KwError system(const std::error_code& error, std::string message);
  static KwError project(ProjectErrorCode code, std::string message);
  static KwError api(ApiErrorCode code, std::string message);
  static KwError lifecycle(std::string message);
  static KwError validation(std::string message);
  static KwError ontology(std::string message);

  Kind kind() const { return kind_; }
  // The message of the variant; for Provider the failure class, for NotImplemented the fixed text.
  const std::string& message() const { return message_; }
  Span span() const { return span_; }
  ProjectErrorCode project_code() const { return static_cast<ProjectErrorCode>(code_); }
  ApiErrorCode api_code() const { return static_cast<ApiErrorCode>(code_); }
  const std::string& provider_name() const { return provider_; }
  const std::string& model_name() const { return model_; }

  // Stable machine-readable code, e.g. "KW_PLAN".
  std::string_view code() const;
  // Lower-case variant name reported by the command line beside the code.
  std::string_view kind_name() const;
  // Display form.
  std::string to_string() const;

  bool is_project(ProjectErrorCode code) const {
    return kind_ == Kind::kProject && project_code() == code;
  }
  bool is_api(ApiErrorCode code) const { return kind_ == Kind::kApi && api_code() == code; }

 private:
  KwError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  uint8_t code_ = 0;
  std::string message_;
  Span span_{};
  std::string provider_;
  std::string model_;
};

// Memory refused to a statement, wherever it was refused: the one resource error users read for
// it, never the allocator's own words.
KwError statement_out_of_memory();

std::ostream& operator<<(std::ostream& os, const KwError& error);
std::ostream& operator<<(std::ostream& os, const Span& span);

template <typename T>
using Result = std::expected<T, KwError>;
using Status = Result<void>;

inline Status ok() { return {}; }
inline std::unexpected<KwError> fail(KwError error) { return std::unexpected(std::move(error)); }

}  // namespace kw

#define KW_CONCAT_IMPL(a, b) a##b
#define KW_CONCAT(a, b) KW_CONCAT_IMPL(a, b)

// Propagates the error of a Result/Status expression.
#define KW_TRY(expr)                                                    \
  do {                                                                  \
    auto&& kw_try_result_ = (expr);                                     \
    if (!kw_try_result_) return std::unexpected(std::move(kw_try_result_).error()); \
  } while (false)

#define KW_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)               \
  auto tmp = (expr);                                           \
  if (!tmp) return std::unexpected(std::move(tmp).error());    \
  lhs = std::move(tmp).value()

// `KW_ASSIGN_OR_RETURN(auto x, f());` declares x from the value or returns the error.
#define KW_ASSIGN_OR_RETURN(lhs, expr) \
  KW_ASSIGN_OR_RETURN_IMPL(KW_CONCAT(kw_assign_result_, __COUNTER__), lhs, expr)
