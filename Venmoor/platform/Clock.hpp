// The guest's clocks: the platform's absolute time (seconds since
// 2001-01-01 00:00:00 UTC, the wall clock less 978,307,200 s) and the
// system uptime.
#pragma once

namespace VenmoorPlatform {

inline constexpr double absoluteTimeIntervalSince1970 = 978307200.0;

/// Seconds since boot, counting time asleep.
double systemUptime();

}  // namespace VenmoorPlatform
