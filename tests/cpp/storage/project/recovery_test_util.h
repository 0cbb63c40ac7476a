// Stopping a writer or a recovery at a named step: the fault hook sees every mutating step, and
// the first one that matches (after an optional earlier step) is failed or ends the process.
#pragma once

#include <sys/stat.h>

#include <stdlib.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "storage/project/journal.h"
#include "storage/project/publication_test_util.h"
#include "test_scratch.h"

namespace kw::storage::testing {

inline constexpr int kKilledStatus = 42;

// A scratch directory on a memory file system where there is one: these tests repeat whole
// publications many times, and the flushes would dominate on a disk.
class MemoryScratchDir final {
 public:
  MemoryScratchDir() {
    std::string pattern = (test_scratch::memory_base() / "kw-store-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~MemoryScratchDir() { test_scratch::remove(path_); }
  MemoryScratchDir(const MemoryScratchDir&) = delete;
  MemoryScratchDir& operator=(const MemoryScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct NamedStep {
  std::string kind;       // empty: any kind
  std::string path_part;  // empty: any path
  bool matches(std::string_view k, const std::filesystem::path& p) const {
    return (kind.empty() || k == kind) &&
           (path_part.empty() || p.string().find(path_part) != std::string::npos);
  }
};

enum class Interruption { kFail, kKill };

// Interrupts the first step matching `at` once `after` (when given) has been seen.
inline IoFaultHook interrupt_hook(std::optional<NamedStep> after, NamedStep at,
                                  Interruption how) {
  return [after = std::move(after), at = std::move(at), how, armed = false,
          done = false](std::string_view kind,
                        const std::filesystem::path& path) mutable -> std::optional<IoError> {
    if (done) return std::nullopt;
    if (!armed) {
      if (after && after->matches(kind, path)) {
        armed = true;
        return std::nullopt;
      }
      armed = !after;
    }
    if (!armed || !at.matches(kind, path)) return std::nullopt;
    done = true;
    if (how == Interruption::kKill) ::_exit(kKilledStatus);
    return IoError::from_errno(EIO);
  };
}

// Runs `body` in a child killed at the step; returns the child's status (kKilledStatus when the
// step was reached).
inline int kill_at(std::optional<NamedStep> after, NamedStep at,
                   const std::function<void()>& body) {
  return run_in_child([&] {
    const ScopedIoFaultHook hook(interrupt_hook(after, at, Interruption::kKill));
    body();
    return 0;
  });
}

inline std::optional<JournalPhase> journal_phase(const std::filesystem::path& root,
                                                 const Uuid& transaction) {
  auto journal = read_journal_record(journal_path(root, transaction));
  if (!journal) return std::nullopt;
  return journal->phase;
}

inline std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    out.push_back(entry.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::string> sorted_texts(std::vector<Uuid> uuids) {
  std::vector<std::string> out;
  for (const auto& u : uuids) out.push_back(uuid_text(u));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kw::storage::testing
