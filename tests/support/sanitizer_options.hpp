// What the end-to-end tests change for a build under AddressSanitizer.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace plaxon::e2e {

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
