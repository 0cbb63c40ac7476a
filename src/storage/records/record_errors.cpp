/*
 * Wraps the given message in a project error with code kProjectCorrupt.
 */
#include "storage/records/record_errors.h"

#include <utility>

namespace kw::storage {

KwError corrupt(std::string message) {
  return KwError::project(ProjectErrorCode::kProjectCorrupt, std::move(message));
}

}  // namespace kw::storage
