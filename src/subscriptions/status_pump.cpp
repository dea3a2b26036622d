/*
 * Feeds the "status:" resource in one loop: receive an event, convert it with status_record(),
 * look the resource up and publish. Events without a record, or arriving while no status entry
 * exists, are dropped; publish_next() numbers the others.
 */
#include "subscriptions/status_pump.hpp"

#include "subscriptions/resource.hpp"

#include <fmt/core.h>

namespace plaxon::subscriptions {

std::optional<protocol::Event> status_record(const protocol::Event& event) {
  protocol::event::StatusChanged out;
  out.resource = std::string(kStatusKey);
  if (const auto* status = event.get_if<protocol::event::Status>()) {
    out.session = status->session;
    out.status = status->status;
    out.source = status->source;
    out.turn_ended = status->turn_ended;
    out.blocking = status->blocking;
    out.title = status->title;
    return protocol::Event(std::move(out));
  }
  if (const auto* stalled = event.get_if<protocol::event::Stalled>()) {
    out.session = stalled->session;
    // A stall is recorded under the working status; the two stalled_ fields, which the branch
    // above leaves unset, tell it apart.
    out.status = std::string(protocol::status_words::kWorking);
    out.stalled_working_seconds = stalled->working_seconds;
    out.stalled_transcript_lines_grown = stalled->transcript_lines_grown;
    return protocol::Event(std::move(out));
  }
  return std::nullopt;
}

// Keep these types in step with status_record(): one added only there would be filtered out before
// the pump could convert it.
bool feeds_status_record(const protocol::Event& event) {
  return event.get_if<protocol::event::Status>() || event.get_if<protocol::event::Stalled>();
}

boost::asio::awaitable<void> pump_status_resource(async::Broadcast<protocol::Event>::Receiver events,
                                                  std::shared_ptr<ResourceRegistry> registry, LogSink log) {
  for (;;) {
    // Named first: g++ 12 may destroy temporaries of a co_await twice.
    auto next = events.receive();
    auto item = co_await std::move(next);
    if (std::holds_alternative<async::Closed>(item)) co_return;
    if (const auto* lag = std::get_if<async::Lagged>(&item)) {
      log(fmt::format("plaxond: status resource pump missed {} event(s)", lag->missed));
      continue;
    }
    std::optional<protocol::Event> record = status_record(std::get<protocol::Event>(item));
    if (!record) continue;
    // Looked up for each record, because the entry can be removed and created anew between events,
    // and a kept pointer would then publish to the old resource.
    std::optional<Entry> entry = registry->find(kStatusKey);
    if (!entry || entry->kind != ResourceKind::status) continue;
    publish_next(*entry->resource, std::move(*record));
  }
}

}  // namespace plaxon::subscriptions
