// The session verbs on this machine's daemon: the session table, creating,
// closing and typing into a session, finding a TAB argument among the
// daemon's sessions, and reading one session's screen as text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/cli/records.hpp"
#include "client/daemon_connect.hpp"
#include "client/screen.hpp"
#include "protocol/control.hpp"
#include "protocol/session_records.hpp"

namespace plaxon::client {

/// probe_daemon within `seconds`; error "plaxond did not answer within {}s".
boost::asio::awaitable<Result<std::optional<std::vector<protocol::SessionInfo>>>> probe_daemon_with_timeout(
    int seconds, bool keep_connection = false, std::optional<protocol::Control> ahead = std::nullopt,
    std::optional<std::vector<std::string>> prefixes = std::nullopt);

/// An observer's attach to `target`, as a screen read sends it: written
/// behind a probe's listing, it saves the read a round trip when the daemon
/// finds by `target` the session that the listing does.
protocol::Control observe_attach(std::string target, std::uint16_t rows = 0, std::uint16_t cols = 0,
                                 std::uint64_t seq = 1);

/// The session a TAB names; "no tab matches '{}'" when none (also when no
/// daemon runs), or the match's own error.
boost::asio::awaitable<Result<protocol::SessionInfo>> find_session(std::string target, std::string scheme);

/// The session table (text), the bare indented JSON array, or with
/// `wrapped` the object {"ok","schema_version","sessions"} with links.
std::string session_table(const std::vector<protocol::SessionInfo>& sessions);
std::string wrapped_sessions_json(const std::vector<protocol::SessionInfo>& sessions, std::string_view scheme);
boost::asio::awaitable<Status> list_sessions_output(bool json, bool wrapped, std::string scheme);

boost::asio::awaitable<Status> create_session_reply(const CreateArgs& args);
/// Kills a session already found and prints "closed {} ({})" or its JSON.
boost::asio::awaitable<Status> close_found(const protocol::SessionInfo& session, bool json);
boost::asio::awaitable<Status> close_session(std::string target, bool json, std::string scheme);
/// Types text (and Return unless `enter` is false) into a session found.
boost::asio::awaitable<Status> send_found(const protocol::SessionInfo& session, std::string text, bool enter,
                                          bool json);
/// Input for the session `target` names, written behind a probe's listing:
/// the daemon refuses a name two sessions share, so it types only into
/// the session the listing finds or into none.
protocol::Control sole_name_send(std::string target, std::string data);
/// send_found for `data` (Return included) after sole_name_send went
/// ahead: its answer is read, and only when it typed nothing is `data`
/// sent by the session's id.
boost::asio::awaitable<Status> send_found_ahead(const protocol::SessionInfo& session, std::string data, bool json);
boost::asio::awaitable<Status> send_text(std::string target, std::string text, bool enter, bool json,
                                         std::string scheme);

/// Frames after an attach until a screen: an 'S' snapshot, or the raw bytes
/// received when the "ready" event arrives.
boost::asio::awaitable<Result<Screen>> read_screen(DaemonStream& stream, std::uint16_t cols, std::uint16_t rows);

/// One session's visible screen as text lines (observer attach, 10 s).
boost::asio::awaitable<Result<std::vector<std::string>>> session_screen_lines(const protocol::SessionInfo& session);

/// Prints a session's screen (text, or the JSON object); returns 0, or 1
/// after printing an error object.
boost::asio::awaitable<int> read_tab_screen(const protocol::SessionInfo& session, bool json,
                                            std::optional<std::uint64_t> lines, std::string scheme);

/// The title shown for a session: its title, else the program's name, else
/// "Terminal".
std::string session_title(const protocol::SessionInfo& session);

}  // namespace plaxon::client
