/*
 * Builds a small skills tree in a temporary directory and compares it with a hand-made digest list
 * through find_edited_managed_skill_files. The same tree serves two stages: first its differences
 * are listed, then a symlink is added and the same call has to fail.
 */
#include "config/skill_drift.h"

#include <gtest/gtest.h>

#include "contract/hashing/sha256.h"
#include "temp_dir.h"

namespace kw::config::skill_drift_test {
namespace {

TEST(SkillDrift, FindsMissingChangedAndUnlistedFiles) {
  const testing::TempDir repo;
  const auto digest = [](const std::string& text) { return digest_hex(sha256(text)); };
  repo.write(".agents/skills/knotwright-bootstrap/SKILL.md", "same");
  repo.write(".agents/skills/knotwright-bootstrap/notes.txt", "extra");
  repo.write(".agents/skills/knotwright-build-knowledge/SKILL.md", "changed!");
  repo.write(".agents/skills/other/SKILL.md", "not managed");
  repo.write(".agents/skills/.knotwright-managed.json", "{}");
  // Paths are relative to .agents/skills. The list leaves out notes.txt, names gone.md which is
  // not on disk, and holds the digest of "changed" where the file says "changed!".
  const std::vector<SkillFileDigest> files = {
      {"knotwright-bootstrap/SKILL.md", digest("same")},
      {"knotwright-bootstrap/gone.md", digest("x")},
      {"knotwright-build-knowledge/SKILL.md", digest("changed")},
  };
  const auto edited = find_edited_managed_skill_files(repo.root(), files);
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(*edited, (std::vector<std::string>{"knotwright-bootstrap/gone.md",
                                               "knotwright-bootstrap/notes.txt",
                                               "knotwright-build-knowledge/SKILL.md"}));
  // Added after the first call, because a link makes the whole call fail instead of adding an
  // entry.
  std::filesystem::create_directory_symlink(repo.root() / ".agents/skills/other",
                                            repo.root() / ".agents/skills/knotwright-bootstrap/l");
  const auto linked = find_edited_managed_skill_files(repo.root(), files);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "symlinks are not allowed in managed skills");
}

}  // namespace
}  // namespace kw::config::skill_drift_test
