#pragma once

// The form a result column takes when it leaves the engine: heterogeneous value structs become
// dense unions of their plain kinds, so a reader sees an integer, a text or a list where the
// engine carried a tagged struct.

#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include <memory>
#include <string_view>

namespace kw::rel {

// The extension name a heterogeneous map's union member carries; the Python package registers a
// type of this name whose values read as dicts.
inline constexpr std::string_view kUserMapExtension = "knotwright.map";

// The readable type of `type`, found through lists, maps and structs, without the mark a user's
// map carries inside the engine; `type` itself when neither occurs in it.
std::shared_ptr<arrow::DataType> user_value_type(const std::shared_ptr<arrow::DataType>& type);

// `array` in the type `user_value_type` gives for its type; the same array when that is its own.
arrow::Result<std::shared_ptr<arrow::Array>> to_user_values(
    const std::shared_ptr<arrow::Array>& array);

}  // namespace kw::rel
