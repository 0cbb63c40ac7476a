/*
 * Joins the three version numbers with dots, without zero padding.
 */
#include "ir/ids.h"

namespace kw::ir {

std::string IrVersion::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace kw::ir
