/*
 * Takes the CPU count of the affinity mask and lowers it to the cgroup quota when one can be read.
 * UsableCPUs asks cgroupQuota, which finds the process's groups in /proc/self/cgroup and reads
 * their limit files; the v1 and v2 formats both end in quotaOf, which does the rounding. A file
 * that cannot be read or parsed yields nullopt, so it leaves the count as it was instead of
 * failing.
 */
#include "net/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "base/files.h"
#include "base/utf8.h"

namespace halyx::net {

namespace {

std::optional<long long> parseNumber(std::string_view s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters reject the whole text, a newline included, so callers trim what they read
  // from a file first.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Rounds up: 150000 over 100000 gives 249999 / 100000 = 2. A quota of -1, which v1 uses for no
// limit, gives nullopt.
std::optional<int> quotaOf(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<int>(std::max<long long>(1, (quota + period - 1) / period));
}

// The cgroup (v2 unified, or v1 "cpu" controller) the process is in, from /proc/self/cgroup.
std::optional<int> cgroupQuota() {
  auto self = base::ReadFile("/proc/self/cgroup");
  if (!self) return std::nullopt;
  std::string_view text = *self;
  std::optional<int> best;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // hierarchy-id:controllers:path
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string path(line.substr(b + 1));
    std::optional<int> got;
    if (controllers.empty()) {
      if (auto max = base::ReadFile("/sys/fs/cgroup" + path + "/cpu.max")) {
        got = CPUsOfQuota(base::TrimSpace(*max));
      }
    } else if (("," + std::string(controllers) + ",").find(",cpu,") != std::string::npos) {
      // The commas added around the list make this an exact name match: "cpu,cpuacct" qualifies,
      // "cpuset" does not.
      auto q = base::ReadFile("/sys/fs/cgroup/cpu" + path + "/cpu.cfs_quota_us");
      auto p = base::ReadFile("/sys/fs/cgroup/cpu" + path + "/cpu.cfs_period_us");
      if (q && p) {
        auto qn = parseNumber(base::TrimSpace(*q));
        auto pn = parseNumber(base::TrimSpace(*p));
        if (qn && pn) got = quotaOf(*qn, *pn);
      }
    }
    // The smallest quota wins when several lines give one.
    if (got && (!best || *got < *best)) best = got;
  }
  return best;
}

}  // namespace

std::optional<int> CPUsOfQuota(std::string_view cpu_max) {
  const size_t sp = cpu_max.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto quota = parseNumber(cpu_max.substr(0, sp));
  auto period = parseNumber(base::TrimSpace(cpu_max.substr(sp + 1)));
  if (!quota || !period) return std::nullopt;
  return quotaOf(*quota, *period);
}

int UsableCPUs() {
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = 1;
  if (auto quota = cgroupQuota()) n = std::min(n, *quota);
  return std::max(n, 1);
}

}  // namespace halyx::net
