// Creating a session for a request: the view's checks, spawn, placement in
// the view and roster entry. A context without a view finds no project (a
// lenient creation forgets it).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/context.hpp"
#include "protocol/control_words.hpp"
#include "protocol/session_records.hpp"

namespace plaxon::daemon {

struct CreatedSession {
  std::string id;
  std::optional<std::string> pane;
};

struct CreateFailure {
  protocol::ErrorCode code = protocol::ErrorCode::create_failed;
  std::string message;
  bool retryable = false;
};

enum class Placement { strict, lenient };

boost::asio::awaitable<std::expected<CreatedSession, CreateFailure>> create_and_place(DaemonContext daemon,
                                                                                      protocol::CreateSpec spec,
                                                                                      Placement placement);

}  // namespace plaxon::daemon
