/*
 * Replies and events are turned into JSON and charged by their encoded length as they are queued,
 * while other items go to the queue as they are. Each step taken before queuing is undone when the
 * queue refuses the item, so a failed send leaves no control charge or express hold behind.
 */
#include "daemon/outbound.hpp"

#include "daemon/express.hpp"

namespace plaxon::daemon {

namespace {

std::uint64_t size_of(const session::Chunk& chunk) { return chunk ? chunk->size() : 0; }
template <class P>
std::uint64_t size_of(const std::shared_ptr<P>& payload) {
  return payload ? payload->size() : 0;
}

template <class Variant>
Charge charge_in(const Variant& item) {
  if (auto* s = std::get_if<session::output::StreamBytes>(&item)) return {size_of(s->bytes), s->generation};
  if (auto* h = std::get_if<session::output::History>(&item)) return {size_of(h->payload), h->generation};
  if (auto* g = std::get_if<session::output::GridDiff>(&item)) return {size_of(g->payload), g->generation};
  return {};
}

}  // namespace

Charge charge_of(const OutboundItem& item) { return charge_in(item); }

bool OutboundSender::send(OutboundItem item) const {
  if (auto* control = std::get_if<protocol::Control>(&item))
    return send_encoded(EncodedFrame{false, protocol::control_to_json(*control)});
  if (auto* event = std::get_if<protocol::Event>(&item))
    return send_encoded(EncodedFrame{true, protocol::event_to_json(*event)});
  return push(std::move(item));
}

bool OutboundSender::push(OutboundItem item) const {
  // Held before the item is queued, because the writer may take it at once and be done with it
  // before a later hold.
  if (express_) express_->hold();
  if (queue_.send(std::move(item))) return true;
  if (express_) express_->done();
  return false;
}

bool OutboundSender::send_encoded(EncodedFrame frame) const {
  const std::uint64_t bytes = frame.json.size();
  // Charged first for the same reason: the writer could otherwise release bytes not yet charged.
  if (budget_) budget_->charge_control(bytes);
  if (push(OutboundItem(std::move(frame)))) return true;
  if (budget_) budget_->release_control(bytes);
  return false;
}
Charge charge_of(const session::SessionOutput& item) { return charge_in(item); }

}  // namespace plaxon::daemon
