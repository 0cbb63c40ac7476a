/*
 * Works out how many CPUs the process can use, as the minimum of the online count, the affinity
 * mask and the quotas of both cgroup versions, and caps Arrow's CPU pool with it. A source that
 * cannot be read gives no value and leaves the count as it was. Both public functions do their
 * work once per process, so a quota or affinity changed later goes unnoticed.
 */
#include "runtime/cpu_count.h"

#include <arrow/util/thread_pool.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace kw::runtime {

namespace {

std::optional<std::string> read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// A quota of `quota` microseconds per `period` allows ceil(quota / period) CPUs.
std::optional<size_t> quota_cpus(long long quota, long long period) {
  // The -1 that cgroup v1 uses for "unlimited" ends here as no quota.
  if (quota <= 0 || period <= 0) return std::nullopt;
  // The division is done in double so that a fraction rounds up: 150000 / 100000 is 1.5 and gives
  // 2 CPUs, 50000 / 100000 gives 1.
  return static_cast<size_t>(std::max(1.0, std::ceil(static_cast<double>(quota) / period)));
}

// The process's group in a hierarchy, from /proc/self/cgroup: "0::/path" for cgroup v2 (empty
// `controller`), "N:cpu,cpuacct:/path" for the v1 hierarchy holding `controller`.
std::string own_group(const std::string& controller) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find(':');
    // Only the first two colons split the line, so a path may hold colons itself:
    // "4:cpu,cpuacct:/a" gives the controllers "cpu,cpuacct" and the path "/a".
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    bool match = controller.empty() ? controllers.empty() : false;
    std::istringstream names(controllers);
    for (std::string name; !controller.empty() && std::getline(names, name, ',');) {
      // Names are compared whole, so "cpuset" does not pass for "cpu".
      match = match || name == controller;
    }
    if (match) return line.substr(second + 1);
  }
  // With no file or no matching line, the caller reads just the hierarchy's root.
  return "/";
}

// The smallest quota met from the process's group up to the hierarchy's root (a container often
// sees only its own group, mounted as the root).
template <typename ReadQuota>
std::optional<size_t> smallest_quota(const std::string& root, std::string group,
                                     ReadQuota read_quota) {
  // The group "/a/b" is read at root/a/b, root/a and root. If these give 4, none and 2 CPUs, the
  // answer is 2, since a parent's quota also binds its children.
  std::optional<size_t> best;
  for (;;) {
    const std::string dir = root + (group == "/" ? std::string() : group);
    if (auto cpus = read_quota(dir)) best = std::min(best.value_or(*cpus), *cpus);
    if (group.empty() || group == "/") break;
    const size_t slash = group.find_last_of('/');
    // The last slash of "/a" is at 0, which leads to "/" so that the root gets its own turn before
    // the loop ends.
    group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
  }
  return best;
}

// cgroup v2: cpu.max holds "max 100000" or "200000 100000".
std::optional<size_t> cgroup_v2_quota(const std::string& dir) {
  const auto line = read_first_line(dir + "/cpu.max");
  if (!line) return std::nullopt;
  std::istringstream fields(*line);
  std::string quota;
  long long period = 0;
  if (!(fields >> quota >> period) || quota == "max") return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(quota.c_str(), &end, 10);
  // A quota with anything after its digits counts as unreadable, not as a smaller number.
  if (end == quota.c_str() || *end != '\0') return std::nullopt;
  return quota_cpus(value, period);
}

// cgroup v1: cpu.cfs_quota_us is -1 when unlimited.
std::optional<size_t> cgroup_v1_quota(const std::string& dir) {
  const auto quota = read_first_line(dir + "/cpu.cfs_quota_us");
  const auto period = read_first_line(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return quota_cpus(std::atoll(quota->c_str()), std::atoll(period->c_str()));
}

size_t count_usable_cpus() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  size_t count = online > 0 ? static_cast<size_t>(online) : 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is larger than `cpu_set_t`; the online count then
  // stands.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    count = std::min(count, static_cast<size_t>(std::max(1, CPU_COUNT(&set))));
  }
  if (auto cpus = smallest_quota("/sys/fs/cgroup", own_group(""), cgroup_v2_quota)) {
    count = std::min(count, *cpus);
  }
  if (auto cpus = smallest_quota("/sys/fs/cgroup/cpu", own_group("cpu"), cgroup_v1_quota)) {
    count = std::min(count, *cpus);
  }
  return std::max<size_t>(1, count);
}

}  // namespace

size_t usable_cpu_count() {
  static const size_t kCount = count_usable_cpus();
  return kCount;
}

void fit_cpu_pool_to_usable_cpus() {
  static std::once_flag once;
  std::call_once(once, [] {
    // This return spends the once flag too, so the environment is looked at only on the first
    // call.
    if (std::getenv("OMP_NUM_THREADS") != nullptr || std::getenv("OMP_THREAD_LIMIT") != nullptr) {
      return;
    }
    const int usable = static_cast<int>(usable_cpu_count());
    if (arrow::GetCpuThreadPoolCapacity() > usable) {
      (void)arrow::SetCpuThreadPoolCapacity(usable);
    }
  });
}

}  // namespace kw::runtime
