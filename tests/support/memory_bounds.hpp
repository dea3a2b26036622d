// Whether the end-to-end tests can bound a program's memory in this build,
// and what they change for it under the sanitizers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace plaxon::e2e {

/// Under ThreadSanitizer most of a process's memory is the sanitizer's own
/// (shadow memory beside every block, and its allocator keeps what is
/// freed): bounds on the daemon's resident memory hold in the other builds
/// only. What the tests check besides memory still runs.
inline constexpr bool kMemoryBoundsHold =
#if defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

/// The ASAN_OPTIONS value for a program whose memory a test bounds: the
/// inherited options with no quarantine. AddressSanitizer holds freed memory
/// back (256 MiB by default) to catch its use after free, which would show
/// as growth such a bound is there to catch. None outside that build.
inline std::optional<std::string> asan_options_for_memory_bounds() {
  if (!kAddressSanitizer) return std::nullopt;
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited ? inherited : "";
  if (!options.empty()) options += ':';
  return options + "quarantine_size_mb=0";
}

/// A memory field of /proc/PID/status ("VmRSS", "VmHWM") in bytes; 0 when
/// the process or the field is not there.
inline std::size_t process_memory(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

}  // namespace plaxon::e2e
