// ProcessStats - CPU time and peak resident size of another process, read from /proc.
#pragma once

#include <sys/types.h>
#include <cstdint>

namespace loadgen {

struct ProcessStats {
  double cpuSeconds = 0;    // user + system time so far
  uint64_t peakRssKiB = 0;  // VmHWM: the highest resident size since the process started
};

// Reads the figures of `pid`; all zero when the process cannot be read.
ProcessStats ReadProcessStats(pid_t pid);

}  // namespace loadgen
