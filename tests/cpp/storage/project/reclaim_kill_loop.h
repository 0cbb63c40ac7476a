// Rounds of one writer that publishes with reclaim and is killed at a random moment; after each
// round the project is opened as a restarted process opens it (recovery, then the open's
// reclaim) and checked: CURRENT whole, every acknowledged write committed, nothing unfinished,
// only CURRENT and its parent left. Shared by the short test and the long benchmark run.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/project/recovery/generation_reclaim.h"
#include "storage/project/reclaim_removal.h"
#include "storage/project/random_kill_loop.h"

namespace kw::storage::reclaim_kill {

namespace fs = std::filesystem;

inline std::set<std::string> generation_names(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(root / "generations", ignored)) {
    out.insert(e.path().filename());
  }
  return out;
}

// CURRENT and its first `count - 1` ancestors.
inline std::set<std::string> chain_of(const fs::path& root, size_t count) {
  std::set<std::string> out;
  auto current = open_project_current(root);
  if (!current) return out;
  std::optional<std::string> at = uuid_text(current->generation_uuid);
  while (at && out.size() < count) {
    out.insert(*at);
    const auto bytes =
        read_bounded_file(root / "generations" / *at / "manifest.json", kManifestReadLimit);
    const auto manifest = decode_generation_manifest(bytes ? *bytes : std::string());
    if (!bytes || !manifest) break;
    at = manifest->parent_generation_uuid;
  }
  return out;
}

inline bool reclaim_left_in_staging(const fs::path& root) {
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(root / "staging", ignored)) {
    if (e.path().filename().string().starts_with(kReclaimedPrefix)) return true;
  }
  return false;
}

// The open of a restarted process: recovery, then its reclaim.
inline std::string reopen(const fs::path& root) {
  const auto setting = hold_reclaim_setting(root, 2);
  if (auto opened = open_or_create_project(root); !opened) {
    return "open: " + opened.error().to_string();
  }
  if (auto reclaimed = reclaim_generations_now(root); !reclaimed) {
    return "reclaim: " + reclaimed.error().to_string();
  }
  wait_for_reclaim_removals();
  return {};
}

inline std::vector<std::string> verify(const fs::path& root,
                                       const std::vector<std::string>& acknowledged) {
  std::vector<std::string> problems;
  auto current = open_project_current(root);
  if (!current) return {"current: " + current.error().to_string()};
  if (const std::string p = random_kill::check_handle(*current); !p.empty()) {
    problems.push_back("current " + p);
  }
  for (const auto& transaction : acknowledged) {
    auto journal = read_journal_record(journal_path(root, *Uuid::parse(transaction)));
    if (!journal || journal->phase != JournalPhase::kPublished) {
      problems.push_back("acknowledged " + transaction + " is not published");
    }
  }
  // A writer killed before its first publication leaves no transactions/ yet.
  std::error_code no_transactions;
  for (const auto& e : fs::directory_iterator(root / "transactions", no_transactions)) {
    const std::string name = e.path().filename();
    if (!name.ends_with(".json")) continue;
    const auto journal = read_journal_record(e.path());
    if (!journal) {
      problems.push_back("journal " + name + ": " + journal.error().to_string());
    } else if (journal->phase != JournalPhase::kPublished &&
               journal->phase != JournalPhase::kAborted) {
      problems.push_back("journal " + name + " left unfinished");
    }
  }
  if (generation_names(root) != chain_of(root, 2)) {
    problems.push_back("generations/ holds more than CURRENT and its parent");
  }
  if (reclaim_left_in_staging(root)) problems.push_back("a reclaimed generation is left in staging/");
  std::error_code ignored;
  if (fs::exists(root / "trash") && !fs::is_empty(root / "trash", ignored)) {
    problems.push_back("trash/ is not empty");
  }
  return problems;
}

struct Report {
  size_t rounds = 0;
  size_t acknowledged = 0;
  std::vector<std::string> failures;
};

// A third of the rounds use the optimistic writer. `max_kill_delay_us` bounds the random delay.
inline Report run(const fs::path& root, size_t rounds, uint32_t seed, int max_kill_delay_us) {
  Report report;
  if (auto created = open_or_create_project(root); !created) {
    report.failures.push_back("create: " + created.error().to_string());
    return report;
  }
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(0, max_kill_delay_us);
  for (size_t round = 0; round < rounds && report.failures.empty(); ++round) {
    const std::string at = "round " + std::to_string(round) + ": ";
    int ack[2];
    if (::pipe(ack) != 0) break;
    const bool optimistic = round % 3 == 2;
    const pid_t writer = random_kill::spawn([&] {
      ::close(ack[0]);
      const auto setting = hold_reclaim_setting(root, 2);
      while (true) {
        const PublicationRequest request = random_kill::request_for(Uuid::new_v7(), Uuid::new_v7());
        if (random_kill::run_publication(root, request, optimistic)) {
          const std::string line = uuid_text(request.transaction_uuid) + "\n";
          (void)::write(ack[1], line.data(), line.size());
        }
      }
    });
    ::close(ack[1]);
    std::string acked;
    // On a loaded machine no publication may finish within the delay; every tenth round waits
    // for its writer's first acknowledgement first, so each run checks acknowledged writes.
    if (round % 10 == 9) {
      pollfd first{ack[0], POLLIN, 0};
      char byte = 0;
      if (::poll(&first, 1, 30'000) == 1 && ::read(ack[0], &byte, 1) == 1) acked.push_back(byte);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    char buffer[4096];
    for (ssize_t n; (n = ::read(ack[0], buffer, sizeof buffer)) > 0;) {
      acked.append(buffer, static_cast<size_t>(n));
    }
    ::close(ack[0]);
    std::vector<std::string> acknowledged;
    for (size_t start = 0, end; (end = acked.find('\n', start)) != std::string::npos;
         start = end + 1) {
      acknowledged.push_back(acked.substr(start, end - start));
    }
    report.acknowledged += acknowledged.size();
    if (const std::string problem = reopen(root); !problem.empty()) {
      report.failures.push_back(at + problem);
    }
    for (auto& p : verify(root, acknowledged)) report.failures.push_back(at + p);
    report.rounds = round + 1;
  }
  return report;
}

}  // namespace kw::storage::reclaim_kill
