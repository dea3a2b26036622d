// The two texts of the "plaxon" agent skill, shared by the client (`skill
// show`) and the daemon's installer, so both always carry the same words:
// one for agents in sessions this daemon hosts, one for the desktop app on
// a Mac.
#pragma once

#include <string_view>

namespace plaxon::agent {

/// For the reporter "device": sessions hosted by plaxond on this machine.
std::string_view device_skill_text();
/// For the reporter "this_mac": a project in the desktop app.
std::string_view mac_skill_text();

}  // namespace plaxon::agent
