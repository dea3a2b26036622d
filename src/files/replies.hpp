// How a workspace request body answers: the connection's outbound queue as
// the daemon hands it over. Every send is a queue push that never waits and
// is refused (false) once the connection's writer has gone.
#pragma once

#include <functional>

#include "protocol/control.hpp"
#include "protocol/event.hpp"
#include "protocol/frame.hpp"

namespace plaxon::files {

struct Replies {
  std::function<bool(protocol::Control)> control;
  std::function<bool(protocol::Event)> event;
  std::function<bool(protocol::FileChunk)> chunk;
  /// False once the connection has gone.
  std::function<bool()> open;
};

}  // namespace plaxon::files
