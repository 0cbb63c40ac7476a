// Precompiled header of the test binary: GoogleTest and the heavy headers many tests read.
// Loading it costs every test file time in proportion to its size, so a header belongs here
// only when many tests read it: Arrow's compute API (in the engine's own precompiled header)
// serves one test and stays out, and so do the test fixtures, which few tests share and which
// follow engine headers still under change.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
