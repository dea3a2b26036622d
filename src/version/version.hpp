// The product version that the daemon and the client report
// (MAJOR.MINOR.PATCH+BUILD), and the protocol they speak.
#pragma once

#include <cstdint>
#include <string_view>

namespace plaxon::version {

inline constexpr std::string_view kProductVersion = "0.1.0+1";
inline constexpr std::uint32_t kProtocolVersion = 1;

}  // namespace plaxon::version
