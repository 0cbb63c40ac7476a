/*
 * Checks the repository snapshot record in both directions, and the reading of Git state that it
 * can carry. The record tests start from one valid sample, change a single aspect, and compare the
 * message from the encoder or the reader. Their order matters where a record has two faults,
 * because the message shows which check runs first. The last test creates a real repository with
 * the git command and follows it from empty to committed to modified.
 */
#include "storage/records/repository_snapshot.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "contract/hashing/sha256.h"
#include "record_test_util.h"

namespace kw::storage::repository_snapshot_test {
namespace {

using testing::replace_once;

// Any valid digest will do here; the cases care about its form, 64 lower-case hex digits, and not
// about what was hashed.
const std::string kDigest = digest_hex(sha256(std::string_view("x")));

// A valid snapshot with every optional part present. The definition ids are in ascending order, as
// the encoder requires, and the second one shows that hyphen, underscore and digit are allowed
// after the first letter.
WorkspaceRepositorySnapshot sample() {
  WorkspaceRepositorySnapshot s;
  s.resolved_config_sha256 = kDigest;
  s.definitions = {{"ontology", kDigest}, {"schemas-a_1", kDigest}};
  s.sources = {{"crm", kDigest}};
  s.git.commit_sha = std::string(40, 'a');
  s.git.dirty = true;
  s.operation_uuid = Uuid::parse("0191d3b2-7c3e-7a10-8b2c-000000000030").value();
  s.actor_uuid = Uuid::parse("0191d3b2-7c3e-7a10-8b2c-000000000031").value();
  return s;
}

TEST(RepositorySnapshotTest, Bytes) {
  const std::string bytes = encode_workspace_repository_snapshot(sample()).value();
  // The expected text fixes the key order, the absence of spaces and the final line feed, all of
  // which the reader insists on.
  EXPECT_EQ(bytes, "{\"contract_version\":1,\"resolved_config_sha256\":\"" + kDigest +
                       "\",\"definitions\":[{\"definition_id\":\"ontology\",\"sha256\":\"" + kDigest +
                       "\"},{\"definition_id\":\"schemas-a_1\",\"sha256\":\"" + kDigest +
                       "\"}],\"sources\":[{\"source_id\":\"crm\",\"sha256\":\"" + kDigest +
                       "\"}],\"git\":{\"commit_sha\":\"" + std::string(40, 'a') +
                       "\",\"dirty\":true},\"operation_uuid\":\"0191d3b2-7c3e-7a10-8b2c-000000000030\","
                       "\"actor_uuid\":\"0191d3b2-7c3e-7a10-8b2c-000000000031\"}\n");
  EXPECT_EQ(read_workspace_repository_snapshot(bytes).value(), sample());

  // Both lists may be empty, and the commit and the actor may be absent. The operation id stays,
  // since a nil one is refused below.
  WorkspaceRepositorySnapshot empty = sample();
  empty.definitions.clear();
  empty.sources.clear();
  empty.git = {};
  empty.actor_uuid.reset();
  EXPECT_EQ(read_workspace_repository_snapshot(encode_workspace_repository_snapshot(empty).value()).value(),
            empty);
}

TEST(RepositorySnapshotTest, RecordChecks) {
  struct Case {
    std::string name;
    std::function<void(WorkspaceRepositorySnapshot&)> change;
    // An empty message also selects the round-trip branch of the loop, so such a row proves that
    // the value can be read back.
    std::string message;  // empty: valid
  };
  // Gives each id a valid digest, so a failure can come from the identifiers alone.
  const auto defs = [](std::vector<std::string> ids) {
    std::vector<WorkspaceRepositoryDefinitionDigest> out;
    for (auto& id : ids) out.push_back({id, kDigest});
    return out;
  };
  // The encoder checks the count, then each identifier, then its order, then its digest. Rows with
  // two faults show this: in b, A the second id is both invalid and out of order and is reported
  // as invalid, while a with digest X is reported for its order.
  const std::vector<Case> cases = {
      {"version", [](auto& s) { s.contract_version = 2; }, "unsupported workspace repository snapshot contract"},
      {"resolved digest", [](auto& s) { s.resolved_config_sha256 = kDigest.substr(1); },
       "resolved config SHA-256 is not canonical"},
      {"too many definitions",
       [&](auto& s) {
         // Both the id and the digest are invalid here, yet the count is reported, so the list is
         // measured before its entries are examined.
         s.definitions.assign(10001, {"", "bad"});
       },
       "workspace repository definition count exceeds limit"},
      {"10000 definitions",
       [&](auto& s) {
         std::vector<std::string> ids;
         // Starting at 100000 keeps six digits throughout, so text order equals number order;
         // plain numbers would put d10 before d9. The length matters too: an entry with its comma
         // takes 104 bytes, about 1040000 in total, and one more letter per id would exceed the
         // 1048576 bytes the reader accepts.
         for (int i = 0; i < 10000; ++i) ids.push_back(std::string("d").append(std::to_string(100000 + i)));
         s.definitions = defs(ids);
       },
       ""},
      {"one letter and 256 bytes", [&](auto& s) { s.definitions = defs({"a", std::string("b").append(255, '-')}); }, ""},
      {"empty id", [&](auto& s) { s.definitions = defs({""}); }, "workspace repository definition identifier is invalid"},
      {"digit first", [&](auto& s) { s.definitions = defs({"1a"}); }, "workspace repository definition identifier is invalid"},
      {"upper first", [&](auto& s) { s.definitions = defs({"Ab"}); }, "workspace repository definition identifier is invalid"},
      {"dot", [&](auto& s) { s.definitions = defs({"a.b"}); }, "workspace repository definition identifier is invalid"},
      {"slash", [&](auto& s) { s.sources = {{"a/b", kDigest}}; }, "workspace repository source identifier is invalid"},
      {"257 bytes", [&](auto& s) { s.definitions = defs({std::string(257, 'a')}); },
       "workspace repository definition identifier is invalid"},
      {"descending", [&](auto& s) { s.definitions = defs({"b", "a"}); },
       "workspace repository definition identifiers are not canonical"},
      {"twice", [&](auto& s) { s.sources = {{"a", kDigest}, {"a", kDigest}}; },
       "workspace repository source identifiers are not canonical"},
      {"identifier before order", [&](auto& s) { s.definitions = defs({"b", "A"}); },
       "workspace repository definition identifier is invalid"},
      {"order before digest", [&](auto& s) { s.definitions = {{"b", kDigest}, {"a", "X"}}; },
       "workspace repository definition identifiers are not canonical"},
      {"upper digest", [&](auto& s) { s.sources[0].sha256[0] = 'A'; }, "source SHA-256 is not canonical"},
      {"63 digits", [&](auto& s) { s.definitions[0].sha256.pop_back(); }, "definition SHA-256 is not canonical"},
      {"commit 64", [](auto& s) { s.git.commit_sha = std::string(64, 'f'); }, ""},
      {"commit 41", [](auto& s) { s.git.commit_sha = std::string(41, 'f'); },
       "Git commit SHA is not canonical hexadecimal"},
      {"commit upper", [](auto& s) { s.git.commit_sha = std::string(40, 'F'); },
       "Git commit SHA is not canonical hexadecimal"},
      {"commit non-hex", [](auto& s) { s.git.commit_sha = std::string(39, 'f').append("g"); },
       "Git commit SHA is not canonical hexadecimal"},
      {"nil operation", [](auto& s) { s.operation_uuid = Uuid::nil(); }, "repository snapshot operation UUID is nil"},
      {"nil actor", [](auto& s) { s.actor_uuid = Uuid::nil(); }, "repository snapshot actor UUID is nil"},
  };
  for (const auto& c : cases) {
    // A new sample for each row, so that changes do not add up.
    WorkspaceRepositorySnapshot s = sample();
    c.change(s);
    auto r = encode_workspace_repository_snapshot(s);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(read_workspace_repository_snapshot(*r).value(), s) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), "KW_PROJECT_CORRUPT");
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(RepositorySnapshotTest, ReadingFailures) {
  const std::string good = encode_workspace_repository_snapshot(sample()).value();
  // For text that does not decode into a snapshot, such as an unknown key or a value of the wrong
  // type. A null git member belongs here: a snapshot without Git data still writes the object.
  const std::string kMalformed = "workspace repository snapshot is malformed";
  // For text that decodes but would be encoded differently. A missing commit_sha reads as absent
  // and an upper-case uuid still parses, so the comparison of bytes is what catches them.
  const std::string kNotCanonical = "workspace repository snapshot is not canonically encoded";
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // The first two rows sit on either side of the size limit: 1048577 bytes are refused for size,
  // while 1048575 plus a line feed make 1048576, which passes and fails on its content.
  const std::vector<Case> cases = {
      {"over the limit", std::string(1'048'577, 'x'), "workspace repository snapshot exceeds size limit"},
      {"at the limit", std::string(1'048'575, 'x') + "\n", kMalformed},
      {"no line feed", good.substr(0, good.size() - 1),
       "workspace repository snapshot is not canonical JSON plus LF"},
      {"unknown key in definition", replace_once(good, "\"definition_id\":\"ontology\",", "\"definition_id\":\"ontology\",\"x\":1,"),
       kMalformed},
      {"unknown key in git", replace_once(good, "\"dirty\":true", "\"dirty\":true,\"x\":1"), kMalformed},
      {"git null", replace_once(good, "\"git\":{\"commit_sha\":\"" + std::string(40, 'a') + "\",\"dirty\":true}", "\"git\":null"),
       kMalformed},
      {"dirty as string", replace_once(good, "\"dirty\":true", "\"dirty\":\"true\""), kMalformed},
      {"sources as object",
       replace_once(good, "\"sources\":[{\"source_id\":\"crm\",\"sha256\":\"" + kDigest + "\"}]",
                    "\"sources\":{}"),
       kMalformed},
      {"bad uuid", replace_once(good, "0191d3b2-7c3e-7a10-8b2c-000000000030", "nope"), kMalformed},
      {"commit_sha left out", replace_once(good, "\"commit_sha\":\"" + std::string(40, 'a') + "\",", ""),
       kNotCanonical},
      {"upper-case uuid", replace_once(good, "0191d3b2-7c3e-7a10-8b2c-000000000030", "0191D3B2-7C3E-7A10-8B2C-000000000030"),
       kNotCanonical},
  };
  for (const auto& c : cases) {
    auto r = read_workspace_repository_snapshot(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// Hands the command to the shell; the callers treat 0 as success.
int run(const std::string& command) { return std::system(command.c_str()); }

TEST(GitProvenanceTest, ReadsTheWorkingTreeWithoutRunningItsHooks) {
  testing::TempDir dir;
  const auto root = dir.path();
  // The directory is not a repository yet. With false that yields empty provenance, with true it
  // is an error.
  EXPECT_EQ(read_git_provenance(root, false).value(), WorkspaceRepositoryGitProvenance{});
  EXPECT_EQ(read_git_provenance(root, true).error().message(), "unable to inspect Git provenance");

  // The path is quoted for the shell, and the trailing space lets each command be appended
  // directly.
  const std::string git = "git -C '" + root.string() + "' ";
  ASSERT_EQ(run(git + "init -q"), 0);
  const auto marker = root / "fsmonitor-ran";
  // The script leaves a file behind when it runs, which is how the last check can tell whether it
  // was started.
  testing::write_file(root / "hook.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  ASSERT_EQ(run("chmod +x '" + (root / "hook.sh").string() + "'"), 0);
  // Git starts the program named in core.fsmonitor when it looks for changed files, so an ordinary
  // status query in this repository would run the script.
  ASSERT_EQ(run(git + "config core.fsmonitor '" + (root / "hook.sh").string() + "'"), 0);

  auto fresh = read_git_provenance(root, true).value();
  // Before the first commit there is no id to report, but the working tree can still be inspected.
  EXPECT_FALSE(fresh.commit_sha);
  EXPECT_TRUE(fresh.dirty);  // hook.sh is untracked

  // The test's own git commands switch the monitor off, or they would create the marker themselves
  // and the final check would fail. Name and email are passed along so the commit does not depend
  // on the machine's Git settings.
  ASSERT_EQ(run(git + "-c core.fsmonitor=false add -A && " + git +
                "-c core.fsmonitor=false -c user.name=t -c user.email=t@t commit -qm init"),
            0);
  const auto committed = read_git_provenance(root, true).value();
  ASSERT_TRUE(committed.commit_sha);
  EXPECT_EQ(committed.commit_sha->size(), 40u);
  // The script is committed now, so nothing untracked or modified remains.
  EXPECT_FALSE(committed.dirty);
  // A new untracked file is enough to make the tree dirty; no tracked file has to change.
  testing::write_file(root / "new.txt", "x");
  EXPECT_TRUE(read_git_provenance(root, true).value().dirty);
  // Comes last so that it covers each of the reads above.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace kw::storage::repository_snapshot_test
