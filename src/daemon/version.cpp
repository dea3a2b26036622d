/*
 * Builds the host description from the product version and two words that the preprocessor picks
 * at compile time, with "unknown" for a platform or processor not listed.
 */
#include "daemon/version.hpp"

#include <fmt/core.h>

namespace plaxon::daemon {

namespace {

constexpr std::string_view os_word() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

constexpr std::string_view arch_word() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace

std::string host_description() { return fmt::format("plaxond/{} {}-{}", kProductVersion, os_word(), arch_word()); }

}  // namespace plaxon::daemon
