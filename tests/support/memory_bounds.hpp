// Whether the end-to-end tests can bound a program's memory in this build,
// and what they change for it under the sanitizers.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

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

}  // namespace plaxon::e2e
