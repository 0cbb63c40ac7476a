/*
 * Installs, updates and removes a bundle of skill files below `.agents/skills` in scratch
 * repositories, and checks the reported status and the files left on disk. A manifest beside the
 * skills records paths, digests and the bundle version; status compares it with the files present
 * and with the bundle given, and a mismatch blocks update and remove unless they are forced. The
 * work goes through a lifecycle area below `.knotwright/imports`, guarded by a lock that must be
 * its only entry once an operation or the status call after a crash is done. Crashes are real:
 * forked children exit or are killed midway, and the parent examines what they leave.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>

#include "api/repository/repository_fixture.h"
#include "api/repository/skill_status.h"
#include "api/repository/skill_transactions.h"
#include "cli/skills_bundle.h"
#include "storage/project/file_io.h"

namespace kw::api::managed_skills_test {
namespace {

using repository_testing::outcome;
using repository_testing::Repository;
namespace fs = std::filesystem;

const config::PackagedSkillBundle& bundle_v1() { return cli::builtin_skills_bundle(); }

// Only the version number in the manifest differs from the first bundle; the skill files are the
// same. The searched text must be present, since `replace` throws when `find` returns npos.
config::PackagedSkillBundle bundle_v2() {
  config::PackagedSkillBundle bundle = bundle_v1();
  const std::string from = "\"bundle_version\": 1";
  bundle.manifest.replace(bundle.manifest.find(from), from.size(), "\"bundle_version\": 2");
  return bundle;
}

// Puts a report on one line so that a test can compare it as a whole: state, version or `-`, then
// the edited files. An intact install reads "current v1", and an edited one "conflict v1
// knotwright-bootstrap/SKILL.md". A failed call gives its error text instead, which matches no
// expected status.
std::string status_of(const Repository& repo, const config::PackagedSkillBundle& bundle) {
  const auto report = skills_status(repo.context(), bundle);
  if (!report) return outcome(report);
  std::string text(managed_skill_state_name(report->status));
  text += report->bundle_version ? " v" + std::to_string(*report->bundle_version) : " -";
  for (const std::string& edited : report->edited_files) text += " " + edited;
  return text;
}

// Regular files below `.agents` with their bytes.
std::map<std::string, std::string> agent_files(const Repository& repo) {
  std::map<std::string, std::string> out;
  // A missing directory counts as no files, where the iterator would throw. Empty directories
  // leave no trace in the map either.
  if (!fs::exists(repo.root() / ".agents")) return out;
  for (const auto& entry : fs::recursive_directory_iterator(repo.root() / ".agents")) {
    if (entry.is_regular_file()) {
      // Keys are relative to the repository root, so the maps of two repositories in different
      // places can be compared.
      out[fs::relative(entry.path(), repo.root()).string()] =
          repo.read(fs::relative(entry.path(), repo.root()).string());
    }
  }
  return out;
}

std::vector<std::string> lifecycle_entries(const Repository& repo) {
  std::vector<std::string> out;
  for (const auto& entry :
       fs::directory_iterator(repo.root() / ".knotwright/imports/skills-lifecycle")) {
    out.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BuiltinSkillsBundle, VerifiesAndNamesBothSkills) {
  const auto verified = config::load_packaged_skill_bundle(bundle_v1());
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->bundle_version, 1u);
  ASSERT_EQ(bundle_v1().files.size(), 2u);
  for (const auto& file : bundle_v1().files) {
    // The directory before the first slash must be the name in the file's front matter:
    // `knotwright-bootstrap/SKILL.md` has to start with `name: knotwright-bootstrap`.
    const std::string name = file.path.substr(0, file.path.find('/'));
    EXPECT_TRUE(file.bytes.starts_with("---\nname: " + name + "\ndescription: ")) << file.path;
    EXPECT_NE(file.bytes.find("\n## Procedure\n"), std::string::npos) << file.path;
  }
}

TEST(ManagedSkills, StatusFollowsTheInstalledFiles) {
  struct Case {
    std::string name;
    std::function<void(Repository&)> arrange;
    std::string status;
  };
  const std::string good_manifest_path = ".agents/skills/.knotwright-managed.json";
  // Builds an arrange step that installs the bundle and then swaps the first occurrence of one
  // text in its manifest. Everything is captured by value because the step runs later, from the
  // case table.
  auto replace_in_manifest = [=](std::string from, std::string to) {
    return [=](Repository& r) {
      ASSERT_TRUE(install_skills(r.context(), bundle_v1(), false));
      std::string text = r.read(good_manifest_path);
      // Stops the case if the manifest no longer holds the text, since it would then test an
      // undamaged manifest.
      ASSERT_NE(text.find(from), std::string::npos) << from;
      text.replace(text.find(from), from.size(), to);
      r.write(good_manifest_path, text);
    };
  };
  // A manifest that breaks its own rules gives no version and is itself the edited file, while a
  // sound manifest over changed files keeps `v1` and names those files. The unsorted case renames
  // the first entry to `knotwright-build-knowledge/zz.md`, which sorts after the `SKILL.md` entry
  // of the same skill that follows it.
  const std::vector<Case> cases = {
      {"nothing", [](Repository&) {}, "missing -"},
      {"a skill directory without manifest",
       [](Repository& r) { r.write(".agents/skills/knotwright-bootstrap/SKILL.md", "x"); },
       "conflict -"},
      {"installed",
       [](Repository& r) { ASSERT_TRUE(install_skills(r.context(), bundle_v1(), false)); },
       "current v1"},
      {"upper-case digest", replace_in_manifest("\"sha256\": \"9", "\"sha256\": \"A"),
       "conflict - .knotwright-managed.json"},
      {"unknown key", replace_in_manifest("\"source\"", "\"other\": 1,\n  \"source\""),
       "conflict - .knotwright-managed.json"},
      {"another skill's path",
       replace_in_manifest("knotwright-bootstrap/SKILL.md", "other-skill/SKILL.md"),
       "conflict - .knotwright-managed.json"},
      {"a path with ..", replace_in_manifest("knotwright-bootstrap/SKILL.md",
                                             "knotwright-bootstrap/../SKILL.md"),
       "conflict - .knotwright-managed.json"},
      {"unsorted", replace_in_manifest("knotwright-bootstrap/SKILL.md",
                                       "knotwright-build-knowledge/zz.md"),
       "conflict - .knotwright-managed.json"},
      {"one byte changed",
       [](Repository& r) {
         ASSERT_TRUE(install_skills(r.context(), bundle_v1(), false));
         std::string text = r.read(".agents/skills/knotwright-bootstrap/SKILL.md");
         // Offset 10 is the first letter of the skill's name, after "---\n" and "name: ", so `k`
         // becomes `j`. The length stays the same, and only a comparison of content can notice it.
         text[10] ^= 1;
         r.write(".agents/skills/knotwright-bootstrap/SKILL.md", text);
       },
       "conflict v1 knotwright-bootstrap/SKILL.md"},
      {"an added file and an unmanaged skill",
       [](Repository& r) {
         ASSERT_TRUE(install_skills(r.context(), bundle_v1(), false));
         r.write(".agents/skills/knotwright-build-knowledge/notes.txt", "n");
         // This skill is not in the manifest, and the expected status leaves it out: a user's own
         // skills beside the managed ones are no conflict.
         r.write(".agents/skills/mine/SKILL.md", "m");
       },
       "conflict v1 knotwright-build-knowledge/notes.txt"},
      {"a deleted file",
       [](Repository& r) {
         ASSERT_TRUE(install_skills(r.context(), bundle_v1(), false));
         // A file that the manifest lists but the disk lacks is reported among the edited files.
         fs::remove(r.root() / ".agents/skills/knotwright-build-knowledge/SKILL.md");
       },
       "conflict v1 knotwright-build-knowledge/SKILL.md"},
  };
  for (const auto& c : cases) {
    Repository repo(false);
    c.arrange(repo);
    EXPECT_EQ(status_of(repo, bundle_v1()), c.status) << c.name;
  }
}

TEST(ManagedSkills, InstallUpdateAndRemove) {
  Repository repo(false);
  const auto installed = install_skills(repo.context(), bundle_v1(), false);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_TRUE(installed->changed);
  EXPECT_EQ(installed->installed_files, 2u);
  const std::string manifest = repo.read(".agents/skills/.knotwright-managed.json");
  EXPECT_TRUE(manifest.ends_with("}\n"));
  EXPECT_LT(manifest.find("\"path\""), manifest.find("\"sha256\""));
  // The staging work of the install must be cleared away; the lock file stays for the next
  // operation.
  EXPECT_EQ(lifecycle_entries(repo), std::vector<std::string>{"lock"});

  const auto files = agent_files(repo);
  const auto again = install_skills(repo.context(), bundle_v1(), false);
  ASSERT_TRUE(again);
  // Installing the same bundle over an intact install succeeds as a no-op, and the comparison
  // below shows that the bytes stayed the same too.
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(agent_files(repo), files);

  // The files are intact but the manifest names version 1 where the bundle has 2, which makes the
  // install outdated and not a conflict.
  EXPECT_EQ(status_of(repo, bundle_v2()), "outdated v1");
  ASSERT_TRUE(update_skills(repo.context(), bundle_v2(), false));
  EXPECT_EQ(status_of(repo, bundle_v2()), "current v2");

  repo.write(".agents/skills/knotwright-bootstrap/SKILL.md", "mine\n");
  EXPECT_EQ(outcome(update_skills(repo.context(), bundle_v2(), false)),
            "KW_VALIDATION: cannot update: project-local skill files conflict with the managed "
            "bundle; rerun with --force to resolve the conflict");
  EXPECT_EQ(outcome(remove_skills(repo.context(), false)),
            "KW_VALIDATION: managed skill files were edited: knotwright-bootstrap/SKILL.md; "
            "rerun with --force to resolve the conflict");
  // Both refusals must come before any change, so the user's edit is still there.
  EXPECT_EQ(repo.read(".agents/skills/knotwright-bootstrap/SKILL.md"), "mine\n");
  // With force the edited file is replaced by the bundle's.
  ASSERT_TRUE(update_skills(repo.context(), bundle_v2(), true));
  EXPECT_EQ(status_of(repo, bundle_v2()), "current v2");

  repo.write(".agents/skills/mine/SKILL.md", "kept");
  const auto removed = remove_skills(repo.context(), false);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(removed->changed);
  EXPECT_EQ(removed->bundle_version, 2u);
  // Removal takes the managed files and the manifest but leaves the skill the user added, so it
  // cannot simply delete the whole directory.
  EXPECT_EQ(agent_files(repo), (std::map<std::string, std::string>{
                                   {".agents/skills/mine/SKILL.md", "kept"}}));
  const auto nothing = remove_skills(repo.context(), false);
  ASSERT_TRUE(nothing);
  // Removing when nothing is installed is a success without a change, not an error.
  EXPECT_FALSE(nothing->changed);
}

TEST(ManagedSkills, AnInvalidManifestIsRemovedOnlyWithForce) {
  Repository repo(false);
  ASSERT_TRUE(install_skills(repo.context(), bundle_v1(), false));
  std::string text = repo.read(".agents/skills/.knotwright-managed.json");
  // The searched text is 12 characters long and so is its replacement, so the digest keeps its
  // length and is invalid only for its upper-case letter.
  text.replace(text.find("\"sha256\": \"9"), 12, "\"sha256\": \"A");
  repo.write(".agents/skills/.knotwright-managed.json", text);
  EXPECT_EQ(outcome(remove_skills(repo.context(), false)),
            "KW_VALIDATION: managed skill manifest conflicts with the supported contract: "
            "validation error: invalid sha256 digest; rerun with --force to resolve the conflict");
  const auto removed = remove_skills(repo.context(), true);
  ASSERT_TRUE(removed) << removed.error().message();
  // An invalid manifest yields no version to report, yet the forced removal still clears the
  // manifest and both skills.
  EXPECT_FALSE(removed->bundle_version);
  EXPECT_TRUE(agent_files(repo).empty());
}

TEST(ManagedSkills, LinksOnManagedPathsAreRefusedAndNothingIsWrittenThrough) {
  // The links stand at different depths: the directory of all skills, one skill, the manifest, and
  // the parent of the lifecycle area outside `.agents`.
  const std::vector<std::pair<std::string, std::string>> links = {
      {".agents/skills", "outside"},
      {".agents/skills/knotwright-bootstrap", "outside"},
      {".agents/skills/.knotwright-managed.json", "outside/file"},
      {".knotwright/imports", "outside"},
  };
  for (const auto& [link, target] : links) {
    Repository repo(false);
    fs::create_directories(repo.root() / "outside");
    repo.write("outside/file", "x");
    // Only the parent is created, because `create_symlink` throws if something already exists at
    // the link's own path.
    fs::create_directories((repo.root() / link).parent_path());
    fs::create_symlink(repo.root() / target, repo.root() / link);
    const auto before = repo.read("outside/file");
    // Force is set here and in the removal below to show that it settles edited files but does not
    // lift the ban on links.
    EXPECT_EQ(outcome(install_skills(repo.context(), bundle_v1(), true)),
              "KW_VALIDATION: symlinks are not allowed in managed paths")
        << link;
    EXPECT_EQ(outcome(remove_skills(repo.context(), true)),
              "KW_VALIDATION: symlinks are not allowed in managed paths")
        << link;
    std::vector<std::string> outside;
    for (const auto& entry : fs::recursive_directory_iterator(repo.root() / "outside")) {
      outside.push_back(entry.path().filename().string());
    }
    // The listing is recursive, so a file or directory created through the link at any depth would
    // appear beside `file`.
    EXPECT_EQ(outside, std::vector<std::string>{"file"}) << link;
    EXPECT_EQ(repo.read("outside/file"), before) << link;
  }
}

// A child stops dead at each durable step in turn; the next status finds the old or the new
// skills, and nothing but the lock in the lifecycle area.
TEST(ManagedSkills, AProcessKilledAtAnyStepLeavesTheOldOrTheNewSkills) {
  struct Case {
    std::string name;
    std::function<void(Repository&)> before;
    std::function<bool(Repository&)> operation;
  };
  const std::vector<Case> cases = {
      {"first install", [](Repository&) {},
       [](Repository& r) { return bool(install_skills(r.context(), bundle_v1(), false)); }},
      {"update",
       [](Repository& r) { ASSERT_TRUE(install_skills(r.context(), bundle_v1(), false)); },
       [](Repository& r) { return bool(update_skills(r.context(), bundle_v2(), false)); }},
      {"forced repair",
       [](Repository& r) {
         ASSERT_TRUE(install_skills(r.context(), bundle_v1(), false));
         r.write(".agents/skills/knotwright-bootstrap/extra.md", "e");
       },
       [](Repository& r) { return bool(install_skills(r.context(), bundle_v2(), true)); }},
      {"remove",
       [](Repository& r) { ASSERT_TRUE(install_skills(r.context(), bundle_v1(), false)); },
       [](Repository& r) { return bool(remove_skills(r.context(), false)); }},
  };
  for (const auto& c : cases) {
    // An undisturbed run in a repository of its own supplies the two file sets that a stopped run
    // may leave. For the forced repair the old set includes the extra file.
    Repository reference(false);
    c.before(reference);
    const auto old_files = agent_files(reference);
    ASSERT_TRUE(c.operation(reference)) << c.name;
    const auto new_files = agent_files(reference);
    bool finished = false;
    // Each round stops one step later in a fresh repository. If an operation has five steps,
    // rounds 1 to 5 stop and round 6 is the first to finish, which ends the loop. The bound keeps
    // an operation that never finishes from looping forever.
    for (int stop_at = 1; !finished && stop_at < 400; ++stop_at) {
      Repository repo(false);
      c.before(repo);
      const pid_t pid = ::fork();
      if (pid == 0) {
        int seen = 0;
        // The hook is set in the child alone, so the parent's status call below runs without
        // faults.
        storage::ScopedIoFaultHook hook(
            [&](std::string_view, const fs::path&) -> std::optional<storage::IoError> {
              // `_exit` runs no destructors, so the child leaves the disk as a killed process
              // would, with no cleanup on the way out. Code 42 tells this stop from a finished
              // operation (0) and a failed one (1).
              if (++seen == stop_at) ::_exit(42);
              return std::nullopt;
            });
        ::_exit(c.operation(repo) ? 0 : 1);
      }
      int wait_status = 0;
      ::waitpid(pid, &wait_status, 0);
      ASSERT_TRUE(WIFEXITED(wait_status)) << c.name;
      const int code = WEXITSTATUS(wait_status);
      // A child that returns 1 had its operation fail without being stopped, which is an error at
      // any step.
      ASSERT_TRUE(code == 0 || code == 42) << c.name << " step " << stop_at;
      finished = code == 0;
      // Status has to come before the files are read: what must be whole is the state after the
      // next call, not the one the stopped child left behind. The bundle given does not matter, as
      // only success is checked.
      ASSERT_TRUE(skills_status(repo.context(), bundle_v2())) << c.name << " step " << stop_at;
      const auto files = agent_files(repo);
      EXPECT_TRUE(files == old_files || files == new_files) << c.name << " step " << stop_at;
      if (finished) {
        EXPECT_EQ(files, new_files) << c.name;
      }
      EXPECT_EQ(lifecycle_entries(repo), std::vector<std::string>{"lock"})
          << c.name << " step " << stop_at;
    }
    EXPECT_TRUE(finished) << c.name;
  }
}

// A second process waits on the lifecycle lock instead of working beside the holder.
TEST(ManagedSkills, StatusWaitsForTheLockHolder) {
  Repository repo(false);
  auto lock = acquire_skills_lifecycle_lock(repo.context());
  ASSERT_TRUE(lock) << lock.error().message();
  const pid_t pid = ::fork();
  if (pid == 0) {
    lock->reset();  // the parent's descriptor, inherited: its lock is the parent's to release
    ::_exit(skills_status(repo.context(), bundle_v1()) ? 0 : 1);
  }
  ::usleep(200000);
  // With WNOHANG a result of 0 means that the child is still running, so after 200 ms it is still
  // waiting for the lock.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
  lock->reset();
  int wait_status = 0;
  // Once the lock is free the child must end by itself, and with a status that succeeded.
  ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
}

TEST(ManagedSkills, InstallKilledAtRandomLeavesWholeSkills) {
  Repository repo(false);
  // The fixed seed repeats the same delays in each run, though where in the work a kill lands
  // still depends on the machine.
  std::mt19937 random(7);
  // The repository is shared by the rounds, so each child starts from whatever the previous kill
  // and the status call after it left.
  for (int round = 0; round < 40; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child never leaves this loop on its own; the parent's SIGKILL, sent after less than 20
      // ms, ends it.
      for (;;) {
        (void)install_skills(repo.context(), bundle_v1(), false);
        (void)remove_skills(repo.context(), false);
      }
    }
    ::usleep(random() % 20000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child has been reaped by now, so no other process works in the repository. Status also
    // has to precede the listing below, because a kill can land before the first install made the
    // directory, and the iterator throws on a missing one.
    const std::string status = status_of(repo, bundle_v1());
    EXPECT_TRUE(status == "missing -" || status == "current v1") << round << ": " << status;
    EXPECT_EQ(lifecycle_entries(repo), std::vector<std::string>{"lock"}) << round;
  }
}

}  // namespace
}  // namespace kw::api::managed_skills_test
