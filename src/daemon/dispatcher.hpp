// The dispatcher of control requests on a connection in control mode: the
// reply cache check, the capability gate, then one arm per op.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "daemon/connection_state.hpp"
#include "protocol/control.hpp"
#include "session/handle.hpp"

namespace plaxon::daemon {

struct AttachPlan {
  protocol::control::Attach request;
  session::SessionHandle handle;
};

struct DispatchOutcome {
  enum class Kind { Continue, Close, Attach };
  Kind kind = Kind::Continue;
  std::optional<AttachPlan> plan;
};

/// Answers one request; one request at a time per connection.
boost::asio::awaitable<DispatchOutcome> dispatch_control(protocol::Control request, Connection& connection);

/// Refuses the request `seq` with `code` and the words of shortage_text
/// when `fault` is a shortage of memory or threads; rethrows any other.
DispatchOutcome refuse_for_shortage(Connection& connection, std::optional<std::uint64_t> seq, protocol::ErrorCode code,
                                    const std::exception_ptr& fault);

/// The same on `queue`, for a request's task that outlives its dispatch;
/// false (nothing queued) when `fault` is no shortage.
bool queue_shortage_refusal(const OutboundSender& queue, std::optional<std::uint64_t> seq, protocol::ErrorCode code,
                            const std::exception_ptr& fault);

/// The co_spawn completion of such a task: one that died for want of
/// memory or a thread is refused as the dispatcher refuses one, and the
/// connection serves on (logged as `what` when even that finds no memory).
struct RefuseShortage {
  OutboundSender queue;
  std::optional<std::uint64_t> seq;
  std::string_view what = "a request";
  void operator()(const std::exception_ptr& fault) const;
};

/// Queues the answer to a send that waited (cached as its kind asks).
void send_input_reply(Connection& connection, InputDone done);

/// Stores the reply under `re` in the reply cache when `re` is present, then
/// queues it.
void send_control_reply(Connection& connection, std::optional<std::uint64_t> re, protocol::Control reply);

/// The capability a request needs, when it needs one (requests of later
/// families included); none for requests every client may send.
std::optional<std::string_view> required_capability(const protocol::Control& request);

}  // namespace plaxon::daemon
