// Version texts: three release numbers, a plus sign and a build number
// ("1.4.0+120"), their order, and asking a program file for its version.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "version/version.hpp"

namespace plaxon::client {

/// This build's version text.
inline constexpr std::string_view kProductVersion = version::kProductVersion;
/// The session protocol version this client speaks.
inline constexpr std::uint32_t kProtocolVersion = version::kProtocolVersion;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::uint64_t build = 0;  ///< 0 when the text has no build part
  auto operator<=>(const Version&) const = default;
};

/// Trimmed; "a.b.c" or "a.b.c+n" with decimal unsigned 64-bit numbers.
std::optional<Version> parse_version(std::string_view text);

struct BinaryVersion {
  std::optional<std::string> text;
  std::optional<Version> version;
};

/// Runs `program --version` (standard input on the null device) for at most
/// 5 seconds; the first word of its output that parses is its version. A
/// program that cannot start, runs too long (it is killed) or fails has none.
BinaryVersion binary_version(const std::filesystem::path& program);

}  // namespace plaxon::client
