// Session ids: eight lower-case hexadecimal digits of
// (number * 0x9E3779B1) xor the nanosecond part of the clock, 32-bit
// wrapping arithmetic. The registry draws again while an id is in use.
#pragma once

#include <cstdint>
#include <string>

namespace plaxon::session {

/// The id for `number` (next_number after raising it) and `nanos` (0 to
/// 999,999,999).
std::string session_id_from(std::uint32_t number, std::uint32_t nanos);

/// The nanosecond part of the system clock since the epoch (0 before it).
std::uint32_t clock_nanos();

}  // namespace plaxon::session
