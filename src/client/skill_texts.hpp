// The agent skill texts this client carries: one for agents on a machine
// reached through the daemon (the box), one for this Mac with the app.
#pragma once

#include <string_view>

namespace plaxon::client {

std::string_view box_skill_text();
std::string_view mac_skill_text();

}  // namespace plaxon::client
