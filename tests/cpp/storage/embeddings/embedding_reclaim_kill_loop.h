// Rounds of two writers that publish new generations into one embedding space (each reclaiming
// what it replaced) and a reader in a third process that keeps opening the active generation and
// hashing its vectors file while it holds it; the writers are killed at a random moment. After
// each round the project is opened as a restarted process opens it and checked: every
// generation left whole, at most what the killed publications can leave, no build directory or
// temporary, nothing left in .staging/, and one more publication (another once the reader has
// let go, should it have held a third) leaves exactly the active generation and the one before.
// Shared by the short test and the long benchmark run.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/embeddings/embedding_publication.h"
#include "storage/embeddings/embedding_reclaim.h"
#include "storage/embeddings/vector_batch.h"
#include "storage/project/reclaim_removal.h"
#include "storage/search/embedding_space_files.h"

#include "../kill_children.h"
#include "embedding_test_descriptor.h"

namespace kw::storage::embedding_reclaim_kill {

namespace fs = std::filesystem;

inline Sha256Digest compatibility() {
  return *compatibility_id_of_descriptor(testing::descriptor());
}

inline fs::path space_of(const fs::path& root) {
  return space_dir_for_compatibility(root, compatibility());
}

// Two nodes; `content` makes the vectors, and so the generation, differ.
inline EmbeddingPublicationRequest request_for(uint64_t content) {
  Uuid::Bytes a{};
  Uuid::Bytes b{};
  a[15] = 1;
  b[15] = 2;
  const std::vector<Uuid> uuids{Uuid(a), Uuid(b)};
  const float x = 1.0f + static_cast<float>(content % 1'000'000);
  const std::vector<float> values{x, 1.0f, 1.0f, x};
  UnsortedVectorRows rows{uuids, values};
  const std::set<Uuid> eligible(uuids.begin(), uuids.end());
  auto batch = build_complete_vector_batch(rows, eligible, 2, EmbeddingNormalization::kNone,
                                           EmbeddingArtifactLimits{});
  const EmbeddingSource source =
      embedding_current_source(content, Sha256Digest{1}, Sha256Digest{2}, 2);
  return EmbeddingPublicationRequest{testing::descriptor(), std::move(*batch), source, 10, 10, {}};
}

inline SearchResult<PublicationOutcome> publish(const fs::path& root, uint64_t content) {
  return publish_embedding_generation(root, request_for(content), {});
}

inline std::set<std::string> generation_names(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(space_of(root) / "generations", ignored)) {
    out.insert(e.path().filename());
  }
  return out;
}

inline std::optional<std::string> active_name(const fs::path& root) {
  auto active = read_active_embedding_generation(root, testing::descriptor(),
                                                 EmbeddingArtifactLimits{});
  if (!active || !*active) return std::nullopt;
  return digest_hex((*active)->manifest.generation_id);
}

// Build directories, replacement temporaries and staged trees left in the space.
inline std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ignored;
  const fs::path space = space_of(root);
  for (const auto& e : fs::directory_iterator(space, ignored)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".build-") || name.ends_with(".tmp")) out.push_back(name);
  }
  for (const auto& e : fs::directory_iterator(space / kEmbeddingStagingDirectory, ignored)) {
    out.push_back(std::string(kEmbeddingStagingDirectory) + "/" + e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every generation in generations/ verified whole against its manifest.
inline std::vector<std::string> torn_generations(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& name : generation_names(root)) {
    const auto id = parse_digest_hex(name);
    if (!id) {
      out.push_back(name + ": not a generation name");
      continue;
    }
    auto verified = verify_embedding_generation(space_of(root), testing::descriptor(),
                                                compatibility(), *id, EmbeddingArtifactLimits{});
    if (!verified) out.push_back(name + ": " + verified.error().to_string());
  }
  return out;
}

// The open of a restarted process, then its removals finished.
inline void reopen(const fs::path& root) {
  sweep_embedding_spaces(root, SpaceSweep::kEverything);
  wait_for_reclaim_removals();
}

// In memory shared with the reader's process. Asked to, the reader lets go of what it holds and
// waits, so that what a publication leaves meanwhile does not depend on when the reader last
// ran.
struct ReaderPause {
  std::atomic<bool> requested = false;
  std::atomic<bool> idle = false;  // waiting, and holding nothing
};
static_assert(std::atomic<bool>::is_always_lock_free);

inline void wait_while_paused(ReaderPause& pause) {
  while (pause.requested) {
    pause.idle = true;
    while (pause.requested) std::this_thread::sleep_for(std::chrono::microseconds(50));
    // Asked again before it looks once more, it waits again.
    pause.idle = false;
  }
}

// Returns once the reader waits holding nothing, or has ended.
inline void pause_reader(ReaderPause& pause, pid_t reader) {
  pause.requested = true;
  while (!pause.idle) {
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(reader), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == reader) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// The reader: opens the active generation and, while it holds it, hashes its vectors file; the
// first failure goes to `report` and ends the process.
[[noreturn]] inline void read_until_killed(const fs::path& root, int report, ReaderPause& pause) {
  while (true) {
    wait_while_paused(pause);
    std::string problem;
    auto active = read_active_embedding_generation(root, testing::descriptor(),
                                                   EmbeddingArtifactLimits{});
    if (!active) {
      problem = "reader: " + active.error().to_string();
    } else if (*active) {
      const auto& generation = **active;
      auto hashed = fingerprint_embedding_file(generation.generation_dir / "vectors.parquet",
                                               EmbeddingArtifactLimits{}.vector_parquet_bytes);
      if (!hashed) {
        problem = "reader: held generation: " + hashed.error().to_string();
      } else if (*hashed != generation.manifest.publication_fingerprint) {
        problem = "reader: held generation changed under it";
      }
    }
    if (!problem.empty()) {
      (void)::write(report, problem.data(), problem.size());
      ::_exit(1);
    }
  }
}

using testing::spawn;

struct Report {
  size_t rounds = 0;
  size_t publications = 0;  // made by the parent's check publications
  size_t progressed = 0;    // rounds whose writers moved the active generation on
  std::vector<std::string> failures;
};

inline Report run(const fs::path& root, size_t rounds, uint32_t seed, int max_kill_delay_us) {
  Report report;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(0, max_kill_delay_us);
  uint64_t content = 1;
  if (auto first = publish(root, content++); !first) {
    report.failures.push_back("first publication: " + first.error().to_string());
    return report;
  }
  void* shared = ::mmap(nullptr, sizeof(ReaderPause), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    report.failures.push_back("mmap");
    return report;
  }
  ReaderPause& pause = *new (shared) ReaderPause();
  int problems[2];
  if (::pipe(problems) != 0) {
    report.failures.push_back("pipe");
    ::munmap(shared, sizeof(ReaderPause));
    return report;
  }
  const pid_t reader = spawn([&] {
    ::close(problems[0]);
    read_until_killed(root, problems[1], pause);
  });
  ::close(problems[1]);
  for (size_t round = 0; round < rounds && report.failures.empty(); ++round) {
    const std::string at = "round " + std::to_string(round) + ": ";
    const auto active_before = active_name(root);
    // Each writer publishes contents of its own, never met before.
    std::vector<pid_t> writers;
    for (uint64_t w = 0; w < 2; ++w) {
      const uint64_t start = (round + 1) * 1'000'000'000ull + w * 100'000'000ull;
      writers.push_back(spawn([&root, start] {
        for (uint64_t next = start;; ++next) (void)publish(root, next);
      }));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    for (const pid_t writer : writers) ::kill(writer, SIGKILL);
    for (const pid_t writer : writers) ::waitpid(writer, nullptr, 0);
    reopen(root);
    for (const auto& t : torn_generations(root)) report.failures.push_back(at + t);
    for (const auto& l : leftovers(root)) report.failures.push_back(at + "left " + l);
    const auto active = active_name(root);
    if (!active || !generation_names(root).contains(*active)) {
      report.failures.push_back(at + "no readable active generation");
    }
    if (active != active_before) ++report.progressed;
    // Kept: the active one and the one before it, for each killed writer the generation it
    // placed or activated without reclaiming, and the one the reader may hold.
    if (generation_names(root).size() > 5) {
      report.failures.push_back(at + std::to_string(generation_names(root).size()) +
                                " generations left");
    }
    // A publication leaves exactly the active generation and the one before, unless the reader
    // held a third at that moment: the next one, made while the reader waits holding nothing,
    // finds it let go.
    bool exact = false;
    std::string before = active.value_or("");
    for (int attempt = 0; attempt < 2 && !exact; ++attempt) {
      if (attempt == 1) pause_reader(pause, reader);
      auto checked = publish(root, content++);
      ++report.publications;
      if (!checked) {
        report.failures.push_back(at + "publication: " + checked.error().to_string());
        break;
      }
      const std::string now = digest_hex(checked->generation.manifest.generation_id);
      const auto names = generation_names(root);
      exact = names == std::set<std::string>{now, before};
      if (names.size() > 3) {
        report.failures.push_back(at + std::to_string(names.size()) +
                                  " generations left by a publication beside one reader");
      }
      before = now;
    }
    pause.requested = false;
    if (!exact) {
      report.failures.push_back(at + "publications left more than the active generation and "
                                     "the one before");
    }
    report.rounds = round + 1;
  }
  ::kill(reader, SIGKILL);
  ::waitpid(reader, nullptr, 0);
  std::string reported;
  char buffer[4096];
  for (ssize_t n; (n = ::read(problems[0], buffer, sizeof buffer)) > 0;) {
    reported.append(buffer, static_cast<size_t>(n));
  }
  ::close(problems[0]);
  ::munmap(shared, sizeof(ReaderPause));
  if (!reported.empty()) report.failures.push_back(reported);
  return report;
}

}  // namespace kw::storage::embedding_reclaim_kill
