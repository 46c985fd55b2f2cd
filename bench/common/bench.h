// What the benchmarks of speakd share: their way out on a failure, the median and p99 of a set of
// timings, a figure of /proc/PID/status, and the options of a speakd that speaks against the fake
// cloud in the benchmark's own process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"
#include "support/fake_cloud.h"

namespace speakd::bench {

using Clock = std::chrono::steady_clock;

// Writes "PROGRAM: why" to standard error and ends the program with status 1: a benchmark that
// cannot do what it measures has no figure to give.
[[noreturn]] void Die(const std::string& why);

double Millis(Clock::duration d);

struct Figures {
  double median, p99;
};
// The median and the 99th percentile: the samples at 0.5 n and 0.99 n of the sorted set (of 1000,
// the tenth-worst; of fewer than 100, the worst). ms must not be empty.
Figures Summarise(std::vector<double> ms);

// The value of one field of /proc/PID/status ("VmHWM" gives "14032 kB"), or "?" without it.
std::string StatusField(pid_t pid, const std::string& key);

// speakd in release mode against cloud, its whole PATH the folder dir/bin (where the benchmark
// links its mplayer), the stand-in player recording into dir/player, its output in dir/bin.stdout
// and dir/bin.stderr.
e2e::ProcessOptions SpeakdOptions(const testing::FakeCloud& cloud, const e2e::TempDir& dir,
                                  const std::string& bin);

}  // namespace speakd::bench
