// A connection's attachment to one session: registering it with the session
// task, the "attached" reply, the forwarder that carries the session's
// output to the outbound queue, and the attached loop over the client's
// frames. An attached connection never returns to control mode.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/connection_state.hpp"
#include "daemon/dispatcher.hpp"
#include "protocol/attach_flags.hpp"
#include "session/mailbox.hpp"

namespace plaxon::daemon {

/// Runs the attachment until the client detaches, goes away, breaks the
/// protocol or the session's output ends. Fails only with "session ended
/// while attaching".
boost::asio::awaitable<Status> run_attachment(Connection& connection, AttachPlan plan);

/// Connections attached with "carry" that have not yet written their last
/// byte (counted by Connection::carrying): a handoff waits for them.
std::size_t carrying_attachments();

/// "#rrggbb" or "rrggbb", hexadecimal digits in either case; none otherwise.
std::optional<session::Rgb> parse_hex_color(std::string_view text);

/// A client's answer settings; the palette is kept only with exactly 256
/// valid entries.
session::AnswerSettings parse_answers(const protocol::AnswersSpec& spec);

/// The flags of `request` on this client's connection, from the
/// capabilities its hello was granted.
protocol::AttachFlags attach_flags(const protocol::control::Attach& request, const ClientState& client);

/// Whether the forwarder passes `item` on under `flags`.
bool forwards(const protocol::AttachFlags& flags, const session::SessionOutput& item);

}  // namespace plaxon::daemon
