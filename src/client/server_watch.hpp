// The lines `server watch` prints for a subscription and its batches.
#pragma once

#include <string>

#include "protocol/control.hpp"
#include "protocol/event.hpp"

namespace plaxon::client {

/// "subscribed {} seq={} gap={}", and the no-baseline line after a gap.
std::string subscribed_lines(const protocol::control::Subscribed& reply);

/// "seq={} FULL RESCAN (git_meta={})", or "seq={} git_meta={} dirs={}"
/// with the directories joined by ", " ("-" for none).
std::string fs_changed_line(const protocol::event::FsChanged& changed);

}  // namespace plaxon::client
