/*
 * Turns failures of the relational engine and of Arrow into EngineError values, and these into
 * text or a KwError for the caller. Arrow statuses enter through from_arrow_status or
 * arithmetic_error; the first keeps the status code's name in the message, and out_of_memory_error
 * and plain_arrow_text later depend on that name. to_string prefixes the kind, while
 * statement_message and to_kw_error mostly drop the prefix and reword Arrow's phrases.
 */
#include "relational/error.h"

#include <arrow/status.h>

namespace kw::relational {

EngineError EngineError::plan(std::string message) { return {Kind::kPlan, std::move(message)}; }
EngineError EngineError::execution(std::string message) {
  return {Kind::kExecution, std::move(message)};
}
EngineError EngineError::internal(std::string message) {
  return {Kind::kInternal, std::move(message)};
}
EngineError EngineError::not_implemented(std::string message) {
  return {Kind::kNotImplemented, std::move(message)};
}
EngineError EngineError::arrow(std::string message) { return {Kind::kArrow, std::move(message)}; }
EngineError EngineError::external(KwError error) {
  // The text is taken before the error is moved away; the original is kept whole as well, so
  // to_kw_error can give it back unchanged.
  EngineError out(Kind::kExternal, error.to_string());
  out.external_ = std::make_shared<const KwError>(std::move(error));
  return out;
}

std::string EngineError::to_string() const {
  switch (kind_) {
    case Kind::kPlan:
      return "Error during planning: " + message_;
    case Kind::kExecution:
      return "Execution error: " + message_;
    case Kind::kInternal:
      return "Internal error: " + message_;
    case Kind::kExternal:
      return "External error: " + message_;
    case Kind::kArrow:
      return "Arrow error: " + message_;
    case Kind::kNotImplemented:
      return "This feature is not implemented: " + message_;
  }
  return message_;
}

EngineError from_arrow_status(const arrow::Status& status) {
  return EngineError::arrow(status.ToString());
}

// Rewords two kinds of Invalid status and passes the rest to from_arrow_status. With op "sum" a
// message containing "overflow" becomes "integer overflow in sum"; a division by zero leaves op
// out.
EngineError arithmetic_error(const arrow::Status& status, std::string_view op) {
  if (status.IsInvalid()) {
    const std::string& message = status.message();
    if (message.find("overflow") != std::string::npos) {
      return EngineError::execution("integer overflow in " + std::string(op));
    }
    if (message.find("divide by zero") != std::string::npos) {
      return EngineError::execution("division by zero");
    }
  }
  return from_arrow_status(status);
}

namespace {

// Arrow's status texts start with the status code's name.
std::string_view without_status_code(std::string_view text) {
  static constexpr std::string_view kCodes[] = {
      "Invalid: ",        "Type error: ",   "NotImplemented: ",      "Index error: ",
      "Key error: ",      "Capacity error: ", "Out of memory: ",     "IOError: ",
      "Cancelled: ",      "Unknown error: ", "Serialization error: ", "Already exists: "};
  // At most one leading code is cut: "Invalid: overflow" becomes "overflow".
  for (const auto code : kCodes) {
    if (text.starts_with(code)) return text.substr(code.size());
  }
  return text;
}

// The code name must go first, since the tests below match the start or the whole of the text.
// Text that matches none of them is returned without its code name.
std::string plain_arrow_text(std::string_view text) {
  text = without_status_code(text);
  // "Function 'equal' has no kernel matching input types (…)": the types are Arrow's own.
  constexpr std::string_view kFunction = "Function '";
  if (text.starts_with(kFunction)) {
    // The search starts past the opening quote, so end is the closing one; a message that goes on
    // differently falls through to the later tests.
    const auto end = text.find('\'', kFunction.size());
    if (end != std::string_view::npos &&
        text.substr(end).starts_with("' has no kernel matching input types")) {
      std::string out = "`";
      out.append(text.substr(kFunction.size(), end - kFunction.size()));
      out.append("` does not apply to values of these types");
      return out;
    }
  }
  // "Unsupported cast from list<item: …> to utf8 using function cast_string": Arrow's layout text.
  if (text.starts_with("Unsupported cast from ") || text.starts_with("casting scalars of type ")) {
    return "a value of this kind cannot be converted";
  }
  if (text == "overflow") return "integer overflow";
  // "Compute error: Overflow happened on: sum", the form an aggregate's checked sum reports.
  constexpr std::string_view kCompute = "Compute error: ";
  if (text.starts_with(kCompute)) {
    // The prefix stays off even when no overflow follows, so "Compute error: divide by zero" still
    // reaches the test for division by zero.
    text.remove_prefix(kCompute.size());
    constexpr std::string_view kOverflowOn = "Overflow happened on: ";
    if (text.starts_with(kOverflowOn)) {
      return "integer overflow in " + std::string(text.substr(kOverflowOn.size()));
    }
  }
  if (text == "divide by zero") return "division by zero";
  // Integer power(): an integer has no room for 2 to the -1.
  if (text == "integers to negative integer powers are not allowed") {
    return "power() of integers takes no negative exponent: a float base gives the fraction "
           "(power(2.0, -1) is 0.5)";
  }
  return std::string(text);
}

}  // namespace

std::string statement_message(const EngineError& error) {
  switch (error.kind()) {
    case EngineError::Kind::kPlan:
    case EngineError::Kind::kExecution:
    case EngineError::Kind::kNotImplemented:
      return error.message();
    case EngineError::Kind::kArrow:
      return plain_arrow_text(error.message());
    case EngineError::Kind::kExternal:
      // message() holds the wrapped error's to_string() text, so the plain message is read from
      // the wrapped error itself.
      return error.external_error() ? error.external_error()->message() : error.message();
    // Internal errors keep their prefix here, unlike in to_kw_error: the break leads to
    // to_string().
    case EngineError::Kind::kInternal:
      break;
  }
  return error.to_string();
}

std::optional<KwError> out_of_memory_error(const EngineError& error) {
  // Recognised by the text alone, so this must see the message before plain_arrow_text cuts the
  // code name.
  if (error.kind() != EngineError::Kind::kArrow ||
      !error.message().starts_with("Out of memory: ")) {
    return std::nullopt;
  }
  return statement_out_of_memory();
}

KwError to_kw_error(const EngineError& error) {
  switch (error.kind()) {
    case EngineError::Kind::kPlan:
      return KwError::plan(error.message());
    case EngineError::Kind::kExecution:
      return KwError::execution(error.message());
    case EngineError::Kind::kExternal:
      return *error.external_error();
    // The user reads the failure in plain words; the engine's kind prefixes are ours.
    case EngineError::Kind::kInternal:
      return KwError::execution(error.message());
    case EngineError::Kind::kArrow:
      if (auto oom = out_of_memory_error(error)) return *oom;
      return KwError::execution(plain_arrow_text(error.message()));
    // Becomes a plan error and keeps its lead-in, so "x" reads "This feature is not implemented:
    // x".
    case EngineError::Kind::kNotImplemented:
      return KwError::plan(error.to_string());
  }
  return KwError::execution(error.to_string());
}

}  // namespace kw::relational
