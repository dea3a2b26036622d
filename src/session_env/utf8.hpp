// Internal UTF-8 helpers of the session environment.
#pragma once

#include <string>
#include <string_view>

namespace plaxon::session_env {

bool valid_utf8(std::string_view text);
/// `text` with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace plaxon::session_env
