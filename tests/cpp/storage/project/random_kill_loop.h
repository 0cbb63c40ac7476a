// Rounds of two writers (one through the writer lock, one optimistic) killed at random moments
// while a reader keeps opening CURRENT; after each round the project is opened (which settles
// the orphans) and checked whole. Shared by the short test and the long benchmark run, so it
// depends on nothing but the store.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "storage/project/journal.h"
#include "storage/project/publication/participants.h"
#include "storage/project/project_open.h"
#include "storage/project/publication.h"
#include "storage/project/reclaim_removal.h"

#include "../kill_children.h"

namespace kw::storage::random_kill {

namespace fs = std::filesystem;

struct Report {
  size_t rounds = 0;
  size_t published = 0;  // generations on the chain at the end
  std::vector<std::string> failures;
};

inline std::string payload_of(const std::string& transaction_text) {
  return "payload-" + transaction_text;
}

// Requests are rebuilt from a journal alone, so a retry after recovery sends the same bytes.
inline PublicationRequest request_for(const Uuid& transaction, const Uuid& generation) {
  RequestParticipant p;
  p.capability_id = "knowledge";
  p.capability_version = 1;
  p.record_family_id = "assertions";
  p.record_version = 1;
  p.encoding = ParticipantEncoding::kParquet;
  p.bytes = payload_of(uuid_text(transaction));
  p.schema_fingerprint = sha256("knowledge/assertions@1");
  p.row_count = 1;
  PublicationRequest request;
  request.transaction_uuid = transaction;
  request.generation_uuid = generation;
  request.capabilities = {{"graph", 1}, {"knowledge", 1}};
  request.participants = {std::move(p)};
  return request;
}

inline Result<PublicationReceipt> run_publication(const fs::path& root,
                                                  const PublicationRequest& request,
                                                  bool optimistic) {
  const Sha256Digest operation = sha256(uuid_text(request.transaction_uuid));
  auto begun = optimistic ? acquire_transaction_lock(root, request, operation)
                          : acquire_writer_lock(root, request);
  if (!begun) return fail(begun.error());
  if (auto* receipt = std::get_if<PublicationReceipt>(&*begun)) return *receipt;
  KW_ASSIGN_OR_RETURN(PendingPublication validated,
                      validate_publication(std::move(std::get<PendingPublication>(*begun)), {}));
  return publish_generation(std::move(validated));
}

// A writer process: publishes fresh transactions until it is killed. Busy and stale-parent
// outcomes are part of the race; anything else ends it with status 3.
[[noreturn]] inline void writer_main(const fs::path& root, bool optimistic) {
  while (true) {
    const PublicationRequest request = request_for(Uuid::new_v7(), Uuid::new_v7());
    auto receipt = run_publication(root, request, optimistic);
    if (receipt) continue;
    const std::string code(receipt.error().code());
    if (code == "KW_WRITER_BUSY" || code == "KW_WRITE_CONFLICT") continue;
    ::dprintf(2, "writer failed: %s\n", receipt.error().to_string().c_str());
    ::_exit(3);
  }
}

inline std::string check_handle(const GenerationHandle& handle) {
  if (auto inventory = verify_participant_inventory(handle); !inventory) {
    return "inventory: " + inventory.error().to_string();
  }
  auto loaded = find_participant(handle, "knowledge", "assertions");
  if (!loaded) return "participant: " + loaded.error().to_string();
  if (*loaded && (*loaded)->bytes != payload_of(handle.manifest->transaction_uuid)) {
    return "participant bytes belong to another transaction";
  }
  return {};
}

// A reader process: opens CURRENT and reads it until the stop pipe closes; exits 1 on the
// first failure.
[[noreturn]] inline void reader_main(const fs::path& root, int stop_fd) {
  while (true) {
    char byte = 0;
    if (::read(stop_fd, &byte, 1) == 0) ::_exit(0);
    auto handle = open_project_current(root);
    if (!handle) {
      ::dprintf(2, "reader: %s\n", handle.error().to_string().c_str());
      ::_exit(1);
    }
    if (const std::string problem = check_handle(*handle); !problem.empty()) {
      ::dprintf(2, "reader: %s\n", problem.c_str());
      ::_exit(1);
    }
  }
}

using testing::spawn;

// Everything a finished round must satisfy; returns the problems found.
inline std::vector<std::string> verify(const fs::path& root, std::set<std::string>& retried,
                                       size_t& chain_length) {
  std::vector<std::string> problems;
  auto current = open_project_current(root);
  if (!current) return {"open: " + current.error().to_string()};
  if (const std::string p = check_handle(*current); !p.empty()) problems.push_back("current " + p);

  // The chain from CURRENT down to the first generation, every manifest whole.
  std::set<std::string> chain = {uuid_text(current->generation_uuid)};
  std::optional<std::string> parent = current->manifest->parent_generation_uuid;
  while (parent) {
    if (!chain.insert(*parent).second) {
      problems.push_back("parent chain has a cycle");
      break;
    }
    const fs::path path = root / "generations" / *parent / "manifest.json";
    const auto bytes = read_bounded_file(path, kManifestReadLimit);
    const auto manifest = decode_generation_manifest(bytes ? *bytes : std::string());
    if (!bytes || !manifest) {
      problems.push_back("ancestor " + *parent + " is missing or damaged");
      break;
    }
    parent = manifest->parent_generation_uuid;
  }
  chain_length = chain.size();

  std::set<std::string> generations;
  for (const auto& e : fs::directory_iterator(root / "generations")) {
    generations.insert(e.path().filename());
  }
  if (generations != chain) problems.push_back("generations/ holds more than the committed chain");
  for (const char* dir : {"trash", "attempts"}) {
    if (fs::exists(root / dir) && !fs::is_empty(root / dir)) {
      problems.push_back(std::string(dir) + "/ is not empty");
    }
  }
  // Former names of records this process replaced go once its removal helper is done.
  wait_for_reclaim_removals();
  for (const fs::path& dir : {root, root / "transactions"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".atomicwrite")) {
        problems.push_back("scratch left in " + dir.string());
      }
    }
  }

  for (const auto& e : fs::directory_iterator(root / "transactions")) {
    const std::string name = e.path().filename();
    if (!name.ends_with(".json")) continue;
    auto journal = read_journal_record(e.path());
    if (!journal) {
      problems.push_back("journal " + name + ": " + journal.error().to_string());
      continue;
    }
    if (journal->phase != JournalPhase::kPublished && journal->phase != JournalPhase::kAborted) {
      problems.push_back("journal " + name + " left unfinished");
      continue;
    }
    if (journal->phase == JournalPhase::kPublished && !chain.contains(journal->generation_uuid)) {
      problems.push_back("published " + name + " is not on the chain");
    }
    if (!retried.insert(name).second) continue;
    // A retry of committed work replays; of aborted work, publishes it now.
    const auto transaction = Uuid::parse(journal->transaction_uuid);
    const auto generation = Uuid::parse(journal->generation_uuid);
    const bool optimistic = journal->operation_fingerprint != journal->request_fingerprint;
    auto retry = run_publication(root, request_for(*transaction, *generation), optimistic);
    if (!retry) {
      problems.push_back("retry of " + name + ": " + retry.error().to_string());
    } else if (retry->replayed != (journal->phase == JournalPhase::kPublished)) {
      problems.push_back("retry of " + name +
                         (retry->replayed ? " replayed aborted work" : " published again"));
    }
    if (retry && !retry->replayed) chain_length += 1;
  }
  return problems;
}

inline fs::path scratch_root() { return testing::scratch_root("kw-random-kill"); }

// `max_kill_delay_us`: each writer is killed after a random delay up to this bound.
inline Report run(size_t rounds, uint32_t seed, int max_kill_delay_us) {
  Report report;
  const fs::path root = scratch_root();
  if (auto created = open_or_create_project(root); !created) {
    report.failures.push_back("create: " + created.error().to_string());
    return report;
  }
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(0, max_kill_delay_us);
  std::set<std::string> retried;
  for (size_t round = 0; round < rounds && report.failures.empty(); ++round) {
    const std::string at = "round " + std::to_string(round) + ": ";
    int stop[2];
    if (::pipe(stop) != 0) break;
    const pid_t reader = spawn([&] {
      ::close(stop[1]);
      ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
      reader_main(root, stop[0]);
    });
    ::close(stop[0]);
    const pid_t direct = spawn([&] { writer_main(root, false); });
    const pid_t optimistic = spawn([&] { writer_main(root, true); });
    const int first = delay(random);
    const int second = delay(random);
    std::this_thread::sleep_for(std::chrono::microseconds(std::min(first, second)));
    ::kill(first <= second ? direct : optimistic, SIGKILL);
    std::this_thread::sleep_for(std::chrono::microseconds(std::abs(first - second)));
    ::kill(first <= second ? optimistic : direct, SIGKILL);
    for (const pid_t writer : {direct, optimistic}) {
      int status = 0;
      ::waitpid(writer, &status, 0);
      if (!WIFSIGNALED(status)) report.failures.push_back(at + "writer ended by itself");
    }
    // Recovery runs while the reader still holds leases.
    if (auto opened = open_or_create_project(root); !opened) {
      report.failures.push_back(at + "open: " + opened.error().to_string());
    }
    ::close(stop[1]);
    int reader_status = 0;
    ::waitpid(reader, &reader_status, 0);
    if (!WIFEXITED(reader_status) || WEXITSTATUS(reader_status) != 0) {
      report.failures.push_back(at + "reader failed");
    }
    for (auto& p : verify(root, retried, report.published)) {
      report.failures.push_back(at + p);
    }
    report.rounds = round + 1;
  }
  if (report.failures.empty()) test_scratch::remove(root);
  return report;
}

}  // namespace kw::storage::random_kill
