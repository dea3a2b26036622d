// The plaxon-sim program: command-line options, start-up ("ready" or
// "unavailable" and exit status 2) and the request loop over standard input.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace PlaxonSim {

/// The value after the first occurrence of the option, taken unchanged.
std::optional<std::string> argument(const std::vector<std::string>& arguments, const std::string& option);

/// Absolute and without "." or ".." components, relative to the working directory.
std::string standardisedPath(const std::string& path);

/// The longest request line served; longer ones are refused.
inline constexpr std::size_t maxRequestLineBytes = 4 * 1024 * 1024;
/// How long end of input waits for the replies of requests in flight
/// (--input-grace).
inline constexpr std::chrono::seconds endOfInputGrace{30};
/// How long a request may take before it is answered with an error
/// (--timeout), beside the time it asks for (a press's duration, a touch
/// path's delays).
inline constexpr std::chrono::seconds defaultRequestLimit{20};
/// The most requests running at once; reading waits for a place.
inline constexpr std::size_t maxRequestsInFlight = 64;

/// Runs the server; returns only when start-up fails (the exit status).
int runServer(const std::vector<std::string>& arguments);

}  // namespace PlaxonSim
