// The error every reader of a stored record raises when the bytes are not a valid record.
#pragma once

#include <string>

#include "contract/error.h"

namespace kw::storage {

KwError corrupt(std::string message);

}  // namespace kw::storage
