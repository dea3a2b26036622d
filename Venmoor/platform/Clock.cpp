/*
 * Gives the system uptime in seconds as a double; 5 s and 250,000,000 ns become 5.25.
 */
#include "Venmoor/platform/Clock.hpp"

#include <time.h>

namespace VenmoorPlatform {

namespace {
double seconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
}  // namespace

double systemUptime() { return seconds(CLOCK_BOOTTIME); }

}  // namespace VenmoorPlatform
