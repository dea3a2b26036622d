// The guest-side checks of accessibility requests, in the order they are
// made: pid, display, client type against traversal, quiescence tunables.
#include "Venmoor/Support/BridgeAXRequestError.hpp"

namespace VenmoorSupport {

using namespace QZSimulatorBridgeProtocol;
namespace R = BridgeAXRequests;
namespace E = BridgeAXRequestErrors;

// ReadFrontmost ends at the final return, because it names a display but no pid.
std::optional<std::int32_t> pidOf(const BridgeAXRequest& request) {
  if (auto r = std::get_if<R::Read>(&request.value)) return r->pid;
  if (auto h = std::get_if<R::HitTest>(&request.value)) return h->pid;
  if (auto w = std::get_if<R::Write>(&request.value)) return w->request.pid;
  if (auto q = std::get_if<R::Quiescence>(&request.value)) return q->pid;
  return std::nullopt;
}

std::optional<std::uint32_t> displayIDOf(const BridgeAXRequest& request) {
  if (auto r = std::get_if<R::Read>(&request.value)) return r->displayID;
  if (auto f = std::get_if<R::ReadFrontmost>(&request.value)) return f->displayID;
  if (auto h = std::get_if<R::HitTest>(&request.value)) return h->displayID;
  if (auto w = std::get_if<R::Write>(&request.value)) return w->request.displayID;
  if (auto q = std::get_if<R::Quiescence>(&request.value)) return q->displayID;
  return std::nullopt;
}

namespace {

// noClient goes with any traversal, while every other client type is accepted with semantic only.
void requireSemantic(const BridgeAXReadOptions& options) {
  if (options.clientType != BridgeAXClientType::noClient && options.traversal != BridgeAXTraversal::semantic)
    throw BridgeAXRequestError{E::ClientTypeNeedsSemanticTraversal{options.traversal}};
}

// An absent value and 0 both pass. With -1 the error carries the key and the -1, so the answer can
// name the parameter.
void requireNonNegative(BridgeAXWire::Request key, const std::optional<std::int64_t>& value) {
  if (value && *value < 0) throw BridgeAXRequestError{E::NegativeTunable{key, *value}};
}

}  // namespace

// The order decides which error is reported: a read with pid 0 and display 0 throws NonPositivePid
// and never reaches the display check.
void validate(const BridgeAXRequest& request) {
  if (auto pid = pidOf(request); pid && *pid < 1) throw BridgeAXRequestError{E::NonPositivePid{*pid}};
  // Display 0 is refused only when it was given, as an absent display is valid.
  if (auto display = displayIDOf(request); display && *display == 0) throw BridgeAXRequestError{E::InvalidDisplayID{}};
  // The request holds one alternative, so at most one of these three branches runs.
  if (auto r = std::get_if<R::Read>(&request.value)) requireSemantic(r->options);
  if (auto f = std::get_if<R::ReadFrontmost>(&request.value)) requireSemantic(f->options);
  if (auto q = std::get_if<R::Quiescence>(&request.value)) {
    requireNonNegative(BridgeAXWire::Request::busyThresholdMs, q->busyThresholdMs);
    requireNonNegative(BridgeAXWire::Request::quietWindowMs, q->quietWindowMs);
  }
}

}  // namespace VenmoorSupport
