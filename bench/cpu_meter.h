// Time and CPU measurements shared by the playback benchmarks: wall and CPU clocks, the CPU time
// of each thread of the process (to find and measure the timer thread), and percentiles.
#pragma once
#include <dirent.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace benchcpu {

inline double ClockNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}
inline double WallNs() { return ClockNs(CLOCK_MONOTONIC); }
inline double ProcessCpuNs() { return ClockNs(CLOCK_PROCESS_CPUTIME_ID); }
inline double ThreadCpuNs() { return ClockNs(CLOCK_THREAD_CPUTIME_ID); }

// The ids of the process's threads.
inline std::set<int> Tasks() {
  std::set<int> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(atoi(e->d_name));
    closedir(d);
  }
  return out;
}

// Nanoseconds the thread has run on a CPU.
inline double TaskCpuNs(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns;
}

// The value at fraction p (0 to 1) of the sorted values; 0 for none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(i > 0 ? i - 1 : 0, v.size() - 1)];
}

// How far each value lies from their median: the spread once a fixed latency is taken out.
inline std::vector<double> DistancesFromMedian(const std::vector<double>& v) {
  const double median = Percentile(v, 0.5);
  std::vector<double> out;
  for (double x : v) out.push_back(std::fabs(x - median));
  return out;
}

}  // namespace benchcpu
