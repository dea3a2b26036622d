// The helper report reader: the helper's status lines, completed with this
// daemon's pid, the helper's pid and the configuration it was started with,
// go into "tailscale-status.json". A "running" line also deletes the
// one-time auth key, but only while the configuration still carries the
// generation the helper was started with (checked under "tailscale.lock").
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tailnet/files.hpp"

namespace plaxon::tailnet_supervisor {

struct ReaderState {
  std::atomic<bool> abandoned{false};
  std::atomic<bool> done{false};
  std::function<void()> finished;  // called once `done` is set, if given
};

/// Reads `fd` (taken over) until its end, a read error or an invalid UTF-8
/// line. Once `state->abandoned` is set it writes nothing more.
boost::asio::awaitable<void> read_helper_reports(int fd, tailnet::TailnetConfig config, std::optional<pid_t> helper_pid,
                                                 std::shared_ptr<ReaderState> state);

/// One line: parse, complete and write it; consumes the key on "running".
void handle_report_line(std::string_view line, const tailnet::TailnetConfig& config, std::optional<pid_t> helper_pid);

/// Removes the auth key when the lock is free and the generation matches.
void consume_auth_key(const tailnet::TailnetConfig& config);

}  // namespace plaxon::tailnet_supervisor
