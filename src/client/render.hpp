// Text renderings of protocol records: the group lines of the plain-text
// view listing, and the one-line rendering of a whole message or frame that
// "unexpected reply: {}" messages carry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/frame.hpp"
#include "protocol/view_records.hpp"

namespace plaxon::client {

/// The session ids of a layout tree's panes, `before` before `after`.
std::vector<std::string> pane_sessions(const protocol::LayoutNode& node);

/// One line per group: two spaces, the id, two spaces, its sessions.
std::string group_lines(const std::vector<protocol::Group>& groups);

/// "HelloOk { proto: 1, caps: [\"events\"], … }": the variant's name in
/// UpperCamelCase and its fields in declaration order.
std::string render_control(const protocol::Control& message);
std::string render_event(const protocol::Event& event);
/// A read frame; none is the end of the stream.
std::string render_frame(const std::optional<protocol::Frame>& frame);

/// "hello_ok" -> "HelloOk".
std::string upper_camel(std::string_view tag);

}  // namespace plaxon::client
