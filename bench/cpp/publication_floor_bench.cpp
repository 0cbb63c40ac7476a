// What publishing one snapshot costs whatever the engine does, measured with compiled code:
//
//   publication_floor_bench SNAPSHOT SCRATCH_PARENT [--volatile] [--rounds N]
//
// The snapshot's bytes are copied into a new file in a scratch folder made in SCRATCH_PARENT
// (which must be on the project's file system) while another thread hashes the source (SHA-256)
// from its first byte on: copied in the kernel, as the engine copies a stable range, writeback
// started for each copied step and the file flushed in the background once it holds a whole
// chunk. Then the steps the publication protocol
// orders, on files and directories of the same shape: the journal's four records written and
// flushed side by side while the generation's directories are made, the first record renamed in
// and its directory flushed; the snapshot placed, the next records renamed in place, then the
// snapshot, a manifest, a lease and the new pointer file flushed side by side with the
// generation's directories, the journal's and the staging directory; last the pointer renamed
// over the current one and the project directory flushed. With --volatile nothing is flushed and
// only the overlapped copy and hash are timed.
//
// Each round prints one JSON line: write_hash_ms (first byte to the digest and the last copied
// byte), flushes_ms (from there to the last flush) and floor_ms (one wall time for the whole).
// bench/publication_floor.py runs it for the benches that print a publication floor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "contract/hashing/sha256.h"
#include "storage/project/file_io.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The engine's steps: a short first copy, then a megabyte at a time; the background flush starts
// once the file holds one of its 4 MiB chunks.
constexpr size_t kFirstStep = size_t{64} << 10;
constexpr size_t kStep = size_t{1} << 20;
constexpr uint64_t kFlushAfter = uint64_t{4} << 20;
constexpr size_t kHashPiece = size_t{1} << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "publication_floor_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

template <typename T>
void check(const T& result, const std::string& what) {
  if (!result) {
    std::fprintf(stderr, "publication_floor_bench: %s: %s\n", what.c_str(),
                 result.error().text.c_str());
    std::exit(1);
  }
}

int create_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + path.string());
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    die("cannot write " + path.string());
  return fd;
}

void rename_or_die(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) die("cannot rename " + from.string());
}

void mkdir_or_die(const fs::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0) die("cannot make " + path.string());
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A thread started before anything is timed that runs one job at a time: the engine's hashing,
// reading and flushing threads come from a pool it keeps for the process, so it pays no thread
// start inside a publication, and neither may its floor.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start(std::function<void()> job) {
    {
      const std::lock_guard lock(mutex_);
      job_ = std::move(job);
      busy_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
  }
  bool busy() {
    const std::lock_guard lock(mutex_);
    return busy_;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || job_ != nullptr; });
      if (job_ == nullptr) return;
      std::function<void()> job = std::exchange(job_, nullptr);
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The floor's threads: the copy's writeback and background flush, the digest's reading and
// hashing.
struct Workers {
  Worker writeback;
  Worker flushing;
  Worker reading;
  Worker hashing;
  Worker making;  // the generation's directories beside the journal's records
};

// Hands copied ranges to the disk off the copying thread, and flushes the file in the background
// once it holds a whole chunk, as the engine's reading thread does for a stable source.
class Writeback {
 public:
  Writeback(int fd, Workers& workers) : fd_(fd), workers_(workers) {
    workers_.writeback.start([this] { loop(); });
  }
  ~Writeback() { finish(); }

  void copied(uint64_t offset, uint64_t size) {
    {
      const std::lock_guard lock(mutex_);
      ranges_.emplace_back(offset, size);
    }
    changed_.notify_all();
  }

  // Waits for the ranges handed on and the background flush.
  void finish() {
    if (finished_) return;
    finished_ = true;
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    workers_.writeback.wait();
    workers_.flushing.wait();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return closing_ || !ranges_.empty(); });
      if (ranges_.empty()) break;
      const auto [offset, size] = ranges_.front();
      ranges_.pop_front();
      lock.unlock();
      (void)::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(size),
                              SYNC_FILE_RANGE_WRITE);
      if (offset + size >= kFlushAfter && !flush_started_) {
        flush_started_ = true;
        workers_.flushing.start([fd = fd_] { (void)::fdatasync(fd); });
      }
      lock.lock();
    }
  }

  int fd_;
  Workers& workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<uint64_t, uint64_t>> ranges_;
  bool closing_ = false;
  bool finished_ = false;
  bool flush_started_ = false;  // only touched by the writeback job
};

// Reads the source in pieces on one thread and hashes them on another, so the digest does not
// wait for the reads: the engine's reading and hashing threads.
// The pieces' buffers, made and touched before anything is timed: the engine's allocator hands
// a long-running process memory it already has.
constexpr size_t kBuffers = 4;
std::vector<std::vector<uint8_t>>& hash_buffers() {
  static std::vector<std::vector<uint8_t>> buffers(kBuffers, std::vector<uint8_t>(kHashPiece));
  return buffers;
}

void hash_source(int src, uint64_t size, const fs::path& source, Worker& reader) {
  std::vector<std::vector<uint8_t>>& buffers = hash_buffers();
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<size_t, size_t>> full;  // buffer, bytes
  std::vector<size_t> free_buffers;
  for (size_t i = 0; i < kBuffers; ++i) free_buffers.push_back(i);
  bool read_all = false;
  reader.start([&] {
    for (uint64_t at = 0; at < size;) {
      size_t index = 0;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !free_buffers.empty(); });
        index = free_buffers.back();
        free_buffers.pop_back();
      }
      const ssize_t n = ::pread(src, buffers[index].data(),
                                std::min<uint64_t>(kHashPiece, size - at), static_cast<off_t>(at));
      if (n <= 0) die("cannot read " + source.string());
      at += static_cast<uint64_t>(n);
      {
        const std::lock_guard lock(mutex);
        full.emplace_back(index, static_cast<size_t>(n));
      }
      changed.notify_all();
    }
    {
      const std::lock_guard lock(mutex);
      read_all = true;
    }
    changed.notify_all();
  });
  kw::Sha256Hasher hasher;
  for (;;) {
    std::pair<size_t, size_t> piece;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return read_all || !full.empty(); });
      if (full.empty()) break;
      piece = full.front();
      full.pop_front();
    }
    hasher.update(std::span<const uint8_t>(buffers[piece.first].data(), piece.second));
    {
      const std::lock_guard lock(mutex);
      free_buffers.push_back(piece.first);
    }
    changed.notify_all();
  }
  reader.wait();
  volatile uint8_t sink = hasher.finish()[0];
  (void)sink;
}

// Copies `source` into `target` in the kernel while another thread hashes the source as it
// stands; returns once both are done, the background flush of a durable copy left running in
// `writeback`.
void copy_and_hash(const fs::path& source, int target, Writeback* writeback, Workers& workers) {
  const int src = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) die("cannot open " + source.string());
  struct stat st {};
  if (::fstat(src, &st) != 0) die("cannot look at " + source.string());
  const auto size = static_cast<uint64_t>(st.st_size);
  workers.hashing.start([&] { hash_source(src, size, source, workers.reading); });
  loff_t in = 0;
  uint64_t done = 0;
  while (done < size) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(size - done, done == 0 ? kFirstStep : kStep));
    const ssize_t n = ::copy_file_range(src, &in, target, nullptr, step, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("cannot copy " + source.string());
    if (writeback != nullptr) writeback->copied(done, static_cast<uint64_t>(n));
    done += static_cast<uint64_t>(n);
  }
  workers.hashing.wait();
  ::close(src);
}

// The file's bytes, read before anything is timed.
std::vector<uint8_t> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path.string());
  std::vector<uint8_t> bytes;
  uint8_t piece[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("cannot read " + path.string());
    if (n == 0) break;
    bytes.insert(bytes.end(), piece, piece + n);
  }
  ::close(fd);
  return bytes;
}

// One SHA-256 pass over bytes already in memory, on this thread: what the digest alone costs,
// which no overlap of the copy and the digest can go below.
double hash_alone_ms(const std::vector<uint8_t>& bytes) {
  const auto started = Clock::now();
  kw::Sha256Hasher hasher;
  hasher.update(std::span<const uint8_t>(bytes));
  volatile uint8_t sink = hasher.finish()[0];
  (void)sink;
  return ms_between(started, Clock::now());
}

struct Floor {
  double write_hash_ms = 0;
  double flushes_ms = 0;
  double floor_ms = 0;
};

Floor measure(const fs::path& snapshot, const fs::path& root, bool durable, Workers& workers) {
  namespace st = kw::storage;
  const fs::path journal = root / "transactions";
  const fs::path staging = root / "staging";
  const fs::path generations = root / "generations";
  const fs::path generation = generations / "g";
  const fs::path participants = generation / "participants";
  const fs::path graph = participants / "graph";
  for (const fs::path& folder : {journal, staging, generations}) fs::create_directories(folder);
  ::close(create_file(root / "CURRENT", "{}\n"));
  std::string record;
  for (int i = 0; i < 8; ++i) record += "{\"state\":\"begun\"}\n";
  const fs::path record_path = journal / "record.json";
  const fs::path partial = staging / "snapshot.partial";

  const auto started = Clock::now();
  const int target = ::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (target < 0) die("cannot create " + partial.string());
  std::optional<Writeback> writeback;
  if (durable) writeback.emplace(target, workers);
  copy_and_hash(snapshot, target, durable ? &*writeback : nullptr, workers);
  const auto hashed = Clock::now();
  Floor floor;
  floor.write_hash_ms = ms_between(started, hashed);
  if (!durable) {
    ::close(target);
    floor.floor_ms = floor.write_hash_ms;
    return floor;
  }
  // 1: the journal's records, flushed before anything of the generation may become durable; the
  // generation's directories are made meanwhile under another name and moved after.
  const fs::path premade = staging / "g";
  workers.making.start([&] {
    mkdir_or_die(premade);
    mkdir_or_die(premade / "participants");
  });
  std::vector<fs::path> records;
  {
    st::FlushGroup flushes;
    for (int phase = 0; phase < 4; ++phase) {
      records.push_back(journal / (".record-" + std::to_string(phase)));
      check(flushes.add_file(st::FileDescriptor(create_file(records.back(), record)), records.back()),
            "flush a record");
    }
    check(flushes.run(), "flush the records");
  }
  rename_or_die(records[0], record_path);
  check(st::sync_directory_io(journal), "flush the journal");
  workers.making.wait();
  rename_or_die(premade, generation);
  mkdir_or_die(graph);
  // The snapshot is placed once its background flush is done.
  writeback->finish();
  rename_or_die(partial, graph / "snapshot.arrow");
  // 2: the next records in place, then the generation whole, its files and directories flushed
  // side by side with the journal's directory.
  rename_or_die(records[1], record_path);
  rename_or_die(records[2], record_path);
  const fs::path pointer = root / ".pointer";
  std::string manifest;
  for (int i = 0; i < 4; ++i) manifest += record;
  const int manifest_fd = create_file(generation / "manifest.json", manifest);
  const int lease_fd = create_file(generation / "lease.lock", "");
  const int pointer_fd = create_file(pointer, "{\"generation_uuid\":\"g\"}\n");
  rename_or_die(records[3], record_path);
  {
    st::FlushGroup flushes;
    check(flushes.add_file(st::FileDescriptor(target), graph / "snapshot.arrow"), "flush");
    check(flushes.add_file(st::FileDescriptor(manifest_fd), generation / "manifest.json"), "flush");
    check(flushes.add_file(st::FileDescriptor(lease_fd), generation / "lease.lock"), "flush");
    check(flushes.add_file(st::FileDescriptor(pointer_fd), pointer), "flush");
    for (const fs::path& d : {graph, participants, generation, generations, journal, staging}) {
      check(flushes.add_directory(d), "flush " + d.string());
    }
    check(flushes.run(), "flush the generation");
  }
  // 3: the pointer swapped in and the project directory flushed.
  rename_or_die(pointer, root / "CURRENT");
  check(st::sync_directory_io(root), "flush the project directory");
  const auto ended = Clock::now();
  floor.flushes_ms = ms_between(hashed, ended);
  floor.floor_ms = ms_between(started, ended);
  return floor;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  bool durable = true;
  bool warm_up = false;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // bench/run.py asks every bench binary for its Google Benchmark cases: this one has none, it
    // is run by the benches that print a publication floor.
    if (arg.starts_with("--benchmark_")) return 0;
    if (arg == "--volatile") {
      durable = false;
    } else if (arg == "--warm-up") {
      warm_up = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) {
    std::fprintf(stderr,
                 "usage: publication_floor_bench SNAPSHOT SCRATCH_PARENT [--volatile] [--rounds N] "
                 "[--warm-up]\n");
    return 2;
  }
  const fs::path snapshot = positional[0];
  const fs::path parent = positional[1];
  std::string pattern = (parent / "floor-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a scratch folder in " + parent.string());
  const fs::path scratch = pattern;
  // The engine's flush threads and digest method are ready long before it publishes: made
  // here, untimed.
  (void)kw::Sha256Hasher().finish();
  (void)hash_buffers();
  {
    kw::storage::FlushGroup warm;
    check(warm.add_directory(scratch), "flush");
    check(warm.add_directory(parent), "flush");
    check(warm.run(), "flush");
  }
  Workers workers;
  const std::vector<uint8_t> bytes = read_whole(snapshot);
  for (int round = warm_up ? -1 : 0; round < rounds; ++round) {
    const fs::path root = scratch / std::to_string(round + 1);
    fs::create_directory(root);
    const Floor floor = measure(snapshot, root, durable, workers);
    fs::remove_all(root);
    if (round < 0) continue;
    std::printf("{\"write_hash_ms\": %.4f, \"flushes_ms\": %.4f, \"floor_ms\": %.4f, "
                "\"hash_ms\": %.4f}\n",
                floor.write_hash_ms, floor.flushes_ms, floor.floor_ms, hash_alone_ms(bytes));
    std::fflush(stdout);
  }
  fs::remove_all(scratch);
  return 0;
}
