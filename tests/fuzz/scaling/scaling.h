// Scaling probes for the readers whose input can be large: each feeds
// 1 MiB and 4 MiB of the worst shape known for its reader and requires the
// time to grow no more than linearly (the 4 MiB input in under six times the
// 1 MiB one's; a reader that is quadratic takes sixteen). Times are the
// thread's CPU time, the best of a few runs, so that a loaded machine
// stretches neither figure.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace kyv_scaling {

inline constexpr std::size_t kMiB = 1 << 20;
// Below this the larger input's time is all noise (a reader that stops at
// a limit takes as long for both), and no growth is worth a look.
inline constexpr double kNoMatter = 0.002;

inline double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The least CPU time of up to `runs` calls of `read` on the input; a call
// of over a second is steady enough alone (and a slow reader's probe would
// take minutes).
inline double best_of(int runs, const std::function<void(const std::string&)>& read, const std::string& input) {
  double best = 1e9;
  for (int i = 0; i < runs && (i == 0 || best <= 1.0); ++i) {
    const double start = thread_cpu_seconds();
    read(input);
    best = std::min(best, thread_cpu_seconds() - start);
  }
  return best;
}

// `make(n)` builds an input of about n bytes of the shape; `read` reads it
// as the product does.
inline void expect_linear(const std::function<std::string(std::size_t)>& make,
                          const std::function<void(const std::string&)>& read) {
  const std::string small = make(kMiB);
  const std::string large = make(4 * kMiB);
  double t1 = 0, t4 = 0;
  // A second round when the first looks wrong: one stall of the machine in
  // every run of one size is rare, in two rounds rarer still.
  for (int round = 0; round < 2; ++round) {
    t1 = best_of(3, read, small);
    t4 = best_of(3, read, large);
    if (t4 < 6 * t1 || t4 < kNoMatter) break;
  }
  std::printf("1 MiB: %.2f ms of CPU, 4 MiB: %.2f ms (%.2f times)\n", t1 * 1e3, t4 * 1e3, t4 / t1);
  if (t4 < kNoMatter) return;
  EXPECT_LT(t4, 6 * t1) << "1 MiB: " << t1 * 1e3 << " ms of CPU, 4 MiB: " << t4 * 1e3 << " ms";
}

}  // namespace kyv_scaling
