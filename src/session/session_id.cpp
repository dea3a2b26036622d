// Session id drawing (see session_id.hpp).
#include "session/session_id.hpp"

#include <chrono>

#include <fmt/core.h>

namespace plaxon::session {

std::string session_id_from(std::uint32_t number, std::uint32_t nanos) {
  // The multiplier is odd, so with equal nanos two different numbers never give the same id;
  // number 1 with nanos 0 gives "9e3779b1".
  const std::uint32_t mixed = static_cast<std::uint32_t>(number * 2654435761u) ^ nanos;
  return fmt::format("{:08x}", mixed);
}

std::uint32_t clock_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<std::uint32_t>(ns % 1000000000) : 0;
}

}  // namespace plaxon::session
