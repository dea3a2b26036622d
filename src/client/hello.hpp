// The hello exchange and one-shot requests to this machine's daemon. Every
// request goes on a fresh connection with "seq" 1 and reads one answer.
//
// Two families: the verbs' functions (connect_daemon, daemon_request and the
// typed requests), which start the daemon when needed; and the lifecycle
// services (hello_exchange, request_list, probe_daemon), which work on a
// connection the caller holds, or never start a daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/daemon_connect.hpp"
#include "protocol/control.hpp"

namespace plaxon::client {

/// The client name in the verbs' hello.
inline constexpr std::string_view kCliClientName = "plaxond-cli/0.1.0";

struct DaemonConnection {
  DaemonStream stream;
  /// This connection's identity; none when the daemon refused the hello
  /// and the fallback connection said none.
  std::optional<std::string> client_id;
  /// The capabilities the daemon granted.
  std::vector<std::string> caps;
  /// Why the daemon's last handoff did not happen (it serves on as before).
  std::optional<std::string> handoff_failed = {};
};

struct ConnectOptions {
  protocol::HelloRole role = protocol::HelloRole::control;
  bool snapshots = false;
  bool grid_diff = false;
  std::vector<std::string> extra_caps;
  /// A request written right after the hello, without waiting for its
  /// answer (the daemon answers both in order); on the fallback connection
  /// it is written alone. Its answer is the caller's to read.
  std::optional<protocol::Control> after_hello;
  /// False: only the daemon that listens now is reached; none is started.
  bool start_daemon = true;
};

/// "events", "send_wait", then "snapshot" and "scrollback", "grid_diff",
/// then the extra names, in that order.
std::vector<std::string> connect_caps(const ConnectOptions& options);

/// connect_or_start_daemon, then hello. "hello_err" fails with "protocol
/// negotiation failed ({}); host supports {}"; any other answer makes it
/// connect again and return that connection without a hello.
boost::asio::awaitable<Result<DaemonConnection>> connect_daemon(ConnectOptions options = {});

/// One request on a fresh connection; the first Control the daemon sends
/// back, whatever it is. Errors: "daemon closed the connection", "daemon
/// sent an unexpected frame", and past kAnswerLimit "plaxond did not answer
/// within 15s".
boost::asio::awaitable<Result<protocol::Control>> daemon_request(protocol::Control request,
                                                                 std::vector<std::string> extra_caps = {});
boost::asio::awaitable<Result<protocol::Control>> request_reply(protocol::Control request);

boost::asio::awaitable<Result<std::vector<protocol::SessionInfo>>> list_sessions();
boost::asio::awaitable<Status> send_to_session(std::string id, std::string text);
boost::asio::awaitable<Result<std::string>> create_session(protocol::CreateSpec spec);
boost::asio::awaitable<Result<protocol::View>> get_view();

struct HelloInfo {
  std::string host_id;
  std::vector<std::string> caps;
  std::optional<std::string> version;  ///< none when absent or empty
  std::uint32_t proto = 0;
  std::optional<std::string> handoff_failed = {};
};

/// An answer to hello other than hello_ok and hello_err, as most callers word it.
inline constexpr std::string_view kNotHelloOk = "the daemon answered hello with something other than hello_ok";

/// Hello with exactly `caps`, client "plaxond-cli/" and this build's version;
/// `after_hello` is written right behind it, its answer the caller's to read.
/// An answer other than hello_ok and hello_err fails with `not_hello_ok`.
boost::asio::awaitable<Result<HelloInfo>> hello_exchange(DaemonStream& stream, std::vector<std::string> caps,
                                                         std::optional<protocol::Control> after_hello = std::nullopt,
                                                         std::string_view not_hello_ok = kNotHelloOk);

/// hello_exchange with no capabilities within `limit`; error "the daemon did
/// not answer hello in time".
boost::asio::awaitable<Result<HelloInfo>> hello_with_timeout(DaemonStream& stream, std::chrono::milliseconds limit);

/// "list" on a connection that said hello; other frames and answers are
/// skipped until "sessions" or "error".
/// With `fresh_foreground` the daemon probes each session's foreground
/// before it answers.
boost::asio::awaitable<Result<std::vector<protocol::SessionInfo>>> request_list(DaemonStream& stream,
                                                                                bool fresh_foreground = false);
/// The answer to a "list" already sent, read as request_list reads it.
boost::asio::awaitable<Result<std::vector<protocol::SessionInfo>>> read_list_answer(DaemonStream& stream);

/// The daemon's sessions without ever starting it; none when no daemon
/// accepts the connection or answers the hello. With `keep_connection`, its
/// connection is kept for the command's next request (take_probed_connection).
/// `ahead` is written right behind the listing, its answer left unread on
/// the kept connection. With `prefixes` only the sessions whose id or name
/// begins with one of them are listed (tab_target_prefixes).
boost::asio::awaitable<Result<std::optional<std::vector<protocol::SessionInfo>>>> probe_daemon(
    bool keep_connection = false, std::optional<protocol::Control> ahead = std::nullopt,
    std::optional<std::vector<std::string>> prefixes = std::nullopt);

/// The connection of the last probe that listed sessions, once, when its
/// hello granted every name in `needs` and it carries a request sent ahead
/// exactly when `with_ahead` says so; none otherwise (closed when the hello
/// fell short, kept when only the request ahead differs).
/// daemon_request takes it first.
boost::asio::awaitable<std::optional<DaemonConnection>> take_probed_connection(std::vector<std::string> needs = {},
                                                                               bool with_ahead = false);

}  // namespace plaxon::client
