// The status resource pump: one daemon task that turns the sessions'
// "status" and "stalled" events from the event broadcast into
// "status_changed" events of the "status:" resource.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/broadcast.hpp"
#include "protocol/event.hpp"
#include "subscriptions/registry.hpp"

namespace plaxon::subscriptions {

/// The "status_changed" event (number 0, resource "status:") a "status" or
/// "stalled" event becomes; none for any other event.
std::optional<protocol::Event> status_record(const protocol::Event& event);

/// The events the pump's receiver takes (those that have a record), so that
/// no other event wakes it.
bool feeds_status_record(const protocol::Event& event);

/// Runs until the broadcast closes. A change is published only while the
/// "status:" entry exists (its first subscriber creates it); a lagging
/// receiver logs "plaxond: status resource pump missed {} event(s)".
boost::asio::awaitable<void> pump_status_resource(async::Broadcast<protocol::Event>::Receiver events,
                                                  std::shared_ptr<ResourceRegistry> registry,
                                                  LogSink log = log_to_stderr);

}  // namespace plaxon::subscriptions
