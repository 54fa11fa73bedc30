/*
 * Picks the number of coding threads, from the option or else the usable cores, and from it
 * decides whether a run is threaded.
 */
#include "driver/thread_count.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace qmx {

int run_threads(const ConversionOptions& run) {
  if (run.threads > 0) return run.threads;
  int cores = 0;
#if defined(CPU_COUNT)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = CPU_COUNT(&allowed);
#endif
  // Also reached when the affinity call fails, leaving cores at 0.
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency() may return 0, which becomes 1 here; an explicit count returned earlier
  // is not capped.
  return std::clamp(cores, 1, static_cast<int>(kMostDefaultThreads));
}

bool codes_on_threads(const ConversionRun& run) {
  return (run.lambda.has_value() || run.target_psnr.has_value()) && !run.from_stdin && run_threads(run) > 1;
}

}  // namespace qmx
