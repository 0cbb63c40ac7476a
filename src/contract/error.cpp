/*
 * Builds the engine's errors and turns them into text. Each factory fixes the kind and fills only
 * the fields that kind uses; code, kind_name and to_string then switch on the kind to give the
 * machine code, the variant name and the display text. Project and API errors also carry a code
 * number, which indexes one of the two tables below.
 */
#include "contract/error.h"

#include <cerrno>
#include <array>

namespace kw {

namespace {

// Indexed by the numeric value of ProjectErrorCode, so the order must match the enum: kWriterBusy
// is 4 and finds "KW_WRITER_BUSY". A new enumerator needs its string at the same place and a
// larger array size.
constexpr std::array<std::string_view, 17> kProjectCodes = {
    "KW_UNSUPPORTED_PROJECT_FORMAT",
    "KW_PROJECT_UNINITIALIZED",
    "KW_PROJECT_CORRUPT",
    "KW_UNSUPPORTED_FILESYSTEM",
    "KW_WRITER_BUSY",
    "KW_WRITE_CONFLICT",
    "KW_REBASE_EXHAUSTED",
    "KW_IDEMPOTENCY_CONFLICT",
    "KW_PUBLICATION_FAILED",
    "KW_UNSUPPORTED_CAPABILITY_VERSION",
    "KW_CAPABILITY_DISABLED",
    "KW_TRANSACTION_FAILED",
    "KW_CHECKPOINT_EXISTS",
    "KW_CHECKPOINT_NOT_FOUND",
    "KW_CHECKPOINT_REGISTRY_CORRUPT",
    "KW_READ_ONLY_VIEW",
    "KW_RESOURCE_LIMIT",
};

// Indexed by ApiErrorCode in the same way. "KW_RESOURCE_LIMIT" is in both tables, so that string
// alone does not tell a project error from an API one; the kind does.
constexpr std::array<std::string_view, 11> kApiCodes = {
    "KW_NOT_FOUND",          "KW_CANCELLED",          "KW_RESOURCE_LIMIT",
    "KW_PAGE_INVALID",       "KW_PAGE_SNAPSHOT_GONE", "KW_SCHEMA_MISMATCH",
    "KW_UNKNOWN_ARGUMENT",   "KW_AMBIGUOUS_PROJECTION", "KW_IDENTITY_CONFLICT",
    "KW_FINGERPRINT_COLLISION", "KW_RESULT_NOT_RETAINED",
};

}  // namespace

std::string Span::to_string() const {
  return std::to_string(start) + ".." + std::to_string(end);
}

std::string Span::debug_text() const {
  return "Span { start: " + std::to_string(start) + ", end: " + std::to_string(end) + " }";
}

// There is no bounds check: the code must be one of the declared enumerators.
std::string_view code_string(ProjectErrorCode code) {
  return kProjectCodes[static_cast<size_t>(code)];
}

std::string_view code_string(ApiErrorCode code) { return kApiCodes[static_cast<size_t>(code)]; }

KwError KwError::not_implemented(std::string_view what) {
  return KwError(Kind::kNotImplemented, std::string(what));
}
KwError KwError::parse(std::string message, Span span) {
  KwError e(Kind::kParse, std::move(message));
  e.span_ = span;
  return e;
}
KwError KwError::bind(std::string message, Span span) {
  KwError e(Kind::kBind, std::move(message));
  e.span_ = span;
  return e;
}
// Without a span the error keeps the default 0..0, which cannot be told from a real empty span at
// the start of the query.
KwError KwError::plan(std::string message) { return KwError(Kind::kPlan, std::move(message)); }
KwError KwError::plan(std::string message, Span span) {
  KwError e(Kind::kPlan, std::move(message));
  e.span_ = span;
  return e;
}
KwError KwError::execution(std::string message) {
  return KwError(Kind::kExecution, std::move(message));
}
// The failure class takes the place of the message, and to_string prints it as class=.
KwError KwError::provider(std::string failure_class, std::string provider, std::string model) {
  KwError e(Kind::kProvider, std::move(failure_class));
  e.provider_ = std::move(provider);
  e.model_ = std::move(model);
  return e;
}
KwError KwError::storage(std::string message) {
  return KwError(Kind::kStorage, std::move(message));
}
KwError KwError::system(int error_number, std::string message) {
  // A refused allocation leaves the storage kind altogether, so callers see "KW_RESOURCE_LIMIT"
  // and not "KW_IO".
  if (error_number == ENOMEM) return api(ApiErrorCode::kResourceLimit, std::move(message));
  return storage(std::move(message));
}
KwError KwError::system(const std::error_code& error, std::string message) {
  // Only these two categories are read as errno numbers. Another category may use the same number
  // for something unrelated, so its value is replaced by 0, which is not ENOMEM and gives a
  // storage error.
  const bool numbered = error.category() == std::generic_category() ||
                        error.category() == std::system_category();
  return system(numbered ? error.value() : 0, std::move(message));
}
KwError KwError::project(ProjectErrorCode code, std::string message) {
  KwError e(Kind::kProject, std::move(message));
  // Both code enums share this one byte, so the number has meaning only together with the kind.
  // That is why is_project and is_api test the kind before the code.
  e.code_ = static_cast<uint8_t>(code);
  return e;
}
KwError KwError::api(ApiErrorCode code, std::string message) {
  KwError e(Kind::kApi, std::move(message));
  e.code_ = static_cast<uint8_t>(code);
  return e;
}
KwError KwError::lifecycle(std::string message) {
  return KwError(Kind::kLifecycle, std::move(message));
}
KwError KwError::validation(std::string message) {
  return KwError(Kind::kValidation, std::move(message));
}
KwError KwError::ontology(std::string message) {
  return KwError(Kind::kOntology, std::move(message));
}

std::string_view KwError::code() const {
  switch (kind_) {
    case Kind::kNotImplemented: return "KW_NOT_IMPLEMENTED";
    case Kind::kParse: return "KW_PARSE";
    // Bind and plan errors share one code, as execution and provider errors do below; kind_name
    // still tells them apart.
    case Kind::kBind:
    case Kind::kPlan: return "KW_PLAN";
    case Kind::kExecution:
    case Kind::kProvider: return "KW_EXECUTION";
    case Kind::kStorage: return "KW_IO";
    case Kind::kProject: return code_string(project_code());
    case Kind::kApi: return code_string(api_code());
    case Kind::kLifecycle: return "KW_LIFECYCLE";
    case Kind::kValidation: return "KW_VALIDATION";
    case Kind::kOntology: return "KW_ONTOLOGY";
  }
  // Reached only if kind_ holds no declared enumerator, since each case above returns.
  return "KW_EXECUTION";
}

std::string_view KwError::kind_name() const {
  switch (kind_) {
    case Kind::kNotImplemented: return "not_implemented";
    case Kind::kParse: return "parse";
    case Kind::kBind: return "bind";
    case Kind::kPlan: return "plan";
    case Kind::kExecution: return "execution";
    case Kind::kProvider: return "provider";
    case Kind::kStorage: return "storage";
    case Kind::kProject: return "project";
    case Kind::kApi: return "api";
    case Kind::kLifecycle: return "lifecycle";
    case Kind::kValidation: return "validation";
    case Kind::kOntology: return "ontology";
  }
  return "execution";
}

// Only parse and bind errors show their span: a parse error over bytes 3 to 7 starts "parse error
// at 3..7: ". A plan error built with a span keeps it for span() but does not print it.
std::string KwError::to_string() const {
  switch (kind_) {
    case Kind::kNotImplemented: return "not implemented: " + message_;
    case Kind::kParse: return "parse error at " + span_.to_string() + ": " + message_;
    case Kind::kBind: return "bind error at " + span_.to_string() + ": " + message_;
    case Kind::kPlan: return "plan error: " + message_;
    case Kind::kExecution: return "execution error: " + message_;
    case Kind::kProvider:
      return "provider error: class=" + message_ + " provider=" + provider_ + " model=" + model_;
    case Kind::kStorage: return "storage error: " + message_;
    case Kind::kProject:
    // These two lead with the stable code instead of a worded prefix, as in "KW_CANCELLED:
    // operation was cancelled".
    case Kind::kApi: return std::string(code()) + ": " + message_;
    case Kind::kLifecycle: return "lifecycle error: " + message_;
    case Kind::kValidation: return "validation error: " + message_;
    case Kind::kOntology: return "ontology error: " + message_;
  }
  return message_;
}

std::ostream& operator<<(std::ostream& os, const KwError& error) { return os << error.to_string(); }
std::ostream& operator<<(std::ostream& os, const Span& span) { return os << span.to_string(); }

// The text is fixed and takes no detail from the caller, so an allocation refused in Arrow reads
// the same as one refused elsewhere.
KwError statement_out_of_memory() {
  return KwError::api(ApiErrorCode::kResourceLimit,
                      "out of memory: the statement needs more memory than is available");
}

}  // namespace kw
