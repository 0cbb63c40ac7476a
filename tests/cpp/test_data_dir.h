// Where the test data lives.
#pragma once

#include <filesystem>

namespace kw {

// Read at run time from the file the build writes beside the test binary: a path on the compile
// line would make every checkout compile differently, and no two could share the compiler cache.
const std::filesystem::path& test_data_dir();

}  // namespace kw
