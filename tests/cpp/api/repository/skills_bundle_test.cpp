/*
 * Drives the loader of a packaged skill bundle over directories built on disk, and checks the JSON
 * made from the repository commands' reports. In the first test each table row arranges a
 * directory "b" in a fresh repository, loads it and compares one text: "ok", or an error code with
 * its message. The rows lead from the bundle root through the manifest to the listed files. The
 * second test fills report structs by hand and compares whole dumps, so a renamed, added or
 * missing key fails it.
 */
#include "cli/skills_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/repository/repository_fixture.h"
#include "api/repository/repository_results.h"

namespace kw::api::skills_bundle_test {
namespace {

using repository_testing::outcome;
using repository_testing::Repository;
namespace fs = std::filesystem;

// Each path is spliced in as raw JSON, so a caller brings its own quotes and can also list
// something that is no string: {"7"} gives {"path":7,"sha256":"x"}. The digest is the same x for
// each entry, also in the bundles expected to load.
std::string manifest_listing(const std::vector<std::string>& paths) {
  std::string files;
  for (const auto& path : paths) {
    files += (files.empty() ? "" : ",") + std::string("{\"path\":") + path + ",\"sha256\":\"x\"}";
  }
  return "{\"schema_version\":1,\"files\":[" + files + "]}";
}

TEST(SkillsBundleDirectory, ReadsUnderItsBoundsAndPathRules) {
  struct Case {
    std::string name;
    std::function<void(Repository&)> arrange;  // the bundle is the directory "b"
    std::string result;
  };
  // Returns an arrange step that writes the manifest and then the files. It captures by copy
  // because the step runs later, in the loop, when these parameters are gone.
  const auto with = [](std::string manifest, std::map<std::string, std::string> files = {}) {
    return [=](Repository& r) {
      r.write("b/manifest.json", manifest);
      for (const auto& [path, bytes] : files) r.write("b/" + path, bytes);
    };
  };
  // As long as one file may be: two of these and a single byte come to 8388609 bytes, which trips
  // the total bound with no file over its own.
  const std::string big(4194304, 'x');
  // The empty listing is 31 bytes, so 262113 trailing spaces bring it to 262144 and keep it valid
  // JSON; one more space is refused. The 257 entries repeat one path that has no file, and still
  // the count is what gets reported. "./a" is refused although "a" exists, while "a/./b.md" loads.
  const std::vector<Case> cases = {
      {"two files", with(manifest_listing({"\"a/SKILL.md\"", "\"a/./b.md\""}),
                         {{"a/SKILL.md", "s"}, {"a/b.md", "b"}}),
       "ok"},
      {"a file", [](Repository& r) { r.write("b", "x"); },
       "KW_VALIDATION: packaged skill bundle root must be a real directory"},
      {"no manifest", [](Repository& r) { fs::create_directories(r.root() / "b"); },
       "KW_IO: No such file or directory"},
      {"manifest at the bound",
       with(manifest_listing({}) + std::string(262144 - manifest_listing({}).size(), ' ')), "ok"},
      {"manifest one byte over",
       with(manifest_listing({}) + std::string(262145 - manifest_listing({}).size(), ' ')),
       "KW_VALIDATION: packaged skill manifest exceeds byte bound"},
      {"files missing", with("{}"), "KW_VALIDATION: project skill manifest files are required"},
      {"files an object", with("{\"files\":{}}"),
       "KW_VALIDATION: project skill manifest files are required"},
      {"257 entries", with(manifest_listing(std::vector<std::string>(257, "\"a\""))),
       "KW_VALIDATION: project skill bundle exceeds file bound"},
      {"a number", with(manifest_listing({"7"})),
       "KW_VALIDATION: project skill file path is required"},
      {"empty path", with(manifest_listing({"\"\""})),
       "KW_VALIDATION: project skill file path exceeds byte bound"},
      {"..", with(manifest_listing({"\"../x\""})),
       "KW_VALIDATION: project skill file path is not contained"},
      {"rooted", with(manifest_listing({"\"/etc/passwd\""})),
       "KW_VALIDATION: project skill file path is not contained"},
      {"leading .", with(manifest_listing({"\"./a\""}), {{"a", "x"}}),
       "KW_VALIDATION: project skill file path is not contained"},
      {"through a link",
       [&](Repository& r) {
         // The directory has to be written first, since the link is made beside it inside "b". The
         // listed file can be reached through the link, so the link itself is the reason for the
         // refusal.
         with(manifest_listing({"\"l/SKILL.md\""}), {{"real/SKILL.md", "x"}})(r);
         fs::create_directory_symlink(r.root() / "b/real", r.root() / "b/l");
       },
       "KW_VALIDATION: packaged project skill paths must not contain symlinks"},
      {"two directories deep",
       with(manifest_listing({"\"d/e/SKILL.md\""}), {{"d/e/SKILL.md", "x"}}), "ok"},
      {"the file a link",
       [&](Repository& r) {
         with(manifest_listing({"\"d/SKILL.md\""}), {{"d/real.md", "x"}})(r);
         fs::create_symlink(r.root() / "b/d/real.md", r.root() / "b/d/SKILL.md");
       },
       "KW_VALIDATION: packaged project skill paths must not contain symlinks"},
      {"a file where a directory is listed", with(manifest_listing({"\"a/b\""}), {{"a", "x"}}),
       "KW_IO: Not a directory"},
      {"a fifo",
       [&](Repository& r) {
         with(manifest_listing({"\"f\""}))(r);
         // Opening a fifo for reading normally blocks until a writer comes, so a loader that did
         // so before looking at the file's type would hang here rather than fail.
         ASSERT_EQ(::mkfifo((r.root() / "b/f").c_str(), 0600), 0);
       },
       "KW_VALIDATION: packaged project skill must be a real file"},
      {"one file at the bound", with(manifest_listing({"\"a\""}), {{"a", big}}), "ok"},
      {"two at the bound and one byte",
       with(manifest_listing({"\"a\"", "\"b\"", "\"c\""}), {{"a", big}, {"b", big}, {"c", "x"}}),
       "KW_VALIDATION: packaged project skill bundle exceeds total byte bound"},
      {"one file over", with(manifest_listing({"\"a\""}), {{"a", big + "x"}}),
       "KW_VALIDATION: packaged project skill exceeds per-file byte bound"},
  };
  for (const auto& c : cases) {
    Repository repo(false);
    c.arrange(repo);
    EXPECT_EQ(outcome(cli::load_packaged_skills_bundle(repo.root() / "b")), c.result) << c.name;
  }
}

TEST(RepositoryResults, PrintSortedMembersAndNulls) {
  // The state path lies under the root, and the output gives it relative to that root, which
  // itself prints as ".".
  InitReport init{"/somewhere", "/somewhere/.knotwright/state", true, false};
  EXPECT_EQ(init_result_json(init, std::nullopt).dump(),
            R"({"created_config":true,"ignore_changed":false,"root":".","skills":null,)"
            R"("state":".knotwright/state"})");
  EXPECT_EQ(init_result_json(init, SkillMutationReport{true, 1, 2}).dump(),
            R"({"created_config":true,"ignore_changed":false,"root":".","skills":)"
            R"({"bundle_version":1,"changed":true,"installed_files":2},)"
            R"("state":".knotwright/state"})");
  EXPECT_EQ(remove_result_json(RemoveReport{"/x", false}).dump(),
            R"({"removed":false,"target":".knotwright/state"})");
  EXPECT_EQ(skill_status_json(SkillStatusReport{ManagedSkillState::kMissing, std::nullopt, 1, {}})
                .dump(),
            R"({"bundle_version":null,"edited_files":[],"expected_bundle_version":1,)"
            R"("status":"missing"})");
  RepositorySyncOutcome sync;
  // Only the inputs are filled in; the rest stays at its defaults, which print as nil UUIDs,
  // nulls, false and the status "drift". The digests repeat a different letter each, so one
  // printed under the wrong key shows up.
  sync.inputs.definitions = {{"migrations", std::string(64, 'e')}};
  sync.inputs.sources = {{"s", std::string(64, 'a')}};
  sync.inputs.resolved_config_sha256 = std::string(64, 'c');
  EXPECT_EQ(sync_result_json(sync).dump(),
            R"({"definitions":[{"definition_id":"migrations","sha256":")" + std::string(64, 'e') +
                R"("}],"generation_uuid":"00000000-0000-0000-0000-000000000000",)"
                R"("git":{"dirty":false,"sha":null},"idempotent_replay":false,)"
                R"("prior_generation_uuid":"00000000-0000-0000-0000-000000000000",)"
                R"("requested_operation_uuid":null,"resolved_config_sha256":")" +
                std::string(64, 'c') +
                R"(","snapshot_actor_uuid":null,"snapshot_operation_uuid":null,)"
                R"("sources":[{"sha256":")" + std::string(64, 'a') +
                R"(","source_id":"s"}],"status":"drift"})");
}

}  // namespace
}  // namespace kw::api::skills_bundle_test
