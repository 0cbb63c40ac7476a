/*
 * Checks how skill manifests are accepted or refused, with JSON assembled as text so that one part
 * can be spoiled at a time. The packaged cases pass manifest and files in memory to
 * load_packaged_skill_bundle, while the installed cases write a manifest to a temporary directory
 * and read it back from there. Between them, check_skill_file_path is tried directly on good and
 * bad paths. The tables compare exact messages, with an empty string standing for success.
 */
#include "config/skill_manifest.h"

#include <gtest/gtest.h>

#include "contract/hashing/sha256.h"
#include "temp_dir.h"

namespace kw::config::skill_manifest_test {
namespace {

// The skills argument is raw JSON and is pasted in unquoted, so a case can change the order of the
// array. The first file entry is written as an object and the second as a path and digest pair, so
// a successful load shows that both forms are read. The second digest is computed from "build" and
// stays right in every case.
PackagedSkillBundle bundle_with(const std::string& compatibility_key, const std::string& skills,
                                const std::string& first_digest) {
  PackagedSkillBundle bundle;
  bundle.files = {{"knotwright-bootstrap/SKILL.md", "boot"},
                  {"knotwright-build-knowledge/SKILL.md", "build"}};
  bundle.manifest = R"({"schema_version":1,"bundle_version":2,")" + compatibility_key +
                    R"(":">=0.5.0 <0.6.0","skills":)" + skills + R"(,"files":[)" +
                    R"({"path":"knotwright-bootstrap/SKILL.md","sha256":")" + first_digest +
                    R"("},["knotwright-build-knowledge/SKILL.md",")" +
                    digest_hex(sha256(std::string("build"))) + R"("]]})";
  return bundle;
}

TEST(SkillManifest, PackagedBundleChecks) {
  const std::string skills = R"(["knotwright-bootstrap","knotwright-build-knowledge"])";
  const std::string good = digest_hex(sha256(std::string("boot")));
  // The same digest value in upper-case hex, so a refusal can come only from its spelling, not
  // from a mismatch with the file.
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    PackagedSkillBundle bundle;
    std::string error;
  } cases[] = {
      {bundle_with("knotwright_compatibility", skills, good), ""},
      {bundle_with("compatibility", skills, good), ""},
      {bundle_with("knotwright_compatibility",
                   R"(["knotwright-build-knowledge","knotwright-bootstrap"])", good),
       "project skill manifest must name the supported managed directories"},
      {bundle_with("knotwright_compatibility", skills, upper), "invalid sha256 digest"},
      {bundle_with("knotwright_compatibility", skills, std::string(64, '0')),
       "packaged project skill digest mismatch: knotwright-bootstrap/SKILL.md"},
  };
  for (const auto& c : cases) {
    const auto manifest = load_packaged_skill_bundle(c.bundle);
    EXPECT_EQ(manifest ? "" : manifest.error().message(), c.error);
  }
  PackagedSkillBundle both = bundle_with("compatibility", skills, good);
  // Position 1 is just after the opening brace, so the object holds both spellings of the
  // compatibility key. The error calls this a duplicate of `knotwright_compatibility`, which shows
  // that `compatibility` is read as the same field.
  both.manifest.insert(1, R"("knotwright_compatibility":"x",)");
  const auto duplicate = load_packaged_skill_bundle(both);
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().message().starts_with(
      "invalid project skill manifest: duplicate field `knotwright_compatibility`"));
  PackagedSkillBundle swapped = bundle_with("compatibility", skills, good);
  // Swaps the packaged files but not the manifest entries. The two sets of paths are still equal,
  // so the refusal shows that order counts.
  std::swap(swapped.files[0], swapped.files[1]);
  EXPECT_EQ(load_packaged_skill_bundle(swapped).error().message(),
            "project skill manifest does not match packaged file paths");
}

TEST(SkillManifest, SkillFilePaths) {
  for (const char* path : {"knotwright-bootstrap/SKILL.md", "knotwright-build-knowledge/a/b.md"}) {
    EXPECT_TRUE(check_skill_file_path(path)) << path;
  }
  EXPECT_EQ(check_skill_file_path("").error().message(), "project skill file path is empty");
  // A bare directory with no file below it, a parent step, an unmanaged directory, a backslash
  // separator and an absolute path share one message. The empty path above has its own.
  for (const char* path : {"knotwright-bootstrap", "knotwright-bootstrap/../x", "other/SKILL.md",
                           "knotwright-bootstrap\\SKILL.md", "/knotwright-bootstrap/x"}) {
    EXPECT_EQ(check_skill_file_path(path).error().message(),
              "project skill file path is not contained")
        << path;
  }
}

TEST(SkillManifest, InstalledManifest) {
  const testing::TempDir dir;
  // Well formed but matching no file. The first case still succeeds with nothing except the
  // manifest in the directory, so reading it does not compare digests with installed files.
  const std::string digest(64, 'a');
  auto manifest = [&](const std::string& source, const std::string& files) {
    return R"({"schema_version":1,"bundle_version":1,"knotwright_compatibility":">=0.5.0 <0.6.0",)"
           R"("source":")" + source + R"(","files":)" + files + "}";
  };
  const std::string one = R"([{"path":"knotwright-bootstrap/SKILL.md","sha256":")" + digest + R"("}])";
  // The entries repeat a path and also carry a digest that is not hex. The digest is what gets
  // reported.
  const std::string twice = R"([["knotwright-bootstrap/a","x"],["knotwright-bootstrap/a","x"]])";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {manifest("knotwright-packaged-bundle", one), ""},
      {manifest("other", one), "invalid managed skill provenance"},
      {manifest("knotwright-packaged-bundle", "[]"), "managed skill manifest files are required"},
      {manifest("knotwright-packaged-bundle", twice), "invalid sha256 digest"},
  };
  for (const auto& c : cases) {
    // Every case reuses one file name; the write truncates the text of the case before.
    dir.write(".knotwright-managed.json", c.text);
    const auto read = read_installed_skill_manifest(dir.root() / ".knotwright-managed.json");
    EXPECT_EQ(read ? "" : read.error().message(), c.error) << c.text;
  }
  const auto missing = read_installed_skill_manifest(dir.root() / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "KW_IO");
}

}  // namespace
}  // namespace kw::config::skill_manifest_test
