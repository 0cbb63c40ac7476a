// A write that the system refuses memory (ENOMEM) ends with the resource error, wherever in the
// write it happens; any other failure of the system's (EIO) with the storage error.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/checkpoints/registry_commit.h"
#include "storage/portable/envelope_writer.h"
#include "storage/portable/portable_test_util.h"
#include "storage/project/file_io.h"
#include "storage/project/project_test_util.h"
#include "storage/project/root_lock.h"
#include "storage/records/checkpoint_registry.h"
#include "storage/records/search_storage_error.h"
#include "storage/search/build_tree.h"
#include "storage/temp_dir.h"

namespace kw::storage::write_failure_classes_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Shared by the checkpoint's record and the commit call, so the commit names the operation that
// created the checkpoint.
const Uuid kCreate = Uuid::parse("0191d3b2-7c3e-7a10-8b2c-000000000001").value();

// The first checkpoint of a registry: its commit writes the registry files afresh.
Registry one_checkpoint() {
  CheckpointCreate create;
  create.create_operation_uuid = kCreate;
  create.name = "a";
  create.generation_uuid = Uuid::parse("0191d3b2-7c3e-7a10-8b2c-0000000000aa").value();
  // 64 characters, the length of a SHA-256 digest in hex.
  create.generation_manifest_sha256 = std::string(64, 'a');
  create.created_at = 1'700'000'000'000'000;
  Registry registry;
  // EXPECT, not ASSERT: a GoogleTest ASSERT returns without a value, which does not compile in a
  // function that returns a Registry.
  EXPECT_TRUE(registry_create_checkpoint(registry, create));
  return registry;
}

// The write's error, or none.
using Write = std::function<std::optional<KwError>()>;
// Prepares what the write needs in a fresh directory of its own, unhindered, and gives the write.
using Prepare = std::function<Write(const fs::path& dir)>;

// Brings results with different value types down to the one shape Write returns; a success becomes
// nullopt and its value is dropped.
template <typename R>
std::optional<KwError> error_of(const R& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST(WriteFailureClassesTest, ASystemFailureKeepsItsClassWhereverTheWriteMeetsIt) {
  struct Case {
    const char* name;
    std::vector<std::string_view> steps;  // the kinds of step that fail, each in a run of its own
    Prepare prepare;
  };
  const Case cases[] = {
      {"portable export",
       {"create", "write", "fsync", "rename"},
       [](const fs::path& dir) -> Write {
         // The write captures the generation by value, so it stays usable after this preparing
         // function has returned.
         GenerationHandle generation = portable_testing::make_fixed_project(dir / "p");
         fs::create_directories(dir / "out");
         return [generation, out = dir / "out" / "g.kwx"] {
           return error_of(write_portable_export(generation, out, {}));
         };
       }},
      {"checkpoint registry commit",
       {"create", "write", "fsync", "sync_dir", "rename"},
       [](const fs::path& dir) -> Write {
         const fs::path checkpoints = dir / "checkpoints";
         fs::create_directories(checkpoints);
         return [checkpoints, registry = one_checkpoint()] {
           return error_of(commit_checkpoint_registry(checkpoints, registry, kCreate));
         };
       }},
      {"search build flush",
       {"fsync", "sync_dir"},
       [](const fs::path& dir) -> Write {
         testing::write_file(dir / "build" / "part" / "a.bin", "bytes");
         return [root = dir / "build"]() -> std::optional<KwError> {
           const BuildTreeSyncTexts texts{"list build", "inspect build entry", "flush build",
                                          [](const fs::path& link) {
                                            return search_io_error("follow", link, "a link");
                                          }};
           // This call fails with the search error type, so its error is converted before its code
           // can be compared like the others.
           auto synced = sync_build_tree(root, texts);
           if (synced) return std::nullopt;
           return search_storage_error_to_api(synced.error());
         };
       }},
      {"project root lock",
       {"lock"},
       [](const fs::path& dir) -> Write {
         fs::create_directories(dir / "root");
         return [root = dir / "root"] { return error_of(lock_project_root(root)); };
       }},
  };
  struct Fault {
    int error_number;
    std::string_view code;
  };
  // Each listed step runs once per fault. The export's four steps, for example, give eight runs,
  // and the whole table gives 24.
  const Fault faults[] = {{ENOMEM, "KW_RESOURCE_LIMIT"}, {EIO, "KW_IO"}};
  for (const Case& c : cases) {
    for (const std::string_view step : c.steps) {
      for (const Fault& f : faults) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::string(step) + ", errno " +
                     std::to_string(f.error_number));
        // Declared before the write, so it is destroyed after it: whatever the write captured is
        // released while the directory still exists.
        const TempDir dir;
        // Preparation runs before the hook is installed; otherwise the fault could strike the
        // fixture's own file operations instead of the write under test.
        const Write write = c.prepare(dir.path());
        int met = 0;
        std::optional<KwError> error;
        {
          // The inner scope limits the fault to the write, so the hook is gone before the checks
          // and the directory's cleanup run.
          const ScopedIoFaultHook hook(
              [&](std::string_view kind, const fs::path&) -> std::optional<IoError> {
                // Returning nullopt injects nothing, so steps of other kinds proceed as usual and
                // the write can reach the one being tested.
                if (kind != step) return std::nullopt;
                ++met;
                return IoError::from_errno(f.error_number);
              });
          error = write();
        }
        // Without this count, a write that failed for another reason before reaching the step
        // could pass as having handled the fault.
        ASSERT_GT(met, 0) << "the write never met the step";
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code(), f.code) << *error;
      }
    }
  }
}

}  // namespace
}  // namespace kw::storage::write_failure_classes_test
