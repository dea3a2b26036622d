// What one attachment gets and may do: the attach request's mode and
// terminal offer, settled against the capabilities its connection's hello
// was granted. The daemon settles them once per attach and hands them whole
// to the session; the client settles its own request by the same rule, so
// both ends agree on what the attachment receives. Nothing here is on the
// wire: the request and the hello carry what it is settled from.
#pragma once

#include <string_view>

#include "protocol/control.hpp"

namespace plaxon::protocol {

struct AttachFlags {
  /// Mode "interact": may type, resize and hold the write token.
  bool interact = true;
  /// Screens ("snapshot"), each with the scrollback ("scrollback"), and
  /// then as grid diffs ("grid_diff") or in the native stream ("vt_stream").
  bool snapshot = false, scrollback = false, grid_diff = false, vt_stream = false;
  /// Key and mouse events encoded for the program ("vt_input", in the
  /// stream only), the client's answer settings ("vt_answers"), resuming a
  /// stream where it left off ("vt_resume").
  bool vt_input = false, vt_answers = false, resume = false;
  /// Events ("events") and control messages (a hello was seen) are passed on.
  bool events = false, control = false;
  /// The client's terminal follows the reply ("local_tty" granted, offered
  /// by the request, interacting): what goes to it waits until then.
  bool tty = false;
  /// The client takes part in a handoff (the request's "carry", interacting).
  bool carry = false;
  bool operator==(const AttachFlags&) const = default;
};

/// The flags of `request` on a connection whose hello was granted each
/// capability `granted(name)` holds for; `hello_seen` when there was a hello.
template <class Granted>
AttachFlags attach_flags(const control::Attach& request, const Granted& granted, bool hello_seen) {
  AttachFlags f;
  f.interact = request.mode != AttachMode::observe;
  f.snapshot = granted(std::string_view("snapshot"));
  f.scrollback = f.snapshot && granted(std::string_view("scrollback"));
  f.grid_diff = f.snapshot && granted(std::string_view("grid_diff"));
  f.vt_stream = f.snapshot && granted(std::string_view("vt_stream"));
  f.vt_input = f.vt_stream && granted(std::string_view("vt_input"));
  f.vt_answers = granted(std::string_view("vt_answers"));
  f.resume = f.vt_stream && granted(std::string_view("vt_resume"));
  f.events = granted(std::string_view("events"));
  f.control = hello_seen;
  f.tty = request.tty && f.interact && granted(std::string_view("local_tty"));
  f.carry = request.carry && f.interact;
  return f;
}

}  // namespace plaxon::protocol
