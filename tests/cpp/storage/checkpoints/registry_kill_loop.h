// Rounds of checkpoint registry commits from two writers, each killed at a random step of its
// commits (their settlements of each other's leftovers included), while a reader keeps reading
// (and settling) the registry until it is killed too; then settlements killed at each of their
// steps in turn, and a check of the whole registry against what the writers acknowledged. Shared
// by the short test and the long benchmark run, so it depends on nothing but the checkpoint
// storage.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/checkpoints/checkpoint_locks.h"
#include "storage/checkpoints/registry_commit.h"
#include "storage/project/file_io.h"
#include "storage/records/checkpoint_registry.h"

#include "../kill_children.h"

namespace kw::storage::registry_kill {

namespace fs = std::filesystem;

struct Report {
  size_t rounds = 0;
  uint64_t revision = 0;  // of the registry at the end
  std::vector<std::string> failures;
};

// A writer holds at most this many checkpoints before it deletes one, so the registry stays far
// below its bounds however long the loop runs.
inline constexpr size_t kActiveCeiling = 12;

// Every operation a registry remembers: one per committed create or delete, since tombstones
// keep their creation fields (the loop stays below the tombstone bound, so none is dropped).
inline std::set<std::string> operations_of(const Registry& registry) {
  std::set<std::string> out;
  for (const auto& record : registry.active) out.insert(record.create_operation_uuid.to_string());
  for (const auto& tombstone : registry.tombstones) {
    out.insert(tombstone.checkpoint.create_operation_uuid.to_string());
    out.insert(tombstone.delete_operation_uuid.to_string());
  }
  return out;
}

inline bool mutating_step(std::string_view kind) {
  return kind == "create" || kind == "write" || kind == "fsync" || kind == "sync_dir" ||
         kind == "rename" || kind == "remove";
}

// Dies before the `kill_at`-th mutating step inside `dir` for as long as it lives.
class KillAtStep {
 public:
  KillAtStep(fs::path dir, int kill_at)
      : dir_(std::move(dir)),
        kill_at_(kill_at),
        hook_([this](std::string_view kind, const fs::path& path) -> std::optional<IoError> {
          const bool inside = path == dir_ || path.parent_path() == dir_;
          if (mutating_step(kind) && inside && seen_++ == kill_at_) ::_exit(9);
          return std::nullopt;
        }) {}

 private:
  fs::path dir_;
  int kill_at_;
  int seen_ = 0;
  ScopedIoFaultHook hook_;
};

// One registry transaction of a writer: a new checkpoint, or the deletion of the oldest name
// once the registry holds the ceiling. `begun` is told the operation once the locks are held,
// so an operation that never got them is never reported.
inline Status commit_one(const fs::path& root, const fs::path& dir, const Uuid& op,
                         const std::function<void()>& begun) {
  KW_ASSIGN_OR_RETURN(const CheckpointLockGuard guard, lock_checkpoint_mutation(root));
  begun();
  KW_TRY(recover_checkpoint_registry_txn(dir));
  KW_ASSIGN_OR_RETURN(Registry registry, read_checkpoint_registry(dir));
  if (registry.active.size() >= kActiveCeiling) {
    KW_TRY(registry_delete_checkpoint(registry, 0, op, std::nullopt, 1));
  } else {
    CheckpointCreate create;
    create.create_operation_uuid = op;
    create.name = "c-" + op.to_string();
    create.generation_uuid = op;
    create.generation_manifest_sha256 = std::string(64, 'a');
    create.created_at = 1;
    KW_TRY(registry_create_checkpoint(registry, create));
  }
  return commit_checkpoint_registry(dir, registry, op);
}

// A writer process: "begin <op>" once it holds the locks for an operation, "ack <op>" once the
// commit returned, until it dies at its step. Any failure but a busy lock ends it with 3.
[[noreturn]] inline void writer_main(const fs::path& root, const fs::path& dir, int kill_at,
                                     int report_fd) {
  const KillAtStep kill(dir, kill_at);
  while (true) {
    const Uuid op = Uuid::new_v7();
    const std::string text = op.to_string();
    auto done =
        commit_one(root, dir, op, [&] { ::dprintf(report_fd, "begin %s\n", text.c_str()); });
    if (done) {
      ::dprintf(report_fd, "ack %s\n", text.c_str());
      continue;
    }
    if (done.error().code() == "KW_WRITER_BUSY") {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    ::dprintf(2, "writer failed: %s\n", done.error().to_string().c_str());
    ::_exit(3);
  }
}

// A reader process: reads the registry until it is killed. What it has seen committed stays
// committed and the revision never goes back; it exits 1 on the first failure.
[[noreturn]] inline void reader_main(const fs::path& root, const fs::path& dir) {
  std::set<std::string> seen;
  uint64_t revision = 0;
  while (true) {
    auto read = open_checkpoint_registry_for_read(root, dir);
    if (!read) {
      if (read.error().code() == "KW_WRITER_BUSY") continue;
      ::dprintf(2, "reader: %s\n", read.error().to_string().c_str());
      ::_exit(1);
    }
    const std::set<std::string> now = operations_of(read->registry);
    read->lock.release();
    for (const auto& op : seen) {
      if (!now.contains(op)) {
        ::dprintf(2, "reader: operation %s seen committed is gone\n", op.c_str());
        ::_exit(1);
      }
    }
    if (read->registry.revision < revision) {
      ::dprintf(2, "reader: the revision went back\n");
      ::_exit(1);
    }
    seen = now;
    revision = read->registry.revision;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

using testing::spawn;

inline fs::path scratch_root() { return testing::scratch_root("kw-registry-kill"); }

// The operations the writers reported: begun and acknowledged.
struct Reported {
  std::set<std::string> begun;
  std::set<std::string> acknowledged;
};

inline Reported read_reports(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  Reported out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.starts_with("begin ")) out.begun.insert(line.substr(6));
    if (line.starts_with("ack ")) out.acknowledged.insert(line.substr(4));
  }
  return out;
}

// `max_kill_step`: each writer dies before a random mutating step up to this bound (a commit
// takes a dozen).
inline Report run(size_t rounds, uint32_t seed, int max_kill_step) {
  Report report;
  const fs::path root = scratch_root();
  const fs::path dir = root / "checkpoints";
  std::error_code made;
  fs::create_directories(dir, made);
  if (made) {
    report.failures.push_back("create: " + made.message());
    return report;
  }
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> writer_step(0, max_kill_step);
  std::set<std::string> committed;  // every operation a finished round found in the registry
  std::set<std::string> dropped;    // begun, never acknowledged, and absent after its round
  for (size_t round = 0; round < rounds && report.failures.empty(); ++round) {
    const std::string at = "round " + std::to_string(round) + ": ";
    int reports[2];
    const pid_t reader = spawn([&] { reader_main(root, dir); });
    if (::pipe(reports) != 0) break;
    std::set<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
      const int kill_at = writer_step(random);
      writers.insert(spawn([&] {
        ::close(reports[0]);
        writer_main(root, dir, kill_at, reports[1]);
      }));
    }
    ::close(reports[1]);
    // The reader is killed as soon as the first writer is dead (in the middle of a settlement,
    // at times), so what the second one leaves is still there for the settlements below.
    bool reader_alive = true;
    while (!writers.empty()) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, 0);
      if (pid < 0) break;
      if (pid == reader) {
        reader_alive = false;
        report.failures.push_back(at + "reader failed");
        continue;
      }
      if (writers.erase(pid) == 0) continue;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 9) {
        report.failures.push_back(at + "writer did not die at its step");
      }
      if (reader_alive) {
        ::kill(reader, SIGKILL);
        int reader_status = 0;
        ::waitpid(reader, &reader_status, 0);
        if (!WIFSIGNALED(reader_status)) report.failures.push_back(at + "reader failed");
        reader_alive = false;
      }
    }
    const Reported reported = read_reports(reports[0]);
    ::close(reports[0]);

    // Settlements of whatever the writers left, killed at their first step, then at their
    // second, and so on until one runs through.
    for (int kill_at = 0;; ++kill_at) {
      const pid_t settler = spawn([&] {
        const KillAtStep kill(dir, kill_at);
        auto read = open_checkpoint_registry_for_read(root, dir);
        if (!read) ::dprintf(2, "settlement: %s\n", read.error().to_string().c_str());
        ::_exit(read ? 0 : 5);
      });
      int settled = 0;
      ::waitpid(settler, &settled, 0);
      if (WIFEXITED(settled) && WEXITSTATUS(settled) == 9) continue;
      if (!WIFEXITED(settled) || WEXITSTATUS(settled) != 0) {
        report.failures.push_back(
            at + "settlement failed " +
            (kill_at == 0 ? std::string("on what the writers left")
                          : "after one killed before step " + std::to_string(kill_at - 1)));
      }
      break;
    }
    auto read = open_checkpoint_registry_for_read(root, dir);
    if (!read) {
      report.failures.push_back(at + "read: " + read.error().to_string());
      break;
    }
    const Registry registry = read->registry;
    read->lock.release();
    const std::set<std::string> now = operations_of(registry);
    for (const auto& op : committed) {
      if (!now.contains(op)) report.failures.push_back(at + "committed " + op + " is gone");
    }
    for (const auto& op : reported.acknowledged) {
      if (!now.contains(op)) report.failures.push_back(at + "acknowledged " + op + " is missing");
    }
    for (const auto& op : now) {
      if (dropped.contains(op)) report.failures.push_back(at + "rolled-back " + op + " came back");
      if (!committed.contains(op) && !reported.begun.contains(op)) {
        report.failures.push_back(at + "unknown operation " + op);
      }
    }
    // One revision per committed operation: none lost, none counted twice.
    if (registry.revision != now.size()) {
      report.failures.push_back(at + "revision " + std::to_string(registry.revision) + " for " +
                                std::to_string(now.size()) + " operations");
    }
    for (const auto& op : reported.begun) {
      if (!now.contains(op)) dropped.insert(op);
    }
    committed = now;
    // Nothing of the dead transactions is left once the next writer has settled.
    {
      auto guard = lock_checkpoint_mutation(root);
      if (!guard || !recover_checkpoint_registry_txn(dir)) {
        report.failures.push_back(at + "settlement under the mutation locks failed");
      }
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    const std::vector<std::string> pair = {"registry.json", "registry.json.sha256"};
    if (!names.empty() && names != pair) {
      report.failures.push_back(at + "checkpoints/ holds more than the registry pair");
    }
    report.revision = registry.revision;
    report.rounds = round + 1;
  }
  if (report.failures.empty()) test_scratch::remove(root);
  return report;
}

}  // namespace kw::storage::registry_kill
