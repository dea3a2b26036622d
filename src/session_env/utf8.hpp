// Internal UTF-8 helpers of the session environment.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace plaxon::session_env {

inline bool valid_utf8(std::string_view text) { return utf8::valid(text); }

}  // namespace plaxon::session_env
