// A WebSocket client that is not ours (ws_pipe.py, on Debian's
// python3-websockets) for the end-to-end tests: the test's Client speaks
// the session protocol through it over a socket pair, and its status lines
// ("open <subprotocol>", "refused <status>", "failed <reason>", "closed
// <code> <reason>") go to a file the test waits on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_fixture.hpp"

namespace plaxon::e2e {

/// One ws_pipe.py process; killed and reaped when it goes.
struct WsPipe {
  pid_t pid = -1;
  fs::path status_file;
  std::optional<Client> client;

  WsPipe() = default;
  WsPipe(const WsPipe&) = delete;
  ~WsPipe();
  std::string status() const;
  /// Waits until the status lines hold `text`.
  bool wait_status(std::string_view text, std::chrono::milliseconds deadline = kDeadline) const;
};

/// Starts ws_pipe.py with `args` (the URL, then its options: --origin,
/// --protocol, --text, --stall, --send-size N, --connect HOST:PORT, --bind
/// ADDR) in the environment `env`, its status lines written to
/// `status_file`.
std::unique_ptr<WsPipe> open_ws_pipe(const std::vector<std::string>& args, std::vector<std::string> env,
                                     const fs::path& status_file);

}  // namespace plaxon::e2e
